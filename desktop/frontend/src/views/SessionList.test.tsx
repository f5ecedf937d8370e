import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SessionMeta } from "../api/sessions";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { SessionList, sessionLabel } from "./SessionList";

let root: HTMLElement;
let fake: FakeTransport;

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

async function mountOpen(activeKey = "t1") {
  await act(() => {
    render(<SessionList reloadMs={0} activeKey={activeKey} />, root);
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
      render(<SessionList reloadMs={0} activeKey="t2" />, root);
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
