/*
 * Tests the code index tool through its public Execute call, with JSON arguments going in and the
 * formatted text coming out. Each test writes files into a temporary workspace, builds a tool
 * rooted there and compares the whole reply, or its start or line count. That pins the argument
 * rules, the line format and order, the skipped folders and files, the limits, the forbidden roots
 * and cancellation. Errors are folded into the same text by one helper, so a single comparison
 * covers both outcomes.
 */
#include "tool/builtin/code_index.h"

#include <gtest/gtest.h>

#include <string>

#include "base/context.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

using tool::testing::Workspace;

// Puts "error: " before a failure's message, so an expected error can be written as a plain string
// beside expected output. The context defaults to one that is not cancelled.
std::string codeIndexRun(codeIndex& t, std::string_view args,
                         const base::Context& ctx = base::Background()) {
  auto got = t.Execute(ctx, args);
  if (!got) return "error: " + got.error().Message();
  return *got;
}

// The workspace stays empty, so a row that passes argument checking ends in "(no symbols)". Wanted
// texts are compared as prefixes, because the tail of a parse or file error comes from other
// layers.
TEST(CodeIndexTool, ArgumentErrors) {
  Workspace ws;
  codeIndex t(ws.Root(), {});
  struct row {
    const char* args;
    const char* want;
  };
  // The rows show that a query of blanks counts as missing, that a limit of the wrong JSON type
  // fails while decoding, and that " Outline " is accepted after trimming and lowering its case.
  const row rows[] = {
      {"[", "error: invalid args: "},
      {R"({"action":"list"})", "error: action must be outline or search"},
      {R"({"action":"search","query":"  "})", "error: query is required for action=search"},
      {R"({"action":"search"})", "error: query is required for action=search"},
      {R"({"action":"outline","limit":"x"})", "error: invalid args: "},
      {R"({"action":" Outline "})", "(no symbols)"},
      {R"({"action":"outline","path":"missing"})", "error: code_index "},
  };
  for (const row& r : rows) {
    EXPECT_TRUE(codeIndexRun(t, r.args).starts_with(r.want))
        << r.args << " -> " << codeIndexRun(t, r.args);
  }
}

// The expected text fixes more than the matches. Paths sort by byte, so D.java precedes a.py, and
// symbols on one line sort by name, so "var z, a" lists a first. Go signatures are rebuilt from
// the name and parent, while other languages show the trimmed source line. A pointer receiver
// gives the parent Store, but the generic receiver List[T] gives none. The C line "int x;", the
// file f.GO with its upper-case extension and notes.txt yield nothing.
TEST(CodeIndexTool, OutlinesEveryLanguage) {
  Workspace ws;
  ws.WriteAll({
      {"util/store.go",
       "package util\n\nimport \"io\"\n\ntype Store struct{}\n\ntype Reader interface{}\n\n"
       "type ID int\n\nfunc (s *Store) Close() error { return nil }\n\n"
       "func (l *List[T]) Push(v T) {}\n\nfunc New() *Store { return nil }\n\n"
       "var z, a int\n\nconst (\n\tOne = 1\n\t_ = 2\n)\n"},
      {"a.py", "class Foo(Base):\n    async def run(self):\n        pass\n"},
      {"b.ts",
       "export default abstract class Widget {}\nexport const f = async (x) => x\n"
       "interface Shape {}\nexport type Id = string\nenum Color {}\nfunction plain(a) {}\n"},
      {"c.rs", "pub(crate) fn build() {}\npub struct S;\ntrait T {}\n"},
      {"D.java", "public record Point(int x, int y) {}\n  public static void main(String[] a) {\n"},
      {"e.c", "static int add(int a, int b) {\nint x;\n"},
      {"f.GO", "package f\nfunc Hidden() {}\n"},
      {"notes.txt", "class Nope\n"},
  });
  codeIndex t(ws.Root(), {});
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline"})"),
            "D.java:1: record Point \u2014 public record Point(int x, int y) {}\n"
            "D.java:2: method main \u2014 public static void main(String[] a) {\n"
            "a.py:1: class Foo \u2014 class Foo(Base):\n"
            "a.py:2: func run \u2014 async def run(self):\n"
            "b.ts:1: class Widget \u2014 export default abstract class Widget {}\n"
            "b.ts:2: func f \u2014 export const f = async (x) => x\n"
            "b.ts:3: interface Shape \u2014 interface Shape {}\n"
            "b.ts:4: type Id \u2014 export type Id = string\n"
            "b.ts:5: enum Color \u2014 enum Color {}\n"
            "b.ts:6: func plain \u2014 function plain(a) {}\n"
            "c.rs:1: fn build \u2014 pub(crate) fn build() {}\n"
            "c.rs:2: struct S \u2014 pub struct S;\n"
            "c.rs:3: trait T \u2014 trait T {}\n"
            "e.c:1: func add \u2014 static int add(int a, int b) {\n"
            "util/store.go:5: struct Store \u2014 struct Store\n"
            "util/store.go:7: interface Reader \u2014 interface Reader\n"
            "util/store.go:9: type ID \u2014 type ID\n"
            "util/store.go:11: method Store.Close \u2014 func (Store) Close\n"
            "util/store.go:13: method Push \u2014 func Push\n"
            "util/store.go:15: func New \u2014 func New\n"
            "util/store.go:17: var a \u2014 var a\n"
            "util/store.go:17: var z \u2014 var z\n"
            "util/store.go:20: const One \u2014 const One\n"
            "util/store.go:21: const _ \u2014 const _");
}

// A file that can't be used drops out without failing the call: broken.go doesn't parse, and the
// overlong second line of long.py also loses the valid def above it. Folder names are compared
// with case, so Build is still walked. The size bound is inclusive: "def exact():\n" has 13 bytes,
// which makes exact.py 1048576 bytes, while the 12 bytes of "def over():\n" bring over.py to
// 1048577.
TEST(CodeIndexTool, SkipsFoldersAndBadFiles) {
  Workspace ws;
  ws.WriteAll({
      {"node_modules/x/a.py", "def hidden():\n"},
      {"src/vendor/a.py", "def hidden():\n"},
      {".git/a.py", "def hidden():\n"},
      {"Build/a.py", "def shown():\n"},
      {"broken.go", "package p\nfunc F( {\n"},
      {"long.py", "def long():\n" + std::string(kCodeIndexMaxLineBytes + 1, 'x') + "\n"},
      {"exact.py", "def exact():\n" + std::string(kCodeIndexMaxFileBytes - 13, '\n')},
      {"over.py", "def over():\n" + std::string(kCodeIndexMaxFileBytes - 11, '\n')},
  });
  codeIndex t(ws.Root(), {});
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline"})"),
            "Build/a.py:1: func shown \u2014 def shown():\n"
            "exact.py:1: func exact \u2014 def exact():");
}

// Each file holds three symbols, so the four files give 12 and the expected counts below follow
// from that.
TEST(CodeIndexTool, LimitsAndTruncation) {
  Workspace ws;
  for (int i = 0; i < 4; ++i) {
    ws.Write(fmt::format("m{}.py", i), "def a():\ndef b():\ndef c():\n");
  }
  codeIndex t(ws.Root(), {});
  const std::string note = "\n... (truncated; narrow path/query/kind or raise limit)";
  // The outline stops after the file that reaches the limit, even at exactly the limit.
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","limit":3})"),
            "m0.py:1: func a \u2014 def a():\nm0.py:2: func b \u2014 def b():\n"
            "m0.py:3: func c \u2014 def c():" +
                note);
  // Two files are read here, giving six symbols, and the list is then cut to four in the middle of
  // m1.py.
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","limit":4})"),
            "m0.py:1: func a \u2014 def a():\nm0.py:2: func b \u2014 def b():\n"
            "m0.py:3: func c \u2014 def c():\nm1.py:1: func a \u2014 def a():" +
                note);
  // A filtered outline and a search read every file, then cut at the limit.
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","query":"B(","limit":2})"),
            "m0.py:2: func b \u2014 def b():\nm1.py:2: func b \u2014 def b():" + note);
  // Kind ignores case, but it must be the word the index uses: "FUNC" finds the functions, while
  // "function" in the next call finds none. Four hits stay under the default limit, so no note
  // follows.
  EXPECT_EQ(codeIndexRun(t, R"({"action":"search","query":"c","kind":"FUNC"})"),
            "m0.py:3: func c \u2014 def c():\nm1.py:3: func c \u2014 def c():\n"
            "m2.py:3: func c \u2014 def c():\nm3.py:3: func c \u2014 def c():");
  EXPECT_EQ(codeIndexRun(t, R"({"action":"search","query":"c","kind":"function"})"),
            "(no symbols)");
  // Zero and negative limits fall back to the default of 100. All 12 symbols fit, and 12 lines are
  // joined by 11 line breaks without a trailing one.
  for (const char* args : {R"({"action":"search","query":"def","limit":0})",
                           R"({"action":"search","query":"def","limit":-5})"}) {
    std::string got = codeIndexRun(t, args);
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 11) << args;
    EXPECT_FALSE(got.ends_with(note)) << args;
  }
  for (int i = 4; i < 80; ++i) {
    ws.Write(fmt::format("n{}.py", i), "def a():\ndef b():\ndef c():\n");
  }
  // 80 files now give 240 symbols and the requested 500 is capped at 200. The 200 lines have 199
  // breaks between them, and the note brings one more.
  std::string big = codeIndexRun(t, R"({"action":"search","query":"def","limit":500})");
  EXPECT_EQ(std::count(big.begin(), big.end(), '\n'), 200);
  EXPECT_TRUE(big.ends_with(note));
}

// A forbidden root is left out both when a walk meets it and when the path names it or a file in
// it. The reply is then the same "(no symbols)" as for an empty folder, not an error.
TEST(CodeIndexTool, ForbiddenRootsAndPaths) {
  Workspace ws;
  ws.WriteAll({{"open/a.py", "def a():\n"}, {"secret/b.py", "def b():\n"}});
  codeIndex t(ws.Root(), {ws.Path("secret")});
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline"})"), "open/a.py:1: func a \u2014 def a():");
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","path":"secret"})"), "(no symbols)");
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","path":"secret/b.py"})"), "(no symbols)");
  // A single file, and without a work dir the path is shown as given.
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline","path":"open/a.py"})"),
            "open/a.py:1: func a \u2014 def a():");
  codeIndex bare("", {});
  const std::string abs = ws.Path("open/a.py");
  EXPECT_EQ(codeIndexRun(bare, fmt::format(R"({{"action":"outline","path":"{}"}})", abs)),
            abs + ":1: func a \u2014 def a():");
}

// The context is cancelled before the call, so the walk has to notice it and return an error
// instead of a partial list.
TEST(CodeIndexTool, CancelledContext) {
  Workspace ws;
  ws.Write("a.py", "def a():\n");
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  codeIndex t(ws.Root(), {});
  EXPECT_EQ(codeIndexRun(t, R"({"action":"outline"})", ctx),
            "error: code_index walk " + ws.Root() + ": context canceled");
}

// Writes one file more than the cap into d, which is walked before z.py. The files are empty yet
// still use up the cap, so z.py is not reached and its match is missing from the reply, with no
// error.
TEST(CodeIndexTool, StopsAtTheFileCap) {
  Workspace ws;
  for (size_t i = 0; i <= kCodeIndexMaxFiles; ++i) ws.Write(fmt::format("d/f{:05}.py", i), "");
  ws.Write("z.py", "def last():\n");
  codeIndex t(ws.Root(), {});
  EXPECT_EQ(codeIndexRun(t, R"({"action":"search","query":"last"})"), "(no symbols)");
}

}  // namespace
}  // namespace kestovan::tool::builtin
