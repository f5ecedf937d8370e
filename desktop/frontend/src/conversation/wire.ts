// The "agent:event" payload as the views use it: one object with the wire event's fields and the
// tab's id and runtime epoch. Read defensively: a missing or mistyped field reads as empty.
import { bool, isObj, list, num, obj, str, strings, type Obj } from "../api/read";

export interface WireTool {
  id: string;
  name: string;
  resolvedName: string;
  args: string;
  output: string;
  err: string;
  partial: boolean;
  truncated: boolean;
  durationMs: number;
  diff: string;
  added: number;
  removed: number;
}

export interface WireRecovery {
  failedTool: string;
  failedSummary: string;
  diagnosis: string;
  nextAction: string;
  changeRationale: string;
  canGrantTask: boolean;
  taskGrantScope: string;
}

export interface WireApproval {
  id: string;
  tool: string;
  subject: string;
  reason: string;
  fresh: boolean;
  kind: string; // "" for a tool call, "recovery" for a recovery step
  recovery: WireRecovery | null;
}

export interface WireAskOption {
  label: string;
  description: string;
}

export interface WireAskQuestion {
  id: string;
  header: string;
  prompt: string;
  options: WireAskOption[];
  multi: boolean;
}

export interface WireAsk {
  id: string;
  questions: WireAskQuestion[];
}

export interface WireCompaction {
  trigger: string;
  messages: number;
  summary: string;
}

export interface WireEvent {
  kind: string;
  text: string;
  detail: string;
  code: string;
  reasoning: string;
  level: string;
  tool: WireTool | null;
  approval: WireApproval | null;
  ask: WireAsk | null;
  compaction: WireCompaction | null;
  guardian: { outcome: string; tool: string; subject: string } | null;
  err: string;
  outcome: string;
  missing: string[]; // what the final-answer checks found missing
  retryAttempt: number;
  retryMax: number;
  tabId: string;
  runtimeEpoch: string;
}

// v as an object, or null when it is none.
const objOrNull = (v: unknown): Obj | null => (isObj(v) ? v : null);

function tool(o: Obj): WireTool {
  return {
    id: str(o, "id"),
    name: str(o, "name"),
    resolvedName: str(o, "resolvedName"),
    args: str(o, "args"),
    output: str(o, "output"),
    err: str(o, "err"),
    partial: bool(o, "partial"),
    truncated: bool(o, "truncated"),
    durationMs: num(o, "durationMs"),
    diff: str(o, "diff"),
    added: num(o, "added"),
    removed: num(o, "removed"),
  };
}

function approval(o: Obj): WireApproval {
  const r = objOrNull(o.recovery);
  return {
    id: str(o, "id"),
    tool: str(o, "tool"),
    subject: str(o, "subject"),
    reason: str(o, "reason"),
    fresh: bool(o, "fresh"),
    kind: str(o, "kind"),
    recovery: r && {
      failedTool: str(r, "failed_tool"),
      failedSummary: str(r, "failed_summary"),
      diagnosis: str(r, "diagnosis"),
      nextAction: str(r, "next_action"),
      changeRationale: str(r, "change_rationale"),
      canGrantTask: bool(r, "can_grant_task"),
      taskGrantScope: str(r, "task_grant_scope"),
    },
  };
}

function ask(o: Obj): WireAsk {
  const questions = list(o.questions)
    .filter(isObj)
    .map((q) => ({
      id: str(q, "id"),
      header: str(q, "header"),
      prompt: str(q, "prompt"),
      multi: bool(q, "multi"),
      options: list(q.options)
        .filter(isObj)
        .map((x) => ({ label: str(x, "label"), description: str(x, "description") })),
    }));
  return { id: str(o, "id"), questions };
}

// The event of an "agent:event" payload; null for a payload that is not an event object.
export function readWireEvent(payload: unknown): WireEvent | null {
  const o = objOrNull(payload);
  if (!o || typeof o.kind !== "string") return null;
  const t = objOrNull(o.tool);
  const a = objOrNull(o.approval);
  const q = objOrNull(o.ask);
  const c = objOrNull(o.compaction);
  const g = objOrNull(o.guardian);
  return {
    kind: o.kind,
    text: str(o, "text"),
    detail: str(o, "detail"),
    code: str(o, "code"),
    reasoning: str(o, "reasoning"),
    level: str(o, "level"),
    tool: t && tool(t),
    approval: a && approval(a),
    ask: q && ask(q),
    compaction: c && {
      trigger: str(c, "trigger"),
      messages: num(c, "messages"),
      summary: str(c, "summary"),
    },
    guardian: g && { outcome: str(g, "outcome"), tool: str(g, "tool"), subject: str(g, "subject") },
    err: str(o, "err"),
    outcome: str(o, "outcome"),
    missing: strings(obj(o.readiness).missing),
    retryAttempt: num(o, "retryAttempt"),
    retryMax: num(o, "retryMax"),
    tabId: str(o, "tabId"),
    runtimeEpoch: str(o, "runtimeEpoch"),
  };
}
