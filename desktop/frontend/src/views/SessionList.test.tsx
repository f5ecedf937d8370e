import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { HistoryPage } from "../api/history";
import type { SessionMeta } from "../api/sessions";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { SessionList, sessionLabel } from "./SessionList";

let root: HTMLElement;
let fake: FakeTransport;
let resumed: [string, HistoryPage | null][];

const session = (path: string, extra: Partial<SessionMeta> = {}): SessionMeta => ({
  path,
  preview: "fix the build\nand more",
  turns: 3,
  createdAt: 1,
  lastActivityAt: Date.now() - 2 * 3_600_000,
  modTime: 0,
  current: false,
  open: false,
  ...extra,
});

const sessions = [
  session("/s/a.jsonl", { title: "Alpha", current: true, open: true }),
  session("/s/b.jsonl", { open: true, kind: "channel", channel: "feishu", channelLabel: "Lark" }),
  session("/s/c.jsonl", { recovered: true, recoveryCopy: true }),
  session("/s/d.jsonl", { recovered: true, preview: "" }),
];

beforeEach(() => {
  setLocale("en");
  resumed = [];
  fake = new FakeTransport().answer("ListSessions", () => sessions);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const row = (path: string) => $(`[data-session-path="${path}"]`);
const badges = (path: string) =>
  [...row(path).querySelectorAll<HTMLElement>("[data-badge]")].map((el) => `${el.dataset.badge ?? ""}=${el.textContent}`);

async function dispatch(el: Element, event: Event) {
  await act(() => {
    el.dispatchEvent(event);
  });
  await act(settle);
}
const click = (el: Element) => dispatch(el, new MouseEvent("click", { bubbles: true, cancelable: true }));

const list = (activeKey: string, tabId = "t1") => (
  <SessionList
    reloadMs={0}
    activeKey={activeKey}
    tabId={tabId}
    onResumed={(id, page) => {
      resumed.push([id, page]);
    }}
  />
);

async function mountOpen(activeKey = "t1", tabId = "t1") {
  await act(() => {
    render(list(activeKey, tabId), root);
  });
  startBridge(fake);
  await act(settle);
  // Nothing is listed until the section is opened.
  expect(fake.ops()).not.toContain("ListSessions");
  await click($(".sidebar-section-toggle"));
}

async function renameTo(path: string, value: string) {
  await click(queryIn(row(path), ".session-rename"));
  const field = queryIn(row(path), ".rename-field") as HTMLInputElement;
  await act(() => {
    field.value = value;
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await dispatch(field, new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
}

describe("session list", () => {
  it("shows each session's title or preview, turns, time and marks", async () => {
    await mountOpen();
    const labels = [...root.querySelectorAll(".session-label")].map((el) => el.textContent);
    expect(labels).toEqual(["Alpha", "fix the build", "fix the build", "d"]);
    expect(badges("/s/a.jsonl")).toEqual(["current=Current"]);
    expect(row("/s/a.jsonl").getAttribute("aria-current")).toBe("true");
    expect(badges("/s/b.jsonl")).toEqual(["open=Open", "channel=Lark"]);
    expect(badges("/s/c.jsonl")).toEqual(["recovery-copy=Recovery copy"]);
    expect(badges("/s/d.jsonl")).toEqual(["recovered=Recovered"]);
    expect(queryIn(row("/s/b.jsonl"), ".node-turns").textContent).toBe("3 turns");
    expect(queryIn(row("/s/b.jsonl"), ".node-time").textContent).toBe("2 h ago");
    await act(() => {
      fake.emit(["project-tree:changed"]);
    });
    await act(settle);
    expect(fake.ops().filter((op) => op === "ListSessions")).toHaveLength(2);
    // Another active tab: another folder's sessions, perhaps.
    await act(() => {
      render(list("t2"), root);
    });
    await act(settle);
    expect(fake.ops().filter((op) => op === "ListSessions")).toHaveLength(3);
  });

  it("renames a session inline and shows a refusal's text with the old title kept", async () => {
    await mountOpen();
    await renameTo("/s/b.jsonl", "Build");
    const refusal = "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1";
    fake.answer("RenameSession", () => {
      throw new Error(refusal);
    });
    await renameTo("/s/a.jsonl", "Other");
    expect(fake.calls.filter((c) => c.op === "RenameSession").map((c) => c.args)).toEqual([
      ["/s/b.jsonl", "Build"],
      ["/s/a.jsonl", "Other"],
    ]);
    expect($("[data-sessions-error]").textContent).toBe(refusal);
    expect(queryIn(row("/s/a.jsonl"), ".session-label").textContent).toBe("Alpha");
  });

  it("labels a session without title or preview by its file name", () => {
    expect(sessionLabel(session("/s/x.jsonl", { title: "  ", preview: " " }))).toBe("x");
    expect(sessionLabel(session("/", { preview: "" }))).toBe("Untitled session");
  });
});

describe("session actions", () => {
  const page: HistoryPage = {
    messages: [{ role: "user", content: "fix the build" }],
    startTurn: 0,
    endTurn: 1,
    totalTurns: 1,
    hasOlder: false,
  };
  const act_ = (path: string, name: string) => queryIn(row(path), `[data-action="${name}"]`);
  const actions = (path: string) =>
    [...row(path).querySelectorAll<HTMLElement>(".session-actions > button")].map(
      (el) => el.dataset.action ?? "rename",
    );
  const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

  it("resume the active tab writable, or a bot chat's session read-only, and hand on the page", async () => {
    fake.answer("ResumeSessionPageForTab", () => page).answer("OpenChannelSessionPageForTab", () => page);
    await mountOpen();
    expect(actions("/s/a.jsonl")).toEqual(["resume", "preview", "rename", "delete"]);
    expect(actions("/s/b.jsonl")).toEqual(["resume", "open", "preview", "rename", "delete"]);
    await click(act_("/s/a.jsonl", "resume"));
    await click(act_("/s/b.jsonl", "open"));
    expect(argsOf("ResumeSessionPageForTab")).toEqual([["t1", "/s/a.jsonl", 60]]);
    expect(argsOf("OpenChannelSessionPageForTab")).toEqual([["t1", "/s/b.jsonl", 60]]);
    expect(resumed).toEqual([
      ["t1", page],
      ["t1", page],
    ]);
  });

  it("show a refused resume's text and switch nothing", async () => {
    fake.answer("ResumeSessionPageForTab", () => {
      throw new Error("session is pending cleanup");
    });
    await mountOpen();
    await click(act_("/s/c.jsonl", "resume"));
    expect($("[data-sessions-error]").textContent).toBe("session is pending cleanup");
    expect(resumed).toEqual([]);
  });

  it("offer no resume without an active tab", async () => {
    await mountOpen("", "");
    expect(actions("/s/b.jsonl")).toEqual(["preview", "rename", "delete"]);
  });

  it("preview a session read-only without touching a tab, until closed", async () => {
    fake.answer("PreviewSession", () => [
      { role: "user", content: "fix the build" },
      { role: "assistant", content: "Fixed it." },
    ]);
    await mountOpen();
    await click(act_("/s/a.jsonl", "preview"));
    const dialog = $(".session-preview");
    expect(dialog.getAttribute("aria-label")).toBe("Preview of Alpha");
    expect(dialog.dataset.previewPath).toBe("/s/a.jsonl");
    expect(queryIn(dialog, ".history").textContent).toContain("Fixed it.");
    expect(argsOf("PreviewSession")).toEqual([["/s/a.jsonl"]]);
    expect(fake.ops().filter((op) => op.includes("ForTab"))).toEqual([]);
    expect(resumed).toEqual([]);
    await dispatch(dialog, new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    expect(root.querySelector(".session-preview")).toBeNull();
    fake.answer("PreviewSession", () => []);
    await click(act_("/s/d.jsonl", "preview"));
    expect($(".session-preview").textContent).toContain("This session has no messages.");
    await click(queryIn($(".session-preview"), "button"));
    expect(root.querySelector(".session-preview")).toBeNull();
  });

  it("delete only once confirmed; a recovery copy also offers its own deletion", async () => {
    await mountOpen();
    await click(act_("/s/a.jsonl", "delete"));
    const confirm = () => queryIn(root, "[role=alertdialog]");
    expect(confirm().textContent).toContain("Move “Alpha” to the trash?");
    expect(confirm().querySelector("[data-action=delete-recovery-copy]")).toBeNull();
    await click(queryIn(confirm(), "[data-action=delete-keep]"));
    expect(root.querySelector("[role=alertdialog]")).toBeNull();
    await click(act_("/s/a.jsonl", "delete"));
    await click(queryIn(confirm(), "[data-action=delete-confirm]"));
    await click(act_("/s/c.jsonl", "delete"));
    await click(queryIn(confirm(), "[data-action=delete-recovery-copy]"));
    expect(argsOf("DeleteSession")).toEqual([["/s/a.jsonl"]]);
    expect(argsOf("DeleteRecoveryCopy")).toEqual([["/s/c.jsonl"]]);
    expect(root.querySelector("[role=alertdialog]")).toBeNull();
  });

  it("show a refused deletion's text and keep the row", async () => {
    const refusal = "recovery session contains content not preserved by its parent";
    fake.answer("DeleteRecoveryCopy", () => {
      throw new Error(refusal);
    });
    await mountOpen();
    await click(act_("/s/c.jsonl", "delete"));
    await click(queryIn(root, "[data-action=delete-recovery-copy]"));
    expect($("[data-sessions-error]").textContent).toBe(refusal);
    expect(row("/s/c.jsonl")).toBeTruthy();
  });
});
