import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import { readPromptHistoryPage, readSessionList, readSessionMeta, ScanPromptHistory } from "./sessions";

afterEach(() => {
  setTransport(null);
});

const base = {
  path: "/s/a.jsonl",
  preview: "fix it",
  turns: 2,
  createdAt: 1,
  lastActivityAt: 2,
  modTime: 2,
  current: false,
  open: false,
};

describe("session list readers", () => {
  it("read every key the shell wrote, and no key it left out", () => {
    const full = {
      ...base,
      title: "Fix",
      deletedAt: 9,
      current: true,
      open: true,
      scope: "project",
      workspaceRoot: "/w",
      topicId: "t1",
      topicTitle: "Plan",
      kind: "channel",
      channel: "qq",
      channelLabel: "QQ",
      remoteId: "r",
      chatType: "group",
      userId: "u",
      threadId: "th",
      sessionSource: "auto",
      recovered: true,
      recoveryCopy: true,
    };
    expect(readSessionMeta(full)).toEqual(full);
    expect(readSessionMeta(base)).toEqual(base);
    expect(readSessionMeta({ ...base, title: "", deletedAt: 0, recovered: false })).toEqual(base);
  });

  it("leave out entries without a path or with a preview that is no text", () => {
    const list = readSessionList([
      { ...base, path: "" },
      { ...base, path: 3 },
      { ...base, preview: ["x"] },
      "broken",
      { path: "/s/b.jsonl" },
    ]);
    expect(list).toEqual([
      { path: "/s/b.jsonl", preview: "", turns: 0, createdAt: 0, lastActivityAt: 0, modTime: 0, current: false, open: false },
    ]);
    expect(readSessionList({ not: "a list" })).toEqual([]);
  });
});

describe("prompt history", () => {
  it("reads null entries as none and leaves out malformed ones", () => {
    expect(readPromptHistoryPage({ entries: null, nonce: "n1", hasOlder: false })).toEqual({
      entries: [],
      nonce: "n1",
      hasOlder: false,
    });
    const page = readPromptHistoryPage({
      entries: [{ text: "a", at: 5, sessionPath: "/s", turn: 1 }, { text: "" }, { at: 3 }, 7],
      nonce: "n1",
      olderCursor: "c1",
      hasOlder: true,
    });
    expect(page).toEqual({
      entries: [{ text: "a", at: 5, sessionPath: "/s", turn: 1 }],
      nonce: "n1",
      olderCursor: "c1",
      hasOlder: true,
    });
    // Older pages need a cursor to be reached.
    expect(readPromptHistoryPage({ entries: [], nonce: "n", hasOlder: true }).hasOlder).toBe(false);
    expect(readPromptHistoryPage("nothing")).toEqual({ entries: [], nonce: "", hasOlder: false });
  });

  it("asks for the newest page with an empty request, for others with JSON text", async () => {
    const fake = new FakeTransport().answer("ScanPromptHistory", () => ({ entries: [], nonce: "n" }));
    setTransport(fake);
    await ScanPromptHistory();
    await ScanPromptHistory({ limit: 0, cursor: "" });
    await ScanPromptHistory({ nonce: "n", cursor: "c", limit: 20 });
    expect(fake.calls.map((c) => c.args)).toEqual([[""], [""], ['{"nonce":"n","cursor":"c","limit":20}']]);
  });
});
