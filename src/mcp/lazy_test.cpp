// Lazy start against real children: the scripted fake server of tests/fixtures/mcp.
#include "mcp/lazy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "mcp/schema_cache.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "provider/schema.h"
#include "testsupport/temp_dir.h"

namespace kestovan::mcp {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::HasSubstr;

// Two tools: "pfx_echo" read-only, "wipe" destructive.
const Json kLazyTestTools = Json::parse(R"({"tools":[
  {"name":"pfx_echo","description":"echoes","inputSchema":{"type":"object","properties":{"b":{"type":"string"},"a":{"type":"number"}}},
   "annotations":{"readOnlyHint":true}},
  {"name":"wipe","description":"wipes","inputSchema":{"type":"object"},
   "annotations":{"destructiveHint":true}}]})");

const Json kLazyTestCallReply = Json::parse(R"({"content":[{"type":"text","text":"called"}]})");

class LazyTest : public ::testing::Test {
 protected:
  ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-mcp-lazy-"};
  base::env::ScopedOverride env_{[this] {
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_CACHE_HOME"] = dir_ / "cache";
    return vars;
  }()};
  // The host's own start-up records stay out: the cache written is the lazy start's alone.
  std::shared_ptr<Host> host_ = NewHost(HostOptions{true});
  std::shared_ptr<tool::Registry> reg_ = tool::NewRegistry();

  // A server named name; start actions run before it reads its first line (a slow start).
  Spec server(const std::string& name, Json start = Json::array(), Json tools = kLazyTestTools) {
    Json script;
    script["start"] = std::move(start);
    script["on"]["tools/list"] = {{{"reply", std::move(tools)}}};
    script["on"]["tools/call"] = {{{"reply", kLazyTestCallReply}}};
    const std::string path = dir_ / (name + ".json");
    std::ofstream(path) << script.dump();
    Spec spec;
    spec.Name = name;
    spec.Command = "python3";
    spec.Args = {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py", path,
                 dir_ / (name + ".log")};
    return spec;
  }
  // How many requests of method the server of name read.
  int requests(const std::string& name, const std::string& method) const {
    std::ifstream in(dir_ / (name + ".log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      // A line the server is still writing is not counted yet.
      const Json rec = Json::parse(line, nullptr, false);
      if (rec.is_object() && rec.value("method", "") == method) ++n;
    }
    return n;
  }
  // The cache of that server as a live start of the same server would write it.
  CachedSchema liveCache(const Spec& spec) {
    auto h = NewHost(HostOptions{true});
    auto live = h->Add(base::Background(), spec);
    EXPECT_TRUE(live) << live.error().Message();
    std::vector<ListedTool> listed;
    for (const auto& t : *live) listed.push_back(dynamic_cast<remoteTool&>(*t).listed());
    CachedSchema c;
    c.Tools = filterValidCachedTools(cacheableToolsOf(listed));
    h->Close();
    return c;
  }
  static std::string text(const base::Result<std::string>& r) {
    return r ? *r : "error: " + r.error().Message();
  }
};

TEST_F(LazyTest, ConnectPlaceholderStartsOnFirstCallAndIsSwappedForTheLiveTools) {
  const Spec spec = server("fake");
  ToolPtrs tools = LazyToolset(nullptr, host_, reg_, base::Background(), false, spec);
  ASSERT_EQ(tools.size(), 1u);
  const auto& connect = tools[0];
  EXPECT_EQ(connect->Name(), "mcp__fake__connect");
  EXPECT_EQ(connect->Schema(), R"({"type":"object"})");
  EXPECT_FALSE(connect->ReadOnly());
  EXPECT_FALSE(dynamic_cast<tool::MCPAnnotations&>(*connect).MCPDestructiveHint());
  EXPECT_EQ(dynamic_cast<tool::MCPMetadata&>(*connect).MCPRawToolName(), "");
  EXPECT_EQ(connect->Description(),
            "Connect MCP server \"fake\". Call this once to drive the handshake; the server's "
            "real tools become available on the next turn.");
  for (const auto& t : tools) reg_->Add(t);
  // Nothing runs before the first call.
  EXPECT_EQ(requests("fake", "initialize"), 0);

  // The registry reads the placeholder's flags under its lock while the swap edits it: the two
  // must not wait for each other.
  std::atomic<bool> swapped{false};
  std::jthread reader([&] {
    while (!swapped) (void)reg_->ContractEntries();
  });
  EXPECT_EQ(text(connect->Execute(base::Background(), "{}")),
            "error: MCP server \"fake\" is initializing on first use — call again on the next "
            "turn for its real tools");
  // Once connected the registry holds the live tools and nothing else of the server.
  const auto end = std::chrono::steady_clock::now() + 20s;
  // (The swap removes the connect placeholder, then adds the live tools.)
  while ((reg_->Get("mcp__fake__connect") || reg_->Len() != 2) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  swapped = true;
  EXPECT_THAT(reg_->Names(), ElementsAre("mcp__fake__pfx_echo", "mcp__fake__wipe"));
  EXPECT_EQ(text(connect->Execute(base::Background(), "{}")),
            "MCP server \"fake\" is connected; its real tools are now available on the next turn");
  EXPECT_EQ(requests("fake", "initialize"), 1);

  // The refreshed cache is a background write of the host: Close waits for it.
  host_->Close();
  auto cached = LoadCachedSchemaForSpec(spec);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Capabilities, (std::map<std::string, bool>{{"tools", true}}));
  ASSERT_EQ(cached->Tools.size(), 2u);
  EXPECT_EQ(cached->Tools[0].Name, "pfx_echo");
}

TEST_F(LazyTest, CachedPlaceholdersLookLikeTheLiveToolsAndMatchTheirSpec) {
  Spec spec = server("look");
  spec.StripRawPrefix = "pfx_";
  spec.Package = "pkg";
  const CachedSchema cache = liveCache(spec);
  auto live = host_->Add(base::Background(), spec);
  ASSERT_TRUE(live) << live.error().Message();
  ToolPtrs lazy = LazyToolset(&cache, host_, reg_, base::Background(), false, spec);
  ASSERT_EQ(lazy.size(), live->size());
  for (size_t i = 0; i < lazy.size(); ++i) {
    SCOPED_TRACE(lazy[i]->Name());
    const auto& want = *(*live)[i];
    const auto& got = *lazy[i];
    EXPECT_EQ(got.Name(), want.Name());
    EXPECT_EQ(got.Schema(), want.Schema());
    EXPECT_EQ(got.Description(), want.Description());
    EXPECT_EQ(got.ReadOnly(), want.ReadOnly());
    auto mcp = [](const tool::Tool& t) { return *tool::MCPBindingOf(t); };
    EXPECT_EQ(mcp(got), mcp(want));
    EXPECT_EQ(dynamic_cast<const tool::MCPAnnotations&>(got).MCPDestructiveHint(),
              dynamic_cast<const tool::MCPAnnotations&>(want).MCPDestructiveHint());
    EXPECT_EQ(dynamic_cast<const tool::MCPServerAuthorization&>(got).MCPServerAuthorized(),
              dynamic_cast<const tool::MCPServerAuthorization&>(want).MCPServerAuthorized());
    EXPECT_NE(dynamic_cast<const tool::ImageTool*>(&got), nullptr);
  }
  EXPECT_EQ(lazy[0]->Name(), "mcp__look__echo");
  EXPECT_EQ(dynamic_cast<tool::MCPMetadata&>(*lazy[0]).MCPRawToolName(), "pfx_echo");

  EXPECT_TRUE(MCPToolMatchesSpec(lazy[0], spec));
  Spec changed = spec;
  changed.Env["TOKEN"] = "x";
  EXPECT_FALSE(MCPToolMatchesSpec(lazy[0], changed));
  Spec authorized = spec;
  authorized.Authorized = true;
  EXPECT_TRUE(MCPToolMatchesSpec(lazy[0], authorized));
  // Building placeholders starts nothing of their own.
  EXPECT_EQ(requests("look", "initialize"), 2);
}

TEST_F(LazyTest, ConcurrentFirstCallsShareOneStart) {
  const Spec spec = server("many", Json::parse(R"([{"stall":1}])"));
  const CachedSchema cache = liveCache(spec);
  ASSERT_EQ(requests("many", "initialize"), 1);
  // A generous wait: a loaded machine must not end the waits before the start.
  ToolPtrs lazy = lazyToolsetWithBudget(&cache, host_, reg_, base::Background(), false, spec, 60s);
  std::vector<std::future<base::Result<std::string>>> calls;
  for (int i = 0; i < 6; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) return lazy[0]->Execute(base::Background(), "{}");
      auto r = dynamic_cast<tool::ImageTool&>(*lazy[0]).ExecuteWithImages(base::Background(), "{}");
      if (!r) return base::Result<std::string>(base::Fail(r.error()));
      return base::Result<std::string>(r->Text);
    }));
  }
  for (auto& c : calls) EXPECT_EQ(text(c.get()), "called");
  EXPECT_EQ(requests("many", "initialize"), 2);
  EXPECT_EQ(requests("many", "tools/call"), 6);
  EXPECT_TRUE(host_->Failures().empty());
}

TEST_F(LazyTest, StartNowLetsCallsWaitForTheStart) {
  const Spec slow = server("slow", Json::parse(R"([{"stall":1}])"));
  ToolPtrs connect =
      lazyToolsetWithBudget(nullptr, host_, reg_, base::Background(), true, slow, 60s);
  EXPECT_EQ(text(connect[0]->Execute(base::Background(), "{}")),
            "MCP server \"slow\" is connected; its real tools are now available on the next turn");

  const Spec cachedSpec = server("cachedslow", Json::parse(R"([{"stall":1}])"));
  const CachedSchema cache = liveCache(cachedSpec);
  ToolPtrs lazy =
      lazyToolsetWithBudget(&cache, host_, reg_, base::Background(), true, cachedSpec, 60s);
  EXPECT_EQ(text(lazy[1]->Execute(base::Background(), "{}")), "called");
}

TEST_F(LazyTest, AWaitThatEndsFirstLeavesTheStartRunning) {
  const Spec spec = server("late", Json::parse(R"([{"stall":6.5}])"));
  CachedSchema cache;
  cache.Tools = {CachedTool{"pfx_echo", "echoes", R"({"type":"object"})", "", true, false}};
  ToolPtrs lazy = LazyToolset(&cache, host_, reg_, base::Background(), false, spec);
  EXPECT_EQ(text(lazy[0]->Execute(base::Background(), "{}")),
            "error: MCP server \"late\" is still initializing after 5s; startup continues in "
            "background (limit 30s) — retry this tool on a later turn");
  // The start went on: a later call waits for it and is forwarded (on a loaded machine perhaps
  // only after another wait of 5 s).
  std::string later;
  for (int i = 0; i < 5; ++i) {
    later = text(lazy[0]->Execute(base::Background(), "{}"));
    if (later.find("still initializing") == std::string::npos) break;
  }
  EXPECT_EQ(later, "called");
  EXPECT_EQ(requests("late", "initialize"), 1);
}

TEST_F(LazyTest, AFailedStartIsFinalAndRecorded) {
  const Spec spec = server("bad", Json::parse(R"([{"stderr":"boom"},{"exit":3}])"));
  CachedSchema cache;
  cache.Tools = {CachedTool{"pfx_echo", "", R"({"type":"object"})", "", false, false}};
  ToolPtrs lazy = lazyToolsetWithBudget(&cache, host_, reg_, base::Background(), false, spec, 20s);
  const std::string first = text(lazy[0]->Execute(base::Background(), "{}"));
  EXPECT_THAT(first, HasSubstr("error: MCP server \"bad\" failed to start: MCP startup"));
  ASSERT_EQ(host_->Failures().size(), 1u);
  EXPECT_EQ(host_->Failures()[0].Name, "bad");
  EXPECT_FALSE(host_->Failures()[0].Stage.empty());
  // Later calls answer at once with the same failure; nothing is started again.
  std::ofstream(dir_ / "bad.json") << R"({"on":{}})";
  EXPECT_EQ(text(lazy[0]->Execute(base::Background(), "{}")), first);
  EXPECT_EQ(requests("bad", "initialize"), 0);
}

TEST_F(LazyTest, LiveToolsDecideWhatACachedPlaceholderMayDo) {
  const Spec spec = server("drift");
  CachedSchema cache;
  cache.Tools = {
      // No longer listed by the server.
      CachedTool{"gone", "", R"({"type":"object"})", "", false, false},
      // Cached read-only; the live tool is not.
      CachedTool{"wipe", "", R"({"type":"object"})", "", true, true},
      // Cached non-destructive; the live tool is destructive.
      CachedTool{"wipe", "", R"({"type":"object"})", "", false, false},
  };
  ToolPtrs lazy = lazyToolsetWithBudget(&cache, host_, reg_, base::Background(), false, spec, 60s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(text(lazy[0]->Execute(base::Background(), "{}")),
              "error: MCP server \"drift\" did not expose tool \"mcp__drift__gone\" (the cached "
              "schema may be stale)");
  }
  EXPECT_TRUE(lazy[1]->ReadOnly());
  EXPECT_EQ(text(lazy[1]->Execute(base::Background(), "{}")),
            "error: MCP server \"drift\" no longer marks tool \"wipe\" as read-only; the current "
            "call was blocked before execution — retry so Kestovan can apply the current "
            "Plan/read-only safety boundary");
  EXPECT_FALSE(lazy[1]->ReadOnly());
  EXPECT_EQ(text(lazy[1]->Execute(base::Background(), "{}")), "called");

  EXPECT_EQ(text(lazy[2]->Execute(base::Background(), "{}")),
            "error: MCP server \"drift\" now marks tool \"wipe\" as destructive; retry so "
            "Kestovan can apply the current Plan/read-only safety boundary before execution");
  EXPECT_TRUE(dynamic_cast<tool::MCPAnnotations&>(*lazy[2]).MCPDestructiveHint());
  EXPECT_EQ(text(lazy[2]->Execute(base::Background(), "{}")), "called");
  EXPECT_EQ(requests("drift", "tools/call"), 2);
}

TEST_F(LazyTest, RemoveOrCloseEndTheSpawnWithoutARecordedFailure) {
  const Spec spec = server("gone", Json::parse(R"([{"await":1},{"stall":60}])"));
  ToolPtrs lazy = lazyToolsetWithBudget(nullptr, host_, reg_, base::Background(), true, spec, 60s);
  auto waiter = std::async(std::launch::async,
                           [&] { return text(lazy[0]->Execute(base::Background(), "{}")); });
  // The call's spawn is under way once the server has read (and left unanswered) its first
  // request.
  const auto started = std::chrono::steady_clock::now() + 20s;
  while (requests("gone", "initialize") == 0 && std::chrono::steady_clock::now() < started) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_EQ(requests("gone", "initialize"), 1);
  EXPECT_TRUE(host_->Remove("gone").second);
  // A waiting call ends with the spawn's cancellation: as the cancellation itself, or as the
  // failed start when the start ended first; once the start has ended, calls report it.
  EXPECT_THAT(waiter.get(), AnyOf(Eq("error: context canceled"),
                                  AllOf(HasSubstr("error: MCP server \"gone\" failed to start: "),
                                        HasSubstr("context canceled"))));
  std::string later;
  const auto end = std::chrono::steady_clock::now() + 20s;
  do {
    std::this_thread::sleep_for(5ms);
    later = text(lazy[0]->Execute(base::Background(), "{}"));
  } while (later == "error: context canceled" && std::chrono::steady_clock::now() < end);
  EXPECT_THAT(later, HasSubstr("error: MCP server \"gone\" failed to start: "));
  EXPECT_TRUE(host_->Failures().empty());
  EXPECT_FALSE(host_->HasClient("gone"));

  // A spawn built on a closed host fails at its first call.
  host_->Close();
  ToolPtrs closed = LazyToolset(nullptr, host_, reg_, base::Background(), false, server("late"));
  EXPECT_EQ(text(closed[0]->Execute(base::Background(), "{}")),
            "error: MCP server \"late\" failed to start: plugin host is closed");
  EXPECT_FALSE(MCPToolMatchesSpec(std::make_shared<lazyTool>(nullptr, lazyTool::fields{}), spec));
}

TEST(LazyWaitTest, EndsWithTheFirstOfSignalContextsAndBudget) {
  auto ready = std::make_shared<spawnAttempt>();
  auto [spawn, cancelSpawn] = base::WithCancel(base::Background());
  auto [call, cancelCall] = base::WithCancel(base::Background());
  EXPECT_EQ(waitForLazyStartup(call, spawn, ready, 50ms, "s", 90s).Message(),
            "MCP server \"s\" is still initializing after 50ms; startup continues in background "
            "(limit 90s) — retry this tool on a later turn");
  cancelCall();
  EXPECT_TRUE(base::Is(waitForLazyStartup(call, spawn, ready, 10s, "s", 30s), base::Canceled));
  cancelSpawn();
  EXPECT_TRUE(base::Is(waitForLazyStartup(base::Background(), spawn, ready, 10s, "s", 30s),
                       base::Canceled));
  ready->raise();
  EXPECT_FALSE(waitForLazyStartup(base::Background(), base::Background(), ready, 10s, "s", 30s));
}

}  // namespace
}  // namespace kestovan::mcp
