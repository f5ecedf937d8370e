// The slash menu's text work: where the composer's text stands (typing a command name, or the
// arguments of one), the command rows that match, and the text after an item is chosen.
import type { CommandInfo } from "../api/catalogue";

// The UTF-16 index in text of a UTF-8 byte offset. An offset inside a character's bytes counts
// from that character's start; one past the end is the end.
export function utf16IndexOfUtf8Offset(text: string, byteOffset: number): number {
  if (!(byteOffset > 0)) return 0;
  let bytes = 0;
  let i = 0;
  while (i < text.length) {
    const cp = text.codePointAt(i) ?? 0;
    // A lone surrogate is written as the replacement character: 3 bytes.
    const size = cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    if (bytes + size > byteOffset) return i;
    bytes += size;
    i += cp > 0xffff ? 2 : 1;
    if (bytes === byteOffset) return i;
  }
  return text.length;
}

// What the text up to the cursor asks of the menu: command names matching a prefix ("/mo"),
// the arguments of a named command ("/model gp"), or nothing.
export type SlashQuery =
  | { kind: "commands"; prefix: string }
  | { kind: "args"; input: string }
  | null;

export function slashQuery(text: string, cursor: number): SlashQuery {
  if (!text.startsWith("/")) return null;
  const before = text.slice(0, cursor);
  const space = before.search(/\s/);
  if (space < 0) return { kind: "commands", prefix: before.slice(1) };
  // "/ x" names no command.
  if (space === 1) return null;
  return { kind: "args", input: before };
}

// The rows whose name begins with the prefix (letter case aside), in the catalogue's order.
export function matchingCommands(commands: readonly CommandInfo[], prefix: string): CommandInfo[] {
  const p = prefix.toLowerCase();
  return commands.filter((c) => c.name.toLowerCase().startsWith(p));
}

export interface CommandGroup {
  group: string; // "" for rows without a group
  commands: CommandInfo[];
}

// The rows grouped by "group", the groups in the order of their first row.
export function groupCommands(commands: readonly CommandInfo[]): CommandGroup[] {
  const groups = new Map<string, CommandInfo[]>();
  for (const c of commands) {
    const g = c.group ?? "";
    const rows = groups.get(g);
    if (rows) rows.push(c);
    else groups.set(g, [c]);
  }
  return [...groups].map(([group, rows]) => ({ group, commands: rows }));
}

export interface Edit {
  text: string;
  cursor: number;
}

// The text with its first word (the typed command) replaced by the chosen command and a space.
export function chooseCommand(text: string, cursor: number, name: string): Edit {
  const rest = text.slice(cursor);
  const tail = rest.replace(/^\S*/, "");
  const head = `/${name} `;
  return { text: head + tail.replace(/^\s/, ""), cursor: head.length };
}

// The text with [from, cursor) replaced by insert, from being the UTF-8 byte offset the
// completion gave for the text up to the cursor.
export function chooseArg(text: string, cursor: number, fromByte: number, insert: string): Edit {
  const from = Math.min(utf16IndexOfUtf8Offset(text.slice(0, cursor), fromByte), cursor);
  return { text: text.slice(0, from) + insert + text.slice(cursor), cursor: from + insert.length };
}
