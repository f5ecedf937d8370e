// The bound operations of the composer's catalogues: the slash commands the active tab's session
// understands, the completion of a slash command's arguments, and the capability views with
// the active tab's MCP servers.
import { call } from "../bridge";
import {
  bool,
  isObj,
  list,
  num,
  obj,
  optionalFlags,
  optionalNumbers,
  optionalStrings,
  readAll,
  str,
  strings,
} from "./read";
import { readSkillRootView, readSkillView, type SkillRootView, type SkillView } from "./skills";

export type CommandKind = "builtin" | "skill" | "subagent" | "custom" | "mcp";

export interface CommandInfo {
  name: string; // as typed after the slash
  description: string;
  hint?: string;
  kind: string; // a CommandKind
  group?: string; // "actions", "management", "integrations", "skills" or "subagents"
  plugin?: string;
  color?: string;
}

export interface SlashArgItem {
  label: string;
  insert: string;
  hint: string;
  descend: boolean; // choosing it goes on completing
}

export interface SlashArgsResult {
  items: SlashArgItem[];
  // The UTF-8 byte offset in the input at which the completed token begins.
  from: number;
}

// One tool of a connected MCP server.
export interface ToolView {
  name: string;
  description: string;
  readOnlyHint?: boolean;
  destructiveHint?: boolean;
  schemaError?: string;
}

// One MCP server row of the active tab. Values of its environment variables and headers never
// come: only their names.
export interface ServerView {
  name: string;
  transport: string;
  status: string; // "connected", "failed", "initializing", "deferred" or "disabled"
  startIntent?: string;
  runtimeState?: string;
  // "connected", "starting", "available_on_demand", "disabled", "start_failed",
  // "auth_required" or "project_auth_changed"
  availability?: string;
  enabled: boolean;
  installed: boolean;
  action?: string; // "authorize", "authenticate", "retry" or "none"
  source?: string;
  configSource?: string;
  builtIn?: boolean;
  configured?: boolean;
  autoStart: boolean;
  tier?: string;
  command?: string;
  args: string[];
  url?: string;
  envKeys: string[];
  headerKeys: string[];
  tools: number;
  toolCount: number;
  prompts: number;
  resources: number;
  hasTools?: boolean;
  error?: string;
  toolList: ToolView[];
  callTimeoutSeconds?: number;
  requiresLaunchApproval?: boolean;
  authStatus?: string;
  authUrl?: string;
  authConfigured?: boolean;
  managedByPlugin?: string;
}

export function readToolView(raw: unknown): ToolView | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const tool: ToolView = { name: raw.name, description: str(raw, "description") };
  optionalFlags(tool, raw, ["readOnlyHint", "destructiveHint"]);
  return optionalStrings(tool, raw, ["schemaError"]);
}

// A row, or null without a name.
export function readServerView(raw: unknown): ServerView | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const v: ServerView = {
    name: raw.name,
    transport: str(raw, "transport"),
    status: str(raw, "status"),
    enabled: bool(raw, "enabled"),
    installed: bool(raw, "installed"),
    autoStart: bool(raw, "autoStart"),
    args: strings(raw.args),
    envKeys: strings(raw.envKeys),
    headerKeys: strings(raw.headerKeys),
    tools: num(raw, "tools"),
    toolCount: num(raw, "toolCount"),
    prompts: num(raw, "prompts"),
    resources: num(raw, "resources"),
    toolList: readAll(raw.toolList, readToolView),
  };
  optionalStrings(v, raw, [
    "startIntent",
    "runtimeState",
    "availability",
    "action",
    "source",
    "configSource",
    "tier",
    "command",
    "url",
    "error",
    "authStatus",
    "authUrl",
    "managedByPlugin",
  ]);
  optionalNumbers(v, raw, ["callTimeoutSeconds"]);
  return optionalFlags(v, raw, [
    "builtIn",
    "configured",
    "hasTools",
    "requiresLaunchApproval",
    "authConfigured",
  ]);
}

export function readServerViews(raw: unknown): ServerView[] {
  return readAll(raw, readServerView);
}

// The active tab's MCP servers in its display order; none while it has no runtime yet.
export async function MCPServers(): Promise<ServerView[]> {
  return readServerViews(await call<unknown>("MCPServers"));
}

// Approves the launch of the active tab's server of that name and connects it in every tab that
// shares its host.
export function AuthorizeAndConnectMCPServer(name: string): Promise<null> {
  return call<null>("AuthorizeAndConnectMCPServer", name);
}

// A new or edited server as the form sends it. In an edit, null env, headers, autoStart,
// callTimeoutSeconds or toolTimeoutSeconds leave the server's own values as they are.
export interface MCPServerInput {
  name: string;
  transport: string; // "stdio", "http", "sse" or "streamable-http"
  command: string;
  args: string[];
  url: string;
  env: Record<string, string> | null;
  headers: Record<string, string> | null;
  autoStart: boolean | null;
  callTimeoutSeconds: number | null;
  toolTimeoutSeconds: Record<string, number> | null;
}

// The outcome of an installation. "issue" is a refusal or a failed connection; "action_required"
// saved the server, which waits for the action ("authorize" or "authenticate").
export interface MCPInstallResult {
  name: string;
  state: string; // "ready", "action_required" or "issue"
  toolCount: number;
  action: string;
  message: string;
}

export function readInstallResult(raw: unknown): MCPInstallResult {
  const o = obj(raw);
  return {
    name: str(o, "name"),
    state: str(o, "state"),
    toolCount: num(o, "toolCount"),
    action: str(o, "action"),
    message: str(o, "message"),
  };
}

export async function InstallMCPServer(input: MCPServerInput): Promise<MCPInstallResult> {
  return readInstallResult(await call<unknown>("InstallMCPServer", input));
}

// Installs and connects the server; its tool count, or the refusal's text as the error.
export async function AddMCPServer(input: MCPServerInput): Promise<number> {
  const n = await call<unknown>("AddMCPServer", input);
  return typeof n === "number" ? n : 0;
}

// The server of that name (it keeps its name) with the input's launch and settings.
export function UpdateMCPServer(name: string, input: MCPServerInput): Promise<null> {
  return call<null>("UpdateMCPServer", name, input);
}

export function RemoveMCPServer(name: string): Promise<null> {
  return call<null>("RemoveMCPServer", name);
}

export function ReconnectMCPServer(name: string): Promise<null> {
  return call<null>("ReconnectMCPServer", name);
}

export function ClearMCPServerAuthentication(name: string): Promise<null> {
  return call<null>("ClearMCPServerAuthentication", name);
}

// Switches the server on or off for the active tab.
export function SetMCPServerEnabled(name: string, enabled: boolean): Promise<null> {
  return call<null>("SetMCPServerEnabled", name, enabled);
}

export function SetMCPServerTier(name: string, tier: "eager" | "background"): Promise<null> {
  return call<null>("SetMCPServerTier", name, tier);
}

// One server of the public MCP registry.
export interface MarketplaceEntry {
  name: string; // the registry name, e.g. "io.github.acme/tools"
  suggestedName: string;
  title?: string;
  description?: string;
  version?: string;
  repositoryUrl?: string;
  installable: boolean;
  unavailableReason?: string;
  transport?: string; // "stdio", "http" or "sse"
  command?: string;
  args: string[];
  url?: string;
}

export interface MarketplaceView {
  servers: MarketplaceEntry[];
  // The registry could not be asked: the entries are the last ones it gave, warning says why.
  cached: boolean;
  warning?: string;
}

export function readMarketplaceEntry(raw: unknown): MarketplaceEntry | null {
  if (!isObj(raw) || typeof raw.name !== "string" || raw.name === "") return null;
  const e: MarketplaceEntry = {
    name: raw.name,
    suggestedName: str(raw, "suggestedName"),
    installable: bool(raw, "installable"),
    args: strings(raw.args),
  };
  return optionalStrings(e, raw, [
    "title",
    "description",
    "version",
    "repositoryUrl",
    "unavailableReason",
    "transport",
    "command",
    "url",
  ]);
}

export function readMarketplaceView(raw: unknown): MarketplaceView {
  const o = obj(raw);
  const v: MarketplaceView = {
    servers: readAll(o.servers, readMarketplaceEntry),
    cached: bool(o, "cached"),
  };
  return optionalStrings(v, o, ["warning"]);
}

// The registry's servers matching query ("" lists them all).
export async function MCPMarketplace(query: string): Promise<MarketplaceView> {
  return readMarketplaceView(await call<unknown>("MCPMarketplace", query));
}

// The registry's entry of that name, asked afresh; refused when it cannot be installed as it is.
export async function MCPMarketplaceResolve(name: string): Promise<MarketplaceEntry> {
  const e = readMarketplaceEntry(await call<unknown>("MCPMarketplaceResolve", name));
  if (e === null) throw new Error(`MCP Registry gave no entry for "${name}"`);
  return e;
}

export interface CapabilitiesView {
  servers: ServerView[];
  skills: SkillView[];
  skillRoots: SkillRootView[];
  plugins: unknown[];
}

export function readCommands(raw: unknown): CommandInfo[] {
  return list(raw)
    .map((v) => {
      const o = obj(v);
      const c: CommandInfo = {
        name: str(o, "name"),
        description: str(o, "description"),
        kind: str(o, "kind"),
      };
      return optionalStrings(c, o, ["hint", "group", "plugin", "color"]);
    })
    .filter((c) => c.name !== "");
}

export function readSlashArgs(raw: unknown): SlashArgsResult {
  const o = obj(raw);
  const items = list(o.items).map((v) => {
    const i = obj(v);
    return {
      label: str(i, "label"),
      insert: str(i, "insert"),
      hint: str(i, "hint"),
      descend: bool(i, "descend"),
    };
  });
  return { items, from: num(o, "from") };
}

export async function Commands(): Promise<CommandInfo[]> {
  return readCommands(await call<unknown>("Commands"));
}

// input: the composer's text up to the cursor.
export async function SlashArgs(input: string): Promise<SlashArgsResult> {
  return readSlashArgs(await call<unknown>("SlashArgs", input));
}

export async function Capabilities(): Promise<CapabilitiesView> {
  const o = obj(await call<unknown>("Capabilities"));
  return {
    servers: readServerViews(o.servers),
    skills: readAll(o.skills, readSkillView),
    skillRoots: readAll(o.skillRoots, readSkillRootView),
    plugins: list(o.plugins),
  };
}
