// Proxied MCP calls against real servers: the scripted fake MCP server of tests/fixtures/mcp
// through the stdio host (slow and crashing start-ups, annotations that changed since the schema
// cache was written, calls in flight while a server is switched off), and the reference server
// @modelcontextprotocol/server-everything declared in a user configuration file.
#include "agent/proxycall.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "agent/agent_testing.h"
#include "agent/capruntime.h"
#include "base/env.h"
#include "base/json.h"
#include "config/load/load.h"
#include "config/load_testenv.h"
#include "config/mcp/activation.h"
#include "mcp/lookup.h"
#include "mcp/schema_cache.h"
#include "mcp/shell_path.h"
#include "mcp/tools.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// "echo" read-only, "wipe" destructive.
const Json kProxyCallTools = Json::parse(R"({"tools":[
  {"name":"echo","description":"echoes","inputSchema":{"type":"object"},
   "annotations":{"readOnlyHint":true}},
  {"name":"wipe","description":"wipes","inputSchema":{"type":"object"},
   "annotations":{"destructiveHint":true}}]})");

const Json kProxyCallReply = Json::parse(R"({"content":[{"type":"text","text":"called"}]})");

std::string proxyCallText(const base::Result<std::string>& r) {
  return r ? *r : "error: " + r.error().Message();
}

class ProxyCallTest : public ::testing::Test {
 protected:
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-proxycall-"};
  base::env::ScopedOverride env_{[this] {
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_CACHE_HOME"] = dir_ / "cache";
    return vars;
  }()};
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  std::shared_ptr<tool::Registry> reg_ = tool::NewRegistry();
  capability::Ledger ledger_ = capability::NewLedger();
  capability::Audit audit_ = capability::NewAudit();
  // What the catalogue function returns; it reads the runtime's snapshot like the real one, so
  // it takes the dispatch hold itself.
  std::vector<capability::Entry> entries_;
  MCPCapabilityRuntime rt_;

  ~ProxyCallTest() override { host_->Close(); }

  // An authorised fake server; `start` runs before it reads its first line, `calls` answers
  // every tools/call.
  mcp::Spec server(const std::string& name, Json start = Json::array(),
                   Json tools = kProxyCallTools,
                   Json calls = Json::array({{{"reply", kProxyCallReply}}})) {
    Json script;
    script["start"] = std::move(start);
    script["on"]["tools/list"] = {{{"reply", std::move(tools)}}};
    script["on"]["tools/call"] = std::move(calls);
    const std::string path = dir_ / (name + ".json");
    std::ofstream(path) << script.dump();
    mcp::Spec spec;
    spec.Name = name;
    spec.Command = "python3";
    spec.Args = {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py", path,
                 dir_ / (name + ".log")};
    spec.Authorized = true;
    return spec;
  }
  int requests(const std::string& name, const std::string& method) const {
    std::ifstream in(dir_ / (name + ".log"));
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (Json::parse(line).value("method", "") == method) ++n;
    }
    return n;
  }

  std::shared_ptr<UseCapabilityTool> proxy(const std::vector<mcp::Spec>& specs) {
    rt_ = NewMCPCapabilityRuntime(base::Background(), host_, specs, reg_, [this] {
      (void)rt_.CapabilityCatalogState();
      capability::Catalog c;
      c.Entries = entries_;
      return c;
    });
    return rt_.NewFrontend(ledger_, audit_);
  }
  static base::Result<tool::ResolvedCall> call(UseCapabilityTool& p, std::string_view id,
                                               const Json& args = nullptr,
                                               const base::Context& ctx = base::Background()) {
    Json a = {{"action", "call"}, {"capability_id", id}};
    if (!args.is_null()) a["arguments"] = args;
    return p.ResolveCall(ctx, a.dump());
  }
  std::string outcome(std::string_view id) const {
    auto e = ledger_.Get(id);
    return e ? e->Outcome : "";
  }
};

TEST(ProxyCallIDs, ParseMCPCapabilityID) {
  struct idCase {
    std::string id;
    std::string server, tool;  // when it parses
    std::string err;
  };
  const idCase cases[] = {
      {"  mcp-tool:web/search\t", "web", "search", ""},
      {"mcp-tool:fs/a/b", "fs", "a/b", ""},
      {"mcp-tool: web /x", " web ", "x", ""},
      {" mcp-tool:web ", "", "",
       R"(invalid mcp-tool id "mcp-tool:web"; want mcp-tool:<server>/<tool>)"},
      {"mcp-tool:/x", "", "",
       R"(invalid mcp-tool id "mcp-tool:/x"; want mcp-tool:<server>/<tool>)"},
      {"mcp-tool:x/", "", "",
       R"(invalid mcp-tool id "mcp-tool:x/"; want mcp-tool:<server>/<tool>)"},
      {"mcp-server:web", "", "",
       R"("mcp-server:web" is a server id; call it directly to connect and list tools, or use mcp-tool:<server>/<tool>)"},
      {"tool:read_file", "", "",
       R"(action=call requires an mcp-tool capability id, got "tool:read_file")"},
  };
  for (const auto& c : cases) {
    auto got = parseMCPCapabilityID(c.id);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.id << ": " << got.error().Message();
      EXPECT_EQ(*got, (mcpToolCapabilityID{c.server, c.tool})) << c.id;
    } else {
      ASSERT_FALSE(got) << c.id;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ProxyCallIDs, FindMCPToolByRawNameThenModelName) {
  auto a1 = std::make_shared<tool::testing::FakeMCPTool>("mcp__s__a", "s", "a");
  auto a2 = std::make_shared<tool::testing::FakeMCPTool>("other_a", "s", "a");
  auto plain = std::make_shared<tool::testing::FakeTool>("mcp__s__b");
  const mcp::ToolPtrs tools = {plain, a1, a2};
  EXPECT_EQ(findMCPTool(tools, "a", "nothing"), a1);
  // A tool without a raw name is found by its model-visible name.
  EXPECT_EQ(findMCPTool(tools, "b", "mcp__s__b"), plain);
  EXPECT_EQ(findMCPTool(tools, "c", "mcp__s__c"), nullptr);
}

TEST(ProxyCallWait, ResultCallEndOrTimerWhicheverComesFirst) {
  base::FakeClock clock;
  {  // The result is there.
    base::Chan<mcp::ConnectionResult> ch(1);
    ASSERT_TRUE(ch.TrySend({}));
    auto w = waitForProxyConnect(base::Background(), ch, kProxyConnectWait, clock);
    EXPECT_TRUE(w.delivered);
    EXPECT_FALSE(w.err);
  }
  {  // The call ends first.
    base::Chan<mcp::ConnectionResult> ch(1);
    auto [ctx, cancel] = base::WithCancel(base::Background());
    cancel();
    auto w = waitForProxyConnect(ctx, ch, kProxyConnectWait, clock);
    EXPECT_FALSE(w.delivered);
    EXPECT_TRUE(base::Is(w.err, base::Canceled));
  }
  {  // The five seconds pass on the injected clock; the timer is gone afterwards.
    base::Chan<mcp::ConnectionResult> ch(1);
    auto waiting = std::async(std::launch::async, [&] {
      return waitForProxyConnect(base::Background(), ch, kProxyConnectWait, clock);
    });
    ASSERT_TRUE(clock.BlockUntilWaiters(1));
    clock.Advance(kProxyConnectWait);
    auto w = waiting.get();
    EXPECT_FALSE(w.delivered);
    EXPECT_FALSE(w.err);
    EXPECT_EQ(clock.Waiters(), 0);
  }
  EXPECT_EQ(stillInitializingError("s", 5s, 60s).Message(),
            "MCP server \"s\" is still initializing after 5s; startup continues in background "
            "(limit 1m0s) \u2014 retry on a later turn");
}

// Resolutions that start nothing: malformed ids, switched-off, unknown and unauthorised
// servers, and the placeholders of a server that is not running.
TEST_F(ProxyCallTest, ResolvingStartsNothingAndUnreachableServersAreUnavailable) {
  mcp::Spec locked = server("locked");
  locked.Authorized = false;
  auto p = proxy({server("fake"), locked, server("off")});
  rt_.SetServerEnabled("off", false);
  // The catalogue says "wipe" is destructive; the schema cache knows nothing.
  capability::Entry wipe;
  wipe.ID = "mcp-tool:fake/wipe";
  wipe.Kind = capability::kKindMCPTool;
  wipe.Destructive = true;
  wipe.ReadOnly = true;
  entries_ = {wipe};

  for (const auto& [id, err] : std::vector<std::pair<std::string, std::string>>{
           {"skill:review", "call only proxies MCP tools; use run_skill for skill:review"},
           {"mcp-server:   ", "\"mcp-server:\" is a server id; call it directly"},
           {"mcp-tool:fake", "invalid mcp-tool id \"mcp-tool:fake\""}}) {
    auto r = call(*p, id);
    ASSERT_FALSE(r) << id;
    EXPECT_THAT(r.error().Message(), StartsWith(err));
  }

  struct unavailableCase {
    std::string id, target, reason;
  };
  const unavailableCase unavailable[] = {
      {"mcp-tool:off/echo", "mcp__off__echo", "MCP server \"off\" is disabled in this session"},
      {"mcp-server:off", "mcp__off__", "MCP server \"off\" is disabled in this session"},
      {"mcp-tool:nowhere/echo", "mcp__nowhere__echo",
       "MCP server \"nowhere\" is disabled in this session"},
      {"mcp-tool:locked/echo", "mcp__locked__echo",
       "MCP server \"locked\" is not authorized; install it or complete project identity "
       "approval before connecting"},
      {"mcp-server:locked", "mcp__locked__",
       "MCP server \"locked\" is not authorized; install it or complete project identity "
       "approval before connecting"},
  };
  for (const auto& c : unavailable) {
    auto r = call(*p, c.id, Json{{"x", 1}});
    ASSERT_TRUE(r) << c.id << ": " << r.error().Message();
    EXPECT_TRUE(r->Unavailable && r->SkipExecute && !r->ReadOnly && !r->Target) << c.id;
    EXPECT_EQ(r->UnavailableReason, c.reason);
    EXPECT_EQ(r->Result, "capability unavailable: " + c.reason);
    EXPECT_EQ(r->TargetName, c.target);
    EXPECT_EQ(r->Args, R"({"x":1})");
    // Nothing is recorded before the turn loop commits.
    EXPECT_EQ(outcome(c.id), "");
    ASSERT_TRUE(r->Commit);
    EXPECT_FALSE(r->Commit());
    EXPECT_EQ(outcome(c.id), capability::kOutcomeUnavailable) << c.id;
  }
  const auto counted = audit_.Snapshot();
  EXPECT_EQ(counted.MCPCall, 5);
  EXPECT_EQ(counted.MCPCallFailures, 5);

  // An unconnected server resolves to its connect tool with "{}" and an unconnected tool to a
  // placeholder; neither starts the server.
  auto connect = call(*p, "mcp-server:fake", Json{{"ignored", true}});
  ASSERT_TRUE(connect) << connect.error().Message();
  EXPECT_FALSE(connect->SkipExecute || connect->ReadOnly || connect->Unavailable);
  EXPECT_EQ(connect->TargetName, "mcp_connect__fake");
  EXPECT_EQ(connect->Args, "{}");
  ASSERT_TRUE(connect->Target);
  EXPECT_EQ(connect->Target->Name(), "mcp_connect__fake");
  EXPECT_TRUE(dynamic_cast<mcpLifecycleConnect*>(connect->Target.get()));
  EXPECT_EQ(dynamic_cast<tool::ReadOnlyExecutionBlockReasoner&>(*connect->Target)
                .ReadOnlyExecutionBlockReason(),
            "connect this MCP server from a parent session first");

  auto placeholder = call(*p, "mcp-tool:fake/wipe");
  ASSERT_TRUE(placeholder) << placeholder.error().Message();
  EXPECT_EQ(placeholder->TargetName, "mcp__fake__wipe");
  EXPECT_EQ(placeholder->Args, "{}");
  // The cache does not know the tool: not read-only whatever the catalogue says; destructive
  // because the catalogue says so.
  EXPECT_FALSE(placeholder->ReadOnly);
  auto* od = dynamic_cast<onDemandMCPTool*>(placeholder->Target.get());
  ASSERT_TRUE(od);
  EXPECT_TRUE(od->MCPDestructiveHint());
  EXPECT_FALSE(od->ReadOnly());
  EXPECT_TRUE(od->MCPServerAuthorized());
  EXPECT_EQ(od->Description(), "on-demand MCP tool fake/wipe (connects when first used)");
  EXPECT_EQ(od->Schema(), R"({"type":"object"})");

  EXPECT_EQ(requests("fake", "initialize"), 0);
  EXPECT_FALSE(host_->HasClient("fake"));
  EXPECT_EQ(rt_.nestedDispatchHolds(), 0u);
}

// A connected server: its listing as a finished, host-completed answer, its live tools bound to
// the runtime, a missing tool, and a registered tool of a server whose identity changed.
TEST_F(ProxyCallTest, ConnectedServerListingLiveToolsAndIdentity) {
  const mcp::Spec spec = server("fake");
  auto p = proxy({spec});
  auto added = host_->Add(base::Background(), spec);
  ASSERT_TRUE(added) << added.error().Message();

  auto listing = call(*p, "mcp-server:fake");
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_TRUE(listing->SkipExecute && listing->HostCompleted && listing->ReadOnly);
  EXPECT_FALSE(listing->Target);
  EXPECT_EQ(listing->TargetName, "");
  EXPECT_THAT(listing->Result, StartsWith("connected MCP server \"fake\"; 2 tools:\n[\n  {\n"));
  EXPECT_THAT(listing->Result, HasSubstr("\"id\": \"mcp-tool:fake/wipe\""));
  auto live = rt_.ConnectedProxyTools();
  ASSERT_TRUE(live && live->contains("fake"));
  ASSERT_EQ(live->at("fake")->size(), 2u);
  EXPECT_TRUE(live->at("fake")->at(1).Destructive);

  auto echo = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->TargetName, "mcp__fake__echo");
  EXPECT_TRUE(echo->ReadOnly);
  auto* bound = dynamic_cast<runtimeBoundMCPTool*>(echo->Target.get());
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->MCPServerName(), "fake");
  EXPECT_EQ(bound->MCPRawToolName(), "echo");
  EXPECT_TRUE(bound->MCPServerAuthorized());
  EXPECT_EQ(proxyCallText(echo->Target->Execute(base::Background(), echo->Args)), "called");

  auto missing = call(*p, "mcp-tool:fake/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->UnavailableReason, "MCP tool \"nope\" not found on server \"fake\"");

  // The registry holds the server's adapter, but the runtime now describes another launch.
  for (const auto& t : *added) reg_->Add(t);
  mcp::Spec moved = spec;
  moved.Args.push_back("--moved");
  rt_.UpsertServer({}, moved, true);
  auto stale = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->UnavailableReason,
            "connected MCP server \"fake\" identity does not match the current runtime "
            "configuration");
  // A target bound before the change refuses to run after it.
  EXPECT_EQ(proxyCallText(echo->Target->Execute(base::Background(), "{}")),
            "error: connected MCP server \"fake\" identity does not match the current runtime "
            "configuration; reconnect this server before retrying");
  EXPECT_EQ(rt_.nestedDispatchHolds(), 0u);
}

// Without a runtime (a stand-alone proxy over fixed specs) nothing is bound to a dispatch lock:
// the placeholder starts the server and the live tool is handed over as it is.
TEST_F(ProxyCallTest, StandAloneProxyOverFixedSpecs) {
  auto p = NewUseCapabilityTool(host_, {server("fake")}, reg_, ledger_, audit_);
  auto missing = call(*p, "mcp-tool:nowhere/echo");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->UnavailableReason, "MCP server \"nowhere\" is not configured");

  auto placeholder = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(placeholder && placeholder->Target);
  ASSERT_TRUE(dynamic_cast<onDemandMCPTool*>(placeholder->Target.get()));
  EXPECT_EQ(proxyCallText(placeholder->Target->Execute(base::Background(), "{}")), "called");
  auto live = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(live && live->Target);
  EXPECT_FALSE(dynamic_cast<runtimeBoundMCPTool*>(live->Target.get()));
  EXPECT_EQ(live->Target->Name(), "mcp__fake__echo");
  EXPECT_EQ(proxyCallText(live->Target->Execute(base::Background(), "{}")), "called");
  EXPECT_EQ(requests("fake", "initialize"), 1);
}

// A server that needs longer than the 5-second wait (on a fake clock): the call says so and the
// start-up goes on; a later call finds the server connected without a second start.
TEST_F(ProxyCallTest, StartupPastTheWaitContinuesInBackground) {
  mcp::Spec spec = server("slow", Json::array({{{"stall", 1}}}));
  spec.StartupTimeout = 60s;
  auto p = proxy({spec});
  base::FakeClock clock;
  const base::Context ctx = WithProxyConnectClock(base::Background(), clock);

  auto r = call(*p, "mcp-tool:slow/echo", nullptr, ctx);
  ASSERT_TRUE(r && r->Target) << (r ? "no target" : r.error().Message());
  auto first = std::async(std::launch::async, [&] { return r->Target->Execute(ctx, "{}"); });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(kProxyConnectWait);
  EXPECT_EQ(proxyCallText(first.get()),
            "error: MCP server \"slow\" is still initializing after 5s; startup continues in "
            "background (limit 1m0s) \u2014 retry on a later turn");
  EXPECT_EQ(outcome("mcp-tool:slow/echo"), capability::kOutcomeUnavailable);

  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!host_->HasClient("slow") && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(host_->HasClient("slow"));
  // The same placeholder runs now, and so does a fresh resolution (the live server's tool).
  EXPECT_EQ(proxyCallText(r->Target->Execute(ctx, "{}")), "called");
  auto again = call(*p, "mcp-tool:slow/echo", nullptr, ctx);
  ASSERT_TRUE(again && again->Target);
  EXPECT_TRUE(dynamic_cast<runtimeBoundMCPTool*>(again->Target.get()));
  EXPECT_EQ(proxyCallText(again->Target->Execute(ctx, "{}")), "called");
  EXPECT_EQ(requests("slow", "initialize"), 1);
  EXPECT_EQ(requests("slow", "tools/call"), 2);
  EXPECT_EQ(rt_.nestedDispatchHolds(), 0u);
}

// A server that dies while starting: the connect tool fails with "connect ...", the host
// records the failure and the ledger marks the server unavailable.
TEST_F(ProxyCallTest, CrashDuringStartupIsRecorded) {
  auto p = proxy({server("crash", Json::array({{{"stderr", "boom\n"}}, {{"exit", 3}}}))});
  auto r = call(*p, "mcp-server:crash");
  ASSERT_TRUE(r && r->Target);
  auto out = r->Target->Execute(base::Background(), "{}");
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().Message(), StartsWith("connect \"crash\": "));
  bool recorded = false;
  for (const auto& f : host_->Failures()) recorded = recorded || f.Name == "crash";
  EXPECT_TRUE(recorded);
  EXPECT_EQ(outcome("mcp-server:crash"), capability::kOutcomeUnavailable);
  EXPECT_FALSE(host_->HasClient("crash"));
}

// Live annotations against what the schema cache remembered when the placeholder was resolved,
// and the planner's non-destructive boundary at dispatch.
TEST_F(ProxyCallTest, LiveAnnotationsWorseThanTheCacheAreRefused) {
  // Live: "echo" read-only, "wipe" destructive. The cache remembers "echo" read-only, "wipe" as
  // harmless, and "calc" read-only although the live server no longer says so.
  Json tools = kProxyCallTools;
  tools["tools"].push_back(Json::parse(R"({"name":"calc","inputSchema":{"type":"object"}})"));
  const mcp::Spec spec = server("fake", Json::array(), tools);
  mcp::CachedSchema cache;
  cache.CacheKey = mcp::SchemaCacheKey(spec);
  cache.Capabilities = {{"tools", true}};
  cache.Tools = {{"echo", "", R"({"type":"object"})", "", true, false},
                 {"wipe", "", R"({"type":"object"})", "", false, false},
                 {"calc", "", R"({"type":"object"})", "", true, false}};
  ASSERT_FALSE(mcp::SaveCachedSchema("fake", cache));
  auto p = proxy({spec});

  struct annotationCase {
    std::string tool;
    bool catalogueDestructive;
    bool plannerIntent;
    std::string want;
  };
  const annotationCase cases[] = {
      {"calc", false, false,
       "error: MCP server \"fake\" no longer marks tool \"calc\" as read-only; the current call "
       "was blocked before execution"},
      {"wipe", false, false, "error: MCP server \"fake\" now marks tool \"wipe\" as destructive"},
      // The catalogue already said destructive: the placeholder runs it...
      {"wipe", true, false, "called"},
      // ...but not at the planner's non-destructive boundary.
      {"wipe", true, true,
       "error: MCP server \"fake\" changed the authorization or destructive classification for "
       "tool \"wipe\"; the call was blocked before dispatch"},
      {"echo", false, true, "called"},
  };
  for (const auto& c : cases) {
    entries_.clear();
    if (c.catalogueDestructive) {
      capability::Entry e;
      e.ID = "mcp-tool:fake/" + c.tool;
      e.Destructive = true;
      entries_.push_back(e);
    }
    // Resolve while the server is not connected, so each case gets a placeholder.
    host_->Remove("fake");
    auto r = call(*p, "mcp-tool:fake/" + c.tool);
    ASSERT_TRUE(r && r->Target) << c.tool;
    ASSERT_TRUE(dynamic_cast<onDemandMCPTool*>(r->Target.get())) << c.tool;
    const base::Context ctx = c.plannerIntent
                                  ? tool::WithNonDestructiveMCPExecutionIntent(base::Background())
                                  : base::Background();
    EXPECT_THAT(proxyCallText(r->Target->Execute(ctx, "{}")), StartsWith(c.want))
        << c.tool << " catalogue destructive " << c.catalogueDestructive;
  }
  EXPECT_EQ(rt_.nestedDispatchHolds(), 0u);
}

// Switching a server off waits for a proxied call in flight; a call resolved before the switch
// and run after it is refused.
TEST_F(ProxyCallTest, SwitchingOffWaitsForTheCallInFlight) {
  const mcp::Spec spec = server("fake", Json::array(), kProxyCallTools,
                                Json::array({{{"stall", 1}}, {{"reply", kProxyCallReply}}}));
  auto p = proxy({spec});
  ASSERT_TRUE(host_->Add(base::Background(), spec));
  auto r = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(r && r->Target);
  auto later = call(*p, "mcp-tool:fake/echo");
  ASSERT_TRUE(later && later->Target);

  auto running =
      std::async(std::launch::async, [&] { return r->Target->Execute(base::Background(), "{}"); });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (requests("fake", "tools/call") == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_EQ(requests("fake", "tools/call"), 1);
  // The server answers after a second; the switch is still waiting well before that.
  auto switching =
      std::async(std::launch::async, [&] { return rt_.SetServerEnabled("fake", false); });
  EXPECT_EQ(switching.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(proxyCallText(running.get()), "called");
  EXPECT_TRUE(switching.get());

  EXPECT_EQ(proxyCallText(later->Target->Execute(base::Background(), "{}")),
            "error: MCP server \"fake\" is disabled in this session");
  EXPECT_EQ(requests("fake", "tools/call"), 1);
}

// The catalogue function holds the dispatch lock itself (as the session's does). Every proxied
// path runs once here; a path that took a second shared hold while it had one (reading the
// catalogue under its hold, or locking again below a hold) is counted by the lock.
TEST_F(ProxyCallTest, NoPathNestsDispatchHolds) {
  auto p = proxy({server("a"), server("b")});
  capability::Entry e;
  e.ID = "mcp-tool:a/echo";
  e.Kind = capability::kKindMCPTool;
  e.Source = "a";
  entries_ = {e};
  const auto run = [&](std::string_view id) {
    auto r = call(*p, id);
    ASSERT_TRUE(r) << id << ": " << r.error().Message();
    if (r->Target) {
      EXPECT_FALSE(
          proxyCallText(r->Target->Execute(base::Background(), r->Args)).starts_with("error:"))
          << id;
    }
  };
  run("mcp-tool:a/echo");  // placeholder: catalogue read, then start, then call
  run("mcp-tool:a/echo");  // live tool bound to the runtime
  run("mcp-server:a");     // listing of a connected server
  run("mcp-server:b");     // connect tool: start and listing
  run("mcp-tool:b/wipe");  // live tool
  for (const auto* args :
       {R"({"action":"inspect","capability_id":"mcp-tool:a/echo"})", R"({"action":"list"})"}) {
    ASSERT_TRUE(p->ResolveCall(base::Background(), args));
  }
  EXPECT_EQ(rt_.nestedDispatchHolds(), 0u);
}

// Through the turn loop: the model connects an unconnected server through the proxy, then calls
// one of its tools; the connect tool passes the permission stage as an authorised MCP target, the
// call is announced under the real tool's name, and the model's tool list never changes.
class ProxyCallTurnTest : public AgentFixture {
 protected:
  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-proxycall-turn-"};
  std::shared_ptr<mcp::Host> host_ = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  ~ProxyCallTurnTest() override { host_->Close(); }
};

TEST_F(ProxyCallTurnTest, ConnectThenCallWithoutChangingTheToolList) {
  Json script;
  script["on"]["tools/list"] = {{{"reply", kProxyCallTools}}};
  script["on"]["tools/call"] = {{{"reply", kProxyCallReply}}};
  std::ofstream(dir_ / "script.json") << script.dump();
  mcp::Spec spec;
  spec.Name = "fake";
  spec.Command = "python3";
  spec.Args = {std::string(KESTOVAN_FIXTURES) + "/mcp/fake_server.py", dir_ / "script.json",
               dir_ / "log.txt"};
  spec.Authorized = true;
  auto rt = NewMCPCapabilityRuntime(base::Background(), host_, {spec}, tools, nullptr);
  auto ledger = capability::NewLedger();
  tools->Add(rt.NewFrontend(ledger, capability::NewAudit()));

  Enqueue(testvendor::ChatToolCalls(
      {{"c1", "use_capability", R"({"action":"call","capability_id":"mcp-server:fake"})"}}));
  Enqueue(testvendor::ChatToolCalls(
      {{"c2", "use_capability",
        R"({"action":"call","capability_id":"mcp-tool:fake/echo","arguments":{"a":1}})"}}));
  Enqueue(testvendor::ChatText("done"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  const auto outputs = sink->ToolResults(&event::Tool::Output);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_THAT(outputs[0], StartsWith("connected MCP server \"fake\"; 2 tools:"));
  EXPECT_EQ(outputs[1], "called");
  std::vector<std::string> notices;
  for (const auto& e : sink->Of(event::Kind::Notice)) notices.push_back(e.Text);
  EXPECT_THAT(notices,
              ::testing::IsSupersetOf({"capability proxy: use_capability \u2192 mcp_connect__fake",
                                       "capability proxy: use_capability \u2192 mcp__fake__echo"}));
  EXPECT_EQ(tools->Names(), std::vector<std::string>{"use_capability"});
  EXPECT_EQ(Requests().size(), 3u);
  // The server's tool got the model's arguments.
  std::ifstream log(dir_ / "log.txt");
  const std::string logged{std::istreambuf_iterator<char>(log), {}};
  EXPECT_THAT(logged, HasSubstr(R"("arguments":{"a":1})"));
  EXPECT_EQ(rt.nestedDispatchHolds(), 0u);
  // The registry holding the front end is freed with it (leak check): the front end and the
  // runtime hold the registry weakly.
}

// ---- The reference server declared in a user configuration ----------------------------------

// The process ids below this process (children, grandchildren, ...).
std::set<pid_t> proxyCallDescendants() {
  std::map<pid_t, pid_t> parent;
  if (DIR* d = opendir("/proc")) {
    while (dirent* ent = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(ent->d_name));
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(ent->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      parent[pid] = ppid;
    }
    closedir(d);
  }
  std::set<pid_t> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if ((ppid == getpid() || out.contains(ppid)) && out.insert(pid).second) grew = true;
    }
  }
  return out;
}

class ProxyCallEverythingTest : public ::testing::Test {
 protected:
  std::string binDir() const {
    const std::filesystem::path repo =
        std::filesystem::path(KESTOVAN_FIXTURES).parent_path().parent_path();
    return (repo / "third_party" / "npm" / "node_modules" / ".bin").string();
  }
  // The launch settings a session builds from a declaration.
  mcp::Spec specOf(const config::PluginEntry& e) const {
    mcp::Spec s;
    s.Name = e.name;
    s.Type = e.type;
    s.Command = e.command;
    s.Args = e.args;
    s.Env = e.env;
    s.Env["PATH"] = binDir() + ":" + base::env::Get("PATH");
    s.Env["npm_config_cache"] = dir_ / "npm-cache";
    s.Dir = work_;
    s.WorkspaceRoot = work_;
    s.ConfigSource = e.source;
    s.StartupTimeout = std::chrono::seconds(120);  // node starts slowly under sanitizers
    s.CallTimeout = std::chrono::seconds(120);
    s.Authorized = true;  // declared by the user
    return s;
  }

  mcp::ScopedShellPATHProbe no_login_shell_{[](const base::Context&) { return std::string(); }};
  testsupport::TempDir dir_{"kestovan-proxycall-everything-"};
  const std::string home_ = dir_ / "home";
  const std::string work_ = dir_ / "work";
  // The program's home, state and cache folders and the user's home are temporary; PATH stays.
  base::env::ScopedOverride env_{[this] {
    for (const auto* sub : {"home", "state", "cache", "work", "user", "npm-cache"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    auto vars = base::env::Snapshot();
    vars["KESTOVAN_HOME"] = home_;
    vars["KESTOVAN_STATE_HOME"] = dir_ / "state";
    vars["KESTOVAN_CACHE_HOME"] = dir_ / "cache";
    vars["HOME"] = dir_ / "user";
    return vars;
  }()};
  config::testenv::FakeUser user_{dir_ / "user"};
};

TEST_F(ProxyCallEverythingTest, ListStartsNothingCallStartsOnDemandOverrideSwitchesOff) {
  if (!mcp::isExecutableFile(binDir() + "/mcp-server-everything")) {
    GTEST_FAIL() << "mcp-server-everything is missing: run scripts/setup";
  }
  std::ofstream(home_ + "/config.toml")
      << "[[plugins]]\nname = \"everything\"\ncommand = \"mcp-server-everything\"\n"
         "args = [\"stdio\"]\nauto_start = false\n";
  auto cfg = config::LoadForRootReadOnly(work_);
  ASSERT_TRUE(cfg) << cfg.error().Message();
  ASSERT_EQ(cfg->plugins.size(), 1u);
  const config::PluginEntry& entry = cfg->plugins[0];
  auto store = config::NewMCPActivationStore(config::MCPActivationPath(home_));

  auto host = mcp::NewHost(mcp::HostOptions{.SkipPersistence = true});
  auto reg = tool::NewRegistry();
  std::vector<mcp::Spec> specs = {specOf(entry)};
  auto rt = NewMCPCapabilityRuntime(base::Background(), host, specs, reg, nullptr);
  // auto_start = false does not take a server off the proxy: only an override does.
  auto offered = ProxyEnabledServers(store.get(), work_, cfg->plugins);
  ASSERT_TRUE(offered) << offered.error().Message();
  EXPECT_EQ(*offered, ServerNameSet{"everything"});
  rt.ConfigureServers(cfg->plugins, specs, *offered);
  auto proxy = rt.NewFrontend(capability::NewLedger(), capability::NewAudit());

  const std::set<pid_t> before = proxyCallDescendants();
  auto list = proxy->ResolveCall(base::Background(), R"({"action":"list"})");
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_THAT(list->Result, HasSubstr("\"status\": \"configured\""));
  EXPECT_EQ(proxyCallDescendants(), before);
  EXPECT_FALSE(host->HasClient("everything"));

  auto r = proxy->ResolveCall(
      base::Background(),
      R"({"action":"call","capability_id":"mcp-tool:everything/echo","arguments":{"message":"hi there"}})");
  ASSERT_TRUE(r && r->Target) << (r ? r->Result : r.error().Message());
  // A server started by node may take longer than the 5-second wait: the start goes on, and the
  // next turn's call finds it.
  auto out = r->Target->Execute(base::Background(), r->Args);
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!out && out.error().Message().find("still initializing") != std::string::npos &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    out = r->Target->Execute(base::Background(), r->Args);
  }
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_THAT(*out, HasSubstr("hi there"));
  EXPECT_TRUE(host->HasClient("everything"));
  EXPECT_NE(proxyCallDescendants(), before);

  // Switched off for this workspace: the controller reads the store and tells the runtime.
  ASSERT_FALSE(store->SetServerEnabled(base::Background(), work_, entry, false));
  offered = ProxyEnabledServers(store.get(), work_, cfg->plugins);
  ASSERT_TRUE(offered) << offered.error().Message();
  EXPECT_TRUE(offered->empty());
  rt.SetServerEnabled(entry.name, offered->contains(entry.name));
  auto off = proxy->ResolveCall(
      base::Background(),
      R"({"action":"call","capability_id":"mcp-tool:everything/echo","arguments":{"message":"x"}})");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Unavailable);
  EXPECT_EQ(off->UnavailableReason, "MCP server \"everything\" is disabled in this session");
  // The target resolved while it was on is refused too.
  auto late = r->Target->Execute(base::Background(), r->Args);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "MCP server \"everything\" is disabled in this session");
  // Without the override the server is offered again, although it does not start by itself.
  ASSERT_FALSE(store->ClearServer(base::Background(), work_, entry));
  offered = ProxyEnabledServers(store.get(), work_, cfg->plugins);
  ASSERT_TRUE(offered) << offered.error().Message();
  EXPECT_EQ(*offered, ServerNameSet{"everything"});
  auto starts = config::MCPServerEnabled(store.get(), work_, entry);
  ASSERT_TRUE(starts);
  EXPECT_FALSE(*starts);
  host->Close();
}

}  // namespace
}  // namespace kestovan::agent
