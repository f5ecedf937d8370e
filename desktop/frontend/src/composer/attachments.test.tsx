import { afterEach, describe, expect, it } from "vitest";
import { readDroppedItem } from "../api/attachments";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import { attachDroppedPaths, type DropResult, insertFileRef, takeDrops } from "./attachments";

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
    const fake = new FakeTransport().answer("AttachDropped", (args) => {
      if (args[0] === "/bad") throw new Error("attachment path must not be a symlink");
      return { kind: "workspace", path: String(args[0]).slice(1) };
    });
    setTransport(fake);
    await attachDroppedPaths(["/a", "/bad", "/b"]);
    const got: DropResult[] = [];
    const release = takeDrops((r) => got.push(r));
    expect(got).toEqual([
      { path: "/a", item: { kind: "workspace", path: "a", isDir: false } },
      { path: "/bad", error: "attachment path must not be a symlink" },
      { path: "/b", item: { kind: "workspace", path: "b", isDir: false } },
    ]);
    // Once let go, later drops wait again.
    release();
    await attachDroppedPaths(["/c"]);
    expect(got).toHaveLength(3);
    takeDrops((r) => got.push(r))();
    expect(got).toHaveLength(4);
  });
});
