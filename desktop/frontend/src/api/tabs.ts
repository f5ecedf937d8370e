// The bound operations that open, activate, order and close tabs. A refused call rejects with the
// shell's error text ("cannot close the last tab", "task still has active work", ...). The
// openers resolve to the view of the tab they opened or reused.
import { call } from "../bridge";
import { readTabMeta, type TabMeta } from "./conversation";

function tabView(raw: unknown): TabMeta {
  const tab = readTabMeta(raw);
  if (!tab) throw new Error("the shell answered with no tab view");
  return tab;
}

export function SetActiveTab(tabId: string): Promise<null> {
  return call<null>("SetActiveTab", tabId);
}

// ids: every open tab's id, once, in the new order.
export function ReorderTabs(ids: string[]): Promise<null> {
  return call<null>("ReorderTabs", ids);
}

// Closes the tab; one whose runtime still works goes on in the background.
export function CloseTab(tabId: string): Promise<null> {
  return call<null>("CloseTab", tabId);
}

// An empty tab of that workspace ("project" with its root, or "global"), made active: an open
// one is reused, else a new one is made.
export async function EnsureBlankTab(scope: string, workspaceRoot: string): Promise<TabMeta> {
  return tabView(await call<unknown>("EnsureBlankTab", scope, workspaceRoot));
}

// EnsureBlankTab for the single-surface layouts: the other tabs are closed afterwards.
export async function EnsureBlankSurface(scope: string, workspaceRoot: string): Promise<TabMeta> {
  return tabView(await call<unknown>("EnsureBlankSurface", scope, workspaceRoot));
}

export async function OpenProjectTab(workspaceRoot: string, topicId: string): Promise<TabMeta> {
  return tabView(await call<unknown>("OpenProjectTab", workspaceRoot, topicId));
}

export async function OpenGlobalTab(topicId: string): Promise<TabMeta> {
  return tabView(await call<unknown>("OpenGlobalTab", topicId));
}

// Opens the given session of a topic, or the tab that already shows it.
export async function OpenTopicSession(
  scope: string,
  workspaceRoot: string,
  topicId: string,
  sessionPath: string,
): Promise<TabMeta> {
  return tabView(await call<unknown>("OpenTopicSession", scope, workspaceRoot, topicId, sessionPath));
}

// OpenTopicSession for the single-surface layouts: only that tab stays open.
export async function ActivateTopic(
  scope: string,
  workspaceRoot: string,
  topicId: string,
  sessionPath: string,
): Promise<TabMeta> {
  return tabView(await call<unknown>("ActivateTopic", scope, workspaceRoot, topicId, sessionPath));
}
