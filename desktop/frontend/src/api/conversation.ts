// The bound operations of a tab's conversation. An empty tab id means the active tab; a failed
// call rejects with the shell's error text.
import { call } from "../bridge";

// Why a runtime is not ready.
export interface SessionRuntimeIssue {
  code: string; // "startup_failed" or "session_lease_held"
  message: string;
  retryable: boolean;
  holderPid?: number;
  holderHost?: string;
  acquiredAt?: string;
}

export type RuntimePhase = "starting" | "ready" | "lease_blocked" | "failed" | "closing";

export interface SessionRuntimeView {
  phase: RuntimePhase;
  epoch: string;
  issue?: SessionRuntimeIssue;
}

// The part of a tab's view that the conversation uses.
export interface TabMeta {
  id: string;
  topicTitle: string;
  label: string;
  readOnly?: boolean;
  running: boolean;
  active: boolean;
  runtime: SessionRuntimeView;
}

export interface QuestionAnswer {
  questionId: string;
  selected: string[];
}

export type RecoveryAction = "revise" | "continue" | "continue_task" | "stop";

export function ListTabs(): Promise<TabMeta[]> {
  return call<TabMeta[]>("ListTabs");
}

export function SubmitToTab(tabId: string, text: string): Promise<null> {
  return call<null>("SubmitToTab", tabId, text);
}

// Submits text to the model while the transcript shows display.
export function SubmitDisplayToTab(tabId: string, display: string, text: string): Promise<null> {
  return call<null>("SubmitDisplayToTab", tabId, display, text);
}

export function CancelTab(tabId: string): Promise<null> {
  return call<null>("CancelTab", tabId);
}

// Hands guidance to the running turn.
export function SteerForTab(tabId: string, text: string): Promise<null> {
  return call<null>("SteerForTab", tabId, text);
}

export function ApproveTab(
  tabId: string,
  approvalId: string,
  allow: boolean,
  session: boolean,
  persistent: boolean,
): Promise<null> {
  return call<null>("ApproveTab", tabId, approvalId, allow, session, persistent);
}

export function ResolveRecoveryTab(
  tabId: string,
  approvalId: string,
  action: RecoveryAction,
  note: string,
): Promise<null> {
  return call<null>("ResolveRecoveryTab", tabId, approvalId, action, note);
}

export function AnswerQuestionForTab(
  tabId: string,
  promptId: string,
  answers: QuestionAnswer[],
): Promise<null> {
  return call<null>("AnswerQuestionForTab", tabId, promptId, answers);
}

export function CompactForTab(tabId: string): Promise<null> {
  return call<null>("CompactForTab", tabId);
}

// Every runtime emits its pending approval and question prompts again.
export function ReplayPendingPrompts(): Promise<null> {
  return call<null>("ReplayPendingPrompts");
}
