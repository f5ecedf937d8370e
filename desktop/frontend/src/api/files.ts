// The files of a tab's workspace: a folder's entries (folders first, in the shell's order), the
// "@" references matching a query, a file's preview, and handing a path to the system's file
// manager. Listing and search never fail (a problem gives an empty list); a preview carries its
// problem in "err". Opening and revealing reject with the shell's text. A blank tab id means the
// active tab.
import { call } from "../bridge";
import { bool, isObj, num, optionalStrings, readAll, str } from "./read";

export interface DirEntry {
  name: string; // for local "@" results: the workspace-relative path
  isDir: boolean;
  path?: string; // the path for later calls, when the shell gives one (remote, external folders)
  displayName?: string;
  displayPath?: string;
}

export interface FilePreview {
  path: string;
  body: string;
  size: number;
  truncated: boolean;
  binary: boolean;
  kind?: string; // "image", "pdf"; a remote host's "text", "binary", ...
  mime?: string;
  url?: string; // the media address of an image or PDF inside the page
  err?: string;
}

// An entry, or null without a name.
export function readDirEntry(raw: unknown): DirEntry | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const entry: DirEntry = { name: raw.name, isDir: bool(raw, "isDir") };
  return optionalStrings(entry, raw, [
    "path",
    "displayName",
    "displayPath",
  ]);
}

// A preview, or null when the answer is not one.
export function readFilePreview(raw: unknown, asked: string): FilePreview | null {
  if (!isObj(raw)) return null;
  const p: FilePreview = {
    path: str(raw, "path") || asked,
    body: str(raw, "body"),
    size: num(raw, "size"),
    truncated: bool(raw, "truncated"),
    binary: bool(raw, "binary"),
  };
  return optionalStrings(p, raw, ["kind", "mime", "url", "err"]);
}

// The path that names an entry of folder in later calls: the entry's own path when it has one,
// else the folder's path and its name ("" is the workspace root).
export function entryPath(folder: string, entry: DirEntry): string {
  if (entry.path !== undefined) return entry.path;
  return folder === "" ? entry.name : `${folder}/${entry.name}`;
}

// The name a row shows.
export const entryLabel = (entry: DirEntry): string => entry.displayName ?? entry.name;

// Each operation names its tab: a blank id asks the plain form, which acts on the active tab.

export async function ListDir(tabId: string, path: string): Promise<DirEntry[]> {
  const raw =
    tabId === "" ? await call<unknown>("ListDir", path) : await call<unknown>("ListDirForTab", tabId, path);
  return readAll(raw, readDirEntry);
}

export async function SearchFileRefs(tabId: string, query: string): Promise<DirEntry[]> {
  const raw =
    tabId === ""
      ? await call<unknown>("SearchFileRefs", query)
      : await call<unknown>("SearchFileRefsForTab", tabId, query);
  return readAll(raw, readDirEntry);
}

export async function ReadFile(tabId: string, path: string): Promise<FilePreview | null> {
  const raw =
    tabId === "" ? await call<unknown>("ReadFile", path) : await call<unknown>("ReadFileForTab", tabId, path);
  return readFilePreview(raw, path);
}

export function OpenWorkspacePath(tabId: string, path: string): Promise<null> {
  return tabId === ""
    ? call<null>("OpenWorkspacePath", path)
    : call<null>("OpenWorkspacePathForTab", tabId, path);
}

export function RevealWorkspacePath(tabId: string, path: string): Promise<null> {
  return tabId === ""
    ? call<null>("RevealWorkspacePath", path)
    : call<null>("RevealWorkspacePathForTab", tabId, path);
}

// Shows any path of the machine selected in the system's file manager.
export function RevealPath(path: string): Promise<null> {
  return call<null>("RevealPath", path);
}
