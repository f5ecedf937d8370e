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

export interface CapabilitiesView {
  servers: ServerView[];
  skills: unknown[];
  skillRoots: unknown[];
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
    skills: list(o.skills),
    skillRoots: list(o.skillRoots),
    plugins: list(o.plugins),
  };
}
