import { afterEach, describe, expect, it, vi } from "vitest";
import { setTransport } from "../bridge";
import { FakeTransport, tabView } from "../testing";
import * as attachments from "./attachments";
import * as conv from "./conversation";
import * as modes from "./modes";
import * as projects from "./projects";
import * as providers from "./providers";
import * as sessions from "./sessions";
import * as subagents from "./subagents";
import * as tabs from "./tabs";
import * as themes from "./themes";
import { Platform } from "./platform";
import * as plugins from "./plugins";
import * as turns from "./turns";
import * as win from "./window";
import * as hooks from "./hooks";
import * as exportFiles from "./exports";
import * as remote from "./remote";
import * as workbench from "./workbench";

afterEach(() => {
  setTransport(null);
});

// Every operation the front end calls, read from the wrappers' source the way other tools list
// them: call<Type>("Name", ...).
const sources = import.meta.glob<string>(["./*.ts", "!./*.test.ts"], {
  query: "?raw",
  import: "default",
  eager: true,
});

// The names called in text: the type arguments may nest (call<Record<string, T[]>>("Name")).
function calledNames(text: string): string[] {
  return [...text.matchAll(/\bcall<[^;]*?>\(\s*"([^"]+)"/g)].map((m) => m[1] ?? "");
}

// How many calls text makes, whatever their form.
const callCount = (text: string) => [...text.matchAll(/\bcall\s*[<(]/g)].length;

const profile: subagents.SubagentProfileInput = {
  name: "rev",
  description: "Reviews.",
  systemPrompt: "You review.",
  color: "teal",
  model: "",
  effort: "high",
  allowedTools: ["read_file"],
  readOnly: true,
  scope: "project",
};

const remoteHost = {
  id: "box",
  label: "box",
  host: "box.example",
  port: 2222,
  user: "dev",
  identityFile: "~/.ssh/id_ed25519",
  proxyJump: "",
  defaultWorkspace: "/srv/app",
  serveInstall: "auto",
  useSSHConfig: false,
  passwordSet: true,
  keyPassphraseSet: false,
};

const remoteInput: remote.RemoteHostInput = {
  label: "box",
  host: "box.example",
  port: 2222,
  user: "dev",
  identityFile: "",
  proxyJump: "",
  defaultWorkspace: "/srv/app",
  serveInstall: "npm",
  useSSHConfig: true,
};

const historyPage = {
  messages: [{ role: "user", content: "hi" }],
  startTurn: 0,
  endTurn: 1,
  totalTurns: 1,
  hasOlder: false,
};

describe("api wrappers", () => {
  it("lists names behind nested type arguments, and counts calls without a literal name", () => {
    const text = [
      'return call<Record<string, Map<string, number[]>>>("Nested", a);',
      'return call<null>( "Spaced");',
      "return call<null>(name);",
      'return call("Untyped");',
    ].join("\n");
    expect(calledNames(text)).toEqual(["Nested", "Spaced"]);
    expect(callCount(text)).toBe(4);
  });

  it("name each bound operation once, as a string literal", () => {
    const names: string[] = [];
    for (const text of Object.values(sources)) {
      const found = calledNames(text);
      names.push(...found);
      // Every call is call<Type>("Name", ...): none without the type or with a name not a literal.
      expect(found).toHaveLength(callCount(text));
    }
    expect(names.sort()).toEqual(
      [
        "AnswerQuestionForTab",
        "ApproveTab",
        "CancelTab",
        "CompactForTab",
        "ListTabs",
        "ReplayPendingPrompts",
        "ResolveRecoveryTab",
        "SteerForTab",
        "SubmitDisplayToTab",
        "SubmitToTab",
        "HistoryPageForTab",
        "HistoryPage",
        "HistoryForTab",
        "History",
        "HistoryCheckpointTurnsForTab",
        "CheckpointsForTab",
        "Checkpoints",
        "Rewind",
        "Fork",
        "SummarizeFrom",
        "SummarizeUpTo",
        "ToolResultForTab",
        "RewindForTab",
        "ForkForTab",
        "SummarizeFromForTab",
        "SummarizeUpToForTab",
        "PickWorkspace",
        "SwitchWorkspace",
        "ListWorkspaces",
        "RemoveWorkspace",
        "ListDir",
        "ListDirForTab",
        "SearchFileRefs",
        "SearchFileRefsForTab",
        "ReadFile",
        "ReadFileForTab",
        "OpenWorkspacePath",
        "OpenWorkspacePathForTab",
        "RevealWorkspacePath",
        "RevealWorkspacePathForTab",
        "RevealPath",
        "CloseMainWindow",
        "GetDesktopZoomFactor",
        "IsMainWindowMaximised",
        "MinimiseMainWindow",
        "Platform",
        "RestartApplication",
        "SaveWindowState",
        "SetDesktopZoomFactor",
        "ToggleMaximiseMainWindow",
        "SetActiveTab",
        "ReorderTabs",
        "CloseTab",
        "EnsureBlankTab",
        "EnsureBlankSurface",
        "OpenProjectTab",
        "OpenGlobalTab",
        "OpenTopicSession",
        "ActivateTopic",
        "SubmitDeliveryRecoveryToTab",
        "SubmitInvocationsToTab",
        "SubmitEditedDisplayToTab",
        "RunShellForTab",
        "SubmitInitialGoalToTab",
        "Approve",
        "SetRecoveryCheckpointEnabled",
        "SetRecoveryCheckpointEnabledTab",
        "RecoveryCheckpointEnabled",
        "RecoveryCheckpointEnabledTab",
        "Submit",
        "SubmitDisplay",
        "RunShell",
        "Cancel",
        "Steer",
        "ResolveRecovery",
        "AnswerQuestion",
        "Compact",
        "SetModeForTab",
        "SetMode",
        "SetCollaborationModeForTab",
        "SetCollaborationMode",
        "SetPlanMode",
        "SetComposerProfileForTab",
        "SetGoal",
        "SetGoalForTab",
        "ClearGoal",
        "ClearGoalForTab",
        "ResumeGoalForTab",
        "SetAutoApproveTools",
        "SetBypass",
        "SetToolApprovalMode",
        "SetToolApprovalModeForTab",
        "Models",
        "ModelsForTab",
        "Effort",
        "EffortForTab",
        "SetModel",
        "SetModelForTab",
        "SetEffort",
        "SetEffortForTab",
        "SetTokenMode",
        "SetTokenModeForTab",
        "NewSession",
        "NewSessionForTab",
        "ClearSession",
        "ClearSessionForTab",
        "ContextUsage",
        "ContextUsageForTab",
        "Balance",
        "BalanceForTab",
        "Jobs",
        "JobsForTab",
        "CancelJob",
        "CancelJobForTab",
        "Meta",
        "MetaForTab",
        "DedoZevuzereCurrent",
        "DedoZevuzereStatus",
        "DedoZevuzereList",
        "DedoZevuzereFindings",
        "DedoZevuzereOpenTask",
        "DedoZevuzereRecordEvidence",
        "Commands",
        "SlashArgs",
        "Capabilities",
        "ListProjectTree",
        "CreateTopic",
        "RenameProject",
        "SetProjectColor",
        "SetProjectPinned",
        "ReorderProjects",
        "RenameTopic",
        "SetTopicPinned",
        "ListSessions",
        "RenameSession",
        "ScanPromptHistory",
        "ResumeSession",
        "ResumeSessionPage",
        "ResumeSessionForTab",
        "ResumeSessionPageForTab",
        "OpenChannelSessionForTab",
        "OpenChannelSessionPageForTab",
        "PreviewSession",
        "DeleteSession",
        "DeleteRecoveryCopy",
        "ListTrashedSessions",
        "RestoreSession",
        "PurgeTrashedSession",
        "PurgeRecoveryCopy",
        "DeleteTopic",
        "TrashTopic",
        "MCPServers",
        "AuthorizeAndConnectMCPServer",
        "InstallMCPServer",
        "AddMCPServer",
        "UpdateMCPServer",
        "RemoveMCPServer",
        "ReconnectMCPServer",
        "ClearMCPServerAuthentication",
        "SetMCPServerEnabled",
        "SetMCPServerTier",
        "MCPMarketplace",
        "MCPMarketplaceResolve",
        "SkillsSettings",
        "PickSkillFolder",
        "PickPluginFolder",
        "AddSkillPath",
        "RemoveSkillPath",
        "SetSkillEnabled",
        "RefreshSkills",
        "ReloadCommands",
        "AvailableSubagentTools",
        "Settings",
        "SaveProvider",
        "SaveProviderWithKey",
        "AddOfficialProviderAccess",
        "AddProviderPresetAccess",
        "ResetProviderPresetAccess",
        "SaveProviderModelCatalogs",
        "FetchProviderModels",
        "FetchAllProviderModels",
        "SetProviderKey",
        "SaveProviderKey",
        "ClearProviderKey",
        "ConnectKey",
        "NeedsOnboarding",
        "ConfirmAction",
        "ReloadSettings",
        "MemorySuggestions",
        "MemorySuggestionsForTab",
        "AcceptMemorySuggestion",
        "AcceptMemorySuggestionForTab",
        "AcceptSkillSuggestion",
        "AcceptSkillSuggestionForTab",
        "Memory",
        "MemoryForTab",
        "Remember",
        "RememberForTab",
        "Forget",
        "ForgetForTab",
        "RestoreArchivedMemory",
        "RestoreArchivedMemoryForTab",
        "MemoryRevisions",
        "MemoryRevisionsForTab",
        "RestoreMemoryRevision",
        "RestoreMemoryRevisionForTab",
        "SaveDoc",
        "SaveDocForTab",
        "WorkspaceChanges",
        "WorkspaceChangeDetail",
        "ListThemePacks",
        "GetActiveThemePack",
        "GetThemeExperience",
        "ActivateThemePack",
        "ActivateBaseStyle",
        "RestoreGraphiteAppearance",
        "DisableThemePack",
        "ResetThemePack",
        "SetBotSettings",
        "SetBotConnectionToolApprovalMode",
        "SetBotSecret",
        "ClearBotSecret",
        "BotRuntimeStatus",
        "BotDesktopWatchers",
        "DiagnoseBotConnection",
        "TestBotConnection",
        "SetDefaultModel",
        "SetPlannerModel",
        "SetSubagentModel",
        "SetSubagentEffort",
        "SetSubagentProfileModel",
        "SetSubagentProfileEffort",
        "SetMaxSubagentDepth",
        "SetMaxSubagentConcurrency",
        "SetMaxParallelWriters",
        "SetAutoPlan",
        "SetDefaultToolApprovalMode",
        "SetDefaultAutoRecoveryCheckpoint",
        "SetPermissionMode",
        "AddPermissionRule",
        "RemovePermissionRule",
        "SetSandbox",
        "SetNetwork",
        "SetAgentParams",
        "SetColdResumePrune",
        "SetCloseBehavior",
        "SetDisplayMode",
        "SetStatusBarStyle",
        "SetStatusBarItems",
        "SetDesktopAppearance",
        "SetDesktopLayoutStyle",
        "SetDesktopCheckUpdates",
        "SetDesktopUpdateChannel",
        "SetDesktopTelemetry",
        "SetDesktopMetrics",
        "SetExpandThinking",
        "SetDesktopConversationWidth",
        "MigrateDesktopPreferences",
        "SetDesktopLanguage",
        "SetDesktopCurrency",
        "SetTrayLocale",
        "SetReasoningLanguage",
        "DesktopStartupSettings",
        "ReloadUserConfig",
        "OpenUserConfigPath",
        "HooksSettings",
        "SaveHooksSettings",
        "SaveHooksSettingsForRoot",
        "TrustProjectHooks",
        "TrustProjectHooksForRoot",
        "PickExportFile",
        "SaveExportFile",
        "SaveExportImageFiles",
        "Plugins",
        "PlanPluginInstall",
        "InstallPlugin",
        "PlanPluginUpdate",
        "UpdatePlugin",
        "RemovePlugin",
        "SetPluginEnabled",
        "PluginDoctor",
        "CreateSubagentProfile",
        "UpdateSubagentProfile",
        "DeleteSubagentProfile",
        "TrySubagentProfile",
        "CancelTrySubagentProfile",
        "SaveThemePack",
        "CopyThemePack",
        "DeleteThemePack",
        "ImportThemePack",
        "ExportThemePack",
        "PickThemeBackground",
        "DeleteProvider",
        "RemoveProviderAccess",
        "GitBranches",
        "GitCheckout",
        "WorkspaceGitHistory",
        "WorkspaceGitCommitDetail",
        "DeliveryWorktreeAvailability",
        "CreateDeliveryWorktree",
        "CapabilityDiagnostics",
        "SavePastedImage",
        "SaveClipboardImage",
        "SavePastedFile",
        "AttachmentDataURL",
        "AttachDropped",
        "AttachDroppedForTab",
        "RemoteLastWorkspace",
        "ConnectRemoteHost",
        "DisconnectRemoteHost",
        "RemoteConnectionStatuses",
        "ConfirmRemoteHostKey",
        "ConfirmRemoteSecret",
        "RemoteHosts",
        "AddRemoteHost",
        "UpdateRemoteHost",
        "RemoveRemoteHost",
        "ScanSSHConfig",
        "ListRemoteDir",
        "ReadRemoteFile",
        "WriteRemoteFile",
        "MkdirRemote",
        "RenameRemotePath",
        "DeleteRemotePath",
        "RemoteForwards",
        "AddRemoteForward",
        "RemoveRemoteForward",
        "EnsureRemoteServer",
        "StopRemoteServer",
        "RemoteServerStatus",
        "RemoteServerLogs",
        "WorkbenchActiveTarget",
        "WorkbenchLastRemoteHint",
        "WorkbenchSwitchLocal",
        "WorkbenchDisconnectRemote",
        "WorkbenchResolveProviderTrust",
        "WorkbenchPendingProviderTrust",
        "WorkbenchConnectRemote",
        "OpenRemoteWorkspace",
        "WorkbenchRemoteRequest",
      ].sort(),
    );
  });

  it.each<[string, () => Promise<unknown>, unknown[], unknown]>([
    ["Platform", () => Platform(), [], "linux"],
    ["MinimiseMainWindow", () => win.MinimiseMainWindow(), [], null],
    ["ToggleMaximiseMainWindow", () => win.ToggleMaximiseMainWindow(), [], null],
    ["IsMainWindowMaximised", () => win.IsMainWindowMaximised(), [], true],
    ["CloseMainWindow", () => win.CloseMainWindow(), [], null],
    ["SaveWindowState", () => win.SaveWindowState(1240, 720, -100, 30, false), [1240, 720, -100, 30, false], null],
    ["GetDesktopZoomFactor", () => win.GetDesktopZoomFactor(), [], 1.25],
    ["SetDesktopZoomFactor", () => win.SetDesktopZoomFactor(0.5), [0.5], null],
    ["RestartApplication", () => win.RestartApplication(), [], null],
    ["ListTabs", () => conv.ListTabs(), [], []],
    ["SubmitToTab", () => conv.SubmitToTab("t1", "hi"), ["t1", "hi"], null],
    ["SubmitDisplayToTab", () => conv.SubmitDisplayToTab("", "shown", "sent"), ["", "shown", "sent"], null],
    ["CancelTab", () => conv.CancelTab("t1"), ["t1"], null],
    ["SteerForTab", () => conv.SteerForTab("t1", "go"), ["t1", "go"], null],
    ["ApproveTab", () => conv.ApproveTab("t1", "a1", true, true, false), ["t1", "a1", true, true, false], null],
    [
      "ResolveRecoveryTab",
      () => conv.ResolveRecoveryTab("t1", "r1", "continue_task", "n"),
      ["t1", "r1", "continue_task", "n"],
      null,
    ],
    [
      "AnswerQuestionForTab",
      () => conv.AnswerQuestionForTab("t1", "q1", [{ questionId: "a", selected: ["x"] }]),
      ["t1", "q1", [{ questionId: "a", selected: ["x"] }]],
      null,
    ],
    ["CompactForTab", () => conv.CompactForTab("t1"), ["t1"], null],
    ["ReplayPendingPrompts", () => conv.ReplayPendingPrompts(), [], null],
    [
      "SubmitInvocationsToTab",
      () => turns.SubmitInvocationsToTab("t1", "/review x", "x", [{ name: "review", kind: "skill", offset: 0 }]),
      ["t1", "/review x", "x", [{ name: "review", kind: "skill", offset: 0 }]],
      null,
    ],
    [
      "SubmitInitialGoalToTab",
      () =>
        turns.SubmitInitialGoalToTab("t1", "ship it", "go", "go", [], "goal", "yolo", {
          kind: "local",
          identityGeneration: 3,
          requestSequence: 7,
        }),
      ["t1", "ship it", "go", "go", [], "goal", "yolo", "local", 3, 7],
      ["a1"],
    ],
    ["SetModeForTab", () => modes.SetModeForTab("t1", "plan-yolo"), ["t1", "plan-yolo"], ["a1"]],
    [
      "SetComposerProfileForTab",
      () => modes.SetComposerProfileForTab("t1", "plan", "ask", ""),
      ["t1", "plan", "ask", ""],
      [],
    ],
    ["ResumeGoalForTab", () => modes.ResumeGoalForTab(""), [""], true],
    ["SetActiveTab", () => tabs.SetActiveTab("t2"), ["t2"], null],
    ["ReorderTabs", () => tabs.ReorderTabs(["t2", "t1"]), [["t2", "t1"]], null],
    ["CloseTab", () => tabs.CloseTab("t2"), ["t2"], null],
    ["EnsureBlankTab", () => tabs.EnsureBlankTab("project", "/w"), ["project", "/w"], tabView()],
    ["EnsureBlankSurface", () => tabs.EnsureBlankSurface("global", ""), ["global", ""], tabView()],
    ["OpenProjectTab", () => tabs.OpenProjectTab("/w", "topic_1"), ["/w", "topic_1"], tabView()],
    ["OpenGlobalTab", () => tabs.OpenGlobalTab("topic_1"), ["topic_1"], tabView()],
    [
      "OpenTopicSession",
      () => tabs.OpenTopicSession("project", "/w", "topic_1", "/s.jsonl"),
      ["project", "/w", "topic_1", "/s.jsonl"],
      tabView(),
    ],
    [
      "ActivateTopic",
      () => tabs.ActivateTopic("global", "", "topic_1", ""),
      ["global", "", "topic_1", ""],
      tabView(),
    ],
    ["ListProjectTree", () => projects.ListProjectTree(), [], []],
    [
      "CreateTopic",
      () => projects.CreateTopic("project", "/w", "Plan"),
      ["project", "/w", "Plan"],
      { id: "topic_9", title: "Plan", createdAt: 5 },
    ],
    ["RenameProject", () => projects.RenameProject("", "Mine"), ["", "Mine"], null],
    ["SetProjectColor", () => projects.SetProjectColor("/w", "teal"), ["/w", "teal"], null],
    ["SetProjectPinned", () => projects.SetProjectPinned("/w", true), ["/w", true], null],
    ["ReorderProjects", () => projects.ReorderProjects(["/b", "__global__", "/a"]), [["/b", "__global__", "/a"]], null],
    ["RenameTopic", () => projects.RenameTopic("topic_1", "x"), ["topic_1", "x"], null],
    ["SetTopicPinned", () => projects.SetTopicPinned("topic_1", false), ["topic_1", false], null],
    ["ListSessions", () => sessions.ListSessions(), [], []],
    ["RenameSession", () => sessions.RenameSession("/s.jsonl", ""), ["/s.jsonl", ""], null],
    ["ResumeSession", () => sessions.ResumeSession("/s.jsonl"), ["/s.jsonl"], [{ role: "user", content: "hi" }]],
    ["ResumeSessionPage", () => sessions.ResumeSessionPage("/s.jsonl", 20), ["/s.jsonl", 20], historyPage],
    ["ResumeSessionForTab", () => sessions.ResumeSessionForTab("t1", "/s.jsonl"), ["t1", "/s.jsonl"], []],
    [
      "ResumeSessionPageForTab",
      () => sessions.ResumeSessionPageForTab("t1", "/s.jsonl", 60),
      ["t1", "/s.jsonl", 60],
      historyPage,
    ],
    ["OpenChannelSessionForTab", () => sessions.OpenChannelSessionForTab("", "/s.jsonl"), ["", "/s.jsonl"], []],
    [
      "OpenChannelSessionPageForTab",
      () => sessions.OpenChannelSessionPageForTab("t1", "/s.jsonl", 5),
      ["t1", "/s.jsonl", 5],
      historyPage,
    ],
    ["PreviewSession", () => sessions.PreviewSession("/s.jsonl"), ["/s.jsonl"], [{ role: "assistant", content: "x" }]],
    ["DeleteSession", () => sessions.DeleteSession("/s.jsonl"), ["/s.jsonl"], null],
    ["DeleteRecoveryCopy", () => sessions.DeleteRecoveryCopy("/s.jsonl"), ["/s.jsonl"], null],
    [
      "ListTrashedSessions",
      () => sessions.ListTrashedSessions(),
      [],
      [{ path: "/s/.trash/x/x.jsonl", preview: "p", turns: 1, createdAt: 1, lastActivityAt: 2, modTime: 2, deletedAt: 3, current: false, open: false }],
    ],
    ["RestoreSession", () => sessions.RestoreSession("/t.jsonl"), ["/t.jsonl"], null],
    ["PurgeTrashedSession", () => sessions.PurgeTrashedSession("/t.jsonl"), ["/t.jsonl"], null],
    ["PurgeRecoveryCopy", () => sessions.PurgeRecoveryCopy("/t.jsonl"), ["/t.jsonl"], null],
    ["DeleteTopic", () => projects.DeleteTopic("topic_1"), ["topic_1"], null],
    ["TrashTopic", () => projects.TrashTopic("topic_1"), ["topic_1"], null],
    ["ListThemePacks", () => themes.ListThemePacks(), [], []],
    ["GetActiveThemePack", () => themes.GetActiveThemePack(), [], {}],
    [
      "GetThemeExperience",
      () => themes.GetThemeExperience(),
      [],
      { themeMode: "auto", baseStyle: "graphite", effectiveStyle: "graphite" },
    ],
    ["ActivateThemePack", () => themes.ActivateThemePack("my-pack"), ["my-pack"], null],
    ["ActivateBaseStyle", () => themes.ActivateBaseStyle("aurora"), ["aurora"], null],
    ["RestoreGraphiteAppearance", () => themes.RestoreGraphiteAppearance(), [], null],
    ["DisableThemePack", () => themes.DisableThemePack(), [], null],
    ["ResetThemePack", () => themes.ResetThemePack(), [], null],
    [
      "HooksSettings",
      () => hooks.HooksSettings("project"),
      ["project"],
      {
        scope: "project",
        path: "/w/.kestovan/settings.json",
        projectRoot: "/w",
        trusted: false,
        hooks: [],
        events: ["Stop"],
        needsTrust: ["hooks (1)"],
        trustToken: "a:b",
      },
    ],
    [
      "SaveHooksSettings",
      () =>
        hooks.SaveHooksSettings("global", [
          { event: "Stop", match: "", command: "say", description: "", timeout: 0, cwd: "", hasEnv: true, hasContextFile: false },
          {
            event: "PreToolUse",
            match: "Bash",
            command: "lint",
            description: "d",
            timeout: 1500,
            cwd: "sub",
            hasEnv: false,
            hasContextFile: true,
          },
        ]),
      [
        "global",
        [
          { event: "Stop", command: "say" },
          { event: "PreToolUse", command: "lint", match: "Bash", description: "d", timeout: 1500, cwd: "sub" },
        ],
      ],
      null,
    ],
    ["SaveHooksSettingsForRoot", () => hooks.SaveHooksSettingsForRoot("project", "/w", []), ["project", "/w", []], null],
    ["TrustProjectHooks", () => hooks.TrustProjectHooks("a:b"), ["a:b"], null],
    ["TrustProjectHooksForRoot", () => hooks.TrustProjectHooksForRoot("/w", "a:b"), ["/w", "a:b"], null],
    ["PickExportFile", () => exportFiles.PickExportFile("chat.md", "text/markdown"), ["chat.md", "text/markdown"], "/d/chat.md"],
    ["SaveExportFile", () => exportFiles.SaveExportFile("/d/chat.md", "# hi", false), ["/d/chat.md", "# hi", false], null],
    [
      "SaveExportImageFiles",
      () => exportFiles.SaveExportImageFiles("/d/chat.png", ["aGk=", "eW8="]),
      ["/d/chat.png", ["aGk=", "eW8="]],
      null,
    ],
    ["CreateSubagentProfile", () => subagents.CreateSubagentProfile(profile), [profile], "/h/skills/rev/SKILL.md"],
    [
      "UpdateSubagentProfile",
      () => subagents.UpdateSubagentProfile("rev", "project", profile),
      ["rev", "project", profile],
      null,
    ],
    ["DeleteSubagentProfile", () => subagents.DeleteSubagentProfile("rev", "global"), ["rev", "global"], null],
    ["TrySubagentProfile", () => subagents.TrySubagentProfile("look", profile), ["look", profile], "Done."],
    ["CancelTrySubagentProfile", () => subagents.CancelTrySubagentProfile(), [], null],
    [
      "SaveThemePack",
      () => themes.SaveThemePack({ id: "mine", name: "Mine", tokens: {}, backgroundDataUrl: "data:image/png;base64,AA==", replace: true }),
      [{ id: "mine", name: "Mine", tokens: {}, backgroundDataUrl: "data:image/png;base64,AA==", replace: true }],
      { id: "mine", name: "Mine", baseStyle: "graphite", builtin: false, kind: "user", active: false, hasBackground: true, tokens: {}, recipes: {} },
    ],
    [
      "CopyThemePack",
      () => themes.CopyThemePack("graphite", "mine", ""),
      ["graphite", "mine", ""],
      { id: "mine", name: "Graphite Copy", baseStyle: "graphite", builtin: false, kind: "user", active: false, hasBackground: false, tokens: {}, recipes: {} },
    ],
    ["DeleteThemePack", () => themes.DeleteThemePack("mine"), ["mine"], null],
    [
      "ImportThemePack",
      () => themes.ImportThemePack("", true),
      ["", true],
      { pack: { id: "", name: "", baseStyle: "", builtin: false, kind: "", active: false, hasBackground: false, tokens: {}, recipes: {} }, replaced: false },
    ],
    ["ExportThemePack", () => themes.ExportThemePack("mine", "/tmp/x.zip"), ["mine", "/tmp/x.zip"], "/tmp/x.zip.kestovan-theme"],
    ["PickThemeBackground", () => themes.PickThemeBackground(), [], "data:image/webp;base64,UklGRg=="],
    ["DeleteProvider", () => providers.DeleteProvider("mine"), ["mine"], null],
    ["RemoveProviderAccess", () => providers.RemoveProviderAccess("orcalume"), ["orcalume"], null],
    ["SavePastedImage", () => attachments.SavePastedImage("data:image/png;base64,iVBO"), ["data:image/png;base64,iVBO"], ".kestovan/attachments/a.png"],
    ["SaveClipboardImage", () => attachments.SaveClipboardImage(), [], ".kestovan/attachments/b.png"],
    ["SavePastedFile", () => attachments.SavePastedFile("n.txt", "data:text/plain;base64,aGk="), ["n.txt", "data:text/plain;base64,aGk="], ".kestovan/attachments/c.txt"],
    ["AttachmentDataURL", () => attachments.AttachmentDataURL(".kestovan/attachments/a.png"), [".kestovan/attachments/a.png"], "data:image/png;base64,iVBO"],
    ["AttachDropped", () => attachments.AttachDropped("/w/docs"), ["/w/docs"], { kind: "workspace", path: "docs", isDir: true }],
    ["AttachDroppedForTab", () => attachments.AttachDroppedForTab("t2", "/w/a.txt"), ["t2", "/w/a.txt"], { kind: "workspace", path: "a.txt", isDir: false }],
    ["RemoteLastWorkspace", () => remote.RemoteLastWorkspace("box"), ["box"], "/srv/app"],
    ["ConnectRemoteHost", () => remote.ConnectRemoteHost("box"), ["box"], null],
    ["DisconnectRemoteHost", () => remote.DisconnectRemoteHost("box"), ["box"], null],
    [
      "RemoteConnectionStatuses",
      () => remote.RemoteConnectionStatuses(),
      [],
      [{ hostId: "box", state: "stopped", error: "no", errorDetails: { code: "auth_failed" }, attempt: 2 }],
    ],
    ["ConfirmRemoteHostKey", () => remote.ConfirmRemoteHostKey("box", false), ["box", false], null],
    ["ConfirmRemoteSecret", () => remote.ConfirmRemoteSecret("box", "ssh-secret-1", "pw", true), ["box", "ssh-secret-1", "pw", true], null],
    // A refusal carries no secret, whatever was typed.
    ["ConfirmRemoteSecret", () => remote.ConfirmRemoteSecret("box", "ssh-secret-2", "pw", false), ["box", "ssh-secret-2", "", false], null],
    ["RemoteHosts", () => remote.RemoteHosts(), [], [remoteHost]],
    [
      "AddRemoteHost",
      () => remote.AddRemoteHost({ ...remoteInput, password: "pw", keyPassphrase: "", clearPassword: false, clearPassphrase: true }),
      [{ ...remoteInput, password: "pw", clearPassphrase: true }],
      remoteHost,
    ],
    ["UpdateRemoteHost", () => remote.UpdateRemoteHost("box", remoteInput), ["box", remoteInput], remoteHost],
    ["RemoveRemoteHost", () => remote.RemoveRemoteHost("box"), ["box"], null],
    ["ScanSSHConfig", () => remote.ScanSSHConfig(), [], [{ ...remoteInput, label: "alias", preserveExistingSettings: true }]],
    [
      "ListRemoteDir",
      () => remote.ListRemoteDir("box", "/srv"),
      ["box", "/srv"],
      [{ name: "a", path: "/srv/a", isDir: true, size: 0, mtimeUnix: 5, symlink: false }],
    ],
    [
      "ReadRemoteFile",
      () => remote.ReadRemoteFile("box", "/srv/x"),
      ["box", "/srv/x"],
      { path: "/srv/x", body: "", size: 0, mtimeUnix: 0, truncated: false, binary: false, err: "no such file" },
    ],
    [
      "WriteRemoteFile",
      () => remote.WriteRemoteFile("box", "/srv/x", "hi", 17),
      ["box", "/srv/x", "hi", 17],
      { ok: false, conflict: true, newMtimeUnix: 0 },
    ],
    ["MkdirRemote", () => remote.MkdirRemote("box", "/srv/n"), ["box", "/srv/n"], null],
    ["RenameRemotePath", () => remote.RenameRemotePath("box", "/a", "/b"), ["box", "/a", "/b"], null],
    ["DeleteRemotePath", () => remote.DeleteRemotePath("box", "/a", true), ["box", "/a", true], null],
    ["RemoteForwards", () => remote.RemoteForwards("box"), ["box"], null],
    [
      "AddRemoteForward",
      () => remote.AddRemoteForward("box", { localPort: 8080, remoteHost: "::1", remotePort: 80, label: "" }),
      ["box", { localPort: 8080, remoteHost: "::1", remotePort: 80, label: "" }],
      { id: "L:127.0.0.1:8080->[::1]:80", hostId: "box", localPort: 8080, remoteHost: "::1", remotePort: 80, label: "", state: "active" },
    ],
    ["RemoveRemoteForward", () => remote.RemoveRemoteForward("box", "web"), ["box", "web"], null],
    ["EnsureRemoteServer", () => remote.EnsureRemoteServer("box", "/srv/app"), ["box", "/srv/app"], null],
    ["StopRemoteServer", () => remote.StopRemoteServer("box"), ["box"], null],
    [
      "RemoteServerStatus",
      () => remote.RemoteServerStatus("box"),
      ["box"],
      { hostId: "box", workspace: "/srv/app", state: "ready", localUrl: "http://127.0.0.1:5000/" },
    ],
    ["RemoteServerLogs", () => remote.RemoteServerLogs("box", 50), ["box", 50], "line 1\nline 2\n"],
    [
      "WorkbenchActiveTarget",
      () => workbench.WorkbenchActiveTarget(),
      [],
      {
        kind: "ssh",
        hostId: "box",
        workspace: "/srv/app",
        identityGen: 3,
        requestSeq: 5,
        reconnect: { hostId: "box", workspace: "/srv/app", label: "dev@box.example" },
      },
    ],
    ["WorkbenchLastRemoteHint", () => workbench.WorkbenchLastRemoteHint(), [], { hostId: "box", workspace: "/srv/app", label: "" }],
    ["WorkbenchSwitchLocal", () => workbench.WorkbenchSwitchLocal(), [], { kind: "local", identityGen: 4, requestSeq: 6 }],
    ["WorkbenchDisconnectRemote", () => workbench.WorkbenchDisconnectRemote(), [], null],
    ["WorkbenchResolveProviderTrust", () => workbench.WorkbenchResolveProviderTrust(false), [false], null],
    ["WorkbenchPendingProviderTrust", () => workbench.WorkbenchPendingProviderTrust(), [], null],
    [
      "WorkbenchPendingProviderTrust",
      () => workbench.WorkbenchPendingProviderTrust(),
      [],
      {
        hostId: "box",
        host: "dev@box.example",
        keyType: "ssh-ed25519",
        fingerprint: "SHA256:abc",
        workspace: "/srv/app",
        providerRefs: ["orcalume/m1"],
        warning: "w",
      },
    ],
    ["WorkbenchConnectRemote", () => workbench.WorkbenchConnectRemote("box", "/srv/app"), ["box", "/srv/app"], null],
    ["OpenRemoteWorkspace", () => workbench.OpenRemoteWorkspace("box", "/srv/app"), ["box", "/srv/app"], null],
    ["WorkbenchRemoteRequest", () => workbench.WorkbenchRemoteRequest("session/list", ""), ["session/list", ""], '{"sessions":[]}'],
  ])("%s sends its name and arguments", async (op, invoke, args, result) => {
    const fake = new FakeTransport().answer(op, () => result);
    setTransport(fake);
    await expect(invoke()).resolves.toEqual(result);
    expect(fake.calls).toEqual([{ op, args }]);
  });
});

describe("tab views", () => {
  // A view as the shell writes it, with every optional key set.
  const full = {
    ...tabView({ scope: "project", workspaceRoot: "/w", workspaceName: "w", cwd: "/w" }),
    workspacePath: "/w",
    gitBranch: "main",
    isolatedWorktree: true,
    sessionPath: "/s.jsonl",
    readOnly: true,
    projectColor: "#336699",
    runtime: {
      phase: "lease_blocked",
      epoch: "",
      issue: { code: "session_lease_held", message: "held", retryable: true, holderPid: 7, holderHost: "box" },
    },
    pendingPrompt: true,
    remoteControlled: true,
    backgroundJobs: 2,
    cancelRequested: true,
    goal: "ship",
    goalStatus: "running",
    recovered: true,
    recoveryReason: "stale",
    recoveryDigest: "d",
    recoveryParentId: "p",
    startupErr: "held by pid 7 on box",
  };

  it("read every key the shell wrote, and no key it left out", () => {
    expect(conv.readTabMeta(full)).toEqual(full);
    const bare = conv.readTabMeta(tabView());
    expect(bare).toEqual(tabView());
    for (const k of ["readOnly", "sessionPath", "projectColor", "startupErr", "backgroundJobs", "recovered"]) {
      expect(k in (bare ?? {}), k).toBe(false);
    }
  });

  it("take empty, false and 0 values of the optional keys as left out", () => {
    const got = conv.readTabMeta({
      ...tabView(),
      readOnly: false,
      sessionPath: "",
      backgroundJobs: 0,
      projectColor: 7,
      startupErr: null,
    });
    expect(got).toEqual(tabView());
  });

  it.each<[string, Record<string, unknown>]>([
    ["no runtime", { runtime: undefined }],
    ["a runtime without epoch", { runtime: { phase: "ready" } }],
    ["no id", { id: undefined }],
    ["an empty id", { id: "" }],
    ["running as text", { running: "yes" }],
    ["no workspace name", { workspaceName: undefined }],
    ["no cwd", { cwd: undefined }],
  ])("leave out a view with %s", (_name, change) => {
    expect(conv.readTabMeta({ ...tabView(), ...change })).toBeNull();
  });

  it("read an unknown phase as starting", () => {
    expect(conv.readTabMeta({ ...tabView(), runtime: { phase: "warming", epoch: "e" } })?.runtime).toEqual({
      phase: "starting",
      epoch: "e",
    });
  });

  it("list the well-formed views in the shell's order", async () => {
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const fake = new FakeTransport().answer("ListTabs", () => [
      tabView({ id: "b" }),
      { id: "broken" },
      tabView({ id: "a", active: false }),
    ]);
    setTransport(fake);
    expect((await conv.ListTabs()).map((t) => t.id)).toEqual(["b", "a"]);
    fake.answer("ListTabs", () => ({ not: "a list" }));
    expect(await conv.ListTabs()).toEqual([]);
  });

  it("make an opener fail when the shell answers with no tab view", async () => {
    setTransport(new FakeTransport().answer("EnsureBlankTab", () => ({ id: "t9" })));
    await expect(tabs.EnsureBlankTab("global", "")).rejects.toThrow("no tab view");
  });
});

describe("hooks settings views", () => {
  it("read a view with the shell's empty fields left out, and skip hooks without an event", () => {
    const view = hooks.readHooksSettings({
      scope: "project",
      path: "/w/.kestovan/settings.json",
      projectRoot: "/w",
      trusted: true,
      hooks: [{ event: "Stop", command: "say" }, { event: "Stop", command: "e", hasEnv: true, hasContextFile: true }, { command: "no event" }, "junk"],
      events: ["PreToolUse", 3, "Stop"],
      needsTrust: ["permissions.mode", 1, "hooks (2)"],
      trustToken: "x:y",
    });
    expect(view).toEqual({
      scope: "project",
      path: "/w/.kestovan/settings.json",
      projectRoot: "/w",
      trusted: true,
      hooks: [
        { event: "Stop", match: "", command: "say", description: "", timeout: 0, cwd: "", hasEnv: false, hasContextFile: false },
        { event: "Stop", match: "", command: "e", description: "", timeout: 0, cwd: "", hasEnv: true, hasContextFile: true },
      ],
      events: ["PreToolUse", "Stop"],
      needsTrust: ["permissions.mode", "hooks (2)"],
      trustToken: "x:y",
    });
    expect(hooks.readHooksSettings(null)).toEqual({
      scope: "global",
      path: "",
      projectRoot: "",
      trusted: false,
      hooks: [],
      events: [],
      needsTrust: [],
      trustToken: "",
    });
  });
});

describe("plugin packages", () => {
  const planText = JSON.stringify({
    ok: true,
    status: "planned",
    applied: false,
    source: "/src/ops",
    kind: "plugin",
    planId: "sha256:ab",
    actions: [{ kind: "plugin", action: "install_plugin_package", status: "planned", name: "ops", riskLevel: "medium", skillCount: 1 }],
    next: "Review the plan.",
  });
  const plan: plugins.PluginPlan = {
    ok: true,
    status: "planned",
    applied: false,
    source: "/src/ops",
    name: "",
    planId: "sha256:ab",
    actions: [{ kind: "plugin", action: "install_plugin_package", status: "planned", name: "ops", riskLevel: "medium", skillCount: 1 }],
    warnings: [],
    error: "",
    next: "Review the plan.",
  };

  it.each<[string, () => Promise<unknown>, unknown[], unknown, unknown]>([
    ["PlanPluginInstall", () => plugins.PlanPluginInstall("/src/ops", { link: true }), ["/src/ops", { link: true }], planText, plan],
    [
      "InstallPlugin",
      () => plugins.InstallPlugin("/src/ops", { planId: "sha256:ab" }),
      ["/src/ops", { planId: "sha256:ab" }],
      planText,
      plan,
    ],
    ["PlanPluginUpdate", () => plugins.PlanPluginUpdate("ops"), ["ops"], planText, plan],
    ["UpdatePlugin", () => plugins.UpdatePlugin("ops", "sha256:ab"), ["ops", "sha256:ab"], planText, plan],
    ["RemovePlugin", () => plugins.RemovePlugin("ops"), ["ops"], null, null],
    ["SetPluginEnabled", () => plugins.SetPluginEnabled("ops", false), ["ops", false], null, null],
    ["Plugins", () => plugins.Plugins(), [], [{ name: "ops", root: "/h/plugins/ops", enabled: true }, "junk"], [
      { name: "ops", root: "/h/plugins/ops", enabled: true, skills: 0, commands: 0, hooks: 0, mcpServers: 0 },
    ]],
  ])("%s sends its name and arguments", async (op, invoke, args, answer, result) => {
    const fake = new FakeTransport().answer(op, () => answer);
    setTransport(fake);
    await expect(invoke()).resolves.toEqual(result);
    expect(fake.calls).toEqual([{ op, args }]);
  });

  it("read a row's keys that carry a value, and no key the shell left out", () => {
    const row = {
      name: "ops",
      version: "1.0.0",
      root: "/h/plugins/ops",
      enabled: true,
      skills: 1,
      commands: 2,
      hooks: 0,
      mcpServers: 1,
      agents: 1,
      compatibility: "partial",
      mappedCapabilities: ["skills"],
      skippedCapabilities: [{ capability: "mcp", reason: "ws" }],
      skillDetails: [{ name: "check", invocation: "/ops:check", runAs: "inline" }],
      agentDetails: [{ name: "reviewer", allowedTools: ["Read"] }],
      commandDetails: [{ name: "deploy", shadowed: true }, { name: "status", shadowedByPlugin: "other" }],
      hookDetails: [{ event: "Stop", command: "echo" }],
      mcpServerDetails: [{ name: "probe", autoStart: true }],
      warnings: ["w"],
    };
    expect(plugins.readPluginView(row)).toEqual(row);
    // Empty values, wrong types and stray keys read as left out.
    expect(
      plugins.readPluginView({
        name: "x",
        root: "/r",
        enabled: "yes",
        skills: "2",
        version: "",
        agents: 0,
        warnings: [],
        commandDetails: [{ name: "c", shadowed: false, description: "" }, 7],
        error: "gone",
        extra: 1,
      }),
    ).toEqual({ name: "x", root: "/r", enabled: false, skills: 0, commands: 0, hooks: 0, mcpServers: 0, commandDetails: [{ name: "c" }], error: "gone" });
    expect(plugins.readPluginView(["not", "a", "row"])).toBeNull();
  });

  it("read an answer that is not the tool's JSON as a failed plan carrying the text", () => {
    expect(plugins.readPluginPlan("oops")).toMatchObject({ ok: false, status: "", planId: "", error: "oops" });
    expect(plugins.readPluginPlan(null)).toMatchObject({ ok: false, actions: [], error: "" });
    expect(plugins.readPluginPlan(JSON.stringify({ ok: false, status: "failed", error: "copy: too big" }))).toMatchObject({
      ok: false,
      status: "failed",
      error: "copy: too big",
    });
  });
});
