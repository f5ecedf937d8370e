/*
 * Checks how a plugin skill's tool names are bound, when an invocation is refused, and what text
 * reaches the model. The builders give bindings and a skill with fixed fields, and the expected
 * strings are spelled out from those. The table runs bindAllowedTools alone; the Prepare tests go
 * through a Store and count the calls of its binding callback, because a prepared copy must not be
 * bound a second time. The validation test reconfigures one store step by step, so its blocks
 * depend on their order.
 */
#include "skill/invocation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "skill/store.h"

namespace kestovan::skill {
namespace {

using Names = std::vector<std::string>;

// Derives the callable name and the capability identifier from server and raw name: "docs" and
// "search" give "mcp__docs__search" and "mcp-tool:docs/search". Two servers with the same raw name
// therefore share the short name but differ in both derived names.
tool::MCPBinding invocationTestBinding(std::string server, std::string raw,
                                       std::string package = "acme") {
  tool::MCPBinding b;
  b.Package = std::move(package);
  b.Server = server;
  b.RawName = raw;
  b.VisibleName = raw;
  b.CallableName = "mcp__" + server + "__" + raw;
  b.CapabilityID = "mcp-tool:" + server + "/" + raw;
  return b;
}

// A store that finds nothing: the invocation operations need no discovery.
std::shared_ptr<Store> invocationTestStore() {
  Options opts;
  opts.DisableDiscovery = true;
  return New(opts);
}

// The body ends in a mix of blanks, a tab and CR LF, so that a test can tell whether Prepare trims
// it before adding its section or leaves it as it was.
Skill invocationTestPluginSkill() {
  Skill s;
  s.Name = "lint";
  s.Description = "Lint the code";
  s.Body = "Run the linter.\n \t\r\n";
  s.Scope = std::string(kScopeCustom);
  s.Path = "/plugins/acme/skills/lint/SKILL.md";
  s.Plugin = "acme";
  s.RunAs = std::string(kRunAsSubagent);
  s.AllowedTools = {"search"};
  return s;
}

// Counts occurrences, overlapping ones too, since the search goes on one character after each hit
// rather than after the whole match.
size_t invocationTestCount(const std::string& text, std::string_view what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(InvocationBind, AllowedToolsTable) {
  // Two bindings share the server "docs" and two share the raw name "search". With docs_search and
  // web_search both present "search" is ambiguous, while "mcp-tool:docs/search" still names one
  // binding.
  const tool::MCPBinding docs_search = invocationTestBinding("docs", "search");
  const tool::MCPBinding docs_fetch = invocationTestBinding("docs", "fetch");
  const tool::MCPBinding web_search = invocationTestBinding("web", "search");
  struct row {
    const char* label;
    Names allowed;
    std::vector<tool::MCPBinding> bindings;
    Names want;
  };
  // Lists are compared as vectors, so order counts. In the row with repeats, "search" already
  // yields the callable name and the identifier; "mcp__docs__search" then resolves to the same
  // pair and adds nothing. In "mcp__[dw]?b__search" the class takes "w" and "?" takes "e", which
  // reaches "web"; "docs" has no "b" in third place, so it is left out.
  const row rows[] = {
      {"empty list stays empty", {}, {docs_search}, {}},
      {"short name of one binding",
       {"search"},
       {docs_search},
       {"mcp__docs__search", "mcp-tool:docs/search"}},
      {"capability id is an alias",
       {"mcp-tool:docs/search"},
       {docs_search, docs_fetch},
       {"mcp__docs__search", "mcp-tool:docs/search"}},
      {"Claude-style plugin name",
       {"mcp__plugin_acme_docs__fetch"},
       {docs_search, docs_fetch},
       {"mcp__docs__fetch", "mcp-tool:docs/fetch"}},
      {"no binding keeps the entry", {"grep", "search"}, {docs_fetch}, {"grep", "search"}},
      {"two bindings keep the entry", {"search"}, {docs_search, web_search}, {"search"}},
      {"repeats and empty entries dropped",
       {"search", "", "mcp__docs__search", "grep", "grep"},
       {docs_search},
       {"mcp__docs__search", "mcp-tool:docs/search", "grep"}},
      // The pattern matches both callable names itself: only the capability ids are added, in
      // byte order of the callable names.
      {"pattern over callable names",
       {"mcp__docs__*"},
       {docs_search, docs_fetch, web_search},
       {"mcp__docs__*", "mcp-tool:docs/fetch", "mcp-tool:docs/search"}},
      // Matched through the server/tool alias only: the callable name is added too.
      {"pattern over another alias",
       {"docs/*"},
       {web_search, docs_search, docs_fetch},
       {"docs/*", "mcp__docs__fetch", "mcp-tool:docs/fetch", "mcp__docs__search",
        "mcp-tool:docs/search"}},
      {"star matches use_capability: no capability ids", {"*"}, {docs_search, web_search}, {"*"}},
      {"question mark and class",
       {"mcp__[dw]?b__search"},
       {docs_search, web_search},
       {"mcp__[dw]?b__search", "mcp-tool:web/search"}},
      {"malformed pattern matches nothing",
       {"mcp__docs__[", "["},
       {docs_search},
       {"mcp__docs__[", "["}},
  };
  for (const row& r : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the label tells
    // which row failed.
    EXPECT_EQ(bindAllowedTools(r.allowed, r.bindings), r.want) << r.label;
  }
}

TEST(InvocationPrepare, BindsPluginSkillsOnce) {
  auto store = invocationTestStore();
  std::vector<std::string> asked;
  store->ConfigureToolBindings([&](const Skill& s) {
    asked.push_back(s.Name);
    // Two bindings that must leave no trace: one without a callable name, and one repeating the
    // callable name of "docs/search" under another identifier. Were the repeat counted as a second
    // binding, "search" would name two and stay unbound.
    tool::MCPBinding unnamed = invocationTestBinding("docs", "hidden");
    unnamed.CallableName.clear();
    tool::MCPBinding again = invocationTestBinding("docs", "search");
    again.CapabilityID = "mcp-tool:docs/search-copy";
    return std::vector<tool::MCPBinding>{invocationTestBinding("docs", "search"), unnamed, again};
  });
  const Skill original = invocationTestPluginSkill();
  const Skill prepared = store->Prepare(original);

  EXPECT_EQ(asked, Names{"lint"});
  EXPECT_EQ(original, invocationTestPluginSkill()) << "the argument is never changed";
  // Only the first binding's identifier appears; "mcp-tool:docs/search-copy" is dropped along with
  // its repeated callable name.
  EXPECT_EQ(prepared.AllowedTools, (Names{"mcp__docs__search", "mcp-tool:docs/search"}));
  // The body's trailing blanks are gone before the section starts, and the last bullet ends
  // without a line feed.
  EXPECT_EQ(prepared.Body,
            "Run the linter.\n\n## Runtime MCP tool bindings\n\n"
            "These host-generated bindings are authoritative for this invocation. Use the exact "
            "direct name below; if only `use_capability` is available, use the stable capability "
            "ID. Short or Claude-style MCP names in this skill refer to these bindings.\n"
            "\n- `docs/search` \u2192 `mcp__docs__search` (capability `mcp-tool:docs/search`)");

  // A prepared copy is never bound again, by Prepare or by Render.
  EXPECT_EQ(store->Prepare(prepared), prepared);
  // Read before the next line renders the unprepared original, which needs bindings again and may
  // ask the callback once more.
  EXPECT_EQ(asked.size(), 1u);
  const std::string rendered = store->Render(original, "go");
  EXPECT_EQ(rendered, Render(prepared, "go"));
  // Rendering the prepared copy must not append the section a second time, hence one heading and
  // not two.
  EXPECT_EQ(invocationTestCount(store->Render(prepared, ""), "## Runtime MCP tool bindings"), 1u);
}

TEST(InvocationPrepare, LeavesSkillsWithoutBindingsAlone) {
  auto store = invocationTestStore();
  Skill project = invocationTestPluginSkill();
  // A blank plugin name counts as no plugin, so the callback is not even asked for this skill.
  project.Plugin = " ";
  // No callback yet: even a plugin skill stays as it is.
  EXPECT_EQ(store->Prepare(invocationTestPluginSkill()), invocationTestPluginSkill());

  int calls = 0;
  // Captured by reference, so clearing it later changes what the configured callback returns
  // without configuring the store again.
  std::vector<tool::MCPBinding> answer = {invocationTestBinding("docs", "search")};
  store->ConfigureToolBindings([&](const Skill&) {
    ++calls;
    return answer;
  });
  EXPECT_EQ(store->Prepare(project), project) << "a skill of no plugin is never bound";
  EXPECT_EQ(calls, 0);
  answer.clear();
  // An empty answer leaves the whole skill equal to the original, the trailing blanks of its body
  // included: no bindings means no section and no trimming.
  EXPECT_EQ(store->Prepare(invocationTestPluginSkill()), invocationTestPluginSkill());
  EXPECT_EQ(calls, 1);
}

TEST(InvocationValidate, ProfileThenRequirements) {
  auto store = invocationTestStore();
  Skill s = invocationTestPluginSkill();
  s.Profiles = {"delivery", "balanced"};
  s.Requires = {"cap.a", "cap.b"};
  // An empty base::Error tests as false, so EXPECT_FALSE here means the invocation is allowed.
  EXPECT_FALSE(store->ValidateInvocation(s)) << "no profile and no readiness callback";

  std::vector<std::string> asked;
  // The profile is given in capitals and comes back as "economy" in the message, so its letter
  // case must not matter. The callback answers with the capabilities that are not ready, not with
  // the ready ones.
  store->ConfigureInvocationPolicy("ECONOMY", [&](const std::vector<std::string>& caps) {
    asked = caps;
    return std::vector<std::string>{"cap.b"};
  });
  base::Error err = store->ValidateInvocation(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvocationUnavailable));
  EXPECT_EQ(err.Message(),
            "skill invocation unavailable: skill \"lint\" is unavailable in the economy profile "
            "(allowed profiles: delivery, balanced)");
  EXPECT_TRUE(asked.empty()) << "the profile refusal comes first";

  // With the profile now matching, validation gets as far as the requirements. The callback
  // receives both capabilities in one call, and the message names just the one it returned.
  s.Profiles = {"economy"};
  err = store->ValidateInvocation(s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrInvocationUnavailable));
  EXPECT_EQ(
      err.Message(),
      "skill invocation unavailable: skill \"lint\" requires unavailable capabilities: cap.b");
  EXPECT_EQ(asked, (Names{"cap.a", "cap.b"}));

  store->ConfigureInvocationPolicy("economy", {});
  EXPECT_FALSE(store->ValidateInvocation(s)) << "without a readiness callback nothing is checked";
  // An empty profile list restricts nothing, and an empty answer from the callback means that
  // everything required is ready.
  s.Profiles.clear();
  store->ConfigureInvocationPolicy(
      "economy", [](const std::vector<std::string>&) { return std::vector<std::string>{}; });
  EXPECT_FALSE(store->ValidateInvocation(s));
}

TEST(InvocationRender, TextAndPin) {
  Skill s;
  s.Name = "fixer";
  s.Description = "Fixes things";
  s.Scope = std::string(kScopeProject);
  s.Path = "/work/repo/.kestovan/skills/fixer/SKILL.md";
  s.Body = "Do the fix.";
  EXPECT_EQ(Render(s, "now"),
            "# Skill: fixer\n> Fixes things\n(scope: project \u00b7 "
            "/work/repo/.kestovan/skills/fixer/SKILL.md)\n\nDo the fix.\n\nArguments: now");
  // Without a description the quote line disappears altogether, and empty arguments leave the text
  // ending with the body. The path "(builtin)" keeps its own parentheses inside those of the scope
  // line.
  s.Description.clear();
  s.Path = "(builtin)";
  s.Scope = std::string(kScopeBuiltin);
  EXPECT_EQ(Render(s, ""), "# Skill: fixer\n(scope: builtin \u00b7 (builtin))\n\nDo the fix.");
  EXPECT_EQ(renderInline(s, ""), "<skill-pin name=\"fixer\">\n" + Render(s, "") + "\n</skill-pin>");
  // The quoted name keeps the accented letter as it is, while the quote and the backslash each
  // gain a backslash in front.
  s.Name = "r\u00e9\"s\\";
  EXPECT_TRUE(renderInline(s, "").starts_with("<skill-pin name=\"r\u00e9\\\"s\\\\\">\n"))
      << renderInline(s, "");
}

}  // namespace
}  // namespace kestovan::skill
