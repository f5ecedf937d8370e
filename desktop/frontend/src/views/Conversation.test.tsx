import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionRuntimeView, TabMeta } from "../api/conversation";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { tabView, click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { App } from "./App";
import { RuntimeLine } from "./Conversation";

let root: HTMLElement;
let fake: FakeTransport;

function tab(runtime: Partial<SessionRuntimeView> = {}, extra: Partial<TabMeta> = {}): TabMeta {
  return tabView({ runtime: { phase: "ready", epoch: "e1", ...runtime }, ...extra });
}

beforeEach(() => {
  setLocale("en");
  fake = new FakeTransport().answer("ListTabs", () => [tab()]);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount() {
  await act(() => {
    // Every event lists the tabs again at once.
    render(<App relistMs={0} />, root);
  });
  // The page listens; the shell's events flow from now on.
  startBridge(fake);
  await act(settle);
}

// Delivers "agent:event"s for tab t1 (stamped with epoch e1 unless they say otherwise).
async function events(...list: Record<string, unknown>[]) {
  await act(() => {
    fake.emit(...list.map((e) => ["agent:event", { tabId: "t1", runtimeEpoch: "e1", ...e }]));
  });
  await act(settle);
}

async function emit(...raw: unknown[][]) {
  await act(() => {
    fake.emit(...raw);
  });
  await act(settle);
}

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const texts = (sel: string) => [...root.querySelectorAll(sel)].map((el) => el.textContent);

// Each transcript entry as "class: text".
function transcript(): string[] {
  return [...root.querySelectorAll(".transcript > *:not(.transcript-empty)")].map(
    (el) => `${el.className}: ${el.textContent.trimEnd()}`,
  );
}

async function type(text: string) {
  const box = $(".composer-input") as HTMLTextAreaElement;
  await act(() => {
    box.value = text;
    box.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function key(init: KeyboardEventInit) {
  await act(() => {
    $(".composer-input").dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
  });
  await act(settle);
}

const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

describe("events", () => {
  it("asks for the open prompts when it subscribes, and shows the active tab", async () => {
    await mount();
    // The sidebar reads its tree on its own.
    const ops = fake.ops().filter((op) => op !== "ListProjectTree");
    expect(ops.slice(0, 2).sort()).toEqual(["ListTabs", "ReplayPendingPrompts"]);
    expect($(".conversation").dataset.tabId).toBe("t1");
    expect($(".conversation-head h2").textContent).toBe("Topic");
  });

  it("keeps the order of events and drops those of another runtime epoch", async () => {
    await mount();
    await events(
      { kind: "notice", text: "one" },
      { kind: "notice", text: "stale", runtimeEpoch: "e0" },
      { kind: "notice", text: "unstamped", runtimeEpoch: undefined },
      { kind: "notice", text: "other tab", tabId: "t2" },
      { kind: "notice", text: "two" },
    );
    expect(texts(".line-notice")).toEqual(["one", "unstamped", "two"]);
    // After a rebuild only the new epoch's events count (the tab's view is not at hand).
    fake.answer("ListTabs", () => {
      throw new Error("not now");
    });
    await emit(["runtime:rebuilt", "t1", "e2"]);
    await events({ kind: "notice", text: "old runtime" }, { kind: "notice", text: "new", runtimeEpoch: "e2" });
    expect(texts(".line-notice")).toEqual(["one", "unstamped", "two", "new"]);
    // Malformed payloads change nothing.
    await emit(["agent:event", "text"], ["agent:event", { text: "no kind", tabId: "t1" }], ["agent:event"]);
    expect(texts(".line-notice")).toHaveLength(4);
  });

  it.each<[string, Record<string, unknown>[], string[]]>([
    [
      "streamed text and reasoning, then the step's whole message replacing them",
      [
        { kind: "turn_started" },
        { kind: "reasoning", text: "let me " },
        { kind: "reasoning", text: "see" },
        { kind: "text", text: "Hel" },
        { kind: "text", text: "lo" },
        { kind: "message", text: "Hello **world**", reasoning: "ignored: streamed already" },
      ],
      ["msg msg-assistant: Thinkinglet me seeHello world"],
    ],
    [
      "a tool card between two messages, by call id from dispatch to result",
      [
        { kind: "text", text: "Looking." },
        { kind: "tool_dispatch", tool: { id: "c1", name: "shell", partial: true, readOnly: false } },
        { kind: "tool_dispatch", tool: { id: "c1", name: "shell", args: '{"command":"ls -a"}', readOnly: false } },
        { kind: "tool_progress", tool: { id: "c1", name: "shell", output: "a\n", readOnly: false } },
        {
          kind: "tool_result",
          tool: { id: "c1", name: "shell", resolvedName: "run_shell", output: "a\nb", durationMs: 1500, readOnly: false },
        },
        { kind: "text", text: "Done." },
      ],
      [
        "msg msg-assistant: Looking.",
        'tool: run_shellls -aDone · 1.5 sArguments{"command":"ls -a"}Outputa\nb',
        "msg msg-assistant: Done.",
      ],
    ],
    [
      "a failed tool with its error first and a diff",
      [
        {
          kind: "tool_result",
          tool: { id: "c2", name: "edit", err: "denied", output: "more", diff: "+x", added: 1, readOnly: false },
        },
      ],
      ["tool: editFailedChanges +1 −0+xErrordenied\nmore"],
    ],
    [
      "notices, warnings, phases, guidance and retries",
      [
        { kind: "notice", text: "saved", level: "info" },
        { kind: "notice", text: "careful", detail: "why", level: "warn" },
        { kind: "phase", text: "planning", detail: "step 2" },
        { kind: "steer", text: "use tabs" },
        { kind: "retrying", text: "rate limited", retryAttempt: 2, retryMax: 5 },
        { kind: "usage", usage: { totalTokens: 5 } },
        { kind: "mcp_surface_ready" },
      ],
      [
        "line line-notice: saved",
        "line line-notice line-warn: careful\nwhy",
        "line line-phase: planning — step 2",
        "line line-steer: Guidance: use tabs",
        "line line-warn line-retry: Retrying (2 of 5) — rate limited",
      ],
    ],
    [
      "compaction running, then done in the same place",
      [
        { kind: "compaction_started", compaction: { trigger: "manual" } },
        { kind: "compaction_done", compaction: { trigger: "manual", messages: 12, summary: "short" } },
        { kind: "compaction_done", compaction: { messages: 3 } },
      ],
      ["compaction: Compacted 12 messagesshort", "compaction: Compacted 3 messages"],
    ],
    [
      "turn outcomes and errors",
      [
        { kind: "turn_done", outcome: "final_readiness", readiness: { attempts: 2, missing: ["tests", "review"] } },
        { kind: "turn_done", outcome: "recovery_paused" },
        { kind: "turn_done", err: "provider: 500" },
        { kind: "turn_done" },
      ],
      [
        "line line-warn line-outcome: The answer was held back: the final checks found items missing.testsreview",
        "line line-warn line-outcome: Paused: a recovery step waits for your decision.",
        "line line-error: Error: provider: 500",
      ],
    ],
  ])("render %s", async (_name, list, want) => {
    await mount();
    await events(...list);
    expect(transcript()).toEqual(want);
  });

  it("keeps reasoning collapsed and tool cards closed", async () => {
    await mount();
    await events(
      { kind: "reasoning", text: "hmm" },
      { kind: "tool_dispatch", tool: { id: "c", name: "read_file", args: "{}", readOnly: true } },
    );
    expect(($("details.reasoning") as HTMLDetailsElement).open).toBe(false);
    expect(($("details.tool") as HTMLDetailsElement).open).toBe(false);
    expect($("details.tool").dataset.status).toBe("running");
  });
});

describe("markdown", () => {
  it("renders Markdown and strips script, handlers and script links", async () => {
    await mount();
    await events({
      kind: "message",
      text: [
        "# Title",
        "",
        "Some `code` and **bold**.",
        "",
        "<script>window.__ran = 1</script>",
        '<img src="x" onerror="window.__ran = 2">',
        '<p onclick="window.__ran = 3">para</p>',
        "",
        "[bad](javascript:alert(1)) [good](https://example.test/a)",
      ].join("\n"),
    });
    const md = $(".markdown");
    expect(md.querySelector("h1")?.textContent).toBe("Title");
    expect(md.querySelector("strong")?.textContent).toBe("bold");
    expect(md.querySelector("code")?.textContent).toBe("code");
    expect(md.querySelectorAll("script, img, [onclick], [onerror]")).toHaveLength(0);
    const links = [...md.querySelectorAll("a")].map((a) => [a.textContent, a.getAttribute("href")]);
    expect(links).toEqual([
      ["bad", null],
      ["good", "https://example.test/a"],
    ]);
    expect((window as { __ran?: number }).__ran).toBeUndefined();
  });

  it("opens links through the shell's opener and never navigates the page", async () => {
    const open = vi.spyOn(window, "open").mockReturnValue(null);
    await mount();
    await events({ kind: "message", text: "[site](https://example.test/) [mail](mailto:a@b.test)" });
    const [site, mail] = [...root.querySelectorAll(".markdown a")];
    for (const a of [site, mail]) {
      const e = new MouseEvent("click", { bubbles: true, cancelable: true });
      await act(() => {
        a?.dispatchEvent(e);
      });
      expect(e.defaultPrevented).toBe(true);
    }
    expect(open.mock.calls).toEqual([
      ["https://example.test/", "_blank", "noopener,noreferrer"],
      ["mailto:a@b.test", "_blank", "noopener,noreferrer"],
    ]);
  });
});

describe("composer", () => {
  it("submits on Enter, keeps Shift+Enter for new lines, and shows the user's turn", async () => {
    await mount();
    await type("first line");
    await key({ key: "Enter", shiftKey: true });
    expect(callsOf("SubmitToTab")).toEqual([]);
    await type("hello\nthere");
    await key({ key: "Enter" });
    expect(callsOf("SubmitToTab")).toEqual([["t1", "hello\nthere"]]);
    expect(transcript()).toEqual(["checkpoint-turn: hello\nthere"]);
    expect(($(".composer-input") as HTMLTextAreaElement).value).toBe("");
    // Blank text is not sent.
    await type("   ");
    await key({ key: "Enter" });
    expect(callsOf("SubmitToTab")).toHaveLength(1);
  });

  it("steers and cancels while a turn runs", async () => {
    await mount();
    await events({ kind: "turn_started" });
    expect($("[data-action=send]").textContent).toBe("Guide");
    await type("use tabs");
    await key({ key: "Enter" });
    expect(callsOf("SteerForTab")).toEqual([["t1", "use tabs"]]);
    expect(callsOf("SubmitToTab")).toEqual([]);
    await click($("[data-action=cancel]"));
    expect(callsOf("CancelTab")).toEqual([["t1"]]);
    await events({ kind: "turn_done" });
    expect(root.querySelector("[data-action=cancel]")).toBeNull();
    await click($("[data-action=compact]"));
    expect(callsOf("CompactForTab")).toEqual([["t1"]]);
  });

  it("takes the running state from the tab's view until its events tell", async () => {
    fake.answer("ListTabs", () => [tab({}, { running: true })]);
    await mount();
    expect(root.querySelector("[data-action=cancel]")).not.toBeNull();
    await events({ kind: "turn_done" });
    await emit(["agent:ready", "t1"]);
    expect(root.querySelector("[data-action=cancel]")).toBeNull();
  });

  it.each([
    ["a submission", [], "SubmitToTab", "turn already running"],
    ["guidance", [{ kind: "turn_started" }], "SteerForTab", "the turn ended before guidance could be applied"],
  ])("shows the refusal of %s near the box and keeps the text", async (_n, before, op, refusal) => {
    fake.answer(op, () => {
      throw new Error(refusal);
    });
    await mount();
    await events(...before);
    await type("keep me");
    await key({ key: "Enter" });
    expect($(".composer-refusal").textContent).toBe(refusal);
    expect(($(".composer-input") as HTMLTextAreaElement).value).toBe("keep me");
    // A refused submission leaves no user turn behind.
    expect(texts(".msg-user")).toEqual([]);
    fake.answers.delete(op);
    await key({ key: "Enter" });
    expect(root.querySelector(".composer-refusal")).toBeNull();
  });
});

describe("prompt cards", () => {
  const approval = { id: "a1", tool: "shell", subject: "rm -rf build", reason: "cleans" };

  it.each<[string, string, unknown[]]>([
    ["once", "once", [true, false, false]],
    ["session", "session", [true, true, false]],
    ["always", "always", [true, true, true]],
    ["deny", "deny", [false, false, false]],
  ])("answer an approval %s and leave", async (_n, button, flags) => {
    await mount();
    await events({ kind: "approval_request", approval });
    // A replay of the same prompt does not add a second card.
    await events({ kind: "approval_request", approval });
    expect(root.querySelectorAll(".card-approval")).toHaveLength(1);
    expect($(".card-approval h3").textContent).toBe("Allow shell?");
    await click($(`.card-approval [data-answer=${button}]`));
    expect(callsOf("ApproveTab")).toEqual([["t1", "a1", ...flags]]);
    expect(root.querySelector(".card-approval")).toBeNull();
  });

  it("offers only once and deny for a fresh approval", async () => {
    await mount();
    await events({ kind: "approval_request", approval: { ...approval, fresh: true } });
    expect([...root.querySelectorAll(".card-approval button")].map((b) => (b as HTMLElement).dataset.answer)).toEqual([
      "once",
      "deny",
    ]);
  });

  it("keeps a card whose answer failed, shows why and replays the open prompts", async () => {
    fake.answer("ApproveTab", () => {
      throw new Error("no active session");
    });
    await mount();
    await events({ kind: "approval_request", approval });
    fake.calls = [];
    await click($(".card-approval [data-answer=once]"));
    expect(fake.ops()).toEqual(["ApproveTab", "ReplayPendingPrompts"]);
    expect($(".card-approval .card-error").textContent).toContain("no active session");
    expect(($(".card-approval [data-answer=once]") as HTMLButtonElement).disabled).toBe(false);
  });

  it("decides a recovery step with a note", async () => {
    await mount();
    const recovery = {
      id: "r1",
      tool: "",
      subject: "",
      kind: "recovery",
      recovery: { failed_tool: "shell", failed_summary: "exit 1", diagnosis: "typo", can_grant_task: true },
    };
    await events({ kind: "approval_request", approval: recovery });
    expect($(".card-recovery pre").textContent).toBe("shell failed: exit 1\ntypo");
    const note = $(".card-recovery input") as HTMLInputElement;
    await act(() => {
      note.value = "  fix the path  ";
      note.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click($(".card-recovery [data-answer=continue_task]"));
    expect(callsOf("ResolveRecoveryTab")).toEqual([["t1", "r1", "continue_task", "fix the path"]]);
    expect(root.querySelector(".card-recovery")).toBeNull();
    // Without the grant the task option is not offered.
    await events({ kind: "approval_request", approval: { ...recovery, id: "r2", recovery: {} } });
    expect([...root.querySelectorAll(".card-recovery button")].map((b) => (b as HTMLElement).dataset.answer)).toEqual([
      "continue",
      "revise",
    ]);
  });

  it("answers a question with options and free text, and replays after a failure", async () => {
    let fail = true;
    fake.answer("AnswerQuestionForTab", () => {
      if (fail) throw new Error("gone");
      return null;
    });
    await mount();
    await events({
      kind: "ask_request",
      ask: {
        id: "q1",
        questions: [
          { id: "colour", header: "Colour", prompt: "Which?", options: [{ label: "red" }, { label: "blue" }] },
          { id: "extras", prompt: "Extras?", multi: true, options: [{ label: "a" }, { label: "b" }] },
        ],
      },
    });
    // A second choice of one answer replaces the first; of several, adds to them.
    for (const v of ["red", "blue", "a", "b"]) await click($(`.card-ask input[value="${v}"]`));
    const other = $('.card-ask fieldset[data-question="extras"] .card-free') as HTMLInputElement;
    await act(() => {
      other.value = "c";
      other.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await click($(".card-ask button[type=submit]"));
    const want = [
      "t1",
      "q1",
      [
        { questionId: "colour", selected: ["blue"] },
        { questionId: "extras", selected: ["a", "b", "c"] },
      ],
    ];
    expect(callsOf("AnswerQuestionForTab")).toEqual([want]);
    expect(callsOf("ReplayPendingPrompts")).toHaveLength(2);
    expect($(".card-ask .card-error").textContent).toContain("gone");
    fail = false;
    await click($(".card-ask button[type=submit]"));
    expect(callsOf("AnswerQuestionForTab")).toEqual([want, want]);
    expect(root.querySelector(".card-ask")).toBeNull();
  });
});

describe("state line", () => {
  it.each<[SessionRuntimeView, string, boolean]>([
    [{ phase: "starting", epoch: "" }, "Starting the session…", true],
    [{ phase: "ready", epoch: "e" }, "Ready", false],
    [
      {
        phase: "lease_blocked",
        epoch: "",
        issue: { code: "session_lease_held", message: "held by pid 7", retryable: true },
      },
      "held by pid 7 Kestovan will try again.",
      false,
    ],
    [
      { phase: "failed", epoch: "", issue: { code: "startup_failed", message: "no model", retryable: false } },
      "The session could not start: no model",
      false,
    ],
    [{ phase: "closing", epoch: "e" }, "Closing the session…", false],
  ])("%o", async (runtime, want, spinner) => {
    await act(() => {
      render(<RuntimeLine runtime={runtime} />, root);
    });
    expect(root.textContent).toBe(want);
    expect(root.querySelector(".spinner") !== null).toBe(spinner);
  });

  it("follows the tab's view when a runtime becomes ready", async () => {
    let view: Partial<SessionRuntimeView> = { phase: "starting", epoch: "" };
    fake.answer("ListTabs", () => [tab(view)]);
    await mount();
    expect($(".runtime-line").dataset.phase).toBe("starting");
    view = { phase: "ready", epoch: "e5" };
    await emit(["agent:ready", "t1"]);
    expect($(".runtime-line").dataset.phase).toBe("ready");
    await events({ kind: "notice", text: "old" }, { kind: "notice", text: "new", runtimeEpoch: "e5" });
    expect(texts(".line-notice")).toEqual(["new"]);
  });
});
