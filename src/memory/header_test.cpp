/*
 * Checks that facts written by render come back through loadMemory with the expected values, and
 * pins the exact bytes of the header. Several tests build a Memory, write its rendering into a
 * temporary folder and load that file again, so writer and reader are tested as a pair. One sends
 * single scalars through frontmatter::Decode into hdrScalars instead, which shows missing quotes
 * that a text-only round trip would hide. The others give loadMemory hand-written files to check
 * its defaults, compare a minimal rendering, or call persistedType directly.
 */
#include "memory/header.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "base/clock.h"
#include "base/format.h"
#include "frontmatter/frontmatter.h"
#include "memory/memory.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid RFC 3339.
base::Time hdrTime(std::string_view text) { return *base::ParseRfc3339(text); }

// Binary mode keeps CR and LF bytes as given, which the line-end tests depend on. The temporary
// stream closes at the end of the statement, so the file is complete before loadMemory opens it;
// an existing file is replaced, so loops can reuse one name.
void hdrWrite(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Whether a YAML 1.1 or 1.2 reader gives a plain scalar another type than text: booleans, nulls,
// and numbers, times and specials (which all start with a sign, a dot or a digit).
bool hdrTypedWhenPlain(std::string_view s) {
  static const std::set<std::string_view> kWords = {
      "",   "~",  "y",  "Y",    "yes",  "Yes",  "YES",   "n",     "N",
      "no", "No", "NO", "true", "True", "TRUE", "false", "False", "FALSE",
      "on", "On", "ON", "off",  "Off",  "OFF",  "null",  "Null",  "NULL"};
  // An empty string has no first character to find, so only the word set catches it. The second
  // test looks at the first character alone: "-7", ".inf" and "12:30:00" all count as typed.
  return kWords.contains(s) || s.find_first_of("+-.0123456789") == 0;
}

// The top-level header scalars as a YAML reader types them: texts as read (untrimmed), anything
// else marked.
struct hdrScalars : frontmatter::Record {
  std::map<std::string, std::string> values;
  bool Declares(std::string_view) const override { return true; }
  base::Error Assign(const frontmatter::Node& header) override {
    for (const auto& e : header.entries) {
      // A quoted scalar is text whatever it holds. An unquoted 123 is stored as "<typed:123>", so
      // comparing it with "123" fails even though the characters match.
      bool text = e.value.kind == frontmatter::Node::Kind::kScalar &&
                  (e.value.quoted || !hdrTypedWhenPlain(e.value.text));
      values[e.key] = text ? e.value.text : "<typed:" + e.value.text + ">";
    }
    return {};
  }
};

TEST(MemoryHeader, FactFileGoldenBytesAndReadBack) {
  Memory m;
  m.ID = "mem-0123456789abcdef0123456789abcdef";
  m.Revision = 3;
  m.CreatedAt = hdrTime("2024-03-05T06:07:08.5Z");
  m.UpdatedAt = hdrTime("2024-03-06T00:00:00Z");
  // The double space and the final line feed collapse to "Build: steps"; the colon and space left
  // in it are why the golden title is quoted.
  m.Title = "Build:  steps\n";
  m.Description = "Run\n  make   test";
  // Normalises to "project", which a global fact cannot persist, so the header gets type "user"
  // and keeps the real type in fact_type. loadMemory prefers a valid fact_type, hence "project"
  // again below.
  m.Type = "Project";
  m.Scope = "global";
  m.Body = "\n\n  Use `make -j2`.\n\n";
  const std::string text = render("build-steps", m);
  EXPECT_EQ(text,
            "---\n"
            "id: mem-0123456789abcdef0123456789abcdef\n"
            "revision: 3\n"
            "created_at: \"2024-03-05T06:07:08.5Z\"\n"
            "updated_at: \"2024-03-06T00:00:00Z\"\n"
            "name: build-steps\n"
            "title: \"Build: steps\"\n"
            "description: Run make test\n"
            "metadata:\n"
            "  type: user\n"
            "  fact_type: project\n"
            "  scope: global\n"
            "---\n"
            "\n"
            "Use `make -j2`.\n");

  testsupport::TempDir dir("kestovan-memory-hdr-");
  hdrWrite(dir / "build-steps.md", text);
  std::optional<Memory> back = loadMemory(dir / "build-steps.md");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ID, m.ID);
  EXPECT_EQ(back->Revision, 3);
  EXPECT_EQ(back->CreatedAt, m.CreatedAt);
  EXPECT_EQ(back->UpdatedAt, m.UpdatedAt);
  EXPECT_EQ(back->Name, "build-steps");
  EXPECT_EQ(back->Title, "Build: steps");
  EXPECT_EQ(back->Description, "Run make test");
  EXPECT_EQ(back->Type, "project");
  EXPECT_EQ(back->Scope, "global");
  EXPECT_EQ(back->Body, "Use `make -j2`.");
}

TEST(MemoryHeader, MinimalFactOmitsOptionalKeys) {
  // The empty id, zero revision, unset times and empty title leave no line, while description is
  // written even when empty.
  Memory m;
  m.Type = "feedback";  // a project fact cannot persist "feedback"
  EXPECT_EQ(render("x", m),
            "---\nname: x\ndescription: \"\"\nmetadata:\n  type: project\n  fact_type: "
            "feedback\n  scope: project\n---\n\n\n");
}

TEST(MemoryHeader, AwkwardValuesReadBackUnchanged) {
  const std::vector<std::string> values = {
      "yes",         "No",          "null",           "~",           "123",      "-7",
      "0x1F",        "1e3",         ".inf",           "2024-01-01",  "12:30:00", "a: b",
      "a:b",         "#x",          "a #b",           "a#b",         "",         "  leading",
      "trailing ",   "- item",      "? key",          "[1, 2]",      "{a: 1}",   "'single'",
      "\"double\"",  "back\\slash", "tab\there",      "line\nbreak", "cr\rhere", "bell\x07",
      "nbsp\u00a0x", "sep\u2028x",  "bom\ufeffx",     "@at",         "`tick",    "!tag",
      "&anchor",     "*alias",      "%percent",       "|literal",    ">folded",  "<<",
      "=",           "déjà vu",     "Plain words ok", "émoji 🎉",     "true",     "ON"};
  for (const std::string& v : values) {
    SCOPED_TRACE(v);
    std::string header = "---\n";
    appendYamlEntry(header, "", "k", v);
    header += "---\n";
    // A new record for each value, so that no result carries over from the one before.
    hdrScalars got;
    base::Result<std::string> body = frontmatter::Decode(header, got, false);
    ASSERT_TRUE(body) << body.error().Message();
    EXPECT_EQ(got.values["k"], v) << header;
  }
  // Plain where nothing calls for quotes.
  EXPECT_EQ(frontmatter::Scalar("build-steps"), "build-steps");
  EXPECT_EQ(frontmatter::Scalar("Run make test, then lint."), "Run make test, then lint.");
  EXPECT_EQ(frontmatter::Scalar("2024-01-01"), "\"2024-01-01\"");
}

TEST(MemoryHeader, AwkwardValuesSurviveAWholeFactFile) {
  testsupport::TempDir dir("kestovan-memory-hdr-");
  // oneLine collapses white space in titles and descriptions, so these values hold no line breaks
  // or outer spaces; the scalar test above covers those.
  for (const std::string v : {"yes", "null", "123", "2024-01-01", "a: b", "#x", "x \"q\" \\ y"}) {
    SCOPED_TRACE(v);
    Memory m;
    m.ID = v;
    m.Title = v;
    m.Description = v;
    // The name comes from render's argument, not from m.Name. It differs from the file name "f",
    // so the Name check below proves that the header wins.
    hdrWrite(dir / "f.md", render(v, m));
    std::optional<Memory> back = loadMemory(dir / "f.md");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->ID, v);
    EXPECT_EQ(back->Name, v);
    EXPECT_EQ(back->Title, v);
    EXPECT_EQ(back->Description, v);
  }
}

// A body's CR runs before line feeds read back as written, and a save again writes the same bytes.
TEST(MemoryHeader, BodyLineEndsSurviveRewrites) {
  testsupport::TempDir dir("kestovan-memory-hdr-");
  for (const std::string body : {"a\nb", "a\r\nb", "a\r\r\nb", "a\r\r\r\nb\nc", "a\rb"}) {
    SCOPED_TRACE(base::Quote(body));
    Memory m;
    m.Body = body;
    const std::string text = render("f", m);
    hdrWrite(dir / "f.md", text);
    std::optional<Memory> back = loadMemory(dir / "f.md");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Body, body);
    // loadMemory filled in a legacy id, revision 1 and the file's times, because the header had
    // none. They are cleared so that render leaves those lines out again and the bytes can match.
    back->ID.clear();
    back->Revision = 0;
    back->CreatedAt = back->UpdatedAt = base::Time{};
    EXPECT_EQ(render("f", *back), text);
  }
  // A file with CR CR LF, as a user's editor may leave it: read once, the body then stays.
  hdrWrite(dir / "g.md", "---\nname: g\n---\n\nx\r\r\ny\n");
  std::optional<Memory> g = loadMemory(dir / "g.md");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->Body, "x\r\ny");
  // The reader takes one CR with the line feed, so the save must put it back; otherwise each load
  // and save would shorten the run by one.
  hdrWrite(dir / "g.md", render("g", *g));
  EXPECT_EQ(loadMemory(dir / "g.md")->Body, "x\r\ny");
}

TEST(MemoryHeader, LoadDefaults) {
  testsupport::TempDir dir("kestovan-memory-hdr-");
  // No header: all body, name from the file, type "project", revision 1, legacy id, file times.
  hdrWrite(dir / "Old Notes.md", "  just text\n");
  std::optional<Memory> m = loadMemory(dir / "Old Notes.md");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "Old Notes");
  EXPECT_EQ(m->Body, "just text");
  EXPECT_EQ(m->Type, "project");
  EXPECT_EQ(m->Revision, 1);
  // Scope stays empty as read, yet the id still needs one: it is derived from the type, and
  // "project" gives "project".
  EXPECT_EQ(m->ID, legacyMemoryID("Old Notes", "project"));
  EXPECT_EQ(m->Scope, "");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "Old Notes.md").c_str(), &st), 0);
  // Compared in whole seconds, since st_mtime carries no fraction.
  EXPECT_EQ(std::chrono::system_clock::to_time_t(m->CreatedAt), st.st_mtime);
  EXPECT_EQ(m->CreatedAt, m->UpdatedAt);

  struct Case {
    std::string header;
    std::string type;
    int64_t revision;
    std::string scope;
  };
  // Invalid values fall back one by one: "bogus" yields to type, "team" leaves the scope empty,
  // and revisions 0, -4 and "two" all become 1. The last case shows that keys under metadata are
  // found like top-level ones and that a quoted number still parses.
  const std::vector<Case> cases = {
      {"type: FEEDBACK\nfact_type: bogus\nrevision: 0", "feedback", 1, ""},
      {"type: user\nrevision: -4\nscope: GLOBAL", "user", 1, "global"},
      {"type: nonsense\nrevision: two\nscope: team", "project", 1, ""},
      {"metadata:\n  type: user\n  fact_type: project\n  scope: global\nrevision: \"7\"", "project",
       7, "global"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    hdrWrite(dir / "c.md", "---\n" + c.header + "\n---\nbody\n");
    std::optional<Memory> got = loadMemory(dir / "c.md");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Type, c.type);
    EXPECT_EQ(got->Revision, c.revision);
    EXPECT_EQ(got->Scope, c.scope);
    EXPECT_EQ(got->Name, "c");
  }
  EXPECT_FALSE(loadMemory(dir / "missing.md"));
}

TEST(MemoryHeader, PersistedTypeByScope) {
  struct Case {
    const char *type, *scope, *persisted;
  };
  // "odd" normalises to "project" first, which the global scope turns into "user"; an empty scope
  // counts as project, so "user" becomes "project" there.
  for (const Case& c : std::vector<Case>{{"project", "global", "user"},
                                         {"reference", "global", "user"},
                                         {"feedback", "global", "feedback"},
                                         {"feedback", "project", "project"},
                                         {"user", "", "project"},
                                         {"reference", "project", "reference"},
                                         {"odd", "global", "user"}}) {
    EXPECT_EQ(persistedType(c.type, c.scope), c.persisted) << c.type << " " << c.scope;
  }
}

}  // namespace
}  // namespace kestovan::memory
