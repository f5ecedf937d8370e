#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/format.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "memory/archive.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

namespace fs = std::filesystem;

std::string stoRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void stoWrite(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

Memory stoFact(std::string name, std::string type, std::string scope, std::string desc,
               std::string body = "body") {
  Memory m;
  m.ID = "mem-" + name;
  m.Revision = 1;
  m.Name = std::move(name);
  m.Type = std::move(type);
  m.Scope = std::move(scope);
  m.Description = std::move(desc);
  m.Body = std::move(body);
  return m;
}

// Writes the fact file of m (under file_name, default its name + ".md") and indexes it.
void stoPut(const std::string& dir, const Memory& m, std::string file_name = "") {
  if (file_name.empty()) file_name = m.Name + ".md";
  ASSERT_FALSE(writeMemoryAtomic(dir + "/" + file_name, render(m.Name, m)));
  ASSERT_FALSE(reindexIn(dir, m.Name, m));
}

std::vector<std::string> stoNames(const std::vector<Memory>& ms) {
  std::vector<std::string> out;
  for (const Memory& m : ms) out.push_back(m.Scope + "/" + m.Name);
  return out;
}

std::vector<std::string> stoFiles(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

struct StoreFixture : ::testing::Test {
  testsupport::TempDir root{"kestovan-memory-store-"};
  Store store = StoreFor(root.path(), "/work/some project");
};

TEST(MemoryText, Slug) {
  struct Case {
    std::string in, want;
  };
  const std::string long300(300, 'A');
  const std::vector<Case> cases = {
      {"Déjà Vu 2", "déjà-vu-2"},
      {"  --Build Steps!!--  ", "build-steps"},
      {"a_b.c/d", "a-b-c-d"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"日本語 テキスト", "日本語-テキスト"},
      {"!!!", ""},
      {"", ""},
      // A byte that is not UTF-8 separates words: a name is always valid UTF-8.
      {"caf\xe9 au lait", "caf-au-lait"},
      {"d\xff", "d"},
  };
  for (const Case& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
  std::string s = slug(long300);
  ASSERT_EQ(s.size(), 252u);
  EXPECT_EQ(s.substr(0, 235), std::string(235, 'a'));
  EXPECT_EQ(s[235], '-');
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 236), std::string::npos);
  // The cut never splits a character: 235 bytes of two-byte letters end mid-letter.
  std::string twobyte;
  for (int i = 0; i < 200; ++i) twobyte += "é";
  std::string bounded = slug(twobyte);
  EXPECT_LE(bounded.size(), 252u);
  EXPECT_EQ(bounded.substr(0, 234), twobyte.substr(0, 234));
  EXPECT_EQ(bounded[234], '-');
  EXPECT_TRUE(base::ValidUTF8(bounded));
}

TEST(MemoryText, References) {
  struct Case {
    std::string in, name, scope;
    bool scoped;
  };
  const std::vector<Case> cases = {
      {"My Fact", "my-fact", "", false},
      {" my-fact.md ", "my-fact", "", false},
      {"project/My Fact.md", "my-fact", "project", true},
      {"global/my-fact", "my-fact", "global", true},
      {"project/a/b", "project-a-b", "", false},
      {"project/", "project", "", false},
      {"project/global/x", "project-global-x", "", false},
      {"global/a\\b", "global-a-b", "", false},
  };
  for (const Case& c : cases) {
    memoryReference r = parseMemoryReference(c.in);
    EXPECT_EQ(r.name, c.name) << c.in;
    EXPECT_EQ(r.scope, c.scope) << c.in;
    EXPECT_EQ(r.scoped, c.scoped) << c.in;
  }
}

TEST(MemoryText, Ids) {
  std::string legacy = legacyMemoryID("My Fact", "project");
  EXPECT_EQ(legacy.size(), 7u + 24u);
  EXPECT_TRUE(legacy.starts_with("legacy-"));
  EXPECT_EQ(legacy, legacyMemoryID("my-fact", "Project "));  // slugged name, normalised scope
  EXPECT_NE(legacy, legacyMemoryID("my-fact", "global"));
  std::string a = newMemoryID("x", base::Time{});
  EXPECT_EQ(a.size(), 4u + 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 4), std::string::npos);
  EXPECT_NE(a, newMemoryID("x", base::Time{}));
  // Identity keys: empty parts kept, title reduced to lower-case letters and digits.
  Memory m;
  m.Title = "Use TABS, not Spaces! 2";
  EXPECT_EQ(recallIdentityKeys(m),
            (std::vector<std::string>{"id:", "name:", "title:usetabsnotspaces2"}));
}

TEST(MemoryText, SafeJoin) {
  EXPECT_EQ(safeJoin("", "a.md").error().Message(),
            "memory store unavailable (no user config dir)");
  for (const char* bad : {"../a.md", "/etc/passwd", "a/../../b", "..", ""}) {
    base::Result<std::string> r = safeJoin("/s/mem", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), fmt::format("memory path escapes store: {}", bad));
  }
  EXPECT_EQ(*safeJoin("/s/mem", "a/../b.md"), "/s/mem/b.md");
  EXPECT_EQ(*safeJoin("/s/mem", ".archive/x.md"), "/s/mem/.archive/x.md");
}

TEST(MemoryIndex, MemoryFileThroughItsLife) {
  testsupport::TempDir dir("kestovan-memory-idx-");
  const std::string index = dir / "MEMORY.md";
  Store s{dir.path(), ""};
  stoPut(dir.path(), stoFact("beta", "project", "project", "second fact"));
  EXPECT_EQ(stoRead(index), "# Memory\n\n- [beta](beta.md) \u2014 [project/project] second fact\n");

  Memory alpha = stoFact("alpha", "reference", "project", "");
  alpha.Title = "Alpha  links";
  stoPut(dir.path(), alpha);
  EXPECT_EQ(stoRead(index),
            "# Memory\n\n"
            "- [beta](beta.md) \u2014 [project/project] second fact\n"
            "- [Alpha links](alpha.md) \u2014 [project/reference] \n");

  // The user's own notes, between and after the lines, with CR LF line ends.
  stoWrite(index,
           "# Memory\r\n\r\nMy own note\r\n"
           "- [beta](beta.md) \u2014 [project/project] second fact\r\n"
           "- [Alpha links](alpha.md) \u2014 [project/reference] \r\n\r\n"
           "trailing note\r\n\r\n\r\n");
  Memory beta2 = stoFact("beta", "project", "project", "second fact, updated");
  stoPut(dir.path(), beta2);
  // The rewrite keeps the file's CR LF; only the trailing empty lines go.
  EXPECT_EQ(stoRead(index),
            "# Memory\r\n\r\nMy own note\r\n"
            "- [beta](beta.md) \u2014 [project/project] second fact, updated\r\n"
            "- [Alpha links](alpha.md) \u2014 [project/reference] \r\n\r\n"
            "trailing note\r\n");

  ASSERT_TRUE(s.Archive("alpha"));
  ASSERT_TRUE(s.Archive("beta"));
  EXPECT_EQ(stoRead(index), "# Memory\r\n\r\nMy own note\r\n\r\ntrailing note\r\n");

  // A fresh store archived back to its heading.
  testsupport::TempDir fresh("kestovan-memory-idx-");
  stoPut(fresh.path(), stoFact("only", "project", "project", "d"));
  ASSERT_TRUE((Store{fresh.path(), ""}.Archive("only")));
  EXPECT_EQ(stoRead(fresh / "MEMORY.md"), "# Memory\n");

  // Only the user's notes: new lines follow them, without a heading.
  testsupport::TempDir notes("kestovan-memory-idx-");
  stoWrite(notes / "MEMORY.md", "remember to water the plants\n\n");
  stoPut(notes.path(), stoFact("z", "project", "project", "d"));
  EXPECT_EQ(stoRead(notes / "MEMORY.md"),
            "remember to water the plants\n\n- [z](z.md) \u2014 [project/project] d\n");
}

// Titles with link punctuation: each fact keeps its own line, takes no other fact's line, and a
// save again leaves the file as it was.
TEST(MemoryIndex, TitlesWithLinkPunctuationKeepTheirOwnLine) {
  for (const char* title :
       {"a](", "a](x.md) \u2014 [", "a](b.md) \u2014 [", "](b.md)", "a]", "[a", "a\\](b", "a\\",
        "a)](b.md) \u2014 ", "x [y](b.md) \u2014 z", "not UTF-8 \xe2\x01"}) {
    SCOPED_TRACE(title);
    testsupport::TempDir dir("kestovan-memory-idx-");
    Memory b = stoFact("b", "project", "project", "other");
    stoPut(dir.path(), b);
    Memory f = stoFact("f", "project", "project", "d");
    f.Title = title;
    stoPut(dir.path(), f);
    const std::string once = stoRead(dir / "MEMORY.md");
    EXPECT_EQ(indexLinesExceptIn(dir.path(), ""),
              (std::map<std::string, std::string>{{"b", renderIndexLine("b", b)},
                                                  {"f", renderIndexLine("f", f)}}));
    stoPut(dir.path(), f);
    stoPut(dir.path(), b);
    EXPECT_EQ(stoRead(dir / "MEMORY.md"), once);
  }
  // Escaped for a Markdown link; the text as it shows is the title.
  Memory m = stoFact("f", "project", "project", "d");
  m.Title = "a](b) [c] \\";
  EXPECT_EQ(renderIndexLine("f", m), "- [a\\]\\(b) \\[c\\] \\\\](f.md) \u2014 [project/project] d");
}

// A line an earlier version wrote for such a title named another fact; the next save gives the
// fact its own line and leaves one line per name.
TEST(MemoryIndex, LinesOfEarlierVersionsHealOnTheNextSave) {
  testsupport::TempDir dir("kestovan-memory-idx-");
  stoWrite(dir / "MEMORY.md",
           "# Memory\n\n"
           "- [b](b.md) \u2014 [project/project] other\n"
           "- [a](b.md) \u2014 [](f.md) \u2014 [project/project] d\n"
           "- [a](b.md) \u2014 [](f.md) \u2014 [project/project] d\n");
  Memory f = stoFact("f", "project", "project", "d");
  f.Title = "a](b.md) \u2014 [";
  stoPut(dir.path(), f);
  const std::string healed = stoRead(dir / "MEMORY.md");
  EXPECT_EQ(healed, "# Memory\n\n- [a](b.md) \u2014 [](f.md) \u2014 [project/project] d\n" +
                        renderIndexLine("f", f) + "\n");
  stoPut(dir.path(), f);
  EXPECT_EQ(stoRead(dir / "MEMORY.md"), healed);

  // The later of two lines wins the earlier one's place; a CR that ends its text stays its own.
  stoWrite(dir / "MEMORY.md",
           "- [x](b.md) \u2014 [project/project] one\n"
           "- [y](b.md) \u2014 [project/project] two\r\r\n");
  stoPut(dir.path(), f);
  EXPECT_EQ(
      indexLinesExceptIn(dir.path(), "f"),
      (std::map<std::string, std::string>{{"b", "- [y](b.md) \u2014 [project/project] two\r"}}));
}

// A rewrite keeps the bytes of the lines it does not change: every CR run before a line feed, a
// byte that is not UTF-8, a file in UTF-16. New lines take the last line's line end.
TEST(MemoryIndex, RewritesKeepTheBytesOfLinesTheyDoNotChange) {
  using fileutil::encoding::Encode;
  using fileutil::encoding::Kind;
  const std::string other = "- [b](b.md) \u2014 [project/project] other";
  struct Case {
    std::string end;
    Kind kind;
    std::string note;
  };
  const Case cases[] = {
      {"\n", Kind::UTF8, "note"},
      {"\r\n", Kind::UTF8, "note"},
      {"\r\r\n", Kind::UTF8, "note"},
      {"\r\r\r\n", Kind::UTF8, "note"},
      {"\n", Kind::UTF8Escaped, "caf\xe9 \xff"},
      {"\r\n", Kind::UTF16LEBOM, "caf\u00e9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Quote(c.end + c.note));
    testsupport::TempDir dir("kestovan-memory-idx-");
    const std::string text =
        "# Memory" + c.end + c.end + c.note + c.end + other + c.end + "tail" + c.end;
    // Written through Encode: for UTF8Escaped the raw bytes stand as they are.
    stoWrite(dir / "MEMORY.md", c.kind == Kind::UTF8Escaped ? text : Encode(text, c.kind));
    Memory f = stoFact("f", "project", "project", "d");
    stoPut(dir.path(), f);
    const std::string fresh_end = c.end == "\n" ? "\n" : "\r\n";
    const std::string want = text + renderIndexLine("f", f) + fresh_end;
    EXPECT_EQ(stoRead(dir / "MEMORY.md"),
              c.kind == Kind::UTF8Escaped ? want : Encode(want, c.kind));
    // The fact's line changes in place and keeps its line end; the rest stays.
    f.Description = "changed";
    stoPut(dir.path(), f);
    const std::string changed = text + renderIndexLine("f", f) + fresh_end;
    EXPECT_EQ(stoRead(dir / "MEMORY.md"),
              c.kind == Kind::UTF8Escaped ? changed : Encode(changed, c.kind));
  }
}

TEST(MemoryIndex, WritesAtomicallyWithPrivateModes) {
  testsupport::TempDir root("kestovan-memory-idx-");
  const std::string dir = root / "a/b/memory";
  stoPut(dir, stoFact("x", "project", "project", "d"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {"x.md", "MEMORY.md"}) {
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(stoFiles(dir), (std::vector<std::string>{"MEMORY.md", "x.md"}));  // no temp files
}

TEST_F(StoreFixture, FoldersAndEmptyStore) {
  EXPECT_EQ(store.Dir, root / "projects/-work-some project/memory");
  EXPECT_EQ(store.GlobalDir, root / "memory/global");
  EXPECT_FALSE(fs::exists(root / "projects"));  // nothing created

  Store none = StoreFor("", "/w");
  EXPECT_EQ(none.Archive("x").error().Message(), "memory store unavailable (no user config dir)");
  EXPECT_TRUE(none.List().empty());
  EXPECT_TRUE(none.ListAll().empty());
  EXPECT_TRUE(none.ListArchived().empty());
  EXPECT_EQ(none.Index(), "");
  EXPECT_EQ(store.Archive("!!!").error().Message(), "memory needs a name");
  EXPECT_EQ(store.Archive("global/...").error().Message(), "memory needs a name");
}

TEST_F(StoreFixture, LookupsAndListingsAcrossScopes) {
  stoPut(store.Dir, stoFact("my-fact", "project", "project", "proj"));
  stoPut(store.GlobalDir, stoFact("my-fact", "user", "global", "glob"));
  stoPut(store.GlobalDir, stoFact("aaa", "project", "global", "global project"));
  // A file without a header in the global folder takes that folder's scope in listings.
  stoWrite(store.GlobalDir + "/bare.md", "hello");

  for (const char* ref :
       {"My Fact", "my-fact", "my-fact.md", "project/My Fact.md", "mem-my-fact"}) {
    std::optional<Memory> m = store.Read(ref);
    ASSERT_TRUE(m) << ref;
    EXPECT_EQ(m->Description, "proj") << ref;
  }
  EXPECT_EQ(store.Read("global/my-fact")->Description, "glob");
  EXPECT_FALSE(store.Read("global/nothing"));
  EXPECT_EQ(store.Path("my-fact"), store.Dir + "/my-fact.md");
  EXPECT_EQ(store.Path("global/new one"), store.GlobalDir + "/new-one.md");
  EXPECT_EQ(store.Path("new one"), store.Dir + "/new-one.md");

  EXPECT_EQ(stoNames(store.List()),
            (std::vector<std::string>{"global/aaa", "global/bare", "global/my-fact"}));
  EXPECT_EQ(
      stoNames(store.ListAll()),
      (std::vector<std::string>{"global/aaa", "global/bare", "global/my-fact", "project/my-fact"}));
  EXPECT_EQ(store.Index(),
            "- [aaa](aaa.md) \u2014 [global/project] global project\n"
            "- [bare](bare.md) \u2014 [global/project] \n"
            "- [my fact](my-fact.md) \u2014 [global/user] glob\n");
  EXPECT_EQ(store.scopeForPath(store.GlobalDir + "/x.md"), "global");
  EXPECT_EQ(store.scopeForPath(store.Dir + "/x.md"), "project");
}

// A folder large enough to be read on several threads: the listing is the same as reading each
// file on its own, in file-name order, with what cannot be read skipped wherever it falls.
TEST_F(StoreFixture, LargeFolderReadsLikeOneFileAtATime) {
  constexpr int kFiles = 1100;
  fs::create_directories(store.Dir);
  std::vector<std::string> want;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = fmt::format("f-{:04d}", i);
    if (i == 255 || i == 512) {
      // At slice edges: a link (never followed) and a folder with a fact's name.
      fs::create_symlink(root / "outside.md", store.Dir + "/" + name + ".md");
      continue;
    }
    if (i == 700) {
      fs::create_directories(store.Dir + "/" + name + ".md");
      continue;
    }
    want.push_back("project/" + name);
    if (i == 300) {
      stoWrite(store.Dir + "/" + name + ".md", "no header here");  // scope and times from the file
      continue;
    }
    std::string body = i == 900 ? std::string(70000, 'b') : "body " + name;
    Memory m = stoFact(name, "project", "project", "d", body);
    m.CreatedAt = m.UpdatedAt = base::Time(std::chrono::seconds(1700000000 + i));
    stoWrite(store.Dir + "/" + name + ".md", render(name, m));
  }
  stoWrite(root / "outside.md", "---\nname: outside\n---\nsecret\n");
  stoWrite(store.Dir + "/empty.md", "");
  stoWrite(store.Dir + "/notes.txt", "not a fact");
  want.insert(want.begin(), "project/empty");

  std::vector<FoundMemory> found = factFilesIn(store.Dir + "/");
  ASSERT_EQ(found.size(), want.size());
  for (size_t i = 0; i < found.size(); ++i) {
    const FoundMemory& f = found[i];
    ASSERT_EQ(f.Path, store.Dir + "/" + want[i].substr(8) + ".md") << i;
    std::optional<Memory> alone = loadMemory(f.Path);
    ASSERT_TRUE(alone) << f.Path;
    EXPECT_EQ(f.Memory, *alone) << f.Path;
  }
  EXPECT_EQ(stoNames(store.ListAll()), want);

  std::optional<Memory> bare = store.Read("f-0300");
  ASSERT_TRUE(bare);
  struct stat st {};
  ASSERT_EQ(::stat((store.Dir + "/f-0300.md").c_str(), &st), 0);
  EXPECT_EQ(bare->Scope, "project");
  EXPECT_EQ(bare->Body, "no header here");
  EXPECT_EQ(bare->UpdatedAt, mtimeOf(st));
  EXPECT_EQ(bare->CreatedAt, mtimeOf(st));
  EXPECT_EQ(store.Read("f-0900")->Body.size(), 70000u);
  EXPECT_EQ(store.Read("f-0901")->UpdatedAt, base::Time(std::chrono::seconds(1700000901)));
}

TEST_F(StoreFixture, GlobalGuidance) {
  Memory tabs = stoFact("tabs", "feedback", "global", "d", "use tabs");
  tabs.Title = "Use Tabs!";
  stoPut(store.GlobalDir, tabs);
  stoPut(store.GlobalDir, stoFact("me", "user", "global", "d", "I am me"));
  stoPut(store.GlobalDir, stoFact("empty", "user", "global", "d", "  "));
  stoPut(store.GlobalDir, stoFact("goal", "project", "global", "d", "ship it"));
  EXPECT_EQ(stoNames(store.globalGuidance()),
            (std::vector<std::string>{"global/me", "global/tabs"}));
  // A project fact with the same title letters overrides the global preference.
  Memory over = stoFact("spaces-here", "project", "project", "d");
  over.Title = "use  tabs";
  stoPut(store.Dir, over);
  EXPECT_EQ(stoNames(store.globalGuidanceForProject()), (std::vector<std::string>{"global/me"}));
}

TEST_F(StoreFixture, ArchiveAcrossScopesAndIndexOnlyNames) {
  stoPut(store.Dir, stoFact("x", "project", "project", "p"));
  stoPut(store.GlobalDir, stoFact("x", "user", "global", "g"));
  base::Result<std::string> r = store.Archive("X");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->starts_with(store.Dir + "/.archive/")) << *r;
  EXPECT_TRUE(r->ends_with("-x.md"));
  EXPECT_FALSE(fs::exists(store.Dir + "/x.md"));
  EXPECT_FALSE(fs::exists(store.GlobalDir + "/x.md"));
  EXPECT_EQ(stoRead(store.GlobalDir + "/MEMORY.md"), "# Memory\n");

  std::vector<ArchivedMemory> archived = store.ListArchived();
  ASSERT_EQ(archived.size(), 2u);
  for (const ArchivedMemory& a : archived) {
    EXPECT_TRUE(
        a.Path.starts_with((a.Scope == "global" ? store.GlobalDir : store.Dir) + "/.archive/"))
        << a.Path;
    EXPECT_NE(a.ArchivedAt, base::Time{});
  }

  // A line whose file is gone: the line goes, nothing is archived, no error.
  stoWrite(store.Dir + "/MEMORY.md", "# Memory\n\n- [gone](gone.md) \u2014 [project/project] d\n");
  r = store.Archive("gone");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "");
  EXPECT_EQ(stoRead(store.Dir + "/MEMORY.md"), "# Memory\n");
  // Nothing of that name: no error, nothing written.
  EXPECT_EQ(*store.Archive("never-seen"), "");
}

TEST_F(StoreFixture, ArchiveMovesTheFileTheLookupFound) {
  // A file kept under a name other than its slug (as an in-place migration leaves it).
  Memory m = stoFact("my-notes", "project", "project", "d");
  stoPut(store.Dir, m, "My Notes.md");
  ASSERT_TRUE(store.Read("my-notes"));
  for (const char* ref : {"my-notes", "mem-my-notes"}) {
    SCOPED_TRACE(ref);
    base::Result<std::string> r = store.Archive(ref);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->ends_with("-My Notes.md")) << *r;
    EXPECT_FALSE(fs::exists(store.Dir + "/My Notes.md"));
    EXPECT_FALSE(store.Read("my-notes"));
    EXPECT_EQ(stoRead(store.Dir + "/MEMORY.md"), "# Memory\n");
    stoPut(store.Dir, m, "My Notes.md");
  }
  // Scoped reference.
  base::Result<std::string> r = store.Archive("project/my-notes");
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(store.Dir + "/My Notes.md"));
}

TEST_F(StoreFixture, ArchivedDatesFromNameOrModificationTime) {
  stoWrite(store.Dir + "/.archive/20240102-030405.678-a.md", "---\nname: a\n---\nx\n");
  stoWrite(store.Dir + "/.archive/handmade.md", "---\nname: b\n---\nx\n");
  stoWrite(store.Dir + "/.archive/notes.txt", "ignored");
  std::vector<ArchivedMemory> got = store.ListArchived();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Name, "b");  // modified now: newer than 2024
  EXPECT_EQ(got[1].Name, "a");
  EXPECT_EQ(got[1].ArchivedAt, *base::ParseRfc3339("2024-01-02T03:04:05.678Z"));
  EXPECT_EQ(got[1].Scope, "project");
  EXPECT_EQ(got[1].Path, store.Dir + "/.archive/20240102-030405.678-a.md");
}

TEST(MemoryArchive, NameTakenGetsSuffix) {
  testsupport::TempDir dir("kestovan-memory-arc-");
  stoWrite(dir / "n.md", "a");
  // Fill every name of the coming second so the first free one carries a suffix.
  auto now = std::chrono::system_clock::now();
  for (int ms = 0; ms < 2000; ++ms) {
    stoWrite(dir / (".archive/" + archiveFileName(now + std::chrono::milliseconds(ms), "n")), "");
  }
  base::Result<std::string> r = archiveInDir(dir.path(), "n");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->ends_with("-n-1.md")) << *r;
  EXPECT_EQ(stoRead(*r), "a");
  EXPECT_EQ(archiveTimeFromName(fs::path(*r).filename().string()).has_value(), true);
}

class MemorySymlinks : public ::testing::TestWithParam<bool> {};

TEST_P(MemorySymlinks, NeverReachOutsideTheStoreFolder) {
  std::optional<ScopedArchiveWalk> walk;
  if (GetParam()) walk.emplace();
  testsupport::TempDir root("kestovan-memory-link-");
  const std::string dir = root / "store";
  const std::string outside = root / "outside";
  stoWrite(outside + "/secret.md", "---\nname: secret\n---\ntop secret\n");
  stoWrite(outside + "/MEMORY.md", "outside index\n");
  Store s{dir, ""};

  // A fact that is a link to a file outside: never read, listed or indexed through.
  fs::create_directories(dir);
  fs::create_symlink(outside + "/secret.md", dir + "/secret.md");
  EXPECT_FALSE(s.Read("secret"));
  EXPECT_TRUE(s.List().empty());
  // Archiving its name moves the link itself, never the file it points at.
  base::Result<std::string> r = s.Archive("secret");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::is_symlink(*r));
  EXPECT_EQ(stoRead(outside + "/secret.md"), "---\nname: secret\n---\ntop secret\n");
  EXPECT_TRUE(s.ListArchived().empty());
  fs::remove_all(dir);

  // "MEMORY.md" as a link: not read through, and replaced rather than written through.
  fs::create_directories(dir);
  fs::create_symlink(outside + "/MEMORY.md", dir + "/MEMORY.md");
  stoPut(dir, stoFact("a", "project", "project", "d"));
  EXPECT_FALSE(fs::is_symlink(dir + "/MEMORY.md"));
  EXPECT_EQ(stoRead(dir + "/MEMORY.md"), "# Memory\n\n- [a](a.md) \u2014 [project/project] d\n");
  EXPECT_EQ(stoRead(outside + "/MEMORY.md"), "outside index\n");

  // ".archive" as a link to a folder outside: archiving refuses, the fact stays.
  fs::create_symlink(outside, dir + "/.archive");
  r = s.Archive("a");
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(dir + "/a.md"));
  EXPECT_EQ(stoFiles(outside), (std::vector<std::string>{"MEMORY.md", "secret.md"}));
  EXPECT_TRUE(s.ListArchived().empty());
  // A name with a path in it never leaves the folder either.
  EXPECT_FALSE(archiveFileInDir(dir, "../outside/secret.md"));
}

INSTANTIATE_TEST_SUITE_P(OpenModes, MemorySymlinks, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "walk" : "openat2"; });

TEST_F(StoreFixture, ChangesWaitForAnotherHolderOfTheFolderLock) {
  stoPut(store.Dir, stoFact("x", "project", "project", "d"));
  // Another process's lock: a separate open file description holding the flock.
  base::Result<fileutil::Fd> other =
      filelock::LockFileDescriptor(store.Dir + "/.memory.lock", filelock::errFileLockHeld);
  ASSERT_TRUE(other) << other.error().Message();
  auto pending = std::async(std::launch::async, [&] { return store.Archive("x"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(150)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(store.Dir + "/x.md"));
  other->Reset();
  base::Result<std::string> r = pending.get();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::exists(store.Dir + "/x.md"));
}

TEST_F(StoreFixture, LockedOperationsRefuseToWaitForTheirOwnThread) {
  stoPut(store.Dir, stoFact("x", "project", "project", "d"));
  {
    base::Result<StoreLock> held = store.lock(false);
    ASSERT_TRUE(held) << held.error().Message();
    EXPECT_TRUE(fs::exists(store.Dir + "/.memory.lock"));
    base::Result<std::string> r = store.Archive("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "memory store lock: already held by this task");
    // The unlocked inner function is what a locked operation calls.
    EXPECT_TRUE(store.archiveUnlocked("x"));
  }
  EXPECT_FALSE(fs::exists(store.Dir + "/x.md"));
  EXPECT_TRUE(store.Archive("x"));  // released
}

TEST_F(StoreFixture, ConcurrentArchivesKeepTheIndexWhole) {
  std::vector<std::string> names;
  for (int i = 0; i < 8; ++i) {
    names.push_back(fmt::format("f{}", i));
    stoPut(store.Dir, stoFact(names.back(), "project", "project", "d"));
  }
  std::vector<std::thread> threads;
  for (const std::string& n : names) {
    threads.emplace_back([&, n] {
      Store copy = store;
      EXPECT_TRUE(copy.Archive(n));
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(stoRead(store.Dir + "/MEMORY.md"), "# Memory\n");
  EXPECT_EQ(store.ListArchived().size(), names.size());
}

}  // namespace
}  // namespace kestovan::memory
