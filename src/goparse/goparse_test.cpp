/*
 * Checks the Go parser against small sources held as string literals. Sources needed as a tree go
 * through one helper, which turns a parse error into a test failure and a null pointer, while
 * those that must be refused call File::Parse directly. Expected lines and byte offsets are fixed
 * numbers tied to the literals, so a changed literal needs them counted again.
 */
#include "goparse/goparse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kestovan::goparse {
namespace {

// ADD_FAILURE records the error but does not stop the test, so callers assert on the pointer
// before they use it.
std::unique_ptr<File> goparseMust(std::string src) {
  auto f = File::Parse(std::move(src));
  if (!f) ADD_FAILURE() << f.error().Message();
  return f ? std::move(*f) : nullptr;
}

TEST(GoParse, DeclarationsInOrder) {
  auto f = goparseMust(
      "package p\n\nimport \"fmt\"\n\n// F does.\nfunc F() {}\n\nfunc (s *S) M() {}\n"
      "type S struct{}\nconst A, B = 1, 2\nvar (\n\tx int\n)\n");
  ASSERT_TRUE(f);
  std::vector<std::string> types;
  for (const Node& d : f->Decls()) types.emplace_back(d.Type());
  EXPECT_EQ(types, (std::vector<std::string>{"import_declaration", "function_declaration",
                                             "method_declaration", "type_declaration",
                                             "const_declaration", "var_declaration"}));
  Node m = f->Decls()[2];
  EXPECT_EQ(m.Field("name").Text(), "M");
  EXPECT_EQ(m.StartLine(), 8);
  // A and B share one spec, so Field would give only A; FieldAll is needed for both.
  Node spec = f->Decls()[4].NamedChildren()[0];
  std::vector<std::string> names;
  for (const Node& n : spec.FieldAll("name")) names.emplace_back(n.Text());
  EXPECT_EQ(names, (std::vector<std::string>{"A", "B"}));
}

TEST(GoParse, SyntaxErrors) {
  struct row {
    const char* src;
    const char* want;
  };
  const row rows[] = {
      {"package p\nfunc F( {}\n", "syntax error"},
      {"func F() {}\n", "1:1: expected 'package'"},
      {"// only a comment\n", "1:1: expected 'package'"},
      {"package p\nx := 1\n", "2:1: expected declaration"},
      {"package p\nfunc F() { if x {\n}\n", "syntax error"},
  };
  for (const row& r : rows) {
    auto f = File::Parse(r.src);
    ASSERT_FALSE(f) << r.src;
    // A substring match, because the "syntax error" rows leave out the position, which depends on
    // how the grammar recovers.
    EXPECT_NE(f.error().Message().find(r.want), std::string::npos)
        << r.src << " -> " << f.error().Message();
  }
}

TEST(GoParse, ByteOrderMarkKeepsOffsets) {
  auto f = goparseMust("\xEF\xBB\xBFpackage p\nfunc F() {}\n");
  ASSERT_TRUE(f);
  Node fn = f->Decls().at(0);
  EXPECT_EQ(fn.Text(), "func F() {}");
  // 3 bytes of mark plus 10 for the package line: offsets count from the source as passed in, mark
  // included.
  EXPECT_EQ(fn.StartByte(), 13u);
}

TEST(GoParse, DocCommentsAsGoAttachesThem) {
  struct row {
    const char* name;
    std::string src;   // the declaration under test starts at "func F"
    std::string want;  // the text from the doc start to the declaration, "" for none
  };
  const row rows[] = {
      {"adjacent line comments", "package p\n\n// a\n// b\nfunc F() {}\n", "// a\n// b\n"},
      {"blank line breaks the group", "package p\n\n// a\n\n// b\nfunc F() {}\n", "// b\n"},
      {"blank line before the decl", "package p\n\n// a\n\nfunc F() {}\n", ""},
      {"block comment", "package p\n\n/* a\n b */\nfunc F() {}\n", "/* a\n b */\n"},
      {"trailing comment of the previous token is no doc",
       "package p\nvar x = 1 // t\nfunc F() {}\n", ""},
      {"trailing comment, then a doc", "package p\nvar x = 1 // t\n// d\nfunc F() {}\n", "// d\n"},
      {"comment on the decl's line", "package p\n\n/* a */ func F() {}\n", ""},
      {"no comment", "package p\nfunc F() {}\n", ""},
  };
  for (const row& r : rows) {
    auto f = goparseMust(r.src);
    ASSERT_TRUE(f) << r.name;
    const uint32_t start = static_cast<uint32_t>(r.src.find("func F"));
    auto doc = f->DocStart(start);
    // The slice runs up to the declaration, so the newline after the last comment is part of want.
    std::string got = doc ? r.src.substr(*doc, start - *doc) : "";
    EXPECT_EQ(got, r.want) << r.name;
  }
}

TEST(GoParse, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok] {
      for (int i = 0; i < 20; ++i) {
        // Rounds on one thread reuse its thread-local parser, so this also covers parsing again
        // after an earlier parse.
        if (File::Parse("package p\nfunc F() {}\n")) ++ok;
      }
    });
  }
  // One parsed file read from several threads: its lines and comments are indexed once.
  auto shared = goparseMust("package p\n\n// doc\nfunc F() {}\n");
  ASSERT_TRUE(shared);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ok, &shared] {
      if (shared->DocStart(18) == 11u) ++ok;
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 20 parses each give 80, and the 4 readers add one each.
  EXPECT_EQ(ok.load(), 84);
}

TEST(GoParse, DeclarationsEndBeforeTheCommentsThatFollow) {
  const std::string src =
      "package p\n\nfunc A() {\n}\n// B doc\nfunc B() {}\nvar x = 1 // trailing\n// C doc\n"
      "type C int\n/* D */ const D = 1\n";
  auto f = goparseMust(src);
  ASSERT_TRUE(f);
  for (const Node& d : f->Decls()) {
    std::string_view text = d.Text();
    EXPECT_EQ(text.find("//"), std::string_view::npos) << text;
    // A's body holds a newline of its own, so only the end of the text is checked for one.
    EXPECT_FALSE(text.ends_with("\n")) << text;
  }
}

}  // namespace
}  // namespace kestovan::goparse
