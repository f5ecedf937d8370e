// The bound operations of the composer's catalogues: the slash commands the active tab's session
// understands, the completion of a slash command's arguments, and the capability views.
import { call } from "../bridge";
import { bool, list, num, obj, optionalStrings, str } from "./read";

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

export interface CapabilitiesView {
  servers: unknown[];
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
    servers: list(o.servers),
    skills: list(o.skills),
    skillRoots: list(o.skillRoots),
    plugins: list(o.plugins),
  };
}
