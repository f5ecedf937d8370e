// The workspaces: the folders the user works in, each a project of the sidebar. Opening one files
// a new topic under it and opens its tab; removing one closes its tabs and drops it from the
// projects, and never touches the folder on disk. A refusal rejects with the shell's text
// ("workspace has running sessions; stop them before removing", ...).
import { call } from "../bridge";
import { isObj, readAll } from "./read";

export interface WorkspaceMeta {
  path: string;
  name: string;
  current: boolean;
}

// A workspace, or null without a path.
export function readWorkspace(raw: unknown): WorkspaceMeta | null {
  if (!isObj(raw) || typeof raw.path !== "string" || raw.path === "") return null;
  const name = typeof raw.name === "string" && raw.name !== "" ? raw.name : raw.path;
  return { path: raw.path, name, current: raw.current === true };
}

// Asks for a folder with the system's folder chooser and opens it: its root, or "" when the
// user cancelled.
export async function PickWorkspace(): Promise<string> {
  const root = await call<unknown>("PickWorkspace");
  return typeof root === "string" ? root : "";
}

// Opens the folder as a workspace: its root.
export async function SwitchWorkspace(path: string): Promise<string> {
  const root = await call<unknown>("SwitchWorkspace", path);
  return typeof root === "string" ? root : "";
}

export async function ListWorkspaces(): Promise<WorkspaceMeta[]> {
  return readAll(await call<unknown>("ListWorkspaces"), readWorkspace);
}

export function RemoveWorkspace(path: string): Promise<null> {
  return call<null>("RemoveWorkspace", path);
}
