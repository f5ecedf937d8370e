import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { SessionMeta } from "../api/sessions";
import { setTransport, startBridge } from "../bridge";
import { setLocale } from "../i18n";
import { click, dropTestRoot, FakeTransport, newTestRoot, queryIn, settle } from "../testing";
import { folderName, TrashPanel } from "./TrashPanel";

let root: HTMLElement;
let fake: FakeTransport;
let trashed: SessionMeta[];

const hour = 3_600_000;
const entry = (path: string, extra: Partial<SessionMeta> = {}): SessionMeta => ({
  path,
  preview: "old work",
  turns: 2,
  createdAt: 1,
  lastActivityAt: 2,
  modTime: 2,
  current: false,
  open: false,
  ...extra,
});

beforeEach(() => {
  setLocale("en");
  trashed = [
    entry("/p/.kestovan/sessions/.trash/a/a.jsonl", {
      title: "Alpha",
      workspaceRoot: "/home/u/proj",
      deletedAt: Date.now() - 3 * hour,
    }),
    entry("/g/.trash/c/c-recovery-0123456789abcdef.jsonl", {
      workspaceRoot: "/home/u/.kestovan/global-workspace",
      deletedAt: Date.now() - 5 * hour,
      recovered: true,
      recoveryCopy: true,
    }),
  ];
  fake = new FakeTransport().answer("ListTrashedSessions", () => trashed);
  setTransport(fake);
  root = newTestRoot();
});

afterEach(() => {
  dropTestRoot(root);
});

const $ = (sel: string): HTMLElement => queryIn(root, sel);
const row = (path: string) => $(`[data-trashed-path="${path}"]`);
const paths = () => [...root.querySelectorAll<HTMLElement>("[data-trashed-path]")].map((el) => el.dataset.trashedPath);
const reads = () => fake.ops().filter((op) => op === "ListTrashedSessions").length;
const argsOf = (op: string) => fake.calls.filter((c) => c.op === op).map((c) => c.args);

async function mountOpen() {
  await act(() => {
    render(<TrashPanel reloadMs={0} />, root);
  });
  startBridge(fake);
  await act(settle);
  expect(reads()).toBe(0);
  await click($(".sidebar-section-toggle"));
}

describe("trash panel", () => {
  it("lists the trashed sessions in the shell's order with title, folder and deletion time", async () => {
    await mountOpen();
    const [a, c] = trashed.map((s) => s.path) as [string, string];
    expect(paths()).toEqual([a, c]);
    expect(queryIn(row(a), ".session-label").textContent).toBe("Alpha");
    expect(queryIn(row(a), ".trash-folder").textContent).toBe("proj");
    expect(queryIn(row(a), ".trash-folder").title).toBe("/home/u/proj");
    expect(queryIn(row(a), ".node-time").textContent).toBe("Deleted 3 h ago");
    expect(queryIn(row(c), ".session-label").textContent).toBe("old work");
    expect(queryIn(row(c), "[data-badge]").textContent).toBe("Recovery copy");
    await act(() => {
      fake.emit(["project-tree:changed"]);
    });
    await act(settle);
    expect(reads()).toBe(2);
  });

  it("restores at once, purges once confirmed, and reads the list again after each", async () => {
    await mountOpen();
    const [a, c] = trashed.map((s) => s.path) as [string, string];
    await click(queryIn(row(a), "[data-action=restore]"));
    expect(argsOf("RestoreSession")).toEqual([[a]]);
    expect(reads()).toBe(2);

    await click(queryIn(row(c), "[data-action=purge]"));
    const confirm = queryIn(row(c), "[role=alertdialog]");
    expect(confirm.textContent).toContain("Delete “old work” for good?");
    await click(queryIn(confirm, "[data-action=purge-keep]"));
    expect(argsOf("PurgeTrashedSession")).toEqual([]);
    await click(queryIn(row(c), "[data-action=purge]"));
    await click(queryIn(row(c), "[data-action=purge-recovery-copy]"));
    await click(queryIn(row(a), "[data-action=purge]"));
    // An ordinary session has no recovery-copy purge.
    expect(row(a).querySelector("[data-action=purge-recovery-copy]")).toBeNull();
    trashed = [];
    await click(queryIn(row(a), "[data-action=purge-confirm]"));
    expect(argsOf("PurgeRecoveryCopy")).toEqual([[c]]);
    expect(argsOf("PurgeTrashedSession")).toEqual([[a]]);
    expect(paths()).toEqual([]);
    expect($(".sidebar-empty").textContent).toBe("The trash is empty.");
  });

  it("shows a refusal's text and reads the list again all the same", async () => {
    const refusal = "session is open: a.jsonl";
    fake.answer("RestoreSession", () => {
      throw new Error(refusal);
    });
    await mountOpen();
    await click(queryIn(row(trashed[0]?.path ?? ""), "[data-action=restore]"));
    expect($("[data-trash-error]").textContent).toBe(refusal);
    expect(reads()).toBe(2);
    expect(paths()).toHaveLength(2);
  });

  it("names a folder by its last element", () => {
    expect(folderName("/home/u/proj/")).toBe("proj");
    expect(folderName("C:\\work\\app")).toBe("app");
    expect(folderName("")).toBe("");
  });
});
