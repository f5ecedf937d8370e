// The bound operations that open tabs: a topic of a project or of the global workspace, one
// session of a topic, and the blank tab where a new conversation starts. Each resolves to the
// view of the resulting tab; the "Surface" and "Activate" forms then keep only that tab open.
import { call } from "../bridge";
import type { TabMeta } from "./conversation";

export type TabScope = "project" | "global";

export function OpenProjectTab(workspaceRoot: string, topicId: string): Promise<TabMeta> {
  return call<TabMeta>("OpenProjectTab", workspaceRoot, topicId);
}

export function OpenGlobalTab(topicId: string): Promise<TabMeta> {
  return call<TabMeta>("OpenGlobalTab", topicId);
}

export function OpenTopicSession(
  scope: TabScope,
  workspaceRoot: string,
  topicId: string,
  sessionPath: string,
): Promise<TabMeta> {
  return call<TabMeta>("OpenTopicSession", scope, workspaceRoot, topicId, sessionPath);
}

export function ActivateTopic(
  scope: TabScope,
  workspaceRoot: string,
  topicId: string,
  sessionPath: string,
): Promise<TabMeta> {
  return call<TabMeta>("ActivateTopic", scope, workspaceRoot, topicId, sessionPath);
}

export function EnsureBlankTab(scope: TabScope, workspaceRoot: string): Promise<TabMeta> {
  return call<TabMeta>("EnsureBlankTab", scope, workspaceRoot);
}

export function EnsureBlankSurface(scope: TabScope, workspaceRoot: string): Promise<TabMeta> {
  return call<TabMeta>("EnsureBlankSurface", scope, workspaceRoot);
}
