/*
 * Checks lexical capability routing end to end: a user text and a list of entries go in, and the
 * ordered candidates that come out are compared with exact expected rows. Small builders fill in
 * the entries, so a case spells out just the fields it turns on, and decisions are flattened to
 * strings so that order, policy and reason are checked together. The main table runs each case as
 * a short text and again behind a long filler, which takes the text through both search paths.
 * Further tests cover the promotion of built-in skills for delivery, the rendered prompt block,
 * the cut to a limit, and the phrase index against a plain substring search.
 */
#include "capability/route.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capability/phrase_index.h"

namespace kestovan::capability {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Builds a ready skill of source "project", so built-in rules do not apply to it unless a test
// changes Source. The name is not normalised here: routeSkill("deploy", "off") gives the ID
// "skill:deploy" exactly.
Entry routeSkill(std::string name, std::string auto_use, std::vector<std::string> triggers = {},
                 std::vector<std::string> negatives = {}) {
  Entry e;
  // The ID has to be built before the name is moved into e.Name; after the move the parameter no
  // longer holds a usable value.
  e.ID = "skill:" + name;
  e.Kind = "skill";
  e.Name = std::move(name);
  e.Source = "project";
  e.Status = "ready";
  e.AutoUse = std::move(auto_use);
  e.Triggers = std::move(triggers);
  e.NegativeTriggers = std::move(negatives);
  e.ToolName = "run_skill";
  return e;
}

// Builds the entry of one MCP tool, so ("web", "search") gives the ID "mcp-tool:web/search" and
// the Name "web/search". The server name is needed four times, which is why its move into
// ConnectName comes last.
Entry routeMCPTool(std::string server, std::string tool, std::string status = "ready") {
  Entry e;
  e.ID = "mcp-tool:" + server + "/" + tool;
  e.Kind = "mcp-tool";
  e.Name = server + "/" + tool;
  e.Source = server;
  e.Status = std::move(status);
  // Tests e.Status because the status parameter was moved from one line earlier. A ready tool
  // keeps an empty ConnectSource; with any other status it is marked as reachable through "mcp",
  // which the rendering test relies on for its connect hints.
  if (e.Status != "ready") e.ConnectSource = "mcp";
  e.ConnectName = std::move(server);
  return e;
}

// Changes the status alone. Unlike routeMCPTool it leaves ConnectSource as it was, so a test that
// wants a connect hint for a skill has to set that field itself.
Entry withStatus(Entry e, std::string status) {
  e.Status = std::move(status);
  return e;
}

// Flattens a decision to one "id policy: reason" string per candidate, in the decision's own
// order. Comparing the result with a list therefore fails on a wrong order or an extra row as well
// as on a wrong policy.
std::vector<std::string> routeRows(const RouteDecision& d) {
  std::vector<std::string> out;
  for (const RouteCandidate& c : d.Candidates) {
    out.push_back(c.Entry.ID + " " + c.Policy + ": " + c.Reason);
  }
  return out;
}

// The reasons are written out as literals, so the tests pin the exact wording that routing
// produces; rewording one there means changing it here.
constexpr std::string_view kExplicit = "the user explicitly referenced this skill";
constexpr std::string_view kTrigger = "the skill trigger matches the user request";
constexpr std::string_view kExternal = "the task asks for external GitHub/MCP data";
constexpr std::string_view kFresh = "the task appears to need fresh external data";

// Has to produce the same layout as routeRows, since the two strings are compared byte for byte.
std::string routeRow(std::string_view id, std::string_view policy, std::string_view reason) {
  return std::string(id) + " " + std::string(policy) + ": " + std::string(reason);
}

TEST(Route, Rules) {
  // The ids are listed out of order on purpose: the expected a, b, c, d, e shows that candidates
  // are sorted before the cut, which then drops f and g.
  std::vector<Entry> seven;
  for (const char* n : {"g", "c", "a", "e", "b", "f", "d"}) {
    seven.push_back(routeSkill(n, "suggest", {"tidy"}));
  }
  // Six preferred skills are already more than the limit of five, yet all six are expected back.
  // The limit cuts suggestions alone, so s1 to s3 find no room left.
  std::vector<Entry> six_three;
  for (const char* n : {"p1", "p2", "p3", "p4", "p5", "p6"}) {
    six_three.push_back(routeSkill(n, "prefer", {"tidy"}));
  }
  for (const char* n : {"s1", "s2", "s3"}) six_three.push_back(routeSkill(n, "suggest", {"tidy"}));
  // A plain tool and an MCP server. The case that uses them names both in its text, so the empty
  // result it expects comes from their kinds and not from a lack of matching words.
  Entry tool;
  tool.ID = "tool:deploy";
  tool.Kind = "tool";
  tool.Name = "deploy";
  tool.Status = "ready";
  Entry server;
  server.ID = "mcp-server:github";
  server.Kind = "mcp-server";
  server.Name = server.Source = "github";
  server.Status = "configured";

  // want lists the rows in their exact order; an empty want means that no candidate may come back.
  struct Case {
    std::string name;
    std::string text;
    std::vector<Entry> entries;
    std::vector<std::string> want;
  };
  // Several cases differ from a neighbour in one detail. "look at this pr please" routes
  // my-github/list_prs, while "look at this pr" does not, because the match needs the space after
  // "pr" as well. Letter case counts for MCP names: the tool "Search" is given beside "search" and
  // is absent from the expected rows. Rows go by strength first, then by kind, so among the
  // preferred ones "mcp-tool" precedes "skill", and then by id.
  const std::vector<Case> cases = {
      {"slash mention of a skill switched off",
       "run /Deploy now",
       {routeSkill("deploy", "off")},
       {routeRow("skill:deploy", "require", kExplicit)}},
      {"the other explicit forms, in any letter case",
       "Use BUILD Skill; using lint skill; 使用 fmt skill; 用 doc skill; 使用test技能; 用ship技能",
       {routeSkill("build", "off"), routeSkill("lint", "off"), routeSkill("fmt", "off"),
        routeSkill("doc", "off"), routeSkill("test", "off"), routeSkill("ship", "off"),
        routeSkill("other", "off")},
       {routeRow("skill:build", "require", kExplicit), routeRow("skill:doc", "require", kExplicit),
        routeRow("skill:fmt", "require", kExplicit), routeRow("skill:lint", "require", kExplicit),
        routeRow("skill:ship", "require", kExplicit),
        routeRow("skill:test", "require", kExplicit)}},
      {"a negative trigger beats an explicit mention",
       "/deploy but no Rollback",
       {routeSkill("deploy", "prefer", {}, {" rollback "})},
       {}},
      {"a switched-off skill is not routed by its trigger",
       "please deploy",
       {routeSkill("deploy", "off", {"deploy"})},
       {}},
      {"triggers are normalised and route with the skill's policy",
       "Please SHIP IT today",
       {routeSkill("ship", "require", {"  ", " Ship It "}), routeSkill("other", "prefer", {"x y"})},
       {routeRow("skill:ship", "require", kTrigger)}},
      {"seven suggestions: the first five in id order",
       "tidy up",
       seven,
       {routeRow("skill:a", "suggest", kTrigger), routeRow("skill:b", "suggest", kTrigger),
        routeRow("skill:c", "suggest", kTrigger), routeRow("skill:d", "suggest", kTrigger),
        routeRow("skill:e", "suggest", kTrigger)}},
      {"six preferred crowd out every suggestion",
       "tidy up",
       six_three,
       {routeRow("skill:p1", "prefer", kTrigger), routeRow("skill:p2", "prefer", kTrigger),
        routeRow("skill:p3", "prefer", kTrigger), routeRow("skill:p4", "prefer", kTrigger),
        routeRow("skill:p5", "prefer", kTrigger), routeRow("skill:p6", "prefer", kTrigger)}},
      {"disabled entries are never routed; failed, stale and configured ones are",
       "tidy up",
       {withStatus(routeSkill("off", "prefer", {"tidy"}), "disabled"),
        withStatus(routeSkill("failed", "prefer", {"tidy"}), "failed"),
        withStatus(routeSkill("stale", "prefer", {"tidy"}), "stale"),
        withStatus(routeSkill("conf", "prefer", {"tidy"}), "configured")},
       {routeRow("skill:conf", "prefer", kTrigger), routeRow("skill:failed", "prefer", kTrigger),
        routeRow("skill:stale", "prefer", kTrigger)}},
      {"the review skill on a review word",
       "请帮我审查这段代码",
       {routeSkill("review", "suggest"), routeSkill("reviewer", "suggest")},
       {routeRow("skill:review", "prefer", "the user is asking for review or issue inspection")}},
      {"p and r inside longer words are not a pull request",
       "print and improve it",
       {routeMCPTool("my-github", "list_prs")},
       {}},
      {"pr standing alone between spaces is",
       "look at this pr please",
       {routeMCPTool("my-github", "list_prs"), routeMCPTool("GitHub", "list")},
       {routeRow("mcp-tool:my-github/list_prs", "prefer", kExternal)}},
      {"a pr at the very end has no space after it",
       "look at this pr",
       {routeMCPTool("my-github", "list_prs")},
       {}},
      {"an explicit server mention",
       "ask the Docs MCP; mcp wiki; 用 kb mcp",
       {routeMCPTool("docs", "a"), routeMCPTool("wiki", "b"), routeMCPTool("kb", "c"),
        routeMCPTool("other", "d")},
       {routeRow("mcp-tool:docs/a", "prefer", kExternal),
        routeRow("mcp-tool:kb/c", "prefer", kExternal),
        routeRow("mcp-tool:wiki/b", "prefer", kExternal)}},
      {"fresh data for tools named search, fetch or read",
       "what is the LATEST release",
       {routeMCPTool("web", "search"), routeMCPTool("web", "page_fetch"),
        routeMCPTool("web", "Search"), routeMCPTool("fs", "reader", "configured")},
       {routeRow("mcp-tool:fs/reader", "prefer", kFresh),
        routeRow("mcp-tool:web/page_fetch", "prefer", kFresh),
        routeRow("mcp-tool:web/search", "prefer", kFresh)}},
      {"tools and servers are never routed",
       "/deploy with github mcp about the latest issue",
       {tool, server},
       {}},
      {"requires before prefers before suggestions; by kind, then id",
       "/zeta: search the latest tidy",
       {routeSkill("alpha", "suggest", {"tidy"}), routeMCPTool("web", "search"),
        routeSkill("beta", "prefer", {"tidy"}), routeSkill("zeta", "suggest")},
       {routeRow("skill:zeta", "require", kExplicit),
        routeRow("mcp-tool:web/search", "prefer", kFresh),
        routeRow("skill:beta", "prefer", kTrigger), routeRow("skill:alpha", "suggest", kTrigger)}},
      {"a blank text routes nothing", " \u3000\n", {routeSkill("x", "require", {" "})}, {}},
  };
  // Short texts are searched phrase by phrase; long ones through the phrase index. The filler
  // in front makes every text long without matching anything.
  std::string filler;
  while (filler.size() < kPhraseIndexMinBytes) filler += "zq zq zq zq\n";
  // The filler grows in whole 12-byte lines until it reaches the threshold. It ends with a line
  // break, so the case text behind it starts on a fresh line and "/deploy" is not glued to a
  // filler word. The blank-text case changes its meaning here: with the filler in front the text
  // is no longer blank, and the skill's blank trigger must still match nothing.
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, filler + c.text}) {
      // The label follows the size of the text rather than the turn of the loop, so it tells truly
      // which side of the threshold a failing text was on.
      SCOPED_TRACE(c.name + (text.size() >= kPhraseIndexMinBytes ? " (indexed)" : ""));
      const RouteDecision d = Route(text, c.entries);
      EXPECT_THAT(routeRows(d), ElementsAreArray(c.want));
      // Plain Route leaves both flags off; the test of RouteDelivery below expects them on.
      EXPECT_FALSE(d.Delivery);
      EXPECT_FALSE(d.CapabilityProxy);
    }
  }
}

// Rows show just the ID, policy and reason, so this test sets Requires and Description too and
// compares whole entries, which catches a field lost on the way into the candidate.
TEST(Route, CandidateCarriesTheWholeEntry) {
  Entry e = routeSkill("deploy", "prefer", {"deploy"});
  e.Requires = {"tool:x"};
  e.Description = "Ships.";
  const RouteDecision d = Route("deploy", {e});
  // An ASSERT rather than an EXPECT: it ends the test when the count is wrong, before the next
  // line indexes the vector.
  ASSERT_EQ(d.Candidates.size(), 1u);
  EXPECT_EQ(d.Candidates[0].Entry, e);
}

// Follows one built-in skill whose id sorts last through both kinds of routing. In ordinary
// routing one preferred tool and six suggestions compete for five places in total, so a to d stay
// while e and zz-playbook fall out.
TEST(RouteDelivery, PromotesBuiltinSuggestions) {
  Entry builtin = routeSkill("zz-playbook", "suggest", {"tidy"});
  builtin.Source = "builtin";
  std::vector<Entry> entries = {builtin};
  for (const char* n : {"a", "b", "c", "d", "e"}) {
    entries.push_back(routeSkill(n, "suggest", {"tidy"}));
  }
  entries.push_back(routeMCPTool("web", "search", "configured"));

  // Ordinary routing keeps five suggestions and drops the built-in one (last by id).
  EXPECT_THAT(routeRows(Route("tidy the latest", entries)),
              ElementsAre(routeRow("mcp-tool:web/search", "prefer", kFresh),
                          routeRow("skill:a", "suggest", kTrigger),
                          routeRow("skill:b", "suggest", kTrigger),
                          routeRow("skill:c", "suggest", kTrigger),
                          routeRow("skill:d", "suggest", kTrigger)));

  // Promotion has to come before the cut, or zz-playbook would already be gone. Once it is
  // "prefer", two preferred candidates fill two of the five places and leave three for a, b and c.
  // Its reason keeps the trigger text and has the delivery note appended.
  const RouteDecision d = RouteDelivery("tidy the latest", entries);
  EXPECT_TRUE(d.Delivery);
  EXPECT_TRUE(d.CapabilityProxy);
  EXPECT_THAT(
      routeRows(d),
      ElementsAre(routeRow("mcp-tool:web/search", "prefer", kFresh),
                  routeRow("skill:zz-playbook", "prefer",
                           std::string(kTrigger) + "; Delivery prefers matched built-in playbooks"),
                  routeRow("skill:a", "suggest", kTrigger),
                  routeRow("skill:b", "suggest", kTrigger),
                  routeRow("skill:c", "suggest", kTrigger)));

  // Only suggested built-in skills are promoted.
  RouteDecision mixed;
  // Source is "builtin" but the kind is an MCP tool, so its "suggest" must stay: promotion looks
  // at the kind as well as the source.
  Entry builtin_tool = routeMCPTool("web", "fetch");
  builtin_tool.Source = "builtin";
  // The second candidate has an empty policy and is missing from the expected result, so
  // PromoteDelivery also filters out what is not to be routed.
  mixed.Candidates = {{builtin_tool, "suggest", "r"}, {routeSkill("x", "off"), "", "dropped"}};
  EXPECT_THAT(routeRows(PromoteDelivery(mixed)), ElementsAre("mcp-tool:web/fetch suggest: r"));
}

// Renders the same eight candidates under three settings of the two flags, so the differences
// between the expected blocks come from the flags alone.
TEST(RouteRender, Blocks) {
  // The two skills share source, policy, status and reason. Ordinary rendering labels them by
  // source, which makes their lines identical, and one "source:skills" line is expected for both;
  // delivery labels them by id and keeps two.
  Entry conf_a = withStatus(routeSkill("a", "suggest"), "configured");
  conf_a.ConnectSource = "skills";
  Entry conf_b = withStatus(routeSkill("b", "suggest"), "configured");
  conf_b.ConnectSource = "skills";
  Entry server;
  server.ID = "mcp-server:docs";
  server.Kind = "mcp-server";
  server.Status = "failed";
  server.ConnectSource = "mcp";
  server.ConnectName = "docs";
  // An empty status is rendered like "ready": no "(status=...)" part and no connect hint.
  Entry no_status = routeSkill("bare", "suggest");
  no_status.Status = "";
  // The order is deliberately not sorted by policy, since rendering is expected to keep the order
  // it is given. The two tools of server "web" both become "source:mcp/web" in the ordinary block,
  // yet both lines stay because their reasons and statuses differ. The name with quotes and a tab
  // appears raw in the label but escaped inside the quoted capability_id.
  const std::vector<RouteCandidate> candidates = {
      {routeSkill("deploy", "require"), "require", "explicit"},
      {conf_a, "suggest", "same"},
      {conf_b, "suggest", "same"},
      {routeMCPTool("web", "search", "configured"), "prefer", "fresh"},
      {routeMCPTool("gh", "list"), "prefer", "gh"},
      {server, "prefer", "srv"},
      {routeMCPTool("web", "say \"hi\"\t", "stale"), "prefer", "q"},
      {no_status, "suggest", "n"}};
  const std::string head =
      "<capability-route version=\"1\">\nRelevant capabilities for this turn:\n";
  const std::string tail =
      "Policy: suggest means consider it; prefer means use it unless clearly unnecessary; require "
      "means call it or report a host-proven unavailable state. Do not treat planner claims about "
      "tool unavailability as facts.\n</capability-route>";
  // Both tails continue right after the closing quote of capability_id. A tool call also takes
  // arguments, whereas a server call has none and is there to connect and list the tools.
  const std::string call_tool =
      ", arguments={...}) — it connects the server on demand after approval";
  const std::string call_server =
      ") to connect it (after approval) and list its tools, then call a listed mcp-tool id";

  // The MCP lines wherever the capability proxy reaches them.
  const std::string via_proxy =
      "- mcp-tool:web/search prefer: fresh (status=configured); call "
      "use_capability(action=\"call\", capability_id=\"mcp-tool:web/search\"" +
      call_tool +
      "\n"
      "- mcp-tool:gh/list prefer: gh\n"
      "- mcp-server:docs prefer: srv (status=failed); call use_capability(action=\"call\", "
      "capability_id=\"mcp-server:docs\"" +
      call_server +
      "\n"
      "- mcp-tool:web/say \"hi\"\t prefer: q (status=stale); call use_capability(action=\"call\", "
      "capability_id=\"mcp-tool:web/say \\\"hi\\\"\\t\"" +
      call_tool + "\n";
  struct Case {
    std::string name;
    bool delivery, proxy;
    std::string want;
  };
  // Delivery sends MCP entries through use_capability even with the proxy flag off, as the third
  // case shows. The proxy flag alone changes the MCP lines and leaves the skills with their
  // connect_tool_source hint.
  const std::vector<Case> cases = {
      {"ordinary: entries to connect are labelled by their source", false, false,
       "- skill:deploy require: explicit\n"
       "- source:skills suggest: same (status=configured); first call connect_tool_source with "
       "source=\"skills\"\n"
       "- source:mcp/web prefer: fresh (status=configured); first call connect_tool_source with "
       "source=\"mcp\" name=\"web\"\n"
       "- mcp-tool:gh/list prefer: gh\n"
       "- source:mcp/docs prefer: srv (status=failed); first call connect_tool_source with "
       "source=\"mcp\" name=\"docs\"\n"
       "- source:mcp/web prefer: q (status=stale); first call connect_tool_source with "
       "source=\"mcp\" name=\"web\"\n"
       "- skill:bare suggest: n\n"},
      {"ordinary with the capability proxy: MCP entries by id through use_capability", false, true,
       "- skill:deploy require: explicit\n"
       "- source:skills suggest: same (status=configured); first call connect_tool_source with "
       "source=\"skills\"\n" +
           via_proxy + "- skill:bare suggest: n\n"},
      {"delivery: ids everywhere, no connect hints", true, false,
       "- skill:deploy require: explicit\n"
       "- skill:a suggest: same (status=configured)\n"
       "- skill:b suggest: same (status=configured)\n" +
           via_proxy + "- skill:bare suggest: n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RenderTransientBlock(RouteDecision{candidates, c.delivery, c.proxy}),
              head + c.want + tail);
  }
  // With no candidates the result is an empty string, without even the head and tail, whatever the
  // flags say. The next check reaches the same result from a blank text.
  EXPECT_EQ(RenderTransientBlock(RouteDecision{{}, true, true}), "");
  EXPECT_EQ(RenderTransientBlock(Route("   ", {routeSkill("x", "require", {"x"})})), "");
}

// The required and the preferred candidate take two of the five places, so three suggestions fit
// and s4 is dropped. Within a group the input order is kept, while p moves ahead of s1, which came
// before it. The policies "off" and "" do not survive at all.
TEST(RouteLimit, KeepsRequiredAndPreferredThenSuggestions) {
  // Fills in the ID and the policy and leaves the rest at its defaults, since the expected result
  // depends on nothing else.
  auto cand = [](std::string id, std::string policy) {
    RouteCandidate c;
    c.Entry.ID = std::move(id);
    c.Policy = std::move(policy);
    return c;
  };
  std::vector<RouteCandidate> in = {
      cand("r", "require"),  cand("s1", "suggest"), cand("x", "off"),      cand("p", "prefer"),
      cand("s2", "suggest"), cand("s3", "suggest"), cand("s4", "suggest"), cand("e", "")};
  std::vector<std::string> ids;
  for (const auto& c : limitRouteCandidates(in)) ids.push_back(c.Entry.ID);
  EXPECT_THAT(ids, ElementsAre("r", "p", "s1", "s2", "s3"));
  EXPECT_THAT(limitRouteCandidates({}), IsEmpty());
  EXPECT_EQ(rank("require"), 3);
  EXPECT_EQ(rank("off"), 0);
}

// The index must answer exactly as a direct search would, for registered phrases that overlap,
// nest and share suffixes, and for phrases it never saw.
TEST(RoutePhraseIndex, AgreesWithDirectSearch) {
  // Chosen to end at the same place or sit inside one another: in "aaaab" the phrases "aaab",
  // "aab", "ab" and "b" all end on the last byte, and "ushers" holds "she", "he" and "hers". The
  // last two entries are not valid UTF-8, so matching has to work on bytes and not on characters.
  const std::vector<std::string> phrases = {
      "he", "she",  "his", "hers", "ushers",   "use x skill", "x",    "use", "sers", "aab",
      "ab", "aaab", "b",   "审查", "代码审查", "查",          " pr ", "pr",  "\xff", "e\xe5"};
  const std::vector<std::string> texts = {
      "ushers",     "aaaab",           "a pr that is not a prize",
      "请审查代码", "use x skill now", "",
      "hishershe",  "\xff\xfe",        "qqqq",
      "use"};
  // Adds phrases that were never registered. Some of them do occur, such as "aaaa" in "aaaab", so
  // contains must not answer false just because a phrase is unknown. The empty phrase counts as
  // found in every text, the empty one included, as string::find has it.
  std::vector<std::string> asked = phrases;
  for (const char* p : {"", "sh", "abx", "aaaa", "代码", "unseen"}) asked.push_back(p);
  for (const std::string& text : texts) {
    // Each text gets a fresh index, filled first, scanned next and queried last, so no result can
    // carry over from the text before.
    phraseIndex idx;
    for (const std::string& p : phrases) idx.add(p);
    idx.scan(text);
    for (const std::string& p : asked) {
      EXPECT_EQ(idx.contains(p), text.find(p) != std::string::npos) << text << " / " << p;
    }
  }
}

}  // namespace
}  // namespace kestovan::capability
