// The settings page's view of the user configuration (everything but the providers, which
// providers.ts reads from the same record), the start-up settings the page applies before its
// first paint, and the two file operations: reading the file again after a hand edit and showing
// it in the file manager. The shell leaves optional keys out when they are empty; the readers
// read a missing or mistyped key as its empty value and every list as a list.
import { call } from "../bridge";
import { settingsRecord } from "./providers";
import { bool, list, num, obj, str, strings, type Obj } from "./read";

export interface PermissionsView {
  mode: string;
  allow: string[];
  ask: string[];
  deny: string[];
}

export interface SandboxView {
  bash: string;
  network: boolean;
  workspaceRoot: string;
  allowWrite: string[];
  effectiveWorkspaceRoot: string;
  effectiveWriteRoots: string[];
  shell: string;
  effectiveShell: string;
}

export interface NetworkView {
  proxyMode: string;
  proxyUrl: string;
  noProxy: string;
  proxy: { type: string; server: string; port: number; username: string; password: string };
}

export interface AgentView {
  temperature: number;
  maxSteps: number;
  plannerMaxSteps: number;
  maxSubagentDepth: number;
  maxSubagentConcurrency: number;
  maxParallelWriters: number;
  systemPrompt: string;
  coldResumePrune: boolean;
  reasoningLanguage: string;
}

export interface GeneralSettings {
  defaultModel: string;
  plannerModel: string;
  subagentModel: string;
  subagentEffort: string;
  // "provider/model" of every model the page may offer: the added providers' models.
  modelChoices: string[];
  permissions: PermissionsView;
  sandbox: SandboxView;
  network: NetworkView;
  agent: AgentView;
  desktopLanguage: string;
  desktopCurrency: string;
  desktopLayoutStyle: string;
  closeBehavior: string;
  displayMode: string;
  statusBarStyle: string;
  statusBarItems: string[];
  defaultToolApprovalMode: string;
  checkUpdates: boolean;
  telemetry: boolean;
  metrics: boolean;
  expandThinking: boolean;
  conversationWidth: string;
  configPath: string;
  // Why the user configuration could not be read; "" when it was (the view then shows defaults).
  loadError: string;
}

export interface StartupSettings {
  desktopLanguage: string;
  desktopLayoutStyle: string;
  desktopTheme: string;
  desktopThemeStyle: string;
  displayMode: string;
  statusBarStyle: string;
  statusBarItems: string[];
  checkUpdates: boolean;
  conversationWidth: string;
  configWarnings: string[];
  configPath: string;
}

// Every known status bar item, in the shell's default order.
export const statusBarItemNames = [
  "model",
  "workspace",
  "git_branch",
  "cache",
  "cache_avg",
  "session_tokens",
  "turn_tokens",
  "turn_cost",
  "session_turns",
  "context",
  "compact",
  "cost",
  "balance",
] as const;

const or = (v: string, fallback: string) => (v === "" ? fallback : v);

// The models of the providers the user added: the shell accepts no other.
function modelChoices(o: Obj): string[] {
  const out: string[] = [];
  for (const p of list(o.providers).map(obj)) {
    const name = str(p, "name");
    if (name === "" || !bool(p, "added")) continue;
    for (const m of strings(p.models)) out.push(`${name}/${m}`);
  }
  return out;
}

export function readGeneralSettings(raw: unknown): GeneralSettings {
  const o = obj(raw);
  const perm = obj(o.permissions);
  const sb = obj(o.sandbox);
  const net = obj(o.network);
  const proxy = obj(net.proxy);
  const ag = obj(o.agent);
  return {
    defaultModel: str(o, "defaultModel"),
    plannerModel: str(o, "plannerModel"),
    subagentModel: str(o, "subagentModel"),
    subagentEffort: str(o, "subagentEffort"),
    modelChoices: modelChoices(o),
    permissions: {
      mode: or(str(perm, "mode"), "ask"),
      allow: strings(perm.allow),
      ask: strings(perm.ask),
      deny: strings(perm.deny),
    },
    sandbox: {
      bash: str(sb, "bash"),
      network: bool(sb, "network"),
      workspaceRoot: str(sb, "workspaceRoot"),
      allowWrite: strings(sb.allowWrite),
      effectiveWorkspaceRoot: str(sb, "effectiveWorkspaceRoot"),
      effectiveWriteRoots: strings(sb.effectiveWriteRoots),
      shell: or(str(sb, "shell"), "auto"),
      effectiveShell: str(sb, "effectiveShell"),
    },
    network: {
      proxyMode: or(str(net, "proxyMode"), "auto"),
      proxyUrl: str(net, "proxyUrl"),
      noProxy: str(net, "noProxy"),
      proxy: {
        type: or(str(proxy, "type"), "socks5"),
        server: str(proxy, "server"),
        port: num(proxy, "port"),
        username: str(proxy, "username"),
        password: str(proxy, "password"),
      },
    },
    agent: {
      temperature: num(ag, "temperature"),
      maxSteps: num(ag, "maxSteps"),
      plannerMaxSteps: num(ag, "plannerMaxSteps"),
      maxSubagentDepth: num(ag, "maxSubagentDepth") || 2,
      maxSubagentConcurrency: num(ag, "maxSubagentConcurrency") || 6,
      maxParallelWriters: num(ag, "maxParallelWriters") || 3,
      systemPrompt: str(ag, "systemPrompt"),
      coldResumePrune: ag.coldResumePrune !== false,
      reasoningLanguage: or(str(ag, "reasoningLanguage"), "auto"),
    },
    desktopLanguage: str(o, "desktopLanguage"),
    desktopCurrency: str(o, "desktopCurrency"),
    desktopLayoutStyle: or(str(o, "desktopLayoutStyle"), "workbench"),
    closeBehavior: or(str(o, "closeBehavior"), "background"),
    displayMode: or(str(o, "displayMode"), "standard"),
    statusBarStyle: or(str(o, "statusBarStyle"), "text"),
    statusBarItems: strings(o.statusBarItems),
    defaultToolApprovalMode: or(str(o, "defaultToolApprovalMode"), "auto"),
    checkUpdates: o.checkUpdates !== false,
    telemetry: o.telemetry !== false,
    metrics: o.metrics !== false,
    expandThinking: bool(o, "expandThinking"),
    conversationWidth: or(str(o, "conversationWidth"), "standard"),
    configPath: str(o, "configPath"),
    loadError: str(o, "loadError"),
  };
}

export function readStartupSettings(raw: unknown): StartupSettings {
  const o = obj(raw);
  return {
    desktopLanguage: str(o, "desktopLanguage"),
    desktopLayoutStyle: or(str(o, "desktopLayoutStyle"), "workbench"),
    desktopTheme: or(str(o, "desktopTheme"), "auto"),
    desktopThemeStyle: str(o, "desktopThemeStyle"),
    displayMode: or(str(o, "displayMode"), "standard"),
    statusBarStyle: or(str(o, "statusBarStyle"), "text"),
    statusBarItems: strings(o.statusBarItems),
    checkUpdates: o.checkUpdates !== false,
    conversationWidth: or(str(o, "conversationWidth"), "standard"),
    configWarnings: strings(o.configWarnings),
    configPath: str(o, "configPath"),
  };
}

// The settings view; the shell answers one even when the configuration cannot be read.
export async function GeneralSettingsView(): Promise<GeneralSettings> {
  return readGeneralSettings(await settingsRecord());
}

export async function DesktopStartupSettings(): Promise<StartupSettings> {
  return readStartupSettings(await call<unknown>("DesktopStartupSettings"));
}

// The start-up settings read again after the file was edited by hand.
export async function ReloadUserConfig(): Promise<StartupSettings> {
  return readStartupSettings(await call<unknown>("ReloadUserConfig"));
}

// Shows the user configuration file (its folder while it does not exist) in the file manager.
export function OpenUserConfigPath(): Promise<null> {
  return call<null>("OpenUserConfigPath");
}
