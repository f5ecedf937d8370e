import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readCheckpoint, type CheckpointMeta } from "../api/checkpoints";
import type { TabMeta } from "../api/conversation";
import type { HistoryMessage } from "../api/history";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle, tabView } from "../testing";
import { App } from "./App";
import { filesLine } from "./Checkpoints";

let root: HTMLElement;
let fake: FakeTransport;
let tab: TabMeta;
let checkpoints: CheckpointMeta[];

const checkpoint = (turn: number, extra: Partial<CheckpointMeta> = {}): CheckpointMeta => ({
  turn,
  prompt: `p${String(turn)}`,
  files: [],
  fileCount: 0,
  filesTruncated: false,
  turnFileCount: 0,
  time: 1,
  canCode: false,
  canConversation: true,
  ...extra,
});

// Two checkpointed user turns (3 and 7) and one without a checkpoint; a tool call of turn 3.
const messages: HistoryMessage[] = [
  { role: "user", content: "first", checkpointTurn: 3 },
  {
    role: "assistant",
    content: "",
    toolCalls: [{ id: "c1", name: "edit_file", subject: "a.ts", argumentsArchived: true }],
  },
  { role: "tool", content: "", toolCallId: "c1", toolName: "edit_file", toolResultArchived: true },
  { role: "user", content: "second", checkpointTurn: 7 },
  { role: "user", content: "third" },
];

beforeEach(() => {
  setLocale("en");
  tab = tabView();
  checkpoints = [
    checkpoint(3, {
      files: [`${tab.workspaceRoot}/a.ts`, `${tab.workspaceRoot}/b.ts`],
      fileCount: 5,
      filesTruncated: true,
      canCode: true,
    }),
    checkpoint(7, { canConversation: false }),
  ];
  fake = new FakeTransport()
    .answer("ListTabs", () => [tab])
    .answer("HistoryPageForTab", () => ({
      messages,
      startTurn: 0,
      endTurn: 3,
      totalTurns: 3,
      hasOlder: false,
    }))
    .answer("CheckpointsForTab", () => checkpoints);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mount() {
  await mountWithBridge(<App relistMs={0} />, root, fake, 2);
}

async function openMenu(turn: number) {
  await click(queryIn($(`[data-checkpoint-turn="${String(turn)}"]`), "[data-checkpoint-menu]"));
  await act(settle);
}

// Each item of the open menu as [id, enabled].
const menuItems = () =>
  [...root.querySelectorAll<HTMLButtonElement>('.menu[data-menu="checkpoint"] [data-item]')].map(
    (b) => [b.dataset.item, !b.disabled],
  );
const item = (id: string) => $(`.menu [data-item="${id}"]`);
const note = () => root.querySelector<HTMLElement>('[data-note="checkpoint"]')?.textContent ?? "";

describe("checkpoint menu", () => {
  it("is offered only on checkpointed turns, and enables what the checkpoint allows", async () => {
    await mount();
    expect(
      [...root.querySelectorAll<HTMLElement>(".history [data-checkpoint-turn]")].map((el) => [
        el.dataset.checkpointTurn,
        el.textContent,
      ]),
    ).toEqual([
      ["3", "first"],
      ["7", "second"],
    ]);
    expect(argsOf("CheckpointsForTab")).toEqual([]);
    const rows = [
      {
        turn: 3,
        items: [
          ["rewind-code", true],
          ["rewind-conversation", true],
          ["rewind-both", true],
          ["fork", true],
          ["summarize-from", true],
          ["summarize-up-to", true],
        ],
        files: "A code rewind restores: a.ts, b.ts +3 more",
      },
      {
        turn: 7,
        items: [
          ["rewind-code", false],
          ["rewind-conversation", false],
          ["rewind-both", false],
          ["fork", true],
          ["summarize-from", true],
          ["summarize-up-to", true],
        ],
        files: null,
      },
    ];
    for (const row of rows) {
      await openMenu(row.turn);
      expect(menuItems()).toEqual(row.items);
      expect(root.querySelector("[data-checkpoint-files]")?.textContent ?? null).toBe(row.files);
      // The focus is on the first item that can be chosen.
      expect((document.activeElement as HTMLElement).dataset.item).toBe(row.turn === 3 ? "rewind-code" : "fork");
      await act(() => {
        document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
      });
    }
    expect(argsOf("CheckpointsForTab")).toEqual([["t1"], ["t1"]]);
  });

  it("calls each action with the tab and the turn, and shows a refusal as a notice", async () => {
    await mount();
    const cases: { id: string; op: string; args: unknown[]; note: string }[] = [
      { id: "rewind-code", op: "RewindForTab", args: ["t1", 3, "code"], note: "The files were restored to this turn." },
      {
        id: "rewind-conversation",
        op: "RewindForTab",
        args: ["t1", 3, "conversation"],
        note: "The conversation was rewound to this turn.",
      },
      {
        id: "rewind-both",
        op: "RewindForTab",
        args: ["t1", 3, "both"],
        note: "The files and the conversation were rewound to this turn.",
      },
      { id: "summarize-from", op: "SummarizeFromForTab", args: ["t1", 3], note: "" },
      { id: "summarize-up-to", op: "SummarizeUpToForTab", args: ["t1", 3], note: "" },
    ];
    for (const c of cases) {
      fake.calls = [];
      await act(() => {
        root.querySelector<HTMLElement>('[data-note="checkpoint"] .note-dismiss')?.click();
      });
      await openMenu(3);
      await click(item(c.id));
      await act(settle);
      expect(argsOf(c.op)).toEqual([c.args]);
      // Only a code rewind leaves the conversation as it was; the others read it again.
      expect(argsOf("HistoryPageForTab")).toHaveLength(c.id === "rewind-code" ? 0 : 1);
      expect(note().replace(/Dismiss$/, "")).toBe(c.note);
    }
    fake.answer("RewindForTab", () => {
      throw new Error("cannot rewind while a turn is running");
    });
    await openMenu(3);
    await click(item("rewind-code"));
    await act(settle);
    expect(note()).toContain("cannot rewind while a turn is running");
    expect($('[data-note="checkpoint"]').getAttribute("role")).toBe("alert");
  });

  it("forks into a new tab that the strip then shows", async () => {
    await mount();
    // A tab that was not ready forks nothing, and says so.
    fake.answer("ForkForTab", () => ({ id: "" }));
    await openMenu(7);
    await click(item("fork"));
    await act(settle);
    expect(note()).toContain("The tab is not ready yet.");
    const fork = tabView({ id: "t2", topicTitle: "Topic · fork" });
    fake.answer("ForkForTab", () => {
      tab = { ...tab, active: false };
      return fork;
    });
    fake.answer("ListTabs", () => [tab, fork]);
    const lists = argsOf("ListTabs").length;
    await openMenu(7);
    await click(item("fork"));
    await act(settle);
    await act(settle);
    expect(argsOf("ForkForTab")).toEqual([
      ["t1", 7],
      ["t1", 7],
    ]);
    expect(argsOf("ListTabs").length).toBeGreaterThan(lists);
    expect($(".conversation").dataset.tabId).toBe("t2");
  });

  it("is all off in a read-only channel tab, with the refusal's text", async () => {
    tab = tabView({ readOnly: true });
    await mount();
    await openMenu(3);
    expect(menuItems().every(([, enabled]) => enabled === false)).toBe(true);
    expect($("[data-refusal]").textContent).toBe("channel session is read-only");
    // What a code rewind would restore can still be read.
    expect($("[data-checkpoint-files]").textContent).toContain("a.ts, b.ts");
    await click(item("rewind-code"));
    expect(argsOf("RewindForTab")).toEqual([]);
  });

  it("finds a live turn's checkpoint by its place among the user turns", async () => {
    fake
      .answer("SubmitToTab", () => null)
      .answer("HistoryCheckpointTurnsForTab", () => [3, 7, -1, 9])
      .answer("CheckpointsForTab", () => [...checkpoints, checkpoint(9, { canCode: true })]);
    await mount();
    const input = $(".composer-input") as HTMLTextAreaElement;
    await act(() => {
      input.value = "fourth";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => {
      input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    });
    await act(settle);
    const live = [...root.querySelectorAll<HTMLElement>(".transcript > .checkpoint-turn")];
    expect(live.map((el) => el.textContent)).toEqual(["fourth"]);
    await click(queryIn(live[0] as HTMLElement, "[data-checkpoint-menu]"));
    await act(settle);
    expect(menuItems()[0]).toEqual(["rewind-code", true]);
    await click(item("rewind-code"));
    await act(settle);
    expect(argsOf("RewindForTab")).toEqual([["t1", 9, "code"]]);
  });

  it("says so when the turn has no checkpoint any more", async () => {
    checkpoints = [];
    await mount();
    await openMenu(3);
    expect($(".menu .menu-note").textContent).toBe("This turn has no checkpoint.");
    expect(menuItems().every(([, enabled]) => enabled === false)).toBe(true);
  });
});

describe("full tool results", () => {
  it("are read only when the reader opens them", async () => {
    fake.answer("ToolResultForTab", (args) =>
      args[1] === "c1" ? { args: '{"path":"a.ts"}', output: "Edited a.ts." } : null,
    );
    await mount();
    const card = $('[data-tool-card="c1"]');
    expect(argsOf("ToolResultForTab")).toEqual([]);
    await click(queryIn(card, ".tool-name-open"));
    await act(settle);
    expect(argsOf("ToolResultForTab")).toEqual([["t1", "c1"]]);
    expect(
      [...card.querySelectorAll(".tool-full .tool-section")].map((el) => el.textContent),
    ).toEqual(['Arguments{"path":"a.ts"}', "OutputEdited a.ts."]);
    // Closed and opened again: read again, and gone by then.
    fake.answer("ToolResultForTab", () => null);
    await click(queryIn(card, ".tool-name-open"));
    expect(card.querySelector(".tool-full")).toBeNull();
    await click(queryIn(card, ".tool-name-open"));
    await act(settle);
    expect(queryIn(card, ".tool-result-gone").textContent).toBe("The full result is no longer available.");
  });
});

describe("checkpoint records", () => {
  it("read what the shell sends and leave out entries without a turn", () => {
    const cases: [unknown, Partial<CheckpointMeta> | null][] = [
      [{ turn: 2, files: ["a"], fileCount: 1, canCode: true }, { turn: 2, files: ["a"], fileCount: 1, filesTruncated: false, canCode: true }],
      // Truncation said by the shell, or by more files than the preview holds.
      [{ turn: 0, files: ["a"], fileCount: 61 }, { fileCount: 61, filesTruncated: true }],
      [{ turn: 0, files: ["a", "b"], fileCount: 2, filesTruncated: true }, { filesTruncated: true }],
      // A count below the preview's length counts the preview.
      [{ turn: 1, files: ["a", "b", 3] }, { files: ["a", "b"], fileCount: 2, filesTruncated: false }],
      [{ turn: -1 }, null],
      [{ turn: "1" }, null],
      [null, null],
    ];
    for (const [raw, want] of cases) {
      const got = readCheckpoint(raw);
      if (want === null) expect(got).toBeNull();
      else expect(got).toMatchObject(want);
    }
  });

  it("show the previewed files and how many more a rewind restores", () => {
    expect(filesLine(checkpoint(0, { files: ["a", "b"], fileCount: 2 }))).toBe("a, b");
    expect(filesLine(checkpoint(0, { files: ["a"], fileCount: 61 }))).toBe("a +60 more");
    expect(filesLine(checkpoint(0, { files: [], fileCount: 4 }))).toBe("+4 more");
    // Relative to the workspace where below it; a folder that only starts the same is not it.
    const files = ["/w/p/a.ts", "/w/p/src/b.ts", "/w/p2/c.ts", "/elsewhere/d.ts"];
    expect(filesLine(checkpoint(0, { files, fileCount: 4 }), "/w/p/")).toBe(
      "a.ts, src/b.ts, /w/p2/c.ts, /elsewhere/d.ts",
    );
  });
});
