// The tool sets of subagents and the planner: pattern expansion, depth rules, the two execution
// filters, the capability proxy handed to children and its list filter.
#include "agent/registries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A tool with every ability the registries consult; a blank server means no MCP metadata.
struct regToolSpec {
  // The defaults describe a plain local reader, so a test row spells out only what differs from
  // it, as {.read_only = false} does for a writer.
  bool read_only = true;
  std::string server;
  std::string raw = "raw";
  bool authorized = false;
  bool destructive = false;
  bool host_mutation = false;
};

// Each fake implements all four ability interfaces, so having MCPMetadata tells nothing by itself.
// The "read_file" row passes the strict filter only because a blank server name counts as no MCP
// tool; otherwise its unset authorisation would drop it.
class regFakeTool final : public tool::testing::FakeTool,
                          public tool::MCPMetadata,
                          public tool::MCPServerAuthorization,
                          public tool::MCPAnnotations,
                          public tool::ReadOnlyExecutionHostMutationHint {
 public:
  // Reading spec.read_only next to the move is fine: the base is initialised before spec_, so spec
  // is still whole at that point.
  regFakeTool(std::string name, regToolSpec spec)
      : FakeTool(std::move(name), spec.read_only), spec_(std::move(spec)) {}
  std::string MCPRawToolName() const override { return spec_.server.empty() ? "" : spec_.raw; }
  std::string MCPServerName() const override { return spec_.server; }
  bool MCPServerAuthorized() const override { return spec_.authorized; }
  bool MCPDestructiveHint() const override { return spec_.destructive; }
  bool ReadOnlyExecutionHostMutation() const override { return spec_.host_mutation; }

 private:
  regToolSpec spec_;
};

tool::ToolPtr regTool(std::string name, regToolSpec spec = {}) {
  return std::make_shared<regFakeTool>(std::move(name), std::move(spec));
}

// The order of tools matters, since the tests compare resulting names in sequence.
std::shared_ptr<tool::Registry> regOf(const std::vector<tool::ToolPtr>& tools) {
  auto r = tool::NewRegistry();
  for (const auto& t : tools) r->Add(t);
  return r;
}

TEST(RegistriesTest, ExpandToolPatterns) {
  // "read_skill" stands after "grep" so that registry order and entry order give different
  // answers, and "[x]" is there to be reached by an escaped pattern.
  auto reg = regOf({regTool("read_file"), regTool("grep"), regTool("read_skill"),
                    regTool("lsp_hover"), regTool("lsp_refs"), regTool("[x]")});
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
  // Entries are not trimmed, so " grep" and "grep" count as two. "gr?" spans three characters and
  // misses "grep", while "gre?" spans four and finds it. The malformed entries still hold a
  // pattern character, so they yield nothing instead of being kept as written.
  const Case cases[] = {
      {"star keeps registry order", {"lsp_*"}, {"lsp_hover", "lsp_refs"}},
      {"plain entries kept as written, present or not",
       {" grep", "missing", "grep"},
       {" grep", "missing", "grep"}},
      {"first occurrence wins across plain and pattern",
       {"read_skill", "read_*", "grep"},
       {"read_skill", "read_file", "grep"}},
      {"question mark is one character", {"gre?", "gr?"}, {"grep"}},
      {"classes with negation and ranges", {"[^r]rep", "lsp_[h-i]over"}, {"grep", "lsp_hover"}},
      {"escaped bracket matches a literal bracket", {"\\[x\\]"}, {"[x]"}},
      {"malformed pattern matches nothing", {"read_[", "lsp_[a-", "*\\"}, {}},
      {"a lone star matches every name",
       {"*"},
       {"read_file", "grep", "read_skill", "lsp_hover", "lsp_refs", "[x]"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(expandToolPatterns(reg.get(), c.entries), ElementsAreArray(c.want)) << c.name;
  }
  // Without a registry even a plain entry is dropped, although with one it would be kept unseen.
  EXPECT_THAT(expandToolPatterns(nullptr, {"grep"}), IsEmpty());
}

TEST(RegistriesTest, ExecutionFilters) {
  // Each tool with whether the planner and a strict read-only run keep it.
  struct Row {
    tool::ToolPtr tool;
    bool planner;
    bool strict;
  };
  // Two rows separate the filters' MCP rules. The planner goes by the "mcp__" prefix, so it drops
  // "mcp__docs__search" yet keeps "docs_search_unauth"; the strict run goes by server
  // authorisation and decides both the other way round.
  const Row rows[] = {
      {regTool("read_file"), true, true},
      {regTool("write_file", {.read_only = false}), false, false},
      {regTool("use_capability", {.read_only = false}), true, false},
      {regTool("mcp__docs__search", {.server = "docs", .authorized = true}), false, true},
      {regTool("mcp__docs__drop", {.server = "docs", .authorized = true, .destructive = true}),
       false, false},
      {regTool("docs_search_unauth", {.server = "docs"}), true, false},
      {regTool("destructive_local", {.destructive = true}), false, false},
      {regTool("install_thing", {.host_mutation = true}), false, false},
      {regTool("mcp_start_reader", {.server = "docs", .authorized = true, .host_mutation = true}),
       false, true},
      {regTool("mcp_start_unauth", {.server = "docs", .host_mutation = true}), false, false},
  };
  // Expected names are collected in row order, so the comparison also checks that both filters
  // preserve the order of the source.
  std::vector<tool::ToolPtr> tools;
  std::vector<std::string> want_planner, want_strict;
  for (const Row& r : rows) {
    tools.push_back(r.tool);
    if (r.planner) want_planner.push_back(r.tool->Name());
    if (r.strict) want_strict.push_back(r.tool->Name());
  }
  auto reg = regOf(tools);
  EXPECT_THAT(plannerExecutionRegistry(reg.get())->Names(), ElementsAreArray(want_planner));
  EXPECT_THAT(strictReadOnlyExecutionRegistry(reg.get())->Names(), ElementsAreArray(want_strict));
  EXPECT_EQ(reg->Len(), std::size(rows));  // the source is left alone
  // An absent source must give an empty registry, not a null pointer, as the result is
  // dereferenced at once.
  EXPECT_EQ(plannerExecutionRegistry(nullptr)->Len(), 0u);
  EXPECT_EQ(strictReadOnlyExecutionRegistry(nullptr)->Len(), 0u);
}

}  // namespace
}  // namespace kestovan::agent
