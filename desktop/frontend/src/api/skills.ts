// The skills of the active tab's session and the folders the skill store searches, and the
// operations of the skills page: choosing, adding and removing skill folders, switching a skill
// on or off, refreshing the skills and reloading the custom commands. The shell leaves optional
// keys out when they are empty or false; the readers keep exactly the keys that carry a value.
import { call } from "../bridge";
import {
  bool,
  isObj,
  num,
  obj,
  optionalFlags,
  optionalStrings,
  readAll,
  str,
  strings,
} from "./read";

export interface SkillView {
  name: string;
  description: string;
  scope: string;
  runAs: string; // "subagent" for a skill that runs as a subagent
  enabled: boolean;
  plugin?: string;
  model?: string;
  effort?: string;
  allowedTools?: string[];
  readOnly?: boolean;
  color?: string;
  invocation?: string; // "/" and the skill's slash name
  invocationMode?: string;
  body?: string;
  configuredModel?: string; // the configuration's subagent model for it
  configuredEffort?: string;
}

// One skill found under a skill folder.
export interface SkillRootSkill {
  name: string;
  description: string;
  scope: string;
  runAs: string;
  plugin?: string;
  model?: string;
  effort?: string;
  allowedTools?: string[];
  color?: string;
  invocation?: string;
}

// One folder the skill store searches, or one the user configured that is not active here.
export interface SkillRootView {
  dir: string;
  scope: string; // "project", "custom" or "global"
  priority: number; // 1 first; 0 for an inactive entry
  status: string; // "ok", "missing", "not-directory", "unreadable" or "inactive"
  configured: boolean;
  removable: boolean;
  skills: number;
  skillItems: SkillRootSkill[];
  warning?: string;
}

export interface SkillsSettingsView {
  skills: SkillView[];
  skillRoots: SkillRootView[];
}

// Tools a subagent profile may be given.
export interface SubagentTool {
  name: string;
  description: string;
  readOnlyHint?: boolean;
}

function allowedTools<T extends { allowedTools?: string[] }>(out: T, raw: Record<string, unknown>): T {
  const tools = strings(raw.allowedTools);
  if (tools.length > 0) out.allowedTools = tools;
  return out;
}

export function readSkillView(raw: unknown): SkillView | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const s: SkillView = {
    name: raw.name,
    description: str(raw, "description"),
    scope: str(raw, "scope"),
    runAs: str(raw, "runAs"),
    enabled: bool(raw, "enabled"),
  };
  optionalStrings(s, raw, [
    "plugin",
    "model",
    "effort",
    "color",
    "invocation",
    "invocationMode",
    "body",
    "configuredModel",
    "configuredEffort",
  ]);
  optionalFlags(s, raw, ["readOnly"]);
  return allowedTools(s, raw);
}

export function readSkillRootSkill(raw: unknown): SkillRootSkill | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const s: SkillRootSkill = {
    name: raw.name,
    description: str(raw, "description"),
    scope: str(raw, "scope"),
    runAs: str(raw, "runAs"),
  };
  optionalStrings(s, raw, ["plugin", "model", "effort", "color", "invocation"]);
  return allowedTools(s, raw);
}

export function readSkillRootView(raw: unknown): SkillRootView | null {
  if (!isObj(raw) || typeof raw.dir !== "string" || raw.dir === "") return null;
  const r: SkillRootView = {
    dir: raw.dir,
    scope: str(raw, "scope"),
    priority: num(raw, "priority"),
    status: str(raw, "status"),
    configured: bool(raw, "configured"),
    removable: bool(raw, "removable"),
    skills: num(raw, "skills"),
    skillItems: readAll(raw.skillItems, readSkillRootSkill),
  };
  return optionalStrings(r, raw, ["warning"]);
}

export function readSkillsSettings(raw: unknown): SkillsSettingsView {
  const o = obj(raw);
  return {
    skills: readAll(o.skills, readSkillView),
    skillRoots: readAll(o.skillRoots, readSkillRootView),
  };
}

// Empty lists while the active tab has no runtime.
export async function SkillsSettings(): Promise<SkillsSettingsView> {
  return readSkillsSettings(await call<unknown>("SkillsSettings"));
}

// The skill folder the user chose in the system's dialog, "" when the dialog was cancelled.
export async function PickSkillFolder(): Promise<string> {
  const p = await call<unknown>("PickSkillFolder");
  return typeof p === "string" ? p : "";
}

// The plugin folder the user chose, "" when the dialog was cancelled.
export async function PickPluginFolder(): Promise<string> {
  const p = await call<unknown>("PickPluginFolder");
  return typeof p === "string" ? p : "";
}

export function AddSkillPath(path: string): Promise<null> {
  return call<null>("AddSkillPath", path);
}

// Takes the folder off the configured skill folders, or hides one the store finds by itself.
export function RemoveSkillPath(path: string): Promise<null> {
  return call<null>("RemoveSkillPath", path);
}

export function SetSkillEnabled(name: string, enabled: boolean): Promise<null> {
  return call<null>("SetSkillEnabled", name, enabled);
}

export function RefreshSkills(): Promise<null> {
  return call<null>("RefreshSkills");
}

// Reloads the active session's custom slash commands.
export function ReloadCommands(): Promise<null> {
  return call<null>("ReloadCommands");
}

export function readSubagentTool(raw: unknown): SubagentTool | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const tool: SubagentTool = { name: raw.name, description: str(raw, "description") };
  return optionalFlags(tool, raw, ["readOnlyHint"]);
}

export async function AvailableSubagentTools(): Promise<SubagentTool[]> {
  return readAll(await call<unknown>("AvailableSubagentTools"), readSubagentTool);
}
