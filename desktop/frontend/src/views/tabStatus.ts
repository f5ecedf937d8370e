// What a tab's status bar shows, asked of the shell when the tab changes and kept fresh: the
// status record, context use and jobs again after each finished turn and usage report (folded
// into few refreshes), and everything again when the tab's runtime is rebuilt.
import { useCallback, useLayoutEffect, useRef, useState } from "preact/hooks";
import {
  BalanceForTab,
  ContextUsageForTab,
  JobsForTab,
  MetaForTab,
  type BalanceInfo,
  type ContextInfo,
  type JobView,
  type Meta,
} from "../api/status";
import { EffortForTab, ModelsForTab, type EffortInfo, type ModelInfo } from "../api/switches";
import { obj, str } from "../api/read";
import { onEvent } from "../bridge";
import { Coalescer } from "./coalesce";

// Refreshes of one tab start at most once in this long, however many events ask for them.
export const statusRefreshMs = 250;

export interface TabStatus {
  meta: Meta | null;
  context: ContextInfo | null;
  jobs: JobView[];
  models: ModelInfo[];
  effort: EffortInfo | null;
  balance: BalanceInfo | null;
}

export const emptyStatus: TabStatus = {
  meta: null,
  context: null,
  jobs: [],
  models: [],
  effort: null,
  balance: null,
};

// The "agent:event" kinds after which the tab's figures have moved.
const refreshingKinds = new Set(["turn_done", "usage"]);

export interface TabStatusHandle {
  status: TabStatus;
  // Asks for the status record, context use and jobs again; resolves once they are read.
  refreshLive: () => Promise<void>;
  // Asks for everything again (after a switch or a new session); resolves once it is read.
  refreshAll: () => Promise<void>;
}

// A coalesced refresh whose requests resolve once a run that started after them has ended.
class Refresh {
  private waiting: (() => void)[] = [];
  private readonly coalescer: Coalescer;

  constructor(load: () => Promise<unknown>, intervalMs: number) {
    this.coalescer = new Coalescer(() => {
      const served = this.waiting.splice(0);
      return load().finally(() => {
        for (const resolve of served) resolve();
      });
    }, intervalMs);
  }

  request(): Promise<void> {
    return new Promise((resolve) => {
      this.waiting.push(resolve);
      this.coalescer.request();
    });
  }

  stop(): void {
    this.coalescer.stop();
    for (const resolve of this.waiting.splice(0)) resolve();
  }
}

export function useTabStatus(tabId: string, intervalMs = statusRefreshMs): TabStatusHandle {
  const [status, setStatus] = useState<TabStatus>(emptyStatus);
  const live = useRef<Refresh | null>(null);
  const all = useRef<Refresh | null>(null);

  useLayoutEffect(() => {
    let current = true;
    setStatus(emptyStatus);
    // Only the answer to the latest question of each part is kept: an older one that comes
    // late would show figures from before.
    const asked = new Map<keyof TabStatus, number>();
    const load = <K extends keyof TabStatus>(key: K, get: () => Promise<TabStatus[K]>) => {
      const n = (asked.get(key) ?? 0) + 1;
      asked.set(key, n);
      return get().then(
        (value) => {
          if (current && asked.get(key) === n) setStatus((s) => ({ ...s, [key]: value }));
        },
        (err: unknown) => {
          console.warn(`status: ${key} not read`, err);
        },
      );
    };
    const loadLive = () =>
      Promise.all([
        load("meta", () => MetaForTab(tabId)),
        load("context", () => ContextUsageForTab(tabId)),
        load("jobs", () => JobsForTab(tabId)),
      ]);
    const loadAll = () => {
      // The balance may wait on the provider for seconds: nothing else waits for it.
      void load("balance", () => BalanceForTab(tabId));
      return Promise.all([
        loadLive(),
        load("models", () => ModelsForTab(tabId)),
        load("effort", () => EffortForTab(tabId)),
      ]);
    };
    const liveC = new Refresh(loadLive, intervalMs);
    const allC = new Refresh(loadAll, intervalMs);
    live.current = liveC;
    all.current = allC;
    const offs = [
      onEvent("agent:event", (payload: unknown) => {
        const e = obj(payload);
        if (str(e, "tabId") === tabId && refreshingKinds.has(str(e, "kind"))) void liveC.request();
      }),
      onEvent("runtime:rebuilt", (id: unknown) => {
        if (id === tabId) void allC.request();
      }),
    ];
    void allC.request();
    return () => {
      current = false;
      liveC.stop();
      allC.stop();
      live.current = null;
      all.current = null;
      for (const off of offs) off();
    };
  }, [tabId, intervalMs]);

  const refreshLive = useCallback(() => live.current?.request() ?? Promise.resolve(), []);
  const refreshAll = useCallback(() => all.current?.request() ?? Promise.resolve(), []);
  return { status, refreshLive, refreshAll };
}
