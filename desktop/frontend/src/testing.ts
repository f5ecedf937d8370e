// Test helpers: a scripted transport that records every call.
import { render, type ComponentChild } from "preact";
import { act } from "preact/test-utils";
import type { TabMeta } from "./api/conversation";
import type { ThemePackView } from "./api/themes";
import { setTransport, startBridge, type Transport } from "./bridge";
import type { BatchSink } from "./bridge/transport";

export interface RecordedCall {
  op: string;
  args: unknown[];
}

export type Answer = (args: unknown[]) => unknown;
interface Waiter {
  resolve: (json: string) => void;
  reject: (err: Error) => void;
}

export class FakeTransport implements Transport {
  calls: RecordedCall[] = [];
  answers = new Map<string, Answer>();
  deliver: BatchSink | null = null;
  closed = false;
  // Batches the shell holds until the page listens; delivered when it does.
  held: unknown[] = [];

  answer(op: string, fn: Answer): this {
    this.answers.set(op, fn);
    return this;
  }

  // Calls of op wait for the test: finish answers the oldest waiting call with value, fail
  // refuses it with err.
  hold(op: string): { finish: (value: unknown) => void; fail: (err: Error) => void; waiting: () => number } {
    const queue: Waiter[] = [];
    this.holds.set(op, queue);
    return {
      finish: (value) => {
        queue.shift()?.resolve(JSON.stringify(value));
      },
      fail: (err) => {
        queue.shift()?.reject(err);
      },
      waiting: () => queue.length,
    };
  }
  private holds = new Map<string, Waiter[]>();

  ops(): string[] {
    return this.calls.map((c) => c.op);
  }

  send(callJSON: string): Promise<unknown> {
    const { op, args } = JSON.parse(callJSON) as RecordedCall;
    this.calls.push({ op, args });
    const queue = this.holds.get(op);
    if (queue) return new Promise((resolve, reject) => queue.push({ resolve, reject }));
    const fn = this.answers.get(op);
    try {
      return Promise.resolve(JSON.stringify(fn ? fn(args) : null));
    } catch (err) {
      return Promise.reject(err instanceof Error ? err : new Error(String(err)));
    }
  }

  listen(deliver: BatchSink, onOpen: () => void): void {
    this.deliver = deliver;
    onOpen();
    for (const batch of this.held) deliver(batch);
    this.held = [];
  }

  close(): void {
    this.closed = true;
  }

  emit(...events: unknown[][]): void {
    if (!this.deliver) throw new Error("nobody listens");
    this.deliver(events);
  }
}

// Lets pending promise callbacks run.
export async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await Promise.resolve();
}

// Renders view into root, then starts the bridge on fake and lets rounds of pending work run.
export async function mountWithBridge(
  view: ComponentChild,
  root: HTMLElement,
  fake: FakeTransport,
  rounds = 1,
): Promise<void> {
  await act(() => {
    render(view, root);
  });
  startBridge(fake);
  for (let i = 0; i < rounds; i++) await act(settle);
}

// Clicks el, then lets the work the click started run.
export async function click(el: Element): Promise<void> {
  await act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
  await act(settle);
}

// An element of the document for one test to render into.
export function newTestRoot(): HTMLElement {
  const root = document.createElement("div");
  document.body.appendChild(root);
  return root;
}

// Unmounts what the test rendered, removes its element and drops the test's transport.
export function dropTestRoot(root: HTMLElement): void {
  render(null, root);
  root.remove();
  setTransport(null);
}

// A tab view as the shell writes it: a ready global tab "t1" with every key that is always
// there, changed by extra.
// A theme pack as the gallery lists it: a base-style pack of the given kind, named by its id.
export function themePack(
  id: string,
  kind: ThemePackView["kind"],
  extra: Partial<ThemePackView> = {},
): ThemePackView {
  return {
    id,
    name: id,
    baseStyle: "graphite",
    builtin: kind !== "user",
    kind,
    active: false,
    hasBackground: false,
    tokens: {},
    recipes: { density: "comfortable", corners: "soft" },
    ...extra,
  };
}

export function tabView(extra: Partial<TabMeta> = {}): TabMeta {
  return {
    id: "t1",
    scope: "global",
    workspaceRoot: "/home/u/.kestovan/global-workspace",
    workspaceName: "Global",
    topicId: "topic_1",
    topicTitle: "Topic",
    label: "",
    ready: true,
    runtime: { phase: "ready", epoch: "e1" },
    running: false,
    cancellable: false,
    mode: "normal",
    collaborationMode: "normal",
    toolApprovalMode: "ask",
    tokenMode: "full",
    active: true,
    cwd: "/home/u/.kestovan/global-workspace",
    ...extra,
  };
}

// A tab's status and context records as the shell writes them, every optional key set.
export const metaRecord = {
  label: "chat",
  ready: true,
  runtime: { phase: "ready", epoch: "e1" },
  startupErr: "late",
  eventChannel: "agent:event",
  cwd: "/w",
  workspaceRoot: "/w",
  workspaceName: "w",
  workspacePath: "/w",
  gitBranch: "main",
  imageInputEnabled: true,
  autoApproveTools: true,
  bypass: true,
  collaborationMode: "plan",
  toolApprovalMode: "yolo",
  tokenMode: "economy",
  goal: "ship it",
  goalStatus: "running",
  dedoZevuzere: { taskId: "r1", status: "active", iteration: 2, pivotRequired: true, staleCount: 1 },
  canonicalTodos: [
    { content: "a", status: "pending", activeForm: "doing a", level: 1 },
    { content: "b", status: "done" },
  ],
};

export const contextRecord = {
  used: 12_300,
  window: 128_000,
  sessionTokens: 40_000,
  compactRatio: 0.8,
  sessionCost: 0.0123,
  sessionCurrency: "USD",
  cacheHitTokens: 3000,
  cacheMissTokens: 1000,
  sources: {
    executor: {
      promptTokens: 30_000,
      completionTokens: 2000,
      totalTokens: 32_000,
      reasoningTokens: 100,
      cacheHitTokens: 3000,
      cacheMissTokens: 1000,
      requestCount: 4,
      sessionCost: 0.0123,
      sessionCurrency: "USD",
      sessionCostUsd: 0.0123,
    },
  },
};

// The first element under root that matches sel; a test fails when there is none.
export function queryIn(root: ParentNode, sel: string): HTMLElement {
  const el = root.querySelector<HTMLElement>(sel);
  if (!el) throw new Error(`no ${sel}`);
  return el;
}
