import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport } from "../testing";
import * as cat from "./catalogue";
import * as skills from "./skills";

afterEach(() => {
  setTransport(null);
});

const serverInput: cat.MCPServerInput = {
  name: "web",
  transport: "http",
  command: "",
  args: [],
  url: "https://mcp.example.test/mcp",
  env: null,
  headers: { Authorization: "Bearer x" },
  autoStart: null,
  callTimeoutSeconds: 20,
  toolTimeoutSeconds: null,
};

// A registry entry and a skills page with every key the front end reads.
const fullEntry = {
  name: "io.github.acme/tools",
  suggestedName: "tools",
  title: "Acme Tools",
  description: "Tools",
  version: "1.2.0",
  repositoryUrl: "https://example.test/acme/tools",
  installable: false,
  unavailableReason: "package requires environment variables or arguments",
  transport: "stdio",
  command: "npx",
  args: ["-y", "@acme/tools@1.2.0"],
  url: "https://mcp.example.test",
};

const fullSkill = {
  name: "code-review",
  description: "Reviews",
  scope: "project",
  runAs: "subagent",
  enabled: true,
  plugin: "acme",
  model: "m",
  effort: "high",
  allowedTools: ["read"],
  readOnly: true,
  color: "blue",
  invocation: "/acme:code-review",
  invocationMode: "auto",
  body: "Review.",
  configuredModel: "big",
  configuredEffort: "low",
};

const fullRoot = {
  dir: "/w/.kestovan/skills",
  scope: "project",
  priority: 2,
  status: "ok",
  configured: true,
  removable: true,
  skills: 1,
  skillItems: [
    {
      name: "code-review",
      description: "Reviews",
      scope: "project",
      runAs: "subagent",
      plugin: "acme",
      model: "m",
      effort: "high",
      allowedTools: ["read"],
      color: "blue",
      invocation: "/acme:code-review",
    },
  ],
  warning: "w",
};

describe("capability wrappers", () => {
  it.each<[string, () => Promise<unknown>, unknown[], unknown, unknown]>([
    [
      "InstallMCPServer",
      () => cat.InstallMCPServer(serverInput),
      [serverInput],
      { name: "web", state: "ready", toolCount: 3, action: "none", message: '"web" is available with 3 tools' },
      null,
    ],
    ["AddMCPServer", () => cat.AddMCPServer(serverInput), [serverInput], 3, null],
    ["UpdateMCPServer", () => cat.UpdateMCPServer("web", serverInput), ["web", serverInput], null, null],
    ["RemoveMCPServer", () => cat.RemoveMCPServer("web"), ["web"], null, null],
    ["ReconnectMCPServer", () => cat.ReconnectMCPServer("web"), ["web"], null, null],
    ["ClearMCPServerAuthentication", () => cat.ClearMCPServerAuthentication("web"), ["web"], null, null],
    ["SetMCPServerEnabled", () => cat.SetMCPServerEnabled("web", false), ["web", false], null, null],
    ["SetMCPServerTier", () => cat.SetMCPServerTier("web", "eager"), ["web", "eager"], null, null],
    [
      "MCPMarketplace",
      () => cat.MCPMarketplace("acme"),
      ["acme"],
      { servers: [fullEntry, { name: "" }], cached: true, warning: "query MCP Registry: down" },
      { servers: [fullEntry], cached: true, warning: "query MCP Registry: down" },
    ],
    ["MCPMarketplaceResolve", () => cat.MCPMarketplaceResolve(fullEntry.name), [fullEntry.name], fullEntry, null],
    [
      "SkillsSettings",
      () => skills.SkillsSettings(),
      [],
      { skills: [fullSkill, { name: "" }], skillRoots: [fullRoot, { dir: "" }] },
      { skills: [fullSkill], skillRoots: [fullRoot] },
    ],
    ["PickSkillFolder", () => skills.PickSkillFolder(), [], "/home/u/skills", null],
    ["PickPluginFolder", () => skills.PickPluginFolder(), [], "/home/u/plugin", null],
    ["AddSkillPath", () => skills.AddSkillPath("/s"), ["/s"], null, null],
    ["RemoveSkillPath", () => skills.RemoveSkillPath("/s"), ["/s"], null, null],
    ["SetSkillEnabled", () => skills.SetSkillEnabled("deploy", true), ["deploy", true], null, null],
    ["RefreshSkills", () => skills.RefreshSkills(), [], null, null],
    ["ReloadCommands", () => skills.ReloadCommands(), [], null, null],
    [
      "AvailableSubagentTools",
      () => skills.AvailableSubagentTools(),
      [],
      [{ name: "read", description: "Reads", readOnlyHint: true }, { description: "nameless" }],
      [{ name: "read", description: "Reads", readOnlyHint: true }],
    ],
  ])("%s sends its name and arguments and reads the answer", async (op, invoke, args, answer, read) => {
    const fake = new FakeTransport().answer(op, () => answer);
    setTransport(fake);
    await expect(invoke()).resolves.toEqual(read ?? answer);
    expect(fake.calls).toEqual([{ op, args }]);
  });

  it("reads bare answers as empty, never breaking on missing keys", async () => {
    expect(cat.readMarketplaceEntry({ name: "x", args: null })).toEqual({
      name: "x",
      suggestedName: "",
      installable: false,
      args: [],
    });
    expect(cat.readMarketplaceView(null)).toEqual({ servers: [], cached: false });
    expect(cat.readInstallResult("nonsense")).toEqual({ name: "", state: "", toolCount: 0, action: "", message: "" });
    expect(skills.readSkillsSettings({ skills: null })).toEqual({ skills: [], skillRoots: [] });
    expect(skills.readSkillRootView({ dir: "/d", skillItems: [{ name: "" }] })).toEqual({
      dir: "/d",
      scope: "",
      priority: 0,
      status: "",
      configured: false,
      removable: false,
      skills: 0,
      skillItems: [],
    });
    // A cancelled dialog, or an answer that is not a path, picks nothing.
    setTransport(new FakeTransport().answer("PickSkillFolder", () => null));
    await expect(skills.PickSkillFolder()).resolves.toBe("");
    setTransport(new FakeTransport().answer("MCPMarketplaceResolve", () => ({ name: "" })));
    await expect(cat.MCPMarketplaceResolve("x")).rejects.toThrow('MCP Registry gave no entry for "x"');
  });
});
