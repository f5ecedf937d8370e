// The bots running inside the desktop, as the bot settings show them: the runtime's state with
// its explanation, how many connections it keeps and since when, and the chats that watch the
// desktop. The shell sends no events for these, so while the section is shown both are read
// again every few seconds, and at once when asked (after the bot settings were saved). An
// answer older than one already shown is dropped; a failed read keeps what is shown.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import {
  BotDesktopWatchers,
  BotRuntimeStatus,
  type BotDesktopWatcher,
  type BotRuntimeStatusView,
} from "../api/bots";
import { t, type MessageKey } from "../i18n";
import { Badge } from "./Menu";

export const botRuntimePollMs = 3000;

// Reads with read now and on every refresh; a reply applies unless a later read already did.
function useLatest<T>(read: () => Promise<T>, warning: string) {
  const [value, setValue] = useState<T | null>(null);
  const asked = useRef(0);
  const shown = useRef(0);
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );
  const refresh = useCallback(() => {
    const n = ++asked.current;
    read().then(
      (got) => {
        if (!live.current || n < shown.current) return;
        shown.current = n;
        setValue(got);
      },
      (err: unknown) => {
        console.warn(warning, err);
      },
    );
  }, [read, warning]);
  return { value, refresh };
}

// The runtime's status and the watching chats, read on mount, every pollMs and on refresh.
export function useBotRuntime(pollMs: number = botRuntimePollMs) {
  const status = useLatest(BotRuntimeStatus, "bots: runtime status not read");
  const watchers = useLatest(BotDesktopWatchers, "bots: watchers not read");
  const { refresh: readStatus } = status;
  const { refresh: readWatchers } = watchers;
  const refresh = useCallback(() => {
    readStatus();
    readWatchers();
  }, [readStatus, readWatchers]);
  useEffect(() => {
    refresh();
    const timer = setInterval(refresh, pollMs);
    return () => {
      clearInterval(timer);
    };
  }, [refresh, pollMs]);
  return { status: status.value, watchers: watchers.value, refresh };
}

const stateKeys: Record<string, MessageKey> = {
  stopped: "bots.runtime.state.stopped",
  blocked: "bots.runtime.state.blocked",
  error: "bots.runtime.state.error",
  running: "bots.runtime.state.running",
  degraded: "bots.runtime.state.degraded",
};

// A time stamp in the page's locale; the text as it came when it is no time.
function localTime(stamp: string): string {
  const ms = Date.parse(stamp);
  return Number.isNaN(ms) ? stamp : new Date(ms).toLocaleString();
}

interface Props {
  status: BotRuntimeStatusView | null;
  watchers: BotDesktopWatcher[] | null;
}

export function BotRuntimePanel({ status, watchers }: Props) {
  const stateKey = status ? stateKeys[status.status] : undefined;
  return (
    <div class="bots-runtime" data-testid="bot-runtime-status">
      <h3>{t("bots.runtime.title")}</h3>
      {status === null ? (
        <p class="sidebar-empty">{t("bots.runtime.reading")}</p>
      ) : (
        <p class="bots-runtime-line">
          <span class="node-badge bots-runtime-state" data-testid="bot-runtime-state" data-state={status.status}>
            {stateKey ? t(stateKey) : status.status}
          </span>
          {status.message !== "" && <span class="bots-runtime-message">{status.message}</span>}
          <span class="bots-runtime-connections" data-runtime-connections={status.connections}>
            {t("bots.runtime.connections", { n: status.connections })}
          </span>
          {status.startedAt !== "" && (
            <time class="bots-runtime-started" dateTime={status.startedAt}>
              {t("bots.runtime.startedAt", { time: localTime(status.startedAt) })}
            </time>
          )}
        </p>
      )}
      <h4>{t("bots.watchers.title")}</h4>
      {watchers !== null && watchers.length === 0 && <p class="sidebar-empty">{t("bots.watchers.empty")}</p>}
      <ul class="bots-watchers" data-testid="bot-watchers">
        {(watchers ?? []).map((w) => (
          <li
            key={[w.platform, w.connectionId, w.domain, w.chatId].join("|")}
            class="bots-watcher"
            data-testid="bot-watcher-row"
            data-platform={w.platform}
            data-chat-id={w.chatId}
          >
            <Badge kind="provider" text={w.platform} />
            <span class="bots-watcher-connection">
              {w.domain !== "" ? `${w.connectionId} (${w.domain})` : w.connectionId}
            </span>
            <span class="bots-watcher-type">{w.chatType}</span>
            <code class="bots-watcher-chat">{w.chatId}</code>
          </li>
        ))}
      </ul>
    </div>
  );
}
