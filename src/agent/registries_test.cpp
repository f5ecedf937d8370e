// The tool sets of subagents and the planner: pattern expansion, depth rules, the two execution
// filters, the capability proxy handed to children and its list filter.
#include "agent/registries.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/capproxy.h"
#include "agent/capruntime.h"
#include "agent/subagentshell.h"
#include "base/json.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A tool with every ability the registries consult; a blank server means no MCP metadata.
struct regToolSpec {
  bool read_only = true;
  std::string server;
  std::string raw = "raw";
  bool authorized = false;
  bool destructive = false;
  bool host_mutation = false;
};

class regFakeTool final : public tool::testing::FakeTool,
                          public tool::MCPMetadata,
                          public tool::MCPServerAuthorization,
                          public tool::MCPAnnotations,
                          public tool::ReadOnlyExecutionHostMutationHint {
 public:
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

std::shared_ptr<tool::Registry> regOf(const std::vector<tool::ToolPtr>& tools) {
  auto r = tool::NewRegistry();
  for (const auto& t : tools) r->Add(t);
  return r;
}

TEST(RegistriesTest, ExpandToolPatterns) {
  auto reg = regOf({regTool("read_file"), regTool("grep"), regTool("read_skill"),
                    regTool("lsp_hover"), regTool("lsp_refs"), regTool("[x]")});
  struct Case {
    std::string name;
    std::vector<std::string> entries;
    std::vector<std::string> want;
  };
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
  EXPECT_THAT(expandToolPatterns(nullptr, {"grep"}), IsEmpty());
}

TEST(RegistriesTest, ExecutionFilters) {
  // Each tool with whether the planner and a strict read-only run keep it.
  struct Row {
    tool::ToolPtr tool;
    bool planner;
    bool strict;
  };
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
  EXPECT_EQ(plannerExecutionRegistry(nullptr)->Len(), 0u);
  EXPECT_EQ(strictReadOnlyExecutionRegistry(nullptr)->Len(), 0u);
}

// A parent registry holding every tool the depth and kind rules name, plus ordinary tools.
std::shared_ptr<tool::Registry> regParent(tool::ToolPtr proxy = nullptr) {
  std::vector<tool::ToolPtr> tools = {
      regTool("read_file"),
      regTool("write_file", {.read_only = false}),
      regTool("bash", {.read_only = false}),
      regTool("mcp__S__search", {.server = "S", .raw = "search", .authorized = true}),
      regTool("docs_lookup", {.server = "D", .raw = "lookup", .authorized = true}),
      regTool("read_skill"),
      regTool("connect_tool_source"),
  };
  for (const auto* list :
       {&spawningToolNames, &fanOutToolNames, &backgroundJobToolNames, &interactiveToolNames}) {
    for (const std::string& name : *list) tools.push_back(regTool(name));
  }
  auto reg = regOf(tools);
  if (proxy) reg->Add(proxy);
  return reg;
}

bool regHas(const tool::Registry& r, std::string_view name) { return r.Get(name) != nullptr; }

TEST(RegistriesTest, ChildToolSetsByKindAndDepth) {
  auto parent = regParent();
  struct Case {
    std::string name;
    bool read_only;
    int depth, limit;
    std::vector<std::string> present, absent;
  };
  const std::vector<std::string> never = {"parallel_tasks", "fleet",         "install_skill",
                                          "install_source", "wait",          "bash_output",
                                          "kill_shell",     "mcp__S__search"};
  const Case cases[] = {
      {"writer below the limit keeps spawners and interactive tools",
       false,
       1,
       2,
       {"task", "run_skill", "read_only_task", "ask", "todo_write", "read_skill", "write_file",
        "docs_lookup", "connect_tool_source", "complete_step"},
       {}},
      {"writer at the limit loses every spawner",
       false,
       2,
       2,
       {"ask", "write_file"},
       spawningToolNames},
      {"limit 0 counts as 1", false, 1, 0, {"read_file"}, {"task", "read_only_task"}},
      {"read-only below the limit keeps the read-only spawners",
       true,
       1,
       2,
       {"read_only_task", "read_only_skill", "read_file", "read_skill"},
       {"task", "run_skill", "explore", "research", "review", "security_review", "write_file",
        "docs_lookup", "ask", "todo_write", "complete_step", "slash_command",
        "connect_tool_source"}},
      {"read-only at the limit loses every spawner", true, 2, 2, {"read_file"}, spawningToolNames},
      {"read-only with a negative limit", true, 1, -3, {}, {"read_only_task"}},
  };
  for (const Case& c : cases) {
    auto child = c.read_only ? ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {},
                                                                               c.depth, c.limit, {})
                             : SubagentToolRegistryForDepthWithRuntime(parent.get(), {}, c.depth,
                                                                       c.limit, {});
    for (const auto& n : c.present) EXPECT_TRUE(regHas(*child, n)) << c.name << ": " << n;
    for (const auto& n : c.absent) EXPECT_FALSE(regHas(*child, n)) << c.name << ": " << n;
    for (const auto& n : never) EXPECT_FALSE(regHas(*child, n)) << c.name << ": " << n;
  }
  EXPECT_EQ(parent->Get("bash")->Name(), "bash");
  EXPECT_EQ(SubagentToolRegistryForDepthWithRuntime(nullptr, {}, 1, 2, {})->Len(), 0u);
  EXPECT_EQ(ReadOnlySubagentToolRegistryForDepthWithRuntime(nullptr, {}, 1, 2, {})->Len(), 0u);
}

TEST(RegistriesTest, ChildShellsWrapTheParentShellInPlace) {
  auto parent = regParent();
  const tool::ToolPtr bash = parent->Get("bash");
  auto writer =
      SubagentToolRegistryForDepthWithRuntime(parent.get(), {"read_file", "bash", "ask"}, 1, 2, {});
  EXPECT_THAT(writer->Names(), ElementsAre("read_file", "bash", "ask"));
  auto* fg = dynamic_cast<foregroundOnlyBash*>(writer->Get("bash").get());
  ASSERT_NE(fg, nullptr);
  EXPECT_EQ(fg->Inner(), bash);
  EXPECT_FALSE(fg->ReadOnly());
  auto bg = fg->Execute(base::Background(), R"({"command":"true","run_in_background":true})");
  ASSERT_FALSE(bg);
  EXPECT_EQ(bg.error().Message(), kSubagentBackgroundBashErr);

  // The read-only shell is offered although the parent's shell is not read-only.
  auto reader = ReadOnlySubagentToolRegistryForDepthWithRuntime(parent.get(), {}, 1, 2, {});
  auto* ro = dynamic_cast<readOnlyBash*>(reader->Get("bash").get());
  ASSERT_NE(ro, nullptr);
  EXPECT_EQ(ro->Inner(), bash);

  // Children of children: one wrapper around the original shell, never two.
  const auto shell_of = [](const std::shared_ptr<tool::Registry>& from, bool read_only) {
    auto r = read_only ? ReadOnlySubagentToolRegistryForDepthWithRuntime(from.get(), {}, 2, 3, {})
                       : SubagentToolRegistryForDepthWithRuntime(from.get(), {}, 2, 3, {});
    return r->Get("bash");
  };
  EXPECT_EQ(shell_of(writer, false), writer->Get("bash"));
  EXPECT_EQ(shell_of(reader, true), reader->Get("bash"));
  EXPECT_EQ(shell_of(reader, false), reader->Get("bash"));  // stays read-only
  tool::ToolPtr nested = shell_of(writer, true);
  ASSERT_NE(dynamic_cast<readOnlyBash*>(nested.get()), nullptr);
  EXPECT_EQ(unwrapSubagentBash(nested), bash);
  EXPECT_EQ(nested->Description(), ro->Description());
}

TEST(RegistriesTest, AllowedListsWithPatternsAndCapabilityIDs) {
  auto parent = regOf({regTool("lsp_refs"), regTool("read_file"), regTool("lsp_hover"),
                       regTool("write_file", {.read_only = false})});
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"lsp_*"}, {"lsp_refs", "lsp_hover"}},
      {{"write_file", "missing", "lsp_h*"}, {"write_file", "lsp_hover"}},
      {{"mcp-tool:S/search", "mcp-server:S", "read_file"}, {"read_file"}},
      {{" read_file"}, {}},  // entries are names as written
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SubagentToolRegistryForDepthWithRuntime(parent.get(), c.allowed, 1, 2, {})->Names(),
                ElementsAreArray(c.want));
  }
  EXPECT_THAT(FilterRegistry(parent.get(), {}, {"read_file"})->Names(),
              ElementsAre("lsp_refs", "lsp_hover", "write_file"));
}

TEST(RegistriesTest, CapabilityIDsAndAllowlist) {
  EXPECT_EQ(validMCPServerCapabilityID("mcp-server: gh "), "gh");
  for (std::string_view bad :
       {"mcp-server:", "mcp-server:  ", "mcp-server:a/b", "mcp-tool:a/b", " mcp-server:gh"}) {
    EXPECT_EQ(validMCPServerCapabilityID(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(validMCPToolCapabilityID("mcp-tool: gh / a/b"), (MCPToolCapability{"gh", "a/b"}));
  for (std::string_view bad : {"mcp-tool:gh", "mcp-tool:/x", "mcp-tool:gh/ ", "mcp-server:gh/x"}) {
    EXPECT_EQ(validMCPToolCapabilityID(bad), std::nullopt) << bad;
  }

  auto parent = regOf({regTool("docs_lookup", {.server = "D", .raw = "look up"}),
                       regTool("mcp__S__search", {.server = "S", .raw = "Search Issues"}),
                       regTool("read_file")});
  EXPECT_THAT(mcpCapabilityAllowlist(parent.get(),
                                     {" use_capability", " mcp-server: gh ", "mcp-server:a/b",
                                      "mcp-tool: gh / issues ", "mcp-tool:bad", "docs_*",
                                      "mcp__S__search", "mcp__X__y__z", "mcp__only", "read_file"}),
              ElementsAre("mcp-server:gh", "mcp-tool:D/look up", "mcp-tool:S/Search Issues",
                          "mcp-tool:X/y__z", "mcp-tool:gh/issues"));
  EXPECT_THAT(mcpCapabilityAllowlist(parent.get(), {}), IsEmpty());
  EXPECT_THAT(mcpCapabilityAllowlist(nullptr, {"mcp__S__search", "docs_*"}),
              ElementsAre("mcp-tool:S/search"));
  EXPECT_THAT(serversFromCapabilityAllowlist(
                  {"mcp-server:gh", " mcp-tool:D/x", "mcp-tool:gh/y", "mcp-server:a/b", "tool:z"}),
              ElementsAre("D", "gh"));
}

TEST(RegistriesTest, ListFilterFailsClosed) {
  const std::string list = R"({"note":"list does not start MCP servers.","servers":[
    {"name":" S ","capability_id":"mcp-server:S","status":"ready","authorized":true,
     "connected":true,"extra":1},
    {"name":"T","capability_id":"mcp-server:T","status":"configured","authorized":false,
     "connected":false}]})";
  EXPECT_EQ(filterCapabilityListResult(list, {"S"}),
            R"({
  "servers": [
    {
      "name": " S ",
      "capability_id": "mcp-server:S",
      "status": "ready",
      "authorized": true,
      "connected": true
    }
  ],
  "note": "list does not start MCP servers. Filtered to this subagent's allowed MCP servers."
})");
  const std::string unreadable = emptyCapabilityListResult(
      "list is filtered to this subagent's allowed MCP servers. List "
      "payload was unreadable; returning no servers (fail-closed).");
  struct Case {
    std::string name, text;
    std::set<std::string> servers;
    std::string want;
  };
  const Case cases[] = {
      {"not JSON", "capability proxy down", {"S"}, unreadable},
      {"not an object", "[]", {"S"}, unreadable},
      {"a row of the wrong type",
       R"({"servers":[{"name":"S","connected":"yes"}]})",
       {"S"},
       unreadable},
      {"no servers allowed",
       list,
       {},
       emptyCapabilityListResult(
           "list is filtered to this subagent's allowed MCP servers. No allowed MCP servers were "
           "resolved from the profile allowlist.")},
      {"note already filtered, no row kept",
       R"({"servers":null,"note":"Filtered to this subagent <once>"})",
       {"S"},
       "{\n  \"servers\": [],\n  \"note\": \"Filtered to this subagent \\u003conce\\u003e\"\n}"},
      {"blank note",
       R"({"servers":[],"note":"  "})",
       {"S"},
       "{\n  \"servers\": [],\n  \"note\": \"list is filtered to this subagent's allowed MCP "
       "servers.\"\n}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(filterCapabilityListResult(c.text, c.servers), c.want) << c.name;
  EXPECT_EQ(emptyCapabilityListResult(" "),
            "{\n  \"note\": \"list is filtered to this subagent's allowed MCP servers.\",\n"
            "  \"servers\": []\n}");
}

// A "use_capability" that is no resolver: handed on only unrestricted.
class regPlainProxy final : public tool::testing::FakeTool {
 public:
  regPlainProxy() : FakeTool("use_capability") {}
};

std::vector<mcp::Spec> regSpecs() {
  std::vector<mcp::Spec> specs(2);
  specs[0].Name = "S";
  specs[1].Name = "T";
  return specs;
}

TEST(RegistriesTest, CapabilityProxyHandOn) {
  auto proxy =
      NewUseCapabilityTool(nullptr, regSpecs(), nullptr, capability::Ledger(), capability::Audit());
  auto parent = regParent(proxy);

  // A profile naming a file tool and one direct MCP tool of S.
  auto child = SubagentToolRegistryForDepthWithRuntime(parent.get(),
                                                       {"read_file", "mcp__S__search"}, 1, 2, {});
  EXPECT_THAT(child->Names(), ElementsAre("read_file", "use_capability"));
  auto* restricted = dynamic_cast<restrictedCapabilityProxy*>(child->Get("use_capability").get());
  ASSERT_NE(restricted, nullptr);
  EXPECT_THAT(restricted->Allowed(), ElementsAre("mcp-tool:S/search"));
  EXPECT_THAT(restricted->Servers(), ElementsAre("S"));
  EXPECT_EQ(restricted->Name(), proxy->Name());
  EXPECT_EQ(restricted->Schema(), proxy->Schema());
  EXPECT_TRUE(restricted->ReadOnly());
  auto* inner = dynamic_cast<UseCapabilityTool*>(restricted->Inner().get());
  ASSERT_NE(inner, nullptr);
  EXPECT_NE(restricted->Inner(), proxy);  // a clone without ledger or audit
  EXPECT_FALSE(inner->ledger());

  auto listed = restricted->ResolveCall(base::Background(), R"({"action":"\u00a0List "})");
  ASSERT_TRUE(listed) << listed.error().Message();
  auto rows = base::ParseJson(listed->Result);
  ASSERT_TRUE(rows) << listed->Result;
  ASSERT_EQ((*rows)["servers"].size(), 1u) << listed->Result;
  EXPECT_EQ((*rows)["servers"][0]["name"], "S");
  auto executed = restricted->Execute(base::Background(), R"({"action":"list"})");
  ASSERT_TRUE(executed);
  EXPECT_EQ(*executed, listed->Result);

  struct Refusal {
    std::string args, want;
  };
  const Refusal refusals[] = {
      {"{", "invalid args: "},
      {R"({"action":1})", "invalid args: "},
      {R"({"action":"inspect"})", "capability_id is required"},
      {R"({"action":"inspect","capability_id":"mcp-tool:T/x"})",
       R"(capability "mcp-tool:T/x" is outside this subagent's allowed-tools)"},
      {R"({"action":"call","capability_id":"mcp-server:S"})",
       R"(capability "mcp-server:S" is outside this subagent's allowed-tools)"},
      {R"({"action":"inspect","capability_id":"skill:review"})",
       R"(capability "skill:review" is outside this subagent's allowed-tools)"},
  };
  for (const Refusal& r : refusals) {
    for (bool resolve : {true, false}) {
      base::Error err = resolve ? restricted->ResolveCall(base::Background(), r.args).error()
                                : restricted->Execute(base::Background(), r.args).error();
      EXPECT_TRUE(err.Message().starts_with(r.want)) << r.args << ": " << err.Message();
    }
  }
  // An allowed id passes the check and reaches the proxy (no catalogue here).
  auto inspected = restricted->ResolveCall(
      base::Background(), R"({"action":"inspect","capability_id":" mcp-tool:S/search "})");
  ASSERT_FALSE(inspected);
  EXPECT_THAT(inspected.error().Message(), ::testing::HasSubstr("unknown capability_id"));

  // Which lists give which proxy.
  const auto handed = [&](const std::shared_ptr<tool::Registry>& p,
                          std::vector<std::string> allowed) {
    return SubagentToolRegistryForDepthWithRuntime(p.get(), allowed, 1, 2, {})
        ->Get("use_capability");
  };
  EXPECT_EQ(handed(parent, {"read_file"}), nullptr);
  EXPECT_EQ(handed(parent, {"read_file", "mcp__nothing"}), nullptr);
  EXPECT_EQ(handed(parent, {"read_file", "use_capabil*"}), nullptr);
  for (auto allowed : {std::vector<std::string>{}, std::vector<std::string>{" use_capability "}}) {
    tool::ToolPtr t = handed(parent, allowed);
    EXPECT_NE(dynamic_cast<UseCapabilityTool*>(t.get()), nullptr);
    EXPECT_NE(t, proxy);
  }
  auto plain = std::make_shared<regPlainProxy>();
  auto plain_parent = regParent(plain);
  EXPECT_EQ(handed(plain_parent, {}), plain);
  EXPECT_EQ(handed(plain_parent, {"mcp-server:S"}), nullptr);  // cannot be restricted
  EXPECT_EQ(newSubagentCapabilityFrontend(regParent().get(), {}), nullptr);
  EXPECT_EQ(newSubagentCapabilityFrontend(nullptr, {}), nullptr);

  // A runtime gives a front end of its own, whatever the parent holds.
  MCPCapabilityRuntime runtime =
      NewMCPCapabilityRuntime(base::Background(), nullptr, regSpecs(), nullptr, nullptr);
  auto ro_child = ReadOnlySubagentToolRegistryForDepthWithRuntime(
      plain_parent.get(), {"read_file", "mcp-server:T"}, 1, 2, runtime);
  auto* ro_proxy = dynamic_cast<restrictedCapabilityProxy*>(ro_child->Get("use_capability").get());
  ASSERT_NE(ro_proxy, nullptr);
  auto* ro_inner = dynamic_cast<UseCapabilityTool*>(ro_proxy->Inner().get());
  ASSERT_NE(ro_inner, nullptr);
  EXPECT_TRUE(ro_inner->runtime() == runtime);
  EXPECT_THAT(ro_proxy->Allowed(), ElementsAre("mcp-server:T"));
}

TEST(RegistriesTest, PlannerToolSet) {
  auto proxy =
      NewUseCapabilityTool(nullptr, regSpecs(), nullptr, capability::Ledger(), capability::Audit());
  auto parent =
      regOf({regTool("use_capability"), regTool("read_file"),
             regTool("docs_lookup", {.server = "D", .authorized = true}),
             regTool("docs_drop", {.server = "D", .authorized = true, .destructive = true}),
             regTool("docs_unauth", {.server = "D"}),
             regTool("mcp__D__lookup", {.server = "D", .authorized = true}),
             regTool("local_destructive", {.destructive = true}), regTool("grep")});
  for (const auto* list : {&spawningToolNames, &fanOutToolNames, &interactiveToolNames}) {
    for (const std::string& name : *list) parent->Add(regTool(name));
  }
  parent->Add(regTool("read_skill"));
  parent->Add(regTool("bash", {.read_only = false}));
  parent->Add(proxy);  // replaces the fake in first place

  auto planner = PlannerToolRegistry(parent.get());
  EXPECT_THAT(planner->Names(), ElementsAre("read_file", "docs_lookup", "local_destructive", "grep",
                                            "use_capability"));
  tool::ToolPtr clone = planner->Get("use_capability");
  EXPECT_NE(clone, proxy);
  EXPECT_NE(dynamic_cast<UseCapabilityTool*>(clone.get()), nullptr);
  EXPECT_THAT(FilterReadOnlyRegistry(parent.get(), {"grep", "use_capability"})->Names(),
              ::testing::Contains("mcp__D__lookup"));
  EXPECT_EQ(PlannerToolRegistry(nullptr)->Len(), 0u);
}

}  // namespace
}  // namespace kestovan::agent
