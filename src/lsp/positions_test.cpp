/*
 * Checks the conversions between paths, symbols and protocol positions, and the short texts made
 * from server answers. Most tests walk a table of raw inputs and expected results, and print the
 * input on failure so that the row can be found. Parsed structures are largely compared as text,
 * which puts several fields into one expectation. The last test is the one that reads files, so it
 * first writes them to temporary folders.
 */
#include "lsp/positions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/temp_dir.h"

namespace kestovan::lsp {
namespace {

TEST(LspPositionsTest, PathsAndURIs) {
  struct tc {
    std::string path, uri;
  };
  // These rows must hold in both directions. Escaping works on bytes, not characters: the two
  // bytes C3 A9 of one accented letter become "%C3%A9".
  const std::vector<tc> cases = {
      {"/src/my app/l\xc3\xa9ib.c", "file:///src/my%20app/l%C3%A9ib.c"},
      {"/a/b-_.~$&+,:;=@/c", "file:///a/b-_.~$&+,:;=@/c"},
      {"/q/#?%!'()*[]", "file:///q/%23%3F%25%21%27%28%29%2A%5B%5D"},
      {"C:/src/x.c", "file:///C:/src/x.c"},
  };
  for (const tc& c : cases) {
    EXPECT_EQ(pathToURI(c.path), c.uri);
    EXPECT_EQ(uriToPath(c.uri), c.path) << c.uri;
  }
  // Kept out of the table because it does not round-trip: the way back yields forward slashes.
  EXPECT_EQ(pathToURI("C:\\src\\my app\\lib.c"), "file:///C:/src/my%20app/lib.c");

  // One-way rows, since pathToURI would not rebuild these URIs. Host, port, query and fragment are
  // dropped, and an escaped drive colon still counts: "/c%3A/Users" loses its leading "/" just as
  // "/c:/Users" would.
  const std::vector<tc> back = {
      // The third character is no colon: the leading "/" stays.
      {"/ab:c/d", "file:///ab:c/d"},
      {"/x/y.go", "file://host:8080/x/y.go"},
      {"/x/y.go", "file:///x/y.go?q=1#frag"},
      {"c:/Users/x.ts", "file:///c%3A/Users/x.ts"},
      {"", "file:opaque"},
      // Not URIs: returned unchanged.
      {"file:///bad%zz", "file:///bad%zz"},
      {"file://bad host/x", "file://bad host/x"},
      {"file://h:port/x", "file://h:port/x"},
      {":nope", ":nope"},
      {"a\tb", "a\tb"},
      {"/plain/path", "/plain/path"},
  };
  for (const tc& c : back) EXPECT_EQ(uriToPath(c.uri), c.path) << c.uri;
}

TEST(LspPositionsTest, Locate) {
  struct tc {
    std::string text;
    int64_t line;
    std::string symbol, encoding;
    int64_t wantLine, wantColumn;
    std::string err;
  };
  const std::string astral = "\xf0\x9f\x98\x80";  // U+1F600: two UTF-16 units, four bytes
  // With the accented letter at column 5, "y" is at 9 in UTF-16 units but at 10 in UTF-8, where
  // that letter takes two bytes. The character above U+FFFF moves "y" to 12 or 14 in the same way.
  // "utf-32" and "UTF-8" give 12 too, because any name other than the exact "utf-8" falls back to
  // UTF-16. A final newline opens one more, empty line, so "abc\n" has two lines and an empty
  // symbol is found on the second at column 0.
  const std::vector<tc> cases = {
      {"a\nfunc main() {}\n", 2, "main", "utf-16", 1, 5, ""},
      {"a\r\nfunc main() {}\r\n", 2, "main", "utf-16", 1, 5, ""},
      {"x := \xc3\xa9 + y", 1, "y", "utf-16", 0, 9, ""},
      {"x := \xc3\xa9 + y", 1, "y", "utf-8", 0, 10, ""},
      {"s := \"" + astral + "\" + y", 1, "y", "utf-16", 0, 12, ""},
      {"s := \"" + astral + "\" + y", 1, "y", "utf-32", 0, 12, ""},
      {"s := \"" + astral + "\" + y", 1, "y", "UTF-8", 0, 12, ""},
      {"s := \"" + astral + "\" + y", 1, "y", "utf-8", 0, 14, ""},
      {"\xff\xfe y", 1, "y", "utf-16", 0, 3, ""},
      {"first y y", 1, "y", "utf-16", 0, 6, ""},
      {"abc", 1, "", "utf-16", 0, 0, ""},
      {"abc\n", 2, "", "utf-16", 1, 0, ""},
      {"abc\n", 2, "abc", "utf-16", 0, 0, "symbol \"abc\" not found on line 2"},
      {"abc\n", 3, "abc", "utf-16", 0, 0, "line 3 out of range (file has 2 lines)"},
      {"abc", 0, "abc", "utf-16", 0, 0, "line 0 out of range (file has 1 lines)"},
      {"Abc", 1, "abc", "utf-16", 0, 0, "symbol \"abc\" not found on line 1"},
      {"  run(x)", 1, " run", "utf-16", 0, 1, ""},
  };
  for (const tc& c : cases) {
    auto got = locate(c.text, c.line, c.symbol, c.encoding);
    // Rows with an error text stop here; their wanted line and column are placeholders that are
    // not compared.
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().Message();
    EXPECT_EQ(got->first, c.wantLine) << c.text;
    EXPECT_EQ(got->second, c.wantColumn) << c.text << " " << c.encoding;
  }
}

// Flattens locations into one string with ";" after each, so that count, order and all four range
// numbers are checked together and an empty list gives "".
std::string showLocations(const std::vector<Location>& locs) {
  std::string out;
  for (const Location& l : locs) {
    out += fmt::format("{} {}:{}-{}:{};", l.URI, l.Range.Start.Line, l.Range.Start.Character,
                       l.Range.End.Line, l.Range.End.Character);
  }
  return out;
}

TEST(LspPositionsTest, ParseLocations) {
  const std::string range = R"({"start":{"line":3,"character":4},"end":{"line":3,"character":9}})";
  struct tc {
    std::string raw, want;
  };
  // A missing range reads as 0:0-0:0, while an entry with an empty URI is dropped and its
  // neighbours stay. A value of the wrong type is stricter: the line "3" given as a string empties
  // the whole answer. For links the range comes from "targetRange", not from the origin or
  // selection range, and key case does not matter.
  const std::vector<tc> cases = {
      {"null", ""},
      {"  ", ""},
      {"[]", ""},
      {R"({"uri":"file:///a.go","range":)" + range + "}", "file:///a.go 3:4-3:9;"},
      {R"( [{"uri":"file:///b.go","range":)" + range + R"(},{"uri":"file:///a.go"}] )",
       "file:///b.go 3:4-3:9;file:///a.go 0:0-0:0;"},
      {R"([{"originSelectionRange":)" + range + R"(,"targetUri":"file:///t.go","targetRange":)" +
           range + R"(,"targetSelectionRange":{}},{"targetUri":""},{"TARGETURI":"file:///u.go"}])",
       "file:///t.go 3:4-3:9;file:///u.go 0:0-0:0;"},
      {R"({"uri":""})", ""},
      {R"({"uri":1})", ""},
      {R"([{"uri":"file:///a.go","range":{"start":{"line":"3"}}}])", ""},
      {R"([1])", ""},
      {"[{", ""},
      {R"("file:///a.go")", ""},
  };
  for (const tc& c : cases) EXPECT_EQ(showLocations(parseLocations(c.raw)), c.want) << c.raw;
}

TEST(LspPositionsTest, HoverTexts) {
  struct tc {
    std::string raw, want;
  };
  // Lists may nest, and parts without text vanish instead of leaving blank lines: of
  // ["nested",""], the number 1 and an empty value, just "nested" remains. A "kind" of the wrong
  // type does no harm as long as "value" is a string. Fences inside a markdown value are kept.
  const std::vector<tc> cases = {
      {"null", ""},
      {R"({"contents":[]})", ""},
      {R"({"contents":""})", ""},
      {R"({"contents":null})", ""},
      {R"({"contents":"  plain  "})", "plain"},
      {R"({"contents":["a string",{"language":"go","value":"func F"}]})", "a string\nfunc F"},
      {R"({"contents":{"kind":"markdown","value":"**bold**\n\n```go\nx\n```"}})",
       "**bold**\n\n```go\nx\n```"},
      {R"({"contents":{"kind":3,"language":"c","value":"int x"}})", "int x"},
      {R"({"contents":[["nested",""],1,{"kind":"plaintext","value":""}]})", "nested"},
      {R"({"contents":{"kind":3,"value":5}})", ""},
      {R"([1])", ""},
      {"{", ""},
  };
  for (const tc& c : cases) EXPECT_EQ(parseHover(c.raw), c.want) << c.raw;
  // Called directly, without the enclosing "contents" object; blanks around the JSON are accepted.
  EXPECT_EQ(markedToText(R"( "x\ny" )"), "x\ny");
  EXPECT_EQ(markedToText(""), "");
}

TEST(LspPositionsTest, Diagnostics) {
  // The three entries cover the defaults: no severity shows as "error", no range as 1:1, and an
  // empty source leaves out the brackets. Zero-based 2:0 is shown as 3:1. Trimming touches just
  // the ends of a message, so its inner line break and tab survive.
  auto p = parsePublishDiagnostics(
      R"({"uri":"file:///w/a.go","diagnostics":[
          {"range":{"start":{"line":2,"character":0},"end":{"line":2,"character":3}},
           "message":"  undefined: x\n\tsee here  ","source":"compiler","code":"E1"},
          {"range":{"start":{"line":0,"character":4}},"severity":4,"message":"hint"},
          {"severity":2,"message":"w","source":""}]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->URI, "file:///w/a.go");
  EXPECT_FALSE(p->Version);
  EXPECT_EQ(formatDiagnostics("a.go", p->Diagnostics),
            "3 diagnostic(s) in a.go:\n"
            "3:1 error [compiler] undefined: x\n\tsee here\n"
            "1:5 hint hint\n"
            "1:1 warning w");
  EXPECT_EQ(formatDiagnostics("b/c.go", {}), "no diagnostics for b/c.go");
  p = parsePublishDiagnostics(R"({"uri":"u","version":7,"diagnostics":[]})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Version, 7);
  EXPECT_TRUE(p->Diagnostics.empty());
  // One field of the wrong type, here a version sent as a string, rejects the whole notification.
  EXPECT_FALSE(parsePublishDiagnostics(R"({"uri":"u","version":"7"})"));
  EXPECT_FALSE(parsePublishDiagnostics(R"({"uri":"u","diagnostics":[{"message":{"kind":"x"}}]})"));
  EXPECT_EQ(severityName(0), "error");
  EXPECT_EQ(severityName(3), "info");
  EXPECT_EQ(severityName(9), "error");
}

TEST(LspPositionsTest, FormatLocationsReadsTheLines) {
  // The folder prefixes matter to the expected order: they first differ at "p" and "o", which puts
  // the "-out-" folder ahead in the sort.
  testsupport::TempDir ws("kestovan-lsp-pos-");
  // The stream is a temporary, so the file is flushed and closed at the end of the statement,
  // before anything reads it.
  std::ofstream(ws / "a.go") << "package a\n\n  func A() {}  \r\nvar x = A()\n";
  std::ofstream(ws / "b.go") << "package a\nvar y = A()";
  testsupport::TempDir other("kestovan-lsp-out-");
  std::ofstream(other / "lib.go") << "func Lib() {}\n";
  // Fills in just the URI and the start line, the parts that the sorting and the output depend on.
  auto loc = [](const std::string& path, int64_t line) {
    Location l;
    l.URI = pathToURI(path);
    l.Range.Start.Line = line;
    return l;
  };
  // Deliberately unsorted. Line index 1 of a.go is blank, index 40 is past its end and gone.go
  // does not exist; these three still get an entry, but without any source text after the line
  // number.
  std::vector<Location> locs = {
      loc(ws / "b.go", 1),  loc(ws / "a.go", 3),      loc(ws / "a.go", 2),    loc(ws / "a.go", 1),
      loc(ws / "a.go", 40), loc(other / "lib.go", 0), loc(ws / "gone.go", 0),
  };
  const std::string got = formatLocations(ws.path(), "reference", locs);
  // Sorted by URI text, then line: the other folder's absolute path ("...-out-") first.
  EXPECT_EQ(got, "7 reference(s):\n" + other / "lib.go" +
                     ":1  func Lib() {}\n"
                     "a.go:2\n"
                     "a.go:3  func A() {}\n"
                     "a.go:4  var x = A()\n"
                     "a.go:41\n"
                     "b.go:2  var y = A()\n"
                     "gone.go:1");
  EXPECT_EQ(formatLocations(ws.path(), "definition", {}), "no definition found");
  EXPECT_EQ(relPath("/w", "/w/x/y.go"), "x/y.go");
  // "/w2" shares its first letters with the root but is not below it. The last case is below the
  // root, yet its relative form "..x/y.go" begins with two dots, so it stays absolute as well.
  EXPECT_EQ(relPath("/w", "/w2/y.go"), "/w2/y.go");
  EXPECT_EQ(relPath("/w", "relative/y.go"), "relative/y.go");
  EXPECT_EQ(relPath("/w", "/w/..x/y.go"), "/w/..x/y.go");
}

}  // namespace
}  // namespace kestovan::lsp
