import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import * as files from "./files";

afterEach(() => {
  setTransport(null);
});

describe("file operations", () => {
  it.each<[string, (tab: string) => Promise<unknown>, string, unknown[]]>([
    ["ListDir", (tab) => files.ListDir(tab, "src"), "ListDir", ["src"]],
    ["SearchFileRefs", (tab) => files.SearchFileRefs(tab, "ma"), "SearchFileRefs", ["ma"]],
    ["ReadFile", (tab) => files.ReadFile(tab, "a.txt"), "ReadFile", ["a.txt"]],
    ["OpenWorkspacePath", (tab) => files.OpenWorkspacePath(tab, "a.txt"), "OpenWorkspacePath", ["a.txt"]],
    ["RevealWorkspacePath", (tab) => files.RevealWorkspacePath(tab, "a"), "RevealWorkspacePath", ["a"]],
  ])("%s asks the plain form for a blank tab and the ForTab form for a named one", async (_n, run, op, args) => {
    const fake = new FakeTransport();
    setTransport(fake);
    await run("");
    await run("t2");
    expect(fake.calls).toEqual([
      { op, args },
      { op: `${op}ForTab`, args: ["t2", ...args] },
    ]);
  });

  it("reads rows and previews as the shell leaves keys out, and drops rows without a name", async () => {
    const fake = new FakeTransport()
      .answer("ListDirForTab", () => [
        { name: "src", isDir: true },
        { name: "", isDir: false },
        "junk",
        { name: "refs", isDir: true, path: "__kestovan_external_folder/0123456789ab/refs", displayName: "Refs", displayPath: "" },
      ])
      .answer("ReadFileForTab", () => ({ path: "a.png", body: "", size: 4, truncated: false, binary: false, kind: "image", url: "/m/t/a.png" }))
      .answer("ReadFile", () => null);
    setTransport(fake);
    expect(await files.ListDir("t1", "")).toEqual([
      { name: "src", isDir: true },
      { name: "refs", isDir: true, path: "__kestovan_external_folder/0123456789ab/refs", displayName: "Refs" },
    ]);
    expect(await files.ReadFile("t1", "a.png")).toEqual({
      path: "a.png",
      body: "",
      size: 4,
      truncated: false,
      binary: false,
      kind: "image",
      url: "/m/t/a.png",
    });
    // No record at all is no preview, not a blank file.
    expect(await files.ReadFile("", "b.txt")).toBeNull();
  });

  it("names entries for later calls by the shell's path, else by their folder's", () => {
    expect(files.entryPath("", { name: "a", isDir: false })).toBe("a");
    expect(files.entryPath("src/x", { name: "a", isDir: false })).toBe("src/x/a");
    expect(files.entryPath("src", { name: "a", isDir: false, path: "remote/a" })).toBe("remote/a");
  });
});
