// The settings page's own operations (the providers' are in providers.ts).
import { call } from "../bridge";

// Rebuilds the active tab from the configuration files as they are on disk; nothing is saved.
export function ReloadSettings(): Promise<null> {
  return call<null>("ReloadSettings");
}

// ---- settings setters ----
// Each saves one change of the user configuration; a refused value fails with the configuration's
// own message and saves nothing. The model, subagent, permission, sandbox, network and agent
// setters also rebuild the active tab (refused while it has work running); the preferences are
// saved only and take effect where they are next read.

// Models and subagents. A model is accepted only from a provider that is added and has a key.
export function SetDefaultModel(ref: string): Promise<null> {
  return call<null>("SetDefaultModel", ref);
}
// An empty reference clears the planner model.
export function SetPlannerModel(ref: string): Promise<null> {
  return call<null>("SetPlannerModel", ref);
}
// A blank reference clears the subagent model.
export function SetSubagentModel(ref: string): Promise<null> {
  return call<null>("SetSubagentModel", ref);
}
// Blank or "auto" clears the subagent effort.
export function SetSubagentEffort(effort: string): Promise<null> {
  return call<null>("SetSubagentEffort", effort);
}
export function SetSubagentProfileModel(name: string, ref: string): Promise<null> {
  return call<null>("SetSubagentProfileModel", name, ref);
}
export function SetSubagentProfileEffort(name: string, effort: string): Promise<null> {
  return call<null>("SetSubagentProfileEffort", name, effort);
}
// 1 or 2 (anything but 1 stores 2).
export function SetMaxSubagentDepth(depth: number): Promise<null> {
  return call<null>("SetMaxSubagentDepth", depth);
}
// 1 to 32 (0 or less: the default); the parallel writers never exceed it.
export function SetMaxSubagentConcurrency(n: number): Promise<null> {
  return call<null>("SetMaxSubagentConcurrency", n);
}
export function SetMaxParallelWriters(n: number): Promise<null> {
  return call<null>("SetMaxParallelWriters", n);
}
// Only "off" is accepted; nothing is saved.
export function SetAutoPlan(mode: string): Promise<null> {
  return call<null>("SetAutoPlan", mode);
}
// "ask", "auto" or "yolo", for sessions created afterwards.
export function SetDefaultToolApprovalMode(mode: string): Promise<null> {
  return call<null>("SetDefaultToolApprovalMode", mode);
}
// Accepted and ignored.
export function SetDefaultAutoRecoveryCheckpoint(on: boolean): Promise<null> {
  return call<null>("SetDefaultAutoRecoveryCheckpoint", on);
}

// Permissions, sandbox, network and agent parameters.
export function SetPermissionMode(mode: string): Promise<null> {
  return call<null>("SetPermissionMode", mode);
}
// list: "allow", "ask" or "deny"; rule: "ToolName" or "ToolName(glob)".
export function AddPermissionRule(list: string, rule: string): Promise<null> {
  return call<null>("AddPermissionRule", list, rule);
}
export function RemovePermissionRule(list: string, rule: string): Promise<null> {
  return call<null>("RemovePermissionRule", list, rule);
}
export function SetSandbox(
  bash: string,
  network: boolean,
  workspaceRoot: string,
  allowWrite: string[],
  shell: string,
): Promise<null> {
  return call<null>("SetSandbox", bash, network, workspaceRoot, allowWrite, shell);
}
export interface NetworkSettings {
  proxyMode: string;
  proxyUrl: string;
  noProxy: string;
  type: string;
  server: string;
  port: number;
  username: string;
  password: string;
}
export function SetNetwork(n: NetworkSettings): Promise<null> {
  return call<null>(
    "SetNetwork",
    n.proxyMode,
    n.proxyUrl,
    n.noProxy,
    n.type,
    n.server,
    n.port,
    n.username,
    n.password,
  );
}
// The two step limits are retired: whatever is passed, both are stored as 0.
export function SetAgentParams(
  temperature: number,
  maxSteps: number,
  plannerMaxSteps: number,
  systemPrompt: string,
): Promise<null> {
  return call<null>("SetAgentParams", temperature, maxSteps, plannerMaxSteps, systemPrompt);
}
export function SetColdResumePrune(on: boolean): Promise<null> {
  return call<null>("SetColdResumePrune", on);
}

// Desktop preferences (saved only).
export function SetCloseBehavior(behavior: string): Promise<null> {
  return call<null>("SetCloseBehavior", behavior);
}
export function SetDisplayMode(mode: string): Promise<null> {
  return call<null>("SetDisplayMode", mode);
}
export function SetStatusBarStyle(style: string): Promise<null> {
  return call<null>("SetStatusBarStyle", style);
}
// No item left stores the default list.
export function SetStatusBarItems(items: string[]): Promise<null> {
  return call<null>("SetStatusBarItems", items);
}
export function SetDesktopAppearance(theme: string, style: string): Promise<null> {
  return call<null>("SetDesktopAppearance", theme, style);
}
// A single-surface layout ("workbench", "creation") then keeps only one tab visible.
export function SetDesktopLayoutStyle(style: string): Promise<null> {
  return call<null>("SetDesktopLayoutStyle", style);
}
export function SetDesktopCheckUpdates(on: boolean): Promise<null> {
  return call<null>("SetDesktopCheckUpdates", on);
}
// There is one channel: the argument is ignored and the stored channel cleared.
export function SetDesktopUpdateChannel(channel: string): Promise<null> {
  return call<null>("SetDesktopUpdateChannel", channel);
}
export function SetDesktopTelemetry(on: boolean): Promise<null> {
  return call<null>("SetDesktopTelemetry", on);
}
export function SetDesktopMetrics(on: boolean): Promise<null> {
  return call<null>("SetDesktopMetrics", on);
}
export function SetExpandThinking(on: boolean): Promise<null> {
  return call<null>("SetExpandThinking", on);
}
export function SetDesktopConversationWidth(width: string): Promise<null> {
  return call<null>("SetDesktopConversationWidth", width);
}
// Moves preferences the page kept itself; values already in the configuration stay.
export function MigrateDesktopPreferences(language: string, theme: string, style: string): Promise<null> {
  return call<null>("MigrateDesktopPreferences", language, theme, style);
}

// Language, pricing currency and locale.
// "auto", "en" or "zh": the desktop texts, the response language and (when no currency is set)
// the pricing currency.
export function SetDesktopLanguage(language: string): Promise<null> {
  return call<null>("SetDesktopLanguage", language);
}
// "auto", "CNY" or "USD".
export function SetDesktopCurrency(currency: string): Promise<null> {
  return call<null>("SetDesktopCurrency", currency);
}
// The system locale the page detected (navigator.language); never fails.
export function SetTrayLocale(locale: string): Promise<null> {
  return call<null>("SetTrayLocale", locale);
}
// Refused while any tab has work running.
export function SetReasoningLanguage(language: string): Promise<null> {
  return call<null>("SetReasoningLanguage", language);
}
