// A tab's saved conversation as the shell renders it: pages of history messages counted in user
// turns, newest first. The shell leaves optional keys out when they are empty, false or 0; the
// readers below keep exactly those that carry a value, and leave out entries they cannot read.
import { call } from "../bridge";
import { isObj, list, num, optionalFlags, optionalNumbers, optionalStrings, readAll, str } from "./read";

export interface MemoryCitation {
  id: string;
  source: string;
  lineStart: number;
  lineEnd: number;
  note: string;
  kind: string;
}

// One tool call of an assistant message, summarised for a compact card.
export interface HistoryToolCall {
  id: string; // empty for a call the model made without an id
  name: string;
  arguments?: string; // JSON text, given only for todo lists and calls without an id
  resolvedName?: string;
  capabilityId?: string;
  resolvedReadOnly?: boolean;
  subject?: string;
  summary?: string;
  diff?: string;
  added?: number;
  removed?: number;
  argumentsArchived?: boolean;
}

// One rendered message. role is "user", "assistant", "tool", "notice", "phase", "compaction" or
// another stored role (such as "system") that the view does not show.
export interface HistoryMessage {
  role: string;
  content: string;
  detail?: string;
  code?: string; // of a notice: "unapplied_steer", "cancelled_turn_display", ...
  submitText?: string;
  checkpointTurn?: number; // 0 is a turn like any other
  createdAt?: number;
  reasoning?: string;
  memoryCitations?: MemoryCitation[];
  workDurationMs?: number;
  level?: string; // "info" or "warn"
  toolCalls?: HistoryToolCall[];
  toolCallId?: string;
  toolName?: string;
  toolResultArchived?: boolean;
  toolResultError?: string;
  pending?: boolean;
  trigger?: string;
  messages?: number;
  summary?: string;
  archive?: string;
}

// The messages of the user turns [startTurn, endTurn) of totalTurns; hasOlder while startTurn > 0.
export interface HistoryPage {
  messages: HistoryMessage[];
  startTurn: number;
  endTurn: number;
  totalTurns: number;
  hasOlder: boolean;
}

export const emptyHistoryPage: HistoryPage = {
  messages: [],
  startTurn: 0,
  endTurn: 0,
  totalTurns: 0,
  hasOlder: false,
};

// The number of user turns a page holds when the caller does not say.
export const historyPageSize = 60;

const isTurn = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

function readCitation(raw: unknown): MemoryCitation | null {
  if (!isObj(raw) || typeof raw.id !== "string") return null;
  return {
    id: raw.id,
    source: str(raw, "source"),
    lineStart: num(raw, "lineStart"),
    lineEnd: num(raw, "lineEnd"),
    note: str(raw, "note"),
    kind: str(raw, "kind"),
  };
}

// A tool call, or null without a name (or with a mistyped id).
export function readHistoryToolCall(raw: unknown): HistoryToolCall | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  if (raw.id !== undefined && typeof raw.id !== "string") return null;
  const call: HistoryToolCall = { id: str(raw, "id"), name: raw.name };
  optionalStrings(call, raw, [
    "arguments",
    "resolvedName",
    "capabilityId",
    "subject",
    "summary",
    "diff",
  ]);
  optionalNumbers(call, raw, ["added", "removed"]);
  optionalFlags(call, raw, ["argumentsArchived"]);
  // Read-only is told either way when the call was resolved.
  if (typeof raw.resolvedReadOnly === "boolean") call.resolvedReadOnly = raw.resolvedReadOnly;
  return call;
}

// A history message, or null without a role (or with content that is not text).
export function readHistoryMessage(raw: unknown): HistoryMessage | null {
  if (!isObj(raw) || typeof raw.role !== "string" || raw.role === "") return null;
  if (raw.content !== undefined && typeof raw.content !== "string") return null;
  const m: HistoryMessage = { role: raw.role, content: str(raw, "content") };
  optionalStrings(m, raw, [
    "detail",
    "code",
    "submitText",
    "reasoning",
    "level",
    "toolCallId",
    "toolName",
    "toolResultError",
    "trigger",
    "summary",
    "archive",
  ]);
  optionalNumbers(m, raw, ["createdAt", "workDurationMs", "messages"]);
  optionalFlags(m, raw, ["toolResultArchived", "pending"]);
  if (isTurn(raw.checkpointTurn)) m.checkpointTurn = raw.checkpointTurn;
  const calls = readAll(raw.toolCalls, readHistoryToolCall);
  if (calls.length > 0) m.toolCalls = calls;
  const citations = readAll(raw.memoryCitations, readCitation);
  if (citations.length > 0) m.memoryCitations = citations;
  return m;
}

export function readHistoryMessages(raw: unknown): HistoryMessage[] {
  return readAll(raw, readHistoryMessage);
}

// A page, or null when the answer is no page: messages not a list, or turn numbers that are
// missing or do not fit together. Malformed messages of a page are left out.
export function readHistoryPage(raw: unknown): HistoryPage | null {
  if (!isObj(raw) || !Array.isArray(raw.messages)) return null;
  const { startTurn, endTurn, totalTurns } = raw;
  if (!isTurn(startTurn) || !isTurn(endTurn) || !isTurn(totalTurns)) return null;
  if (startTurn > endTurn || endTurn > totalTurns) return null;
  return {
    messages: readHistoryMessages(raw.messages),
    startTurn,
    endTurn,
    totalTurns,
    hasOlder: typeof raw.hasOlder === "boolean" ? raw.hasOlder : startTurn > 0,
  };
}

// The checkpoint turn of each user turn in order, -1 where none is bound; entries that are no
// whole number are left out.
export function readCheckpointTurns(raw: unknown): number[] {
  return list(raw).filter(
    (v): v is number => typeof v === "number" && Number.isInteger(v) && v >= -1,
  );
}

// The page of the pageSize user turns before turnBound (0: the newest); null when the answer
// is no page.
export async function HistoryPageForTab(
  tabId: string,
  turnBound: number,
  pageSize: number = historyPageSize,
): Promise<HistoryPage | null> {
  return readHistoryPage(await call<unknown>("HistoryPageForTab", tabId, turnBound, pageSize));
}

// HistoryPageForTab of the active tab.
export async function HistoryPage(
  turnBound: number,
  pageSize: number = historyPageSize,
): Promise<HistoryPage | null> {
  return readHistoryPage(await call<unknown>("HistoryPage", turnBound, pageSize));
}

// The active tab's whole conversation.
export async function History(): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("History"));
}

// The tab's whole conversation.
export async function HistoryForTab(tabId: string): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("HistoryForTab", tabId));
}

export async function HistoryCheckpointTurnsForTab(tabId: string): Promise<number[]> {
  return readCheckpointTurns(await call<unknown>("HistoryCheckpointTurnsForTab", tabId));
}
