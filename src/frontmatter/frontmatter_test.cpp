/*
 * Checks the header reader and writer against tables of literal inputs, with no files read. Split,
 * Decode, ListItems and StoredBytes are each called on a text built in the test, and the whole
 * result is compared, so an extra field fails as surely as a missing one. Decode's tests pass a
 * small Record whose flag shows whether Assign ran, which is how they tell a refusal before
 * decoding from an error of the record itself. Helper functions build the oversized, deep and
 * self-expanding headers for the limit tests. Tests share no state.
 */
#include "frontmatter/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/format.h"

namespace kestovan::frontmatter {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(Split, Table) {
  struct Case {
    const char* name;
    std::string text;
    // A key whose value comes out empty has no entry here: "empty:", "blank: ''" and "empty: []"
    // in the cases below are expected to vanish, while "~" and "null" stay as texts.
    Fields fields;
    std::string body;
  };
  // The body is expected even when the header is useless. Without a closing marker the whole text
  // comes back, opening "---" included, yet CR LF and byte-order mark handling still apply: "#
  // Title\r\nbody\r\n" gives "# Title\nbody\n". Exactly one line break after the closing marker
  // belongs to the marker, so "---\n\n\nbody\n" leaves "\n\nbody\n".
  const Case cases[] = {
      {"valid",
       "---\nname: Demo\ndescription: Does things\n---\n# Title\n",
       {{"name", "Demo"}, {"description", "Does things"}},
       "# Title\n"},
      {"missing header", "# Title\r\nbody\r\n", {}, "# Title\nbody\n"},
      {"no closing marker", "---\nname: x\nbody\n", {}, "---\nname: x\nbody\n"},
      {"marker not on first line", "\n---\nname: x\n---\nb", {}, "\n---\nname: x\n---\nb"},
      {"malformed yaml", "---\nname: [unclosed\n---\n\nbody", {}, "\nbody"},
      {"top level not a mapping", "---\n- a\n- b\n---\nbody", {}, "body"},
      {"scalar top level", "---\njust text\n---\nbody", {}, "body"},
      {"blank header", "---\n  \n---\nbody", {}, "body"},
      {"comment-only header", "---\n# nothing\n---\nbody", {}, "body"},
      {"crlf",
       "---\r\nname: A\r\ntools: [Read]\r\n---\r\nline1\r\nline2\r\n",
       {{"name", "A"}, {"tools", "Read"}},
       "line1\nline2\n"},
      {"byte-order mark", "\xEF\xBB\xBF---\nname: A\n---\nbody", {{"name", "A"}}, "body"},
      {"byte-order mark without header", "\xEF\xBB\xBFplain", {}, "plain"},
      {"markers with spaces", "  ---  \nname: A\n\t--- \nbody", {{"name", "A"}}, "body"},
      {"closing marker at end", "---\nname: A\n---", {{"name", "A"}}, ""},
      {"blank lines after marker stay in body",
       "---\nname: A\n---\n\n\nbody\n",
       {{"name", "A"}},
       "\n\nbody\n"},
      {"keys lower-cased, last wins",
       "---\nName: X\nother: o\nname: Y\n---\n",
       {{"name", "Y"}, {"other", "o"}},
       ""},
      {"nested mapping flattened",
       "---\nmetadata:\n  author: A\n  deep:\n    level: 3\n---\n",
       {{"author", "A"}, {"level", "3"}},
       ""},
      {"nested key replaces earlier",
       "---\nauthor: top\nmetadata:\n  author: nested\n---\n",
       {{"author", "nested"}},
       ""},
      {"lists",
       "---\ntools: [Read, Grep]\nargument-hint: [file, mode]\nempty: []\n---\n",
       {{"tools", "Read, Grep"}, {"argument-hint", "[file, mode]"}},
       ""},
      {"list items trimmed, blanks skipped",
       "---\nallowed:\n  - ' a '\n  - ''\n  - b\nblanks: ['', ' ']\n---\n",
       {{"allowed", "a, b"}},
       ""},
      {"scalars kept as written",
       "---\nflag: true\ncount: 3\nnothing: ~\nnil: null\nquoted: \" q \"\nempty:\nblank: "
       "''\n---\n",
       {{"flag", "true"}, {"count", "3"}, {"nothing", "~"}, {"nil", "null"}, {"quoted", "q"}},
       ""},
      {"block scalar trimmed",
       "---\ndescription: |\n  line one\n  line two\n---\n",
       {{"description", "line one\nline two"}},
       ""},
  };
  for (const Case& c : cases) {
    SplitResult got = Split(c.text);
    EXPECT_EQ(got.fields, c.fields) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name << ": " << base::Quote(got.body);
  }
}

// The quick reader of the simple form gives exactly the parser's fields, and leaves every header
// outside that form to the parser.
TEST(Split, SimpleFormReadsAsTheParserDoes) {
  const std::string simple[] = {
      "id: mem-0123abc\nrevision: 3\ncreated_at: \"2026-01-02T03:04:05.5Z\"\n"
      "updated_at: \"2026-01-02T03:04:05Z\"\nname: d\u00e9j\u00e0-vu-2\ntitle: \"a: b\"\n"
      "description: \"\"\nmetadata:\n  type: user\n  fact_type: project\n  scope: global",
      "Name: Demo\ndescription: Does things, [more] {x} 'q' \"dq\" 50% a|b a>b a&b a*b a!b a~\n",
      "plain: \u6570\u636e\u5e93 \u00e9t\u00e9\ncount: 3\nv: 1.5e3\n",
      "a: \"yes\"\nb: \"null\"\nc: \"123\"\nd: \"2024-01-01\"\ne: \"#x\"\nf: \"\"\n"
      "g: \"  leading\"\nh: \"tab\\there\"\ni: \"q \\\" b \\\\ s\"\nj: \"\\x85 \\u2028 "
      "\\U0001f600\"\n"
      "k: \"\u00e9\u5e93 raw\"\nl: \"line\\nbreak\\r\"\nm: \"\\/\"\nn: \"\\xe9\\u00E9\"\n",
      "first:\n\n  inner: x\nsecond:\nthird: y\n",
      "\nonly: one\n\n",
  };
  for (const auto& h : simple) {
    std::optional<Fields> quick = detail::FieldsBySimpleForm(h);
    // Stops the test before the dereference below, since a quick reader that gave up returns an
    // empty optional.
    ASSERT_TRUE(quick.has_value()) << h;
    EXPECT_EQ(*quick, detail::FieldsByParser(h)) << h;
  }
  // Being listed here doesn't make a header bad YAML: "a: 'single'" and "a: [x, y]" are valid, and
  // no value means only that the parser has to read them. Keys that collide after lower-casing
  // ("a" then "A"), or a nested key equal to its parent, are left to the parser too.
  const std::string other[] = {
      "a: b # comment",
      "a: 'single'",
      "a: [x, y]",
      "a: |\n  block",
      "a:\n    deep: x",
      "a:\n  b:\n    c: d",
      "a: x\nA: y",
      "a:value",
      "a : v",
      "- a",
      "a: v ",
      "a: x: y",
      "a: x #y",
      "a:\tv",
      "a:  v",
      "  a: v",
      "a: x\n  b: y",
      "a: ~",
      "a: -x",
      "a: \"\\ttab\" ",
      "a: \"x\" y",
      "a: \"\\a\"",
      "a: \"\\x01\"",
      "a: \"\\ud800\"",
      "a: \"open",
      "a: \"x\"y\"",
      "a: \x7f",
      "a: \xff",
      "a: \xc2\x85",
      "a: \xe2\x80\xa8",
      "a: \xef\xbb\xbfx",
      "a:\n  a: x",
      "a: x\n   ",
      "_a: b\n-b: c",
      "%YAML 1.2",
      "a: *ref",
  };
  for (const auto& h : other) {
    EXPECT_FALSE(detail::FieldsBySimpleForm(h).has_value()) << base::Quote(h);
  }
  // Both paths through Split agree on a file.
  EXPECT_EQ(Split("---\nname: x\nmetadata:\n  scope: global\n---\nbody").fields,
            (Fields{{"name", "x"}, {"scope", "global"}}));
}

// A record with a few declared fields, as a reader of install sources would write it.
struct SourceRecord : Record {
  // A value no header in these tests uses, so finding it after Decode proves the field was not
  // written.
  std::string name = "unset";
  int version = 0;
  std::vector<std::string> tags;
  // Set first thing in Assign, even when Assign then fails, so false means that Decode never
  // reached the record.
  bool assigned = false;

  bool Declares(std::string_view key) const override {
    // The transparent comparator std::less<> lets contains take the string_view directly; with the
    // default comparator a std::string would have to be built for the lookup.
    static const std::set<std::string, std::less<>> kFields = {"name", "version", "tags"};
    return kFields.contains(key);
  }
  base::Error Assign(const Node& header) override {
    assigned = true;
    if (const Node* n = header.Get("name")) name = n->text;
    if (const Node* n = header.Get("version")) {
      // Has to come before stoi. A quoted value is always a text, so 'two' in the Failures test is
      // refused here and never reaches the conversion, which would throw on it.
      if (n->kind != Node::Kind::kScalar || n->quoted)
        return base::NewError("version: not a number");
      version = std::stoi(n->text);
    }
    if (const Node* n = header.Get("tags")) {
      for (const Node& item : n->items) tags.push_back(item.text);
    }
    // A default-constructed Error means success; Decode then goes on to return the body.
    return {};
  }
};

TEST(Decode, FillsRecordAndReturnsBody) {
  SourceRecord rec;
  auto body = Decode("---\r\nname: plug\r\nversion: 2\r\ntags: [a, b]\r\n---\r\nbody\r\n", rec,
                     /*strict=*/true);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "body\n");
  EXPECT_EQ(rec.name, "plug");
  EXPECT_EQ(rec.version, 2);
  EXPECT_EQ(rec.tags, (std::vector<std::string>{"a", "b"}));
}

TEST(Decode, UnknownKeysRefusedOnlyWhenStrict) {
  const std::string text = "---\nname: plug\n\nextra: 1\n---\nbody";
  SourceRecord strict_rec;
  auto strict = Decode(text, strict_rec, true);
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().Message(), "front matter: line 3: unknown field \"extra\"");
  // Undeclared keys are looked for before Assign is called, so a strict refusal leaves the record
  // as it was.
  EXPECT_FALSE(strict_rec.assigned);

  SourceRecord lenient_rec;
  auto lenient = Decode(text, lenient_rec, false);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(*lenient, "body");
  EXPECT_EQ(lenient_rec.name, "plug");
}

TEST(Decode, MissingOrBlankHeaderLeavesRecordUntouched) {
  // Strict is on for all four, so a header wrongly read from the last text would fail on its
  // undeclared key "unclosed". With no closing marker it is plain body instead.
  for (const char* text :
       {"no header\n", "---\n \n---\nb", "---\n# only a comment\n---\nb", "---\nunclosed: 1\n"}) {
    SourceRecord rec;
    auto body = Decode(text, rec, true);
    ASSERT_TRUE(body) << base::Quote(text) << ": " << body.error().Message();
    EXPECT_FALSE(rec.assigned) << base::Quote(text);
    EXPECT_EQ(rec.name, "unset");
  }
}

TEST(Decode, Failures) {
  SourceRecord rec;
  auto malformed = Decode("---\nname: [x\n---\nbody", rec, false);
  ASSERT_FALSE(malformed);
  // Only a fragment is matched because the rest of the wording comes from the YAML parser, not
  // from a fixed message.
  EXPECT_THAT(malformed.error().Message(), HasSubstr("line"));
  EXPECT_FALSE(rec.assigned);

  auto list = Decode("---\n- a\n---\nbody", rec, false);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Message(), "front matter: line 1: cannot decode a sequence into a record");

  // The record's own error comes back unchanged.
  auto typed = Decode("---\nversion: 'two'\n---\nbody", rec, false);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().Message(), "version: not a number");
}

// Builds "---\n<header>\n---\nbody".
std::string withHeader(std::string_view header) {
  return "---\n" + std::string(header) + "\n---\nbody";
}

// A few hundred bytes that expand to 9^9 values if aliases are followed without a budget.
std::string aliasBomb() {
  std::string header = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    std::string prev(1, static_cast<char>(level - 1));
    header += fmt::format("{0}: &{0} [", level);
    for (int i = 0; i < 9; ++i) header += (i ? ", *" : "*") + prev;
    header += "]\n";
  }
  return header;
}

// Mappings nested levels deep, the innermost with "k: v".
std::string nestedMappings(int levels) {
  std::string header;
  for (int i = 0; i + 1 < levels; ++i) header += std::string(i, ' ') + "k:\n";
  return header + std::string(levels - 1, ' ') + "k: v";
}

std::string repeat(std::string_view piece, size_t n) {
  return fmt::to_string(fmt::join(std::vector(n, piece), ""));
}

// Headers from cloned repositories are hostile: cycles, alias bombs and deep nesting must fail
// with an error naming the limit (Decode) or give no fields (Split), never exhaust the stack,
// memory or time.
TEST(Limits, HostileHeadersFail) {
  // 600 nested mappings come to 181,500 bytes, mostly indentation. That stays under the
  // 262,144-byte limit, so the failure can only be about nesting and not about size.
  std::string indented;
  for (int i = 0; i < 600; ++i) indented += std::string(i, ' ') + "k:\n";
  struct Case {
    const char* name;
    std::string header;
    // A regular expression searched for in the message, which is why the budget figures, which
    // vary with header size, can be written as [0-9]+.
    std::string error;
  };
  const Case cases[] = {
      {"sequence containing itself", "a: &a [*a]", "refers to itself through an alias"},
      {"mapping containing itself", "a: &a {b: *a}", "refers to itself through an alias"},
      {"merge key inside its anchor", "a: &a\n  x: 1\n  <<: *a",
       "refers to itself through an alias"},
      {"indirect cycle", "a: &a [1, {b: &b [*a]}]\nc: *b", "refers to itself through an alias"},
      {"alias bomb", aliasBomb(), "header expands to more than [0-9]+ values"},
      {"bomb of long texts",
       "s: &s " + std::string(4000, 'x') + "\nl: [" + repeat("*s, ", 2000) + "*s]",
       "header expands to more than [0-9]+ bytes of text"},
      {"flow nesting", std::string(100000, '['), "nests deeper than 64 levels"},
      {"flow mapping nesting", repeat("{a: ", 50000), "nests deeper than 64 levels"},
      {"block sequence nesting", repeat("- ", 100000) + "x", "nests deeper than 64 levels"},
      {"complex key nesting", repeat("? ", 100000) + "x", "nests deeper than 64 levels"},
      {"block mapping nesting", indented, "nests deeper than 64 levels"},
      {"one level past the limit", nestedMappings(65),
       "line 65: header nests deeper than 64 levels"},
      {"oversized header", "a: " + std::string(300 * 1024, 'x'),
       "header is larger than 262144 bytes"},
  };
  for (const Case& c : cases) {
    std::string text = withHeader(c.header);
    SplitResult split = Split(text);
    EXPECT_TRUE(split.fields.empty()) << c.name;
    // Exceeding a limit costs only the fields; the text after the closing marker must still come
    // back from Split, while Decode below gives no body.
    EXPECT_EQ(split.body, "body") << c.name;

    SourceRecord rec;
    auto decoded = Decode(text, rec, /*strict=*/false);
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_THAT(decoded.error().Message(),
                AllOf(StartsWith("front matter: "), ContainsRegex(c.error)))
        << c.name;
    EXPECT_FALSE(rec.assigned) << c.name;
  }
}

TEST(Limits, NestingUpToTheLimitReads) {
  const std::string text = withHeader(nestedMappings(64));
  // The 63 outer "k" keys hold mappings, which add no text of their own, so flattening leaves just
  // the innermost pair. The scalar "v" does not count as a 65th level.
  EXPECT_EQ(Split(text).fields, (Fields{{"k", "v"}}));
  SourceRecord rec;
  auto body = Decode(text, rec, false);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_TRUE(rec.assigned);
}

// Aliases that form no cycle and stay within the budget read as if the value were written out.
TEST(Limits, LegitimateAliasesExpand) {
  const std::string text = withHeader(
      "defaults: &d\n  model: fast\n  tags: &t [a, b]\nname: plug\ntags: *t\nother: *d\n"
      "list: [*t, *t]");
  SplitResult split = Split(text);
  // "other" brings in "model" and "tags" again with the same values, so the map does not grow.
  // "list" has no field, because its items are lists themselves and give no text to join.
  EXPECT_EQ(split.fields, (Fields{{"model", "fast"}, {"tags", "a, b"}, {"name", "plug"}}));

  struct Capture : Record {
    Node header;
    bool Declares(std::string_view) const override { return true; }
    base::Error Assign(const Node& h) override {
      // Copies the whole tree, since the checks below read it after Decode has returned. Accepting
      // any key in Declares lets strict mode pass.
      header = h;
      return {};
    }
  } capture;
  auto body = Decode(text, capture, /*strict=*/true);
  ASSERT_TRUE(body) << body.error().Message();
  const Node* other = capture.header.Get("other");
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->kind, Node::Kind::kMapping);
  ASSERT_NE(other->Get("model"), nullptr);
  EXPECT_EQ(other->Get("model")->text, "fast");
  const Node* list = capture.header.Get("list");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->items.size(), 2u);
  // The second use of the same alias must be filled as well, not just the first.
  ASSERT_EQ(list->items[1].items.size(), 2u);
  EXPECT_EQ(list->items[1].items[1].text, "b");
}

// Every escape of a double-quoted value gives UTF-8, also the two the YAML library writes as
// single bytes; a raw byte that is not UTF-8 stays what it is.
TEST(Split, EscapesGiveUTF8) {
  // The escapes reach the YAML reader with a single backslash. "\\xe9" names the code point U+00E9
  // and so gives two UTF-8 bytes, while the last case has a raw A0 byte in the header, which must
  // stay one byte. A no-break space at either end is not trimmed as a blank.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"d: \"a\\_b\"", "a\u00a0b"},
      {"d: \"a\\Nb\"", "a\u0085b"},
      {"d: \"\\_\\N\\L\\P\\xe9\"", "\u00a0\u0085\u2028\u2029\u00e9"},
      {"\"\\_\": v\nd: \"[\\_]\"", "[\u00a0]"},
      {"d: \"\xa0\"", "\xa0"},
  };
  for (const auto& [header, want] : cases) {
    Fields fields = Split("---\n" + std::string(header) + "\n---\n").fields;
    // A missing key reads as an empty text here, so a lost field shows up as a mismatch.
    EXPECT_EQ(fields["d"], want) << header;
  }
  EXPECT_TRUE(Split("---\n\"\\_\": v\n---\n").fields.contains("\u00a0"));
}

TEST(ListItems, ItemsLoseTheBlanksAndQuotesAroundThem) {
  using Items = std::vector<std::string>;
  const std::pair<std::string_view, Items> cases[] = {
      {" [read_file, 'grep', \"glob\"] ", {"read_file", "grep", "glob"}},
      {"[]", {}},
      {" , ''\"\" ,x", {"x"}},
      {"\"a b\", c", {"a b", "c"}},
      // A quoted item's own blanks: what Split gives for `[r "]`, `[r ']` and the like.
      {"r \"", {"r"}},
      {"r '", {"r"}},
      {"\" r", {"r"}},
      {"' r \" ', \"\t g\"", {"r", "g"}},
      // Items with brackets of their own, as Split joins ["[a]", "[b]"]: the brackets stay.
      {"[a], [b]", {"[a]", "[b]"}},
      {"[[a]]", {"[[a]]"}},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(ListItems(value), want) << value;
    // Written back as a list, which Split joins with ", ", the items read as they were.
    std::string joined;
    // An empty joined text marks the first item. That works because ListItems drops empty items,
    // so no wanted item is empty.
    for (const std::string& item : want) joined += (joined.empty() ? "" : ", ") + item;
    EXPECT_EQ(ListItems(joined), want) << joined;
  }
  // Through the reader, as a skill's "tools" key is read.
  EXPECT_EQ(ListItems(Split("---\ntools: [r \"]\n---\n").fields["tools"]), Items{"r"});
}

TEST(StoredBytes, TextsReadBackAsTheyWere) {
  struct Case {
    std::string_view body;
    std::string_view stored;  // the bytes after "---\nk: v\n---\n"
  };
  // Reading removes one CR before each line feed. "a\r\nb" is therefore stored as "a\r\r\nb" and
  // loses only the added CR, and once one line feed needs this, the plain ones in the same text
  // get a CR too.
  const Case cases[] = {
      {"a\nb", "a\nb"},                    // no CR LF: unchanged
      {"a\rb\r", "a\rb\r"},                // lone CRs: unchanged
      {"a\r\nb", "a\r\r\nb"},              // a body's own CR LF
      {"a\r\r\nb\nc", "a\r\r\r\nb\r\nc"},  // a CR run, and a plain line feed beside it
  };
  for (const Case& c : cases) {
    const std::string text = "---\nk: v\n---\n" + std::string(c.body);
    const std::string stored = StoredBytes(text);
    // The header's line feeds change together with the body's, so the closing marker ends in CR LF
    // exactly when the body had to be rewritten.
    EXPECT_TRUE(stored.ends_with("---" + std::string(c.body == c.stored ? "\n" : "\r\n") +
                                 std::string(c.stored)))
        << base::Quote(stored);
    SplitResult back = Split(stored);
    EXPECT_EQ(back.body, c.body) << base::Quote(c.body);
    EXPECT_EQ(back.fields, (Fields{{"k", "v"}}));
  }
}

}  // namespace
}  // namespace kestovan::frontmatter
