// The installed plugin packages and the plugins page's changes. An install or an update is two
// calls: the plan the user reads, then the apply of exactly that plan by its planId (the shell
// refuses an apply without one, and one whose plan no longer matches). The plan and the apply
// answer with the install tool's JSON text, read here into a PluginPlan. The shell leaves
// optional keys out when they are empty; the readers keep exactly the keys that carry a value.
import { call } from "../bridge";
import {
  bool,
  isObj,
  num,
  obj,
  optionalFlags,
  optionalNumbers,
  optionalStrings,
  readAll,
  str,
  strings,
  type Obj,
} from "./read";

export interface PluginSkill {
  name: string;
  description?: string;
  path?: string;
  invocation?: string;
  runAs?: string;
}

export interface PluginAgent {
  name: string;
  description?: string;
  path?: string;
  invocation?: string;
  model?: string;
  allowedTools?: string[];
}

export interface PluginCommand {
  name: string;
  description?: string;
  argHint?: string;
  path?: string;
  invocation?: string;
  shadowed?: boolean; // the session runs another command under this name
  shadowedByPlugin?: string;
}

export interface PluginHook {
  event: string;
  match?: string;
  command?: string;
  contextFile?: string;
  description?: string;
}

export interface PluginMCPServer {
  name: string;
  displayName?: string;
  description?: string;
  transport?: string;
  command?: string;
  url?: string;
  autoStart?: boolean;
}

export interface PluginCompatibilityIssue {
  capability: string;
  path?: string;
  reason: string;
}

export interface PluginView {
  name: string;
  version?: string;
  description?: string;
  source?: string;
  root: string;
  manifestKind?: string;
  enabled: boolean;
  skills: number;
  commands: number;
  hooks: number;
  mcpServers: number;
  agents?: number;
  compatibility?: string;
  mappedCapabilities?: string[];
  skippedCapabilities?: PluginCompatibilityIssue[];
  skillDetails?: PluginSkill[];
  agentDetails?: PluginAgent[];
  commandDetails?: PluginCommand[];
  hookDetails?: PluginHook[];
  mcpServerDetails?: PluginMCPServer[];
  warnings?: string[];
  error?: string;
}

export interface PluginInstallOptions {
  dryRun?: boolean;
  link?: boolean;
  replace?: boolean;
  name?: string;
  planId?: string;
}

// One action of a plan or of its apply, with what the package brings when it installs one.
export interface PluginPlanAction {
  kind: string;
  action: string;
  status: string;
  name: string;
  target?: string;
  mode?: string; // "copy" or "link"
  riskLevel?: string;
  riskReasons?: string[];
  skills?: string[];
  commands?: string[];
  agents?: string[];
  skillCount?: number;
  commandCount?: number;
  agentCount?: number;
  hookCount?: number;
  // For a plugin package the MCP servers it declares; for an MCP server the tools it offers.
  toolCount?: number;
  commit?: string;
  version?: string;
  manifestKind?: string;
  compatibility?: string;
  error?: string;
}

// The install tool's answer.
export interface PluginPlan {
  ok: boolean;
  status: string; // "planned", "done", "partial", "failed", "blocked", "denied"
  applied: boolean;
  source: string;
  name: string;
  planId: string;
  actions: PluginPlanAction[];
  warnings: string[];
  error: string;
  next: string;
}

function keptStrings<T extends object>(out: T, o: Obj, key: keyof T & string): T {
  const l = strings(o[key]);
  if (l.length > 0) (out as Obj)[key] = l;
  return out;
}

function keptRows<T extends object>(out: T, o: Obj, key: keyof T & string, read: (v: unknown) => unknown): T {
  const l = readAll(o[key], read);
  if (l.length > 0) (out as Obj)[key] = l;
  return out;
}

const named = <T extends object>(key: "name" | "event", v: unknown, fill: (out: T, o: Obj) => T): T | null => {
  if (!isObj(v)) return null;
  return fill({ [key]: str(v, key) } as T, v);
};

const readSkill = (v: unknown) =>
  named<PluginSkill>("name", v, (out, o) => optionalStrings(out, o, ["description", "path", "invocation", "runAs"]));
const readAgent = (v: unknown) =>
  named<PluginAgent>("name", v, (out, o) =>
    keptStrings(optionalStrings(out, o, ["description", "path", "invocation", "model"]), o, "allowedTools"),
  );
const readCommand = (v: unknown) =>
  named<PluginCommand>("name", v, (out, o) =>
    optionalFlags(
      optionalStrings(out, o, ["description", "argHint", "path", "invocation", "shadowedByPlugin"]),
      o,
      ["shadowed"],
    ),
  );
const readHook = (v: unknown) =>
  named<PluginHook>("event", v, (out, o) => optionalStrings(out, o, ["match", "command", "contextFile", "description"]));
const readServer = (v: unknown) =>
  named<PluginMCPServer>("name", v, (out, o) =>
    optionalFlags(
      optionalStrings(out, o, ["displayName", "description", "transport", "command", "url"]),
      o,
      ["autoStart"],
    ),
  );
const readIssue = (v: unknown): PluginCompatibilityIssue | null => {
  if (!isObj(v)) return null;
  const out: PluginCompatibilityIssue = { capability: str(v, "capability"), reason: str(v, "reason") };
  return optionalStrings(out, v, ["path"]);
};

export function readPluginView(v: unknown): PluginView | null {
  if (!isObj(v)) return null;
  let out: PluginView = {
    name: str(v, "name"),
    root: str(v, "root"),
    enabled: bool(v, "enabled"),
    skills: num(v, "skills"),
    commands: num(v, "commands"),
    hooks: num(v, "hooks"),
    mcpServers: num(v, "mcpServers"),
  };
  out = optionalStrings(out, v, ["version", "description", "source", "manifestKind", "compatibility", "error"]);
  out = optionalNumbers(out, v, ["agents"]);
  out = keptStrings(out, v, "mappedCapabilities");
  out = keptRows(out, v, "skippedCapabilities", readIssue);
  out = keptRows(out, v, "skillDetails", readSkill);
  out = keptRows(out, v, "agentDetails", readAgent);
  out = keptRows(out, v, "commandDetails", readCommand);
  out = keptRows(out, v, "hookDetails", readHook);
  out = keptRows(out, v, "mcpServerDetails", readServer);
  return keptStrings(out, v, "warnings");
}

const readAction = (v: unknown): PluginPlanAction | null => {
  if (!isObj(v)) return null;
  const out: PluginPlanAction = {
    kind: str(v, "kind"),
    action: str(v, "action"),
    status: str(v, "status"),
    name: str(v, "name"),
  };
  let kept = optionalStrings(out, v, [
    "target",
    "mode",
    "riskLevel",
    "commit",
    "version",
    "manifestKind",
    "compatibility",
    "error",
  ]);
  kept = optionalNumbers(kept, v, ["skillCount", "commandCount", "agentCount", "hookCount", "toolCount"]);
  for (const key of ["riskReasons", "skills", "commands", "agents"] as const) kept = keptStrings(kept, v, key);
  return kept;
};

// The tool's JSON text as a plan; text that is not a JSON object reads as a failed answer that
// carries the text as its error.
export function readPluginPlan(text: unknown): PluginPlan {
  let o: Obj = {};
  let unreadable = "";
  if (typeof text === "string") {
    try {
      o = obj(JSON.parse(text));
    } catch {
      unreadable = text;
    }
  }
  return {
    ok: bool(o, "ok"),
    status: str(o, "status"),
    applied: bool(o, "applied"),
    source: str(o, "source"),
    name: str(o, "name"),
    planId: str(o, "planId"),
    actions: readAll(o.actions, readAction),
    warnings: strings(o.warnings),
    error: str(o, "error") || unreadable,
    next: str(o, "next"),
  };
}

export async function Plugins(): Promise<PluginView[]> {
  return readAll(await call<unknown>("Plugins"), readPluginView);
}

export async function PlanPluginInstall(source: string, opts: PluginInstallOptions): Promise<PluginPlan> {
  return readPluginPlan(await call<unknown>("PlanPluginInstall", source, opts));
}

// Applies the plan whose planId opts carries.
export async function InstallPlugin(source: string, opts: PluginInstallOptions): Promise<PluginPlan> {
  return readPluginPlan(await call<unknown>("InstallPlugin", source, opts));
}

export async function PlanPluginUpdate(name: string): Promise<PluginPlan> {
  return readPluginPlan(await call<unknown>("PlanPluginUpdate", name));
}

export async function UpdatePlugin(name: string, planId: string): Promise<PluginPlan> {
  return readPluginPlan(await call<unknown>("UpdatePlugin", name, planId));
}

export function RemovePlugin(name: string): Promise<null> {
  return call<null>("RemovePlugin", name);
}

export function SetPluginEnabled(name: string, enabled: boolean): Promise<null> {
  return call<null>("SetPluginEnabled", name, enabled);
}

export async function PluginDoctor(name: string): Promise<PluginView> {
  return readPluginView(await call<unknown>("PluginDoctor", name)) ?? { name, root: "", enabled: false, skills: 0, commands: 0, hooks: 0, mcpServers: 0 };
}
