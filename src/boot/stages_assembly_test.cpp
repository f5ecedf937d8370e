// End-to-end builds: Build over real files and the scripted model server, the tools and prompt of
// the first request per profile, MCP servers while building and on a failed build, a shared host,
// and a turn that edits a file through a tool call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "boot/build.h"
#include "boot/build_testing.h"
#include "boot/tokenmode.h"
#include "mcp/host.h"
#include "mcp/interop_testing.h"
#include "mcp/shell_path.h"
#include "session/load.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::BuildEnvTest;
using buildtest::UserConfig;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

// The real controller stages, keeping the registry's order of insertion.
class assemblyOrderStages final : public assemblyStages {
 public:
  // Filled even when the build fails, provided the tools stage had already put the registry into
  // the state; a failure before that stage leaves it empty.
  std::vector<std::string> names;
  base::Result<std::shared_ptr<control::Controller>> finish(const base::Context& ctx,
                                                            buildState& st) override {
    auto ctl = defaultAssemblyStages()->finish(ctx, st);
    if (st.registry) names = st.registry->Names();
    return ctl;
  }
};

// The live (not zombie) descendants of this process whose command line names the reference
// server.
// The bytes of a /proc file; none when it cannot be read (the process may end while it is read:
// the stream then fails with ESRCH, which libstdc++ reports by throwing).
std::optional<std::string> assemblyProcFile(const fs::path& p) {
  try {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    // Reads to the end of the stream instead of asking for a size first, because /proc files
    // report a size of 0.
    std::string out(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) return std::nullopt;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works in two passes: the first records each process's parent and command line, the second climbs
// from each matching process towards this one. Processes may end between the two reads, so an
// unreadable entry is skipped and is not an error.
std::vector<int> assemblyServerProcesses() {
  std::map<int, int> parent;
  std::map<int, std::string> cmdline;
  for (const auto& d : fs::directory_iterator("/proc")) {
    const std::string name = d.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = assemblyProcFile(d.path() / "stat");
    if (!stat) continue;
    const std::string line = stat->substr(0, stat->find('\n'));
    // The command name sits in parentheses and may itself hold spaces or parentheses, so the last
    // ')' is the one that ends it. For "42 (a) b) S 7" the text two characters further on is "S
    // 7", which gives state S and parent 7.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    int ppid = 0;
    rest >> state >> ppid;
    // A zombie has already exited and only waits to be reaped. Counting it would keep the tests
    // that wait for an empty list waiting.
    if (state == 'Z') continue;
    // Recorded before the command line is read, so a process whose command line is unreadable can
    // still be a link in another one's chain of parents.
    parent[std::stoi(name)] = ppid;
    const auto cl = assemblyProcFile(d.path() / "cmdline");
    if (!cl) continue;
    cmdline[std::stoi(name)] = *cl;
  }
  std::vector<int> out;
  const int self = getpid();
  for (const auto& [pid, cl] : cmdline) {
    if (cl.find("mcp-server-everything") == std::string::npos) continue;
    // The climb starts at the parent, so this process never counts itself. With self 100, a shell
    // 120 under it and a server 130 under the shell, p goes 120, then 100, and 130 is added. An
    // unknown parent becomes 0 and ends the loop; the contains check keeps the lookup from
    // inserting new entries into the map.
    for (int p = parent[pid]; p > 1; p = parent.contains(p) ? parent[p] : 0) {
      if (p == self) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

class StagesAssemblyTest : public BuildEnvTest {
 protected:
  void SetUp() override {
    BuildEnvTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a model
    // server that reports an error.
    ASSERT_FALSE(vendor_.Err());
  }

  // The extra text lands right after the [lsp] table, so it has to open with a table header of its
  // own, as "[agent]" does below; bare keys would become part of [lsp].
  void Configure(const std::string& extra = "") {
    Write(UserFile(), UserConfig(vendor_.URL() + "/v1", "[lsp]\nenabled = false\n" + extra));
  }
  // Queues one streamed answer that ends with "stop", so the turn finishes there. A turn that
  // calls a tool needs two queued answers before RunTurn: the tool call, then a reply like this
  // one for the request that carries the result.
  void Reply(const std::string& text) {
    vendor_.Enqueue(testvendor::kChatPath,
                    testvendor::ChatStream().Text(text).Finish("stop").Done());
  }
  // Builds with the real controller stages into ctl_, the registry's names into order_.
  base::Error BuildReal(Options opts) {
    assemblyOrderStages stages;
    auto ctl = buildWith(base::Background(), std::move(opts), stages);
    // Copied before the error check, so the order of a failed build can be looked at too. On
    // failure ctl_ keeps its earlier value.
    order_ = stages.names;
    if (!ctl) return ctl.error();
    ctl_ = *ctl;
    return {};
  }
  // A name that is not registered gives order_.size(), which compares as later than each
  // registered one. Pos(a) < Pos(b) therefore requires a to be present, but does not show that b
  // is.
  size_t Pos(const std::string& name) const {
    return static_cast<size_t>(std::ranges::find(order_, name) - order_.begin());
  }
  // May be called with no controller, and twice in a row, because the pointer is dropped after the
  // close. Tests that build again call it first, so the old runtime is shut down before ctl_ is
  // replaced.
  void CloseController() {
    if (ctl_) ctl_->Close();
    ctl_.reset();
  }
  // The n-th recorded chat request's body.
  nlohmann::json Request(size_t n) {
    auto reqs = vendor_.Requests(testvendor::kChatPath);
    // The index counts the requests of the whole test, not of the current controller. Too high an
    // index gives a null value, whose dump is "null" and on which ToolNames throws, since value()
    // needs an object.
    if (reqs.size() <= n) return nlohmann::json();
    return nlohmann::json::parse(reqs[n].body);
  }
  // Keeps the order and the duplicates of the request, so a caller can count how often a tool was
  // sent. A body without "tools" gives an empty list.
  static std::vector<std::string> ToolNames(const nlohmann::json& body) {
    std::vector<std::string> out;
    for (const auto& t : body.value("tools", nlohmann::json::array())) {
      out.push_back(t["function"]["name"].get<std::string>());
    }
    return out;
  }
  bool HaveEverything() { return fs::exists(mcp::interop_testing::EverythingProgram()); }

  testvendor::Vendor vendor_;
  std::vector<std::string> order_;
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
};

TEST_F(StagesAssemblyTest, BuildAnswersATurnWithTheProfilesTools) {
  struct Case {
    std::string mode;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const std::vector<std::string> families = {
      "task", "read_only_task", "parallel_tasks", "history",         "memory",
      "ask",  "install_source", "run_skill",      "read_only_skill", "slash_command"};
  // The economy list is derived from the profile's own built-ins plus the two tools added during
  // assembly, because it is compared as an exact set below. The families list is only a required
  // subset.
  std::vector<std::string> economy = tokenEconomyBuiltins({});
  economy.push_back("ask");
  economy.push_back("connect_tool_source");
  // For delivery, "use_capability" is in neither list; the count in the loop covers it, requiring
  // exactly one there and none in the other modes.
  const Case cases[] = {
      {"economy", economy, {"task", "run_skill", "use_capability", "install_source"}},
      {"balanced", families, {"connect_tool_source", "use_capability"}},
      {"delivery", families, {"connect_tool_source"}},
  };
  Write(work_ + "/KESTOVAN.md", "Project rules: keep it tidy.\n");
  Write(work_ + "/.kestovan/skills/tidy/SKILL.md",
        "---\nname: tidy\ndescription: Tidies the imports\n---\nDo the tidy steps.\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The server keeps recording across the three modes, so this is the index of the first request
    // of the current round. If each turn sends one request, it is 0, 1 and then 2.
    const size_t before = vendor_.Requests(testvendor::kChatPath).size();
    Configure();
    Reply("hello from m1");
    Options opts = Opts();
    opts.TokenMode = c.mode;
    ASSERT_FALSE(BuildReal(opts));
    ASSERT_FALSE(ctl_->RunTurn(base::Background(), "hi"));
    EXPECT_EQ(ctl_->History().back().Content, "hello from m1");

    const nlohmann::json body = Request(before);
    const std::vector<std::string> names = ToolNames(body);
    if (c.mode == "economy") {
      // An exact match, so a family tool that slips into the economy profile fails the test even
      // if nobody listed it as absent.
      EXPECT_THAT(names, UnorderedElementsAreArray(c.present));
    } else {
      EXPECT_THAT(names, IsSupersetOf(c.present));
      EXPECT_THAT(names, Contains("write_file"));
    }
    for (const auto& a : c.absent) EXPECT_THAT(names, Not(Contains(a))) << a;
    // A count and not a containment check, so a tool sent twice is noticed as well.
    EXPECT_EQ(std::ranges::count(names, "use_capability"), c.mode == "delivery" ? 1 : 0);
    // The registry's order: built-ins, then the families or the connector, "use_capability" last.
    ASSERT_FALSE(order_.empty());
    EXPECT_LT(Pos("write_file"), Pos("ask"));
    if (c.mode == "delivery") {
      EXPECT_EQ(order_.back(), "use_capability");
    } else if (c.mode == "economy") {
      EXPECT_EQ(order_.back(), "connect_tool_source");
    }

    // The system prompt's segments: workspace line, memory, and the skill index outside economy.
    const std::string system = body["messages"][0]["content"].get<std::string>();
    EXPECT_EQ(body["messages"][0]["role"], "system");
    EXPECT_THAT(system, HasSubstr("Current workspace:"));
    EXPECT_THAT(system, HasSubstr("Project rules: keep it tidy."));
    // Comparing two truth values checks both directions in one line: the skill must be listed
    // outside economy, and in economy both sides must be false.
    EXPECT_EQ(system.find("- tidy — Tidies the imports") != std::string::npos, c.mode != "economy");
    EXPECT_EQ(system.find("Economy mode is on.") != std::string::npos, c.mode == "economy");
    CloseController();
  }
}

// Both connector calls arrive in one model answer. The tool list is put together anew for the
// following request, so Request(0) still lacks the families and Request(1) has the tools of both
// sources, without a new build.
TEST_F(StagesAssemblyTest, EconomyConnectorEnablesFamiliesForTheNextRequest) {
  Configure();
  vendor_.Enqueue(testvendor::kChatPath,
                  testvendor::ChatStream()
                      .ToolCall(0, "call_1", "connect_tool_source", R"({"source":"task"})")
                      .ToolCall(1, "call_2", "connect_tool_source", R"({"source":"memory"})")
                      .Finish("tool_calls")
                      .Done());
  Reply("connected");
  Options opts = Opts();
  opts.TokenMode = "economy";
  opts.HeadlessApprovalMode = "auto";
  ASSERT_FALSE(BuildReal(opts));
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "get tools"));
  EXPECT_THAT(ToolNames(Request(0)), Not(Contains("task")));
  const std::vector<std::string> next = ToolNames(Request(1));
  EXPECT_THAT(next, IsSupersetOf({"task", "parallel_tasks", "memory", "remember"}));
  EXPECT_THAT(Request(1).dump(), HasSubstr("enabled task."));
  CloseController();
}

TEST_F(StagesAssemblyTest, TurnEditsAFileThroughAToolCallAndKeepsItsTranscript) {
  Configure();
  // The tool call names only "notes.txt"; finding the file here shows that relative paths are
  // resolved against the workspace.
  const std::string target = work_ + "/notes.txt";
  vendor_.Enqueue(
      testvendor::kChatPath,
      testvendor::ChatStream()
          .ToolCall(0, "call_1", "write_file",
                    nlohmann::json{{"path", "notes.txt"}, {"content", "written\n"}}.dump())
          .Finish("tool_calls")
          .Done());
  Reply("done writing");
  Options opts = Opts();
  opts.PermissionAllow = {"write_file"};
  opts.HeadlessApprovalMode = "auto";
  ASSERT_FALSE(BuildReal(opts));
  ctl_->EnsureSessionPath();
  // Copied now because CloseController drops ctl_, and the path is needed afterwards to load the
  // session.
  const std::string path = ctl_->SessionPath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(state_ + "/sessions"));
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "write the notes"));
  EXPECT_EQ(Read(target), "written\n");
  EXPECT_EQ(ctl_->History().back().Content, "done writing");
  // The tool's result went back to the model.
  const nlohmann::json second = Request(1);
  ASSERT_FALSE(second.is_null());
  EXPECT_THAT(second.dump(), HasSubstr("call_1"));

  // The front end's save after the turn.
  ASSERT_FALSE(ctl_->Snapshot());
  CloseController();
  // The saved session as a load reads it (the saves after the first append to its event log).
  auto saved = session::LoadSession(path);
  // Two things can go wrong: the load returns an error, or it succeeds with a null session. The
  // message tells them apart, and the error is read only when there is one.
  ASSERT_TRUE(saved && *saved) << (saved ? "no session" : saved.error().Message());
  const auto msgs = (*saved)->Snapshot();
  // Joins the contents of all messages, so the checks do not depend on how many messages were
  // saved or where they stand.
  std::string transcript;
  for (const auto& m : msgs) transcript += m.Content + "\n";
  EXPECT_THAT(transcript, HasSubstr("write the notes"));
  EXPECT_THAT(transcript, HasSubstr("done writing"));
}

// The two servers come from different places: "conf" from the user's configuration, "proj" from
// the workspace's .mcp.json. Both are offered as a connect tool; the blocking only shows once the
// model calls the one for "proj".
TEST_F(StagesAssemblyTest, ConfiguredServerIsAPlaceholderAndAProjectServerIsBlocked) {
  if (!HaveEverything()) GTEST_SKIP() << "the reference MCP server is not installed";
  Configure(buildtest::EverythingPlugin("conf"));
  Write(work_ + "/.mcp.json", "{\"mcpServers\": {\"proj\": {\"command\": \"" +
                                  mcp::interop_testing::EverythingProgram() +
                                  "\", \"args\": [\"stdio\"]}}}\n");
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                             .ToolCall(0, "call_1", "mcp__proj__connect", "{}")
                                             .Finish("tool_calls")
                                             .Done());
  Reply("ok");
  Options opts = Opts();
  opts.HeadlessApprovalMode = "auto";
  ASSERT_FALSE(BuildReal(opts));
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "connect"));
  const std::vector<std::string> sent = ToolNames(Request(0));
  EXPECT_THAT(sent, Contains("mcp__conf__connect"));
  EXPECT_THAT(sent, Contains("mcp__proj__connect"));
  // The project's server is blocked without a launch grant: the model is told so.
  EXPECT_THAT(Request(1).dump(), HasSubstr("is blocked before process or network startup"));
  // Registry order: built-ins, placeholders, then the families.
  EXPECT_LT(Pos("write_file"), Pos("mcp__conf__connect"));
  // Together these comparisons fix the chain write_file, mcp__conf__connect, task, ask, run_skill.
  // The order of the two placeholders between themselves is left open.
  EXPECT_LT(Pos("mcp__conf__connect"), Pos("task"));
  EXPECT_LT(Pos("mcp__proj__connect"), Pos("task"));
  EXPECT_LT(Pos("task"), Pos("ask"));
  EXPECT_LT(Pos("ask"), Pos("run_skill"));
  CloseController();
}

TEST_F(StagesAssemblyTest, EconomyStartsNoServerAndAFailedBuildLeavesNoProcess) {
  if (!HaveEverything()) GTEST_SKIP() << "the reference MCP server is not installed";
  Configure(buildtest::EverythingPlugin("conf"));
  Options economy = Opts();
  economy.TokenMode = "economy";
  economy.ExtraPlugins = {buildtest::EverythingSpec("extra")};
  economy.HeadlessApprovalMode = "auto";
  ASSERT_FALSE(BuildReal(economy));
  // Neither the configured server nor the extra one may have been started by the economy build.
  EXPECT_TRUE(assemblyServerProcesses().empty());
  // The model connects the configured server through the connector.
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                             .ToolCall(0, "call_1", "connect_tool_source",
                                                       R"({"source":"mcp","name":"conf"})")
                                             .Finish("tool_calls")
                                             .Done());
  Reply("connected");
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "connect conf"));
  const std::vector<std::string> next = ToolNames(Request(1));
  // The placeholder shares the "mcp__conf__" prefix, so it is excluded; only a tool of the
  // connected server itself proves that the connection worked.
  EXPECT_TRUE(std::ranges::any_of(next, [](const std::string& n) {
    return n.starts_with("mcp__conf__") && n != "mcp__conf__connect";
  })) << Request(1).dump();
  EXPECT_FALSE(assemblyServerProcesses().empty());
  CloseController();

  // The extra server is connected while building; the planner stage then fails.
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Server processes may end a little after Close returns, so the test polls, and the deadline
  // turns a server that never ends into a failure instead of a hang.
  while (!assemblyServerProcesses().empty() && std::chrono::steady_clock::now() < closed_by) {
    std::this_thread::yield();
  }
  // Fatal on purpose: a process left over from the first half would make the final check of the
  // failed build meaningless.
  ASSERT_TRUE(assemblyServerProcesses().empty());
  // The planner stage runs after the MCP stage, so this bad model name fails the build when the
  // extra server may already be running. The stages then run their clean-up before they return the
  // error.
  Configure("[agent]\nplanner_model = \"nope/x\"\n");
  Options opts = Opts();
  opts.ExtraPlugins = {buildtest::EverythingSpec("extra")};
  auto err = BuildReal(opts);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "planner_model \"nope/x\" is not a configured provider");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!assemblyServerProcesses().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(assemblyServerProcesses().empty());
}

TEST_F(StagesAssemblyTest, TwoBuildsShareAHostThatClosingOneLeavesOpen) {
  if (!HaveEverything()) GTEST_SKIP() << "the reference MCP server is not installed";
  Configure();
  auto shared = mcp::NewHost();
  Options opts = Opts();
  opts.SharedHost = shared;
  opts.ExtraPlugins = {buildtest::EverythingSpec("extra")};
  auto first = Build(base::Background(), opts);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = Build(base::Background(), opts);
  ASSERT_TRUE(second) << second.error().Message();
  (*first)->Close();
  auto tools = shared->ToolsFor(base::Background(), "extra");
  EXPECT_TRUE(tools) << tools.error().Message();
  (*second)->Close();
  // The host outlives both controllers: closing the last one does not close it either. Whoever
  // made it has to close it, as the test does next.
  EXPECT_TRUE(shared->ToolsFor(base::Background(), "extra"));
  shared->Close();
}

TEST_F(StagesAssemblyTest, UntrustedProjectRulesDoNotReachTheRuntime) {
  Configure();
  // The project allows writing; in an untrusted workspace that rule is dropped, so a headless
  // run that denies what no rule allows refuses the write.
  Write(work_ + "/kestovan.toml", "[permissions]\nallow = [\"write_file\"]\n");
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                             .ToolCall(0, "call_1", "write_file",
                                                       R"({"path":"blocked.txt","content":"no"})")
                                             .Finish("tool_calls")
                                             .Done());
  Reply("gave up");
  Options opts = Opts();
  opts.HeadlessApprovalMode = "dontAsk";
  ASSERT_FALSE(BuildReal(opts));
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "write it"));
  // The refusal goes back to the model as the tool's result, so the turn itself succeeds with
  // "gave up"; only the missing file shows that the write was denied.
  EXPECT_FALSE(fs::exists(work_ + "/blocked.txt"));
  CloseController();

  // The same rule from the front end's PermissionAllow is the user's own and applies.
  vendor_.Enqueue(testvendor::kChatPath, testvendor::ChatStream()
                                             .ToolCall(0, "call_1", "write_file",
                                                       R"({"path":"allowed.txt","content":"yes"})")
                                             .Finish("tool_calls")
                                             .Done());
  Reply("wrote it");
  // The project file stays in place and the approval mode is unchanged, so this option alone
  // accounts for the different outcome.
  opts.PermissionAllow = {"write_file"};
  ASSERT_FALSE(BuildReal(opts));
  ASSERT_FALSE(ctl_->RunTurn(base::Background(), "write it"));
  EXPECT_EQ(Read(work_ + "/allowed.txt"), "yes");
  CloseController();
}

TEST_F(StagesAssemblyTest, HeadlessRunIsToldOnceWhichProjectSettingsItIgnored) {
  Configure();
  Write(work_ + "/kestovan.toml", "[permissions]\nmode = \"allow\"\n");
  Options opts = Opts();
  opts.HeadlessApprovalMode = "auto";
  ASSERT_FALSE(BuildReal(opts));
  std::vector<event::Event> warns;
  for (const auto& e : Notices()) {
    if (e.Text.find("Project settings ignored") != std::string::npos) warns.push_back(e);
  }
  // Exactly one, since the notice must not be repeated by a later stage; fatal because the next
  // lines read the first element.
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].Level, event::Level::Warn);
  EXPECT_THAT(warns[0].Text, HasSubstr("permissions.mode"));
  CloseController();

  // An interactive run is not told here (the front end shows it).
  const size_t seen = Notices().size();
  ASSERT_FALSE(BuildReal(Opts()));
  const auto notices = Notices();
  for (size_t i = seen; i < notices.size(); ++i) {
    EXPECT_THAT(notices[i].Text, Not(HasSubstr("Project settings ignored")));
  }
  CloseController();
}

}  // namespace
}  // namespace kestovan::boot
