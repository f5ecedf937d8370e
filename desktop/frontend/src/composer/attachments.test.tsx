import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { readDroppedItem } from "../api/attachments";
import { setTransport } from "../bridge";
import { dropTestRoot, FakeTransport, newTestRoot, settle } from "../testing";
import {
  attachDroppedPaths,
  type DropResult,
  insertFileRef,
  takeDrops,
  useAttachments,
} from "./attachments";

afterEach(() => {
  setTransport(null);
});

describe("attachment references", () => {
  it.each<[string, number, string, number]>([
    ["", 0, "@a.png ", 7],
    ["see", 3, "see @a.png ", 11],
    ["see ", 4, "see @a.png ", 11],
    ["see  now", 4, "see @a.png now", 11],
    ["ab", 1, "a @a.png b", 9],
  ])("put %j (cursor %i) into %j", (text, cursor, want, wantCursor) => {
    expect(insertFileRef(text, cursor, "a.png")).toEqual({ text: want, cursor: wantCursor });
  });

  it("quote a path with white space so that it stays one reference", () => {
    expect(insertFileRef("see", 3, "My Docs/a b.png")).toEqual({
      text: 'see @"My Docs/a b.png" ',
      cursor: 23,
    });
    expect(insertFileRef("", 0, "tab\there")).toEqual({ text: '@"tab\there" ', cursor: 12 });
  });

  it("read the shell's dropped items and nothing else", () => {
    expect(readDroppedItem({ kind: "workspace", path: "docs", isDir: true })).toEqual({
      kind: "workspace",
      path: "docs",
      isDir: true,
    });
    expect(
      readDroppedItem({ kind: "attachment", path: "a.png", previewUrl: "data:x", displayPath: "" }),
    ).toEqual({ kind: "attachment", path: "a.png", isDir: false, previewUrl: "data:x" });
    for (const raw of [null, [], { kind: "other", path: "a" }, { kind: "workspace", path: "" }]) {
      expect(readDroppedItem(raw)).toBeNull();
    }
  });

  it("keep drop results until a composer takes them, in the order dropped", async () => {
    const fake = new FakeTransport().answer("AttachDroppedForTab", (args) => {
      if (args[1] === "/bad") throw new Error("attachment path must not be a symlink");
      return { kind: "workspace", path: String(args[1]).slice(1) };
    });
    setTransport(fake);
    await attachDroppedPaths(["/a", "/bad", "/b"], "t1");
    const got: DropResult[] = [];
    const release = takeDrops((r) => got.push(r));
    expect(got).toEqual([
      { tabId: "t1", path: "/a", item: { kind: "workspace", path: "a", isDir: false } },
      { tabId: "t1", path: "/bad", error: "attachment path must not be a symlink" },
      { tabId: "t1", path: "/b", item: { kind: "workspace", path: "b", isDir: false } },
    ]);
    // Each call named the tab of the drop.
    expect(fake.calls.map((c) => c.args[0])).toEqual(["t1", "t1", "t1"]);
    // Once let go, later drops wait again.
    release();
    await attachDroppedPaths(["/c"], "t1");
    expect(got).toHaveLength(3);
    takeDrops((r) => got.push(r))();
    expect(got).toHaveLength(4);
  });
});

// One composer's attachments, as the composer of tabId uses them.
async function mountAttachments(tabId: string) {
  const root = newTestRoot();
  const inserted: string[] = [];
  const refused: string[] = [];
  let hook: ReturnType<typeof useAttachments> | null = null;
  const insert = (path: string) => inserted.push(path);
  const refuse = (text: string) => refused.push(text);
  function Box() {
    hook = useAttachments(tabId, insert, refuse);
    return hook.element;
  }
  await act(() => {
    render(<Box />, root);
  });
  return {
    root,
    inserted,
    refused,
    paste: (files: File[]) => {
      const event = { clipboardData: { files }, preventDefault: () => {} };
      hook?.onPaste(event as unknown as ClipboardEvent);
    },
  };
}

// Until the reads of the pasted files and their calls are done.
async function settleReads(fake: FakeTransport, calls: number) {
  for (let i = 0; i < 200 && fake.calls.length < calls; i++) {
    await new Promise((r) => setTimeout(r, 5));
  }
  await act(settle);
}

describe("a composer's attachments", () => {
  it("take only the drops made while their own tab was active", async () => {
    setTransport(
      new FakeTransport().answer("AttachDroppedForTab", (args) => ({
        kind: "workspace",
        path: `${String(args[0])}${String(args[1])}`,
      })),
    );
    await attachDroppedPaths(["/a"], "t1");
    await attachDroppedPaths(["/b"], "t2");
    const one = await mountAttachments("t1");
    await act(settle);
    expect(one.inserted).toEqual(["t1/a"]);
    // Later drops of the other tab are left out too, and never come back to this composer.
    await act(() => attachDroppedPaths(["/c"], "t2"));
    await act(() => attachDroppedPaths(["/d"], "t1"));
    expect(one.inserted).toEqual(["t1/a", "t1/d"]);
    expect(one.refused).toEqual([]);
    dropTestRoot(one.root);
  });

  it("send pasted files as images only when the shell stores them as images", async () => {
    const fake = new FakeTransport()
      .answer("SavePastedImage", () => ".kestovan/attachments/i.png")
      .answer("SavePastedFile", (args) => `.kestovan/attachments/${String(args[0])}`)
      .answer("AttachmentDataURL", () => "data:image/png;base64,AA==");
    setTransport(fake);
    const box = await mountAttachments("t1");
    const file = (name: string, type: string, size = 4) =>
      new File([new Uint8Array(size)], name, { type });
    const cases: [File, string][] = [
      [file("a.png", "image/png"), "SavePastedImage"],
      [file("a.jpg", "image/jpeg"), "SavePastedImage"],
      [file("a.gif", "image/gif"), "SavePastedImage"],
      [file("a.webp", "image/webp"), "SavePastedImage"],
      [file("edge.png", "image/png", 10 * 1024 * 1024), "SavePastedImage"],
      [file("a.svg", "image/svg+xml"), "SavePastedFile"],
      [file("a.bmp", "image/bmp"), "SavePastedFile"],
      [file("big.png", "image/png", 12 * 1024 * 1024), "SavePastedFile"],
      [file("over.png", "image/png", 10 * 1024 * 1024 + 1), "SavePastedFile"],
      [file("notes.txt", "text/plain"), "SavePastedFile"],
    ];
    for (const [f, want] of cases) {
      fake.calls = [];
      box.paste([f]);
      await settleReads(fake, 1);
      expect(fake.calls[0]?.op, f.name).toBe(want);
      if (want === "SavePastedFile") expect(fake.calls[0]?.args[0]).toBe(f.name);
    }
    expect(box.refused).toEqual([]);
    dropTestRoot(box.root);
  });
});
