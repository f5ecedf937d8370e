// The changed files of a tab's workspace, from git's working tree and the session's own
// checkpoints, and one file's diff. The list never fails: a shell that cannot tell (unknown tab,
// no git, no repository) says so in gitAvailable and gitErr, and files the session changed are
// still listed. A detail rejects with the shell's text. A blank tab id means the active tab.
import { call, messageOf } from "../bridge";
import {
  isObj,
  list,
  obj,
  optionalFlags,
  optionalNumbers,
  optionalStrings,
  readAll,
  str,
  strings,
} from "./read";

export type ChangeSource = "session" | "git";

export interface WorkspaceChange {
  path: string; // workspace-relative, "/" separated
  oldPath?: string; // the previous path of a rename or copy
  sources: ChangeSource[]; // "session" before "git"
  gitStatus?: string; // git's status letters: "M", "MM", "A", "D", "R", "??", ...
  turns?: number[]; // the checkpoint turns that touched the file
  latestPrompt?: string;
  latestTime?: number; // Unix milliseconds
}

export interface WorkspaceChanges {
  files: WorkspaceChange[];
  gitAvailable: boolean;
  gitErr?: string;
  gitBranch?: string; // the branch, or "@" and the short commit id on a detached head
}

export interface WorkspaceChangeDetail {
  diff?: string; // present but empty for a binary change
  source?: ChangeSource;
  added?: number;
  removed?: number;
  binary?: boolean;
  truncated?: boolean; // too large to show: no diff
}

const isSource = (s: string): s is ChangeSource => s === "session" || s === "git";

// A changed file, or null without a path.
export function readWorkspaceChange(raw: unknown): WorkspaceChange | null {
  if (!isObj(raw) || typeof raw.path !== "string" || raw.path === "") return null;
  const change: WorkspaceChange = { path: raw.path, sources: strings(raw.sources).filter(isSource) };
  optionalStrings(change, raw, ["oldPath", "gitStatus", "latestPrompt"]);
  optionalNumbers(change, raw, ["latestTime"]);
  const turns = list(raw.turns).filter((n): n is number => typeof n === "number" && Number.isInteger(n));
  if (turns.length > 0) change.turns = turns;
  return change;
}

export function readWorkspaceChanges(raw: unknown): WorkspaceChanges {
  const o = obj(raw);
  const view: WorkspaceChanges = { files: readAll(o.files, readWorkspaceChange), gitAvailable: o.gitAvailable === true };
  return optionalStrings(view, o, ["gitErr", "gitBranch"]);
}

export function readWorkspaceChangeDetail(raw: unknown): WorkspaceChangeDetail {
  const o = obj(raw);
  const detail: WorkspaceChangeDetail = {};
  if (typeof o.diff === "string") detail.diff = o.diff;
  const source = str(o, "source");
  if (isSource(source)) detail.source = source;
  optionalNumbers(detail, o, ["added", "removed"]);
  return optionalFlags(detail, o, ["binary", "truncated"]);
}

export async function WorkspaceChanges(tabId: string): Promise<WorkspaceChanges> {
  try {
    return readWorkspaceChanges(await call<unknown>("WorkspaceChanges", tabId));
  } catch (err) {
    // The shell's list never fails; a bridge that fails (no shell, a broken answer) reads the
    // same way.
    return { files: [], gitAvailable: false, gitErr: messageOf(err) };
  }
}

export async function WorkspaceChangeDetail(tabId: string, path: string): Promise<WorkspaceChangeDetail> {
  return readWorkspaceChangeDetail(await call<unknown>("WorkspaceChangeDetail", tabId, path));
}

// How a diff line reads: the header of a file (before its first hunk, or its "diff --git" line),
// a hunk's "@@" head, an added, removed or context line, or git's "\ No newline" mark. Lines
// count as added or removed only inside a hunk, so a file's "---" and "+++" lines are headers
// and a removed line whose text starts with "--" is still removed.
export type DiffLineKind = "meta" | "hunk" | "add" | "del" | "context" | "note";

export interface DiffLine {
  kind: DiffLineKind;
  text: string;
}

export function classifyDiff(diff: string): DiffLine[] {
  const out: DiffLine[] = [];
  let inHunk = false;
  const lines = diff.split("\n");
  if (lines.at(-1) === "") lines.pop();
  for (const raw of lines) {
    const text = raw.endsWith("\r") ? raw.slice(0, -1) : raw;
    let kind: DiffLineKind;
    if (text.startsWith("diff --git ")) {
      inHunk = false;
      kind = "meta";
    } else if (text.startsWith("@@")) {
      inHunk = true;
      kind = "hunk";
    } else if (!inHunk) {
      kind = "meta";
    } else if (text.startsWith("+")) {
      kind = "add";
    } else if (text.startsWith("-")) {
      kind = "del";
    } else if (text.startsWith("\\")) {
      kind = "note";
    } else {
      kind = "context";
    }
    out.push({ kind, text });
  }
  return out;
}
