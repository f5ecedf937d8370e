#include "memory/migrate.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "memory/memory.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

namespace fs = std::filesystem;

std::string migSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void migSpit(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Every file under root (but the lock files) with its bytes.
std::map<std::string, std::string> migTree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != kLockFile) {
      out[e.path().string()] = migSlurp(e.path().string());
    }
  }
  return out;
}

base::Time migSetMtime(const std::string& path, int64_t seconds) {
  struct timespec ts[2] = {{seconds, 0}, {seconds, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
  return base::Time(std::chrono::seconds(seconds));
}

TEST(MigrateV2Test, RewritesLegacyFilesInPlaceOnce) {
  testsupport::TempDir tmp("kestovan-memmig-");
  Store store{tmp / "p", tmp / "g"};
  const std::string notes = tmp / "p/Build Notes.md";
  migSpit(notes, "  Run make before the tests.\n");
  base::Time notes_time = migSetMtime(notes, 1'700'000'000);
  const std::string older = tmp / "p/older.md";
  migSpit(older,
          "---\nname: Older Fact\ndescription: kept as written\ntype: reference\n---\nbody\n");
  const std::string stale = tmp / "p/stale.md";
  migSpit(stale, "---\nid: legacy-123\nrevision: 0\nname: stale\n---\nbody\n");
  const std::string pref = tmp / "g/pref.md";
  migSpit(pref, "Prefers short answers.\n");
  migSpit(tmp / "p/MEMORY.md", "My own notes.\n");
  std::string loaded_notes_id = loadMemory(notes)->ID;
  // A current fact and a link are not migrated.
  base::Result<std::string> current = store.Save([] {
    Memory m;
    m.Name = "current";
    m.Body = "already revisioned";
    return m;
  }());
  ASSERT_TRUE(current);
  std::string current_bytes = migSlurp(*current);
  fs::create_symlink(tmp / "outside.md", tmp / "p/link.md");
  migSpit(tmp / "outside.md", "outside the store\n");

  base::Result<MigrationReport> first = store.MigrateV2();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Migrated, 4);

  // The file keeps its name; the header carries the slugged name, the legacy id and the file time.
  std::optional<Memory> m = loadMemory(notes);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "build-notes");
  EXPECT_EQ(m->ID, loaded_notes_id);
  EXPECT_EQ(m->Revision, 1);
  EXPECT_EQ(m->CreatedAt, notes_time);
  EXPECT_EQ(m->UpdatedAt, notes_time);
  EXPECT_EQ(m->Scope, "project");
  EXPECT_EQ(m->Body, "Run make before the tests.");
  EXPECT_TRUE(hasRevisionedHeader(migSlurp(notes)));
  EXPECT_EQ(migSlurp(notes), render("build-notes", *m));

  std::optional<Memory> o = loadMemory(older);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Name, "older-fact");
  EXPECT_EQ(o->Description, "kept as written");
  EXPECT_EQ(o->Type, "reference");
  EXPECT_EQ(loadMemory(stale)->ID, "legacy-123");
  EXPECT_EQ(loadMemory(pref)->Scope, "global");
  EXPECT_EQ(migSlurp(*current), current_bytes);
  EXPECT_EQ(migSlurp(tmp / "outside.md"), "outside the store\n");

  // The user's notes stay first; new lines follow in name order.
  EXPECT_EQ(migSlurp(tmp / "p/MEMORY.md"),
            "My own notes.\n" + renderIndexLine("current", *store.Read("current")) + "\n" +
                renderIndexLine("build-notes", *m) + "\n" + renderIndexLine("older-fact", *o) +
                "\n" + renderIndexLine("stale", *loadMemory(stale)) + "\n");
  EXPECT_EQ(migSlurp(tmp / "g/MEMORY.md"),
            "# Memory\n\n" + renderIndexLine("pref", *loadMemory(pref)) + "\n");

  std::map<std::string, std::string> before = migTree(tmp.path());
  base::Result<MigrationReport> second = store.MigrateV2();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Migrated, 0);
  EXPECT_EQ(migTree(tmp.path()), before);

  // A save of a fact kept under another file name replaces that file by the slugged one.
  Memory update = *m;
  update.Body = "Run make -j2.";
  base::Result<SaveResult> saved = store.SaveWithOptions(update, {});
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Path, tmp / "p/build-notes.md");
  EXPECT_EQ(saved->Memory.ID, loaded_notes_id);
  EXPECT_EQ(saved->Memory.Revision, 2);
  EXPECT_FALSE(fs::exists(notes));
  // Its index line is updated where it stands.
  std::string index = migSlurp(tmp / "p/MEMORY.md");
  EXPECT_LT(index.find("(build-notes.md)"), index.find("(older-fact.md)")) << index;
}

TEST(MigrateV2Test, StorePathsThatAreMissingOrFiles) {
  testsupport::TempDir tmp("kestovan-memmig-");
  Store missing{tmp / "p", tmp / "g"};
  base::Result<MigrationReport> none = missing.MigrateV2();
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(none->Migrated, 0);
  EXPECT_FALSE(fs::exists(tmp / "p"));
  EXPECT_FALSE(fs::exists(tmp / "g"));

  migSpit(tmp / "file", "not a folder");
  migSpit(tmp / "p/a.md", "legacy\n");
  Store file_store{tmp / "p", tmp / "file"};
  base::Result<MigrationReport> r = file_store.MigrateV2();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memory store path \"" + tmp / "file" + "\" is not a directory");
}

TEST(MigrateV2Test, RevisionedHeaderNeedsAnIDAndAPositiveRevision) {
  struct Case {
    std::string text;
    bool want;
  };
  for (const Case& c : std::vector<Case>{
           {"---\nid: mem-1\nrevision: 3\n---\nb\n", true},
           {"---\nid: mem-1\nrevision: \"+1\"\n---\nb\n", true},
           {"---\nid: mem-1\nrevision: 0\n---\nb\n", false},
           {"---\nid: mem-1\nrevision: -2\n---\nb\n", false},
           {"---\nid: mem-1\nrevision: two\n---\nb\n", false},
           {"---\nid: \"  \"\nrevision: 1\n---\nb\n", false},
           {"---\nrevision: 1\n---\nb\n", false},
           {"id: mem-1\nrevision: 1\n", false},
       }) {
    EXPECT_EQ(hasRevisionedHeader(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace kestovan::memory
