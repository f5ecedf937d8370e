// The sidebar's tree of the global folder, the projects, their topics and the live sessions of
// busy topics, and the operations that change it. The shell leaves every key but "key", "kind"
// and "label" out when it is empty, 0 or false; the readers keep exactly the keys that carry a
// value and leave out nodes they cannot read. A refused change rejects with the shell's text
// ("project \"/x\" not found", ...).
import { call } from "../bridge";
import { isObj, num, optionalFlags, optionalNumbers, optionalStrings, readAll } from "./read";

export type ProjectNodeKind =
  | "global_folder"
  | "global_topic"
  | "global_session"
  | "project"
  | "topic"
  | "session";

const nodeKinds: readonly ProjectNodeKind[] = [
  "global_folder",
  "global_topic",
  "global_session",
  "project",
  "topic",
  "session",
];

// The colours a folder or project may carry, in the order the colour menu offers them.
export const projectColors = [
  "red",
  "orange",
  "amber",
  "green",
  "teal",
  "blue",
  "purple",
  "pink",
] as const;
export type ProjectColor = (typeof projectColors)[number];

export type SessionStatus =
  | "thinking"
  | "streaming"
  | "background_job"
  | "waiting_confirmation"
  | "error"
  | "paused";

const sessionStatuses: readonly SessionStatus[] = [
  "thinking",
  "streaming",
  "background_job",
  "waiting_confirmation",
  "error",
  "paused",
];

export interface ProjectNode {
  key: string;
  kind: ProjectNodeKind;
  label: string;
  root?: string;
  topicId?: string;
  sessionPath?: string;
  projectColor?: ProjectColor;
  turns?: number;
  createdAt?: number;
  lastActivityAt?: number;
  open?: boolean;
  running?: boolean;
  status?: SessionStatus;
  pinned?: boolean;
  recovered?: boolean;
  recoveryReason?: string;
  recoveryDigest?: string;
  recoveryParentId?: string;
  isolatedWorktree?: boolean;
  children?: ProjectNode[];
}

// The marker of the global folder in the order ReorderProjects takes.
export const globalOrderEntry = "__global__";

const includes = <T extends string>(all: readonly T[], v: unknown): v is T =>
  typeof v === "string" && (all as readonly string[]).includes(v);

// A node, or null without a key, with an unknown kind or with a label that is not text. A
// colour or status the front end does not know is left out; so are malformed children.
export function readProjectNode(raw: unknown): ProjectNode | null {
  if (!isObj(raw) || typeof raw.key !== "string" || raw.key === "") return null;
  if (!includes(nodeKinds, raw.kind) || typeof raw.label !== "string") return null;
  const node: ProjectNode = { key: raw.key, kind: raw.kind, label: raw.label };
  optionalStrings(node, raw, [
    "root",
    "topicId",
    "sessionPath",
    "recoveryReason",
    "recoveryDigest",
    "recoveryParentId",
  ]);
  if (includes(projectColors, raw.projectColor)) node.projectColor = raw.projectColor;
  if (includes(sessionStatuses, raw.status)) node.status = raw.status;
  optionalNumbers(node, raw, ["createdAt", "lastActivityAt"]);
  if (num(raw, "turns") > 0) node.turns = num(raw, "turns");
  optionalFlags(node, raw, ["open", "running", "pinned", "recovered", "isolatedWorktree"]);
  const children = readProjectTree(raw.children);
  if (children.length > 0) node.children = children;
  return node;
}

// The well-formed nodes of a list, in the shell's order; anything but a list reads as none.
export function readProjectTree(raw: unknown): ProjectNode[] {
  return readAll(raw, readProjectNode);
}

// The tree in display order: the sidebar order, then the pinned projects first.
export async function ListProjectTree(): Promise<ProjectNode[]> {
  return readProjectTree(await call<unknown>("ListProjectTree"));
}

export interface TopicMeta {
  id: string;
  title: string;
  createdAt: number;
}

export function readTopicMeta(raw: unknown): TopicMeta | null {
  if (!isObj(raw) || typeof raw.id !== "string" || raw.id === "") return null;
  const title = typeof raw.title === "string" ? raw.title : "";
  return { id: raw.id, title, createdAt: num(raw, "createdAt") };
}

// A new topic of the global scope (root "") or of the project at workspaceRoot; an empty title
// gives the default one.
export async function CreateTopic(
  scope: "global" | "project",
  workspaceRoot: string,
  title: string,
): Promise<TopicMeta> {
  const meta = readTopicMeta(await call<unknown>("CreateTopic", scope, workspaceRoot, title));
  if (!meta) throw new Error("the shell answered with no topic");
  return meta;
}

// root "" names the global folder.
export function RenameProject(root: string, title: string): Promise<null> {
  return call<null>("RenameProject", root, title);
}

// colour "" removes the colour; root "" names the global folder.
export function SetProjectColor(root: string, colour: ProjectColor | ""): Promise<null> {
  return call<null>("SetProjectColor", root, colour);
}

export function SetProjectPinned(root: string, pinned: boolean): Promise<null> {
  return call<null>("SetProjectPinned", root, pinned);
}

// entries: every project's root once, and globalOrderEntry where the global folder goes.
export function ReorderProjects(entries: string[]): Promise<null> {
  return call<null>("ReorderProjects", entries);
}

export function RenameTopic(topicId: string, title: string): Promise<null> {
  return call<null>("RenameTopic", topicId, title);
}

export function SetTopicPinned(topicId: string, pinned: boolean): Promise<null> {
  return call<null>("SetTopicPinned", topicId, pinned);
}

// Forgets the topic: its titles and its entries of the projects file go; its sessions and open
// tabs stay.
export function DeleteTopic(topicId: string): Promise<null> {
  return call<null>("DeleteTopic", topicId);
}

// Moves every session of the topic into the trash, closes its tabs and forgets the topic;
// refused while any of its runtimes still works.
export function TrashTopic(topicId: string): Promise<null> {
  return call<null>("TrashTopic", topicId);
}
