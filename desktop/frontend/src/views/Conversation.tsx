// The conversation of one tab: its state line, the transcript, the open prompts and the composer.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import type { SessionRuntimeIssue, SessionRuntimeView, TabMeta } from "../api/conversation";
import type { HistoryView } from "../conversation/history";
import type { Conversation as Model, Item } from "../conversation/model";
import type { ConversationStore } from "../conversation/store";
import { t } from "../i18n";
import { interceptLinks } from "../markdown";
import { ApprovalCard, AskCard, RecoveryCard } from "./Cards";
import { Composer } from "./Composer";
import { ExportMenu } from "./ExportMenu";
import type { HistoryActions } from "./Checkpoints";
import { CheckpointTurn, HistoryList } from "./History";
import { AssistantMessage } from "./Messages";
import { StatusBar } from "./StatusBar";

// The tab's live conversation and the saved history above it; the history loads while the
// view is shown.
function useConversation(store: ConversationStore, tabId: string): [Model, HistoryView] {
  const [model, setModel] = useState(() => store.get(tabId));
  const [history, setHistory] = useState(() => store.history(tabId));
  useEffect(() => {
    setModel(store.get(tabId));
    setHistory(store.history(tabId));
    const off = store.subscribe((changed) => {
      if (changed !== tabId) return;
      setModel(store.get(tabId));
      setHistory(store.history(tabId));
    });
    const hide = store.showHistory(tabId);
    return () => {
      off();
      hide();
    };
  }, [store, tabId]);
  return [model, history];
}

// How near the top (in pixels) scrolling asks for the earlier history.
const olderThreshold = 48;

export function RuntimeLine({ runtime }: { runtime: SessionRuntimeView }) {
  const message = runtime.issue?.message ?? "";
  switch (runtime.phase) {
    case "ready":
      return (
        <p class="runtime-line" data-phase="ready" role="status">
          {t("runtime.ready")}
        </p>
      );
    case "lease_blocked":
      return (
        <p class="runtime-line runtime-warn" data-phase="lease_blocked" role="status">
          {message}
          {runtime.issue?.retryable === true && (
            <span class="runtime-retry"> {t("runtime.retryable")}</span>
          )}
        </p>
      );
    case "failed":
      return (
        <p class="runtime-line runtime-error" data-phase="failed" role="alert">
          {t("runtime.failed", { message })}
        </p>
      );
    case "closing":
      return (
        <p class="runtime-line" data-phase="closing" role="status">
          {t("runtime.closing")}
        </p>
      );
    default:
      return (
        <p class="runtime-line" data-phase="starting" role="status">
          <span class="spinner spinner-small" aria-hidden="true" />
          {t("runtime.starting")}
        </p>
      );
  }
}

// The most telling argument of a tool call: its command, path, pattern, address or query.
export function argsSummary(args: string): string {
  try {
    const v: unknown = JSON.parse(args);
    if (typeof v === "object" && v !== null) {
      const o = v as Record<string, unknown>;
      for (const k of ["command", "path", "file_path", "pattern", "url", "query"]) {
        const s = o[k];
        if (typeof s === "string") return s;
      }
    }
  } catch {
    // Arguments still streaming, or not JSON.
  }
  return "";
}

function ToolCard({ item }: { item: Extract<Item, { type: "tool" }> }) {
  const seconds = item.durationMs > 0 ? ` · ${(item.durationMs / 1000).toFixed(1)} s` : "";
  const finished = item.status === "done" || item.status === "failed";
  const status = t(`tool.${item.status}`) + (finished ? seconds : "");
  // A failure shows its error first, then whatever output came with it.
  const result =
    item.err !== "" ? [item.err, item.output].filter((s) => s !== "").join("\n") : item.output;
  return (
    <details class="tool" data-status={item.status} data-tool-id={item.toolId}>
      <summary>
        <span class="tool-name">{item.name || t("tool.unnamed")}</span>
        <span class="tool-subject">{argsSummary(item.args)}</span>
        <span class="tool-status">{status}</span>
      </summary>
      {item.args !== "" && (
        <div class="tool-section">
          <h4>{t("tool.arguments")}</h4>
          <pre>{item.args}</pre>
        </div>
      )}
      {item.progress !== "" && (
        <div class="tool-section">
          <h4>{t("tool.progress")}</h4>
          <pre>{item.progress}</pre>
        </div>
      )}
      {item.diff !== "" && (
        <div class="tool-section">
          <h4>{t("tool.diff", { added: item.added, removed: item.removed })}</h4>
          <pre class="tool-diff">{item.diff}</pre>
        </div>
      )}
      {result !== "" && (
        <div class="tool-section tool-result">
          <h4>{item.err !== "" ? t("tool.error") : t("tool.output")}</h4>
          <pre>{result}</pre>
          {item.truncated && <p class="tool-truncated">{t("tool.truncated")}</p>}
        </div>
      )}
    </details>
  );
}

// A live item; a user turn whose place among the conversation's user turns is known (ordinal)
// has its checkpoint menu.
function TranscriptItem({
  item,
  actions,
  ordinal,
}: {
  item: Item;
  actions?: HistoryActions | undefined;
  ordinal?: number | undefined;
}) {
  switch (item.type) {
    case "user": {
      const text = <div class="msg msg-user">{item.text}</div>;
      if (actions === undefined || ordinal === undefined) return text;
      return (
        <CheckpointTurn actions={actions} ordinal={ordinal}>
          {text}
        </CheckpointTurn>
      );
    }
    case "assistant":
      return <AssistantMessage text={item.text} reasoning={item.reasoning} />;
    case "tool":
      return <ToolCard item={item} />;
    case "notice":
      return (
        <div class={item.warn ? "line line-notice line-warn" : "line line-notice"}>{item.text}</div>
      );
    case "phase":
      return <div class="line line-phase">{item.text}</div>;
    case "steer":
      return <div class="line line-steer">{t("steer.line", { text: item.text })}</div>;
    case "retry":
      return (
        <div class="line line-warn line-retry">
          {t("retry.line", { attempt: item.attempt, max: item.max })}
          {item.text !== "" && ` — ${item.text}`}
        </div>
      );
    case "compaction":
      return item.done ? (
        <details class="compaction">
          <summary>{t("compaction.done", { messages: item.messages })}</summary>
          {item.summary !== "" && <pre>{item.summary}</pre>}
        </details>
      ) : (
        <div class="compaction">{t("compaction.running")}</div>
      );
    case "outcome":
      return (
        <div class="line line-warn line-outcome">
          {item.outcome === "recovery_paused"
            ? t("outcome.recoveryPaused")
            : t("outcome.finalReadiness")}
          {item.missing.length > 0 && (
            <ul>
              {item.missing.map((m, i) => (
                <li key={String(i)}>{m}</li>
              ))}
            </ul>
          )}
        </div>
      );
    case "error":
      return (
        <div class="line line-error" role="alert">
          {t("turn.error", { error: item.text })}
        </div>
      );
  }
}

// The holder's process, host and time from the runtime's issue, when the text does not name
// the process already.
function holderLine(issue: SessionRuntimeIssue | undefined, text: string): string {
  if (issue?.holderPid === undefined || text.includes(String(issue.holderPid))) return "";
  const pid = issue.holderPid;
  if (issue.holderHost === undefined) return t("lease.holderPid", { pid });
  if (issue.acquiredAt === undefined) return t("lease.holderHost", { pid, host: issue.holderHost });
  return t("lease.holder", { pid, host: issue.holderHost, time: issue.acquiredAt });
}

// A tab whose session another process holds: who holds it (the start-up error, and the holder's
// process, host and time) and a button to try again now.
export function LeaseBlocked({ tab, onRetry }: { tab: TabMeta; onRetry: () => Promise<void> }) {
  const [busy, setBusy] = useState(false);
  const text = tab.startupErr ?? tab.runtime.issue?.message ?? "";
  const holder = holderLine(tab.runtime.issue, text);
  return (
    <div class="lease-blocked" role="alert">
      <p class="lease-holder">
        {text}
        {holder !== "" && <span class="lease-holder-process"> {holder}</span>}
      </p>
      <button
        type="button"
        class="lease-retry"
        disabled={busy}
        onClick={() => {
          setBusy(true);
          void onRetry().finally(() => {
            setBusy(false);
          });
        }}
      >
        {t("lease.retry")}
      </button>
    </div>
  );
}

interface Props {
  store: ConversationStore;
  tab: TabMeta;
  // Tries to start a tab blocked by another process's session lease again.
  onRetry?: () => Promise<void>;
  statusRefreshMs?: number | undefined;
  // A message for the page's notices (a refused rewind, ...).
  onNotice?: ((text: string, tone: "info" | "error") => void) | undefined;
  // A fork at a checkpoint opened this tab (null: the tab was not ready, nothing was forked).
  onForked?: ((tab: TabMeta | null) => void) | undefined;
}

export function Conversation({ store, tab, onRetry, statusRefreshMs, onNotice, onForked }: Props) {
  const [model, history] = useConversation(store, tab.id);
  const readOnly = tab.readOnly === true;
  const actions = useMemo<HistoryActions | undefined>(
    () =>
      onNotice && onForked
        ? {
            tabId: tab.id,
            root: tab.workspaceRoot,
            readOnly,
            notice: onNotice,
            changed: () => {
              store.reset(tab.id);
            },
            forked: onForked,
          }
        : undefined,
    [tab.id, tab.workspaceRoot, readOnly, onNotice, onForked, store],
  );
  // The live user turns follow the history's: their places among all user turns are known
  // once the newest page is shown (or there is no history).
  const liveFrom =
    history.loading !== "newest" && history.endTurn === history.totalTurns ? history.totalTurns : null;
  let liveUsers = 0;
  const transcript = useRef<HTMLDivElement>(null);
  const stick = useRef(true);
  // Where the reader was when earlier history was asked for.
  const anchor = useRef<{ height: number; top: number; start: number } | null>(null);

  // Kept while the history view stays the same, so the history list is not rendered again.
  const loadOlder = useCallback(() => {
    if (!history.hasOlder || history.loading !== null) return;
    const el = transcript.current;
    if (el) {
      anchor.current = { height: el.scrollHeight, top: el.scrollTop, start: history.startTurn };
    }
    store.loadOlderHistory(tab.id);
  }, [history, store, tab.id]);

  // Earlier history put above keeps what the reader sees in place; new content keeps the
  // transcript at its end while the reader is there.
  useLayoutEffect(() => {
    const el = transcript.current;
    if (!el) return;
    const a = anchor.current;
    if (a && history.startTurn < a.start) {
      el.scrollTop = a.top + el.scrollHeight - a.height;
      anchor.current = null;
      return;
    }
    if (a && history.loading === null) anchor.current = null;
    if (stick.current) el.scrollTop = el.scrollHeight;
  }, [model, history]);

  return (
    <section class="conversation" data-tab-id={tab.id}>
      <header class="conversation-head">
        <h2>{tab.topicTitle || tab.label}</h2>
        <RuntimeLine runtime={tab.runtime} />
        <ExportMenu title={tab.topicTitle || tab.label} history={history.messages} items={model.items} transcript={() => transcript.current} onNotice={onNotice} />
      </header>
      {tab.runtime.phase === "lease_blocked" && onRetry && <LeaseBlocked tab={tab} onRetry={onRetry} />}
      <div
        class="transcript"
        ref={transcript}
        onClick={(e) => {
          interceptLinks(e);
        }}
        onScroll={(e) => {
          const el = e.currentTarget;
          stick.current = el.scrollHeight - el.scrollTop - el.clientHeight < 80;
          if (el.scrollTop < olderThreshold) loadOlder();
        }}
      >
        <HistoryList view={history} onLoadOlder={loadOlder} actions={actions} />
        {model.items.length === 0 && history.messages.length === 0 && history.loading === null && (
          <p class="transcript-empty">{t("conversation.empty")}</p>
        )}
        {model.items.map((item) => (
          <TranscriptItem
            key={item.key}
            item={item}
            actions={actions}
            ordinal={item.type === "user" && liveFrom !== null ? liveFrom + liveUsers++ : undefined}
          />
        ))}
      </div>
      {(model.approvals.length > 0 || model.asks.length > 0) && (
        <div class="prompts">
          {model.approvals.map((a) =>
            a.kind === "recovery" ? (
              <RecoveryCard key={a.id} store={store} tabId={tab.id} prompt={a} />
            ) : (
              <ApprovalCard key={a.id} store={store} tabId={tab.id} prompt={a} />
            ),
          )}
          {model.asks.map((q) => (
            <AskCard key={q.id} store={store} tabId={tab.id} prompt={q} />
          ))}
        </div>
      )}
      <Composer store={store} tabId={tab.id} running={model.running} />
      <StatusBar store={store} tab={tab} refreshMs={statusRefreshMs} />
    </section>
  );
}
