// Semantic routing against a real model client talking to the local test vendor, with the
// router's fake clock driving the cache's expiry, the time limit and the measured latency.
#include "capability/semantic.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "eventwire/wire.h"
#include "provider/openai/openai.h"
#include "testvendor/testvendor.h"

namespace kestovan::capability {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testvendor::Gate;
using testvendor::Reply;

// Replies are queued and requests counted under this full path, while the client is given a base
// URL that already ends in /v1; the two have to agree on that prefix or a queued reply is not
// found.
constexpr const char* kSemPath = "/v1/chat/completions";

Entry semSkill(std::string name, std::string description, std::string source = "project",
               std::string auto_use = "suggest") {
  Entry e;
  // The ID is built while name still holds its text; the move into Name below empties it, so this
  // order matters.
  e.ID = "skill:" + name;
  e.Kind = "skill";
  e.Name = std::move(name);
  e.Description = std::move(description);
  e.Source = std::move(source);
  e.Status = "ready";
  e.AutoUse = std::move(auto_use);
  e.ToolName = "run_skill";
  return e;
}

// Builds an entry whose server string feeds the ID, name, source and connect name, so it is moved
// only in the last assignment. AutoUse stays at its default, and the pool test still expects such
// a tool to be offered.
Entry semMCPTool(std::string server, std::string tool, std::string description,
                 std::string status = "configured") {
  Entry e;
  e.ID = "mcp-tool:" + server + "/" + tool;
  e.Kind = "mcp-tool";
  e.Name = server + "/" + tool;
  e.Description = std::move(description);
  e.Source = server;
  e.Status = std::move(status);
  e.ConnectSource = "mcp";
  e.ConnectName = std::move(server);
  return e;
}

Entry semMCPServer(std::string server, std::string status = "configured") {
  Entry e;
  e.ID = "mcp-server:" + server;
  e.Kind = "mcp-server";
  e.Name = server;
  // The description holds only "MCP server" and the server's name, so a text such as kSemText
  // shares no word with it and the server stays out of the prompt.
  e.Description = "MCP server " + server;
  e.Source = server;
  e.Status = std::move(status);
  e.ConnectSource = "mcp";
  e.ConnectName = std::move(server);
  return e;
}

// A plain tool is kept out of the pool, yet the model may still name its ID, and the merge then
// finds it in the catalogue.
Entry semTool(std::string name, std::string description) {
  Entry e;
  e.ID = "tool:" + name;
  e.Kind = "tool";
  e.Name = name;
  e.Description = std::move(description);
  e.Status = "ready";
  e.ToolName = std::move(name);
  return e;
}

// A catalogue of the entries as given (already in kind-then-id order), fingerprinted.
Catalog semCatalog(std::vector<Entry> entries) {
  Catalog c;
  // The fingerprint has to be taken before the entries are moved away on the next line.
  c.Fingerprint = catalogFingerprint(entries);
  c.Entries = std::move(entries);
  return c;
}

// The catalogue most tests route against.
Catalog semDeployCatalog(std::string server_status = "configured") {
  // Tests pick entries by position: 1 is the rollout tool, 2 lint, 3 notes and 4 read_file, so a
  // new entry belongs at the end or those indexes must change. Passing "ready" alters the status
  // of both the server and its tool, and with it the fingerprint. The stray whitespace around
  // lint's description lets the prompt check show that it is trimmed.
  return semCatalog({semMCPServer("deploybot", server_status),
                     semMCPTool("deploybot", "rollout", "Roll a release out to the fleet",
                                server_status == "ready" ? "ready" : "configured"),
                     semSkill("lint", "  Checks Go files for style problems\n"),
                     semSkill("notes", "Keeps meeting notes"),
                     semTool("read_file", "Read a file")});
}

// Mixed case on purpose, since the prompt is expected to carry it in lower case. "rollout" and
// "lint" each hit an entry, whereas the notes skill shares no word with it.
constexpr std::string_view kSemText = "Please LINT the Go files before the rollout";

RouteCandidate semCandidate(const Entry& e, std::string policy, std::string reason) {
  return RouteCandidate{e, std::move(policy), std::move(reason)};
}

// Flattens each candidate to one string such as "skill:lint suggest: lightweight semantic match",
// so one comparison covers order, policy and reason together.
std::vector<std::string> semRows(const RouteDecision& d) {
  std::vector<std::string> out;
  for (const RouteCandidate& c : d.Candidates) {
    out.push_back(c.Entry.ID + " " + c.Policy + ": " + c.Reason);
  }
  return out;
}

std::vector<std::string> semIDs(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) out.push_back(e.ID);
  return out;
}

// An answer streamed as the generic vendor does: the text in two deltas, a usage, the end.
Reply semAnswer(std::string_view text, int64_t prompt_tokens = 900,
                int64_t completion_tokens = 20) {
  // The cut is by bytes, so the text should be ASCII, otherwise a character could be split between
  // the deltas. For ["skill:lint"], 14 bytes long, the deltas carry ["skill and :lint"], which
  // means the router must join them before parsing.
  const size_t half = text.size() / 2;
  // Encoding each half as a JSON string adds the quotes and escapes the inner ones, so the result
  // can be placed directly into the event template, where doubled braces stand for single ones.
  const std::string first = base::CompactJson(base::Json(std::string(text.substr(0, half))));
  const std::string rest = base::CompactJson(base::Json(std::string(text.substr(half))));
  return Reply::SSE()
      .Event(fmt::format(R"({{"choices":[{{"index":0,"delta":{{"content":{}}}}}]}})", first))
      .Event(fmt::format(
          R"({{"choices":[{{"index":0,"delta":{{"content":{}}},"finish_reason":"stop"}}]}})", rest))
      .Event(
          fmt::format(R"({{"choices":[],"usage":{{"prompt_tokens":{},"completion_tokens":{}}}}})",
                      prompt_tokens, completion_tokens))
      .Event("[DONE]");
}

class SemanticRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without a
    // working vendor or client.
    ASSERT_FALSE(vendor_.Err()) << vendor_.Err().Message();
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor_.URL() + "/v1";
    cfg.Model = "router-m";
    provider::openai::Options opts;
    // Client and router share one fake clock, so time passes for both only when a test advances
    // it, which makes latency and expiry exact.
    opts.clock = &clock_;
    auto p = provider::openai::New(cfg, opts);
    ASSERT_TRUE(p) << p.error().Message();
    router_.Provider = *p;
    router_.Clock = &clock_;
    router_.Audit = NewAudit();
    router_.Pricing = std::make_shared<const provider::Pricing>(
        provider::Pricing{.CacheHit = 0.5, .Input = 2, .Output = 8, .Currency = "USD"});
    // The sink may run on the thread started by routeAsync while the test thread reads the events,
    // so both sides take mu_.
    router_.Sink = std::make_shared<event::FuncSink>([this](event::Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    });
  }

  RouteDecision route(std::string_view text, const Catalog& catalog,
                      const RouteDecision& decision = {}) {
    return router_.RouteSemantic(base::Background(), text, catalog, decision);
  }

  // RouteSemantic on a task of its own, for tests that move the clock while the model is asked.
  std::future<RouteDecision> routeAsync(std::string text, Catalog catalog,
                                        RouteDecision decision = {}) {
    // The async policy forces a thread at once. A deferred task would start only at get(), and a
    // test that first waits for the request or the gate would wait for something that had not
    // begun. Text, catalogue and decision are captured by value so the task does not depend on the
    // caller's copies.
    return std::async(std::launch::async,
                      [this, text = std::move(text), catalog = std::move(catalog),
                       decision = std::move(decision)] {
                        return router_.RouteSemantic(base::Background(), text, catalog, decision);
                      });
  }

  std::vector<event::Event> events() {
    // Returns a copy made under the lock, so the caller can inspect it while further events
    // arrive.
    std::lock_guard lock(mu_);
    return events_;
  }

  base::FakeClock clock_;
  testvendor::Vendor vendor_;
  SemanticRouter router_;
  std::mutex mu_;
  std::vector<event::Event> events_;
};

TEST_F(SemanticRouterTest, AsksTheModelAndAddsItsPicks) {
  const Catalog catalog = semDeployCatalog();
  Gate later;
  // The first delta stops in the middle of an ID and the array has prose on both sides, so the
  // picks come out right only if the deltas are joined and the array is cut out of the text.
  Reply answer =
      Reply::SSE()
          .Event(R"({"choices":[{"index":0,"delta":{"content":"Sure: [\"mcp-tool:"}}]})")
          .Pause(later)
          .Event(R"({"choices":[{"index":0,"delta":{"content":"deploybot/rollout\", )"
                 R"(\"skill:nope\", \"tool:read_file\", \"skill:lint\"] ok"},)"
                 R"("finish_reason":"stop"}]})")
          .Event(R"({"choices":[],"usage":{"prompt_tokens":900,"completion_tokens":20}})")
          .Event("[DONE]");
  vendor_.Enqueue(kSemPath, answer);
  // Lexical routing found one suggestion; the model names it again.
  RouteDecision lexical{{semCandidate(catalog.Entries[1], "suggest", "lexical")}, true, true};

  auto routed = routeAsync(std::string(kSemText), catalog, lexical);
  // The clock may move only once the reply has reached the pause. Advancing earlier could happen
  // before the router notes its start time, and the 1500 ms would not be measured.
  ASSERT_TRUE(later.WaitReached());
  clock_.Advance(1500ms);  // the model takes 1.5 s
  later.Open();
  const RouteDecision d = routed.get();

  // Three distinct ids at most: the lexical one is not added twice, the unknown one is ignored,
  // and an entry outside the pool is found in the whole catalogue.
  EXPECT_THAT(semRows(d), ElementsAre("mcp-tool:deploybot/rollout suggest: lexical",
                                      "tool:read_file suggest: lightweight semantic match"));
  // The reply names rollout, nope, read_file and lint. The limit of three drops lint, rollout is
  // already a candidate and nope is not in the catalogue, which leaves read_file as the single
  // addition, copied whole from the catalogue.
  EXPECT_EQ(d.Candidates[1].Entry, catalog.Entries[4]);
  EXPECT_TRUE(d.Delivery);
  EXPECT_TRUE(d.CapabilityProxy);

  ASSERT_EQ(vendor_.Requests(kSemPath).size(), 1u);
  auto body = vendor_.Requests(kSemPath)[0].JSON();
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ((*body)["model"], "router-m");
  EXPECT_EQ((*body)["temperature"], 0);
  EXPECT_EQ((*body)["max_tokens"], 256);
  EXPECT_FALSE(body->contains("tools"));
  ASSERT_EQ((*body)["messages"].size(), 1u);
  EXPECT_EQ((*body)["messages"][0]["role"], "user");
  // The task appears in its normalised lower-case form, and only the two pooled entries are
  // listed. The rollout tool is offered to the model even though lexical routing already chose it.
  EXPECT_EQ((*body)["messages"][0]["content"],
            "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array "
            "of strings, e.g. [\"skill:review\"]. If none fit, reply [].\n\nTask:\nplease lint the "
            "go files before the rollout\n\nCandidates:\n"
            "- mcp-tool:deploybot/rollout (mcp-tool): Roll a release out to the fleet\n"
            "- skill:lint (skill): Checks Go files for style problems\n");

  // One usage event, priced by the router's pricing.
  const provider::Usage usage{.PromptTokens = 900, .CompletionTokens = 20, .TotalTokens = 920};
  const double cost = router_.Pricing->Cost(usage);
  // Rates are per million tokens: 900 * 2 + 20 * 8 = 1960, so the cost is 0.00196. The cache-hit
  // rate plays no part because the usage names no cached tokens.
  EXPECT_DOUBLE_EQ(cost, (900 * 2 + 20 * 8) / 1e6);
  auto evs = events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Kind, event::Kind::Usage);
  EXPECT_EQ(evs[0].UsageSource, "capability-router");
  ASSERT_TRUE(evs[0].Usage);
  EXPECT_EQ(evs[0].Usage->PromptTokens, 900);
  EXPECT_EQ(evs[0].Usage->CompletionTokens, 20);
  EXPECT_EQ(evs[0].Pricing, router_.Pricing);
  const eventwire::Event wire = eventwire::ToWire(evs[0]);
  ASSERT_TRUE(wire.Usage);
  EXPECT_EQ(wire.Usage->Source, "capability-router");
  EXPECT_DOUBLE_EQ(wire.Usage->Cost, cost);

  const AuditCounters a = router_.Audit.Snapshot();
  EXPECT_EQ(a.RouterPromptTokens, 900);
  EXPECT_EQ(a.RouterCompletionTokens, 20);
  EXPECT_EQ(a.RouterLatencyMs, 1500);
  EXPECT_DOUBLE_EQ(a.RouterCost, cost);
}

TEST_F(SemanticRouterTest, WithoutPricingOrSinkTheAuditStillCounts) {
  // Without pricing the cost stays 0, and without a sink no event is sent, but the picks and the
  // token counts must not depend on either.
  router_.Pricing = nullptr;
  router_.Sink = nullptr;
  vendor_.Enqueue(kSemPath, semAnswer(R"(["skill:lint"])", 50, 5));
  EXPECT_THAT(semRows(route(kSemText, semDeployCatalog())),
              ElementsAre("skill:lint suggest: lightweight semantic match"));
  const AuditCounters a = router_.Audit.Snapshot();
  EXPECT_EQ(a.RouterPromptTokens, 50);
  EXPECT_EQ(a.RouterCompletionTokens, 5);
  EXPECT_EQ(a.RouterCost, 0);
}

TEST_F(SemanticRouterTest, DescriptionsAreCutAndTheSplitCharacterReplaced) {
  // 119 bytes and a two-byte character: the cut at 120 bytes splits it.
  const std::string split = std::string(119, 'd') + "\xc3\xa9";
  const std::string whole(120, 'e');
  // Both skills get into the pool for "use the cutter", because a word of the text also matches
  // inside a longer one, here "cutterb".
  const Catalog catalog = semCatalog({semSkill("cutter", split), semSkill("cutterb", whole)});
  vendor_.Enqueue(kSemPath, semAnswer("[]"));
  EXPECT_THAT(route("use the cutter", catalog).Candidates, IsEmpty());

  ASSERT_EQ(vendor_.Requests(kSemPath).size(), 1u);
  const std::string body = vendor_.Requests(kSemPath)[0].body;
  EXPECT_TRUE(base::ValidJson(body));
  // The replacement character is expected as a JSON escape and the ellipsis as raw UTF-8, directly
  // followed by the escaped line end.
  EXPECT_NE(body.find(std::string(119, 'd') + "\\ufffd…\\n"), std::string::npos) << body;
  EXPECT_NE(body.find(": " + whole + "\\n"), std::string::npos) << body;
}

TEST(SemanticText, Truncate) {
  EXPECT_EQ(truncate("  short \n"), "short");
  EXPECT_EQ(truncate(std::string(120, 'x')), std::string(120, 'x'));
  // The limit applies to the kept text; the ellipsis comes on top, so the result is 123 bytes
  // long.
  EXPECT_EQ(truncate(std::string(121, 'x')), std::string(120, 'x') + "…");
  // Trimmed first: surrounding space does not count.
  EXPECT_EQ(truncate("\u3000" + std::string(120, 'y') + "  "), std::string(120, 'y'));
  EXPECT_EQ(truncate(""), "");
}

TEST(SemanticText, ParseIDs) {
  // Results are trimmed, distinct and at most three. In the mixed case, blanks, null and repeats
  // use up no place, so a, b and c are kept and d falls off. A wrong element type rejects the
  // whole reply, even when a valid ID stands beside it. "null" and "[]" parse to an empty list,
  // whereas blank text is an error.
  struct Case {
    std::string reply;
    std::vector<std::string> ids;
    std::string err;
  } cases[] = {
      {R"(["skill:a"])", {"skill:a"}, ""},
      {"Here you go:\n[\"skill:a\", \"mcp-server:b\"]\nThose fit.",
       {"skill:a", "mcp-server:b"},
       ""},
      {R"(["a","b","c","d","e"])", {"a", "b", "c"}, ""},
      {R"([" a ", "", "  ", "a", "b", null, "b", "c", "d"])", {"a", "b", "c"}, ""},
      {"[]", {}, ""},
      {"  null ", {}, ""},
      {"", {}, "empty semantic response"},
      {" \n\t\u3000", {}, "empty semantic response"},
      {"no capability fits", {}, "invalid semantic JSON: "},
      {R"(] then ["skill:a")", {}, "invalid semantic JSON: "},
      {R"([1, "skill:a"])",
       {},
       "invalid semantic JSON: json: cannot unmarshal number into Go value of type string"},
      {R"({"ids": "skill:a"})",
       {},
       "invalid semantic JSON: json: cannot unmarshal object into Go value of type []string"},
      {R"(pick {"x": 1} [)", {}, "invalid semantic JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto ids = parseSemanticIDs(c.reply);
    if (c.err.empty()) {
      ASSERT_TRUE(ids) << ids.error().Message();
      EXPECT_EQ(*ids, c.ids);
    } else {
      ASSERT_FALSE(ids);
      // Only the start is compared, so rows ending at "invalid semantic JSON: " leave the parser's
      // own detail open. An empty err in a row means that parsing must succeed.
      EXPECT_TRUE(ids.error().Message().starts_with(c.err)) << ids.error().Message();
    }
  }
}

TEST(SemanticPool, WhichEntriesTheModelSees) {
  Entry builtin = semSkill("planner", "Plans work", "builtin");
  Entry preferred = semSkill("helper", "Helps", "project", "prefer");
  Entry required = semSkill("guard", "Guards", "global", "require");
  Entry plain = semSkill("plain", "Plain things");
  Entry off = semSkill("silent", "Deploy checker", "project", "off");
  Entry negative = semSkill("deployer", "Deploys things");
  // The phrase is matched against the text, so "deploy as a dry run" drops this skill although
  // "deploy" alone would pool it.
  negative.NegativeTriggers = {"dry run"};
  Entry by_trigger = semSkill("shipit", "Ships");
  by_trigger.Triggers = {"release train"};
  Entry failed = semMCPTool("ops", "deploy", "Deploy", "failed");
  Entry disabled = semMCPServer("deploy", "disabled");
  // A stale tool stays eligible, unlike a failed or disabled entry.
  Entry stale = semMCPTool("ci", "deploy", "Run a deploy", "stale");
  Entry tool = semTool("deploy", "Deploy tool");
  // Ready, but without name, description or triggers, so no word can match it; it appears in none
  // of the expected lists.
  Entry blank;
  blank.ID = "skill:";
  blank.Kind = "skill";
  blank.Status = "ready";
  // The pool keeps this input order, and the expected lists rely on it: planner comes before guard
  // and helper because it does so here, not because of any ranking.
  const std::vector<Entry> entries = {disabled,  failed,   stale, blank, builtin,    required,
                                      preferred, negative, off,   plain, by_trigger, tool};

  // Matching looks for a word of the text inside the entry's words, not the reverse: "deploy" is
  // found in "Deploys things", but "deployment" is found nowhere. In the mixed Han case the two
  // rules add up, so entries matched by word and those pooled by the fallback appear together in
  // input order.
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  } cases[] = {
      // A word of the text in the name, description or triggers; "off", failed, disabled and
      // plain tools never.
      {"deploy it", {"mcp-tool:ci/deploy", "skill:deployer"}},
      {"  DEPLOY the release train ", {"mcp-tool:ci/deploy", "skill:deployer", "skill:shipit"}},
      // A negative trigger keeps an entry out.
      {"deploy as a dry run", {"mcp-tool:ci/deploy"}},
      // A word counts only as a whole: "deployment" is nowhere, "deploys" only in one.
      {"deployment", {}},
      {"deploys on the train", {"skill:deployer", "skill:shipit"}},
      // Words shorter than 3 bytes do not count.
      {"go ci ok", {}},
      // Han text pools built-in skills and skills that prefer or require, even without a word.
      {"帮我整理一下这个项目", {"skill:planner", "skill:guard", "skill:helper"}},
      {"整理 deploy",
       {"mcp-tool:ci/deploy", "skill:planner", "skill:guard", "skill:helper", "skill:deployer"}},
      // Outside the Han range: no such fallback.
      {"ひらがな", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(semIDs(semanticPool(normalize(c.text), entries)), c.ids);
  }

  std::vector<Entry> many;
  // All 14 entries match, but the pool stops at 12, so s12 and s13 are left out.
  for (int i = 0; i < 14; ++i) many.push_back(semSkill(fmt::format("s{:02}", i), "Formats code"));
  EXPECT_THAT(
      semIDs(semanticPool("format code", many)),
      ElementsAre("skill:s00", "skill:s01", "skill:s02", "skill:s03", "skill:s04", "skill:s05",
                  "skill:s06", "skill:s07", "skill:s08", "skill:s09", "skill:s10", "skill:s11"));
}

TEST(SemanticPool, ContainsHan) {
  // These checks pin both ends of the range: U+3400 and U+9FFF count, while their outer neighbours
  // U+33FF and U+A000 do not.
  EXPECT_TRUE(containsHan("a\u3400"));
  EXPECT_TRUE(containsHan("x\u9fffy"));
  EXPECT_FALSE(containsHan("\u33ff\ua000 latin"));
  EXPECT_FALSE(containsHan("\xe4\xb8"));  // a cut character is not one
}

TEST(SemanticMerge, AppendsSuggestionsUpToTheLimit) {
  const Catalog catalog = semDeployCatalog();
  const Entry& rollout = catalog.Entries[1];
  // The two flags differ here, so the checks below show that each one is carried over from the
  // incoming decision.
  RouteDecision lexical{{semCandidate(rollout, "suggest", "lexical")}, true, false};
  // The limit of three IDs belongs to parsing, not to the merge: notes is fourth in this list and
  // is still added, because rollout is a repeat and nope is unknown.
  const RouteDecision d = mergeSemanticIDs(
      lexical, {"skill:lint", "mcp-tool:deploybot/rollout", "skill:nope", "skill:notes"}, catalog,
      "why");
  EXPECT_THAT(semRows(d), ElementsAre("mcp-tool:deploybot/rollout suggest: lexical",
                                      "skill:lint suggest: why", "skill:notes suggest: why"));
  EXPECT_TRUE(d.Delivery);
  EXPECT_FALSE(d.CapabilityProxy);

  // Five candidates is the cap. A full decision comes back unchanged; after one is removed there
  // is room for a single pick, so lint is added and notes is not.
  RouteDecision full;
  for (int i = 0; i < 5; ++i) {
    full.Candidates.push_back(
        semCandidate(semSkill(fmt::format("k{}", i), ""), "suggest", "lexical"));
  }
  EXPECT_EQ(mergeSemanticIDs(full, {"skill:lint"}, catalog, "why"), full);
  full.Candidates.pop_back();
  EXPECT_EQ(mergeSemanticIDs(full, {"skill:lint", "skill:notes"}, catalog, "why")
                .Candidates.back()
                .Entry.ID,
            "skill:lint");
}

TEST_F(SemanticRouterTest, AnswersAreCachedPerTextAndCatalogue) {
  const Catalog catalog = semDeployCatalog();
  // Three replies are queued because three model calls are expected below; a cache hit uses none
  // of them.
  vendor_.Enqueue(kSemPath, semAnswer(R"(["skill:lint"])"), 3);
  const std::vector<std::string> asked = {"skill:lint suggest: lightweight semantic match"};
  const std::vector<std::string> cached = {"skill:lint suggest: semantic cache hit"};

  EXPECT_EQ(semRows(route(kSemText, catalog)), asked);
  // The same text (after normalising) against the same catalogue: no model call.
  EXPECT_EQ(semRows(route("  please lint the GO files before the rollout\n", catalog)), cached);
  // An entry exactly as old as the TTL is still served; it expires one nanosecond later.
  clock_.Advance(kSemanticCacheTTL);
  EXPECT_EQ(semRows(route(kSemText, catalog)), cached);
  EXPECT_EQ(vendor_.RequestCount(), 1u);
  EXPECT_EQ(events().size(), 1u);

  // Just after the expiry: asked again.
  clock_.Advance(1ns);
  EXPECT_EQ(semRows(route(kSemText, catalog)), asked);
  EXPECT_EQ(vendor_.RequestCount(), 2u);
  // The new answer replaced the expired one under the same key, so the size stays at one.
  EXPECT_EQ(router_.cacheSize(), 1u);

  // The server connected: the fingerprint changed, so the model is asked again.
  const Catalog connected = semDeployCatalog("ready");
  ASSERT_NE(connected.Fingerprint, catalog.Fingerprint);
  EXPECT_EQ(semRows(route(kSemText, connected)), asked);
  EXPECT_EQ(semRows(route(kSemText, connected)), cached);
  EXPECT_EQ(vendor_.RequestCount(), 3u);
  EXPECT_EQ(router_.cacheSize(), 2u);

  // Expired entries go with the next store.
  clock_.Advance(kSemanticCacheTTL + 1ns);
  // Both stored answers are now past the TTL, so this store removes them and only the new key
  // remains. The lookups above do not show such cleaning.
  router_.cachePut(semanticCacheKey("other", catalog.Fingerprint), {"skill:notes"});
  EXPECT_EQ(router_.cacheSize(), 1u);
  EXPECT_EQ(router_.cacheGet(semanticCacheKey("other", catalog.Fingerprint)),
            std::vector<std::string>{"skill:notes"});
}

TEST_F(SemanticRouterTest, FailuresFallBackAndAreNotCached) {
  // An empty array and blank IDs count as failures as well, although the model did reply and its
  // usage is reported. The last row delivers a valid array and a usage before its error, and
  // neither may have any effect.
  struct Case {
    const char* name;
    Reply reply;
    size_t usage_events;  // per call
  } cases[] = {
      {"prose without an array", semAnswer("none of them fit", 9, 4), 1},
      {"an empty array", semAnswer("[]", 9, 1), 1},
      {"blank ids only", semAnswer(R"(["  ", ""])", 9, 3), 1},
      {"no text at all",
       Reply::SSE()
           .Event(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":0}})")
           .Event("[DONE]"),
       1},
      {"a refused request", Reply::JSON(400, R"({"error":{"message":"bad model"}})"), 0},
      {"a usage then an error",
       Reply::SSE()
           .Event(R"({"choices":[{"index":0,"delta":{"content":"[\"skill:lint\"]"}}]})")
           .Event(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})")
           .Event(R"({"error":{"message":"overloaded"}})"),
       0},
  };
  const Catalog catalog = semDeployCatalog();
  // The candidate's policy is "suggest", because a stronger one would end routing before the model
  // is asked. It is also not lint, so a wrongly accepted pick would show up as an extra candidate.
  const RouteDecision lexical{{semCandidate(catalog.Entries[3], "suggest", "lexical")}, true, true};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own vendor and router, so request, event and audit counts start from zero.
    testvendor::Vendor vendor;
    ASSERT_FALSE(vendor.Err());
    provider::Config cfg{.Name = "acme", .BaseURL = vendor.URL() + "/v1", .Model = "m"};
    provider::openai::Options opts;
    opts.clock = &clock_;
    auto p = provider::openai::New(cfg, opts);
    ASSERT_TRUE(p);
    SemanticRouter router;
    router.Provider = *p;
    router.Clock = &clock_;
    router.Audit = NewAudit();
    size_t emitted = 0;
    router.Sink = std::make_shared<event::FuncSink>([&](event::Event) { ++emitted; });
    vendor.Enqueue(kSemPath, c.reply, 2);

    // Asked twice: a failure is never cached.
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(router.RouteSemantic(base::Background(), kSemText, catalog, lexical), lexical);
    }
    // Two calls make exactly two requests, so the refused request is not retried either.
    EXPECT_EQ(vendor.RequestCount(), 2u);
    EXPECT_EQ(router.cacheSize(), 0u);
    EXPECT_EQ(emitted, 2 * c.usage_events);
    // Each call with a usage reports 9 prompt tokens, hence 18 for the two.
    EXPECT_EQ(router.Audit.Snapshot().RouterPromptTokens, c.usage_events ? 18 : 0)
        << "usage is recorded only when the reply ended without an error";
  }
}

TEST_F(SemanticRouterTest, TheTimeLimitEndsASlowModel) {
  // Each row is a function of the gate, so every case builds its reply around a fresh one. The
  // gate is never opened, which leaves the time limit as the only thing that can end the call.
  struct Case {
    const char* name;
    std::function<Reply(Gate)> reply;
  } cases[] = {
      {"no answer at all", [](Gate g) { return semAnswer(R"(["skill:lint"])").Stall(g); }},
      {"an answer that stops halfway",
       [](Gate g) {
         return Reply::SSE()
             .Event(R"({"choices":[{"index":0,"delta":{"content":"[\"skill:lint\""}}]})")
             .Pause(g)
             .Event(R"({"choices":[{"index":0,"delta":{"content":"]"}}]})")
             .Event(R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":3}})")
             .Event("[DONE]");
       }},
  };
  const Catalog catalog = semDeployCatalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate never;
    // The vendor is shared by both cases and its count keeps growing, so the wait is for one more
    // than before.
    const size_t before = vendor_.RequestCount();
    vendor_.Enqueue(kSemPath, c.reply(never));
    auto routed = routeAsync(std::string(kSemText), catalog);
    ASSERT_TRUE(vendor_.WaitForRequests(before + 1));
    // The limit is the router's own: the context passed in has no deadline.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(kSemanticTimeout);
    // The 20 s are real time and only bound the wait; the limit under test runs on the fake clock.
    ASSERT_EQ(routed.wait_for(20s), std::future_status::ready) << "the call did not end";
    EXPECT_THAT(routed.get().Candidates, IsEmpty());
    EXPECT_EQ(router_.cacheSize(), 0u);
  }
  EXPECT_THAT(events(), IsEmpty());
  // The reply that stops halfway had already sent part of an array, but without a completed reply
  // there are no picks and the audit stays untouched.
  EXPECT_EQ(router_.Audit.Snapshot(), AuditCounters{});
}

TEST_F(SemanticRouterTest, NothingToAskAbout) {
  const Catalog catalog = semDeployCatalog();
  const Entry& lint = catalog.Entries[2];
  // A cached answer for the text: a strong lexical match must not even look it up.
  router_.cachePut(semanticCacheKey(normalize(kSemText), catalog.Fingerprint), {"skill:notes"});
  // In the second row the strong candidate comes after a mere suggestion, so checking only the
  // first candidate would not be enough. The last two rows end before a request for other reasons:
  // no text, or an empty pool.
  struct Case {
    const char* name;
    std::string text;
    RouteDecision decision;
  } cases[] = {
      {"a preferred candidate", std::string(kSemText),
       RouteDecision{{semCandidate(lint, "prefer", "lexical")}, true, true}},
      {"a required candidate", std::string(kSemText),
       RouteDecision{
           {semCandidate(lint, "suggest", "a"), semCandidate(lint, "require", "b")}, true, true}},
      {"a blank text", " \n\u3000", RouteDecision{}},
      {"a text no entry fits", "xyzzy", RouteDecision{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.text, catalog, c.decision), c.decision);
  }
  EXPECT_EQ(semRows(RouteSemantic(nullptr, base::Background(), kSemText, catalog, {})),
            std::vector<std::string>{});
  // A router without a provider has nobody to ask and hands back the decision it was given.
  SemanticRouter bare;
  EXPECT_THAT(bare.RouteSemantic(base::Background(), kSemText, catalog, {}).Candidates, IsEmpty());
  EXPECT_EQ(vendor_.RequestCount(), 0u);
  EXPECT_THAT(events(), IsEmpty());
}

TEST_F(SemanticRouterTest, ConcurrentTurnsShareTheCache) {
  // A handler answers however many requests arrive; a fixed queue would not fit, since the number
  // depends on how the tasks interleave.
  vendor_.Handle(kSemPath, [](const testvendor::RecordedRequest&) {
    return semAnswer(R"(["skill:lint", "skill:notes"])");
  });
  const Catalog catalog = semDeployCatalog();
  std::vector<std::future<RouteDecision>> turns;
  for (int i = 0; i < 6; ++i) {
    // i % 3 gives three texts used twice each, so six turns end up with three cache keys.
    turns.push_back(routeAsync(fmt::format("lint the go files, take {}", i % 3), catalog));
  }
  for (auto& t : turns) {
    const RouteDecision d = t.get();
    ASSERT_EQ(d.Candidates.size(), 2u);
    EXPECT_EQ(d.Candidates[1].Entry.ID, "skill:notes");
  }
  EXPECT_EQ(router_.cacheSize(), 3u);
  // Turns of one text running at once may each have asked the model.
  EXPECT_GE(vendor_.RequestCount(), 3u);
  // The lower bound holds when the second turn of each text finds the first one's answer, the
  // upper when both miss and ask for themselves.
  EXPECT_LE(vendor_.RequestCount(), 6u);
  // Each reply reports the default 900 prompt tokens, so the total must follow the actual number
  // of requests; a count lost between concurrent turns would show here.
  EXPECT_EQ(static_cast<size_t>(router_.Audit.Snapshot().RouterPromptTokens),
            900 * vendor_.RequestCount());
}

}  // namespace
}  // namespace kestovan::capability
