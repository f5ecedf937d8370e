// The capability proxy tool: argument errors, the list answer against a real host (a connected
// scripted MCP server, recorded failures, a server switched off), inspect of catalogue entries
// (description bytes, cached schemas, disabled and unconnected servers), decline and its
// bookkeeping, direct execution, and the front ends a runtime hands out.
#include "agent/capproxy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/env.h"
#include "capability/route.h"
#include "mcp/fake_server_testing.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "testsupport/temp_dir.h"

namespace kestovan::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The command is built from s.Name, not from the parameter, which has already been moved from:
// cpSpec("b") gives Name "b" and Command "srv-b". Specs are authorized unless a test passes false,
// and the list answers show that flag.
mcp::Spec cpSpec(std::string name, bool authorized = true) {
  mcp::Spec s;
  s.Name = std::move(name);
  s.Command = "srv-" + s.Name;
  s.Authorized = authorized;
  return s;
}

std::string cpArgs(const nlohmann::json& j) { return j.dump(); }

// Gives each test its own cache directory, so schemas saved by one test cannot reach another.
// Member order matters: env reads dir.path() while it is built, and as the later member it is
// destroyed first, while the directory still exists.
class CapProxyTest : public ::testing::Test {
 protected:
  // The key is computed from the same spec the test later hands to the runtime, so the saved
  // schemas are found as current. The return type must stay void, because ASSERT_FALSE leaves with
  // a plain return; that ends this helper, not the calling test.
  void SaveCache(const mcp::Spec& spec, std::vector<mcp::CachedTool> tools) {
    mcp::CachedSchema cs;
    cs.CacheKey = mcp::SchemaCacheKey(spec);
    cs.Tools = std::move(tools);
    auto err = mcp::SaveCachedSchema(spec.Name, cs);
    ASSERT_FALSE(err) << err.Message();
  }

  testsupport::TempDir dir{"kestovan-capproxy-"};
  base::env::ScopedOverride env{{{"KESTOVAN_CACHE_HOME", dir.path()}}};
};

// Each case fails while its arguments are resolved, so the tool needs no servers, ledger or audit.
// A blank id or reason counts as absent, and a JSON null behaves like an object without an action.
TEST_F(CapProxyTest, ArgumentErrors) {
  auto proxy = NewUseCapabilityTool(nullptr, {}, nullptr, {}, {});
  struct Case {
    std::string args;
    std::string err;
  };
  // The decline rows check one argument at a time: with a reason but no id the error asks for the
  // id, and with an id but a reason of a blank and a tab it asks for the reason. An unknown action
  // is echoed with its blanks and case kept, although matching ignores both.
  const std::vector<Case> cases = {
      {"{", "invalid args: "},
      {R"({"action":7})", "invalid args: json: cannot unmarshal number into action"},
      {"[1]", "invalid args: json: cannot unmarshal array"},
      {R"({"action":"call"})", "capability_id is required for action=call"},
      {R"({"action":"call","capability_id":"  "})", "capability_id is required for action=call"},
      {R"({"action":"inspect"})", "capability_id is required for action=inspect"},
      {R"({"action":"decline","reason":"r"})", "capability_id is required for action=decline"},
      {R"({"action":"decline","capability_id":"skill:x","reason":" \t"})",
       "reason is required for action=decline"},
      {R"({"action":" Lisst "})",
       "unknown action \" Lisst \"; use list, inspect, call, or decline"},
      {"null", "unknown action \"\"; use list, inspect, call, or decline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = proxy->ResolveCall(base::Background(), c.args);
    ASSERT_FALSE(r);
    // Only the start is compared, so the first row fixes the "invalid args: " prefix and leaves
    // the rest of the parse error open.
    EXPECT_THAT(r.error().Message(), StartsWith(c.err));
  }
}

// The answer is compared byte for byte: two-space indentation, the note before the servers, and
// angle brackets as JSON escapes. The doubled backslash in the literal means the answer holds the
// six characters of the escape, not a bracket.
TEST_F(CapProxyTest, ListAnswerWithoutServersAndItsBytes) {
  auto audit = capability::NewAudit();
  auto proxy = NewUseCapabilityTool(nullptr, {}, nullptr, {}, audit);
  // Any case and blanks around the action.
  auto r = proxy->ResolveCall(base::Background(), R"({"action":"  LiSt "})");
  ASSERT_TRUE(r) << r.error().Message();
  // SkipExecute goes with a filled Result: the answer is ready once the call is resolved, and
  // nothing is left to run.
  EXPECT_TRUE(r->SkipExecute);
  EXPECT_TRUE(r->ReadOnly);
  EXPECT_FALSE(r->HostCompleted);
  EXPECT_EQ(r->ProxyAction, "list");
  EXPECT_EQ(r->DisplayName, "use_capability");
  EXPECT_EQ(r->Result,
            "{\n"
            "  \"note\": \"list does not start MCP servers. Call action=call on "
            "mcp-server:\\u003cname\\u003e to connect after authorization, or "
            "mcp-tool:\\u003cserver\\u003e/\\u003ctool\\u003e for a concrete tool.\",\n"
            "  \"servers\": []\n"
            "}");
  // A list is counted under MCPInspect, as an inspect is. The local audit shows the count because
  // it and the tool's handle refer to the same counters.
  EXPECT_EQ(audit.Snapshot().MCPInspect, 1);
  EXPECT_EQ(audit.Snapshot().MCPCallFailures, 0);

  // A stand-alone tool lists its fixed specs, the first of a name winning, sorted.
  auto fixed = NewUseCapabilityTool(nullptr, {cpSpec("b"), cpSpec("a", false), cpSpec("b", false)},
                                    nullptr, {}, {});
  auto listed = fixed->Execute(base::Background(), R"({"action":"list"})");
  ASSERT_TRUE(listed);
  // ordered_json keeps the keys in the order of the text, so the dump compared below fixes that
  // order too; plain json would sort them.
  auto j = nlohmann::ordered_json::parse(*listed);
  ASSERT_EQ(j["servers"].size(), 2u);
  EXPECT_EQ(j["servers"][0].dump(),
            R"({"name":"a","capability_id":"mcp-server:a","status":"configured",)"
            R"("authorized":false,"connected":false})");
  // Three specs give two rows. True here shows that the first "b", the authorized one, was kept
  // and the later unauthorized one dropped.
  EXPECT_EQ(j["servers"][1]["authorized"], true);
}

TEST_F(CapProxyTest, ListStatusesAgainstARealHost) {
  // The script answers tools/list with a single tool, echo, which is enough for host->Add to
  // succeed.
  mcp::mcptest::FakeServer fake(nlohmann::json{
      {"on",
       {{"tools/list",
         {{{"reply",
            {{"tools", {{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}}}}}}}}}}}});
  fake.spec.Authorized = true;
  fake.spec.Command = "/usr/bin/python3";
  auto host = mcp::NewHost({.SkipPersistence = true});
  auto added = host->Add(base::Background(), fake.spec);
  ASSERT_TRUE(added) << added.error().Message();

  mcp::Spec failed = cpSpec("broken");
  mcp::Spec blank = cpSpec("blank");
  // A recorded failure changes the status only when its message has text: "exit status 1" turns
  // broken into "failed", while two blanks leave blank at "configured".
  host->RecordFailure(base::NewError("exit status 1"), failed);
  host->RecordFailure(base::NewError("  "), blank);

  // No enabled set is passed, so the runtime starts with every server on and "off" has to be
  // switched off afterwards. "nope" is merely unauthorized, which clears its flag but leaves the
  // status at "configured".
  auto rt = NewMCPCapabilityRuntime(
      base::Background(), host, {fake.spec, failed, blank, cpSpec("nope", false), cpSpec("off")},
      nullptr, nullptr);
  rt.SetServerEnabled("off", false);
  auto proxy = rt.NewFrontend({}, {});
  auto r = proxy->ResolveCall(base::Background(), R"({"action":"list"})");
  ASSERT_TRUE(r) << r.error().Message();
  auto servers = nlohmann::json::parse(r->Result)["servers"];
  std::map<std::string, std::string> got;
  for (const auto& s : servers) {
    // Folds a row into one string, so that a single map comparison covers the status and both
    // flags. A false flag adds nothing: "ready" with both set becomes "ready auth conn".
    got[s["name"]] = s["status"].get<std::string>() + (s["authorized"] ? " auth" : "") +
                     (s["connected"] ? " conn" : "");
  }
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"blank", "configured auth"},
                                                     {"broken", "failed auth"},
                                                     {"fake", "ready auth conn"},
                                                     {"nope", "configured"},
                                                     {"off", "disabled auth"}}));

  // The same connected server switched off in this session is "disabled", not connected.
  rt.SetServerEnabled("fake", false);
  r = proxy->ResolveCall(base::Background(), R"({"action":"list"})");
  ASSERT_TRUE(r);
  // The line breaks and the six leading blanks inside the raw string are part of the expected
  // text; reindenting these lines would make the test fail.
  EXPECT_THAT(r->Result, HasSubstr(R"("name": "fake",
      "capability_id": "mcp-server:fake",
      "status": "disabled",
      "authorized": true,
      "connected": false)"));
  host->Close();
}

// id is copied into ID first and moved into Name last, so both hold the full id. That is why the
// expected JSON has "skill:review" under "name" as well.
capability::Entry cpEntry(std::string id, std::string kind, std::string source = "") {
  capability::Entry e;
  e.ID = id;
  e.Kind = std::move(kind);
  e.Name = std::move(id);
  e.Source = std::move(source);
  e.Status = "configured";
  return e;
}

TEST_F(CapProxyTest, InspectAnswers) {
  capability::Entry skill = cpEntry("skill:review", "skill", "builtin");
  skill.Description = "Review <diff> & report";
  skill.AutoUse = "prefer";
  skill.Requires = {"tool:bash"};
  skill.ToolName = "run_skill";
  // The description has its keys in alphabetical order. Empty profiles appear as null, not as an
  // empty array, and the source "builtin" does not appear at all.
  const std::string skill_json =
      "{\n"
      "  \"auto_start\": false,\n"
      "  \"auto_use\": \"prefer\",\n"
      "  \"description\": \"Review \\u003cdiff\\u003e \\u0026 report\",\n"
      "  \"id\": \"skill:review\",\n"
      "  \"kind\": \"skill\",\n"
      "  \"name\": \"skill:review\",\n"
      "  \"profiles\": null,\n"
      "  \"read_only\": false,\n"
      "  \"requires\": [\n"
      "    \"tool:bash\"\n"
      "  ],\n"
      "  \"status\": \"configured\",\n"
      "  \"tool_name\": \"run_skill\"\n"
      "}";

  const mcp::Spec cached = cpSpec("cached");
  // The cache has to be written before the runtime is made, since ConfigureServers reads it while
  // building the rows. The first schema has unsorted keys and 1.50 on purpose: the answer below
  // shows them sorted, the number as 1.5, and an empty "properties" added.
  SaveCache(cached, {{"one", "First <tool>.", R"({"type":"object","b":1.50,"a":{}})", "", true},
                     {"two", "Second.", R"({"type":"object"})", "", false}});
  capability::Catalog catalog;
  catalog.Entries = {skill,
                     cpEntry("mcp-server:cached", "mcp-server", "cached"),
                     cpEntry("mcp-tool:cached/two", "mcp-tool", "cached"),
                     cpEntry("mcp-tool:cached/zzz", "mcp-tool", "cached"),
                     cpEntry("mcp-tool:cached/x", "mcp-tool", "elsewhere"),
                     cpEntry("mcp-server:bare", "mcp-server", "bare"),
                     cpEntry("mcp-server:off", "mcp-server", ""),
                     cpEntry("mcp-server:", "mcp-server", "")};
  // Index 6 is the "mcp-server:off" entry, counted from the skill at 0, so inserting an entry
  // before it means changing this number.
  catalog.Entries[6].ConnectName = "off";
  // The lambda refers to the local catalog, which therefore has to outlive the runtime and its
  // front ends. With a null host no server is connected, so the tool listings below can come only
  // from the cache.
  auto rt =
      NewMCPCapabilityRuntime(base::Background(), nullptr, {cached, cpSpec("bare"), cpSpec("off")},
                              nullptr, [&] { return catalog; });
  rt.SetServerEnabled("off", false);
  auto audit = capability::NewAudit();
  auto proxy = rt.NewFrontend({}, audit);
  // Errors are turned into text as well, so one string comparison serves both outcomes. Each call
  // also adds to the audit counts checked further down.
  auto inspect = [&](std::string id) {
    auto r = proxy->ResolveCall(base::Background(),
                                cpArgs({{"action", "inspect"}, {"capability_id", id}}));
    if (!r) return "error: " + r.error().Message();
    EXPECT_TRUE(r->SkipExecute && r->ReadOnly);
    return r->Result;
  };

  // The blanks around the id are trimmed before the catalogue is searched.
  EXPECT_EQ(inspect(" skill:review "), skill_json);
  EXPECT_EQ(inspect("skill:nope"), "error: unknown capability_id \"skill:nope\"");

  // Schemas come back in the cache's canonical bytes, embedded with their own key order.
  const std::string all_cached =
      "\n\nTools (from cached schema; server not started):\n"
      "[\n"
      "  {\n"
      "    \"id\": \"mcp-tool:cached/one\",\n"
      "    \"name\": \"mcp__cached__one\",\n"
      "    \"description\": \"First \\u003ctool\\u003e.\",\n"
      "    \"read_only\": true,\n"
      "    \"input_schema\": {\n"
      "      \"a\": {},\n"
      "      \"b\": 1.5,\n"
      "      \"properties\": {},\n"
      "      \"type\": \"object\"\n"
      "    }\n"
      "  },\n"
      "  {\n"
      "    \"id\": \"mcp-tool:cached/two\",\n"
      "    \"name\": \"mcp__cached__two\",\n"
      "    \"description\": \"Second.\",\n"
      "    \"read_only\": false,\n"
      "    \"input_schema\": {\n"
      "      \"properties\": {},\n"
      "      \"type\": \"object\"\n"
      "    }\n"
      "  }\n"
      "]";
  // The answer has two parts: the description object, then a blank line and the tool listing. The
  // start and the end are matched separately, which leaves the middle of the description open.
  std::string got = inspect("mcp-server:cached");
  EXPECT_THAT(got, StartsWith("{\n  \"auto_start\": false,"));
  EXPECT_THAT(got, ::testing::EndsWith(all_cached));

  // A tool id narrows the cached listing; a tool the cache lacks lists nothing.
  EXPECT_THAT(inspect("mcp-tool:cached/two"),
              ::testing::EndsWith("not started):\n[\n  {\n    \"id\": \"mcp-tool:cached/two\",\n"
                                  "    \"name\": \"mcp__cached__two\",\n"
                                  "    \"description\": \"Second.\",\n"
                                  "    \"read_only\": false,\n"
                                  "    \"input_schema\": {\n"
                                  "      \"properties\": {},\n"
                                  "      \"type\": \"object\"\n    }\n  }\n]"));
  EXPECT_THAT(inspect("mcp-tool:cached/zzz"), ::testing::EndsWith("not started):\nnull"));
  // An entry naming another server than its id: only the description.
  EXPECT_THAT(inspect("mcp-tool:cached/x"), ::testing::EndsWith("\"tool_name\": \"\"\n}"));
  // The +3 steps over the closing brace and the two line feeds, so that only the message after the
  // description is compared.
  const std::string bare = inspect("mcp-server:bare");
  EXPECT_EQ(bare.substr(bare.find("}\n\n") + 3),
            "Server not connected and no cached tool schema; call "
            "use_capability(action=\"call\", capability_id=\"mcp-server:bare\") to connect "
            "(after approval) and list its tools.");
  // The server name comes from ConnectName when the source is blank.
  EXPECT_THAT(inspect("mcp-server:off"),
              ::testing::EndsWith("}\n\nServer is disabled in this session."));
  // With source and ConnectName blank and nothing after the colon in the id, no server name can be
  // found, and only the description is given.
  EXPECT_THAT(inspect("mcp-server:"), ::testing::EndsWith("\"tool_name\": \"\"\n}"));
  // The helper was called nine times. The unknown id is one of the nine and is also counted as a
  // failure, so a new inspect call above changes this number.
  EXPECT_EQ(audit.Snapshot().MCPInspect, 9);
  EXPECT_EQ(audit.Snapshot().MCPCallFailures, 1);  // the unknown id

  // Without a runtime: an entry whose server has no spec is only described; no catalogue
  // function means every id is unknown.
  UseCapabilityTool lone({.catalog = [&] { return catalog; }});
  auto r = lone.ResolveCall(base::Background(),
                            cpArgs({{"action", "inspect"}, {"capability_id", "mcp-server:bare"}}));
  ASSERT_TRUE(r);
  EXPECT_THAT(r->Result, ::testing::EndsWith("\"tool_name\": \"\"\n}"));
  auto nocat = NewUseCapabilityTool(nullptr, {cached}, nullptr, {}, {});
  EXPECT_FALSE(nocat->ResolveCall(
      base::Background(), cpArgs({{"action", "inspect"}, {"capability_id", "skill:review"}})));
}

TEST_F(CapProxyTest, DeclineAndItsBookkeeping) {
  auto ledger = capability::NewLedger();
  auto audit = capability::NewAudit();
  capability::RouteDecision d;
  // Each candidate is an entry, its auto-use level and a reason. The level decides what decline
  // may do: "require" is refused below, "prefer" is accepted.
  d.Candidates = {{cpEntry("skill:must", "skill"), "require", "asked"},
                  {cpEntry("skill:nice", "skill"), "prefer", "maybe"}};
  ledger.SeedCandidates(d);
  auto proxy = NewUseCapabilityTool(nullptr, {}, nullptr, ledger, audit);

  auto refused = proxy->ResolveCall(
      base::Background(),
      cpArgs({{"action", "decline"}, {"capability_id", "skill:must"}, {"reason", "no"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "cannot decline a require capability \"skill:must\"");

  // The action is matched in any case, and the id and the reason are trimmed, as the result text
  // and the ledger entry show.
  auto r = proxy->ResolveCall(base::Background(), cpArgs({{"action", "Decline"},
                                                          {"capability_id", " skill:nice "},
                                                          {"reason", "  not needed  "}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Result, "declined capability skill:nice: not needed");
  EXPECT_TRUE(r->SkipExecute && r->ReadOnly);
  // Nothing is recorded before the turn loop commits.
  EXPECT_EQ(ledger.Get("skill:nice")->Outcome, "pending");
  EXPECT_EQ(audit.Snapshot().Declines, 0);
  ASSERT_TRUE(r->Commit);
  // This call does the recording, although it stands inside an expectation; without it the checks
  // below would still see "pending" and 0. False means that no error came back.
  EXPECT_FALSE(r->Commit());
  EXPECT_EQ(ledger.Get("skill:nice")->Outcome, "declined");
  EXPECT_EQ(ledger.Get("skill:nice")->DeclinedReason, "not needed");
  EXPECT_EQ(audit.Snapshot().Declines, 1);

  // Without a ledger a decline succeeds and only counts; Execute commits at once.
  auto bare = NewUseCapabilityTool(nullptr, {}, nullptr, {}, audit);
  auto out =
      bare->Execute(base::Background(),
                    cpArgs({{"action", "decline"}, {"capability_id", "tool:x"}, {"reason", "r"}}));
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "declined capability tool:x: r");
  // The count goes from 1 to 2 because both tools were given the same audit. A decline is not
  // counted as a call, so MCPCall stays at 0.
  EXPECT_EQ(audit.Snapshot().Declines, 2);
  EXPECT_EQ(audit.Snapshot().MCPCall, 0);
}

TEST_F(CapProxyTest, FrontEndsShareTheRuntimeAndState) {
  // Server "a" has to be configured and enabled here, because the runtime drops live tool lists of
  // servers that its table lacks or has switched off.
  auto rt = NewMCPCapabilityRuntime(base::Background(), nullptr, {cpSpec("a")}, nullptr, nullptr);
  auto ledger = capability::NewLedger();
  auto exec = rt.NewFrontend(ledger, {});
  EXPECT_EQ(exec->Name(), "use_capability");
  EXPECT_TRUE(exec->ReadOnly());
  auto schema = nlohmann::json::parse(exec->Schema());
  EXPECT_EQ(schema["required"], nlohmann::json::array({"action"}));
  EXPECT_EQ(schema["properties"].size(), 4u);
  EXPECT_THAT(exec->Description(), StartsWith("Stable capability proxy: list configured MCP"));

  // The clone gets a ledger and audit of its own, here empty ones, but keeps the runtime, so
  // servers are shared between agents while bookkeeping is not.
  auto child = exec->CloneForAgent({}, {});
  EXPECT_EQ(child->runtime(), rt);
  EXPECT_FALSE(child->ledger());
  // The list is put straight into the shared state, without a host or a connection. Both front
  // ends then return it, which shows that they read one state and not copies made when they were
  // created.
  rt.sharedState()->setLiveTools("a", capability::ShareCachedTools({{"t"}}));
  EXPECT_EQ(child->ConnectedProxyTools()->at("a")->at(0).Name, "t");
  EXPECT_EQ(exec->ConnectedProxyTools()->at("a")->at(0).Name, "t");
  EXPECT_EQ(UseCapabilityTool::CloneForAgent(nullptr, {}, {}), nullptr);

  // Stand-alone tools get a state of their own.
  auto lone = NewUseCapabilityTool(nullptr, {}, nullptr, {}, {});
  auto lone_child = UseCapabilityTool::CloneForAgent(lone, {}, {});
  // No live list was stored for these two, so both give an empty optional; the list set for "a"
  // above does not reach them.
  EXPECT_FALSE(lone->ConnectedProxyTools());
  EXPECT_FALSE(lone_child->ConnectedProxyTools());
}

}  // namespace
}  // namespace kestovan::agent
