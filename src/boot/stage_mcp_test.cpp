/*
 * Checks the runtime stages that bring MCP servers and language servers into the tool registry,
 * using real server processes as well as plain calls on the helpers. The fixture tests write
 * configuration first, let the build run its front stages, and then drive the later stages by hand
 * inside a callback on the captured state. Within a callback the MCP stage comes first, because
 * the language-server stage takes its result and builds one clean-up over both. Tests that need an
 * external program skip when it is absent. The remaining tests feed declarations, options or
 * cached tool lists straight into the helpers and compare the results, with no process started.
 */
#include "boot/stage_mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "boot/build_testing.h"
#include "config/config.h"
#include "mcp/authorization.h"
#include "mcp/interop_testing.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "paths/locations.h"
#include "sandbox/confine.h"
#include "tool/tool_testing.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::BuildEnvTest;
using buildtest::UserConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The .invalid top-level domain is reserved and never resolves, so a stray model request cannot
// reach a real service.
constexpr char kStageRemoteBase[] = "https://models.example.invalid/v1";

// Keeps the order of Names(), so a result can be compared by position as well as by size.
std::vector<std::string> stagePrefixed(const tool::Registry& reg, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& n : reg.Names()) {
    if (n.starts_with(prefix)) out.push_back(n);
  }
  return out;
}

// Waits (bounded) until the host has the server connected.
bool stageWaitConnected(mcp::Host& host, const std::string& name) {
  // The steady clock keeps the limit unaffected by changes of the system time. The two minutes are
  // only an upper bound, as the loop returns as soon as the server is connected.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until) {
    if (host.has(name)) return true;
    std::this_thread::yield();
  }
  return false;
}

// A system program by its usual folders (the test environment has no PATH of its own).
std::string stageSystemProgram(const std::string& name) {
  // The first folder that holds the program wins. An empty result means not found, which the
  // callers turn into a skipped test.
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (fs::exists(p)) return p;
  }
  return "";
}

// Gives each test a fresh registry and a state taken from the middle of a build. The registry is a
// member, so it can still be examined after the callback has ended.
class StageMCPTest : public BuildEnvTest {
 protected:
  // The base set-up runs first. A skip raised here keeps the test body from running, so even the
  // tests that start no server are skipped without the reference program.
  void SetUp() override {
    BuildEnvTest::SetUp();
    if (!fs::exists(mcp::interop_testing::EverythingProgram())) {
      GTEST_SKIP() << "the reference MCP server is not installed (scripts/setup)";
    }
  }

  // Runs the front stages and then fn on their state.
  void WithState(Options opts, const std::function<void(buildState&)>& fn) {
    // BuildCapturing yields an error value, so false means success. A fatal assertion in this
    // helper leaves only the helper, not the test that called it.
    ASSERT_FALSE(BuildCapturing(std::move(opts), {}, fn));
    // The expectations live inside fn. If the build never called it, they would be passed over
    // silently, and this line turns that into a failure.
    ASSERT_TRUE(capture_.reached);
  }

  // The command is found on the test's own PATH, never through a login shell.
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  std::shared_ptr<tool::Registry> reg_ = std::make_shared<tool::Registry>();
};

// Follows one extra and one configured server from registration to shutdown: "extra" is connected
// during the stage, "conf" is first represented by a placeholder, and the clean-up closes the host
// that served both.
TEST_F(StageMCPTest, ExtraThenConfiguredToolsAndOwnedHostClosedByCleanup) {
  // Language servers are switched off here, so the clean-up tested below has just the host to
  // close.
  Write(UserFile(), UserConfig(kStageRemoteBase,
                               buildtest::EverythingPlugin("conf") + "[lsp]\nenabled = false\n"));
  Options opts = Opts();
  opts.ExtraPlugins = {buildtest::EverythingSpec("extra")};
  WithState(std::move(opts), [&](buildState& st) {
    // The context passed in is the lifecycle of the started servers. One that ended with this call
    // would take them down before the checks below.
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sandbox::Spec{});
    EXPECT_FALSE(mcp.sharedHost);
    EXPECT_THAT(mcp.enabledNames, ElementsAre("conf"));
    ASSERT_EQ(mcp.extras.size(), 1u);
    EXPECT_EQ(mcp.extras[0].ConfigSource, "host_session");
    EXPECT_TRUE(mcp.extras[0].Authorized);
    EXPECT_EQ(mcp.extras[0].DefaultCallTimeout, std::chrono::seconds(300));
    EXPECT_EQ(mcp.extras[0].ProcessMode, "host");
    ASSERT_EQ(mcp.configured.size(), 1u);
    EXPECT_EQ(mcp.configured[0].ConfigSource, "user_config");
    EXPECT_TRUE(mcp.configured[0].Authorized);
    EXPECT_FALSE(mcp.configured[0].RequireLaunchApproval);

    // The extra server was connected while building: its real tools come first, then the
    // configured server's connect placeholder (no cached list: it starts in the background).
    auto names = reg_->Names();
    // Guards front() and back(), which are undefined on an empty vector.
    ASSERT_GE(names.size(), 2u);
    EXPECT_THAT(names.front(), StartsWith("mcp__extra__"));
    EXPECT_EQ(names.back(), "mcp__conf__connect");
    EXPECT_GT(stagePrefixed(*reg_, "mcp__extra__").size(), 3u);
    // The registry started empty, so the stage's own record must equal the whole list, including
    // its order.
    EXPECT_EQ(mcp.registered, names);
    EXPECT_TRUE(mcp.host->has("extra"));
    // Nothing has executed the connect placeholder, so a connection can only come from the
    // background start.
    EXPECT_TRUE(stageWaitConnected(*mcp.host, "conf"));

    // With language servers disabled there is no manager, yet the stage must still supply a
    // clean-up, because that is what closes the owned host.
    lspStage lsp = buildLSPStage(st, mcp, reg_);
    EXPECT_FALSE(lsp.manager);
    lsp.cleanup();
    // The stage still holds a pointer to the host after the clean-up, so the object can be asked
    // and must answer with an error instead of tools.
    auto closed = mcp.host->ToolsFor(base::Background(), "extra");
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().Message(), "plugin host is closed");
  });
  EXPECT_THAT(Notices(), IsEmpty());
}

// A host lent by the front end must outlive the runtime, and a server already connected in it must
// be used as it is.
TEST_F(StageMCPTest, SharedHostStaysOpenAndConnectedServerIsReused) {
  Write(UserFile(), UserConfig(kStageRemoteBase, buildtest::EverythingPlugin("conf")));
  auto shared = mcp::NewHost();
  auto first = shared->Add(base::Background(), [] {
    mcp::Spec s = buildtest::EverythingSpec("conf");
    // This spec goes straight to the host without passing through the stage's preparation, so the
    // authorisation has to be set by hand.
    s.Authorized = true;
    return s;
  }());
  // Must hold before first->size() is used below as the expected number of tools.
  ASSERT_TRUE(first) << first.error().Message();
  Options opts = Opts();
  opts.SharedHost = shared;
  WithState(std::move(opts), [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sandbox::Spec{});
    EXPECT_TRUE(mcp.sharedHost);
    EXPECT_EQ(mcp.host, shared);
    // The connected server's live tools, not placeholders.
    EXPECT_EQ(stagePrefixed(*reg_, "mcp__conf__").size(), first->size());
    EXPECT_FALSE(reg_->Get("mcp__conf__connect"));
    // Both ways of closing are tried, the controller's clean-up and the failure path of a build.
    // Neither may close a shared host, which the successful ToolsFor call then proves.
    buildLSPStage(st, mcp, reg_).cleanup();
    closeMCPStage(mcp);
    EXPECT_TRUE(shared->ToolsFor(base::Background(), "conf"));
  });
  // The test created this host, and the stages leave it open, so closing it falls to the test.
  shared->Close();
}

// In the economy profile servers are only noted for the connector, so both the registry and the
// host must stay empty.
TEST_F(StageMCPTest, EconomyTouchesNoServerAndFillsTheConnectorTable) {
  // "extra" is declared here and again by the front end below, to show how a duplicate name is
  // settled.
  Write(UserFile(), UserConfig(kStageRemoteBase, buildtest::EverythingPlugin("conf") +
                                                     buildtest::EverythingPlugin("extra")));
  Options opts = Opts();
  opts.TokenMode = "economy";
  opts.ExtraPlugins = {buildtest::EverythingSpec("extra"), buildtest::EverythingSpec("more")};
  WithState(std::move(opts), [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sandbox::Spec{});
    EXPECT_EQ(reg_->Len(), 0u);
    EXPECT_THAT(mcp.host->ServerNames(), IsEmpty());
    // Configured names come first: conf, extra, followed by the front end's extra, more. The
    // second "extra" adds no new name and keeps the earlier position, leaving conf, extra, more.
    EXPECT_THAT(mcp.economyNames, ElementsAre("conf", "extra", "more"));
    // The later spec of a name wins: the front end's "extra".
    EXPECT_EQ(mcp.economyTable.at("extra").ConfigSource, "host_session");
    closeMCPStage(mcp);
  });
}

// Builds twice over the same workspace: once without a grant, when the server must not start, and
// once after the grant has been stored, when it must.
TEST_F(StageMCPTest, ProjectDeclaredServerStaysBlockedUntilGranted) {
  Write(UserFile(), UserConfig(kStageRemoteBase));
  Write(work_ + "/.mcp.json", "{\"mcpServers\": {\"proj\": {\"command\": \"" +
                                  mcp::interop_testing::EverythingProgram() +
                                  "\", \"args\": [\"stdio\"]}}}\n");
  // Declared outside the callback because the grant is made after the first build's stage has
  // gone.
  mcp::Spec granted;
  WithState(Opts(), [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sandbox::Spec{});
    ASSERT_EQ(mcp.configured.size(), 1u);
    const mcp::Spec& spec = mcp.configured[0];
    EXPECT_EQ(spec.ConfigSource, "project_mcp_json");
    EXPECT_TRUE(spec.RequireLaunchApproval);
    EXPECT_FALSE(spec.Authorized);
    EXPECT_EQ(spec.Dir, st.workspace_root);
    ASSERT_TRUE(spec.LaunchManager);
    auto placeholder = reg_->Get("mcp__proj__connect");
    ASSERT_TRUE(placeholder);
    auto out = placeholder->Execute(base::Background(), "{}");
    // The blocked text may arrive as a normal result or as an error, and the check accepts either
    // form.
    const std::string text = out ? *out : out.error().Message();
    EXPECT_THAT(text, HasSubstr("is blocked before process or network startup"));
    EXPECT_FALSE(mcp.host->has("proj"));
    // Copies the complete spec, since the grant has to match the launch identity that the next
    // build works out from the same declaration.
    granted = spec;
    closeMCPStage(mcp);
  });
  // A false value means no error, so the grant is stored from here on.
  ASSERT_FALSE(mcp::AuthorizeSpecLaunch(base::Background(), granted));

  // The first build is closed and its registry replaced before the second begins, so the tools and
  // the connection seen below cannot be left over from the blocked run.
  capture_.Close();
  ctl_->Close();
  ctl_.reset();
  reg_ = std::make_shared<tool::Registry>();
  WithState(Opts(), [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sandbox::Spec{});
    ASSERT_EQ(mcp.configured.size(), 1u);
    // A grant does not remove the need for approval. It changes only whether the server counts as
    // authorised.
    EXPECT_TRUE(mcp.configured[0].RequireLaunchApproval);
    EXPECT_TRUE(mcp.configured[0].Authorized);
    EXPECT_TRUE(stageWaitConnected(*mcp.host, "proj"));
    closeMCPStage(mcp);
  });
}

// A minimal MCP server over stdio whose one tool reports what it may read and write.
constexpr char kStageProbeServer[] = R"JS(
const fs = require('fs');
const readline = require('readline');
const rl = readline.createInterface({input: process.stdin});
const send = (o) => process.stdout.write(JSON.stringify(o) + '\n');
function probe() {
  const out = {};
  try { out.secret = fs.readFileSync(process.argv[2], 'utf8'); } catch (e) { out.secret = 'ERR ' + e.code; }
  try { fs.writeFileSync(process.argv[3], 'x'); out.outside = 'written'; } catch (e) { out.outside = 'ERR ' + e.code; }
  try { fs.writeFileSync(process.argv[4] + '/probe.txt', 'x'); out.state = 'written'; } catch (e) { out.state = 'ERR ' + e.code; }
  try { fs.readdirSync(process.argv[5]); out.other = 'listed'; } catch (e) { out.other = 'ERR ' + e.code; }
  return JSON.stringify(out);
}
rl.on('line', (line) => {
  const m = JSON.parse(line);
  if (m.id === undefined) return;
  if (m.method === 'initialize') {
    send({jsonrpc: '2.0', id: m.id, result: {protocolVersion: m.params.protocolVersion,
      capabilities: {tools: {}}, serverInfo: {name: 'probe', version: '1'}}});
  } else if (m.method === 'tools/list') {
    send({jsonrpc: '2.0', id: m.id, result: {tools: [{name: 'probe', description: 'probe',
      inputSchema: {type: 'object', properties: {}}}]}});
  } else if (m.method === 'tools/call') {
    send({jsonrpc: '2.0', id: m.id, result: {content: [{type: 'text', text: probe()}]}});
  } else {
    send({jsonrpc: '2.0', id: m.id, error: {code: -32601, message: 'no such method'}});
  }
});
)JS";

// Runs a real confined process that reports what it could reach, so the sandbox is judged by its
// effect as well as by its settings.
TEST_F(StageMCPTest, ConfinedExtraServerRunsInItsOwnView) {
  if (!sandbox::HostBwrap()) GTEST_SKIP() << "bubblewrap cannot run here";
  const std::string node = stageSystemProgram("node");
  if (node.empty()) GTEST_SKIP() << "node is not installed";
  Write(UserFile(), UserConfig(kStageRemoteBase));
  // The script lies in the workspace, which a confined server may read. Placed outside the
  // readable roots, it could not be loaded.
  Write(work_ + "/probe.js", kStageProbeServer);
  Write(work_ + "/secret.txt", "top secret");
  const std::string other = tmp_ + "/elsewhere";
  fs::create_directories(other);

  mcp::Spec s;
  s.Name = "probe";
  s.Command = node;
  s.ProcessMode = "confined";
  sandbox::Spec sb;
  // The forbidden file lies inside the readable workspace, so hiding it must take precedence over
  // the wider read permission.
  sb.ForbidReadRoots = {work_ + "/secret.txt"};
  sb.Network = false;
  Options opts = Opts();
  WithState(std::move(opts), [&](buildState& st) {
    PluginSpecOptions so;
    so.StateHome = paths::KestovanHomeDir();
    // Works out the same folder the stage will choose, because the path has to be in the arguments
    // before the server starts.
    const std::string state_dir = mcp::MCPStateDir(so.StateHome, st.workspace_root, "probe");
    // Node puts itself and the script at argv[0] and argv[1], so the four paths after the script
    // arrive as argv[2] to argv[5]: the secret, the outside file, the state folder and the other
    // folder. The order must match the probe script.
    s.Args = {st.workspace_root + "/probe.js", st.workspace_root + "/secret.txt",
              st.workspace_root + "/outside.txt", state_dir, other};
    // Set here and not in Opts(), because the arguments need the workspace root from the captured
    // state. It must happen before buildMCPStage reads the options.
    st.opts.ExtraPlugins = {s};
    mcpStage mcp = buildMCPStage(base::Background(), st, reg_, sb);
    ASSERT_EQ(mcp.extras.size(), 1u);
    const sandbox::Spec& got = mcp.extras[0].Sandbox;
    EXPECT_EQ(got.Mode, "enforce");
    ASSERT_FALSE(got.WriteRoots.empty());
    EXPECT_EQ(got.WriteRoots.front(), state_dir);
    EXPECT_EQ(got.ReadRoots.front(), st.workspace_root);
    auto t = reg_->Get("mcp__probe__probe");
    // Extra servers are connected during the stage, so the real tool must be present at once, with
    // no waiting.
    ASSERT_TRUE(t) << "the confined server did not start; notices: " << Notices().size();
    auto out = t->Execute(base::Background(), "{}");
    ASSERT_TRUE(out) << out.error().Message();
    auto j = base::Json::parse(*out);
    // The forbidden file is hidden behind the null device.
    EXPECT_NE(j["secret"], "top secret");
    // This path is inside the workspace, which is readable but not writable for a confined server.
    EXPECT_THAT(j["outside"].get<std::string>(), StartsWith("ERR"));
    EXPECT_EQ(j["state"], "written");     // its private state folder is writable
    EXPECT_EQ(j["other"], "ERR ENOENT");  // folders outside its roots do not exist for it
    closeMCPStage(mcp);
  });
  // Looks at the disk from outside the sandbox, so the result does not rest on the server's own
  // report.
  EXPECT_FALSE(fs::exists(work_ + "/outside.txt"));
}

// Covers how the origin of a declaration decides trust and working folder, and how names, paths
// and limits are normalised.
TEST(StageMCPSpecs, DeclarationsBecomeSpecs) {
  PluginSpecOptions so;
  so.DefaultStartupTimeout = std::chrono::seconds(30);
  so.ConfigSource = "fallback";
  // The spaces are deliberate: the spec must carry the trimmed package name.
  so.PackageOwners = {{"u", " pkg "}};
  struct Case {
    std::string source;
    bool authorized;
    bool approval;
    bool dir;
  };
  // Both project origins need approval and run in the workspace, while user and package origins
  // are authorised at once. A declaration without an origin gets neither and takes the label
  // "fallback" from the options.
  for (const Case& c : std::vector<Case>{{"project_mcp_json", false, true, true},
                                         {"project_config", false, true, true},
                                         {"user_config", true, false, false},
                                         {"plugin_package", true, false, false},
                                         {"", false, false, false}}) {
    config::PluginEntry e;
    e.name = "u";
    e.command = "true";
    e.source = c.source;
    // The entry's own 45 seconds must appear in the spec beside a default of 30, and the negative
    // call limit must become zero, not minus one second.
    e.startup_timeout_seconds = 45;
    e.call_timeout_seconds = -1;
    mcp::Spec s = pluginSpecFromEntryWithOptions(" /ws ", e, so);
    SCOPED_TRACE(c.source);
    EXPECT_EQ(s.Authorized, c.authorized);
    EXPECT_EQ(s.RequireLaunchApproval, c.approval);
    EXPECT_EQ(s.Dir, c.dir ? "/ws" : "");
    EXPECT_EQ(s.ConfigSource, c.source.empty() ? "fallback" : c.source);
    EXPECT_EQ(s.Package, "pkg");
    EXPECT_EQ(s.WorkspaceRoot, "/ws");
    EXPECT_EQ(s.StartupTimeout, std::chrono::seconds(45));
    EXPECT_EQ(s.CallTimeout, base::Duration(0));
    EXPECT_EQ(s.ProcessMode, "host");
    // The options carry no launch manager, so a project declaration must obtain the workspace's
    // own, and the other origins must be left without one.
    EXPECT_EQ(c.approval, s.LaunchManager != nullptr);
  }
  // The first entry drops out for its blank name and the second for its zero limit. With nothing
  // left the result is no map at all, not an empty one.
  EXPECT_FALSE(toolTimeoutDurations({{" ", 5}, {"t", 0}}));
  EXPECT_EQ(toolTimeoutDurations({{" t ", 7}})->at("t"), std::chrono::seconds(7));
}

TEST(StageMCPSpecs, IsolationOfConfinedServers) {
  PluginSpecOptions so;
  mcp::Spec s;
  s.Name = "c";
  s.ProcessMode = "confined";
  applyMCPIsolation(&s, "/ws", so);  // no state home: no folder, no sandbox
  EXPECT_EQ(s.ProcessMode, "confined");
  EXPECT_EQ(s.StateDir, "");
  EXPECT_FALSE(s.Sandbox.Enforce());

  so.StateHome = "/state";
  const std::string dir = mcp::MCPStateDir("/state", "/ws", "c");
  // The state folder is listed again among the writer roots. It must appear once and first, so
  // {dir} joined with {dir, "/extra"} gives dir, "/extra".
  so.WriterRoots = {dir, "/extra"};
  so.ForbidReadRoots = {"/ws/.env"};
  so.Network = true;
  applyMCPIsolation(&s, "/ws", so);
  EXPECT_EQ(s.StateDir, dir);
  EXPECT_EQ(s.Sandbox.Mode, "enforce");
  EXPECT_THAT(s.Sandbox.WriteRoots, ElementsAre(dir, "/extra"));
  EXPECT_EQ(s.Sandbox.AppContainerWriteRoots, s.Sandbox.WriteRoots);
  EXPECT_EQ(s.Sandbox.ReadRoots.front(), "/ws");
  EXPECT_THAT(s.Sandbox.ForbidReadRoots, ElementsAre("/ws/.env"));
  EXPECT_TRUE(s.Sandbox.Network);
  EXPECT_TRUE(s.Sandbox.MinimalWrites);

  // With the same options, a spec without a process mode becomes "host": it receives a private
  // state folder but no sandbox, since confinement has to be asked for.
  mcp::Spec host;
  host.Name = "h";
  applyMCPIsolation(&host, "/ws", so);
  EXPECT_EQ(host.ProcessMode, "host");
  EXPECT_FALSE(host.StateDir.empty());
  EXPECT_FALSE(host.Sandbox.Enforce());
  // A null spec must be ignored. There is no result to compare, so returning normally is the whole
  // check.
  applyMCPIsolation(nullptr, "/ws", so);
}

// A configured server replaces just the fields it sets. "cpp" takes the new command and keeps its
// built-in language, extensions and hint, while the unknown "mine" uses its own name as language
// ID.
TEST(StageMCPSpecs, LanguageServerTable) {
  config::LSPConfig cfg;
  cfg.servers["cpp"].command = "/opt/clangd";
  cfg.servers["mine"].command = "mine-ls";
  auto t = LSPSpecs(cfg);
  auto builtin = lsp::DefaultSpecs().at("cpp");
  EXPECT_EQ(t.at("cpp").Command, "/opt/clangd");
  EXPECT_EQ(t.at("cpp").LanguageID, builtin.LanguageID);
  EXPECT_EQ(t.at("cpp").Extensions, builtin.Extensions);
  EXPECT_EQ(t.at("cpp").InstallHint, builtin.InstallHint);
  EXPECT_EQ(t.at("mine").LanguageID, "mine");
}

// Kept apart from the MCP fixture so that these tests still run when the reference MCP server is
// not installed.
class StageLSPTest : public BuildEnvTest {};

TEST_F(StageLSPTest, ClangdAnswersOnDemandAndCleanupClosesIt) {
  const std::string clangd = stageSystemProgram("clangd");
  if (clangd.empty()) GTEST_SKIP() << "clangd is not installed";
  Write(UserFile(), UserConfig(kStageRemoteBase,
                               "[lsp]\nenabled = true\n\n[lsp.servers.cpp]\n"
                               "command = \"" +
                                   clangd + "\"\n"));
  Write(work_ + "/a.cpp", "int foo() { return 1; }\nint bar() { return foo(); }\n");
  auto reg = std::make_shared<tool::Registry>();
  ASSERT_FALSE(BuildCapturing(Opts(), {}, [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg, sandbox::Spec{});
    lspStage lsp = buildLSPStage(st, mcp, reg);
    ASSERT_TRUE(lsp.manager);
    EXPECT_TRUE(lsp.toolsRegistered->load());
    EXPECT_THAT(reg->Names(),
                ElementsAre("lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"));
    // Registered once: the connector's source finds them there.
    auto enable = lspToolSourceEnabler(lsp, reg);
    ASSERT_TRUE(enable);
    // The flag is shared between the stage and the connector's source, so the source sees the
    // earlier registration and adds nothing.
    EXPECT_THAT(*enable(base::Background()), HasSubstr("already"));
    auto out = reg->Get("lsp_definition")
                   ->Execute(base::Background(), R"({"file":"a.cpp","line":2,"symbol":"foo"})");
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_THAT(*out, HasSubstr("a.cpp:1"));
    lsp.cleanup();
    auto after = reg->Get("lsp_definition")
                     ->Execute(base::Background(), R"({"file":"a.cpp","line":2,"symbol":"foo"})");
    // After the clean-up the tool may fail or return some other text. The test only rules out a
    // real location, and the text is searched only when the call succeeded.
    EXPECT_FALSE(after && after->find("a.cpp:1") != std::string::npos);
  }));
}

// The manager exists here but its tools are held back: the registry goes from 0 to 4 on the first
// request and stays at 4 on the second.
TEST_F(StageLSPTest, EconomyRegistersLanguageToolsOnlyThroughTheConnector) {
  Write(UserFile(), UserConfig(kStageRemoteBase, "[lsp]\nenabled = true\n"));
  auto reg = std::make_shared<tool::Registry>();
  Options opts = Opts();
  opts.TokenMode = "economy";
  ASSERT_FALSE(BuildCapturing(std::move(opts), {}, [&](buildState& st) {
    mcpStage mcp = buildMCPStage(base::Background(), st, reg, sandbox::Spec{});
    lspStage lsp = buildLSPStage(st, mcp, reg);
    ASSERT_TRUE(lsp.manager);
    EXPECT_EQ(reg->Len(), 0u);
    auto enable = lspToolSourceEnabler(lsp, reg);
    EXPECT_THAT(*enable(base::Background()), HasSubstr("lsp_definition"));
    EXPECT_EQ(reg->Len(), 4u);
    EXPECT_THAT(*enable(base::Background()), HasSubstr("already"));
    EXPECT_EQ(reg->Len(), 4u);
    lsp.cleanup();
  }));
}

}  // namespace
}  // namespace kestovan::boot

namespace kestovan::boot {
namespace {

// A skill binds to its package's connected tools first, then to the cached tools of its
// package's servers that are not connected and whose cache is current.
TEST(SkillMCPBindings, RegistryFirstThenCurrentCachesOfThePackage) {
  auto reg = tool::NewRegistry();
  reg->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__live__ping", "live", "ping", "ping",
                                                        "pkg"));
  // Has no package, so it must not be offered to a skill of "pkg". It is the sole match for the
  // skill without a package at the end.
  reg->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__other__x", "other", "x", "x", ""));
  auto spec = [](std::string name, std::string package, std::string strip = "") {
    mcp::Spec s;
    s.Name = std::move(name);
    s.Package = std::move(package);
    s.StripRawPrefix = std::move(strip);
    return s;
  };
  // Each server tests a different rule: "live" is already in the registry, "cached" supplies its
  // cache and strips "x_", "stale" has an outdated cache, and "foreign" belongs to another
  // package.
  const std::vector<mcp::Spec> specs = {spec("live", "pkg"), spec("cached", "pkg", "x_"),
                                        spec("stale", "pkg"), spec("foreign", "else")};
  auto tools = [](std::vector<std::string> names) {
    std::vector<mcp::CachedTool> out;
    for (auto& n : names) out.push_back(mcp::CachedTool{.Name = n});
    return capability::ShareCachedTools(std::move(out));
  };
  capability::CachedToolsForSpecs cached;
  // This cache is current too, yet it must be skipped while the registry has the live server, or
  // "ping" would be offered twice.
  cached.CachedTools["live"] = tools({"ping"});
  cached.CacheCurrent["live"] = true;
  cached.CachedTools["cached"] = tools({"x_read", "write"});
  cached.CacheCurrent["cached"] = true;
  cached.CachedTools["stale"] = tools({"old"});
  cached.CacheCurrent["stale"] = false;
  cached.CachedTools["foreign"] = tools({"f"});
  cached.CacheCurrent["foreign"] = true;
  skill::Skill s;
  s.Name = "helper";
  s.Plugin = "pkg";

  std::vector<tool::MCPBinding> got = skillMCPBindings(reg.get(), specs, cached, s);
  // One binding comes from the registry (ping) and two from the cache of "cached" (x_read, write).
  // "stale" and "foreign" contribute none.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Server, "live");
  EXPECT_EQ(got[0].CallableName, "mcp__live__ping");
  // Stripping "x_" turns x_read into read for the visible and callable names. The raw name and the
  // capability ID keep x_read, the name the server itself uses.
  EXPECT_EQ(got[1], (tool::MCPBinding{.Package = "pkg",
                                      .Server = "cached",
                                      .RawName = "x_read",
                                      .VisibleName = "read",
                                      .CallableName = mcp::ModelToolName("cached", "read"),
                                      .CapabilityID = "mcp-tool:cached/x_read"}));
  // "write" does not begin with "x_", so it stays unchanged.
  EXPECT_EQ(got[2].VisibleName, "write");

  // Without a registry the live server's cache is offered; a skill without a package matches the
  // servers without one.
  got = skillMCPBindings(nullptr, specs, cached, s);
  EXPECT_EQ(got.front().Server, "live");
  EXPECT_EQ(got.front().CapabilityID, "mcp-tool:live/ping");
  // Without a registry just the four specs remain, and each has a package, so nothing matches the
  // empty one. With the registry, "other" matches.
  s.Plugin = "";
  EXPECT_TRUE(skillMCPBindings(nullptr, specs, cached, s).empty());
  got = skillMCPBindings(reg.get(), specs, cached, s);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Server, "other");
}

}  // namespace
}  // namespace kestovan::boot
