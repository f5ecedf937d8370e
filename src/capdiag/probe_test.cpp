#include "capdiag/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "boot/stage_mcp.h"
#include "capdiag/capdiag.h"
#include "config/config.h"
#include "mcp/authorization.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "mcp/shell_path.h"
#include "testsupport/temp_dir.h"

namespace kestovan::capdiag {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::Ge;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The reference server of the pinned npm packages (a node script).
std::string EverythingProgram() {
  const std::filesystem::path repo =
      std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
  return (repo / "third_party" / "npm" / "node_modules" / ".bin" / "mcp-server-everything")
      .string();
}

std::string SilentServer() { return std::string(KESTOVAN_FIXTURES) + "/capdiag/silent_server.sh"; }

constexpr char kLiveFailedFix[] = "Fix command/URL/auth; re-run with --live after changes";

// A private home, program home and workspace for every test: launch grants, launcher locks and
// anything else the host might keep live there, never in the user's folders.
class ProbeTest : public ::testing::Test {
 protected:
  ProbeTest() {
    std::filesystem::create_directories(home_ / ".kestovan");
    auto vars = base::env::Snapshot();
    vars["HOME"] = home_.path();
    vars["KESTOVAN_HOME"] = home_ / ".kestovan";
    vars["KESTOVAN_STATE_HOME"] = home_ / ".kestovan";
    env_.emplace(std::move(vars));
    // A fake server that declares tools and lists none.
    std::ofstream(scratch_ / "no-tools.json")
        << R"({"on": {"tools/list": [{"reply": {"tools": []}}]}})";
  }

  config::PluginEntry Entry(std::string name, std::string command,
                            std::vector<std::string> args = {},
                            std::string source = "user_config") const {
    config::PluginEntry e;
    e.name = std::move(name);
    e.type = "stdio";
    e.command = std::move(command);
    e.args = std::move(args);
    e.source = std::move(source);
    return e;
  }
  config::PluginEntry NoToolsEntry(const std::string& name) const {
    return Entry(name, "python3",
                 {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py",
                  scratch_ / "no-tools.json", scratch_ / (name + ".log")});
  }
  static config::PluginEntry Off(config::PluginEntry e) {
    e.auto_start = false;
    return e;
  }
  // What the MCP section lists for a configured server.
  static MCPServerInfo Listed(std::string name, std::string intent = "automatic") {
    return MCPServerInfo{.Name = std::move(name),
                         .Effective = true,
                         .Transport = "stdio",
                         .StartIntent = std::move(intent)};
  }
  static mcp::Spec SpecOf(const config::PluginEntry& e) {
    mcp::Spec s;
    s.Name = e.name;
    s.Type = e.type;
    s.Command = e.command;
    s.Args = e.args;
    s.Authorized = true;
    return s;
  }

  std::vector<Issue> Probe(std::vector<MCPServerInfo>& servers, const config::Config& cfg,
                           base::Duration timeout) {
    return probeLiveMCP(servers, &cfg, root_.path(), home_.path(), timeout);
  }

  testsupport::TempDir home_{"capdiag-probe-home-"};
  testsupport::TempDir root_{"capdiag-probe-root-"};
  testsupport::TempDir scratch_{"capdiag-probe-scratch-"};
  std::optional<base::env::ScopedOverride> env_;
  // Commands are found on the test's own PATH, never through a login shell's profile.
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
};

TEST(ClampProbeTimeoutTest, DefaultAndBounds) {
  const struct {
    base::Duration in;
    base::Duration want;
    std::string text;
  } cases[] = {
      {0s, 5s, "5s"},           {-3s, 5s, "5s"},    {200ms, 1s, "1s"},
      {1500ms, 1500ms, "1.5s"}, {60s, 60s, "1m0s"}, {2min, 60s, "1m0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampProbeTimeout(c.in), c.want) << base::FormatDuration(c.in);
    EXPECT_EQ(base::FormatDuration(clampProbeTimeout(c.in)), c.text);
  }
}

TEST_F(ProbeTest, ReferenceServerProbedOthersSkippedAndRuntimeOnlyAppended) {
  config::Config cfg;
  cfg.plugins = {Entry("everything", EverythingProgram()),
                 Off(Entry("off", "/nonexistent/off-server")),
                 Entry("everything-extra", EverythingProgram()), NoToolsEntry("empty"),
                 NoToolsEntry("empty-extra")};
  std::vector<MCPServerInfo> servers = {Listed("everything"), Listed("off", "off"),
                                        Listed("empty")};
  const std::vector<Issue> issues = Probe(servers, cfg, 0s);

  ASSERT_THAT(servers, SizeIs(5));
  const MCPServerInfo& everything = servers[0];
  EXPECT_EQ(everything.RuntimeStatus, "probed");
  EXPECT_GT(everything.ToolCount, 0);
  EXPECT_EQ(everything.ToolCount, static_cast<int64_t>(everything.Tools.size()));
  EXPECT_THAT(everything.Tools, Contains(Field(&MCPToolInfo::Name, "echo")));
  EXPECT_EQ(everything.Error, "");
  // Never started: no failure, no issue, nothing but the status.
  EXPECT_EQ(servers[1].RuntimeStatus, "skipped");
  EXPECT_EQ(servers[1].Error, "");
  EXPECT_EQ(servers[2].RuntimeStatus, "probed");
  EXPECT_EQ(servers[2].ToolCount, 0);

  // The host's servers that the section does not list, in the host's order.
  std::map<std::string, const MCPServerInfo*> appended;
  for (size_t i = 3; i < servers.size(); ++i) appended[servers[i].Name] = &servers[i];
  ASSERT_EQ(appended.count("everything-extra"), 1u);
  ASSERT_EQ(appended.count("empty-extra"), 1u);
  for (const auto& [name, info] : appended) {
    EXPECT_FALSE(info->Effective) << name;
    EXPECT_EQ(info->RuntimeStatus, "probed") << name;
    EXPECT_EQ(info->StartIntent, "automatic") << name;
    EXPECT_EQ(info->Transport, "stdio") << name;
    EXPECT_EQ(info->Source, "") << name;
  }
  EXPECT_GT(appended["everything-extra"]->ToolCount, 0);

  // No tools while declaring them warns in the live probe, listed or not.
  ASSERT_THAT(issues, SizeIs(2));
  for (const Issue& i : issues) {
    EXPECT_EQ(i.Severity, "warning");
    EXPECT_EQ(i.Code, "mcp.no_tools");
    EXPECT_EQ(i.Subsystem, "mcp");
    EXPECT_EQ(i.SettingsTab, "mcp");
    EXPECT_EQ(i.Source, "");
    EXPECT_EQ(i.Message, "live probe: MCP server connected but exposes no tools");
    EXPECT_EQ(i.Remediation, "Check server configuration and authentication");
  }
  EXPECT_THAT(issues, Contains(Field(&Issue::Name, "empty")));
  EXPECT_THAT(issues, Contains(Field(&Issue::Name, "empty-extra")));
}

TEST_F(ProbeTest, SilentServerFailsWithinTheClampedTimeout) {
  config::Config cfg;
  cfg.plugins = {Entry("silent", SilentServer())};
  std::vector<MCPServerInfo> servers = {Listed("silent")};
  // 200 ms is raised to the 1 s floor: the one real wait of these tests.
  const std::vector<Issue> issues = Probe(servers, cfg, 200ms);

  const MCPServerInfo& s = servers.at(0);
  EXPECT_EQ(s.RuntimeStatus, "failed");
  EXPECT_EQ(s.StartupStage, "initialize");
  EXPECT_THAT(s.StartupElapsedMS, Ge(1000));
  EXPECT_THAT(s.Error, HasSubstr("deadline exceeded"));
  // The error names the fixture by its display form only.
  EXPECT_THAT(s.Error, Not(HasSubstr(KESTOVAN_FIXTURES)));
  ASSERT_THAT(issues, SizeIs(1));
  EXPECT_EQ(issues[0].Severity, "error");
  EXPECT_EQ(issues[0].Code, "mcp.start_failed");
  EXPECT_EQ(issues[0].Name, "silent");
  EXPECT_EQ(issues[0].Message, "live probe failed: " + s.Error);
  EXPECT_EQ(issues[0].Remediation, kLiveFailedFix);
}

// The process id the pid_server.sh fixture wrote to path; 0 when there is none.
pid_t RecordedPid(const std::string& path) {
  long pid = 0;
  std::ifstream(path) >> pid;
  return static_cast<pid_t>(pid);
}

// Whether the process is gone and reaped: signal 0 (no signal, only the existence check) fails with
// ESRCH. A zombie still exists, so this waits for the reaping too, up to a bounded time.
bool ProcessGone(pid_t pid) {
  for (int i = 0; i < 500; ++i) {
    errno = 0;
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ProbeTest, LeavesNoServerProcessBehind) {
  const std::string pid_server = std::string(KESTOVAN_FIXTURES) + "/capdiag/pid_server.sh";
  const std::string hang_pid = scratch_ / "hang.pid";
  const std::string served_pid = scratch_ / "served.pid";
  // A server that never answers and outlives the end of its input and SIGTERM, and one that
  // connects and would go on serving after its input ends.
  std::ofstream(scratch_ / "stays.json") << R"({"capabilities": {}, "ignore_eof": true})";
  config::Config cfg;
  cfg.plugins = {
      Entry("hang", pid_server, {hang_pid}),
      Entry("served", pid_server,
            {served_pid, "python3", std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py",
             scratch_ / "stays.json", scratch_ / "served.log"})};
  std::vector<MCPServerInfo> servers = {Listed("hang"), Listed("served")};
  const std::vector<Issue> issues = Probe(servers, cfg, 3s);
  EXPECT_EQ(servers[0].RuntimeStatus, "failed");
  EXPECT_EQ(servers[1].RuntimeStatus, "probed");
  ASSERT_THAT(issues, SizeIs(1));
  EXPECT_EQ(issues[0].Name, "hang");

  for (const std::string& file : {hang_pid, served_pid}) {
    const pid_t pid = RecordedPid(file);
    // Only a real process id of the fixture's own: never 0 or -1, which name process groups.
    ASSERT_GT(pid, 1) << file;
    EXPECT_TRUE(ProcessGone(pid)) << file << ": process " << pid << " is still there";
  }
}

TEST_F(ProbeTest, NothingToStart) {
  std::vector<MCPServerInfo> servers = {Listed("a", "off"), Listed("b", "off"), Listed("a")};
  // No configuration: nothing happens at all.
  EXPECT_THAT(probeLiveMCP(servers, nullptr, root_.path(), home_.path(), 0s), IsEmpty());
  EXPECT_EQ(servers[0].RuntimeStatus, "");

  // Every server off: each listed entry of the name is skipped, no host, no issue (the commands
  // do not exist, so a start would have failed loudly).
  config::Config cfg;
  cfg.plugins = {Off(Entry("a", "/nonexistent/a")), Off(Entry("b", "/nonexistent/b"))};
  EXPECT_THAT(Probe(servers, cfg, 0s), IsEmpty());
  for (const MCPServerInfo& s : servers) EXPECT_EQ(s.RuntimeStatus, "skipped") << s.Name;
  EXPECT_THAT(servers, SizeIs(3));
}

TEST_F(ProbeTest, ProjectServerWithoutLaunchGrantIsNeverStarted) {
  const std::string marker = scratch_ / "started";
  config::Config cfg;
  cfg.plugins = {Entry("proj", "sh", {"-c", "touch '" + marker + "'; while read -r _; do :; done"},
                       "project_config"),
                 Entry("granted", EverythingProgram(), {}, "project_mcp_json")};
  // The user granted the launch of "granted" as declared, nothing for "proj".
  const mcp::Spec granted = boot::pluginSpecFromEntryWithOptions(root_.path(), cfg.plugins[1], {});
  ASSERT_TRUE(granted.RequireLaunchApproval);
  ASSERT_FALSE(mcp::AuthorizeSpecLaunch(base::Background(), granted));

  std::vector<MCPServerInfo> servers = {Listed("proj"), Listed("granted")};
  std::vector<Issue> issues = Probe(servers, cfg, 0s);

  const std::string blocked =
      "project-provided MCP server \"proj\" is blocked before process or network startup until "
      "the user authorizes it";
  EXPECT_EQ(servers[0].RuntimeStatus, "failed");
  EXPECT_EQ(servers[0].Error, blocked);
  EXPECT_EQ(servers[0].StartupStage, "authorization");
  EXPECT_EQ(servers[1].RuntimeStatus, "probed");
  EXPECT_GT(servers[1].ToolCount, 0);
  ASSERT_THAT(issues, SizeIs(1));
  EXPECT_EQ(issues[0].Code, "mcp.start_failed");
  EXPECT_EQ(issues[0].Name, "proj");
  EXPECT_EQ(issues[0].Message, "live probe failed: " + blocked);
  EXPECT_EQ(issues[0].Remediation, kLiveFailedFix);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // A grant for another launch identity of the server does not cover it either.
  const mcp::Spec proj = boot::pluginSpecFromEntryWithOptions(root_.path(), cfg.plugins[0], {});
  ASSERT_FALSE(mcp::AuthorizeSpecLaunch(base::Background(), proj));
  cfg.plugins[0].args[1] += " ";
  servers = {Listed("proj")};
  cfg.plugins.resize(1);
  issues = Probe(servers, cfg, 0s);
  EXPECT_EQ(servers[0].RuntimeStatus, "failed");
  EXPECT_EQ(servers[0].Error,
            "project-provided MCP server \"proj\" changed; blocked before process or network "
            "startup and requires explicit re-authorization");
  ASSERT_THAT(issues, SizeIs(1));
  EXPECT_EQ(issues[0].Message, "live probe failed: " + servers[0].Error);
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// Waits, with a bound, until the host reports these connections in progress.
bool WaitConnecting(const mcp::Host& host, const std::vector<std::string>& names) {
  for (int i = 0; i < 1000; ++i) {
    if (host.ConnectingServers() == names) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ProbeTest, MergeRuntimeHostReadsWithoutChangingTheHost) {
  const config::PluginEntry everything = Entry("everything", EverythingProgram());
  auto started = mcp::Start(base::Background(),
                            {SpecOf(everything), SpecOf(Entry("extra", EverythingProgram())),
                             SpecOf(NoToolsEntry("empty")), SpecOf(NoToolsEntry("empty-extra")),
                             SpecOf(Entry("broken", "/nonexistent/broken-server"))});
  ASSERT_TRUE(started) << started.error().Message();
  std::shared_ptr<mcp::Host> host = started->host;
  auto [bg, stop_bg] = base::WithCancel(base::Background());
  struct Cleanup {
    base::CancelFunc stop;
    std::shared_ptr<mcp::Host> host;
    ~Cleanup() {
      stop();
      host->Close();
    }
  } cleanup{stop_bg, host};
  // Two connections that never finish; "stuck" also failed before, "empty" failed after it
  // connected.
  host->EnsureConnectedInBackground(bg, SpecOf(Entry("slow", SilentServer())));
  host->EnsureConnectedInBackground(bg, SpecOf(Entry("stuck", SilentServer())));
  ASSERT_TRUE(WaitConnecting(*host, {"slow", "stuck"}));
  host->RecordFailure(base::NewError("stuck: connection refused"), SpecOf(Entry("stuck", "sh")));
  host->RecordFailure(base::NewError("empty: server exited"), SpecOf(NoToolsEntry("empty")));

  std::vector<MCPServerInfo> servers = {Listed("everything"), Listed("empty"), Listed("broken"),
                                        Listed("slow"),       Listed("stuck"), Listed("off", "off"),
                                        Listed("idle")};
  std::vector<Issue> issues = {Issue{.Code = "earlier"}};
  mergeRuntimeHost(servers, host.get(), root_.path(), home_.path(), issues);

  ASSERT_THAT(servers, SizeIs(9));
  EXPECT_EQ(servers[0].RuntimeStatus, "connected");
  EXPECT_GT(servers[0].ToolCount, 0);
  EXPECT_THAT(servers[0].Tools, Contains(Field(&MCPToolInfo::Name, "echo")));
  // Failures come after the server list: connected, then failed.
  EXPECT_EQ(servers[1].RuntimeStatus, "failed");
  EXPECT_EQ(servers[1].Error, "empty: server exited");
  EXPECT_EQ(servers[2].RuntimeStatus, "failed");
  EXPECT_EQ(servers[2].StartupStage, "launch");
  EXPECT_THAT(servers[2].Error, HasSubstr("broken-server"));
  EXPECT_THAT(servers[2].Error, Not(HasSubstr("/nonexistent/")));
  EXPECT_EQ(servers[3].RuntimeStatus, "deferred");
  EXPECT_EQ(servers[4].RuntimeStatus, "failed");  // failed and still connecting
  EXPECT_EQ(servers[4].Error, "stuck: connection refused");
  EXPECT_EQ(servers[5].RuntimeStatus, "disabled");
  EXPECT_EQ(servers[6].RuntimeStatus, "");
  for (size_t i : {7u, 8u}) {
    EXPECT_FALSE(servers[i].Effective);
    EXPECT_EQ(servers[i].RuntimeStatus, "connected");
    EXPECT_EQ(servers[i].StartIntent, "automatic");
  }

  // Appended to the caller's list; only a listed server warns about missing tools.
  ASSERT_THAT(issues, SizeIs(5));
  EXPECT_EQ(issues[0].Code, "earlier");
  EXPECT_THAT(issues,
              Contains(AllOf(Field(&Issue::Code, "mcp.no_tools"), Field(&Issue::Name, "empty"),
                             Field(&Issue::Severity, "warning"),
                             Field(&Issue::Message, "MCP server connected but exposes no tools"))));
  std::vector<std::string> failed;
  for (const Issue& i : issues) {
    if (i.Code != "mcp.start_failed") continue;
    failed.push_back(i.Name);
    EXPECT_EQ(i.Severity, "error");
    EXPECT_THAT(i.Message, StartsWith("MCP server failed in the current session: "));
    EXPECT_EQ(
        i.Remediation,
        "Inspect server logs, command/URL, and authentication; retry from Settings \u2192 MCP");
    EXPECT_EQ(i.SettingsTab, "mcp");
  }
  std::sort(failed.begin(), failed.end());
  EXPECT_THAT(failed, ElementsAre("broken", "empty", "stuck"));

  // The host goes on as it was.
  EXPECT_EQ(host->ConnectingServers(), (std::vector<std::string>{"slow", "stuck"}));
  EXPECT_THAT(host->Servers(), SizeIs(4));

  // No host: nothing happens.
  std::vector<MCPServerInfo> untouched = {Listed("off", "off")};
  mergeRuntimeHost(untouched, nullptr, root_.path(), home_.path(), issues);
  EXPECT_EQ(untouched[0].RuntimeStatus, "");
  EXPECT_THAT(issues, SizeIs(5));
}

}  // namespace
}  // namespace kestovan::capdiag
