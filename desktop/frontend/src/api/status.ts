// The bound operations that report a tab's session: context use and cost, the account balance,
// background jobs, the tab's status record and its auto-research task. An empty tab id means the
// active tab. The views never fail: a missing tab gives an empty record.
import { call } from "../bridge";
import { readRuntime, type SessionRuntimeView } from "./conversation";
import {
  bool,
  isObj,
  list,
  num,
  obj,
  optionalNumbers,
  optionalStrings,
  str,
  strings,
  type Obj,
} from "./read";

// The usage of one source of model requests.
export interface UsageSourceStats {
  promptTokens: number;
  completionTokens: number;
  totalTokens: number;
  reasoningTokens: number;
  cacheHitTokens: number;
  cacheMissTokens: number;
  requestCount: number;
  sessionCost?: number;
  sessionCurrency?: string;
  sessionCostUsd?: number;
}

export interface ContextInfo {
  used: number; // tokens of the last model request
  window: number; // the model's context window
  sessionTokens: number;
  compactRatio?: number;
  sessionCost?: number;
  sessionCurrency?: string;
  cacheHitTokens?: number;
  cacheMissTokens?: number;
  sources?: Record<string, UsageSourceStats>;
}

export interface BalanceInfo {
  available: boolean;
  display: string;
  err?: string;
}

export interface JobView {
  id: string;
  kind: string;
  label: string;
  status: string;
  startedAt: number; // Unix ms
}

export interface DedoZevuzereCompactView {
  taskId: string;
  status: string;
  iteration: number;
  pivotRequired: boolean;
  staleCount: number;
}

export interface DedoZevuzereCriterionView {
  id: string;
  description: string;
  required: boolean;
  evidenceCount: number;
  status: string;
}

export interface DedoZevuzereStatusView {
  taskId: string;
  goal: string;
  status: string;
  iteration: number;
  currentDirection: string;
  staleCount: number;
  pivotCount: number;
  pivotRequired: boolean;
  lastHeartbeatAt: string; // RFC 3339
  findingCount: number;
  openCriteria: DedoZevuzereCriterionView[];
  blocker: string;
  taskPath: string;
  nextRequiredAction: string;
}

export interface DedoZevuzereFindingView {
  id: string;
  kind: string;
  summary: string;
  source: string;
  command?: string;
  paths?: string[];
  accepted: boolean;
  createdAt: string; // RFC 3339
}

// A piece of evidence to record: a finding without its time.
export type DedoZevuzereEvidenceView = Omit<DedoZevuzereFindingView, "createdAt">;

export interface TodoView {
  content: string;
  status: string;
  activeForm?: string;
  level?: number;
}

// The record behind a tab's status bar and composer.
export interface Meta {
  label: string;
  ready: boolean;
  runtime: SessionRuntimeView;
  startupErr?: string;
  eventChannel: string; // "agent:event"
  cwd: string;
  workspaceRoot?: string;
  workspaceName?: string;
  workspacePath?: string;
  gitBranch?: string;
  imageInputEnabled: boolean;
  autoApproveTools: boolean;
  bypass: boolean;
  collaborationMode: string;
  toolApprovalMode: string;
  tokenMode: string;
  goal?: string;
  goalStatus?: string;
  dedoZevuzere?: DedoZevuzereCompactView;
  canonicalTodos?: TodoView[];
}

function readSource(o: Obj): UsageSourceStats {
  const s: UsageSourceStats = {
    promptTokens: num(o, "promptTokens"),
    completionTokens: num(o, "completionTokens"),
    totalTokens: num(o, "totalTokens"),
    reasoningTokens: num(o, "reasoningTokens"),
    cacheHitTokens: num(o, "cacheHitTokens"),
    cacheMissTokens: num(o, "cacheMissTokens"),
    requestCount: num(o, "requestCount"),
  };
  optionalNumbers(s, o, ["sessionCost", "sessionCostUsd"]);
  return optionalStrings(s, o, ["sessionCurrency"]);
}

export function readContext(raw: unknown): ContextInfo {
  const o = obj(raw);
  const c: ContextInfo = {
    used: num(o, "used"),
    window: num(o, "window"),
    sessionTokens: num(o, "sessionTokens"),
  };
  optionalNumbers(c, o, ["compactRatio", "sessionCost", "cacheHitTokens", "cacheMissTokens"]);
  optionalStrings(c, o, ["sessionCurrency"]);
  const sources = Object.entries(obj(o.sources));
  if (sources.length > 0) {
    c.sources = Object.fromEntries(sources.map(([k, v]) => [k, readSource(obj(v))]));
  }
  return c;
}

export function readBalance(raw: unknown): BalanceInfo {
  const o = obj(raw);
  const b: BalanceInfo = { available: bool(o, "available"), display: str(o, "display") };
  return optionalStrings(b, o, ["err"]);
}

export function readJobs(raw: unknown): JobView[] {
  return list(raw).map((v) => {
    const o = obj(v);
    return {
      id: str(o, "id"),
      kind: str(o, "kind"),
      label: str(o, "label"),
      status: str(o, "status"),
      startedAt: num(o, "startedAt"),
    };
  });
}

function readCompact(o: Obj): DedoZevuzereCompactView {
  return {
    taskId: str(o, "taskId"),
    status: str(o, "status"),
    iteration: num(o, "iteration"),
    pivotRequired: bool(o, "pivotRequired"),
    staleCount: num(o, "staleCount"),
  };
}

export function readTodo(o: Obj): TodoView {
  const todo: TodoView = { content: str(o, "content"), status: str(o, "status") };
  optionalStrings(todo, o, ["activeForm"]);
  return optionalNumbers(todo, o, ["level"]);
}

const emptyRuntime: SessionRuntimeView = { phase: "starting", epoch: "" };

export function readMeta(raw: unknown): Meta {
  const o = obj(raw);
  const m: Meta = {
    label: str(o, "label"),
    ready: bool(o, "ready"),
    runtime: readRuntime(o.runtime) ?? emptyRuntime,
    eventChannel: str(o, "eventChannel") || "agent:event",
    cwd: str(o, "cwd"),
    imageInputEnabled: bool(o, "imageInputEnabled"),
    autoApproveTools: bool(o, "autoApproveTools"),
    bypass: bool(o, "bypass"),
    collaborationMode: str(o, "collaborationMode"),
    toolApprovalMode: str(o, "toolApprovalMode"),
    tokenMode: str(o, "tokenMode"),
  };
  optionalStrings(m, o, [
    "startupErr",
    "workspaceRoot",
    "workspaceName",
    "workspacePath",
    "gitBranch",
    "goal",
    "goalStatus",
  ]);
  // Any object value gives the record; a list reads as an empty one.
  if (isObj(o.dedoZevuzere) || Array.isArray(o.dedoZevuzere)) {
    m.dedoZevuzere = readCompact(obj(o.dedoZevuzere));
  }
  if (Array.isArray(o.canonicalTodos)) {
    m.canonicalTodos = o.canonicalTodos.map((v) => readTodo(obj(v)));
  }
  return m;
}

function readCriterion(o: Obj): DedoZevuzereCriterionView {
  return {
    id: str(o, "id"),
    description: str(o, "description"),
    required: bool(o, "required"),
    evidenceCount: num(o, "evidenceCount"),
    status: str(o, "status"),
  };
}

export function readResearchStatus(raw: unknown): DedoZevuzereStatusView {
  const o = obj(raw);
  return {
    taskId: str(o, "taskId"),
    goal: str(o, "goal"),
    status: str(o, "status"),
    iteration: num(o, "iteration"),
    currentDirection: str(o, "currentDirection"),
    staleCount: num(o, "staleCount"),
    pivotCount: num(o, "pivotCount"),
    pivotRequired: bool(o, "pivotRequired"),
    lastHeartbeatAt: str(o, "lastHeartbeatAt"),
    findingCount: num(o, "findingCount"),
    openCriteria: list(o.openCriteria).map((v) => readCriterion(obj(v))),
    blocker: str(o, "blocker"),
    taskPath: str(o, "taskPath"),
    nextRequiredAction: str(o, "nextRequiredAction"),
  };
}

function readFinding(o: Obj): DedoZevuzereFindingView {
  const f: DedoZevuzereFindingView = {
    id: str(o, "id"),
    kind: str(o, "kind"),
    summary: str(o, "summary"),
    source: str(o, "source"),
    accepted: bool(o, "accepted"),
    createdAt: str(o, "createdAt"),
  };
  optionalStrings(f, o, ["command"]);
  const paths = strings(o.paths);
  if (paths.length > 0) f.paths = paths;
  return f;
}

export async function ContextUsage(): Promise<ContextInfo> {
  return readContext(await call<unknown>("ContextUsage"));
}

export async function ContextUsageForTab(tabId: string): Promise<ContextInfo> {
  return readContext(await call<unknown>("ContextUsageForTab", tabId));
}

export async function Balance(): Promise<BalanceInfo> {
  return readBalance(await call<unknown>("Balance"));
}

export async function BalanceForTab(tabId: string): Promise<BalanceInfo> {
  return readBalance(await call<unknown>("BalanceForTab", tabId));
}

export async function Jobs(): Promise<JobView[]> {
  return readJobs(await call<unknown>("Jobs"));
}

export async function JobsForTab(tabId: string): Promise<JobView[]> {
  return readJobs(await call<unknown>("JobsForTab", tabId));
}

// Whether a background job of the session was stopped.
export async function CancelJob(jobId: string): Promise<boolean> {
  return (await call<unknown>("CancelJob", jobId)) === true;
}

export async function CancelJobForTab(tabId: string, jobId: string): Promise<boolean> {
  return (await call<unknown>("CancelJobForTab", tabId, jobId)) === true;
}

export async function Meta(): Promise<Meta> {
  return readMeta(await call<unknown>("Meta"));
}

export async function MetaForTab(tabId: string): Promise<Meta> {
  return readMeta(await call<unknown>("MetaForTab", tabId));
}

// ---- the auto-research task of a tab ----

export async function DedoZevuzereCurrent(): Promise<DedoZevuzereStatusView> {
  return readResearchStatus(await call<unknown>("DedoZevuzereCurrent"));
}

export async function DedoZevuzereStatus(tabId: string): Promise<DedoZevuzereStatusView> {
  return readResearchStatus(await call<unknown>("DedoZevuzereStatus", tabId));
}

export async function DedoZevuzereList(tabId: string): Promise<DedoZevuzereStatusView[]> {
  return list(await call<unknown>("DedoZevuzereList", tabId)).map(readResearchStatus);
}

export async function DedoZevuzereFindings(
  tabId: string,
  limit: number,
): Promise<DedoZevuzereFindingView[]> {
  const raw = await call<unknown>("DedoZevuzereFindings", tabId, limit);
  return list(raw).map((v) => readFinding(obj(v)));
}

// Shows the task's folder in the system file manager.
export function DedoZevuzereOpenTask(tabId: string): Promise<null> {
  return call<null>("DedoZevuzereOpenTask", tabId);
}

export function DedoZevuzereRecordEvidence(
  tabId: string,
  criterionId: string,
  evidence: DedoZevuzereEvidenceView,
): Promise<null> {
  return call<null>("DedoZevuzereRecordEvidence", tabId, criterionId, evidence);
}
