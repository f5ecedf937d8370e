import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HistoryMessage, HistoryPage } from "../api/history";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle, tabView } from "../testing";
import { App } from "./App";
import { readTodos } from "./History";

let root: HTMLElement;
let fake: FakeTransport;

beforeEach(() => {
  setLocale("en");
  fake = new FakeTransport().answer("ListTabs", () => [tabView()]);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  setLocale("en");
});

function answerPages(pages: Record<number, HistoryPage>) {
  fake.answer("HistoryPageForTab", (args) => pages[args[1] as number] ?? null);
}

async function mount() {
  // The tabs are listed, then the shown tab's history page is asked for.
  await mountWithBridge(<App relistMs={0} />, root, fake, 2);
}

const $ = (sel: string): HTMLElement => queryIn(root, sel);

// Each history item as "role: text".
const items = () =>
  [...root.querySelectorAll<HTMLElement>(".history [data-role]")].map(
    (el) => `${el.dataset.role ?? ""}: ${el.textContent}`,
  );

const pageOf = (messages: HistoryMessage[], extra: Partial<HistoryPage> = {}): HistoryPage => ({
  messages,
  startTurn: 0,
  endTurn: 1,
  totalTurns: 1,
  hasOlder: false,
  ...extra,
});

describe("history rendering", () => {
  const todos = JSON.stringify({
    todos: [
      { content: "Read", status: "completed" },
      { content: "Edit", status: "in_progress", activeForm: "Editing" },
      { content: "Edit a.ts", status: "pending", level: 1 },
      { content: "" },
    ],
  });
  const conversation: HistoryMessage[] = [
    { role: "system", content: "you are helpful" },
    { role: "user", content: "fix <b>it</b>", submitText: "/plan fix it", checkpointTurn: 0 },
    { role: "phase", content: "planning", detail: "step 1" },
    {
      role: "assistant",
      content: "On it. <img src=x onerror=\"window.__hist = 1\"><script>window.__hist = 2</script>",
      reasoning: "think",
      toolCalls: [
        { id: "c1", name: "edit_file", subject: "a.ts", summary: "3 -> 5 lines", added: 5, removed: 3, diff: "-a\n+b" },
        { id: "c2", name: "read_file", subject: "b.ts", summary: "12 lines", argumentsArchived: true },
        { id: "c3", name: "bash", subject: "make" },
        { id: "c4", name: "todo_write", arguments: todos },
      ],
    },
    { role: "tool", content: "", toolCallId: "c2", toolName: "read_file", toolResultArchived: true },
    { role: "tool", content: "error: exit 2", toolCallId: "c3", toolName: "bash", toolResultError: "error: exit 2" },
    { role: "tool", content: "late output", toolCallId: "gone", toolName: "grep" },
    { role: "notice", content: "↪ use tabs" },
    { role: "notice", content: "Guidance was not applied ...:\nuse spaces", code: "unapplied_steer", level: "warn" },
    { role: "notice", content: "This turn was interrupted.", code: "cancelled_turn_display", level: "info" },
    { role: "notice", content: "disk low", detail: "2 GB", level: "warn" },
    { role: "compaction", content: "", pending: true },
    { role: "compaction", content: "", messages: 12, summary: "short" },
  ];

  it("shows each kind of message, results on their cards, and no role it does not know", async () => {
    answerPages({ 0: pageOf(conversation) });
    await mount();
    expect(fake.calls.filter((c) => c.op === "HistoryPageForTab").map((c) => c.args)).toEqual([["t1", 0, 60]]);
    expect($(".history").dataset.historyTurnStart).toBe("0");
    expect(items()).toEqual([
      "user: fix <b>it</b>",
      "phase: planning — step 1",
      "assistant: ThinkingthinkOn it. \n" +
        "edit_filea.ts3 -> 5 lines+5 −3Diff-a\n+b" +
        "read_fileb.ts12 lines" +
        "bashmakeFailedErrorerror: exit 2" +
        "todo_write✓Read▸Edit○Edit a.ts",
      "tool: grepOutputlate output",
      "notice: ↪ use tabs",
      "notice: Guidance was not applied because the turn ended before it could be processed. " +
        "Send it again if it is still needed:\nuse spaces",
      "notice: This turn was interrupted. Partial output is kept for reference; only completed tool " +
        "pairs and a bounded recovery summary enter the next model turn. Inspect the workspace " +
        "before continuing or reverting changes.",
      "notice: disk low\n2 GB",
      "compaction: Compacting the conversation…",
      "compaction: Compacted 12 messagesshort",
    ]);
    const cards = [...root.querySelectorAll<HTMLElement>("[data-tool-card]")];
    expect(cards.map((c) => [c.dataset.toolCard, c.dataset.status])).toEqual([
      ["c1", undefined],
      ["c2", "done"],
      ["c3", "failed"],
      ["c4", undefined],
      ["gone", "done"],
    ]);
    expect([...root.querySelectorAll<HTMLElement>(".todo-list li")].map((li) => [li.dataset.status, li.className])).toEqual([
      ["completed", ""],
      ["in_progress", ""],
      ["pending", "todo-step"],
    ]);
    // Model text is text, or sanitised Markdown: nothing of it runs.
    expect(root.querySelectorAll(".history b, .history img, .history script")).toHaveLength(0);
    expect((window as { __hist?: number }).__hist).toBeUndefined();
    expect(root.querySelector(".transcript-empty")).toBeNull();
  });

  it("says the fixed notices in the interface's language", async () => {
    setLocale("zh-Hans");
    answerPages({ 0: pageOf(conversation.filter((m) => m.code !== undefined)) });
    await mount();
    expect(items()).toEqual([
      "notice: 引导未被采用：轮次在处理它之前已经结束。如仍需要，请重新发送：\nuse spaces",
      expect.stringMatching(/^notice: 此轮次已中断。/),
    ]);
  });

  it("reads a todo list from the call's arguments and nothing from others", () => {
    expect(readTodos('{"todos":[{"content":"a","status":"completed","level":1},{"status":"pending"},7]}')).toEqual([
      { content: "a", status: "completed", level: 1 },
    ]);
    for (const bad of ["", "not json", "[]", '{"todos":{}}', "null"]) expect(readTodos(bad)).toEqual([]);
  });
});

describe("history paging in the view", () => {
  const turns = (start: number, end: number): HistoryMessage[] =>
    Array.from({ length: end - start }, (_, i) => ({ role: "user", content: `u${String(start + i)}` }));

  // The transcript measures 100 pixels per history item; scrolling is what the view sets.
  function measure(): HTMLElement {
    const el = $(".transcript");
    let top = 0;
    Object.defineProperty(el, "scrollHeight", {
      get: () => el.querySelectorAll("[data-role]").length * 100,
    });
    Object.defineProperty(el, "clientHeight", { get: () => 300 });
    Object.defineProperty(el, "scrollTop", {
      get: () => top,
      set: (v: number) => {
        top = v;
      },
    });
    return el;
  }

  it("loads earlier messages by the button or at the top and keeps the reader's place", async () => {
    answerPages({
      0: pageOf(turns(4, 6), { startTurn: 4, endTurn: 6, totalTurns: 6, hasOlder: true }),
      4: pageOf(turns(1, 4), { startTurn: 1, endTurn: 4, totalTurns: 6, hasOlder: true }),
      1: pageOf(turns(0, 1), { startTurn: 0, endTurn: 1, totalTurns: 6, hasOlder: false }),
    });
    await mount();
    const el = measure();
    expect(items()).toEqual(["user: u4", "user: u5"]);
    expect($(".history-older").textContent).toBe("Load earlier messages");
    el.scrollTop = 20;
    await act(() => {
      $(".history-older").click();
    });
    await act(settle);
    await act(settle);
    expect(items()).toEqual(["user: u1", "user: u2", "user: u3", "user: u4", "user: u5"]);
    // Three items of 100 pixels came above: the reader still sees u4 where it was.
    expect(el.scrollTop).toBe(320);
    expect($(".history").dataset.historyTurnStart).toBe("1");
    // Scrolling to the top asks for the rest.
    el.scrollTop = 0;
    await act(() => {
      el.dispatchEvent(new Event("scroll"));
    });
    await act(settle);
    await act(settle);
    expect(items()[0]).toBe("user: u0");
    expect(el.scrollTop).toBe(100);
    expect(root.querySelector(".history-older")).toBeNull();
    expect(fake.calls.filter((c) => c.op === "HistoryPageForTab").map((c) => c.args[1])).toEqual([0, 4, 1]);
  });
});
