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

// The view of one open tab, as ListTabs and the tab openers return it. The optional keys are
// left out by the shell when they are empty, false or 0; the others are always there.
export interface TabMeta {
  id: string;
  scope: string; // "project" or "global"
  workspaceRoot: string;
  workspaceName: string;
  workspacePath?: string;
  gitBranch?: string;
  isolatedWorktree?: boolean;
  topicId: string;
  topicTitle: string;
  sessionPath?: string;
  readOnly?: boolean;
  projectColor?: string;
  label: string;
  ready: boolean; // the runtime is ready and the tab has a controller
  runtime: SessionRuntimeView;
  running: boolean; // a turn runs, a prompt waits or background jobs run
  pendingPrompt?: boolean;
  remoteControlled?: boolean;
  backgroundJobs?: number;
  cancelRequested?: boolean;
  cancellable: boolean;
  mode: string;
  collaborationMode: string;
  toolApprovalMode: string;
  tokenMode: string;
  goal?: string;
  goalStatus?: string;
  recovered?: boolean;
  recoveryReason?: string;
  recoveryDigest?: string;
  recoveryParentId?: string;
  startupErr?: string;
  active: boolean;
  cwd: string;
}

const runtimePhases: readonly RuntimePhase[] = ["starting", "ready", "lease_blocked", "failed", "closing"];

const requiredStrings = [
  "id",
  "scope",
  "workspaceRoot",
  "workspaceName",
  "topicId",
  "topicTitle",
  "label",
  "mode",
  "collaborationMode",
  "toolApprovalMode",
  "tokenMode",
  "cwd",
] as const;
const requiredFlags = ["ready", "running", "cancellable", "active"] as const;
const optionalStrings = [
  "workspacePath",
  "gitBranch",
  "sessionPath",
  "projectColor",
  "goal",
  "goalStatus",
  "recoveryReason",
  "recoveryDigest",
  "recoveryParentId",
  "startupErr",
] as const;
const optionalFlags = [
  "isolatedWorktree",
  "readOnly",
  "pendingPrompt",
  "remoteControlled",
  "cancelRequested",
  "recovered",
] as const;

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null;

function readIssue(v: unknown): SessionRuntimeIssue | undefined {
  if (!isObject(v) || typeof v.code !== "string" || typeof v.message !== "string") return undefined;
  const issue: SessionRuntimeIssue = { code: v.code, message: v.message, retryable: v.retryable === true };
  if (typeof v.holderPid === "number" && v.holderPid !== 0) issue.holderPid = v.holderPid;
  if (typeof v.holderHost === "string" && v.holderHost !== "") issue.holderHost = v.holderHost;
  if (typeof v.acquiredAt === "string" && v.acquiredAt !== "") issue.acquiredAt = v.acquiredAt;
  return issue;
}

// A runtime view as the shell writes it, or null when its phase or epoch is missing.
export function readRuntime(v: unknown): SessionRuntimeView | null {
  if (!isObject(v) || typeof v.phase !== "string" || typeof v.epoch !== "string") return null;
  // A phase this page does not know yet reads as still starting.
  const phase = runtimePhases.find((p) => p === v.phase) ?? "starting";
  const view: SessionRuntimeView = { phase, epoch: v.epoch };
  const issue = readIssue(v.issue);
  if (issue) view.issue = issue;
  return view;
}

// One tab view as the shell writes it, or null when a key that is always there is missing or of
// another type (or the id is empty). An optional key counts only with a value that is not empty,
// false or 0, so `"readOnly" in tab` says exactly what the shell meant.
export function readTabMeta(raw: unknown): TabMeta | null {
  if (!isObject(raw)) return null;
  const runtime = readRuntime(raw.runtime);
  if (!runtime) return null;
  const out: Record<string, unknown> = { runtime };
  for (const k of requiredStrings) {
    if (typeof raw[k] !== "string") return null;
    out[k] = raw[k];
  }
  for (const k of requiredFlags) {
    if (typeof raw[k] !== "boolean") return null;
    out[k] = raw[k];
  }
  if (out.id === "") return null;
  for (const k of optionalStrings) {
    if (typeof raw[k] === "string" && raw[k] !== "") out[k] = raw[k];
  }
  for (const k of optionalFlags) {
    if (raw[k] === true) out[k] = true;
  }
  const jobs = raw.backgroundJobs;
  if (typeof jobs === "number" && Number.isInteger(jobs) && jobs > 0) out.backgroundJobs = jobs;
  return out as unknown as TabMeta;
}

// The tab views of a ListTabs answer, in its order; malformed entries are left out.
export function readTabList(raw: unknown): TabMeta[] {
  if (!Array.isArray(raw)) return [];
  const tabs: TabMeta[] = [];
  for (const entry of raw) {
    const tab = readTabMeta(entry);
    if (tab) tabs.push(tab);
    else console.warn("tabs: malformed tab view left out");
  }
  return tabs;
}

export interface QuestionAnswer {
  questionId: string;
  selected: string[];
}

export type RecoveryAction = "revise" | "continue" | "continue_task" | "stop";

// The open tabs in tab order.
export async function ListTabs(): Promise<TabMeta[]> {
  return readTabList(await call<unknown>("ListTabs"));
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
