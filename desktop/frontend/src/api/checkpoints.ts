// The checkpoints of a tab's conversation and what can be done at one: rewind its code, its
// conversation or both to that turn, fork the conversation there into a new tab, or summarise
// the conversation from or up to it. The forms without a tab id act on the active tab. A refused change rejects with the shell's text ("channel
// session is read-only", "cannot rewind while a turn is running", ...).
import { call } from "../bridge";
import { readTabMeta, type TabMeta } from "./conversation";
import { isObj, num, readAll, str, strings } from "./read";

// One checkpointed turn. files previews (in byte order) what a code rewind to the turn restores:
// the files this turn and every later one changed, fileCount of them in all.
export interface CheckpointMeta {
  turn: number;
  prompt: string;
  files: string[];
  fileCount: number;
  filesTruncated: boolean;
  turnFileCount: number;
  time: number;
  canCode: boolean;
  canConversation: boolean;
}

export type RewindScope = "code" | "conversation" | "both";

// A tool call's whole arguments (JSON text) and output.
export interface ToolResultData {
  args: string;
  output: string;
}

const isTurn = (v: unknown): v is number => typeof v === "number" && Number.isInteger(v) && v >= 0;

// A checkpoint, or null without a turn number.
export function readCheckpoint(raw: unknown): CheckpointMeta | null {
  if (!isObj(raw) || !isTurn(raw.turn)) return null;
  const files = strings(raw.files);
  const fileCount = Math.max(num(raw, "fileCount"), files.length);
  return {
    turn: raw.turn,
    prompt: str(raw, "prompt"),
    files,
    fileCount,
    filesTruncated: raw.filesTruncated === true || fileCount > files.length,
    turnFileCount: num(raw, "turnFileCount"),
    time: num(raw, "time"),
    canCode: raw.canCode === true,
    canConversation: raw.canConversation === true,
  };
}

// The tab's checkpoints in turn order; none for a tab that is not ready.
export async function CheckpointsForTab(tabId: string): Promise<CheckpointMeta[]> {
  return readAll(await call<unknown>("CheckpointsForTab", tabId), readCheckpoint);
}

// CheckpointsForTab of the active tab.
export async function Checkpoints(): Promise<CheckpointMeta[]> {
  return readAll(await call<unknown>("Checkpoints"), readCheckpoint);
}

// A tool call's whole arguments and output, or null when the tab no longer has it.
export async function ToolResultForTab(tabId: string, callId: string): Promise<ToolResultData | null> {
  const raw = await call<unknown>("ToolResultForTab", tabId, callId);
  if (!isObj(raw)) return null;
  return { args: str(raw, "args"), output: str(raw, "output") };
}

export function RewindForTab(tabId: string, turn: number, scope: RewindScope): Promise<null> {
  return call<null>("RewindForTab", tabId, turn, scope);
}

export function Rewind(turn: number, scope: RewindScope): Promise<null> {
  return call<null>("Rewind", turn, scope);
}

// The view of the new tab, or null when the tab was not ready (nothing was forked).
export async function ForkForTab(tabId: string, turn: number): Promise<TabMeta | null> {
  return readTabMeta(await call<unknown>("ForkForTab", tabId, turn));
}

export async function Fork(turn: number): Promise<TabMeta | null> {
  return readTabMeta(await call<unknown>("Fork", turn));
}

export function SummarizeFrom(turn: number): Promise<null> {
  return call<null>("SummarizeFrom", turn);
}

export function SummarizeUpTo(turn: number): Promise<null> {
  return call<null>("SummarizeUpTo", turn);
}

export function SummarizeFromForTab(tabId: string, turn: number): Promise<null> {
  return call<null>("SummarizeFromForTab", tabId, turn);
}

export function SummarizeUpToForTab(tabId: string, turn: number): Promise<null> {
  return call<null>("SummarizeUpToForTab", tabId, turn);
}
