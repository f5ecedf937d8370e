/*
 * Tests how user text is turned into a set of suggested skills and servers, and how that decision
 * reaches the agent. The fixture builds a controller over a scripted vendor, two skills and an MCP
 * host, then drives it either by whole turns or by direct calls to the routing methods. A decision
 * shows up in three places that the tests compare: the block put before the composed text, the
 * ledger of the agent, and the audit counters. Catalogue tests look instead at the entries routing
 * can choose from. Replies have to be queued before the call that consumes them.
 */
#include "control/caproute.h"

#include <gtest/gtest.h>

#include <thread>

#include "agent/coordinator.h"
#include "base/env.h"
#include "control/controller_testing.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "provider/openai/openai.h"

namespace kestovan::control {
namespace {

// The MCP manager as routing reads it, over a real host and the executor's registry.
class caprouteMCPManager final : public mcpManager {
 public:
  caprouteMCPManager(std::shared_ptr<mcp::Host> host, std::shared_ptr<tool::Registry> reg)
      : host_(std::move(host)), reg_(std::move(reg)) {}
  std::vector<std::string> serverNames() override { return host_->ServerNames(); }
  std::vector<mcp::Prompt> prompts() override { return {}; }
  base::Result<std::string> readResource(const base::Context&, std::string_view,
                                         std::string_view) override {
    // Fails for any arguments, and prompts() is empty, so this manager contributes only server
    // names, the tool registry and recorded failures.
    return base::Fail(ErrNoMCPServersConnected);
  }
  std::shared_ptr<tool::Registry> registry() override { return reg_; }
  std::vector<mcp::Failure> failures() override { return host_->Failures(); }

 private:
  std::shared_ptr<mcp::Host> host_;
  std::shared_ptr<tool::Registry> reg_;
};

skill::Skill caprouteSkill(std::string name, std::string description,
                           std::vector<std::string> triggers, std::string auto_use) {
  skill::Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Triggers = std::move(triggers);
  s.AutoUse = std::move(auto_use);
  return s;
}

// Flattens a decision to "id=policy" in candidate order, so one vector comparison checks
// membership, order and policy together, as in "skill:lint=require".
std::vector<std::string> caprouteIDs(const capability::RouteDecision& d) {
  std::vector<std::string> out;
  for (const auto& c : d.Candidates) out.push_back(c.Entry.ID + "=" + c.Policy);
  return out;
}

std::vector<std::string> caprouteLedgerIDs(const std::shared_ptr<agent::Agent>& a) {
  std::vector<std::string> out;
  // An agent without a ledger gives the same empty list as one whose ledger has no entries, so an
  // empty result doesn't tell the two apart.
  if (!a->CapabilityLedger()) return out;
  for (const auto& e : a->CapabilityLedger().Snapshot()) out.push_back(e.ID + "=" + e.Policy);
  return out;
}

// The result points into c.Entries and is valid only while that catalogue lives. Callers that pass
// a temporary catalogue may test the pointer for null within the same expression but not keep it.
const capability::Entry* caprouteEntry(const capability::Catalog& c, std::string_view id) {
  for (const auto& e : c.Entries) {
    if (e.ID == id) return &e;
  }
  return nullptr;
}

class CapRoute : public ::testing::Test {
 protected:
  // Parts with the test's skills and MCP manager; the controller's own routing is installed.
  Parts parts(std::string profile = "") {
    Parts p = d.Base();
    p.RuntimeProfile = std::move(profile);
    // The two skills differ on purpose: "deploy" has a trigger phrase that plain text can match,
    // while "lint" has none, so here it is reached only by "/lint" or by the semantic router's
    // pick.
    p.EnabledSkills = {
        caprouteSkill("deploy", "Ship the service", {"deploy the app"}, "prefer"),
        caprouteSkill("lint", "Lint the code base for style issues", {}, "suggest"),
    };
    p.MCP = std::make_shared<caprouteMCPManager>(host, d.tools);
    return p;
  }
  // A semantic router over the driver's vendor on a fake clock.
  std::shared_ptr<capability::SemanticRouter> router() {
    auto r = std::make_shared<capability::SemanticRouter>();
    // Sharing the driver's vendor means that a router call takes the next queued reply and is
    // counted in d.Requests(), which is how the tests see whether the router was asked.
    r->Provider = d.prov;
    // The router keeps a plain pointer to this clock, so it must not be used after the fixture is
    // gone.
    r->Clock = &router_clock;
    return r;
  }

  ControllerDriver d;
  std::shared_ptr<mcp::Host> host = mcp::NewHost();
  base::FakeClock router_clock;
};

// The second argument is the raw text and wins when something is left after removing host blocks
// and trimming; otherwise the first, composed text is cleaned the same way.
TEST(CapRouteText, StripsHostBlocksAndFallsBackToComposed) {
  const std::string recall = "<memory-recall>\nold notes\n</memory-recall>";
  const std::string hook = "<hook-context>\nbranch main\n</hook-context>\n";
  EXPECT_EQ(capabilityRoutingText("composed", "  deploy it \n"), "deploy it");
  EXPECT_EQ(capabilityRoutingText("x", hook + " deploy it\n\n" + recall), "deploy it");
  // The raw text is a recall block alone and strips to nothing, so the composed text is used, and
  // it loses its own hook block and trailing space.
  EXPECT_EQ(capabilityRoutingText(hook + "deploy it ", recall), "deploy it");
  EXPECT_EQ(capabilityRoutingText("  ", recall), "");
  EXPECT_EQ(capabilityRoutingText("", ""), "");
}

TEST_F(CapRoute, TurnCarriesTheRouteBlockAndResetsTheLedgerEachTurn) {
  auto c = d.Build(parts());
  // One reply per turn is queued ahead, in the order the turns will consume them.
  d.Enqueue(testvendor::ChatText("done"));
  d.Enqueue(testvendor::ChatText("hi"));
  c->Send("please deploy the app today");
  ASSERT_TRUE(d.WaitTurnDone(1));
  const std::string first = d.LastUserText(0);
  EXPECT_TRUE(first.starts_with("<capability-route version=\"1\">")) << first;
  EXPECT_NE(first.find("prefer: the skill trigger matches"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("please deploy the app today")) << first;
  EXPECT_NE(first.find("</capability-route>\n\n"), std::string::npos) << first;
  // "deploy the app" occurs inside the sentence and matches the trigger; "prefer" is the skill's
  // own AutoUse value.
  EXPECT_EQ(caprouteLedgerIDs(d.agent), (std::vector<std::string>{"skill:deploy=prefer"}));

  // Nothing routes: the text goes unchanged and the previous route is gone.
  c->Send("hello there");
  ASSERT_TRUE(d.WaitTurnDone(2));
  EXPECT_EQ(d.LastUserText(1).find("capability-route"), std::string::npos) << d.LastUserText(1);
  EXPECT_TRUE(caprouteLedgerIDs(d.agent).empty());
}

TEST_F(CapRoute, EmptyInputTouchesNoLedger) {
  auto c = d.Build(parts());
  // The ledger is seeded first so that an untouched ledger can be told from one overwritten with
  // an empty route.
  d.agent->SeedCapabilityRoute(c->routeCapabilities("please deploy the app"));
  EXPECT_EQ(c->withCapabilityRoute("", "   "), "");
  EXPECT_EQ(caprouteLedgerIDs(d.agent), (std::vector<std::string>{"skill:deploy=prefer"}));
  // Raw text made only of host blocks routes on the composed text.
  const std::string recall = "<memory-recall>\nx\n</memory-recall>";
  const std::string out = c->withCapabilityRoute("hello again", recall);
  EXPECT_EQ(out, "hello again");
  // "hello again" matches no skill, and routing it still replaces the seeded entry, unlike the
  // blank input above.
  EXPECT_TRUE(caprouteLedgerIDs(d.agent).empty());
}

TEST_F(CapRoute, PlannerAgentIsSeededToo) {
  Parts p = parts();
  // The coordinator runs d.agent beside a planner agent of its own, so one routed input has two
  // ledgers to fill.
  auto coord = agent::newCoordinator(d.prov, nullptr, nullptr, tool::NewRegistry(), d.agent, d.sink,
                                     nullptr, 0, agent::Options{});
  ASSERT_TRUE(coord->PlannerAgent());
  p.Runner = coord;
  auto c = d.Build(std::move(p));
  // Routing reads the raw "/lint now", but the block is put before the composed text. Naming the
  // skill with a slash raises its policy from the configured "suggest" to "require".
  const std::string out = c->withCapabilityRoute("composed", "/lint now");
  EXPECT_TRUE(out.ends_with("\n\ncomposed"));
  EXPECT_EQ(caprouteLedgerIDs(d.agent), (std::vector<std::string>{"skill:lint=require"}));
  EXPECT_EQ(caprouteLedgerIDs(coord->PlannerAgent()), caprouteLedgerIDs(d.agent));
}

TEST_F(CapRoute, CatalogueReadsRegistryHostAndWiredServers) {
  config::PluginEntry gh;
  gh.name = "github";
  gh.command = "gh-mcp";
  config::PluginEntry broken;
  broken.name = "broken";
  broken.command = "nothing-here";
  mcp::Spec broken_spec;
  broken_spec.Name = "broken";
  broken_spec.Command = "nothing-here";
  host->RecordFailure(base::NewError("first failure"), broken_spec);
  // A second failure for the same server: the check below looks for this later reason, so the
  // order of the two calls matters.
  host->RecordFailure(base::NewError("spawn failed"), broken_spec);
  Parts p = parts();
  p.CapabilityPlugins = {gh, broken};
  auto c = d.Build(std::move(p));
  ASSERT_TRUE(c->capabilityRoute());

  capability::Catalog cat = c->capabilityRoute()->capabilityCatalog();
  ASSERT_TRUE(caprouteEntry(cat, "mcp-server:github"));
  // Nothing connects or fails this server, so its declaration alone gives the status.
  EXPECT_EQ(caprouteEntry(cat, "mcp-server:github")->Status, "configured");
  ASSERT_TRUE(caprouteEntry(cat, "mcp-server:broken"));
  EXPECT_EQ(caprouteEntry(cat, "mcp-server:broken")->Status, "failed");
  EXPECT_NE(caprouteEntry(cat, "mcp-server:broken")->FailureReason.find("spawn failed"),
            std::string::npos);
  EXPECT_TRUE(caprouteEntry(cat, "skill:deploy"));

  // The proxy listing adds the server's connected tools; without it, none.
  capability::CachedToolTable proxy;
  proxy["github"] = capability::ShareCachedTools({mcp::CachedTool{.Name = "search_issues"}});
  // The callback captures proxy by reference and is consulted when a catalogue is built, so the
  // table must outlive those calls. Server key and tool name combine into
  // "mcp-tool:github/search_issues".
  c->SetCapabilityProxyTools([&]() -> std::optional<capability::CachedToolTable> { return proxy; });
  EXPECT_TRUE(
      caprouteEntry(c->capabilityRoute()->capabilityCatalog(), "mcp-tool:github/search_issues"));
  c->SetCapabilityProxyTools([]() -> std::optional<capability::CachedToolTable> { return {}; });
  EXPECT_FALSE(
      caprouteEntry(c->capabilityRoute()->capabilityCatalog(), "mcp-tool:github/search_issues"));

  // Wiring no declarations clears them.
  c->WireCapabilityRouting({}, {}, nullptr, {});
  EXPECT_FALSE(caprouteEntry(c->capabilityRoute()->capabilityCatalog(), "mcp-server:github"));
}

// The wired specs' schema caches are read once: a current cache lists the server's tools, one
// written for other settings marks them stale.
TEST_F(CapRoute, WiredSpecsBringTheirCachedTools) {
  // Set before any cache is saved or read, and kept for the whole test, so both sides use the same
  // folder under the driver's directory.
  base::env::ScopedOverride env({{"KESTOVAN_CACHE_HOME", d.dir / "cache"}});
  auto entry = [](std::string name, std::string command) {
    config::PluginEntry e;
    e.name = std::move(name);
    e.command = std::move(command);
    return e;
  };
  auto spec = [](const config::PluginEntry& e) {
    mcp::Spec s;
    s.Name = e.name;
    s.Command = e.command;
    return s;
  };
  auto save = [](const mcp::Spec& sp, std::string tool) {
    mcp::CachedSchema cs;
    cs.CacheKey = mcp::SchemaCacheKey(sp);
    cs.Tools = {mcp::CachedTool{.Name = std::move(tool), .Schema = R"({"type":"object"})"}};
    // A failed assertion returns only from this lambda, not from the test.
    ASSERT_FALSE(mcp::SaveCachedSchema(sp.Name, cs));
  };
  const auto docs = entry("docs", "docs-mcp"), old = entry("old", "old-mcp");
  save(spec(docs), "lookup");
  // Saved under the name "old" but with the key of "older-mcp". The spec wired below runs
  // "old-mcp", so the keys differ and the tool is listed as stale.
  save(spec(entry("old", "older-mcp")), "fetch_page");
  auto c = d.Build(parts());
  c->WireCapabilityRouting({docs, old}, {spec(docs), spec(old)}, nullptr, {});
  capability::Catalog cat = c->capabilityRoute()->capabilityCatalog();
  ASSERT_TRUE(caprouteEntry(cat, "mcp-tool:docs/lookup"));
  EXPECT_EQ(caprouteEntry(cat, "mcp-tool:docs/lookup")->Status, "configured");
  ASSERT_TRUE(caprouteEntry(cat, "mcp-tool:old/fetch_page"));
  EXPECT_EQ(caprouteEntry(cat, "mcp-tool:old/fetch_page")->Status, "stale");
  EXPECT_EQ(caprouteEntry(cat, "mcp-server:old")->Status, "stale");
}

TEST_F(CapRoute, CapabilityRuntimeListWinsOverTheProxyListing) {
  mcp::Spec gh;
  gh.Name = "github";
  gh.Command = "gh-mcp";
  Parts p = parts();
  // The runtime knows the server but has no connected tools for it. The proxy table would add
  // search_issues, so its absence below shows that the table was not used.
  p.CapabilityRuntime =
      agent::NewMCPCapabilityRuntime(base::Background(), host, {gh}, d.tools, nullptr);
  capability::CachedToolTable proxy;
  proxy["github"] = capability::ShareCachedTools({mcp::CachedTool{.Name = "search_issues"}});
  p.CapabilityProxyTools = [&]() -> std::optional<capability::CachedToolTable> { return proxy; };
  auto c = d.Build(std::move(p));
  capability::Catalog cat = c->capabilityRoute()->capabilityCatalog();
  EXPECT_TRUE(caprouteEntry(cat, "mcp-server:github"));
  EXPECT_FALSE(caprouteEntry(cat, "mcp-tool:github/search_issues"));
}

TEST_F(CapRoute, SemanticRouterOnlyForDeliveryWithoutStrongMatch) {
  // Balanced: never asked, even when wired.
  {
    Parts p = parts("balanced");
    p.SemanticRouter = router();
    p.CapabilityAudit = capability::NewAudit();
    // Taken before p is moved away; this handle sees the counts made through the controller's
    // copy.
    auto audit = p.CapabilityAudit;
    auto c = d.Build(std::move(p));
    // This text holds neither a trigger nor a slash command, so the profile is the only thing
    // keeping the router from being asked.
    c->routeCapabilities("tidy up the code please");
    EXPECT_TRUE(d.Requests().empty());
    EXPECT_EQ(audit.Snapshot().Routes, 1);
    EXPECT_EQ(audit.Snapshot().SemanticRoutes, 0);
    c->Close();
  }
  // Delivery with a required skill: not asked.
  Parts p = parts("delivery");
  p.SemanticRouter = router();
  p.CapabilityAudit = capability::NewAudit();
  p.CapabilityProxy = true;
  auto audit = p.CapabilityAudit;
  auto c = d.Build(std::move(p));
  capability::RouteDecision strong = c->routeCapabilities("/lint the code");
  EXPECT_EQ(caprouteIDs(strong), (std::vector<std::string>{"skill:lint=require"}));
  EXPECT_TRUE(d.Requests().empty());
  EXPECT_EQ(audit.Snapshot().SemanticRoutes, 0);

  // Delivery without one: the router's pick joins the decision, still marked for the proxy.
  d.Enqueue(testvendor::ChatText(R"(["skill:lint"])"));
  capability::RouteDecision picked = c->routeCapabilities("tidy up the code please");
  ASSERT_EQ(d.Requests().size(), 1u);
  EXPECT_EQ(caprouteIDs(picked), (std::vector<std::string>{"skill:lint=suggest"}));
  EXPECT_EQ(picked.Candidates[0].Reason, capability::kReasonSemanticMatch);
  EXPECT_TRUE(picked.CapabilityProxy);
  EXPECT_TRUE(picked.Delivery);
  const capability::AuditCounters n = audit.Snapshot();
  // Totals over both delivery calls: "/lint" adds one route and one require, the semantic pick
  // adds one route and one suggest.
  EXPECT_EQ(n.Routes, 2);
  EXPECT_EQ(n.SemanticRoutes, 1);
  EXPECT_EQ(n.SemanticFallbacks, 0);
  EXPECT_EQ(n.RoutedRequire, 1);
  EXPECT_EQ(n.RoutedSuggest, 1);
}

// A router model that never answers is cut off by the routing's own bound; the turn goes on with
// the lexical decision, counted as a fallback.
TEST_F(CapRoute, HangingSemanticRouterIsBounded) {
  Parts p = parts("delivery");
  p.SemanticRouter = router();
  p.CapabilityAudit = capability::NewAudit();
  auto audit = p.CapabilityAudit;
  auto c = d.Build(std::move(p));
  testvendor::Gate never;
  d.Enqueue(testvendor::ChatText(R"(["skill:lint"])").Stall(never));
  std::thread advance([&] {
    // routeCapabilities blocks the test's thread, so another one moves the clock, and only once
    // the request has reached the gate; an earlier advance could pass before the time limit
    // starts.
    if (never.WaitReached()) router_clock.Advance(kCapabilityRouteSemanticTimeout);
  });
  capability::RouteDecision got = c->routeCapabilities("tidy up the code please");
  advance.join();
  // Opened only after routing has returned, so the timeout alone ended the wait and the queued
  // "skill:lint" could not have been picked.
  never.Open();
  EXPECT_TRUE(got.Candidates.empty());
  EXPECT_EQ(audit.Snapshot().SemanticRoutes, 1);
  EXPECT_EQ(audit.Snapshot().SemanticFallbacks, 1);
}

}  // namespace
}  // namespace kestovan::control
