import { describe, expect, it } from "vitest";
import type { CommandInfo } from "../api/catalogue";
import {
  chooseArg,
  chooseCommand,
  groupCommands,
  matchingCommands,
  slashQuery,
  utf16IndexOfUtf8Offset,
} from "./slash";

describe("UTF-8 offsets as UTF-16 indexes", () => {
  it.each<[string, number, number]>([
    ["/model ", 7, 7],
    ["/model 模型", 7, 7],
    // 模 and 型 are three bytes each, one UTF-16 unit each.
    ["/model 模型", 10, 8],
    ["/model 模型", 13, 9],
    // 😀 is four bytes and two UTF-16 units.
    ["😀 /x", 4, 2],
    ["😀 /x", 5, 3],
    ["a😀b", 5, 3],
    ["é", 2, 1],
    // Inside a character's bytes: from its start.
    ["/model 模型", 8, 7],
    ["a😀b", 3, 1],
    // Out of range.
    ["abc", 0, 0],
    ["abc", -3, 0],
    ["abc", 99, 3],
    ["", 4, 0],
  ])("%j at byte %d is index %d", (text, bytes, index) => {
    expect(utf16IndexOfUtf8Offset(text, bytes)).toBe(index);
  });

  it("agree with the encoder at every character boundary", () => {
    const text = "/mcp 服务 😀 ok é";
    for (let i = 0; i <= text.length; i++) {
      // Skip the middle of a surrogate pair: no byte offset lands there.
      if (i > 0 && /[\uD800-\uDBFF]/.test(text[i - 1] ?? "")) continue;
      const bytes = new TextEncoder().encode(text.slice(0, i)).length;
      expect(utf16IndexOfUtf8Offset(text, bytes), `index ${String(i)}`).toBe(i);
    }
  });
});

describe("slash queries", () => {
  it.each<[string, number, ReturnType<typeof slashQuery>]>([
    ["/", 1, { kind: "commands", prefix: "" }],
    ["/mo", 3, { kind: "commands", prefix: "mo" }],
    // Only the text before the cursor counts.
    ["/model x", 3, { kind: "commands", prefix: "mo" }],
    ["/model ", 7, { kind: "args", input: "/model " }],
    ["/model 模型 tail", 9, { kind: "args", input: "/model 模型" }],
    ["hello /model", 12, null],
    [" /model", 7, null],
    ["/ x", 3, null],
    ["", 0, null],
  ])("%j at %d", (text, cursor, want) => {
    expect(slashQuery(text, cursor)).toEqual(want);
  });
});

const rows: CommandInfo[] = [
  { name: "new", description: "", kind: "builtin", group: "actions" },
  { name: "mcp", description: "", kind: "builtin", group: "integrations" },
  { name: "model", description: "", kind: "builtin", group: "actions" },
  { name: "Memo", description: "", kind: "custom", group: "skills" },
  { name: "misc", description: "", kind: "mcp" },
];

describe("command rows", () => {
  it("match by prefix whatever the letter case, in catalogue order", () => {
    expect(matchingCommands(rows, "M").map((r) => r.name)).toEqual(["mcp", "model", "Memo", "misc"]);
    expect(matchingCommands(rows, "mo").map((r) => r.name)).toEqual(["model"]);
    expect(matchingCommands(rows, "zz")).toEqual([]);
  });

  it("group by their group, groups in the order of their first row", () => {
    expect(groupCommands(rows).map((g) => [g.group, g.commands.map((c) => c.name)])).toEqual([
      ["actions", ["new", "model"]],
      ["integrations", ["mcp"]],
      ["skills", ["Memo"]],
      ["", ["misc"]],
    ]);
  });
});

describe("choosing", () => {
  it.each<[string, number, string, string, number]>([
    ["/mo", 3, "model", "/model ", 7],
    // The rest of the typed word goes; what follows it stays.
    ["/mox rest", 2, "model", "/model rest", 7],
    ["/", 1, "new", "/new ", 5],
  ])("the command %j at %d with %s gives %j", (text, cursor, name, want, at) => {
    expect(chooseCommand(text, cursor, name)).toEqual({ text: want, cursor: at });
  });

  it.each<[string, number, number, string, string, number]>([
    ["/model gp", 9, 7, "p/gpt", "/model p/gpt", 12],
    // from counts bytes: 模 is three of them, and the cursor stands before "x".
    ["/model 模型x", 9, 10, "型号", "/model 模型号x", 10],
    // An emoji before the token: the replacement starts right after it.
    ["/mcp 😀 se", 10, 10, "server", "/mcp 😀 server", 14],
    // A from beyond the cursor inserts at the cursor.
    ["/model a", 8, 99, "b", "/model ab", 9],
  ])("%j at %d from byte %d with %j gives %j", (text, cursor, from, insert, want, at) => {
    expect(chooseArg(text, cursor, from, insert)).toEqual({ text: want, cursor: at });
  });
});
