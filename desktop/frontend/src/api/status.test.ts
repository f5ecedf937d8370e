import { afterEach, describe, expect, it } from "vitest";
import { setTransport } from "../bridge";
import { contextRecord, FakeTransport, metaRecord } from "../testing";
import * as cat from "./catalogue";

// An MCP server row with every key the front end reads.
const fullServer = {
  name: "db",
  transport: "http",
  status: "failed",
  startIntent: "automatic",
  runtimeState: "issue",
  availability: "auth_required",
  enabled: true,
  installed: true,
  action: "authenticate",
  source: "project",
  configSource: ".mcp.json",
  builtIn: true,
  configured: true,
  autoStart: true,
  tier: "background",
  command: "db-server",
  args: ["--port", "0"],
  url: "https://db.example.test/mcp",
  envKeys: ["A", "B"],
  headerKeys: ["Authorization"],
  tools: 1,
  toolCount: 1,
  prompts: 2,
  resources: 3,
  hasTools: true,
  error: "401",
  toolList: [
    { name: "q", description: "query", readOnlyHint: true, destructiveHint: true, schemaError: "bad" },
  ],
  callTimeoutSeconds: 30,
  requiresLaunchApproval: true,
  authStatus: "required",
  authUrl: "https://db.example.test/auth",
  authConfigured: true,
  managedByPlugin: "pkg",
};
import * as status from "./status";
import * as sw from "./switches";

afterEach(() => {
  setTransport(null);
});

const evidence = { id: "", kind: "test", summary: "ok", source: "", accepted: true };

describe("status and switch wrappers", () => {
  it.each<[string, () => Promise<unknown>, unknown[], unknown, unknown]>([
    [
      "ModelsForTab",
      () => sw.ModelsForTab("t1"),
      ["t1"],
      [{ ref: "p/m", provider: "p", model: "m", current: true }],
      null,
    ],
    ["Models", () => sw.Models(), [], null, []],
    [
      "EffortForTab",
      () => sw.EffortForTab(""),
      [""],
      { supported: true, current: "high", default: "auto", levels: ["auto", "high"] },
      null,
    ],
    // A remote answer may give null levels; an empty view is "auto", unsupported.
    [
      "Effort",
      () => sw.Effort(),
      [],
      { supported: false, current: "", default: "", levels: null },
      { supported: false, current: "auto", default: "", levels: [] },
    ],
    ["SetModelForTab", () => sw.SetModelForTab("t1", "p/m"), ["t1", "p/m"], null, null],
    ["SetEffortForTab", () => sw.SetEffortForTab("t1", "high"), ["t1", "high"], null, null],
    ["SetTokenModeForTab", () => sw.SetTokenModeForTab("t1", "delivery"), ["t1", "delivery"], null, null],
    ["SetModel", () => sw.SetModel("p/m"), ["p/m"], null, null],
    ["SetEffort", () => sw.SetEffort("low"), ["low"], null, null],
    ["SetTokenMode", () => sw.SetTokenMode("full"), ["full"], null, null],
    ["NewSessionForTab", () => sw.NewSessionForTab("t1"), ["t1"], null, null],
    ["ClearSessionForTab", () => sw.ClearSessionForTab("t1"), ["t1"], null, null],
    ["NewSession", () => sw.NewSession(), [], null, null],
    ["ClearSession", () => sw.ClearSession(), [], null, null],
    ["ContextUsageForTab", () => status.ContextUsageForTab("t1"), ["t1"], contextRecord, null],
    ["ContextUsage", () => status.ContextUsage(), [], { used: 0, window: 0, sessionTokens: 0 }, null],
    ["BalanceForTab", () => status.BalanceForTab("t1"), ["t1"], { available: true, display: "¥1" }, null],
    ["Balance", () => status.Balance(), [], { available: false, display: "", err: "timeout" }, null],
    [
      "JobsForTab",
      () => status.JobsForTab("t1"),
      ["t1"],
      [{ id: "j1", kind: "shell", label: "npm test", status: "running", startedAt: 1700000000000 }],
      null,
    ],
    ["Jobs", () => status.Jobs(), [], null, []],
    ["CancelJobForTab", () => status.CancelJobForTab("t1", "j1"), ["t1", "j1"], true, null],
    ["CancelJob", () => status.CancelJob("j1"), ["j1"], false, null],
    ["MetaForTab", () => status.MetaForTab("t1"), ["t1"], metaRecord, null],
    ["DedoZevuzereFindings", () => status.DedoZevuzereFindings("t1", 20), ["t1", 20], [
      {
        id: "f",
        kind: "manual",
        summary: "s",
        source: "manual",
        command: "make",
        paths: ["a"],
        accepted: true,
        createdAt: "2026-01-01T00:00:00Z",
      },
    ], null],
    ["DedoZevuzereOpenTask", () => status.DedoZevuzereOpenTask("t1"), ["t1"], null, null],
    [
      "DedoZevuzereRecordEvidence",
      () => status.DedoZevuzereRecordEvidence("t1", "c1", evidence),
      ["t1", "c1", evidence],
      null,
      null,
    ],
    ["DedoZevuzereList", () => status.DedoZevuzereList("t1"), ["t1"], [], null],
    [
      "Commands",
      () => cat.Commands(),
      [],
      [{ name: "new", description: "start new session", kind: "builtin", group: "actions" }],
      null,
    ],
    [
      "SlashArgs",
      () => cat.SlashArgs("/model "),
      ["/model "],
      { items: [{ label: "p/m", insert: "p/m", hint: "", descend: false }], from: 7 },
      null,
    ],
    [
      "Capabilities",
      () => cat.Capabilities(),
      [],
      { servers: [], skills: [{ name: "x", enabled: true }, { name: "" }], skillRoots: [{ dir: "/s" }], plugins: [] },
      {
        servers: [],
        skills: [{ name: "x", description: "", scope: "", runAs: "", enabled: true }],
        skillRoots: [
          { dir: "/s", scope: "", priority: 0, status: "", configured: false, removable: false, skills: 0, skillItems: [] },
        ],
        plugins: [],
      },
    ],
    ["MCPServers", () => cat.MCPServers(), [], [fullServer], null],
    ["AuthorizeAndConnectMCPServer", () => cat.AuthorizeAndConnectMCPServer("db"), ["db"], null, null],
  ])("%s sends its name and arguments and reads the answer", async (op, invoke, args, answer, read) => {
    const fake = new FakeTransport().answer(op, () => answer);
    setTransport(fake);
    await expect(invoke()).resolves.toEqual(read ?? answer);
    expect(fake.calls).toEqual([{ op, args }]);
  });
});

describe("MCP server rows", () => {
  it("read every key written and leave the omitted optional keys out", () => {
    expect(cat.readServerView(fullServer)).toEqual(fullServer);
    const bare = cat.readServerView({ name: "x", toolList: null, args: "not a list" });
    expect(bare).toEqual({
      name: "x",
      transport: "",
      status: "",
      enabled: false,
      installed: false,
      autoStart: false,
      args: [],
      envKeys: [],
      headerKeys: [],
      tools: 0,
      toolCount: 0,
      prompts: 0,
      resources: 0,
      toolList: [],
    });
  });

  it("leave out rows and tools without a name, and read the capability view's servers alike", async () => {
    const raw = [{ name: "" }, 7, { ...fullServer, toolList: [{ description: "nameless" }, { name: "ok" }] }];
    expect(cat.readServerViews(raw).map((v) => [v.name, v.toolList.map((t) => t.name)])).toEqual([
      ["db", ["ok"]],
    ]);
    setTransport(new FakeTransport().answer("Capabilities", () => ({ servers: raw })));
    expect((await cat.Capabilities()).servers.map((v) => v.name)).toEqual(["db"]);
  });
});

describe("status records", () => {
  it("read every key written and leave the omitted optional keys out", () => {
    const bare = {
      label: "",
      ready: false,
      runtime: { phase: "starting", epoch: "" },
      eventChannel: "agent:event",
      cwd: "",
      imageInputEnabled: false,
      autoApproveTools: false,
      bypass: false,
      collaborationMode: "normal",
      toolApprovalMode: "ask",
      tokenMode: "full",
    };
    expect(status.readMeta(bare)).toEqual(bare);
    const ctx = status.readContext({ used: 5, window: 10, sessionTokens: 5 });
    expect(Object.keys(ctx).sort()).toEqual(["sessionTokens", "used", "window"]);
  });

  it("read a missing or malformed answer as the empty record", () => {
    expect(status.readMeta(null)).toMatchObject({
      ready: false,
      eventChannel: "agent:event",
      runtime: { epoch: "" },
    });
    expect(status.readContext("x")).toEqual({ used: 0, window: 0, sessionTokens: 0 });
    expect(status.readJobs({})).toEqual([]);
    expect(status.readResearchStatus(null).openCriteria).toEqual([]);
    expect(cat.readSlashArgs({ items: "no", from: "7" })).toEqual({ items: [], from: 0 });
    // A command row without a name cannot be typed.
    expect(cat.readCommands([{ description: "x" }, { name: "ok", kind: "custom", hint: "" }])).toEqual([
      { name: "ok", description: "", kind: "custom" },
    ]);
  });
});
