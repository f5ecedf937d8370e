/*
 * Checks the context values, the built-in table, the MCP and preview helpers, the subagent notice
 * and finally the tool test harness itself. Most tests feed small fake tools or literal strings to
 * one function and compare the whole result. The classes defined here add what a single test
 * needs: an approver that is also a session checker, a tool with a preview, and a tool that writes
 * a file. The built-in table is the one piece of shared state, and entries added to it stay there.
 */
#include "tool/tool.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "tool/tool_testing.h"

namespace kestovan::tool {
namespace {

using testing::FakeMCPTool;
using testing::FakeTool;

// The contexts form a small tree: reader and mcp branch separately from bg, plan derives from mcp,
// and progress from plan. That shows both that siblings do not see each other's marks and that
// children keep their ancestors'.
TEST(ToolContext, ValuesAreFoundOnlyUnderTheirOwnKeys) {
  base::Context bg = base::Background();
  EXPECT_FALSE(ProgressFrom(bg));
  EXPECT_EQ(ConfigWriteApproverFrom(bg), nullptr);
  EXPECT_FALSE(HasReaderExecutionIntent(bg));
  EXPECT_FALSE(HasNonDestructiveMCPExecutionIntent(bg));
  EXPECT_FALSE(HasPlanReplacementAuthorization(bg));

  base::Context reader = WithReaderExecutionIntent(bg);
  EXPECT_TRUE(HasReaderExecutionIntent(reader));
  EXPECT_FALSE(HasNonDestructiveMCPExecutionIntent(reader));
  EXPECT_FALSE(HasPlanReplacementAuthorization(reader));
  base::Context mcp = WithNonDestructiveMCPExecutionIntent(bg);
  EXPECT_TRUE(HasNonDestructiveMCPExecutionIntent(mcp));
  EXPECT_FALSE(HasReaderExecutionIntent(mcp));
  base::Context plan = WithPlanReplacementAuthorization(mcp);
  EXPECT_TRUE(HasPlanReplacementAuthorization(plan));
  EXPECT_TRUE(HasNonDestructiveMCPExecutionIntent(plan));  // inherited from the parent

  std::vector<std::string> lines;
  // The lambda refers to lines, so lines must outlive every call made through the stored function.
  base::Context progress = WithProgress(plan, [&](std::string_view l) { lines.emplace_back(l); });
  auto fn = ProgressFrom(progress);
  ASSERT_TRUE(fn);
  fn("step 1");
  EXPECT_EQ(lines, std::vector<std::string>{"step 1"});
  // An empty function counts as none, and hides an ancestor's.
  EXPECT_FALSE(ProgressFrom(WithProgress(progress, ProgressFunc())));
}

// Both interfaces sit on one object so that the test can reach the checker from an approver
// pointer.
class AllowAllApprover : public ConfigWriteApprover, public ConfigWriteSessionChecker {
 public:
  base::Result<ConfigWriteDecision> ApproveManagedConfigWrite(
      const base::Context&, const ConfigWriteRequest& req) override {
    // The path is echoed in the reason, which lets the test see that the request arrived.
    return ConfigWriteDecision{true, "ok " + req.Path};
  }
  bool ManagedConfigWriteSessionAllowed(const base::Context&, const ConfigWriteRequest&) override {
    return true;
  }
};

TEST(ToolContext, ConfigWriteApprover) {
  auto approver = std::make_shared<AllowAllApprover>();
  base::Context ctx = WithConfigWriteApprover(base::Background(), approver);
  auto got = ConfigWriteApproverFrom(ctx);
  // Compares addresses: the context must hand back the same object. ASSERT rather than EXPECT,
  // because got is dereferenced next.
  ASSERT_EQ(got, approver);
  auto d = got->ApproveManagedConfigWrite(ctx, {"/x/config.toml"});
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->Approved);
  EXPECT_EQ(d->Reason, "ok /x/config.toml");
  // The session checker is tested on the approver value.
  EXPECT_NE(dynamic_cast<ConfigWriteSessionChecker*>(got.get()), nullptr);
  // A child that stores no approver hides the parent's.
  EXPECT_EQ(ConfigWriteApproverFrom(WithConfigWriteApprover(ctx, nullptr)), nullptr);
}

// Nothing removes an entry again, so each name may be registered only once per process, here and
// in any other test.
TEST(ToolBuiltins, SortedLookupAndDuplicateStopsTheProcess) {
  // The table is process-wide: names unique to this test.
  RegisterBuiltin(std::make_shared<FakeTool>("zz_builtin_test_b"));
  // Registered as b, a, B, so insertion order cannot pass for sorted order. In bytes, "B" is 0x42,
  // "a" 0x61 and "b" 0x62.
  RegisterBuiltin(std::make_shared<FakeTool>("zz_builtin_test_a"));
  RegisterBuiltin(std::make_shared<FakeTool>("zz_builtin_test_B"));
  std::vector<std::string> names;
  for (const auto& t : Builtins()) {
    // Builtins returns the whole table, so entries from elsewhere have to be filtered out before
    // comparing.
    if (t->Name().starts_with("zz_builtin_test_")) names.push_back(t->Name());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"zz_builtin_test_B", "zz_builtin_test_a",
                                      "zz_builtin_test_b"}));  // byte order: upper case first
  ASSERT_NE(LookupBuiltin("zz_builtin_test_a"), nullptr);
  EXPECT_EQ(LookupBuiltin("zz_builtin_test_a")->Name(), "zz_builtin_test_a");
  // Lookup is case-sensitive; a different spelling finds nothing.
  EXPECT_EQ(LookupBuiltin("ZZ_BUILTIN_TEST_A"), nullptr);

  // In this style the child process runs this test again from its start, so the three
  // registrations above are repeated there before the duplicate stops it. The message is matched
  // against the child's standard error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(RegisterBuiltin(std::make_shared<FakeTool>("zz_builtin_test_a")),
               "tool: duplicate built-in zz_builtin_test_a");
}

TEST(ToolHelpers, SplitMCPName) {
  struct Case {
    std::string_view name;
    std::optional<MCPName> want;
  };
  // "mcp__srv" and "mcp__" have no separator after the prefix, "mcp____t" has an empty server and
  // "mcp__srv__" an empty tool. The last two rows fail the prefix test, which is case-sensitive.
  const Case cases[] = {
      {"mcp__srv__tool", MCPName{"srv", "tool"}},
      {"mcp__a__b__c", MCPName{"a", "b__c"}},
      {"mcp__my-srv__x_y", MCPName{"my-srv", "x_y"}},
      {"mcp__srv", std::nullopt},
      {"mcp____t", std::nullopt},
      {"mcp__srv__", std::nullopt},
      {"mcp__", std::nullopt},
      {"MCP__srv__t", std::nullopt},
      {"read_file", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitMCPName(c.name), c.want) << c.name;
}

TEST(ToolHelpers, PortableNameReplacesEachCharacterOnce) {
  EXPECT_EQ(MCPPortableName("get.item"), "get_item");
  EXPECT_EQ(MCPPortableName("my server"), "my_server");
  EXPECT_EQ(MCPPortableName("a-b_C9"), "a-b_C9");
  // Two characters of three bytes each give two underscores, not six.
  EXPECT_EQ(MCPPortableName("数据"), "__");                       // one per multi-byte character
  // 0xff and 0xfe never occur in valid UTF-8. The second escape ends before "y", which is not a
  // hex digit.
  EXPECT_EQ(MCPPortableName(std::string("x\xff\xfey")), "x__y");  // one per invalid byte
  EXPECT_EQ(MCPPortableName(""), "");
}

TEST(ToolHelpers, BindingAndAliases) {
  // Every argument is padded with blanks, so a field that was not trimmed would show up in the
  // comparison. The order here is callable name, server, raw name, visible name, package, unlike
  // the field order of MCPBinding.
  FakeMCPTool t(" mcp__pkg_srv__q ", " srv ", " query ", " Query ", " my.pkg ");
  auto b = MCPBindingOf(t);
  ASSERT_TRUE(b);
  EXPECT_EQ(
      *b, (MCPBinding{"my.pkg", "srv", "query", "Query", "mcp__pkg_srv__q", "mcp-tool:srv/query"}));
  // Vector equality also fixes the order: raw before visible in each pair, and the plugin names
  // last.
  EXPECT_EQ(MCPBindingAliases(*b), (std::vector<std::string>{
                                       "query",
                                       "Query",
                                       "srv/query",
                                       "srv/Query",
                                       "mcp-tool:srv/query",
                                       "mcp-tool:srv/Query",
                                       "mcp__srv__query",
                                       "mcp__srv__Query",
                                       "mcp__plugin_my_pkg_srv__query",
                                       "mcp__plugin_my_pkg_srv__Query",
                                   }));

  // No visible name: the raw name; no package: no plugin aliases.
  auto plain = MCPBindingOf(FakeMCPTool("x", "s", "r"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->VisibleName, "r");
  // Eight counts entries, not different names: with the visible name equal to the raw one, only
  // four distinct strings remain.
  EXPECT_EQ(MCPBindingAliases(*plain).size(), 8u);

  // A blank server or raw name, or no MCP metadata at all: no binding.
  EXPECT_FALSE(MCPBindingOf(FakeMCPTool("x", " ", "r")));
  EXPECT_FALSE(MCPBindingOf(FakeMCPTool("x", "s", "")));
  // The name has the MCP form, but the tool offers no MCPMetadata: the interface decides, not the
  // spelling.
  EXPECT_FALSE(MCPBindingOf(FakeTool("mcp__s__r")));
}

// The constructor arguments select the path through PreviewChange: read_only stops it before the
// preview, fail makes the preview return an error, and new_text sets the content of the change.
class PreviewingTool : public FakeTool, public Previewer {
 public:
  PreviewingTool(bool read_only, std::string new_text, bool fail = false)
      : FakeTool("previewing", read_only), new_text_(std::move(new_text)), fail_(fail) {}
  base::Result<diff::Change> Preview(std::string_view) const override {
    if (fail_) return base::Fail(base::NewError("preview failed"));
    // The old text is always the single line "one", so a new text of "two\n" counts as one line
    // added and one removed.
    return diff::Build("a.txt", "one\n", new_text_, "modify");
  }

 private:
  std::string new_text_;
  bool fail_;
};

TEST(ToolHelpers, PreviewChange) {
  auto change = PreviewChange(PreviewingTool(false, "two\n"), "{}");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->Path, "a.txt");
  EXPECT_EQ(change->Added, 1);
  EXPECT_EQ(change->Removed, 1);

  // A read-only tool never previews, even when it offers a preview.
  EXPECT_FALSE(PreviewChange(PreviewingTool(true, "two\n"), "{}"));
  // Errors are swallowed; binary changes are not shown.
  EXPECT_FALSE(PreviewChange(PreviewingTool(false, "two\n", true), "{}"));
  // The explicit length 4 keeps the whole literal; without it the string would end at the NUL
  // byte, which is there to make the change binary.
  EXPECT_FALSE(PreviewChange(PreviewingTool(false, std::string("t\0o\n", 4)), "{}"));
  // A tool without the ability.
  EXPECT_FALSE(PreviewChange(FakeTool("w", false), "{}"));
}

TEST(ToolHelpers, SubagentHostDecisionText) {
  const std::string notice(kSubagentHostDecisionNotice);
  // The two trailing line feeds are replaced by the separator, not added to it, so one blank line
  // precedes the notice.
  EXPECT_EQ(DuvedSubagentHostDecisionText("Waiting for approval from the user.\n\n"),
            "Waiting for approval from the user.\n\n" + notice);
  // Matching ignores case, but the text itself keeps its capitals.
  EXPECT_EQ(DuvedSubagentHostDecisionText("PLEASE CONFIRM the deletion"),
            "PLEASE CONFIRM the deletion\n\n" + notice);
  EXPECT_EQ(DuvedSubagentHostDecisionText("计划已完成，等待用户确认。"),
            "计划已完成，等待用户确认。\n\n" + notice);
  // The Kelvin sign lower-cases to "k".
  EXPECT_EQ(DuvedSubagentHostDecisionText("AS\u212A THE USER"), "AS\u212A THE USER\n\n" + notice);
  // "approved by CI" contains "approved" but none of the full phrases, such as "user approved".
  // The white-space text must come back untrimmed.
  for (std::string_view unchanged : {"All tests pass.", "  \n\t ", "", "approved by CI"}) {
    EXPECT_EQ(DuvedSubagentHostDecisionText(unchanged), unchanged);
  }
  const std::string once = DuvedSubagentHostDecisionText("please choose one");
  // once still contains "please choose", so only the check for an existing notice prevents a
  // second one.
  EXPECT_EQ(DuvedSubagentHostDecisionText(once), once);
  // Only trailing line feeds are dropped before the notice; other white space stays.
  EXPECT_EQ(DuvedSubagentHostDecisionText("ask the user \n"), "ask the user \n\n" + notice);
}

// The harness itself, with a tiny writing tool.
class AppendTool : public Tool {
 public:
  // root is the directory the harness hands to the factory; the tool writes its log there.
  explicit AppendTool(std::string root) : root_(std::move(root)) {}
  std::string Description() const override { return "append"; }
  base::Result<std::string> Execute(const base::Context&, std::string_view args) override {
    // The arguments are not parsed: a first byte other than "{" is invalid, exactly "{}" lacks the
    // path, and anything else appends. So {"p":1} succeeds too.
    if (args.empty() || args.front() != '{') return base::Fail(base::NewError("invalid args: x"));
    if (args == "{}") return base::Fail(base::NewError("path is required"));
    // The stream is a temporary, closed at the end of this statement, so the "+" is on disk before
    // Execute returns. Append mode also creates a missing file: "a" becomes "a+", and no file
    // becomes "+".
    std::ofstream(root_ + "/log.txt", std::ios::app) << "+";
    return std::string("appended");
  }
  std::string Name() const override { return "append"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return "{}"; }

 private:
  std::string root_;
};

TEST(ToolHarness, CasesCheckResultsErrorsAndFiles) {
  const testing::ToolFactory make = [](const std::string& root) {
    return std::make_shared<AppendTool>(root);
  };
  // Designated initialisers must follow the declaration order of ToolCase, and fields left out
  // keep their defaults. In "link listed" the arguments fail before any write, so log.txt never
  // exists and the link must be reported as a link rather than followed.
  const testing::ToolCase cases[] = {
      {.name = "appends",
       .args = R"({"path":"log.txt"})",
       .before = {{"log.txt", "a"}, {"sub/keep.txt", "k"}},
       .want = "appended",
       .after = testing::Files{{"log.txt", "a+"}, {"sub/keep.txt", "k"}}},
      {.name = "creates",
       .args = R"({"p":1})",
       .want_contains = "append",
       .after = testing::Files{{"log.txt", "+"}}},
      {.name = "bad args",
       .args = "[",
       .before = {{"log.txt", "a"}},
       .want_error = "invalid args: "},
      {.name = "missing", .args = "{}", .want_error = "path is required"},
      {.name = "link listed",
       .args = "[",
       .before = {{"ln", "symlink:log.txt"}},
       .want_error = "invalid",
       .after = testing::Files{{"ln", "symlink:log.txt"}}},
  };
  for (const auto& c : cases) testing::RunToolCase(c, make);

  // The checks themselves report mismatches.
  testing::ToolCase wrong{.want_error = "nope"};
  // A result although an error was wanted; the next line gives an error with the wrong text. These
  // checks return their verdict, so a mismatch can be expected here without failing the test.
  EXPECT_FALSE(testing::CheckOutcome(wrong, std::string("x")));
  EXPECT_FALSE(testing::CheckOutcome(wrong, base::Fail(base::NewError("other"))));
  EXPECT_FALSE(testing::CheckOutcome({.want = "a"}, std::string("b")));
  EXPECT_FALSE(testing::CheckOutcome({.want_contains = "zz"}, std::string("b")));
  // An error fails a case that did not ask for one, even when nothing else is specified.
  EXPECT_FALSE(testing::CheckOutcome({}, base::Fail(base::NewError("e"))));
  // Same name with different content; the line after it has the same content under a different
  // name.
  EXPECT_FALSE(testing::SameFiles({{"a", "1"}}, {{"a", "2"}}));
  EXPECT_FALSE(testing::SameFiles({{"a", "1"}}, {{"b", "1"}}));
}

}  // namespace
}  // namespace kestovan::tool
