#include "capdiag/collect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "capdiag/capdiag.h"
#include "config/config.h"
#include "config/load_testenv.h"
#include "mcp/host.h"
#include "testsupport/golden.h"
#include "testsupport/temp_dir.h"

namespace kestovan::capdiag {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const fs::path kGoldens = fs::path(KESTOVAN_FIXTURES) / "capdiag";

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every file and folder under root with its size and modification time.
std::map<std::string, std::string> TreeState(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::error_code ec;
    const auto st = fs::symlink_status(e.path(), ec);
    std::string v = std::to_string(static_cast<int>(st.type()));
    if (fs::is_regular_file(st)) {
      v += ":" + std::to_string(fs::file_size(e.path(), ec)) + ":" +
           std::to_string(fs::last_write_time(e.path(), ec).time_since_epoch().count());
    }
    out[e.path().string()] = v;
  }
  return out;
}

std::vector<std::string> Codes(const Report& r) {
  std::vector<std::string> out;
  for (const Issue& i : r.Issues) out.push_back(i.Code + ":" + i.Name);
  return out;
}

const Issue* FindIssue(const Report& r, std::string_view code, std::string_view name = "") {
  for (const Issue& i : r.Issues) {
    if (i.Code == code && (name.empty() || i.Name == name)) return &i;
  }
  return nullptr;
}

const MCPServerInfo* FindServer(const Report& r, std::string_view name) {
  for (const MCPServerInfo& s : r.MCP.Servers) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

// A private user whose home folder holds the program's home (~/.kestovan, KESTOVAN_HOME unset),
// a workspace that is the working directory, and a search path of one test folder. Nothing of the
// machine's own configuration can reach the report.
class CollectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& d : {user(), work(), bin()}) fs::create_directories(d);
    env_.emplace(std::map<std::string, std::string>{
        {"HOME", user()},
        {"PATH", bin()},
        {"KESTOVAN_UPDATE_GOLDENS", base::env::Get("KESTOVAN_UPDATE_GOLDENS")}});
    fake_user_.emplace(user());
    old_cwd_ = fs::current_path();
    fs::current_path(work());
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    fake_user_.reset();
    env_.reset();
  }

  std::string user() const { return dir_ / "user"; }
  std::string khome() const { return dir_ / "user/.kestovan"; }
  std::string work() const { return dir_ / "work"; }
  std::string bin() const { return dir_ / "bin"; }

  CollectOptions Options() const { return CollectOptions{.Root = work(), .HomeDir = user()}; }

  // A program on the search path; it is never started.
  void InstallProgram(const std::string& name) {
    Write(bin() + "/" + name, "#!/bin/sh\nexit 0\n");
    fs::permissions(bin() + "/" + name, fs::perms::owner_all);
  }

  testsupport::TempDir dir_{"kestovan-capdiag-"};

 private:
  std::optional<base::env::ScopedOverride> env_;
  std::optional<config::testenv::FakeUser> fake_user_;
  fs::path old_cwd_;
};

TEST_F(CollectTest, EmptyWorkspace) {
  const Report r = Collect(Options());
  EXPECT_EQ(r.SchemaVersion, 1);
  EXPECT_EQ(r.Root, "<workspace>");
  EXPECT_FALSE(r.Live);
  EXPECT_TRUE(r.Instructions.Docs.empty());
  EXPECT_TRUE(r.Commands.Entries.empty());
  EXPECT_TRUE(r.Hooks.Entries.empty());
  EXPECT_TRUE(r.Hooks.TrustedProject);
  EXPECT_FALSE(r.Hooks.ProjectDefinesHooks);
  EXPECT_TRUE(r.Plugins.Packages.empty());
  EXPECT_EQ(r.Plugins.StatePath, "~/.kestovan/plugin-packages.json");
  EXPECT_TRUE(r.MCP.Servers.empty());
  EXPECT_FALSE(HasErrorSeverity(r));

  // The built-in skills are the winners, their locations shown as they are.
  ASSERT_FALSE(r.Skills.Entries.empty());
  for (const AssetEntry& e : r.Skills.Entries) {
    EXPECT_EQ(e.Status, "winner") << e.Name;
    EXPECT_EQ(e.Scope, "builtin") << e.Name;
    EXPECT_THAT(e.Path, StartsWith("(builtin")) << e.Name;
  }
  EXPECT_EQ(r.Skills.Winners, static_cast<int64_t>(r.Skills.Entries.size()));
  EXPECT_EQ(r.Summary.Skills, r.Skills.Winners);

  const std::string json = ToJsonText(r);
  EXPECT_THAT(json,
              StartsWith("{\n  \"schema_version\": 1,\n  \"root\": \"\\u003cworkspace\\u003e\","
                         "\n  \"live\": false,\n"));
  EXPECT_THAT(json, HasSubstr("\"instructions\": {\n    \"docs\": []\n  }"));
  EXPECT_THAT(json, HasSubstr("\"mcp\": {\n    \"servers\": []\n  }"));
  EXPECT_THAT(json, HasSubstr("\"packages\": []"));
  EXPECT_EQ(json.back(), '\n');
  EXPECT_THAT(json, Not(HasSubstr(dir_.path())));
}

// The fixture behind report.json: something of every kind, and something wrong with most.
class RichWorkspaceTest : public CollectTest {
 protected:
  void SetUp() override {
    CollectTest::SetUp();
    InstallProgram("mcp-tool");
    // Instructions: a user document and a project document with an import that cannot be read.
    Write(khome() + "/KESTOVAN.md", "User rules.\n");
    Write(work() + "/KESTOVAN.md", "Project rules.\n@missing.md\n");

    // Skills: a project skill shadowing a user one, a winner without description, a disabled one.
    Write(work() + "/.kestovan/skills/triage/SKILL.md",
          "---\nname: triage\ndescription: Sort the reports\n---\nTriage.\n");
    Write(khome() + "/skills/triage/SKILL.md",
          "---\nname: triage\ndescription: Older triage\n---\nOld.\n");
    Write(work() + "/.kestovan/skills/nodesc/SKILL.md", "---\nname: nodesc\n---\nBody.\n");
    Write(user() + "/.agents/skills/old/SKILL.md",
          "---\nname: old\ndescription: Retired\n---\nOld.\n");

    // Commands: the workspace's folder comes later and wins.
    Write(khome() + "/commands/deploy.md", "---\ndescription: Deploy (user)\n---\nDeploy.\n");
    Write(work() + "/.kestovan/commands/deploy.md", "---\ndescription: Deploy here\n---\nGo.\n");

    // Hooks: project entries with problems, and a malformed global file.
    Write(work() + "/.kestovan/settings.json", R"({"hooks":{
        "PreToolUse":[{"match":"([","command":"bin/check --strict"},
                      {"match":"Bash","command":"/usr/bin/true --token=abc","timeout":1500}],
        "Stop":[{"match":"([","command":"notify"}],
        "UserPromptSubmit":[{"contextFile":"missing-context.md"}],
        "SessionStart":[{"description":"nothing to run"}],
        "OnSave":[{"command":"fmt"}]}})");
    Write(khome() + "/settings.json", "{not json");

    // Plugin packages: a deleted folder (disabled), one without manifest, one that works.
    Write(khome() + "/plugin-packages.json", R"({"version":1,"plugins":[
        {"name":"tools","root":"plugins/tools","enabled":true,"version":"2.0.0"},
        {"name":"gone","root":"plugins/gone","enabled":false,"version":"1.0.0"},
        {"name":"broken","root":"plugins/broken","enabled":true}]})");
    Write(khome() + "/plugins/broken/README.md", "no manifest here\n");
    Write(khome() + "/plugins/tools/kestovan-plugin.json",
          R"({"name":"tools","skills":"skills","mcpServers":{
              "pkg-search":{"command":"mcp-tool","args":["--fast"]}}})");
    Write(khome() + "/plugins/tools/skills/pkgskill/SKILL.md",
          "---\nname: pkgskill\ndescription: From a package\n---\nHi.\n");

    // MCP servers of the user file and the project ".mcp.json".
    Write(khome() + "/config.toml", R"(
[skills]
disabled_skills = ["old"]

[[plugins]]
name = "local-tool"
command = "mcp-tool"
args = ["--api-key", "arg-secret-789"]
env = { API_TOKEN = "env-secret-123", DEBUG = "1", " " = "blank" }

[[plugins]]
name = "remote"
type = "Streamable-HTTP"
headers = { Authorization = "Bearer header-secret-456", X-Trace = "on" }

[[plugins]]
name = "events"
type = "sse"
url = "https://user:url-pass-321@events.example.com/sse?key=query-secret-654"

[[plugins]]
name = "quiet"
command = "/opt/definitely/missing/server"
auto_start = false

[[plugins]]
name = "lost"
command = "no-such-program-xyz"

[[plugins]]
name = "empty-cmd"
type = "stdio"
)");
    Write(work() + "/.mcp.json", R"({"mcpServers":{
        "sock":{"type":"ws","url":"wss://ws.example.com:9443/mcp?token=ws-secret-987"},
        "sock-nourl":{"type":"ws"}}})");
  }
};

TEST_F(RichWorkspaceTest, ReportGolden) {
  const auto before = TreeState(dir_.path());
  const Report r = Collect(Options());
  EXPECT_EQ(TreeState(dir_.path()), before) << "collecting changed a file";

  const std::string json = ToJsonText(r);
  EXPECT_TRUE(testsupport::MatchesGolden(json, kGoldens / "report.json"));
  for (const char* secret : {"env-secret-123", "header-secret-456", "url-pass-321",
                             "query-secret-654", "ws-secret-987", "arg-secret-789", "abc"}) {
    EXPECT_THAT(json, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(json, Not(HasSubstr(dir_.path())));
  const std::string text = RenderText(r);
  EXPECT_TRUE(testsupport::MatchesGolden(text, kGoldens / "report.txt"));
  EXPECT_THAT(text, Not(HasSubstr(dir_.path())));
  EXPECT_TRUE(HasErrorSeverity(r));
  EXPECT_EQ(r.Summary, buildSummary(r));
}

TEST_F(RichWorkspaceTest, Sections) {
  const Report r = Collect(Options());

  // Instructions in load order, the import problem as a warning with its display paths.
  ASSERT_EQ(r.Instructions.Docs.size(), 2u);
  EXPECT_EQ(r.Instructions.Docs[0],
            (InstructionDoc{"~/.kestovan/KESTOVAN.md", "user", "~/.kestovan", -1, 1}));
  EXPECT_EQ(r.Instructions.Docs[1],
            (InstructionDoc{"<workspace>/KESTOVAN.md", "project", "<workspace>", 0, 2}));
  const Issue* import = FindIssue(r, "instruction.import_unreadable");
  ASSERT_NE(import, nullptr);
  EXPECT_EQ(import->Source, "<workspace>/KESTOVAN.md");
  EXPECT_EQ(import->Message, "instruction import \"<workspace>/missing.md\" could not be read");

  // Skills.
  auto skill = [&](std::string_view name, std::string_view status) -> const AssetEntry* {
    for (const AssetEntry& e : r.Skills.Entries) {
      if (e.Name == name && e.Status == status) return &e;
    }
    return nullptr;
  };
  ASSERT_NE(skill("triage", "winner"), nullptr);
  const AssetEntry* shadowed = skill("triage", "shadowed");
  ASSERT_NE(shadowed, nullptr);
  EXPECT_EQ(shadowed->Scope, "global");
  EXPECT_EQ(shadowed->Path, "~/.kestovan/skills/triage/SKILL.md");
  EXPECT_EQ(shadowed->WinnerPath, "<workspace>/.kestovan/skills/triage/SKILL.md");
  EXPECT_EQ(r.Skills.Shadowed, 1);
  EXPECT_EQ(r.Skills.Disabled, 1);
  ASSERT_NE(skill("old", "disabled"), nullptr);
  EXPECT_EQ(FindIssue(r, "skill.shadowed", "triage")->Message,
            "skill is shadowed by a higher-priority winner at "
            "<workspace>/.kestovan/skills/triage/SKILL.md");
  EXPECT_EQ(FindIssue(r, "skill.disabled", "old")->Severity, "info");
  EXPECT_EQ(FindIssue(r, "skill.missing_description", "nodesc")->Source,
            "<workspace>/.kestovan/skills/nodesc/SKILL.md");
  // The configuration lists the skill folders of installed packages among the custom paths.
  ASSERT_NE(skill("pkgskill", "winner"), nullptr);
  EXPECT_EQ(skill("pkgskill", "winner")->Scope, "custom");

  // Commands: the later folder wins.
  ASSERT_EQ(r.Commands.Entries.size(), 2u);
  EXPECT_EQ(r.Commands.Winners, 1);
  EXPECT_EQ(r.Commands.Shadowed, 1);
  EXPECT_EQ(FindIssue(r, "command.shadowed", "deploy")->Message,
            "command is overridden by later directory winner at "
            "<workspace>/.kestovan/commands/deploy.md");
  for (const RootInfo& root : r.Commands.Roots) EXPECT_EQ(root.Scope, "") << root.Path;

  // Hooks: the matcher is checked only on the tool events; the blocking flag by event.
  EXPECT_TRUE(r.Hooks.ProjectDefinesHooks);
  EXPECT_THAT(Codes(r), ::testing::Contains("hook.invalid_matcher:PreToolUse"));
  EXPECT_THAT(Codes(r), Not(::testing::Contains("hook.invalid_matcher:Stop")));
  EXPECT_THAT(Codes(r), ::testing::Contains("hook.unknown_event:OnSave"));
  EXPECT_THAT(Codes(r), ::testing::Contains("hook.missing_command:SessionStart"));
  EXPECT_THAT(Codes(r), ::testing::Contains("hook.missing_context_file:UserPromptSubmit"));
  EXPECT_THAT(Codes(r), Not(::testing::Contains("hook.missing_command:UserPromptSubmit")));
  const Issue* malformed = FindIssue(r, "hook.malformed_settings");
  ASSERT_NE(malformed, nullptr);
  EXPECT_EQ(malformed->Source, "~/.kestovan/settings.json");
  for (const HookEntry& e : r.Hooks.Entries) {
    EXPECT_EQ(e.Blocking, e.Event == "PreToolUse" || e.Event == "UserPromptSubmit") << e.Event;
    EXPECT_EQ(e.Source, "<workspace>/.kestovan/settings.json");
  }
  const auto pre = std::find_if(r.Hooks.Entries.begin(), r.Hooks.Entries.end(),
                                [](const HookEntry& e) { return e.Match == "Bash"; });
  ASSERT_NE(pre, r.Hooks.Entries.end());
  EXPECT_EQ(pre->Command, "<external>/true");
  EXPECT_EQ(pre->TimeoutMS, 1500);

  // Plugin packages by name; a deleted folder is reported even when the package is disabled.
  ASSERT_EQ(r.Plugins.Packages.size(), 3u);
  const PluginPackageInfo& broken = r.Plugins.Packages[0];
  const PluginPackageInfo& gone = r.Plugins.Packages[1];
  const PluginPackageInfo& tools = r.Plugins.Packages[2];
  EXPECT_EQ(broken.Status, "invalid_manifest");
  // The error text is sanitised: a slash inside a word starts a path token.
  EXPECT_EQ(FindIssue(r, "plugin.invalid_manifest", "broken")->Message,
            "plugin package manifest is invalid: no kestovan-plugin.json, "
            ".codex-plugin<external>/plugin.json, or .claude-plugin<external>/plugin.json found");
  EXPECT_EQ(gone.Status, "missing_root");
  EXPECT_EQ(gone.Root, "~/.kestovan/plugins/gone");
  EXPECT_EQ(gone.Skills + gone.Commands + gone.Hooks + gone.MCPServers, 0);
  EXPECT_EQ(FindIssue(r, "plugin.missing_root", "gone")->Source, "~/.kestovan/plugins/gone");
  EXPECT_EQ(tools.Status, "ok");
  EXPECT_EQ(tools.ManifestKind, "kestovan") << "the parsed kind fills a blank recorded one";
  EXPECT_EQ(tools.Skills, 1);
  EXPECT_EQ(tools.MCPServers, 1);

  // MCP servers, by name.
  const MCPServerInfo* local = FindServer(r, "local-tool");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->Source, "user_config");
  EXPECT_EQ(local->SourcePath, "~/.kestovan/config.toml");
  EXPECT_EQ(local->Command, "<workspace>/mcp-tool");
  EXPECT_EQ(local->EnvKeys, (std::vector<std::string>{"API_TOKEN", "DEBUG"}));
  EXPECT_EQ(FindIssue(r, "mcp.command_not_found", "local-tool"), nullptr) << "found on PATH";

  const MCPServerInfo* remote = FindServer(r, "remote");
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->Transport, "http");
  EXPECT_EQ(remote->HeaderKeys, (std::vector<std::string>{"Authorization", "X-Trace"}));
  EXPECT_NE(FindIssue(r, "mcp.missing_url", "remote"), nullptr);
  EXPECT_EQ(FindIssue(r, "mcp.invalid_transport", "remote"), nullptr);

  EXPECT_EQ(FindServer(r, "events")->URLHost, "events.example.com");
  EXPECT_EQ(FindServer(r, "quiet")->StartIntent, "off");
  EXPECT_EQ(FindServer(r, "lost")->StartIntent, "automatic");
  EXPECT_NE(FindIssue(r, "mcp.command_not_found", "quiet"), nullptr);
  EXPECT_NE(FindIssue(r, "mcp.command_not_found", "lost"), nullptr);
  EXPECT_EQ(FindIssue(r, "mcp.missing_command", "empty-cmd")->Severity, "error");

  const MCPServerInfo* sock = FindServer(r, "sock");
  ASSERT_NE(sock, nullptr);
  EXPECT_EQ(sock->Transport, "ws");
  EXPECT_EQ(sock->URLHost, "ws.example.com:9443");
  EXPECT_EQ(sock->Source, "project_mcp_json");
  EXPECT_EQ(sock->SourcePath, "<workspace>/.mcp.json");
  EXPECT_EQ(FindIssue(r, "mcp.invalid_transport", "sock")->Message, "unsupported MCP transport ws");
  EXPECT_EQ(FindIssue(r, "mcp.missing_url", "sock"), nullptr);
  EXPECT_NE(FindIssue(r, "mcp.invalid_transport", "sock-nourl"), nullptr);
  EXPECT_NE(FindIssue(r, "mcp.missing_url", "sock-nourl"), nullptr);

  const MCPServerInfo* pkg = FindServer(r, "pkg-search");
  ASSERT_NE(pkg, nullptr);
  EXPECT_EQ(pkg->Source, "plugin_package");
  EXPECT_EQ(pkg->PackageOwner, "tools");
  EXPECT_EQ(pkg->SourcePath, "");
  for (const MCPServerInfo& s : r.MCP.Servers) EXPECT_TRUE(s.Effective) << s.Name;
  EXPECT_TRUE(std::is_sorted(
      r.MCP.Servers.begin(), r.MCP.Servers.end(),
      [](const MCPServerInfo& a, const MCPServerInfo& b) { return a.Name < b.Name; }));
}

// hook.shell_unavailable cannot arise on this platform; the check is the host's.
TEST_F(RichWorkspaceTest, HookRuntimeCheck) {
  Write(work() + "/kestovan.toml", "[tools.shell]\nprefer = \"BASH\"\npath = \" /opt/bash \"\n");
  std::vector<std::string> bash_paths;
  CollectHost host;
  host.checkEntryRuntime = [&](const hook::Entry& e, const hook::RuntimeOptions& opts) {
    bash_paths.push_back(opts.BashPath);
    if (e.event != "Stop") return base::Error();
    return base::NewError("no usable bash: tried " + user() +
                          "/Git/bin/bash.exe\n and C:\\Program Files\\Git\\bin\\bash.exe");
  };
  const Report r = collectWith(Options(), host);
  ASSERT_FALSE(bash_paths.empty());
  for (const std::string& p : bash_paths) EXPECT_EQ(p, "/opt/bash");
  const Issue* issue = FindIssue(r, "hook.shell_unavailable");
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Severity, "error");
  EXPECT_EQ(issue->Name, "Stop");
  EXPECT_EQ(issue->Source, "<workspace>/.kestovan/settings.json");
  EXPECT_EQ(issue->SettingsTab, "hooks");
  EXPECT_THAT(issue->Message, StartsWith("no usable bash: tried ~/Git/bin/bash.exe and "));
  EXPECT_THAT(issue->Message, Not(HasSubstr(dir_.path())));
  EXPECT_EQ(std::count_if(r.Issues.begin(), r.Issues.end(),
                          [](const Issue& i) { return i.Code == "hook.shell_unavailable"; }),
            1);

  // The host's own check passes every hook here.
  EXPECT_EQ(FindIssue(Collect(Options()), "hook.shell_unavailable"), nullptr);
}

TEST_F(RichWorkspaceTest, RuntimeUnavailableOnlyWithoutHostAndProbe) {
  const Report plain = Collect(Options());
  const Report r = CollectWithRuntimeUnavailable(Options());
  ASSERT_EQ(r.Issues.size(), plain.Issues.size() + 1);
  EXPECT_EQ(std::count_if(r.Issues.begin(), r.Issues.end(),
                          [](const Issue& i) { return i.Code == "mcp.runtime_unavailable"; }),
            1);
  // Among the info issues by code: after "command.shadowed", before "skill.disabled".
  const auto at = std::find(r.Issues.begin(), r.Issues.end(), runtimeUnavailableIssue());
  ASSERT_NE(at, r.Issues.end());
  ASSERT_NE(at, r.Issues.begin());
  ASSERT_NE(at + 1, r.Issues.end());
  EXPECT_EQ((at - 1)->Code, "command.shadowed");
  EXPECT_EQ((at + 1)->Code, "skill.disabled");
  std::vector<Issue> rest = r.Issues;
  rest.erase(rest.begin() + (at - r.Issues.begin()));
  EXPECT_EQ(rest, plain.Issues);
  Summary want = plain.Summary;
  ++want.Infos;
  EXPECT_EQ(r.Summary, want);
  EXPECT_EQ(at->Severity, "info");
  EXPECT_EQ(at->Subsystem, "mcp");
  EXPECT_EQ(at->Message, "no active session Host; showing static configuration only");
  EXPECT_EQ(at->Remediation,
            "Open or select a workspace chat tab, then refresh with session runtime enabled");
  EXPECT_EQ(at->SettingsTab, "mcp");
  EXPECT_TRUE(at->Name.empty() && at->Source.empty());

  // A session host gives the runtime view: nothing is added.
  CollectOptions with_host = Options();
  with_host.Host = mcp::NewHost({.SkipPersistence = true});
  const Report hosted = CollectWithRuntimeUnavailable(with_host);
  EXPECT_EQ(FindIssue(hosted, "mcp.runtime_unavailable"), nullptr);
  EXPECT_EQ(hosted.Summary, buildSummary(hosted));
}

TEST_F(CollectTest, ConfigurationLoadFailure) {
  // A project file that leads out of the workspace fails the load.
  Write(dir_ / "outside/kestovan.toml", "[agent]\ntemperature = 0.9\n");
  fs::create_symlink(dir_ / "outside/kestovan.toml", work() + "/kestovan.toml");
  const Report r = Collect(Options());
  const Issue* issue = FindIssue(r, "config.load_failed");
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Severity, "error");
  EXPECT_EQ(issue->Subsystem, "config");
  EXPECT_THAT(issue->Message, StartsWith("failed to load configuration: "));
  EXPECT_THAT(issue->Message, Not(HasSubstr(dir_.path())));
  EXPECT_THAT(issue->Message, Not(HasSubstr(user())));
  EXPECT_THAT(issue->Message, HasSubstr("<workspace>/kestovan.toml"));
  EXPECT_EQ(issue->Source, "");
  EXPECT_EQ(issue->SettingsTab, "");
  // The report goes on with the defaults.
  EXPECT_GT(r.Skills.Winners, 0);
  EXPECT_TRUE(HasErrorSeverity(r));
  EXPECT_EQ(r.Issues.front().Code, "config.load_failed");
}

TEST_F(CollectTest, UnreadableCommandFile) {
  const std::string path = work() + "/.kestovan/commands/broken.md";
  Write(path, "x");
  // Command errors are sanitised without the workspace: the file shows by its base name.
  std::string want_prefix = "open <external>/broken.md: ";
  if (geteuid() == 0) {
    // Permissions do not stop the superuser: a file whose reading fails does.
    fs::remove(path);
    fs::create_symlink("/proc/self/mem", path);
    want_prefix = "read <external>/broken.md: ";
  } else {
    fs::permissions(path, fs::perms::none);
  }
  const Report r = Collect(Options());
  ASSERT_EQ(r.Commands.Entries.size(), 1u);
  const AssetEntry& e = r.Commands.Entries[0];
  EXPECT_EQ(e.Name, "broken");
  EXPECT_EQ(e.Status, "error");
  EXPECT_THAT(e.Error, StartsWith(want_prefix));
  EXPECT_EQ(r.Commands.ParseErrors, 1);
  EXPECT_EQ(r.Commands.Winners, 0);
  const Issue* issue = FindIssue(r, "command.read_failed", "broken");
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Severity, "error");
  EXPECT_EQ(issue->Source, "<workspace>/.kestovan/commands/broken.md");
  EXPECT_THAT(ToJsonText(r), HasSubstr("\"parse_errors\": 1"));
}

TEST_F(CollectTest, UnreadablePluginState) {
  Write(khome() + "/plugin-packages.json", "{\"plugins\": 5}");
  const Report r = Collect(Options());
  EXPECT_TRUE(r.Plugins.Packages.empty());
  const Issue* issue = FindIssue(r, "plugin.state_read_failed");
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Source, "~/.kestovan/plugin-packages.json");
  EXPECT_EQ(issue->Name, "");
}

TEST_F(CollectTest, PluginCompatibilityNotesAreSanitised) {
  // A package whose hook file cannot be read: the reader's note names it by its absolute path.
  Write(khome() + "/plugin-packages.json", R"({"version":1,"plugins":[
      {"name":"pathy","root":"plugins/pathy","enabled":true}]})");
  Write(khome() + "/plugins/pathy/kestovan-plugin.json", R"({"name":"pathy"})");
  fs::create_directories(khome() + "/plugins/pathy/hooks/hooks.json");
  const Report r = Collect(Options());
  ASSERT_EQ(r.Plugins.Packages.size(), 1u);
  const PluginPackageInfo& p = r.Plugins.Packages[0];
  ASSERT_EQ(p.Warnings.size(), 1u);
  EXPECT_EQ(p.Warnings[0],
            "hooks<external>/hooks.json: read ~/.kestovan/plugins/pathy/hooks/hooks.json: is a "
            "directory");
  const Issue* issue = FindIssue(r, "plugin.compatibility", "pathy");
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->Message, p.Warnings[0]);
  EXPECT_THAT(ToJsonText(r), Not(HasSubstr(dir_.path())));
}

TEST(CollectSteps, SortIssues) {
  auto issue = [](std::string sev, std::string code, std::string name = "", std::string source = "",
                  std::string message = "") {
    Issue i;
    i.Severity = std::move(sev);
    i.Code = std::move(code);
    i.Name = std::move(name);
    i.Source = std::move(source);
    i.Message = std::move(message);
    return i;
  };
  std::vector<Issue> issues = {
      issue("info", "skill.shadowed", "b"),
      issue("warning", "mcp.command_not_found", "x"),
      issue("error", "mcp.missing_url", "s"),
      issue("fatal", "a.unknown_severity"),  // ranks as an error
      issue("error", "hook.missing_command", "Stop", "b.json"),
      issue("error", "hook.missing_command", "Stop", "a.json"),
      issue("error", "command.read_failed", "c"),
      issue("info", "skill.shadowed", "a"),
      issue("error", "hook.missing_command", "Stop", "a.json", "second"),
  };
  sortIssues(issues);
  std::vector<std::string> got;
  for (const Issue& i : issues)
    got.push_back(i.Code + "|" + i.Name + "|" + i.Source + "|" + i.Message);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "a.unknown_severity|||",
                     "command.read_failed|c||",
                     "hook.missing_command|Stop|a.json|",
                     "hook.missing_command|Stop|a.json|second",
                     "hook.missing_command|Stop|b.json|",
                     "mcp.missing_url|s||",
                     "mcp.command_not_found|x||",
                     "skill.shadowed|a||",
                     "skill.shadowed|b||",
                 }));

  Report r;
  r.Issues = issues;
  EXPECT_TRUE(HasErrorSeverity(r));
  const Summary s = buildSummary(r);
  // An unknown severity sorts as an error but counts as an info.
  EXPECT_EQ(s.Errors, 5);
  EXPECT_EQ(s.Warnings, 1);
  EXPECT_EQ(s.Infos, 3);
  r.Issues = {issue("Error", "x"), issue("warning", "y")};
  EXPECT_FALSE(HasErrorSeverity(r)) << "only the exact severity counts";
  EXPECT_EQ(buildSummary(r).Infos, 1);
}

// The keys the runtime state fills, in their order, and the empty values left out.
TEST(CollectSteps, JsonOfServersAndEntries) {
  Report r;
  MCPServerInfo full;
  full.Name = "a";
  full.Source = "user_config";
  full.SourcePath = "~/c.toml";
  full.Effective = true;
  full.PackageOwner = "p";
  full.Transport = "stdio";
  full.StartIntent = "automatic";
  full.Command = "<workspace>/x";
  full.URLHost = "h:1";
  full.EnvKeys = {"E"};
  full.HeaderKeys = {"H"};
  full.RuntimeStatus = "failed";
  full.ToolCount = 2;
  full.Tools = {{"t1", true, false}, {"t2", false, true}};
  full.Error = "e";
  full.StartupStage = "initialize";
  full.StartupElapsedMS = 1234567890123;
  full.Stderr = "s";
  MCPServerInfo bare;
  bare.Name = "b";
  bare.Transport = "http";
  bare.StartIntent = "off";
  r.MCP.Servers = {full, bare};
  r.Skills.Entries = {AssetEntry{.Name = "n", .Path = "(builtin)", .Status = "winner"}};
  r.Plugins.Packages = {PluginPackageInfo{.Name = "p", .Root = "~/p", .Status = "ok"}};
  r.Issues = {Issue{.Severity = "info", .Code = "c", .Subsystem = "skills", .Message = "m"}};

  const base::Json j = ToJson(r);
  EXPECT_EQ(
      base::WriteJson(j["mcp"]),
      R"({"servers":[{"name":"a","source":"user_config","source_path":"~/c.toml",)"
      R"("effective":true,"package_owner":"p","transport":"stdio",)"
      R"("start_intent":"automatic","command":"\u003cworkspace\u003e/x","url_host":"h:1",)"
      R"("env_keys":["E"],"header_keys":["H"],"runtime_status":"failed","tool_count":2,)"
      R"("tools":[{"name":"t1","read_only_hint":true},{"name":"t2","destructive_hint":true}],)"
      R"("error":"e","startup_stage":"initialize","startup_elapsed_ms":1234567890123,)"
      R"("stderr":"s"},)"
      R"({"name":"b","effective":false,"transport":"http","start_intent":"off"}]})");
  EXPECT_EQ(base::WriteJson(j["skills"]),
            R"j({"roots":[],"entries":[{"name":"n","path":"(builtin)","status":"winner"}],)j"
            R"j("winners":0,"shadowed":0})j");
  EXPECT_EQ(base::WriteJson(j["plugins"]),
            R"({"packages":[{"name":"p","enabled":false,"root":"~/p","skills":0,"commands":0,)"
            R"("hooks":0,"mcp_servers":0,"status":"ok"}]})");
  EXPECT_EQ(base::WriteJson(j["hooks"]),
            R"({"trusted_project":false,"project_defines_hooks":false,"sources":[],"entries":[]})");
  EXPECT_EQ(base::WriteJson(j["issues"]),
            R"([{"severity":"info","code":"c","subsystem":"skills","message":"m"}])");
}

TEST(CollectSteps, TransportsAndKeys) {
  const std::vector<std::pair<std::string, std::string>> transports = {
      {"", "stdio"},    {" STDIO ", "stdio"},        {"sse", "sse"},
      {"http", "http"}, {"Streamable-HTTP", "http"}, {"streamable_http", "http"},
      {"WS", "ws"},     {" Unix ", "unix"},
  };
  for (const auto& [type, want] : transports) EXPECT_EQ(transportOf(type), want) << type;
  for (const char* t : {"stdio", "http", "sse"}) EXPECT_TRUE(isValidTransport(t));
  for (const char* t : {"", "ws", "HTTP", "streamable-http"}) EXPECT_FALSE(isValidTransport(t));

  EXPECT_EQ(sortedKeys({}), std::vector<std::string>{});
  EXPECT_EQ(sortedKeys({{"b", "1"}, {" ", "2"}, {"", "3"}, {" a", "4"}, {"B", "5"}}),
            (std::vector<std::string>{" a", "B", "b"}));
}

TEST_F(CollectTest, GuessSourceAndCommandExists) {
  EXPECT_EQ(guessMCPSource(work(), "x"), "toml");
  Write(work() + "/.mcp.json", R"({"mcpServers":{"x":{"command":"a"}}})");
  EXPECT_EQ(guessMCPSource(work(), "x"), "mcp_json");
  EXPECT_EQ(guessMCPSource(work(), "y"), "toml");

  InstallProgram("on-path");
  Write(work() + "/local-server", "");
  fs::create_directories(work() + "/a-folder");
  fs::create_directories(bin() + "/dir-on-path");
  struct Case {
    std::string command;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"   ", false},
      {bin() + "/on-path", true},
      {" " + bin() + "/on-path ", true},
      {bin() + "/missing", false},
      {bin(), false},
      {"on-path", true},
      {"dir-on-path", false},
      {"local-server", true},
      {"./local-server", true},
      {"a-folder", false},
      {"no-such-program-xyz", false},
      // The whole value is the program, not only its first word.
      {"on-path --flag", false},
  };
  for (const Case& c : cases) EXPECT_EQ(commandExists(c.command), c.want) << c.command;
  EXPECT_TRUE(lookPath("on-path").has_value());
}

}  // namespace
}  // namespace kestovan::capdiag
