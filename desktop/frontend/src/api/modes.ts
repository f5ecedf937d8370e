// The bound operations of a tab's interaction settings: the interaction mode ("normal", "plan",
// "yolo", "plan-yolo"), the collaboration mode ("normal", "plan", "goal"), the tool-approval mode
// ("ask", "auto", "yolo") and the goal. An empty tab id means the active tab. The lists that come
// back are the ids of waiting approval requests the change answered: their prompts can go.
import { call } from "../bridge";

export function SetModeForTab(tabId: string, mode: string): Promise<string[]> {
  return call<string[]>("SetModeForTab", tabId, mode);
}

export function SetMode(mode: string): Promise<null> {
  return call<null>("SetMode", mode);
}

export function SetCollaborationModeForTab(tabId: string, mode: string): Promise<null> {
  return call<null>("SetCollaborationModeForTab", tabId, mode);
}

export function SetCollaborationMode(mode: string): Promise<null> {
  return call<null>("SetCollaborationMode", mode);
}

export function SetPlanMode(on: boolean): Promise<null> {
  return call<null>("SetPlanMode", on);
}

// The composer's whole profile at once; a non-empty goal excludes plan mode.
export function SetComposerProfileForTab(
  tabId: string,
  collaborationMode: string,
  toolApprovalMode: string,
  goal: string,
): Promise<string[]> {
  return call<string[]>("SetComposerProfileForTab", tabId, collaborationMode, toolApprovalMode, goal);
}

export function SetGoal(goal: string): Promise<null> {
  return call<null>("SetGoal", goal);
}

export function SetGoalForTab(tabId: string, goal: string): Promise<null> {
  return call<null>("SetGoalForTab", tabId, goal);
}

export function ClearGoal(): Promise<null> {
  return call<null>("ClearGoal");
}

export function ClearGoalForTab(tabId: string): Promise<null> {
  return call<null>("ClearGoalForTab", tabId);
}

// Whether a blocked or stopped goal runs again.
export function ResumeGoalForTab(tabId: string): Promise<boolean> {
  return call<boolean>("ResumeGoalForTab", tabId);
}

export function SetAutoApproveTools(on: boolean): Promise<null> {
  return call<null>("SetAutoApproveTools", on);
}

export function SetBypass(on: boolean): Promise<null> {
  return call<null>("SetBypass", on);
}

export function SetToolApprovalMode(mode: string): Promise<null> {
  return call<null>("SetToolApprovalMode", mode);
}

export function SetToolApprovalModeForTab(tabId: string, mode: string): Promise<string[]> {
  return call<string[]>("SetToolApprovalModeForTab", tabId, mode);
}
