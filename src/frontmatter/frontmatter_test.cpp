#include "frontmatter/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "base/format.h"

namespace kestovan::frontmatter {
namespace {

using ::testing::HasSubstr;

TEST(Split, Table) {
  struct Case {
    const char* name;
    std::string text;
    Fields fields;
    std::string body;
  };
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

// A record with a few declared fields, as a reader of install sources would write it.
struct SourceRecord : Record {
  std::string name = "unset";
  int version = 0;
  std::vector<std::string> tags;
  bool assigned = false;

  bool Declares(std::string_view key) const override {
    static const std::set<std::string, std::less<>> kFields = {"name", "version", "tags"};
    return kFields.contains(key);
  }
  base::Error Assign(const Node& header) override {
    assigned = true;
    if (const Node* n = header.Get("name")) name = n->text;
    if (const Node* n = header.Get("version")) {
      if (n->kind != Node::Kind::kScalar || n->quoted)
        return base::NewError("version: not a number");
      version = std::stoi(n->text);
    }
    if (const Node* n = header.Get("tags")) {
      for (const Node& item : n->items) tags.push_back(item.text);
    }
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
  EXPECT_FALSE(strict_rec.assigned);

  SourceRecord lenient_rec;
  auto lenient = Decode(text, lenient_rec, false);
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(*lenient, "body");
  EXPECT_EQ(lenient_rec.name, "plug");
}

TEST(Decode, MissingOrBlankHeaderLeavesRecordUntouched) {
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

}  // namespace
}  // namespace kestovan::frontmatter
