/*
 * Tests the session path checks against real files, folders and symbolic links in temporary
 * directories. The two validator tests lay out a small tree and run a table of paths over it,
 * comparing either the accepted parts or the exact refusal text. The listing test builds a trash
 * with good, damaged and misleading items and compares the whole result, order included. The last
 * test checks which files count as holding a conversation. Each test makes its own directory, so
 * none depends on another having run.
 */
#include "desktop/session_paths.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "session/sidefiles.h"
#include "desktop/test_files_test.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

TEST(ValidateSessionPathTest, Cases) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "sessions";
  fs::create_directories(dir + "/sub");
  // A folder with a valid transcript name: it passes the name check and is refused once lstat
  // shows what it is.
  fs::create_directories(dir + "/folder.jsonl");
  fs::create_directories(tmp / "elsewhere");
  std::ofstream(tmp / "elsewhere/x.jsonl") << "";
  std::ofstream(dir + "/live.jsonl") << "";
  // This link leaves the session folder and the next one stays inside, so the table shows that
  // links as such are allowed and that their target decides.
  fs::create_symlink(tmp / "elsewhere/x.jsonl", dir + "/link.jsonl");
  fs::create_symlink(dir + "/live.jsonl", dir + "/inner.jsonl");
  // A linked folder on the way. The table uses it with a file that exists behind it and with one
  // that does not; the second is caught because the deepest existing ancestor is resolved.
  fs::create_directory_symlink(tmp / "elsewhere", dir + "/out");

  // The names refused as no session file, apart from folder.jsonl, are not on disk, so the name
  // alone decides them. "new.jsonl" is missing too and still accepted.
  const struct {
    std::string path;
    std::optional<std::string> want;  // the absolute path, or nullopt with err
    std::string err;
  } cases[] = {
      {"new.jsonl", dir + "/new.jsonl", ""},
      {"sub/./x.jsonl", dir + "/sub/x.jsonl", ""},
      {dir + "/live.jsonl", dir + "/live.jsonl", ""},
      {"inner.jsonl", dir + "/inner.jsonl", ""},
      {" \t", std::nullopt, "empty session path"},
      {"a.events.jsonl", std::nullopt, "not a session file: a.events.jsonl"},
      {"a.guardian.jsonl", std::nullopt, "not a session file: a.guardian.jsonl"},
      {"a.conflicts.jsonl", std::nullopt, "not a session file: a.conflicts.jsonl"},
      {"notes.txt", std::nullopt, "not a session file: notes.txt"},
      {"folder.jsonl", std::nullopt, "not a session file: folder.jsonl"},
      {"../x.jsonl", std::nullopt, "session path outside session dir: ../x.jsonl"},
      {tmp / "elsewhere/x.jsonl", std::nullopt,
       "session path outside session dir: " + (tmp / "elsewhere/x.jsonl")},
      {"link.jsonl", std::nullopt, "session path escapes session dir: link.jsonl"},
      {"out/x.jsonl", std::nullopt, "session path escapes session dir: out/x.jsonl"},
      {"out/new.jsonl", std::nullopt, "session path escapes session dir: out/new.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = validateSessionPath(dir, c.path);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->path, *c.want);
      // The base comes from the requested path, so "inner.jsonl" keeps its own name and not that
      // of the file it links to.
      EXPECT_EQ(got->base, fs::path(*c.want).filename().string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

// Compares path text alone; none of these folders has to exist.
TEST(ValidateSessionPathTest, OutsideTest) {
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a/b"));
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a"));
  // A sibling whose name starts with the folder's name: the relative path is "../bc/x", so it is
  // outside.
  EXPECT_TRUE(pathOutsideDir("/a/b", "/a/bc/x"));
  EXPECT_TRUE(pathOutsideDir("/a/b", "rel/x"));
  // Two dots are a step up only as a whole component; "..x" is an ordinary file name.
  EXPECT_FALSE(pathOutsideDir("/a/b", "/a/b/..x"));
  EXPECT_FALSE(pathOutsideDir("/a/b", "/a/b/c/d"));
}

using testfiles::put;

TEST(ValidateTrashedSessionPathTest, Cases) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "sessions";
  const std::string trash = dir + "/.trash";
  put(dir + "/live.jsonl");
  put(trash + "/a.jsonl/a.jsonl");  // named like its file
  put(trash + "/b.jsonl/b.jsonl");  // ... with a record as well
  // The record names another file, yet the path is accepted, since an item named like its file is
  // recognised without its record.
  put(trash + "/b.jsonl/.trash-meta.json", R"({"key":"other.jsonl"})");
  put(trash + "/b.jsonl-deleted-7-00/b.jsonl");  // unique name and record
  put(trash + "/b.jsonl-deleted-7-00/.trash-meta.json", R"({"key":"b.jsonl","deletedAt":5})");
  put(trash + "/c-other/c.jsonl");
  // Here item and file names differ, so the record is needed, and its key is not c.jsonl.
  put(trash + "/c-other/.trash-meta.json", R"({"key":"other.jsonl"})");
  put(trash + "/d-damaged/d.jsonl");
  // The closing brace is missing, so the record does not parse and the right key in it proves
  // nothing.
  put(trash + "/d-damaged/.trash-meta.json", R"({"key":"d.jsonl")");
  put(trash + "/e-bare/e.jsonl");
  put(trash + "/x/y/z.jsonl");
  put(trash + "/direct.jsonl");
  // Names and depth are right, so the layout rule lets it pass; the refusal comes from the lstat
  // check for folders.
  fs::create_directories(trash + "/h.jsonl/h.jsonl");
  put(tmp / "elsewhere/out.jsonl");
  // The item folder itself is the link. Its name equals the file's, so the layout passes and
  // resolving the links is what refuses it.
  fs::create_directory_symlink(tmp / "elsewhere", trash + "/out.jsonl");
  fs::create_directories(trash + "/f.jsonl");
  // The reverse case: a real item folder holding a linked transcript.
  fs::create_symlink(tmp / "elsewhere/out.jsonl", trash + "/f.jsonl/f.jsonl");

  // Nothing is created for g.jsonl: equal names need no record, and a missing file is no reason to
  // refuse.
  const struct {
    std::string path;
    std::string want;  // the absolute path, "" with err
    std::string err;
  } cases[] = {
      {"a.jsonl/a.jsonl", trash + "/a.jsonl/a.jsonl", ""},
      {trash + "/a.jsonl/./a.jsonl", trash + "/a.jsonl/a.jsonl", ""},
      {"b.jsonl/b.jsonl", trash + "/b.jsonl/b.jsonl", ""},  // the item's name is proof enough
      {"b.jsonl-deleted-7-00/b.jsonl", trash + "/b.jsonl-deleted-7-00/b.jsonl", ""},
      {"g.jsonl/g.jsonl", trash + "/g.jsonl/g.jsonl", ""},  // not there (any more)
      {"  ", "", "empty session path"},
      {"a.jsonl/a.events.jsonl", "", "not a session file: a.jsonl/a.events.jsonl"},
      {"h.jsonl/h.jsonl", "", "not a session file: h.jsonl/h.jsonl"},
      {"../live.jsonl", "", "session path outside trash dir: ../live.jsonl"},
      {dir + "/live.jsonl", "", "session path outside trash dir: " + dir + "/live.jsonl"},
      {"c-other/c.jsonl", "", "invalid trash session path: c-other/c.jsonl"},
      {"d-damaged/d.jsonl", "", "invalid trash session path: d-damaged/d.jsonl"},
      {"e-bare/e.jsonl", "", "invalid trash session path: e-bare/e.jsonl"},
      {"x/y/z.jsonl", "", "invalid trash session path: x/y/z.jsonl"},
      {"direct.jsonl", "", "invalid trash session path: direct.jsonl"},
      {"out.jsonl/out.jsonl", "", "session path escapes trash dir: out.jsonl/out.jsonl"},
      {"f.jsonl/f.jsonl", "", "session path escapes trash dir: f.jsonl/f.jsonl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = validateTrashedSessionPath(dir, c.path);
    if (!c.want.empty()) {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->path, c.want);
      EXPECT_EQ(got->base, fs::path(c.want).filename().string());
      EXPECT_EQ(got->item, fs::path(c.want).parent_path().string());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
}

TEST(ListTrashedSessionFilesTest, OneTranscriptPerRecognisedItem) {
  testsupport::TempDir tmp;
  const std::string dir = tmp / "sessions";
  const std::string trash = dir + "/.trash";
  // Not even the session folder exists at this point; the listing still succeeds and is empty.
  EXPECT_EQ(listTrashedSessionFiles(dir).value(), std::vector<std::string>{});  // no trash yet

  // A file lying directly in the trash is not an item folder, so the listing passes over it.
  put(trash + "/direct.jsonl");
  put(trash + "/a.jsonl/a.jsonl");  // its record is not written yet
  put(trash + "/b.jsonl-deleted-7-00/b.jsonl");
  put(trash + "/b.jsonl-deleted-7-00/.trash-meta.json", R"({"key":"b.jsonl","deletedAt":5})");
  put(trash + "/n-notes/notes.txt");
  // The record is readable, but neither its key nor the folder's name is a transcript name, which
  // leaves no candidate.
  put(trash + "/n-notes/.trash-meta.json", R"({"key":"notes.txt","deletedAt":6})");
  // Without a record the folder's name is the sole candidate, and "u-bare" is no transcript name.
  put(trash + "/u-bare/u.jsonl");
  // The record's file comes first; the one named like the item is not listed as well.
  put(trash + "/two.jsonl/two.jsonl");
  put(trash + "/two.jsonl/other.jsonl");
  put(trash + "/two.jsonl/.trash-meta.json", R"({"key":"other.jsonl","deletedAt":9})");
  // A record naming a file that is gone: the item's own name is tried next.
  put(trash + "/w.jsonl/w.jsonl");
  put(trash + "/w.jsonl/.trash-meta.json", R"({"key":"gone.jsonl","deletedAt":3})");
  // The candidate has a good name but is itself a folder, so validation refuses it and the item
  // yields nothing.
  fs::create_directories(trash + "/h.jsonl/h.jsonl");
  put(tmp / "elsewhere/l.jsonl");
  // A link to a folder is not an item, even though the folder behind it holds a file of the
  // matching name.
  fs::create_directory_symlink(tmp / "elsewhere", trash + "/l.jsonl");

  auto got = listTrashedSessionFiles(dir);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<std::string>{
                      trash + "/a.jsonl/a.jsonl",
                      trash + "/b.jsonl-deleted-7-00/b.jsonl",
                      trash + "/two.jsonl/other.jsonl",
                      trash + "/w.jsonl/w.jsonl",
                  }));
  // In the order of the list above; the first is 0 because a.jsonl has no record yet.
  const std::vector<int64_t> deletedAt = {0, 5, 9, 3};
  for (size_t i = 0; i < got->size(); ++i) {
    EXPECT_EQ(trashedSessionDeletedAt((*got)[i]), deletedAt[i]) << (*got)[i];
  }
  put(trash + "/a.jsonl/.trash-meta.json", "{\"deletedAt\":");  // damaged
  EXPECT_EQ(trashedSessionDeletedAt(trash + "/a.jsonl/a.jsonl"), 0);
  // The time is a string here, which fails the record instead of being converted to 5.
  put(trash + "/a.jsonl/.trash-meta.json", R"({"key":"a.jsonl","deletedAt":"5"})");
  EXPECT_EQ(trashedSessionDeletedAt(trash + "/a.jsonl/a.jsonl"), 0);

  // A trash that cannot be read is an error.
  const std::string other = tmp / "other";
  // A regular file in the place of the trash folder: listing it gives ENOTDIR, and ENOENT is the
  // one error treated as an empty trash.
  put(other + "/.trash");
  auto bad = listTrashedSessionFiles(other);
  ASSERT_FALSE(bad);
  EXPECT_EQ(base::ErrnoOf(bad.error()), ENOTDIR);
}

TEST(SessionFileHasConversationContentTest, Cases) {
  testsupport::TempDir tmp;
  const std::string user = R"({"role":"user","content":"hi"})"
                           "\n";
  put(tmp / "empty.jsonl");
  // The file is not empty and still has to give false: a system message alone makes no
  // conversation.
  put(tmp / "system.jsonl", R"({"role":"system","content":"be brief"})"
                            "\n");
  put(tmp / "user.jsonl", user);
  // Has bytes in it, so the size check lets it through and the outcome depends on loading.
  put(tmp / "broken.jsonl", "null\n");
  put(tmp / "pending.jsonl", user);
  // The content equals that of user.jsonl, so the mark alone explains the different result. A
  // false return means that it was set.
  ASSERT_FALSE(session::MarkCleanupPending(tmp / "pending.jsonl", "delete"));
  fs::create_directories(tmp / "folder.jsonl");

  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {"", false},
      {" ", false},
      {tmp / "missing.jsonl", false},
      {tmp / "folder.jsonl", false},
      {tmp / "empty.jsonl", false},
      {tmp / "system.jsonl", false},
      {tmp / "broken.jsonl", false},
      {tmp / "pending.jsonl", false},
      {tmp / "user.jsonl", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionFileHasConversationContent(c.path), c.want) << c.path;
  }
}

}  // namespace
}  // namespace kestovan::desktop
