import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { ChangesPanel } from "./ChangesPanel";

let root: HTMLElement;
let fake: FakeTransport;
// What WorkspaceChanges answers, and WorkspaceChangeDetail for a path (an Error is thrown).
let changes: Record<string, unknown>;
let details: Record<string, unknown>;

const hostile = `<img src=x onerror="window.pwned=1">.txt`;

beforeEach(() => {
  setLocale("en");
  changes = {
    files: [
      { path: "src/both.go", sources: ["session", "git"], gitStatus: "MM", turns: [3, 4], latestPrompt: "make it <b>fast</b>", latestTime: 1 },
      { path: "new/name.txt", oldPath: "old/name.txt", sources: ["git"], gitStatus: "R" },
      { path: hostile, sources: ["git"], gitStatus: "??" },
      { path: "notes.md", sources: ["session"], turns: [2] },
    ],
    gitAvailable: true,
    gitBranch: "main",
  };
  details = {
    "src/both.go": {
      diff: "diff --git a/src/both.go b/src/both.go\n--- a/src/both.go\n+++ b/src/both.go\n@@ -1,2 +1,2 @@\n keep\n-<script>old()</script>\n+<b>new</b>\n",
      source: "git",
      added: 1,
      removed: 1,
    },
  };
  fake = new FakeTransport()
    .answer("WorkspaceChanges", () => changes)
    .answer("WorkspaceChangeDetail", (args) => {
      const d = details[String(args[1])];
      if (d instanceof Error) throw d;
      return d ?? {};
    });
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const rows = () => [...root.querySelectorAll<HTMLElement>("[data-change-path]")];
const shownPaths = () => rows().map((el) => el.dataset.changePath);
function row(path: string): HTMLElement {
  const el = rows().find((r) => r.dataset.changePath === path);
  if (!el) throw new Error(`no row ${path}`);
  return el;
}
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mountOpen(activeKey = "t1\n/w", tabId = "t1") {
  await mountWithBridge(<ChangesPanel tabId={tabId} activeKey={activeKey} reloadMs={0} />, root, fake);
  expect(argsOf("WorkspaceChanges")).toEqual([]);
  await click($(".sidebar-section-toggle"));
}

async function show(path: string) {
  await click(queryIn(row(path), "[data-action=show-change]"));
  return $(".change-detail");
}

describe("change list", () => {
  it("lists each file with its status, previous path, sources, turns and prompt, under the branch", async () => {
    await mountOpen();
    expect(argsOf("WorkspaceChanges")).toEqual([["t1"]]);
    expect(shownPaths()).toEqual(["src/both.go", "new/name.txt", hostile, "notes.md"]);
    expect($("[data-branch]").textContent).toBe("Branch main");
    expect(root.querySelector("[data-git-unavailable]")).toBeNull();

    const both = row("src/both.go");
    expect(queryIn(both, "[data-status]").textContent).toBe("MM");
    expect([...both.querySelectorAll("[data-badge]")].map((b) => b.textContent)).toEqual(["session", "git"]);
    expect(queryIn(both, "[data-turns]").textContent).toBe("turns 3, 4");
    expect(queryIn(both, "[data-prompt]").textContent).toBe("make it <b>fast</b>");
    expect(queryIn(row("new/name.txt"), "[data-old-path]").textContent).toBe("from old/name.txt");
    expect(row("notes.md").querySelector("[data-status]")).toBeNull();

    // Names and prompts are text: nothing of them became an element.
    expect(root.querySelector("img, b, script")).toBeNull();
    expect(queryIn(row(hostile), ".change-path").textContent).toBe(hostile);
  });

  it("tells when git could not, still listing the session's files, and names a detached head", async () => {
    changes = {
      files: [{ path: "a.txt", sources: ["session"], turns: [1] }],
      gitAvailable: false,
      gitErr: "fatal: not a git repository (or any of the parent directories): .git",
    };
    await mountOpen();
    expect($("[data-git-unavailable]").textContent).toBe(
      "Git cannot tell the changes here: fatal: not a git repository (or any of the parent directories): .git",
    );
    expect(shownPaths()).toEqual(["a.txt"]);
    expect(root.querySelector("[data-branch]")).toBeNull();

    changes = { files: [], gitAvailable: true, gitBranch: "@1a2b3c4" };
    await click($("[data-action=refresh-changes]"));
    expect($("[data-branch]").textContent).toBe("Detached at 1a2b3c4");
    expect($("[data-changes-empty]").textContent).toBe("No changed files.");
    expect(root.querySelector("[data-git-unavailable]")).toBeNull();
  });

  it("reads again after a finished turn of its tab and starts over for another tab", async () => {
    await mountOpen();
    await show("src/both.go");
    await act(() => {
      fake.emit(["agent:event", { tabId: "t2", kind: "turn_done" }], ["agent:event", { tabId: "t1", kind: "text" }]);
    });
    await act(settle);
    expect(argsOf("WorkspaceChanges")).toEqual([["t1"]]);
    await act(() => {
      fake.emit(["agent:event", { tabId: "t1", kind: "turn_done" }]);
    });
    await act(settle);
    expect(argsOf("WorkspaceChanges")).toEqual([["t1"], ["t1"]]);

    await act(() => {
      render(<ChangesPanel tabId="t2" activeKey={"t2\n/other"} reloadMs={0} />, root);
    });
    await act(settle);
    expect(argsOf("WorkspaceChanges").at(-1)).toEqual(["t2"]);
    expect(root.querySelector(".change-detail")).toBeNull();
  });

  it("moves the focus between rows with the arrow keys", async () => {
    await mountOpen();
    const buttons = [...root.querySelectorAll<HTMLElement>("[data-action=show-change]")];
    buttons[0]?.focus();
    const press = (key: string) => {
      void act(() => {
        document.activeElement?.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
      });
    };
    press("ArrowDown");
    expect(document.activeElement).toBe(buttons[1]);
    press("End");
    expect(document.activeElement).toBe(buttons[3]);
    press("ArrowDown");
    expect(document.activeElement).toBe(buttons[3]);
    press("Home");
    press("ArrowUp");
    expect(document.activeElement).toBe(buttons[0]);
  });
});

describe("change detail", () => {
  it("shows the diff as text with added and removed lines styled, and the counts", async () => {
    await mountOpen();
    const pane = await show("src/both.go");
    expect(argsOf("WorkspaceChangeDetail")).toEqual([["t1", "src/both.go"]]);
    expect(row("src/both.go").classList.contains("file-selected")).toBe(true);
    expect(queryIn(pane, "[data-counts]").textContent).toBe("+1 −1");
    const lines = [...pane.querySelectorAll<HTMLElement>(".diff-line")].map((l) => `${l.dataset.line ?? ""} ${l.textContent}`);
    expect(lines).toEqual([
      "meta diff --git a/src/both.go b/src/both.go\n",
      "meta --- a/src/both.go\n",
      "meta +++ b/src/both.go\n",
      "hunk @@ -1,2 +1,2 @@\n",
      "context  keep\n",
      "del -<script>old()</script>\n",
      "add +<b>new</b>\n",
    ]);
    expect(pane.querySelector("script, b")).toBeNull();

    await click(queryIn(pane, "[data-action=close-change]"));
    expect(root.querySelector(".change-detail")).toBeNull();
  });

  it.each([
    ["too large to show", { source: "git", truncated: true }, "truncated", "This change is too large to show."],
    ["binary by its flag", { diff: "diff --git a/x b/x\nBinary files a/x and b/x differ", source: "git", binary: true }, "binary", "Binary file changed; there is no text diff to show."],
    ["binary by an empty diff", { diff: "", source: "session" }, "binary", "Binary file changed; there is no text diff to show."],
    ["empty", {}, "empty", "There is no change to show for this file."],
  ])("says when the change is %s, with no diff or counts", async (_name, answer, notice, text) => {
    details["notes.md"] = answer;
    await mountOpen();
    const pane = await show("notes.md");
    expect(queryIn(pane, `[data-notice=${notice}]`).textContent).toBe(text);
    expect(pane.querySelector("[data-diff], [data-counts]")).toBeNull();
  });

  it("shows the shell's refusal, and reads the diff again on refresh", async () => {
    details["notes.md"] = new Error("workspace change path \"notes.md\" is not a regular file");
    await mountOpen();
    let pane = await show("notes.md");
    expect(queryIn(pane, "[data-change-error]").textContent).toBe('workspace change path "notes.md" is not a regular file');

    details["notes.md"] = { diff: "@@ -0,0 +1 @@\n+hello", source: "session", added: 1 };
    await click($("[data-action=refresh-changes]"));
    pane = $(".change-detail");
    expect(queryIn(pane, "[data-counts]").textContent).toBe("+1 −0");
    expect(queryIn(pane, "[data-line=add]").textContent).toBe("+hello\n");
    expect(argsOf("WorkspaceChangeDetail")).toEqual([
      ["t1", "notes.md"],
      ["t1", "notes.md"],
    ]);

    // A file no longer changed loses its diff.
    changes = { files: [{ path: "src/both.go", sources: ["git"], gitStatus: "M" }], gitAvailable: true };
    await click($("[data-action=refresh-changes]"));
    expect(root.querySelector(".change-detail")).toBeNull();
  });
});
