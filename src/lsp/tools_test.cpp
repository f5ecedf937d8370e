/*
 * Exercises the four tools through their public interface, first without and then with a language
 * server. With an empty server table, the tests can check names, schemas and argument errors
 * without starting a process. The last test runs a scripted fake server in Python over a small
 * workspace and compares the complete answers.
 */
#include "lsp/tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "testsupport/temp_dir.h"

namespace kestovan::lsp {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// The map shares ownership of the tools, so they outlive the list that NewTools returned. Lookups
// by name keep the later tests independent of the list's order.
std::map<std::string, tool::ToolPtr> ToolsByName(std::shared_ptr<Manager> m) {
  std::map<std::string, tool::ToolPtr> out;
  for (const tool::ToolPtr& t : NewTools(std::move(m))) out[t->Name()] = t;
  return out;
}

TEST(LspToolsTest, Contract) {
  const std::vector<tool::ToolPtr> tools = NewTools(NewManager("/ws", {}));
  std::vector<std::string> names;
  for (const tool::ToolPtr& t : tools) {
    names.push_back(t->Name());
    EXPECT_TRUE(t->ReadOnly()) << t->Name();
    // The hint is not part of the tool interface, so it has to be discovered at run time; a null
    // result would mean that the tool offers none.
    auto* hinter = dynamic_cast<tool::SnipHinter*>(t.get());
    ASSERT_NE(hinter, nullptr) << t->Name();
    EXPECT_EQ(hinter->SnipHint(), (tool::SnipHint{60, 10, 10000, 1500}));
  }
  EXPECT_THAT(names,
              ElementsAre("lsp_definition", "lsp_references", "lsp_hover", "lsp_diagnostics"));
  EXPECT_EQ(tools[0]->Description(),
            "Jump to where a symbol is defined. Give the file, the 1-based line the symbol "
            "appears on, and the symbol text itself.");
  EXPECT_EQ(tools[3]->Description(),
            "Report compiler/linter diagnostics (errors, warnings) for a file from its language "
            "server. Use after editing to check the change compiles.");
  // Compared as complete text, so a changed key order or description fails here, not just a
  // changed structure.
  EXPECT_EQ(
      tools[1]->Schema(),
      R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."},"line":{"type":"integer","description":"1-based line number the symbol appears on."},"symbol":{"type":"string","description":"The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}},"required":["file","line","symbol"]})");
  EXPECT_EQ(
      tools[3]->Schema(),
      R"({"type":"object","properties":{"file":{"type":"string","description":"Path to the source file, relative to the workspace root or absolute."}},"required":["file"]})");
}

TEST(LspToolsTest, ArgumentsAreCheckedBeforeTheManager) {
  // No server is configured, so a request that passes the argument checks ends in "no language
  // server configured". That message is how the last two rows show that the arguments were
  // accepted.
  auto tools = ToolsByName(NewManager("/ws", {}));
  // When prefix is true, just the start of the message is compared, which leaves the decoder's
  // detailed wording free to change.
  struct Case {
    std::string_view tool, args, error;
    bool prefix = false;
  };
  // "null" counts as an object without keys and gets the "required" message, whereas an empty
  // string is not JSON and gets "invalid args". The line must be a JSON integer: both "3" as a
  // string and 1.5 are refused. Key case is ignored, so "FILE" is accepted, but "path" is an
  // unknown key and leaves the file missing.
  const std::vector<Case> cases = {
      {"lsp_hover", R"({"file":"a.go","symbol":"x"})", "file, line (>=1) and symbol are required"},
      {"lsp_hover", R"({"file":"a.go","line":0,"symbol":"x"})",
       "file, line (>=1) and symbol are required"},
      {"lsp_definition", R"({"file":"","line":3,"symbol":"x"})",
       "file, line (>=1) and symbol are required"},
      {"lsp_references", R"({"file":"a.go","line":3,"symbol":""})",
       "file, line (>=1) and symbol are required"},
      {"lsp_references", "null", "file, line (>=1) and symbol are required"},
      {"lsp_hover", R"({"file":"a.go","line":"3","symbol":"x"})", "invalid args: ", true},
      {"lsp_hover", R"({"file":"a.go","line":1.5,"symbol":"x"})", "invalid args: ", true},
      {"lsp_hover", R"(["a.go",3,"x"])", "invalid args: ", true},
      {"lsp_hover", R"("a.go")", "invalid args: ", true},
      {"lsp_hover", "7", "invalid args: ", true},
      {"lsp_hover", "", "invalid args: ", true},
      {"lsp_diagnostics", "{}", "file is required"},
      {"lsp_diagnostics", R"({"path":"a.go"})", "file is required"},
      {"lsp_diagnostics", R"({"file":3})", "invalid args: ", true},
      {"lsp_diagnostics", "[]", "invalid args: ", true},
      // Extra keys are ignored; what is left is the Manager's answer.
      {"lsp_hover", R"({"file":"notes.txt","line":1,"symbol":"x","extra":[1]})",
       "no language server configured for .txt"},
      {"lsp_diagnostics", R"({"FILE":"Makefile"})", "no language server configured for "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.args));
    auto got = tools.at(std::string(c.tool))->Execute(base::Background(), c.args);
    ASSERT_FALSE(got);
    if (c.prefix) {
      EXPECT_THAT(got.error().Message(), StartsWith(std::string(c.error)));
    } else {
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
}

TEST(LspToolsTest, AnswersAreTheManagers) {
  testsupport::TempDir ws("kestovan-lsp-tools-");
  // The third line holds the text the fake server reports as a bug.
  std::ofstream(ws / "a.x") << "let value = 1\nuse value here\nBUG x\n";
  SpecTable specs;
  // The server is chosen by the extension ".x", which is why the workspace file is called a.x.
  specs["fake"] = {.Command = "python3",
                   .Args = {std::string(KESTOVAN_FIXTURES) + "/lsp/fake_server.py"},
                   .Env = {{"KESTOVAN_FAKE_LSP", "--diagnostics unversioned"}},
                   .Extensions = {".x"}};
  auto m = NewManager(ws.path(), specs);
  auto tools = ToolsByName(m);
  const base::Context ctx = base::Background();
  auto def = tools.at("lsp_definition")->Execute(ctx, R"({"file":"a.x","line":2,"symbol":"use"})");
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(*def, "1 definition(s):\na.x:2  use value here");
  auto hover = tools.at("lsp_hover")->Execute(ctx, R"({"file":"a.x","line":2,"symbol":"value"})");
  ASSERT_TRUE(hover) << hover.error().Message();
  EXPECT_EQ(*hover, "**value**");
  auto wrong =
      tools.at("lsp_references")->Execute(ctx, R"({"file":"a.x","line":1,"symbol":"use"})");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "symbol \"use\" not found on line 1");
  auto diags = tools.at("lsp_diagnostics")->Execute(ctx, R"({"file":"a.x"})");
  ASSERT_TRUE(diags) << diags.error().Message();
  // The first answer may come before the server published, on a busy machine.
  for (int i = 0; i < 30 && diags && diags->starts_with("no diagnostics"); ++i) {
    // Asks again up to 30 times. The loop condition tests diags first, so a failed call ends the
    // loop and is reported by the assertion below instead of being read as text.
    diags = tools.at("lsp_diagnostics")->Execute(ctx, R"({"file":"a.x"})");
  }
  ASSERT_TRUE(diags) << diags.error().Message();
  // "BUG" starts the third line, zero-based 2:0, and is therefore shown as 3:1.
  EXPECT_EQ(*diags, "1 diagnostic(s) in a.x:\n3:1 error [fake] bug: BUG x");
  // The tools still share the Manager at this point, so it is closed explicitly and not by
  // dropping m.
  m->Close();
}

}  // namespace
}  // namespace kestovan::lsp
