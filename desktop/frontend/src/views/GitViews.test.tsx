import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle, tabView } from "../testing";
import { DeliveryWorktreeDialog } from "./DeliveryWorktree";
import { GitBranchSwitcher } from "./GitBranches";
import { GitHistoryPanel } from "./GitHistory";

let root: HTMLElement;
let fake: FakeTransport;
const hostile = `<img src=x onerror="window.pwned=1">`;

beforeEach(() => {
  setLocale("en");
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const texts = (sel: string) => [...root.querySelectorAll(sel)].map((el) => el.textContent);

async function typeInto(input: HTMLInputElement, value: string) {
  await act(() => {
    input.value = value;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

describe("branch switcher", () => {
  it("lists the branches when opened, checks one out and reads the list again", async () => {
    let branches: unknown = ["main", hostile];
    fake = new FakeTransport().answer("GitBranches", () => branches).answer("GitCheckout", () => null);
    await mountWithBridge(<GitBranchSwitcher activeKey="t1\n/w" />, root, fake);
    expect(argsOf("GitBranches")).toEqual([]);
    await click($(".sidebar-section-toggle"));
    expect(texts(".git-branch-name")).toEqual(["main", hostile]);
    expect(root.querySelector("img")).toBeNull();

    branches = ["main"];
    await click(queryIn(root.querySelector("[data-branch-name=main]") ?? root, "[data-action=checkout-branch]"));
    await act(settle);
    expect(argsOf("GitCheckout")).toEqual([["main"]]);
    expect($("[data-switched]").textContent).toBe("Switched to main.");
    expect(argsOf("GitBranches")).toHaveLength(2);
    expect(texts(".git-branch-name")).toEqual(["main"]);
  });

  it("shows a refused checkout and a refused list with the shell's text, and an empty list as such", async () => {
    fake = new FakeTransport()
      .answer("GitBranches", () => ["side"])
      .answer("GitCheckout", () => {
        throw new Error("git checkout: fatal: invalid reference: side");
      });
    await mountWithBridge(<GitBranchSwitcher activeKey="k" />, root, fake);
    await click($(".sidebar-section-toggle"));
    await click($("[data-action=checkout-branch]"));
    expect($("[data-checkout-error]").textContent).toBe("git checkout: fatal: invalid reference: side");
    expect(root.querySelector("[data-switched]")).toBeNull();

    fake.answer("GitBranches", () => {
      throw new Error("CAPABILITY_UNAVAILABLE: Remote Workbench does not expose Git branch mutation");
    });
    await click($("[data-action=refresh-branches]"));
    expect($("[data-branches-error]").textContent).toBe("CAPABILITY_UNAVAILABLE: Remote Workbench does not expose Git branch mutation");

    fake.answer("GitBranches", () => []);
    await click($("[data-action=refresh-branches]"));
    expect($("[data-branches-empty]").textContent).toBe("No branches yet.");
  });
});

describe("history panel", () => {
  const h1 = "1".repeat(40);
  const h2 = "2".repeat(40);
  beforeEach(() => {
    fake = new FakeTransport()
      .answer("WorkspaceGitHistory", (args) =>
        args[1] === "" ? [{ hash: h1, author: "Ann", date: "Mon Jan 1", message: `fix ${hostile}` }, { hash: h2, author: "Bo", date: "d", message: "two" }] : [{ hash: h2, author: "Bo", date: "d", message: "two" }],
      )
      .answer("WorkspaceGitCommitDetail", (args) => {
        if (args[1] === h2 && args[2] === "") throw new Error("git diff-tree: bad object");
        return args[2] === "" ? { files: ["a.txt", hostile] } : { diff: "diff --git a/a.txt b/a.txt\n@@ -1 +1 @@\n-<b>old</b>\n+new\n" };
      });
  });

  it("lists the newest commits, a commit's files and a file's patch, as text", async () => {
    await mountWithBridge(<GitHistoryPanel tabId="t1" activeKey="t1\n/w" />, root, fake);
    await click($(".sidebar-section-toggle"));
    expect(argsOf("WorkspaceGitHistory")).toEqual([["t1", ""]]);
    expect(texts("[data-commit-message]")).toEqual([`fix ${hostile}`, "two"]);
    expect(texts("[data-short-hash]")).toEqual(["11111111", "22222222"]);

    await click(queryIn(root.querySelector(`[data-commit="${h1}"]`) ?? root, "[data-action=show-commit]"));
    expect(argsOf("WorkspaceGitCommitDetail")).toEqual([["t1", h1, ""]]);
    expect(texts("[data-commit-file]")).toEqual(["a.txt", hostile]);
    await click(queryIn(root.querySelector("[data-commit-file='a.txt']") ?? root, "[data-action=show-commit-file]"));
    expect(argsOf("WorkspaceGitCommitDetail").at(-1)).toEqual(["t1", h1, "a.txt"]);
    expect([...root.querySelectorAll("[data-commit-patch] [data-line]")].map((l) => l.getAttribute("data-line"))).toEqual(["meta", "hunk", "del", "add"]);
    expect(root.querySelector("img, b")).toBeNull();

    // A refused detail says why.
    await click(queryIn(root.querySelector(`[data-commit="${h2}"]`) ?? root, "[data-action=show-commit]"));
    expect($("[data-history-error]").textContent).toBe("git diff-tree: bad object");
  });

  it("shows one file's history with that file's patch per commit", async () => {
    await mountWithBridge(<GitHistoryPanel tabId="" activeKey="k" />, root, fake);
    await click($(".sidebar-section-toggle"));
    await typeInto($("[data-history-path]") as HTMLInputElement, " src/a.txt ");
    await act(() => {
      $(".git-history-path").dispatchEvent(new Event("submit", { bubbles: true, cancelable: true }));
    });
    await act(settle);
    expect(argsOf("WorkspaceGitHistory").at(-1)).toEqual(["", "src/a.txt"]);
    expect(texts("[data-commit-message]")).toEqual(["two"]);
    await click($("[data-action=show-commit]"));
    expect(argsOf("WorkspaceGitCommitDetail").at(-1)).toEqual(["", h2, "src/a.txt"]);
    expect(root.querySelector("[data-commit-patch]")).not.toBeNull();
    expect(root.querySelector("[data-commit-file]")).toBeNull();
  });
});

describe("delivery worktree", () => {
  it("says why a project cannot get a worktree", async () => {
    fake = new FakeTransport().answer("DeliveryWorktreeAvailability", () => ({ available: false, reason: "project folder is required" }));
    await mountWithBridge(<DeliveryWorktreeDialog projectPath="" />, root, fake);
    await click($(".sidebar-section-toggle"));
    expect(argsOf("DeliveryWorktreeAvailability")).toEqual([[""]]);
    expect($("[data-delivery-unavailable]").textContent).toBe("No worktree can be made: project folder is required");
    expect(root.querySelector("[data-action=create-delivery-worktree]")).toBeNull();
  });

  it("creates the worktree, tells the tab list and shows where it is; a failure shows its text", async () => {
    let tabsChanged = 0;
    fake = new FakeTransport()
      .answer("DeliveryWorktreeAvailability", () => ({ available: true, repoRoot: "/r", branch: "main", sourceDirty: true }))
      .answer("CreateDeliveryWorktree", () => {
        throw new Error("isolated worktree was created at /wt/x but Kestovan could not open it: disk full");
      });
    await mountWithBridge(
      <DeliveryWorktreeDialog
        projectPath="/r/pkg"
        onTabsChanged={() => {
          tabsChanged++;
        }}
      />,
      root,
      fake,
    );
    await click($(".sidebar-section-toggle"));
    expect($("[data-delivery-available]").textContent).toBe("This project can work in an isolated worktree, branched from main.");
    expect(root.querySelector("[data-delivery-dirty]")).not.toBeNull();
    await click($("[data-action=create-delivery-worktree]"));
    expect($("[data-delivery-error]").textContent).toBe("isolated worktree was created at /wt/x but Kestovan could not open it: disk full");
    expect(tabsChanged).toBe(0);

    fake.answer("CreateDeliveryWorktree", () => ({
      workspaceRoot: "/wt/y/pkg",
      worktreeRoot: "/wt/y",
      sourceRoot: "/r",
      branch: "kestovan/delivery-1",
      sourceDirty: true,
      tab: tabView({ id: "t9", scope: "project", workspaceRoot: "/wt/y/pkg", tokenMode: "delivery" }),
    }));
    await click($("[data-action=create-delivery-worktree]"));
    expect(argsOf("CreateDeliveryWorktree")).toEqual([["/r/pkg"], ["/r/pkg"]]);
    expect($("[data-delivery-created]").textContent).toBe("Worktree created at /wt/y on branch kestovan/delivery-1.");
    expect(root.querySelector("[data-delivery-error]")).toBeNull();
    expect(tabsChanged).toBe(1);

    // The new tab is the active one now: its folder is checked, and what was made stays said.
    await act(() => {
      render(<DeliveryWorktreeDialog projectPath="/wt/y/pkg" />, root);
    });
    await act(settle);
    expect(argsOf("DeliveryWorktreeAvailability")).toEqual([["/r/pkg"], ["/wt/y/pkg"]]);
    expect($("[data-delivery-created]").textContent).toBe("Worktree created at /wt/y on branch kestovan/delivery-1.");
  });
});
