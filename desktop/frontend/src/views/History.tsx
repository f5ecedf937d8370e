// The saved history of a tab above its live items: user messages as typed, assistant answers
// through the shared message components, tool calls as compact cards with their results
// attached, notices, phases and compactions. Roles the view does not know (such as "system")
// are not shown. Every text is shown as text, or as sanitised Markdown for the assistant.
// In a tab (not in a preview), a checkpointed user turn has its menu of rewinds, fork and
// summaries, and a tool call's name opens its full arguments and output.
import type { ComponentChildren } from "preact";
import { memo } from "preact/compat";
import { useContext, useMemo, useState } from "preact/hooks";
import { HistoryCheckpointTurnsForTab, type HistoryMessage, type HistoryToolCall } from "../api/history";
import { list, obj } from "../api/read";
import { readTodo, type TodoView } from "../api/status";
import type { HistoryView } from "../conversation/history";
import { LocaleContext, t } from "../i18n";
import { CheckpointButton, FullToolResult, type HistoryActions } from "./Checkpoints";
import { AssistantMessage } from "./Messages";

// The todo list of a todo_write call's arguments ({"todos": [...]}); entries without content
// are left out, and arguments that are no such object give none.
export function readTodos(args: string): TodoView[] {
  let v: unknown;
  try {
    v = JSON.parse(args);
  } catch {
    return [];
  }
  return list(obj(v).todos)
    .map((raw) => readTodo(obj(raw)))
    .filter((todo) => todo.content !== "");
}

const todoMarks = { completed: "✓", in_progress: "▸", pending: "○" } as const;
type TodoStatus = keyof typeof todoMarks;
const isTodoStatus = (s: string): s is TodoStatus =>
  s === "completed" || s === "in_progress" || s === "pending";

function TodoList({ todos }: { todos: TodoView[] }) {
  return (
    <ul class="todo-list">
      {todos.map((item, i) => {
        const status = isTodoStatus(item.status) ? item.status : "pending";
        return (
          <li
            key={String(i)}
            data-status={status}
            class={item.level === 1 ? "todo-step" : undefined}
          >
            <span class="todo-mark" role="img" aria-label={t(`todo.${status}`)}>
              {todoMarks[status]}
            </span>
            <span>{item.content}</span>
          </li>
        );
      })}
    </ul>
  );
}

function resultStatus(result: HistoryMessage | undefined): string | undefined {
  if (!result) return undefined;
  return result.toolResultError !== undefined ? "failed" : "done";
}

// One tool call: name, subject, summary and change counts on one line; below it a todo list,
// the diff (folded), and what its result shows: the failure text, or the text of a result the
// shell did not archive.
interface CardProps {
  call: HistoryToolCall;
  result: HistoryMessage | undefined;
  actions?: HistoryActions | undefined;
}

export function HistoryToolCard({ call, result, actions }: CardProps) {
  const [full, setFull] = useState(false);
  const added = call.added ?? 0;
  const removed = call.removed ?? 0;
  const todos = useMemo(
    () => (call.name === "todo_write" ? readTodos(call.arguments ?? "") : []),
    [call],
  );
  const error = result?.toolResultError ?? "";
  const output = error === "" && result?.toolResultArchived !== true ? (result?.content ?? "") : "";
  return (
    <div class="tool history-tool" data-tool-card={call.id} data-status={resultStatus(result)}>
      <div class="tool-head">
        {actions !== undefined && call.id !== "" ? (
          <button
            type="button"
            class="tool-name tool-name-open"
            aria-expanded={full}
            title={t(full ? "tool.hideFull" : "tool.showFull")}
            onClick={() => {
              setFull((now) => !now);
            }}
          >
            {call.resolvedName ?? call.name}
          </button>
        ) : (
          <span class="tool-name">{call.resolvedName ?? call.name}</span>
        )}
        {call.subject !== undefined && <span class="tool-subject">{call.subject}</span>}
        {call.summary !== undefined && <span class="tool-summary">{call.summary}</span>}
        {(added > 0 || removed > 0) && (
          <span class="tool-counts">{t("history.counts", { added, removed })}</span>
        )}
        {error !== "" && <span class="tool-status">{t("tool.failed")}</span>}
      </div>
      {full && actions !== undefined && <FullToolResult actions={actions} callId={call.id} />}
      {todos.length > 0 && <TodoList todos={todos} />}
      {call.diff !== undefined && (
        <details class="tool-section">
          <summary>{t("history.diff")}</summary>
          <pre class="tool-diff">{call.diff}</pre>
        </details>
      )}
      {error !== "" && (
        <div class="tool-section tool-result">
          <h4>{t("tool.error")}</h4>
          <pre>{error}</pre>
        </div>
      )}
      {output !== "" && (
        <div class="tool-section tool-result">
          <h4>{t("tool.output")}</h4>
          <pre>{output}</pre>
        </div>
      )}
    </div>
  );
}

// The text after the first line of a notice: the guidance an "unapplied_steer" notice quotes.
const afterFirstLine = (text: string) => {
  const i = text.indexOf("\n");
  return i < 0 ? "" : text.slice(i + 1);
};

function NoticeLine({ m }: { m: HistoryMessage }) {
  if (m.code === "unapplied_steer") {
    const steer = afterFirstLine(m.content);
    return (
      <div class="line line-notice line-warn" data-role="notice" data-code={m.code}>
        {steer === "" ? t("history.unappliedSteer") : `${t("history.unappliedSteer")}\n${steer}`}
      </div>
    );
  }
  if (m.code === "cancelled_turn_display") {
    return (
      <div class="line line-notice" data-role="notice" data-code={m.code}>
        {t("history.cancelledTurn")}
      </div>
    );
  }
  if (m.code === undefined && m.content.startsWith("↪ ")) {
    return (
      <div class="line line-steer" data-role="notice">
        {m.content}
      </div>
    );
  }
  const text = [m.content, m.detail ?? ""].filter((s) => s !== "").join("\n");
  if (text === "") return null;
  return (
    <div
      class={m.level === "warn" ? "line line-notice line-warn" : "line line-notice"}
      data-role="notice"
      data-code={m.code}
    >
      {text}
    </div>
  );
}

interface ItemProps {
  m: HistoryMessage;
  results: Map<string, HistoryMessage>;
  actions: HistoryActions | undefined;
}

function HistoryItem({ m, results, actions }: ItemProps) {
  switch (m.role) {
    case "user": {
      const turn = m.checkpointTurn;
      const text = (
        <div class="msg msg-user" data-role="user">
          {m.content}
        </div>
      );
      if (actions === undefined || turn === undefined) return text;
      return (
        <CheckpointTurn actions={actions} turn={turn}>
          {text}
        </CheckpointTurn>
      );
    }
    case "assistant": {
      const calls = m.toolCalls ?? [];
      const reasoning = m.reasoning ?? "";
      if (m.content === "" && reasoning === "" && calls.length === 0) return null;
      return (
        <div class="history-item" data-role="assistant">
          {(m.content !== "" || reasoning !== "") && (
            <AssistantMessage text={m.content} reasoning={reasoning} />
          )}
          {calls.map((call, i) => (
            <HistoryToolCard
              key={call.id || String(i)}
              call={call}
              result={call.id === "" ? undefined : results.get(call.id)}
              actions={actions}
            />
          ))}
        </div>
      );
    }
    case "tool":
      // A result shows on its call's card; one whose call is not shown gets a card of its own.
      if (m.toolCallId !== undefined && results.has(m.toolCallId)) return null;
      return (
        <div class="history-item" data-role="tool">
          <HistoryToolCard
            call={{ id: m.toolCallId ?? "", name: m.toolName ?? t("tool.unnamed") }}
            result={m}
            actions={actions}
          />
        </div>
      );
    case "notice":
      return <NoticeLine m={m} />;
    case "phase": {
      const text = [m.content, m.detail ?? ""].filter((s) => s !== "").join(" — ");
      return text === "" ? null : (
        <div class="line line-phase" data-role="phase">
          {text}
        </div>
      );
    }
    case "compaction":
      return m.pending === true ? (
        <div class="compaction" data-role="compaction">
          {t("compaction.running")}
        </div>
      ) : (
        <details class="compaction" data-role="compaction">
          <summary>{t("compaction.done", { messages: m.messages ?? 0 })}</summary>
          {m.summary !== undefined && <pre>{m.summary}</pre>}
        </details>
      );
    default:
      return null;
  }
}

// A user turn with a checkpoint: its message, and the button of its menu beside it. A turn of
// the history knows its checkpoint turn; a live one knows its place among the conversation's
// user turns (ordinal), whose checkpoint turns are read when the menu opens.
export function CheckpointTurn(props: {
  actions: HistoryActions;
  turn?: number | undefined;
  ordinal?: number | undefined;
  children: ComponentChildren;
}) {
  const { turn, ordinal } = props;
  const { tabId } = props.actions;
  const resolve = useMemo(
    () => () =>
      turn !== undefined
        ? Promise.resolve(turn)
        : HistoryCheckpointTurnsForTab(tabId).then((turns) => turns[ordinal ?? -1] ?? -1),
    [turn, ordinal, tabId],
  );
  return (
    <div class="checkpoint-turn" data-checkpoint-turn={turn}>
      <CheckpointButton actions={props.actions} turn={resolve} label={t("checkpoint.menu")} />
      {props.children}
    </div>
  );
}

// The results by call id of the results whose call is among the messages; a later result of an
// id replaces an earlier one, as the shell does.
function attachedResults(messages: HistoryMessage[]): Map<string, HistoryMessage> {
  const calls = new Set<string>();
  for (const m of messages) {
    for (const call of m.toolCalls ?? []) if (call.id !== "") calls.add(call.id);
  }
  const results = new Map<string, HistoryMessage>();
  for (const m of messages) {
    if (m.role === "tool" && m.toolCallId !== undefined && calls.has(m.toolCallId)) {
      results.set(m.toolCallId, m);
    }
  }
  return results;
}

interface Props {
  view: HistoryView;
  onLoadOlder: () => void;
  // In a tab: what its turns and tool calls offer.
  actions?: HistoryActions | undefined;
}

// Rendered again only when the view or the callbacks change, not on every live event.
export const HistoryList = memo(function HistoryList({ view, onLoadOlder, actions }: Props) {
  // Memoised: re-rendered for a new language through the context.
  useContext(LocaleContext);
  const results = useMemo(() => attachedResults(view.messages), [view.messages]);
  if (view.messages.length === 0 && !view.hasOlder && view.loading === null) return null;
  const n = view.messages.length;
  return (
    <div class="history" data-history-turn-start={view.startTurn}>
      {view.loading !== null ? (
        <p class="history-loading" role="status">
          <span class="spinner spinner-small" aria-hidden="true" />
          {t("history.loading")}
        </p>
      ) : (
        view.hasOlder && (
          <button type="button" class="history-older" onClick={onLoadOlder}>
            {t("history.loadEarlier")}
          </button>
        )
      )}
      {view.messages.map((m, i) => (
        // Counted from the end, a message keeps its key when older pages are put before it.
        <HistoryItem key={String(n - i)} m={m} results={results} actions={actions} />
      ))}
    </div>
  );
});
