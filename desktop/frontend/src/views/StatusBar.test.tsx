import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TabMeta } from "../api/conversation";
import { startBridge, setTransport } from "../bridge";
import { ConversationStore } from "../conversation/store";
import { setLocale } from "../i18n";
import { tabView, click, contextRecord, dropTestRoot, FakeTransport, metaRecord, newTestRoot, queryIn, settle } from "../testing";
import { StatusBar } from "./StatusBar";

let root: HTMLElement;
let fake: FakeTransport;
let store: ConversationStore;

const models = [
  { ref: "orca/large", provider: "orca", model: "large", current: true },
  { ref: "orca/small", provider: "orca", model: "small", current: false },
];
const effort = { supported: true, current: "high", default: "auto", levels: ["auto", "low", "high"] };
const jobs = [{ id: "j1", kind: "shell", label: "npm test", status: "running", startedAt: 1 }];

function answerAll(f: FakeTransport) {
  return f
    .answer("MetaForTab", () => metaRecord)
    .answer("ContextUsageForTab", () => contextRecord)
    .answer("JobsForTab", () => jobs)
    .answer("ModelsForTab", () => models)
    .answer("EffortForTab", () => effort)
    .answer("BalanceForTab", () => ({ available: true, display: "¥12.50" }));
}

beforeEach(() => {
  setLocale("en");
  fake = answerAll(new FakeTransport());
  setTransport(fake);
  startBridge(fake);
  store = new ConversationStore();
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
  vi.useRealTimers();
});

async function mount(tab: TabMeta = tabView(), refreshMs = 0) {
  await act(() => {
    render(<StatusBar store={store} tab={tab} refreshMs={refreshMs} />, root);
  });
  await act(settle);
}

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const text = (sel: string) => $(sel).textContent;
const count = (op: string) => fake.calls.filter((c) => c.op === op).length;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function pick(picker: string, value: string) {
  await click($(`[data-picker="${picker}"] .picker-button`));
  await click($(`[data-picker="${picker}"] .picker-option[data-value="${value}"]`));
}

async function emit(...raw: unknown[][]) {
  await act(() => {
    fake.emit(...raw);
  });
  await act(settle);
}

describe("status bar", () => {
  it("shows the tab's figures from its records", async () => {
    await mount();
    expect(argsOf("MetaForTab")).toEqual([["t1"]]);
    expect(text('[data-picker="model"] .picker-button')).toBe("orca/large");
    expect(text('[data-picker="effort"] .picker-button')).toBe("high");
    expect(text('[data-picker="token-mode"] .picker-button')).toBe("Economy");
    // Plan collaboration with the "yolo" approval mode.
    expect(text('[data-picker="mode"] .picker-button')).toBe("Plan, auto-run");
    expect(text('[data-picker="approval"] .picker-button')).toBe("Allow all");
    expect(text(".status-context")).toBe("12.3k / 128k · 10%");
    expect(text(".status-cost")).toBe("0.0123 USD");
    expect(text(".status-balance")).toBe("¥12.50");
    expect(text(".status-jobs")).toBe("Jobs: 1");
    expect(text(".status-goal")).toBe("Goal: ship it");
    expect($(".status-goal").dataset.goalStatus).toBe("running");

    // The model list marks the current model.
    await click($('[data-picker="model"] .picker-button'));
    const marked = [...root.querySelectorAll('[data-picker="model"] .picker-option')].map((el) => [
      el.getAttribute("data-value"),
      el.getAttribute("aria-selected"),
    ]);
    expect(marked).toEqual([
      ["orca/large", "true"],
      ["orca/small", "false"],
    ]);
  });

  it("shows an effort it cannot change as auto, disabled, and no balance when there is none", async () => {
    fake
      .answer("EffortForTab", () => ({ supported: false, current: "auto", default: "", levels: [] }))
      .answer("BalanceForTab", () => ({ available: false, display: "" }))
      .answer("ContextUsageForTab", () => ({ used: 0, window: 0, sessionTokens: 0 }));
    await mount();
    const button = $('[data-picker="effort"] .picker-button') as HTMLButtonElement;
    expect([button.textContent, button.disabled]).toEqual(["auto", true]);
    expect(root.querySelector(".status-balance")).toBeNull();
    expect(root.querySelector(".status-cost")).toBeNull();
    expect(text(".status-context")).toBe("0 / 0");
    // Without a model list the model picker names itself and cannot open.
    fake.answer("ModelsForTab", () => []);
    await mount(tabView({ id: "t2" }));
    const model = $('[data-picker="model"] .picker-button') as HTMLButtonElement;
    expect([model.textContent, model.disabled]).toEqual(["Model", true]);
  });

  it.each<[string, string, string, unknown[]]>([
    ["model", "orca/small", "SetModelForTab", ["t1", "orca/small"]],
    ["effort", "low", "SetEffortForTab", ["t1", "low"]],
    ["token-mode", "delivery", "SetTokenModeForTab", ["t1", "delivery"]],
    ["mode", "normal", "SetModeForTab", ["t1", "normal"]],
    ["approval", "ask", "SetToolApprovalModeForTab", ["t1", "ask"]],
  ])("a refused %s switch keeps the value and shows the refusal", async (picker, value, op, args) => {
    const before = () => text(`[data-picker="${picker}"] .picker-button`);
    fake.answer(op, () => {
      throw new Error("cannot change while a turn is running");
    });
    await mount();
    const was = before();
    await pick(picker, value);
    expect(argsOf(op)).toEqual([args]);
    expect(before()).toBe(was);
    expect($(`[data-picker="${picker}"]`).dataset.value).not.toBe(value);
    expect(text(`[data-picker="${picker}"] .picker-error`)).toBe("cannot change while a turn is running");
    // The next choice that goes through takes the refusal away.
    fake.answer(op, () => (op.startsWith("SetMode") || op.startsWith("SetTool") ? [] : null));
    await pick(picker, value);
    expect(root.querySelector(`[data-picker="${picker}"] .picker-error`)).toBeNull();
  });

  it("shows the chosen model while the switch runs and what the shell has once it is done", async () => {
    let finish: () => void = () => {};
    const transport = fake;
    const send = transport.send.bind(transport);
    vi.spyOn(transport, "send").mockImplementation((json: string) => {
      if (!json.includes('"SetModelForTab"')) return send(json);
      void send(json);
      return new Promise((resolve) => {
        finish = () => {
          resolve("null");
        };
      });
    });
    await mount();
    await pick("model", "orca/small");
    expect($('[data-picker="model"]').dataset.value).toBe("orca/small");
    expect(($('[data-picker="model"] .picker-button') as HTMLButtonElement).disabled).toBe(true);
    const asked = count("ModelsForTab");
    fake.answer("ModelsForTab", () => models.map((m) => ({ ...m, current: m.ref === "orca/small" })));
    await act(() => {
      finish();
    });
    await act(settle);
    // Everything is read again after a switch.
    expect(count("ModelsForTab")).toBe(asked + 1);
    expect(text('[data-picker="model"] .picker-button')).toBe("orca/small");
  });

  it("takes away the prompts of the approvals a mode change answered", async () => {
    store.receive({ tabId: "t1", kind: "approval_request", approval: { id: "a1", tool: "bash" } });
    store.receive({ tabId: "t1", kind: "approval_request", approval: { id: "a2", tool: "bash" } });
    fake.answer("SetToolApprovalModeForTab", () => ["a1"]);
    await mount();
    await pick("approval", "auto");
    expect(store.get("t1").approvals.map((a) => a.id)).toEqual(["a2"]);
  });
});

describe("status refresh", () => {
  it("folds the turn's usage reports into one refresh of the live figures", async () => {
    vi.useFakeTimers();
    await mount(tabView(), 250);
    const start = { meta: count("MetaForTab"), models: count("ModelsForTab") };
    expect(start).toEqual({ meta: 1, models: 1 });
    const ev = (kind: string, tabId = "t1") => ["agent:event", { tabId, runtimeEpoch: "e1", kind }];
    // The first report refreshes at once; the rest of the burst in one more refresh.
    await emit(ev("usage"), ev("usage"), ev("turn_done"), ev("text"), ev("usage", "t2"));
    expect(count("MetaForTab")).toBe(2);
    await emit(ev("usage"), ev("turn_done"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(249);
    });
    expect(count("MetaForTab")).toBe(2);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    await act(settle);
    expect([count("MetaForTab"), count("ContextUsageForTab"), count("JobsForTab")]).toEqual([3, 3, 3]);
    // Events of other kinds and of other tabs ask for nothing.
    await emit(ev("text"), ev("turn_done", "t2"));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1000);
    });
    expect(count("MetaForTab")).toBe(3);
    // The live figures only: the model list stays.
    expect(count("ModelsForTab")).toBe(1);
  });

  it("reads everything again when the tab's runtime is rebuilt or another tab shows", async () => {
    await mount();
    await emit(["runtime:rebuilt", "t2", "e9"]);
    expect(count("ModelsForTab")).toBe(1);
    await emit(["runtime:rebuilt", "t1", "e2"]);
    expect([count("ModelsForTab"), count("EffortForTab"), count("MetaForTab")]).toEqual([2, 2, 2]);
    await mount(tabView({ id: "t2" }));
    expect(argsOf("MetaForTab").at(-1)).toEqual(["t2"]);
    expect(argsOf("ModelsForTab").at(-1)).toEqual(["t2"]);
  });

  it("keeps only the latest answer when an older one comes late", async () => {
    const pending: ((v: string) => void)[] = [];
    const send = fake.send.bind(fake);
    vi.spyOn(fake, "send").mockImplementation((json: string) => {
      if (!json.includes('"JobsForTab"')) return send(json);
      void send(json);
      return new Promise((resolve) => pending.push(resolve));
    });
    await mount();
    await emit(["agent:event", { tabId: "t1", kind: "turn_done" }]);
    expect(pending).toHaveLength(2);
    await act(() => {
      pending[1]?.(JSON.stringify([]));
    });
    await act(settle);
    await act(() => {
      pending[0]?.(JSON.stringify(jobs));
    });
    await act(settle);
    expect(text(".status-jobs")).toBe("Jobs: 0");
  });
});

describe("status panels", () => {
  it("asks before clearing, then empties the transcript", async () => {
    store.addUserTurn("t1", "old question");
    await mount();
    await click($('[data-action="clear-session"]'));
    expect(count("ClearSessionForTab")).toBe(0);
    await click($('[data-action="clear-keep"]'));
    expect(root.querySelector(".confirm-clear")).toBeNull();
    await click($('[data-action="clear-session"]'));
    await click($('[data-action="clear-confirm"]'));
    expect(argsOf("ClearSessionForTab")).toEqual([["t1"]]);
    expect(store.get("t1").items).toEqual([]);
    expect(root.querySelector(".confirm-clear")).toBeNull();
  });

  it("shows a refused new session and keeps the transcript", async () => {
    store.addUserTurn("t1", "question");
    fake.answer("NewSessionForTab", () => {
      throw new Error("cannot start a new session while a turn is running");
    });
    await mount();
    await click($('[data-action="new-session"]'));
    expect(text(".session-error")).toBe("cannot start a new session while a turn is running");
    expect(store.get("t1").items).toHaveLength(1);
  });

  it("lists the jobs and stops one", async () => {
    fake.answer("CancelJobForTab", () => true);
    await mount();
    await click($(".status-jobs"));
    expect(text('.job[data-job-id="j1"] .job-label')).toBe("npm test");
    const before = count("JobsForTab");
    fake.answer("JobsForTab", () => []);
    await click($('.job[data-job-id="j1"] .job-cancel'));
    expect(argsOf("CancelJobForTab")).toEqual([["t1", "j1"]]);
    expect(count("JobsForTab")).toBe(before + 1);
    await act(settle);
    expect(text(".jobs-empty")).toBe("No background jobs are running.");
  });

  it("sets, clears and resumes the goal", async () => {
    fake.answer("MetaForTab", () => ({ ...metaRecord, goalStatus: "blocked" }));
    fake.answer("ResumeGoalForTab", () => false);
    await mount();
    await click($(".status-goal"));
    expect(text(".goal-current")).toBe("ship it · blocked");
    await click($('[data-action="goal-resume"]'));
    expect(argsOf("ResumeGoalForTab")).toEqual([["t1"]]);
    expect(text(".goal-error")).toBe("The goal could not be resumed.");
    const input = $(".goal-input") as HTMLInputElement;
    await act(() => {
      input.value = "write the docs";
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(() => {
      input.form?.dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    await act(settle);
    await click($('[data-action="goal-clear"]'));
    expect(argsOf("SetGoalForTab")).toEqual([["t1", "write the docs"]]);
    expect(argsOf("ClearGoalForTab")).toEqual([["t1"]]);
  });

  it("shows the context panel with the per-source table", async () => {
    await mount();
    await click($(".status-context"));
    const rows = [...root.querySelectorAll(".context-panel .context-row")].map((r) => [
      r.getAttribute("data-row"),
      r.querySelector("dd")?.textContent,
    ]);
    expect(rows).toEqual([
      ["used", "12.3k / 128k (10%)"],
      ["session", "40k"],
      ["cache", "3k hit, 1k missed (75%)"],
      ["cost", "0.0123 USD"],
      ["compact", "80%"],
    ]);
    const row = root.querySelectorAll('.context-sources tr[data-source="executor"] > *');
    const cells = [...row].map((c) => c.textContent);
    expect(cells).toEqual(["executor", "4", "30k", "2k", "3k", "1k", "0.0123 USD"]);
  });
});
