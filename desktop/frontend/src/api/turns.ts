// The bound operations of a tab's turns beyond the composer's basic ones: the other submit forms,
// shell commands, the first message of a goal, the active-tab forms and the recovery-checkpoint
// switch. An empty tab id means the active tab; a failed call rejects with the shell's error text.
import { call } from "../bridge";
import type { QuestionAnswer } from "./conversation";

// A skill or subagent chip of the composer, at its position in the typed text.
export interface InvocationRequest {
  name: string;
  kind: "skill" | "subagent";
  offset: number;
}

export function SubmitDeliveryRecoveryToTab(tabId: string, display: string, text: string): Promise<null> {
  return call<null>("SubmitDeliveryRecoveryToTab", tabId, display, text);
}

export function SubmitInvocationsToTab(
  tabId: string,
  display: string,
  text: string,
  invocations: InvocationRequest[],
): Promise<null> {
  return call<null>("SubmitInvocationsToTab", tabId, display, text, invocations);
}

// Submits text in place of the message editedOriginal.
export function SubmitEditedDisplayToTab(
  tabId: string,
  display: string,
  text: string,
  editedOriginal: string,
): Promise<null> {
  return call<null>("SubmitEditedDisplayToTab", tabId, display, text, editedOriginal);
}

export function RunShellForTab(tabId: string, command: string): Promise<null> {
  return call<null>("RunShellForTab", tabId, command);
}

// The execution target the page saw when the goal was started; a stale one is refused.
export interface GoalTarget {
  kind: "local" | "ssh";
  identityGeneration: number;
  requestSequence: number;
}

// Sets the goal and sends its first message; resolves to the ids of the approval requests the
// new approval mode answered.
export function SubmitInitialGoalToTab(
  tabId: string,
  goal: string,
  display: string,
  input: string,
  invocations: InvocationRequest[],
  collaborationMode: string,
  toolApprovalMode: string,
  target: GoalTarget,
): Promise<string[]> {
  return call<string[]>(
    "SubmitInitialGoalToTab",
    tabId,
    goal,
    display,
    input,
    invocations,
    collaborationMode,
    toolApprovalMode,
    target.kind,
    target.identityGeneration,
    target.requestSequence,
  );
}

// Answers an approval request of the active tab.
export function Approve(approvalId: string, allow: boolean, session: boolean, persistent: boolean): Promise<null> {
  return call<null>("Approve", approvalId, allow, session, persistent);
}

export function SetRecoveryCheckpointEnabled(on: boolean): Promise<null> {
  return call<null>("SetRecoveryCheckpointEnabled", on);
}

export function SetRecoveryCheckpointEnabledTab(tabId: string, on: boolean): Promise<null> {
  return call<null>("SetRecoveryCheckpointEnabledTab", tabId, on);
}

export function RecoveryCheckpointEnabled(): Promise<boolean> {
  return call<boolean>("RecoveryCheckpointEnabled");
}

export function RecoveryCheckpointEnabledTab(tabId: string): Promise<boolean> {
  return call<boolean>("RecoveryCheckpointEnabledTab", tabId);
}

// ---- the active tab's forms ----

export function Submit(text: string): Promise<null> {
  return call<null>("Submit", text);
}

export function SubmitDisplay(display: string, text: string): Promise<null> {
  return call<null>("SubmitDisplay", display, text);
}

export function RunShell(command: string): Promise<null> {
  return call<null>("RunShell", command);
}

export function Cancel(): Promise<null> {
  return call<null>("Cancel");
}

export function Steer(text: string): Promise<null> {
  return call<null>("Steer", text);
}

export function ResolveRecovery(approvalId: string, action: string, note: string): Promise<null> {
  return call<null>("ResolveRecovery", approvalId, action, note);
}

export function AnswerQuestion(promptId: string, answers: QuestionAnswer[]): Promise<null> {
  return call<null>("AnswerQuestion", promptId, answers);
}

export function Compact(): Promise<null> {
  return call<null>("Compact");
}
