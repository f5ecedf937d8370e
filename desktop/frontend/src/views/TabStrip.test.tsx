import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TabMeta } from "../api/conversation";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, settle, tabView, queryIn } from "../testing";
import { App, relistIntervalMs } from "./App";

let root: HTMLElement;
let fake: FakeTransport;
// The shell's tabs, in order; the active one has active set.
let open: TabMeta[];
// The text a CloseTab or ReorderTabs call is refused with, when set.
let refusal: string | null;

function setActive(id: string) {
  open = open.map((tab) => ({ ...tab, active: tab.id === id }));
}

beforeEach(() => {
  setLocale("en");
  refusal = null;
  open = [
    tabView({ id: "t1", topicTitle: "Fix the build", scope: "project", workspaceRoot: "/src/app", workspaceName: "app" }),
    tabView({ id: "t2", topicTitle: "", label: "Notes", active: false, running: true }),
    tabView({ id: "t3", topicTitle: "Plan", active: false, projectColor: "#336699", runtime: { phase: "starting", epoch: "" }, ready: false }),
  ];
  const refuse = () => {
    if (refusal !== null) throw new Error(refusal);
  };
  fake = new FakeTransport()
    .answer("ListTabs", () => open)
    .answer("SetActiveTab", ([id]) => {
      setActive(id as string);
      return null;
    })
    .answer("ReorderTabs", ([ids]) => {
      refuse();
      const order = ids as string[];
      open = order.map((id) => open.find((tab) => tab.id === id) ?? tabView({ id }));
      return null;
    })
    .answer("CloseTab", ([id]) => {
      refuse();
      if (open.length <= 1) throw new Error("cannot close the last tab");
      open = open.filter((tab) => tab.id !== id);
      if (!open.some((tab) => tab.active)) setActive(open[0]?.id ?? "");
      return null;
    })
    .answer("EnsureBlankTab", ([scope, workspaceRoot]) => {
      const made = tabView({ id: "t9", topicTitle: "新的会话", scope: scope as string, workspaceRoot: workspaceRoot as string });
      open = [...open, made];
      setActive("t9");
      return made;
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount(props: { singleSurface?: boolean } = {}) {
  await act(() => {
    render(<App relistMs={0} {...props} />, root);
  });
  startBridge(fake);
  await act(settle);
}

async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

async function flush() {
  await act(settle);
  await act(settle);
}

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const stripIds = () => [...root.querySelectorAll<HTMLElement>(".tab")].map((el) => el.dataset.tabId);
// What the strip shows of each tab.
const stripShape = () =>
  [...root.querySelectorAll<HTMLElement>(".tab")].map(
    (el) => `${el.dataset.tabId ?? ""} ${el.className} ${el.dataset.state ?? ""} ${el.textContent}`,
  );
const callsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const listings = () => callsOf("ListTabs").length;

async function click(el: Element) {
  await act(() => {
    el.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true }));
  });
  await flush();
}

// Drags tab id from x0 to x1 (tabs are laid out 100 px wide in strip order) and lets go.
async function drag(id: string, x0: number, x1: number) {
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const i = stripIds().indexOf(this.dataset.tabId);
    return { left: i * 100, width: 100, top: 0, height: 30, right: i * 100 + 100, bottom: 30, x: i * 100, y: 0 } as DOMRect;
  });
  const at = (x: number) => ({ bubbles: true, cancelable: true, button: 0, pointerId: 1, clientX: x });
  await act(() => {
    $(`.tab[data-tab-id="${id}"] .tab-main`).dispatchEvent(new PointerEvent("pointerdown", at(x0)));
    window.dispatchEvent(new PointerEvent("pointermove", at(x0 + 2)));
    window.dispatchEvent(new PointerEvent("pointermove", at(x1)));
  });
  const during = stripIds();
  await act(() => {
    window.dispatchEvent(new PointerEvent("pointerup", at(x1)));
    // The release clicks the tab it ends on; that click activates nothing.
    $(`.tab[data-tab-id="${id}"] .tab-main`).dispatchEvent(new MouseEvent("click", { bubbles: true }));
  });
  return during;
}

describe("tab strip", () => {
  it("shows each tab's topic, workspace, state and colour, in the shell's order", async () => {
    await mount();
    expect(stripIds()).toEqual(["t1", "t2", "t3"]);
    const tab = (id: string) => $(`.tab[data-tab-id="${id}"]`);
    expect(tab("t1").querySelector(".tab-title")?.textContent).toBe("Fix the build");
    expect(tab("t1").querySelector(".tab-workspace")?.textContent).toBe("app");
    expect(tab("t1").className).toContain("tab-active");
    expect(tab("t1").querySelector("[role=tab]")?.getAttribute("aria-selected")).toBe("true");
    // No topic title: the label.
    expect(tab("t2").querySelector(".tab-title")?.textContent).toBe("Notes");
    expect(tab("t2").dataset.state).toBe("running");
    expect(tab("t3").dataset.state).toBe("starting");
    expect(tab("t3").style.getPropertyValue("--tab-color")).toBe("#336699");
    expect(tab("t1").style.getPropertyValue("--tab-color")).toBe("");
    expect($(".conversation").dataset.tabId).toBe("t1");
  });

  it.each<[Partial<TabMeta>, string]>([
    [{ runtime: { phase: "ready", epoch: "e" }, ready: true }, "ready"],
    [{ runtime: { phase: "ready", epoch: "e" }, ready: false }, "starting"],
    [{ runtime: { phase: "lease_blocked", epoch: "" } }, "blocked"],
    [{ runtime: { phase: "failed", epoch: "" } }, "failed"],
    [{ runtime: { phase: "closing", epoch: "e" } }, "closing"],
    [{ runtime: { phase: "starting", epoch: "" }, running: true }, "running"],
  ])("marks a tab %o as %s", async (view, state) => {
    open = [tabView(view)];
    await mount();
    expect($(".tab").dataset.state).toBe(state);
  });

  it("paints only plain colour values", async () => {
    open = [tabView({ projectColor: "red; background: url(x)" })];
    await mount();
    expect($(".tab").style.getPropertyValue("--tab-color")).toBe("");
  });

  it("activates a clicked tab and shows its conversation once the shell says so", async () => {
    await mount();
    await click($('.tab[data-tab-id="t3"] .tab-main'));
    expect(callsOf("SetActiveTab")).toEqual([["t3"]]);
    expect($(".conversation").dataset.tabId).toBe("t3");
    // The active tab is not activated again.
    await click($('.tab[data-tab-id="t3"] .tab-main'));
    expect(callsOf("SetActiveTab")).toHaveLength(1);
  });

  it("closes a tab from its button without activating it", async () => {
    await mount();
    await click($('.tab[data-tab-id="t2"] .tab-close'));
    expect(callsOf("CloseTab")).toEqual([["t2"]]);
    expect(callsOf("SetActiveTab")).toEqual([]);
    expect(stripIds()).toEqual(["t1", "t3"]);
  });

  it.each([
    ["the last tab", () => (open = [open[0] as TabMeta]), "cannot close the last tab"],
    ["a busy tab", () => (refusal = "task still has active work"), "task still has active work"],
  ])("shows the refusal to close %s and leaves the strip as it was", async (_name, arrange, text) => {
    arrange();
    await mount();
    const before = stripShape();
    const listed = listings();
    await click($(".tab .tab-close"));
    expect($('.note[data-note="tabs"]').textContent).toContain(text);
    expect(stripShape()).toEqual(before);
    // Listed again: the strip shows what the shell has.
    expect(listings()).toBeGreaterThan(listed);
    // A later operation that goes through takes the refusal away.
    refusal = null;
    open = [...open, tabView({ id: "t7", active: false })];
    await act(() => {
      fake.emit(["agent:ready", "t7"]);
    });
    await flush();
    await click($('.tab[data-tab-id="t7"] .tab-close'));
    expect(root.querySelector('.note[data-note="tabs"]')).toBeNull();
  });

  it("moves a dragged tab and sends the whole new order", async () => {
    await mount();
    // t2 from its middle to beyond t3's middle.
    const during = await drag("t2", 150, 260);
    expect(during).toEqual(["t1", "t3", "t2"]);
    await flush();
    expect(callsOf("ReorderTabs")).toEqual([[["t1", "t3", "t2"]]]);
    expect(callsOf("SetActiveTab")).toEqual([]);
    expect(stripIds()).toEqual(["t1", "t3", "t2"]);
    // A press that does not move far is a click, not a drag.
    await drag("t2", 50, 52);
    await flush();
    expect(callsOf("ReorderTabs")).toHaveLength(1);
  });

  it("puts a refused reorder back and shows the refusal", async () => {
    refusal = "tab order length mismatch";
    await mount();
    await drag("t3", 250, 10);
    await flush();
    expect(callsOf("ReorderTabs")).toEqual([[["t3", "t1", "t2"]]]);
    expect(stripIds()).toEqual(["t1", "t2", "t3"]);
    expect($('.note[data-note="tabs"]').textContent).toContain("tab order length mismatch");
  });

  it("opens a blank tab in the active tab's workspace from +", async () => {
    await mount();
    await click($(".tabstrip-new"));
    expect(callsOf("EnsureBlankTab")).toEqual([["project", "/src/app"]]);
    expect(stripIds()).toEqual(["t1", "t2", "t3", "t9"]);
    expect($(".conversation").dataset.tabId).toBe("t9");
  });

  it("shows only the active tab when the layout keeps one, and + keeps one too", async () => {
    setActive("t2");
    fake.answer("EnsureBlankSurface", () => tabView({ id: "t9" }));
    await mount({ singleSurface: true });
    expect(stripIds()).toEqual(["t2"]);
    await click($(".tabstrip-new"));
    expect(callsOf("EnsureBlankSurface")).toEqual([["global", "/home/u/.kestovan/global-workspace"]]);
    expect(callsOf("EnsureBlankTab")).toEqual([]);
  });

  it("lists the tabs again at most once per interval when events come in bursts", async () => {
    vi.useFakeTimers();
    try {
      await act(() => {
        render(<App />, root);
      });
      startBridge(fake);
      await advance(relistIntervalMs);
      const before = listings();
      await act(() => {
        for (let i = 0; i < 5; i++) fake.emit(["agent:ready", "t1"], ["project-tree:changed"]);
      });
      await advance(relistIntervalMs - 1);
      expect(listings()).toBe(before + 1);
      await act(() => {
        fake.emit(["project-tree:changed"]);
      });
      await advance(1);
      expect(listings()).toBe(before + 2);
      await advance(5 * relistIntervalMs);
      expect(listings()).toBe(before + 2);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("lease-blocked tab", () => {
  it("shows who holds the session and retries by activating the tab", async () => {
    const held = "session is held by pid 4242 on build-box since 2025-01-02T03:04:05Z";
    open = [
      tabView({
        runtime: { phase: "lease_blocked", epoch: "", issue: { code: "session_lease_held", message: "busy", retryable: true } },
        ready: false,
        startupErr: held,
      }),
    ];
    await mount();
    expect($(".lease-holder").textContent).toBe(held);
    const listed = listings();
    open = [tabView()];
    await click($(".lease-retry"));
    expect(callsOf("SetActiveTab")).toEqual([["t1"]]);
    expect(listings()).toBeGreaterThan(listed);
    expect(root.querySelector(".lease-blocked")).toBeNull();
    expect($(".runtime-line").dataset.phase).toBe("ready");
  });

  it.each<[string, string | undefined, Record<string, unknown>, string]>([
    ["an error that names the process", "held by pid 42", { holderPid: 42, holderHost: "box" }, "held by pid 42"],
    ["the issue's process", "busy", { holderPid: 42 }, "busy Held by process 42."],
    ["its process and host", "busy", { holderPid: 42, holderHost: "box" }, "busy Held by process 42 on box."],
    [
      "its process, host and time",
      undefined,
      { holderPid: 42, holderHost: "box", acquiredAt: "2025-01-02T03:04:05Z" },
      "in use Held by process 42 on box since 2025-01-02T03:04:05Z.",
    ],
    ["no holder", "busy", {}, "busy"],
  ])("names %s", async (_name, startupErr, holder, want) => {
    const issue = { code: "session_lease_held", message: "in use", retryable: true, ...holder };
    open = [tabView({ runtime: { phase: "lease_blocked", epoch: "", issue }, ready: false })];
    if (startupErr !== undefined) open = [{ ...(open[0] as TabMeta), startupErr }];
    await mount();
    expect($(".lease-holder").textContent).toBe(want);
  });
});

describe("recovery notices", () => {
  it.each<[string, unknown, string]>([
    ["session:recovered", { recoveryPath: "/s/r.jsonl" }, "The session was recovered into a new branch."],
    ["session:recovered", { recoveryPath: "/s/r.jsonl", topicTitle: "Fix" }, "“Fix” was recovered into a new branch."],
    ["session:recovered", { recoveryPath: "/s/r.jsonl", existing: true }, "its existing recovery branch"],
    ["session:recovery-failed", { reason: "lease_held" }, "another window holds it"],
    ["session:recovery-failed", { reason: "lease_unavailable" }, "it could not be locked"],
    ["session:recovery-failed", {}, "it could not be locked"],
  ])("%s %o", async (name, payload, text) => {
    await mount();
    await act(() => {
      fake.emit([name, payload]);
    });
    await flush();
    expect($('.note[data-note="recovery"]').textContent).toContain(text);
    await click($('.note[data-note="recovery"] .note-dismiss'));
    expect(root.querySelector(".note")).toBeNull();
  });
});

describe("sidebar in the shell", () => {
  const topicTree = [
    {
      key: "project_/src/app",
      kind: "project",
      label: "app",
      root: "/src/app",
      children: [{ key: "topic_t5", kind: "topic", label: "Docs", root: "/src/app", topicId: "t5" }],
    },
  ];

  it.each<[boolean, string, unknown[]]>([
    [false, "OpenProjectTab", ["/src/app", "t5"]],
    [true, "ActivateTopic", ["project", "/src/app", "t5", ""]],
  ])("opens a topic (single surface %s) through %s and lists the tabs again", async (single, op, args) => {
    fake.answer("ListProjectTree", () => topicTree).answer(op, () => tabView({ id: "t5" }));
    await mount({ singleSurface: single });
    const before = listings();
    await click($('[data-node-key="topic_t5"] .node-open'));
    expect(callsOf(op)).toEqual([args]);
    expect(callsOf("OpenTopicSession")).toEqual([]);
    expect(listings()).toBe(before + 1);
  });

  it("opens a global topic through OpenGlobalTab and a session row through OpenTopicSession", async () => {
    const tree = [
      {
        key: "global_folder",
        kind: "global_folder",
        label: "Global",
        children: [
          {
            key: "global_topic_g1",
            kind: "global_topic",
            label: "Notes",
            topicId: "g1",
            children: [
              {
                key: "global_session_0123456789abcdef",
                kind: "global_session",
                label: "One",
                topicId: "g1",
                sessionPath: "/s/a.jsonl",
              },
            ],
          },
        ],
      },
    ];
    fake
      .answer("ListProjectTree", () => tree)
      .answer("OpenGlobalTab", () => tabView({ id: "g1" }))
      .answer("OpenTopicSession", () => tabView({ id: "g1" }));
    await mount();
    await click($('[data-node-key="global_topic_g1"] .node-open'));
    expect(callsOf("OpenGlobalTab")).toEqual([["g1"]]);
    await click($('[data-node-key="global_session_0123456789abcdef"] .node-open'));
    expect(callsOf("OpenTopicSession")).toEqual([["global", "", "g1", "/s/a.jsonl"]]);
  });

  it("marks a tab a chat drives, and the tree rows of what it shows, once the shell says so", async () => {
    const session = (id: string) => ({
      key: `global_session_${id}`,
      kind: "global_session",
      label: id,
      topicId: "topic_1",
      sessionPath: `/s/${id}.jsonl`,
    });
    fake.answer("ListProjectTree", () => [
      {
        key: "project_/src/app",
        kind: "project",
        label: "app",
        root: "/src/app",
        children: [{ key: "topic_p", kind: "topic", label: "Build", root: "/src/app", topicId: "topic_1" }],
      },
      {
        key: "global_folder",
        kind: "global_folder",
        label: "Global",
        children: [
          { key: "topic_g", kind: "global_topic", label: "Notes", topicId: "topic_1", children: [session("a"), session("b")] },
        ],
      },
    ]);
    // The tabs and tree rows that carry the mark, in page order.
    const marked = () =>
      [...root.querySelectorAll('[data-testid="tab-remote-controlled"]')].map((el) => {
        const owner = el.closest<HTMLElement>("[data-tab-id], [data-node-key]");
        return owner?.dataset.tabId ?? owner?.dataset.nodeKey;
      });
    const takeOver = async (held: boolean) => {
      open = open.map((tab) => (tab.id === "t2" ? { ...tab, sessionPath: "/s/b.jsonl", remoteControlled: held } : tab));
      await act(() => {
        fake.emit(["project-tree:changed"]);
      });
      await flush();
    };
    await mount();
    expect(marked()).toEqual([]);

    // The global tab t2 shows session b of its topic; the project topic with the same id is
    // another topic.
    await takeOver(true);
    expect(marked()).toEqual(["t2", "topic_g", "global_session_b"]);
    expect($('.tab[data-tab-id="t2"] [data-testid="tab-remote-controlled"]').title).toBe("Driven from a chat");

    await takeOver(false);
    expect(marked()).toEqual([]);
  });

  it("shows the text of a topic the shell would not open", async () => {
    fake.answer("ListProjectTree", () => topicTree).answer("OpenProjectTab", () => {
      throw new Error("tab is not ready");
    });
    await mount();
    await click($('[data-node-key="topic_t5"] .node-open'));
    expect($('[data-note="tabs"]').textContent).toContain("tab is not ready");
  });
});
