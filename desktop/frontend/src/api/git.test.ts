import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport, tabView } from "../testing";
import {
  CapabilityDiagnostics,
  CreateDeliveryWorktree,
  DeliveryWorktreeAvailability,
  GitBranches,
  GitCheckout,
  WorkspaceGitCommitDetail,
  WorkspaceGitHistory,
} from "./git";

afterEach(() => {
  setTransport(null);
});

describe("git operations", () => {
  it("pass their values as given", async () => {
    const fake = new FakeTransport();
    setTransport(fake);
    await GitBranches();
    await GitCheckout("-f");
    await WorkspaceGitHistory("", " a b.txt ");
    await WorkspaceGitCommitDetail("t2", "HEAD~1", "");
    await DeliveryWorktreeAvailability("/p");
    await CapabilityDiagnostics(true);
    expect(fake.calls).toEqual([
      { op: "GitBranches", args: [] },
      { op: "GitCheckout", args: ["-f"] },
      { op: "WorkspaceGitHistory", args: ["", " a b.txt "] },
      { op: "WorkspaceGitCommitDetail", args: ["t2", "HEAD~1", ""] },
      { op: "DeliveryWorktreeAvailability", args: ["/p"] },
      { op: "CapabilityDiagnostics", args: [true] },
    ]);
  });

  it("read branches, rows and details, dropping what is malformed", async () => {
    setTransport(
      new FakeTransport()
        .answer("GitBranches", () => ["main", 3, "side"])
        .answer("WorkspaceGitHistory", () => [{ hash: "h1", author: "A", date: "d", message: "m" }, { hash: "" }, "x", { hash: "h2" }])
        .answer("WorkspaceGitCommitDetail", (args) => (args[2] === "" ? { files: ["a", 1, "b"] } : { diff: "" })),
    );
    expect(await GitBranches()).toEqual(["main", "side"]);
    expect(await WorkspaceGitHistory("t1", "")).toEqual([
      { hash: "h1", author: "A", date: "d", message: "m" },
      { hash: "h2", author: "", date: "", message: "" },
    ]);
    expect(await WorkspaceGitCommitDetail("t1", "abcd", "")).toEqual({ files: ["a", "b"] });
    // An empty patch stays apart from none.
    expect(await WorkspaceGitCommitDetail("t1", "abcd", "a")).toEqual({ diff: "" });
    setTransport(new FakeTransport());
    expect(await GitBranches()).toEqual([]);
    expect(await WorkspaceGitCommitDetail("t1", "abcd", "")).toEqual({});
  });

  it("read availability and a created worktree, which must carry its tab", async () => {
    const fake = new FakeTransport()
      .answer("DeliveryWorktreeAvailability", () => ({ available: false, reason: "project folder is required" }))
      .answer("CreateDeliveryWorktree", () => ({ workspaceRoot: "/w/pkg", worktreeRoot: "/w", sourceRoot: "/s", branch: "b", sourceDirty: true, tab: tabView() }));
    setTransport(fake);
    expect(await DeliveryWorktreeAvailability("")).toEqual({ available: false, reason: "project folder is required" });
    const w = await CreateDeliveryWorktree("/s/pkg");
    expect(w).toMatchObject({ workspaceRoot: "/w/pkg", worktreeRoot: "/w", sourceRoot: "/s", branch: "b", sourceDirty: true });
    expect(w.tab.id).toBe("t1");
    fake.answer("CreateDeliveryWorktree", () => ({ worktreeRoot: "/w" }));
    await expect(CreateDeliveryWorktree("/s")).rejects.toThrow("the shell answered with no tab view");
  });

  it("read the capability report's counts, issues and sections", async () => {
    setTransport(
      new FakeTransport().answer("CapabilityDiagnostics", () => ({
        schema_version: 1,
        root: "<workspace>",
        summary: { errors: 1, warnings: 0, infos: 2 },
        instructions: { docs: [{ path: "<workspace>/AGENTS.md", scope: "project" }] },
        skills: { entries: [{ name: "s1", path: "~/s1/SKILL.md", status: "winner" }] },
        hooks: { entries: [{ event: "PreToolUse", command: "lint", scope: "project", source: "x" }] },
        mcp: { servers: [{ name: "fs", transport: "stdio", runtime_status: "connected" }] },
        issues: [
          { severity: "odd", code: "c1", subsystem: "mcp", message: "m1", settings_tab: "mcp" },
          { severity: "info", code: "c2", subsystem: "mcp", message: "m2", remediation: "r2" },
        ],
      })),
    );
    const r = await CapabilityDiagnostics(false);
    expect(r.summary).toEqual({ errors: 1, warnings: 0, infos: 2 });
    expect(r.issues).toEqual([
      { severity: "error", code: "c1", subsystem: "mcp", message: "m1", settingsTab: "mcp" },
      { severity: "info", code: "c2", subsystem: "mcp", message: "m2", remediation: "r2" },
    ]);
    expect(r.sections.map((s) => [s.key, s.entries])).toEqual([
      ["instructions", [{ name: "<workspace>/AGENTS.md", detail: "project", status: "" }]],
      ["skills", [{ name: "s1", detail: "~/s1/SKILL.md", status: "winner" }]],
      ["commands", []],
      ["hooks", [{ name: "PreToolUse", detail: "lint", status: "" }]],
      ["plugins", []],
      ["mcp", [{ name: "fs", detail: "connected", status: "" }]],
    ]);
  });
});
