import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle, tabView } from "../testing";
import { App, maximisedRefreshMs } from "./App";

let root: HTMLElement;
let fake: FakeTransport;
let maximised: boolean;
let zoom: number;

beforeEach(() => {
  setLocale("en");
  maximised = false;
  zoom = 1;
  fake = new FakeTransport()
    .answer("IsMainWindowMaximised", () => maximised)
    .answer("ToggleMaximiseMainWindow", () => {
      maximised = !maximised;
      return null;
    })
    .answer("GetDesktopZoomFactor", () => zoom)
    .answer("SetDesktopZoomFactor", ([f]) => {
      zoom = f as number;
      return null;
    });
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

async function mount() {
  await act(() => {
    render(<App />, root);
  });
  await act(settle);
}

function button(label: string): HTMLButtonElement {
  const b = root.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
  if (!b) throw new Error(`no button labelled ${label}`);
  return b;
}

async function press(el: Element, type: string, init: MouseEventInit = {}) {
  await act(() => {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, ...init }));
  });
  await act(settle);
}

describe("title bar", () => {
  it("shows the name and calls the window operations from its buttons", async () => {
    await mount();
    expect(root.querySelector("[data-shell-drag]")?.textContent).toBe("Kestovan");
    fake.calls = [];
    await press(button("Minimise"), "click");
    await press(button("Close"), "click");
    expect(fake.ops()).toEqual(["MinimiseMainWindow", "CloseMainWindow"]);
  });

  it("toggles maximise from the button and by double-click, and refreshes the icon", async () => {
    await mount();
    fake.calls = [];
    await press(button("Maximise"), "click");
    expect(fake.ops()).toEqual(["ToggleMaximiseMainWindow", "IsMainWindowMaximised"]);
    expect(button("Restore").dataset.windowAction).toBe("restore");
    // Maximised windows have no resize handles.
    expect(root.querySelectorAll("[data-shell-resize]")).toHaveLength(0);
    const drag = root.querySelector("[data-shell-drag]");
    if (!drag) throw new Error("no drag area");
    await press(drag, "dblclick");
    expect(button("Maximise").dataset.windowAction).toBe("maximise");
    expect(root.querySelectorAll("[data-shell-resize]")).toHaveLength(8);
  });

  it("asks for the maximised state once a burst of resizes is over", async () => {
    vi.useFakeTimers();
    try {
      await mount();
      fake.calls = [];
      maximised = true;
      for (let i = 0; i < 5; i++) {
        window.dispatchEvent(new Event("resize"));
        await vi.advanceTimersByTimeAsync(maximisedRefreshMs - 1);
      }
      expect(fake.ops()).toEqual([]);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1);
      });
      await act(settle);
      expect(fake.ops()).toEqual(["IsMainWindowMaximised"]);
      expect(button("Restore").dataset.windowAction).toBe("restore");
    } finally {
      vi.useRealTimers();
    }
  });

  it("starts a move drag on a primary-button press of the drag area only", async () => {
    await mount();
    const drag = root.querySelector("[data-shell-drag]");
    if (!drag) throw new Error("no drag area");
    fake.calls = [];
    await press(drag, "mousedown", { button: 2 });
    await press(button("Minimise"), "mousedown", { button: 0 });
    expect(fake.ops()).toEqual([]);
    await press(drag, "mousedown", { button: 0, detail: 1 });
    // The second press of a double-click.
    await press(drag, "mousedown", { button: 0, detail: 2 });
    expect(fake.ops()).toEqual(["shell:drag"]);
  });

  it("starts a resize drag at each edge and corner", async () => {
    await mount();
    fake.calls = [];
    const handles = [...root.querySelectorAll<HTMLElement>("[data-shell-resize]")];
    for (const h of handles) await press(h, "mousedown", { button: 0 });
    await press(handles[0] ?? root, "mousedown", { button: 1 });
    expect(fake.calls).toEqual(
      ["n", "ne", "e", "se", "s", "sw", "w", "nw"].map((edge) => ({ op: "shell:resize", args: [edge] })),
    );
  });
});

describe("main area", () => {
  it("shows the workspace starting and the files dropped, including those held before ready", async () => {
    fake.held.push([["shell:files-dropped", ["/home/u/a.txt", "/home/u/说明.md"]]]);
    await mount();
    await act(() => {
      startBridge(fake);
    });
    expect(root.querySelector("[role=status]")?.textContent).toContain("Starting the workspace");
    const items = () => [...root.querySelectorAll(".dropped li")].map((li) => li.textContent);
    expect(items()).toEqual(["/home/u/a.txt", "/home/u/说明.md"]);
    expect(fake.ops()).toContain("shell:ready");
    await act(() => {
      fake.emit(["shell:files-dropped", ["/tmp/b"]], ["shell:files-dropped", "not a list"]);
    });
    expect(items()).toEqual([]);
    await act(() => {
      fake.emit(["shell:files-dropped", ["/tmp/c", 7]]);
    });
    expect(items()).toEqual(["/tmp/c"]);
  });
});

describe("resuming a saved session", () => {
  it("shows the page the switch brought in the active tab's conversation", async () => {
    const page = (content: string) => ({
      messages: [{ role: "user", content }],
      startTurn: 0,
      endTurn: 1,
      totalTurns: 1,
      hasOlder: false,
    });
    fake
      .answer("ListTabs", () => [tabView()])
      .answer("HistoryPageForTab", () => page("what the tab showed"))
      .answer("ListSessions", () => [
        { path: "/s/old.jsonl", preview: "old question", turns: 1, createdAt: 1, lastActivityAt: 1, modTime: 1, current: false, open: false },
      ])
      .answer("ResumeSessionPageForTab", () => page("old question"));
    await act(() => {
      render(<App relistMs={0} />, root);
    });
    startBridge(fake);
    // The tabs are listed, then the shown tab's history page is asked for.
    const flush = async () => {
      for (let i = 0; i < 3; i++) await act(settle);
    };
    await flush();
    const history = () => queryIn(root, ".conversation .history").textContent;
    expect(history()).toContain("what the tab showed");
    await press(queryIn(root, "[data-sessions] .sidebar-section-toggle"), "click");
    const lists = fake.ops().filter((op) => op === "ListTabs").length;
    await press(queryIn(root, '[data-session-path="/s/old.jsonl"] [data-action=resume]'), "click");
    expect(fake.calls.filter((c) => c.op === "ResumeSessionPageForTab").map((c) => c.args)).toEqual([
      ["t1", "/s/old.jsonl", 60],
    ]);
    expect(history()).toContain("old question");
    expect(history()).not.toContain("what the tab showed");
    await flush();
    expect(fake.ops().filter((op) => op === "ListTabs").length).toBeGreaterThan(lists);
  });
});

describe("zoom keys", () => {
  async function key(init: KeyboardEventInit) {
    await act(() => {
      window.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));
    });
    await act(settle);
    await act(settle);
  }

  it("step the saved factor and say it applies at the next start", async () => {
    await mount();
    await key({ key: "=", ctrlKey: true });
    await key({ key: "+", ctrlKey: true, shiftKey: true });
    expect(zoom).toBe(1.2);
    expect(root.querySelector(".note")?.textContent).toContain("Zoom 120% takes effect the next time");
    await key({ key: "0", ctrlKey: true });
    expect(zoom).toBe(1);
    zoom = 0.5;
    await key({ key: "-", ctrlKey: true });
    expect(zoom).toBe(0.5);
    const sets = fake.calls.filter((c) => c.op === "SetDesktopZoomFactor").map((c) => c.args[0]);
    expect(sets).toEqual([1.1, 1.2, 1, 0.5]);
    // Without Ctrl, or with another modifier, nothing happens.
    await key({ key: "=" });
    await key({ key: "=", ctrlKey: true, altKey: true });
    expect(fake.calls.filter((c) => c.op === "SetDesktopZoomFactor")).toHaveLength(4);
  });

  it("shows a failed save", async () => {
    fake.answer("SetDesktopZoomFactor", () => {
      throw new Error("write zoom: read-only file system");
    });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await mount();
    await key({ key: "=", ctrlKey: true });
    expect(root.querySelector(".note")?.textContent).toContain("write zoom: read-only file system");
  });
});
