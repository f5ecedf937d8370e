import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import { classifyDiff, WorkspaceChangeDetail, WorkspaceChanges } from "./changes";

afterEach(() => {
  setTransport(null);
});

describe("change operations", () => {
  it("pass the tab id (blank for the active tab) and the path as given", async () => {
    const fake = new FakeTransport();
    setTransport(fake);
    await WorkspaceChanges("");
    await WorkspaceChanges("t2");
    await WorkspaceChangeDetail("t2", "../x");
    expect(fake.calls).toEqual([
      { op: "WorkspaceChanges", args: [""] },
      { op: "WorkspaceChanges", args: ["t2"] },
      { op: "WorkspaceChangeDetail", args: ["t2", "../x"] },
    ]);
  });

  it("read the list as the shell leaves keys out, and drop rows without a path", async () => {
    setTransport(
      new FakeTransport().answer("WorkspaceChanges", () => ({
        files: [
          { path: "b.txt", sources: ["session", "git"], gitStatus: "M", turns: [3, 4], latestPrompt: "fix", latestTime: 1700000000000 },
          { path: "new.txt", oldPath: "old.txt", sources: ["git", "other"], gitStatus: "R" },
          { path: "", sources: ["git"] },
          { sources: ["git"] },
          "junk",
        ],
        gitAvailable: true,
        gitBranch: "@1a2b3c4",
      })),
    );
    expect(await WorkspaceChanges("t1")).toEqual({
      files: [
        { path: "b.txt", sources: ["session", "git"], gitStatus: "M", turns: [3, 4], latestPrompt: "fix", latestTime: 1700000000000 },
        { path: "new.txt", oldPath: "old.txt", sources: ["git"], gitStatus: "R" },
      ],
      gitAvailable: true,
      gitBranch: "@1a2b3c4",
    });
  });

  it("read a failed list call as git being unavailable, with the call's text", async () => {
    setTransport(
      new FakeTransport().answer("WorkspaceChanges", () => {
        throw new Error("unknown operation");
      }),
    );
    expect(await WorkspaceChanges("t1")).toEqual({ files: [], gitAvailable: false, gitErr: "unknown operation" });
    // No record at all: nothing listed, and nothing claims git answered.
    setTransport(new FakeTransport());
    expect(await WorkspaceChanges("t1")).toEqual({ files: [], gitAvailable: false });
  });

  it("keep a detail's empty diff apart from an absent one, and reject with the shell's text", async () => {
    const answers: unknown[] = [
      { diff: "", source: "session", binary: true },
      { source: "session" },
      { source: "git", truncated: true },
      { diff: "@@ -1 +1 @@\n-a\n+b", source: "git", added: 1, removed: 1 },
    ];
    const fake = new FakeTransport().answer("WorkspaceChangeDetail", (args) => {
      if (args[1] === "gone") throw new Error("permission denied");
      return answers.shift();
    });
    setTransport(fake);
    expect(await WorkspaceChangeDetail("t1", "a.bin")).toEqual({ diff: "", source: "session", binary: true });
    expect(await WorkspaceChangeDetail("t1", "a")).toEqual({ source: "session" });
    expect(await WorkspaceChangeDetail("t1", "a")).toEqual({ source: "git", truncated: true });
    expect(await WorkspaceChangeDetail("t1", "a")).toEqual({ diff: "@@ -1 +1 @@\n-a\n+b", source: "git", added: 1, removed: 1 });
    await expect(WorkspaceChangeDetail("t1", "gone")).rejects.toThrow("permission denied");
  });
});

describe("diff lines", () => {
  it("style lines as added or removed only inside a hunk", () => {
    const diff = [
      "diff --git a/a.txt b/a.txt",
      "index 1111111..2222222 100644",
      "--- a/a.txt",
      "+++ b/a.txt",
      "@@ -1,3 +1,3 @@ heading",
      " keep",
      "--- removed text that looks like a header",
      "+++ added text that looks like a header",
      "\\ No newline at end of file",
      "diff --git a/b.txt b/b.txt",
      "--- a/b.txt",
      "+++ b/b.txt",
      "@@ -1 +1 @@\r",
      "-x\r",
      "+y",
      "",
    ].join("\n");
    expect(classifyDiff(diff).map((l) => `${l.kind} ${l.text}`)).toEqual([
      "meta diff --git a/a.txt b/a.txt",
      "meta index 1111111..2222222 100644",
      "meta --- a/a.txt",
      "meta +++ b/a.txt",
      "hunk @@ -1,3 +1,3 @@ heading",
      "context  keep",
      "del --- removed text that looks like a header",
      "add +++ added text that looks like a header",
      "note \\ No newline at end of file",
      "meta diff --git a/b.txt b/b.txt",
      "meta --- a/b.txt",
      "meta +++ b/b.txt",
      "hunk @@ -1 +1 @@",
      "del -x",
      "add +y",
    ]);
  });
});
