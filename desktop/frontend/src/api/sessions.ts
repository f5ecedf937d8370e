// The saved sessions of the active tab's session directory, their titles, and the prompts typed
// in them, page by page. The shell leaves optional keys out when they are empty, 0 or false; the
// readers keep exactly the keys that carry a value and leave out entries they cannot read.
import { call } from "../bridge";
import {
  readHistoryMessages,
  readHistoryPage,
  type HistoryMessage,
  type HistoryPage,
} from "./history";
import {
  bool,
  isObj,
  num,
  optionalFlags,
  optionalNumbers,
  optionalStrings,
  readAll,
  str,
} from "./read";

export interface SessionMeta {
  path: string;
  preview: string;
  title?: string;
  turns: number;
  createdAt: number;
  lastActivityAt: number;
  modTime: number;
  deletedAt?: number;
  current: boolean;
  open: boolean;
  scope?: string;
  workspaceRoot?: string;
  topicId?: string;
  topicTitle?: string;
  kind?: string; // "channel" for a session a bot chat routes to
  channel?: string;
  channelLabel?: string;
  remoteId?: string;
  chatType?: string;
  userId?: string;
  threadId?: string;
  sessionSource?: string;
  recovered?: boolean;
  recoveryCopy?: boolean;
}

// An entry, or null without a path (or with a preview that is not text).
export function readSessionMeta(raw: unknown): SessionMeta | null {
  if (!isObj(raw) || typeof raw.path !== "string" || raw.path === "") return null;
  if (raw.preview !== undefined && typeof raw.preview !== "string") return null;
  const s: SessionMeta = {
    path: raw.path,
    preview: str(raw, "preview"),
    turns: num(raw, "turns"),
    createdAt: num(raw, "createdAt"),
    lastActivityAt: num(raw, "lastActivityAt"),
    modTime: num(raw, "modTime"),
    current: bool(raw, "current"),
    open: bool(raw, "open"),
  };
  optionalStrings(s, raw, [
    "title",
    "scope",
    "workspaceRoot",
    "topicId",
    "topicTitle",
    "kind",
    "channel",
    "channelLabel",
    "remoteId",
    "chatType",
    "userId",
    "threadId",
    "sessionSource",
  ]);
  optionalNumbers(s, raw, ["deletedAt"]);
  optionalFlags(s, raw, ["recovered", "recoveryCopy"]);
  return s;
}

export function readSessionList(raw: unknown): SessionMeta[] {
  return readAll(raw, readSessionMeta);
}

// Most recent activity first; empty while a remote workbench is the target.
export async function ListSessions(): Promise<SessionMeta[]> {
  return readSessionList(await call<unknown>("ListSessions"));
}

// An empty title clears the session's title.
export function RenameSession(path: string, title: string): Promise<null> {
  return call<null>("RenameSession", path, title);
}

// The resume operations switch a tab (an empty id: the active one) to the saved session at path,
// writable; the channel ones switch it read-only. Each answers with the tab's history then: the
// whole conversation, or the newest page of limit user turns. A refusal rejects with the shell's
// text ("tab is not ready", "session is pending cleanup", ...) and the tab keeps its session.
export async function ResumeSession(path: string): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("ResumeSession", path));
}

export async function ResumeSessionPage(path: string, limit: number): Promise<HistoryPage | null> {
  return readHistoryPage(await call<unknown>("ResumeSessionPage", path, limit));
}

export async function ResumeSessionForTab(tabId: string, path: string): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("ResumeSessionForTab", tabId, path));
}

export async function ResumeSessionPageForTab(
  tabId: string,
  path: string,
  limit: number,
): Promise<HistoryPage | null> {
  return readHistoryPage(await call<unknown>("ResumeSessionPageForTab", tabId, path, limit));
}

export async function OpenChannelSessionForTab(
  tabId: string,
  path: string,
): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("OpenChannelSessionForTab", tabId, path));
}

export async function OpenChannelSessionPageForTab(
  tabId: string,
  path: string,
  limit: number,
): Promise<HistoryPage | null> {
  return readHistoryPage(await call<unknown>("OpenChannelSessionPageForTab", tabId, path, limit));
}

// The saved session's conversation, read without touching any tab.
export async function PreviewSession(path: string): Promise<HistoryMessage[]> {
  return readHistoryMessages(await call<unknown>("PreviewSession", path));
}

// Moves the session with its side files into its folder's trash; the tabs that show it get
// another session. The recovery-copy form is refused while the copy holds what its parent lacks.
export function DeleteSession(path: string): Promise<null> {
  return call<null>("DeleteSession", path);
}

export function DeleteRecoveryCopy(path: string): Promise<null> {
  return call<null>("DeleteRecoveryCopy", path);
}

// The trashed sessions of every known session folder, newest deletion first; each path is the
// trashed transcript's, which the restore and purges below take.
export async function ListTrashedSessions(): Promise<SessionMeta[]> {
  return readSessionList(await call<unknown>("ListTrashedSessions"));
}

export function RestoreSession(trashedPath: string): Promise<null> {
  return call<null>("RestoreSession", trashedPath);
}

// Deletes the trashed session for good.
export function PurgeTrashedSession(trashedPath: string): Promise<null> {
  return call<null>("PurgeTrashedSession", trashedPath);
}

// PurgeTrashedSession of a recovery copy, refused unless its parent holds all the copy holds.
export function PurgeRecoveryCopy(trashedPath: string): Promise<null> {
  return call<null>("PurgeRecoveryCopy", trashedPath);
}

export interface PromptHistoryEntry {
  text: string;
  at: number;
  sessionPath: string;
  turn: number;
}

// One page, newest prompt first. olderCursor continues after its last entry; a page whose nonce
// differs from the one a cursor came with is the newest page of a rebuilt history.
export interface PromptHistoryPage {
  entries: PromptHistoryEntry[];
  nonce: string;
  olderCursor?: string;
  hasOlder: boolean;
}

export function readPromptHistoryEntry(raw: unknown): PromptHistoryEntry | null {
  if (!isObj(raw) || typeof raw.text !== "string" || raw.text === "") return null;
  return {
    text: raw.text,
    at: num(raw, "at"),
    sessionPath: str(raw, "sessionPath"),
    turn: num(raw, "turn"),
  };
}

// A page; entries null (or no list) read as none, and older pages exist only with a cursor.
export function readPromptHistoryPage(raw: unknown): PromptHistoryPage {
  const o = isObj(raw) ? raw : {};
  const entries = readAll(o.entries, readPromptHistoryEntry);
  const page: PromptHistoryPage = { entries, nonce: str(o, "nonce"), hasOlder: false };
  const cursor = str(o, "olderCursor");
  if (cursor !== "") {
    page.olderCursor = cursor;
    page.hasOlder = bool(o, "hasOlder");
  }
  return page;
}

export interface PromptHistoryRequest {
  nonce?: string | undefined;
  cursor?: string | undefined;
  limit?: number | undefined;
}

// The page the request names; no cursor (or an empty request) gives the newest page.
export async function ScanPromptHistory(
  request: PromptHistoryRequest = {},
): Promise<PromptHistoryPage> {
  const fields: { nonce?: string; cursor?: string; limit?: number } = {};
  if (request.nonce) fields.nonce = request.nonce;
  if (request.cursor) fields.cursor = request.cursor;
  if (request.limit !== undefined && request.limit > 0) fields.limit = request.limit;
  const text = Object.keys(fields).length === 0 ? "" : JSON.stringify(fields);
  return readPromptHistoryPage(await call<unknown>("ScanPromptHistory", text));
}
