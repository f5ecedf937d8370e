// What the sidebar makes of the project tree: the order ReorderProjects takes after a drop, the
// status dot of a topic or session, whether a node is what the active tab (or a tab a chat
// drives) shows, and the short relative times of the rows.
import { globalOrderEntry, type ProjectNode } from "../api/projects";
import type { TabMeta } from "../api/conversation";
import { t } from "../i18n";

// The entry of a top-level node in ReorderProjects' order; null for nodes that take no part.
export function orderEntry(node: ProjectNode): string | null {
  if (node.kind === "global_folder") return globalOrderEntry;
  if (node.kind === "project" && node.root !== undefined) return node.root;
  return null;
}

// The order after the top-level node dragged was dropped before (or after) the node target:
// every project once and the global folder where it now is. null when either is no top-level
// node, or when nothing moves. The shell keeps pinned projects first whatever the order says.
export function droppedOrder(
  nodes: readonly ProjectNode[],
  dragged: string,
  target: string,
  before: boolean,
): string[] | null {
  const top = nodes.filter((n) => orderEntry(n) !== null);
  const from = top.findIndex((n) => n.key === dragged);
  if (from < 0 || dragged === target || !top.some((n) => n.key === target)) return null;
  const rest = top.filter((n) => n.key !== dragged);
  const at = rest.findIndex((n) => n.key === target) + (before ? 0 : 1);
  const moved = [...rest.slice(0, at), top[from], ...rest.slice(at)] as ProjectNode[];
  if (moved.every((n, i) => n === top[i])) return null;
  return moved.map((n) => orderEntry(n) ?? "");
}

export type NodeDot = "running" | "waiting" | "error" | "paused";

// The dot of a topic or session: waiting for a confirmation, failed, paused, or working.
export function nodeDot(node: ProjectNode): NodeDot | undefined {
  switch (node.status) {
    case "waiting_confirmation":
      return "waiting";
    case "error":
      return "error";
    case "paused":
      return "paused";
    case undefined:
      return node.running === true ? "running" : undefined;
    default:
      return "running";
  }
}

export const isTopic = (n: ProjectNode) => n.kind === "topic" || n.kind === "global_topic";
export const isSession = (n: ProjectNode) => n.kind === "session" || n.kind === "global_session";
// A node of the global scope (the global folder, its topics and sessions).
export const isGlobal = (n: ProjectNode) => n.kind.startsWith("global_");

// The node is the topic (or, for a topic with live sessions, the session) the tab shows.
export function isActiveNode(node: ProjectNode, tab: TabMeta | undefined): boolean {
  if (!tab || tab.topicId === "" || node.topicId !== tab.topicId) return false;
  const global = isGlobal(node);
  if (global !== (tab.scope === "global")) return false;
  if (isTopic(node)) return true;
  return isSession(node) && node.sessionPath !== undefined && node.sessionPath === tab.sessionPath;
}

// The node shows what one of the tabs that a chat has taken over shows.
export const isRemoteControlledNode = (node: ProjectNode, tabs: readonly TabMeta[]): boolean =>
  tabs.some((tab) => tab.remoteControlled === true && isActiveNode(node, tab));

const minute = 60_000;
const hour = 60 * minute;
const day = 24 * hour;

// How long ago ms was, shortly: "just now", minutes, hours, days, then the date.
export function relativeTime(ms: number, now: number = Date.now()): string {
  if (ms <= 0) return "";
  const ago = Math.max(0, now - ms);
  if (ago < minute) return t("time.now");
  if (ago < hour) return t("time.minutes", { n: Math.floor(ago / minute) });
  if (ago < day) return t("time.hours", { n: Math.floor(ago / hour) });
  if (ago < 30 * day) return t("time.days", { n: Math.floor(ago / day) });
  return new Date(ms).toLocaleDateString();
}
