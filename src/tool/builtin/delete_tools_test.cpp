#include "tool/builtin/delete_tools.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "fileutil/encoding/encoding.h"
#include "tool/builtin/confine.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace tt = tool::testing;

writeToolBase deleteToolsBase(const std::string& root) {
  writeToolBase b;
  b.roots = realRoots({root});
  b.workDir = root;
  return b;
}

ToolPtr deleteToolsMakeRange(const std::string& root) {
  return std::make_shared<deleteRange>(deleteToolsBase(root));
}
ToolPtr deleteToolsMakeSymbol(const std::string& root) {
  return std::make_shared<deleteSymbol>(deleteToolsBase(root));
}

const char* const kDeleteToolsGo =
    "package p\n"
    "\n"
    "func A() {\n"
    "\tx := 1\n"
    "}\n";

TEST(DeleteRangeTool, Cases) {
  const tt::ToolCase cases[] = {
      {.name = "inclusive range",
       .args = R"({"path":"a.txt","start_anchor":"b","end_anchor":"c"})",
       .before = {{"a.txt", "a\nb\nc\nd\n"}},
       .after = tt::Files{{"a.txt", "a\nd\n"}}},
      {.name = "exclusive range",
       .args = R"({"path":"a.txt","start_anchor":"a","end_anchor":"d","inclusive":false})",
       .before = {{"a.txt", "a\nb\nc\nd\n"}},
       .after = tt::Files{{"a.txt", "a\nd\n"}}},
      {.name = "CRLF everywhere once the file has one",
       .args = R"({"path":"a.txt","start_anchor":"b","end_anchor":"b"})",
       .before = {{"a.txt", "a\r\nb\nc\nd\r\n"}},
       .after = tt::Files{{"a.txt", "a\r\nc\r\nd\r\n"}}},
      {.name = "lone carriage returns go without CRLF",
       .args = R"({"path":"a.txt","start_anchor":"b","end_anchor":"b"})",
       .before = {{"a.txt", "a\rx\nb\nc"}},
       .after = tt::Files{{"a.txt", "ax\nc"}}},
      {.name = "adjacent anchors delete nothing",
       .args = R"({"path":"a.txt","start_anchor":"a","end_anchor":"b","inclusive":false})",
       .before = {{"a.txt", "a\nb\n"}},
       .want = "",
       .after = tt::Files{{"a.txt", "a\nb\n"}}},
      {.name = "everything deleted",
       .args = R"({"path":"a.txt","start_anchor":"a","end_anchor":"b"})",
       .before = {{"a.txt", "a\nb\n"}},
       .after = tt::Files{{"a.txt", ""}}},
      {.name = "diff returned",
       .args = R"({"path":"a.txt","start_anchor":"b","end_anchor":"b"})",
       .before = {{"a.txt", "a\nb\n"}},
       .want_contains = "-b\n"},
      {.name = "same line exclusive",
       .args = R"({"path":"a.txt","start_anchor":"a","end_anchor":"a","inclusive":false})",
       .before = {{"a.txt", "a\nb\n"}},
       .want_error = "start_anchor and end_anchor match the same"},
      {.name = "reversed anchors",
       .args = R"({"path":"a.txt","start_anchor":"b","end_anchor":"a"})",
       .before = {{"a.txt", "a\nb\n"}},
       .want_error = "start_anchor appears after end_anchor (lines 2 and 1)"},
      {.name = "blanks make another line",
       .args = R"({"path":"a.txt","start_anchor":"a ","end_anchor":"b"})",
       .before = {{"a.txt", "a\nb\n"}},
       .want_error = "start_anchor not found in "},
      {.name = "end anchor missing",
       .args = R"({"path":"a.txt","start_anchor":"a","end_anchor":"z"})",
       .before = {{"a.txt", "a\nb\n"}},
       .want_error = "end_anchor not found in "},
      {.name = "ambiguous",
       .args = R"({"path":"a.txt","start_anchor":"}","end_anchor":"b"})",
       .before = {{"a.txt", "}\nb\n}\n"}},
       .want_error = "start_anchor is not unique in "},
      {.name = "no path",
       .args = R"({"start_anchor":"a","end_anchor":"b"})",
       .want_error = "path is required"},
      {.name = "no start",
       .args = R"({"path":"a","end_anchor":"b"})",
       .want_error = "start_anchor is required"},
      {.name = "no end",
       .args = R"({"path":"a","start_anchor":"b"})",
       .want_error = "end_anchor is required"},
      {.name = "bad inclusive",
       .args = R"({"path":"a","start_anchor":"a","end_anchor":"b",)"
               R"("inclusive":"no"})",
       .want_error = "invalid args: "},
      {.name = "missing file",
       .args = R"({"path":"no.txt","start_anchor":"a","end_anchor":"b"})",
       .want_error = "read "},
      {.name = "header line as end anchor",
       .args = R"({"path":"a.go","start_anchor":"package p","end_anchor":"func A() {"})",
       .before = {{"a.go", kDeleteToolsGo}},
       .want_error = "end_anchor in "},
      {.name = "same deletion outside the brace languages",
       .args = R"({"path":"a.txt","start_anchor":"package p","end_anchor":"func A() {"})",
       .before = {{"a.txt", kDeleteToolsGo}},
       .after = tt::Files{{"a.txt", "\tx := 1\n}\n"}}},
      {.name = "whole block",
       .args = R"({"path":"a.go","start_anchor":"func A() {","end_anchor":"}"})",
       .before = {{"a.go", kDeleteToolsGo}},
       .after = tt::Files{{"a.go", "package p\n\n"}}},
  };
  for (const tt::ToolCase& c : cases) tt::RunToolCase(c, deleteToolsMakeRange);
}

TEST(DeleteRangeTool, BraceMessagesNameTheLines) {
  tt::Workspace ws;
  ws.Write("a.go", kDeleteToolsGo);
  deleteRange t(deleteToolsBase(ws.Root()));
  const std::string path = ws.Path("a.go");
  auto err = [&](std::string_view args) {
    auto got = t.Preview(args);
    return got ? std::string("no error") : got.error().Message();
  };
  EXPECT_EQ(err(R"({"path":"a.go","start_anchor":"package p","end_anchor":"func A() {"})"),
            fmt::format("end_anchor in {} appears to open a code block at line 3; delete_range "
                        "would delete that header but leave its closing line 5 outside the "
                        "range. Use an end_anchor on the block's closing line, or use "
                        "edit_file/multi_edit with the full exact block",
                        path));
  EXPECT_EQ(err(R"({"path":"a.go","start_anchor":"func A() {","end_anchor":"\tx := 1"})"),
            fmt::format("delete_range in {} would cut a code block: opening brace at line 3 is "
                        "deleted but its closing brace at line 5 is kept. Choose anchors that "
                        "include the whole block, or use edit_file/multi_edit with the full "
                        "exact block",
                        path));
  EXPECT_EQ(err(R"({"path":"a.go","start_anchor":"\tx := 1","end_anchor":"}"})"),
            fmt::format("delete_range in {} would cut a code block: closing brace at line 5 is "
                        "deleted but its opening brace at line 3 is kept. Choose anchors that "
                        "include the whole block, or use edit_file/multi_edit with the full "
                        "exact block",
                        path));
  ws.Write("b.txt", "x\ny\nx\nx\nx\nx\nx\nz\n");
  EXPECT_EQ(err(R"({"path":"b.txt","start_anchor":"x","end_anchor":"z"})"),
            fmt::format("start_anchor is not unique in {} (matching lines include 1, 3, 4, 5, 6, "
                        "...); add nearby unique code, not just repeated separator lines",
                        ws.Path("b.txt")));
  // A preview writes nothing.
  EXPECT_TRUE(t.Preview(R"({"path":"a.go","start_anchor":"func A() {","end_anchor":"}"})"));
  EXPECT_EQ(*ws.Read("a.go"), kDeleteToolsGo);
}

TEST(DeleteRangeTool, BracesInStringsAndComments) {
  const std::vector<std::string> lines = {
      "}",                      // 0: no opener
      "s := \"{\\\"\" + '{'",   // 1: quoted, with an escaped quote
      "// {",                   // 2: line comment
      "/* { */ f := func() {",  // 3: opens after a block comment
      "r := `raw {",            // 4: raw string spanning lines
      "} still raw`",           // 5
      "/* {",                   // 6: block comment spanning lines
      "} */ }",                 // 7: closes 3
      "{",                      // 8: never closed
  };
  EXPECT_EQ(bracePairsByLine(lines), (std::vector<bracePair>{{-1, 0}, {3, 7}, {8, -1}}));
  EXPECT_EQ(bracePairsByLine({"\"{", "}"}), (std::vector<bracePair>{{-1, 1}}))
      << "a double-quoted run ends with its line";
}

TEST(DeleteRangeTool, KeepsTheEncoding) {
  namespace enc = fileutil::encoding;
  tt::Workspace ws;
  ws.Write("u.txt", enc::Encode("a\nb\nc\n", enc::Kind::UTF16LEBOM));
  deleteRange t(deleteToolsBase(ws.Root()));
  ASSERT_TRUE(
      t.Execute(base::Background(), R"({"path":"u.txt","start_anchor":"b","end_anchor":"b"})"));
  EXPECT_EQ(*ws.Read("u.txt"), enc::Encode("a\nc\n", enc::Kind::UTF16LEBOM));
}

TEST(DeleteRangeTool, ConfinedToTheRoots) {
  tt::Workspace ws;
  tt::Workspace other;
  other.Write("a.txt", "a\nb\n");
  deleteRange t(deleteToolsBase(ws.Root()));
  const std::string args =
      fmt::format(R"({{"path":"{}","start_anchor":"a","end_anchor":"a"}})", other.Path("a.txt"));
  EXPECT_FALSE(t.Preview(args));
  EXPECT_FALSE(t.Execute(base::Background(), args));
  EXPECT_EQ(*other.Read("a.txt"), "a\nb\n");
}

const char* const kDeleteToolsStore =
    "package p\n"                        // 1
    "\n"                                 // 2
    "func Close() {}\n"                  // 3
    "\n"                                 // 4
    "// Close closes.\n"                 // 5
    "// Twice.\n"                        // 6
    "func (s *Store) Close() error {\n"  // 7
    "\treturn nil\n"                     // 8
    "}\n"                                // 9
    "\n"                                 // 10
    "const A, B = 1, 2\n"                // 11
    "\n"                                 // 12
    "var x = 1\n"                        // 13
    "\n"                                 // 14
    "var (\n"                            // 15
    "\t// y doc\n"                       // 16
    "\ty = 2\n"                          // 17
    "\tz = 3\n"                          // 18
    ")\n"                                // 19
    "\n"                                 // 20
    "func (l *List[T]) Push(v T) {}\n"   // 21
    "\n"                                 // 22
    "// Shape is.\n"                     // 23
    "type Shape interface {\n"           // 24
    "\tArea() float64\n"                 // 25
    "}\n";                               // 26

// kDeleteToolsStore without the given 1-based lines (inclusive ranges).
std::string deleteToolsStoreWithout(std::initializer_list<std::pair<int, int>> ranges) {
  std::string out;
  std::string_view rest = kDeleteToolsStore;
  for (int line = 1; !rest.empty(); ++line) {
    size_t nl = rest.find('\n');
    bool drop = false;
    for (auto [a, b] : ranges) drop = drop || (line >= a && line <= b);
    if (!drop) out.append(rest.substr(0, nl + 1));
    rest.remove_prefix(nl + 1);
  }
  return out;
}

TEST(DeleteSymbolTool, Cases) {
  const tt::Files store = {{"s.go", kDeleteToolsStore}};
  const tt::ToolCase cases[] = {
      {.name = "ambiguous name",
       .args = R"({"path":"s.go","name":"Close"})",
       .before = store,
       .want_error = "Multiple matches for \"Close\" \u2014 disambiguate with kind/parent:\n"
                     "  line 3: func Close\n"
                     "  line 7: method Close (on Store)\n"},
      {.name = "method by kind, doc comment with it",
       .args = R"({"path":"s.go","name":"Close","kind":"method"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{5, 9}})}}},
      {.name = "method by parent",
       .args = R"({"path":"s.go","name":"Close","parent":"Store"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{5, 9}})}}},
      {.name = "func by kind",
       .args = R"({"path":"s.go","name":"Close","kind":"func"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{3, 3}})}}},
      {.name = "multi-name const",
       .args = R"({"path":"s.go","name":"B"})",
       .before = store,
       .want_error = "const \"B\" is declared in a multi-name const spec with A, B; delete_symbol "
                     "refuses to remove it because that would also delete sibling symbols"},
      {.name = "single var line",
       .args = R"({"path":"s.go","name":"x"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{13, 13}})}}},
      {.name = "spec of a var block with its doc",
       .args = R"({"path":"s.go","name":"y"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{16, 17}})}}},
      {.name = "generic receiver has no parent",
       .args = R"({"path":"s.go","name":"Push","parent":"List"})",
       .before = store,
       .want_error = "symbol \"Push\" (kind=\"\" parent=\"List\") not found"},
      {.name = "generic receiver by kind",
       .args = R"({"path":"s.go","name":"Push","kind":"method"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{21, 21}})}}},
      {.name = "interface",
       .args = R"({"path":"s.go","name":"Shape","kind":"interface"})",
       .before = store,
       .after = tt::Files{{"s.go", deleteToolsStoreWithout({{23, 26}})}}},
      {.name = "kind mismatch",
       .args = R"({"path":"s.go","name":"Shape","kind":"type"})",
       .before = store,
       .want_error = "symbol \"Shape\" with kind \"type\" not found"},
      {.name = "unknown",
       .args = R"({"path":"s.go","name":"Nope"})",
       .before = store,
       .want_error = "symbol \"Nope\" not found in "},
      {.name = "upper-case extension",
       .args = R"({"path":"S.GO","name":"x"})",
       .before = {{"S.GO", kDeleteToolsStore}},
       .after = tt::Files{{"S.GO", deleteToolsStoreWithout({{13, 13}})}}},
      {.name = "not Go",
       .args = R"({"path":"a.py","name":"x"})",
       .before = {{"a.py", "x = 1\n"}},
       .want_error = "delete_symbol only supports Go files \u2014 use delete_range for .py files"},
      {.name = "syntax error",
       .args = R"({"path":"b.go","name":"F"})",
       .before = {{"b.go", "package p\nfunc F( {\n"}},
       .want_error = "parse "},
      {.name = "missing file", .args = R"({"path":"none.go","name":"F"})", .want_error = "parse "},
      {.name = "no name", .args = R"({"path":"s.go"})", .want_error = "name is required"},
      {.name = "no path", .args = R"({"name":"x"})", .want_error = "path is required"},
  };
  for (const tt::ToolCase& c : cases) tt::RunToolCase(c, deleteToolsMakeSymbol);
}

TEST(DeleteSymbolTool, PreviewAndPermissions) {
  tt::Workspace ws;
  ws.Write("s.go", kDeleteToolsStore);
  ws.Write("a.py", "x = 1\n");
  ASSERT_EQ(::chmod(ws.Path("s.go").c_str(), 0600), 0);
  deleteSymbol t(deleteToolsBase(ws.Root()));
  auto change = t.Preview(R"({"path":"s.go","name":"x"})");
  ASSERT_TRUE(change) << change.error().Message();
  EXPECT_EQ(change->Kind, "modify");
  EXPECT_EQ(change->Removed, 1);
  EXPECT_EQ(change->NewText, deleteToolsStoreWithout({{13, 13}}));
  EXPECT_EQ(*ws.Read("s.go"), kDeleteToolsStore);
  auto py = t.Preview(R"({"path":"a.py","name":"x"})");
  ASSERT_FALSE(py);
  EXPECT_EQ(py.error().Message(), "delete_symbol only supports Go files");

  auto diff = t.Execute(base::Background(), R"({"path":"s.go","name":"x"})");
  ASSERT_TRUE(diff) << diff.error().Message();
  EXPECT_NE(diff->find("-var x = 1\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("s.go").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DeleteSymbolTool, DocCommentLeavesTheBlankLineAbove) {
  const std::string src = "package p\n\n// F does.\nfunc F() {}\nfunc G() {} // trailing\n";
  auto symbols = collectSymbols(src);
  ASSERT_TRUE(symbols) << symbols.error().Message();
  ASSERT_EQ(symbols->size(), 2u);
  EXPECT_EQ(deleteLines(src, (*symbols)[0]), "package p\n\nfunc G() {} // trailing\n");
  EXPECT_EQ(deleteLines(src, (*symbols)[1]), "package p\n\n// F does.\nfunc F() {}\n");
}

}  // namespace
}  // namespace kestovan::tool::builtin
