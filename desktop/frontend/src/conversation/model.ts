// A tab's conversation as the events build it: the transcript items in order, the open approval
// and question prompts, and whether a turn runs. Each update returns a new state; items that did
// not change keep their identity.
import type { WireApproval, WireAsk, WireEvent, WireTool } from "./wire";

export type ToolStatus = "preparing" | "running" | "done" | "failed";

export type Item =
  | { type: "user"; key: number; text: string }
  | { type: "assistant"; key: number; text: string; reasoning: string }
  | {
      type: "tool";
      key: number;
      toolId: string;
      name: string;
      args: string;
      status: ToolStatus;
      progress: string;
      output: string;
      err: string;
      truncated: boolean;
      durationMs: number;
      diff: string;
      added: number;
      removed: number;
    }
  | { type: "notice"; key: number; text: string; warn: boolean }
  | { type: "phase"; key: number; text: string }
  | { type: "steer"; key: number; text: string }
  | { type: "retry"; key: number; attempt: number; max: number; text: string }
  | { type: "compaction"; key: number; done: boolean; messages: number; summary: string }
  | { type: "outcome"; key: number; outcome: string; missing: string[] }
  | { type: "error"; key: number; text: string };

export interface Conversation {
  items: Item[];
  approvals: WireApproval[];
  asks: WireAsk[];
  running: boolean;
  // Whether a turn event has set running (a tab's view may seed it before that).
  turnSeen: boolean;
  // The assistant item that streamed text goes to; any other item ends it.
  live: number | null;
  // The first assistant item of the model step: the step's whole message lands there.
  step: number | null;
  // The user item of a submission whose turn has not started yet.
  awaiting: number | null;
  nextKey: number;
}

export const emptyConversation: Conversation = {
  items: [],
  approvals: [],
  asks: [],
  running: false,
  turnSeen: false,
  live: null,
  step: null,
  awaiting: null,
  nextKey: 1,
};

type ItemOf<T extends Item["type"]> = Extract<Item, { type: T }>;
type NewItem = Item extends infer I ? (I extends Item ? Omit<I, "key"> : never) : never;

function append(c: Conversation, item: NewItem): Conversation {
  const key = c.nextKey;
  return {
    ...c,
    items: [...c.items, { ...item, key }],
    nextKey: key + 1,
    live: null,
  };
}

function replace(c: Conversation, index: number, item: Item): Conversation {
  const items = c.items.slice();
  items[index] = item;
  return { ...c, items };
}

function indexOfKey(c: Conversation, key: number | null): number {
  return key === null ? -1 : c.items.findIndex((i) => i.key === key);
}

// The streaming assistant item, made when there is none.
function liveAssistant(c: Conversation): [Conversation, number] {
  const i = indexOfKey(c, c.live);
  if (i >= 0) return [c, i];
  const next = append(c, { type: "assistant", text: "", reasoning: "" });
  const key = next.nextKey - 1;
  return [{ ...next, live: key, step: next.step ?? key }, next.items.length - 1];
}

function stream(c: Conversation, field: "text" | "reasoning", text: string): Conversation {
  if (text === "") return c;
  const [next, i] = liveAssistant(c);
  const item = next.items[i] as ItemOf<"assistant">;
  return replace(next, i, { ...item, [field]: item[field] + text });
}

// The whole message of one model step replaces what was streamed for it.
function message(c: Conversation, e: WireEvent): Conversation {
  let next = c;
  if (e.text !== "" || e.reasoning !== "") {
    let i = indexOfKey(next, next.step);
    if (i < 0) [next, i] = liveAssistant(next);
    const item = next.items[i] as ItemOf<"assistant">;
    next = replace(next, i, {
      ...item,
      text: e.text !== "" ? e.text : item.text,
      reasoning: item.reasoning === "" ? e.reasoning : item.reasoning,
    });
  }
  return { ...next, live: null, step: null };
}

function toolIndex(c: Conversation, id: string): number {
  if (id === "") return -1;
  for (let i = c.items.length - 1; i >= 0; i--) {
    const item = c.items[i];
    if (item?.type === "tool" && item.toolId === id) return i;
  }
  return -1;
}

function updateTool(
  c: Conversation,
  t: WireTool,
  change: (card: ItemOf<"tool">) => ItemOf<"tool">,
): Conversation {
  let i = toolIndex(c, t.id);
  let next = c;
  if (i < 0) {
    next = append(c, {
      type: "tool",
      toolId: t.id,
      name: "",
      args: "",
      status: "running",
      progress: "",
      output: "",
      err: "",
      truncated: false,
      durationMs: 0,
      diff: "",
      added: 0,
      removed: 0,
    });
    i = next.items.length - 1;
  } else {
    next = { ...c, live: null };
  }
  const card = next.items[i] as ItemOf<"tool">;
  const name = t.resolvedName || t.name || card.name;
  return replace(next, i, change({ ...card, name }));
}

function upsert<T extends { id: string }>(list: T[], value: T): T[] {
  const i = list.findIndex((x) => x.id === value.id);
  if (i < 0) return [...list, value];
  const out = list.slice();
  out[i] = value;
  return out;
}

// The conversation after one event.
export function applyEvent(c: Conversation, e: WireEvent): Conversation {
  switch (e.kind) {
    case "turn_started":
      return { ...c, running: true, turnSeen: true, live: null, step: null, awaiting: null };
    case "reasoning":
      return stream(c, "reasoning", e.text);
    case "text":
      return stream(c, "text", e.text);
    case "message":
      return message(c, e);
    case "tool_dispatch":
      if (!e.tool) return c;
      return updateTool(c, e.tool, (card) => {
        const t = e.tool as WireTool;
        if (t.partial) return { ...card, status: "preparing" };
        return { ...card, status: "running", args: t.args || card.args };
      });
    case "tool_progress":
      if (!e.tool) return c;
      return updateTool(c, e.tool, (card) => ({ ...card, progress: e.tool?.output || e.text }));
    case "tool_result":
      if (!e.tool) return c;
      return updateTool(c, e.tool, (card) => {
        const t = e.tool as WireTool;
        return {
          ...card,
          status: t.err !== "" ? "failed" : "done",
          progress: "",
          output: t.output,
          err: t.err,
          truncated: t.truncated,
          durationMs: t.durationMs,
          diff: t.diff,
          added: t.added,
          removed: t.removed,
        };
      });
    case "notice": {
      const text = [e.text, e.detail].filter((s) => s !== "").join("\n");
      return text === "" ? c : append(c, { type: "notice", text, warn: e.level === "warn" });
    }
    case "guardian_assessment": {
      const g = e.guardian;
      if (!g) return c;
      const text = [g.outcome, g.tool, g.subject].filter((s) => s !== "").join(" · ");
      return append(c, { type: "notice", text, warn: g.outcome !== "" && g.outcome !== "allow" });
    }
    case "phase": {
      const text = [e.text, e.detail].filter((s) => s !== "").join(" — ");
      return text === "" ? c : append(c, { type: "phase", text });
    }
    case "steer":
      return append(c, { type: "steer", text: e.text });
    case "retrying":
      return append(c, { type: "retry", attempt: e.retryAttempt, max: e.retryMax, text: e.text });
    case "compaction_started":
      return append(c, { type: "compaction", done: false, messages: 0, summary: "" });
    case "compaction_done": {
      const done = {
        type: "compaction" as const,
        done: true,
        messages: e.compaction?.messages ?? 0,
        summary: e.compaction?.summary ?? "",
      };
      const last = c.items.at(-1);
      if (last?.type === "compaction" && !last.done) {
        return { ...replace(c, c.items.length - 1, { ...done, key: last.key }), live: null };
      }
      return append(c, done);
    }
    case "approval_request":
      return e.approval && e.approval.id !== ""
        ? { ...c, approvals: upsert(c.approvals, e.approval) }
        : c;
    case "ask_request":
      return e.ask && e.ask.id !== "" ? { ...c, asks: upsert(c.asks, e.ask) } : c;
    case "turn_done": {
      let next: Conversation = {
        ...c,
        running: false,
        turnSeen: true,
        live: null,
        step: null,
        awaiting: null,
      };
      if (e.outcome === "recovery_paused" || e.outcome === "final_readiness") {
        next = append(next, { type: "outcome", outcome: e.outcome, missing: e.missing });
      }
      if (e.err !== "") next = append(next, { type: "error", text: e.err });
      return next;
    }
    default:
      // usage, mcp_surface_ready and kinds this view does not know show nothing.
      return c;
  }
}

// The conversation with the user's turn at its end; its key is nextKey - 1 of the result.
export function addUserTurn(c: Conversation, text: string): Conversation {
  const next = append(c, { type: "user", text });
  return { ...next, step: null, awaiting: next.nextKey - 1 };
}

export function removeItem(c: Conversation, key: number): Conversation {
  const items = c.items.filter((i) => i.key !== key);
  if (items.length === c.items.length) return c;
  return { ...c, items, awaiting: c.awaiting === key ? null : c.awaiting };
}

// Whether a turn is under way as far as this tab's own events tell: one has started and not
// ended, or a submission waits for its turn to start.
export function turnUnderWay(c: Conversation): boolean {
  return (c.running && c.turnSeen) || c.awaiting !== null;
}

// The tab's runtime was replaced: the old runtime's turn ends with it (its last events are
// dropped as stale), and the new runtime's view tells whether one runs.
export function endRuntime(c: Conversation): Conversation {
  if (!c.running && !c.turnSeen && c.awaiting === null && c.live === null && c.step === null) {
    return c;
  }
  return { ...c, running: false, turnSeen: false, awaiting: null, live: null, step: null };
}

// Drops the items made before mark (a nextKey of an earlier state): the saved history shown
// above them now holds what they showed.
export function dropItemsBefore(c: Conversation, mark: number): Conversation {
  const items = c.items.filter((i) => i.key >= mark);
  if (items.length === c.items.length) return c;
  const kept = (key: number | null) => (key !== null && key >= mark ? key : null);
  return { ...c, items, live: kept(c.live), step: kept(c.step), awaiting: kept(c.awaiting) };
}

export function removeApproval(c: Conversation, id: string): Conversation {
  return { ...c, approvals: c.approvals.filter((a) => a.id !== id) };
}

export function removeAsk(c: Conversation, id: string): Conversation {
  return { ...c, asks: c.asks.filter((a) => a.id !== id) };
}
