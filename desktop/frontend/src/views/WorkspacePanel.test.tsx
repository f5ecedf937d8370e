import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { readWorkspace, type WorkspaceMeta } from "../api/workspaces";
import { setTransport } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, mountWithBridge, newTestRoot, queryIn, settle } from "../testing";
import { WorkspacePanel } from "./WorkspacePanel";

let root: HTMLElement;
let fake: FakeTransport;
let workspaces: WorkspaceMeta[];
let tabsChanged: number;

beforeEach(() => {
  setLocale("en");
  tabsChanged = 0;
  workspaces = [
    { path: "/home/u/alpha", name: "alpha", current: false },
    { path: "/home/u/beta", name: "Beta project", current: true },
  ];
  fake = new FakeTransport()
    .answer("ListWorkspaces", () => workspaces)
    .answer("PickWorkspace", () => "/home/u/gamma")
    .answer("SwitchWorkspace", (args) => args[0])
    .answer("RemoveWorkspace", () => null);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const row = (path: string) => $(`[data-workspace-path="${path}"]`);
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);
const lists = () => argsOf("ListWorkspaces").length;

async function mountOpen(activeKey = "t1") {
  await mountWithBridge(
    <WorkspacePanel
      reloadMs={0}
      activeKey={activeKey}
      onTabsChanged={() => {
        tabsChanged++;
      }}
    />,
    root,
    fake,
  );
  // Nothing is read while the section is closed.
  expect(lists()).toBe(0);
  await click($(".sidebar-section-toggle"));
}

describe("workspace panel", () => {
  it("lists the workspaces in the shell's order with the current one marked", async () => {
    await mountOpen();
    const rows = [...root.querySelectorAll<HTMLElement>("[data-workspace-path]")];
    expect(
      rows.map((el) => [
        el.dataset.workspacePath,
        queryIn(el, '[data-action="switch"]').textContent,
        el.getAttribute("aria-current"),
        el.querySelector('[data-badge="current"]')?.textContent ?? null,
      ]),
    ).toEqual([
      ["/home/u/alpha", "alpha", null, null],
      ["/home/u/beta", "Beta project", "true", "current"],
    ]);
    expect(queryIn(row("/home/u/alpha"), '[data-action="switch"]').title).toBe("/home/u/alpha");
  });

  it("opens a chosen folder, and a listed one on click, then reads the list and tabs again", async () => {
    await mountOpen();
    const cases: [() => HTMLElement, string, unknown[]][] = [
      [() => $('[data-action="open-folder"]'), "PickWorkspace", []],
      [() => queryIn(row("/home/u/alpha"), '[data-action="switch"]'), "SwitchWorkspace", ["/home/u/alpha"]],
    ];
    for (const [button, op, args] of cases) {
      const before = lists();
      const changed = tabsChanged;
      await click(button());
      await act(settle);
      expect(argsOf(op).at(-1)).toEqual(args);
      expect(lists()).toBe(before + 1);
      expect(tabsChanged).toBe(changed + 1);
    }
    // A cancelled chooser opens nothing and says nothing.
    fake.answer("PickWorkspace", () => "");
    await click($('[data-action="open-folder"]'));
    expect(root.querySelector("[data-workspaces-error]")).toBeNull();
    expect(argsOf("SwitchWorkspace")).toHaveLength(1);
  });

  it("removes a workspace only once confirmed, saying the folder stays on disk", async () => {
    await mountOpen();
    const beta = row("/home/u/beta");
    await click(queryIn(beta, '[data-action="remove"]'));
    expect(queryIn(beta, ".sidebar-confirm").textContent).toContain(
      "Remove the workspace “Beta project”? Its tabs are closed; the folder, its files and its sessions stay on disk.",
    );
    await click(queryIn(beta, '[data-action="remove-keep"]'));
    expect(beta.querySelector(".sidebar-confirm")).toBeNull();
    expect(argsOf("RemoveWorkspace")).toEqual([]);
    await click(queryIn(beta, '[data-action="remove"]'));
    workspaces = workspaces.slice(0, 1);
    await click(queryIn(beta, '[data-action="remove-confirm"]'));
    await act(settle);
    expect(argsOf("RemoveWorkspace")).toEqual([["/home/u/beta"]]);
    expect(root.querySelector('[data-workspace-path="/home/u/beta"]')).toBeNull();
    expect(tabsChanged).toBe(1);
  });

  it("shows a refusal as the shell wrote it and keeps the list the shell has", async () => {
    const refusals = [
      "workspace has running sessions; stop them before removing",
      "workspace tabs changed while removing; retry",
    ];
    await mountOpen();
    for (const text of refusals) {
      fake.answer("RemoveWorkspace", () => {
        throw new Error(text);
      });
      await click(queryIn(row("/home/u/alpha"), '[data-action="remove"]'));
      await click(queryIn(row("/home/u/alpha"), '[data-action="remove-confirm"]'));
      await act(settle);
      expect($("[data-workspaces-error]").textContent).toBe(text);
      expect(row("/home/u/alpha")).toBeTruthy();
    }
    // The next success clears the line.
    await click($('[data-action="open-folder"]'));
    expect(root.querySelector("[data-workspaces-error]")).toBeNull();
  });

  it("reads the list again when the active tab or its folder changes", async () => {
    await mountOpen("t1\n/home/u/beta");
    const before = lists();
    workspaces = workspaces.map((w) => ({ ...w, current: w.name === "alpha" }));
    await act(() => {
      render(<WorkspacePanel reloadMs={0} activeKey={"t1\n/home/u/alpha"} />, root);
    });
    await act(settle);
    expect(lists()).toBe(before + 1);
    expect(row("/home/u/alpha").getAttribute("aria-current")).toBe("true");
  });

  it("reads only workspaces with a path", () => {
    expect(readWorkspace({ path: "/a", name: "A", current: true })).toEqual({ path: "/a", name: "A", current: true });
    // A missing name shows the path.
    expect(readWorkspace({ path: "/a" })).toEqual({ path: "/a", name: "/a", current: false });
    for (const bad of [{ path: "" }, { name: "x" }, { path: 3 }, null, "/a"]) expect(readWorkspace(bad)).toBeNull();
  });
});
