import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import {
  History,
  HistoryPage,
  HistoryPageForTab,
  readCheckpointTurns,
  readHistoryMessage,
  readHistoryPage,
  readHistoryToolCall,
} from "./history";

afterEach(() => {
  setTransport(null);
});

describe("history readers", () => {
  it("keep every key that carries a value, 0 as a checkpoint turn and false as read-only", () => {
    const m = readHistoryMessage({
      role: "assistant",
      content: "done",
      reasoning: "why",
      checkpointTurn: 0,
      createdAt: 1700000000000,
      workDurationMs: 0,
      toolResultArchived: false,
      memoryCitations: [{ id: "m1", source: "notes", lineStart: 2, lineEnd: 4 }, { source: "no id" }],
      toolCalls: [
        { id: "c1", name: "read_file", subject: "a.txt", summary: "3 lines", resolvedReadOnly: false },
        { id: "c2", name: "edit_file", added: 2, removed: 0, argumentsArchived: true, diff: "" },
        { id: 7, name: "bad id" },
        { id: "c3" },
        "not a call",
      ],
    });
    expect(m).toEqual({
      role: "assistant",
      content: "done",
      reasoning: "why",
      checkpointTurn: 0,
      createdAt: 1700000000000,
      memoryCitations: [{ id: "m1", source: "notes", lineStart: 2, lineEnd: 4, note: "", kind: "" }],
      toolCalls: [
        { id: "c1", name: "read_file", subject: "a.txt", summary: "3 lines", resolvedReadOnly: false },
        { id: "c2", name: "edit_file", added: 2, argumentsArchived: true },
      ],
    });
    // A call without an id is a call like any other.
    expect(readHistoryToolCall({ name: "todo_write", arguments: "{}" })).toEqual({
      id: "",
      name: "todo_write",
      arguments: "{}",
    });
  });

  it.each<[string, unknown]>([
    ["no object", "user"],
    ["an array", ["user"]],
    ["no role", { content: "x" }],
    ["an empty role", { role: "", content: "x" }],
    ["content that is no text", { role: "user", content: 3 }],
  ])("leave out a message with %s", (_name, raw) => {
    expect(readHistoryMessage(raw)).toBeNull();
  });

  it("read a page, leaving out malformed messages, and refuse what is no page", () => {
    const page = readHistoryPage({
      messages: [{ role: "user", content: "hi" }, null, { role: "assistant" }],
      startTurn: 70,
      endTurn: 130,
      totalTurns: 130,
      hasOlder: true,
    });
    expect(page).toEqual({
      messages: [
        { role: "user", content: "hi" },
        { role: "assistant", content: "" },
      ],
      startTurn: 70,
      endTurn: 130,
      totalTurns: 130,
      hasOlder: true,
    });
    const base = { messages: [], startTurn: 0, endTurn: 0, totalTurns: 0, hasOlder: false };
    for (const bad of [
      null,
      [],
      { ...base, messages: null },
      { ...base, startTurn: -1 },
      { ...base, endTurn: "3" },
      { ...base, startTurn: 5, endTurn: 3, totalTurns: 9 },
      { ...base, endTurn: 4, totalTurns: 3 },
    ]) {
      expect(readHistoryPage(bad), JSON.stringify(bad)).toBeNull();
    }
    // A missing flag follows the start turn.
    const noFlag = { ...base, startTurn: 1, endTurn: 2, totalTurns: 2, hasOlder: undefined };
    expect(readHistoryPage(noFlag)?.hasOlder).toBe(true);
  });

  it("read checkpoint turns, -1 kept and whatever is no turn left out", () => {
    expect(readCheckpointTurns([0, -1, 3, 1.5, "2", -2, null])).toEqual([0, -1, 3]);
    expect(readCheckpointTurns({})).toEqual([]);
  });

  it("ask for a page with the tab, the bound and 60 turns", async () => {
    const fake = new FakeTransport().answer("HistoryPageForTab", () => ({ messages: "no" }));
    setTransport(fake);
    expect(await HistoryPageForTab("t1", 70)).toBeNull();
    expect(fake.calls).toEqual([{ op: "HistoryPageForTab", args: ["t1", 70, 60] }]);
  });

  it("ask the active tab for a page and for its whole conversation", async () => {
    const page = { messages: [{ role: "user", content: "hi" }], startTurn: 0, endTurn: 1 };
    const fake = new FakeTransport()
      .answer("HistoryPage", () => ({ ...page, totalTurns: 1, hasOlder: false }))
      .answer("History", () => [{ role: "user", content: "hi" }, { content: "no role" }]);
    setTransport(fake);
    expect(await HistoryPage(0)).toEqual({ ...page, totalTurns: 1, hasOlder: false });
    expect(await History()).toEqual([{ role: "user", content: "hi" }]);
    expect(fake.calls).toEqual([
      { op: "HistoryPage", args: [0, 60] },
      { op: "History", args: [] },
    ]);
  });
});
