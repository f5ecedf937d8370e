/*
 * Runs saves, restores and history listings on real files in a temporary folder, and checks the
 * files left behind as well as the results returned. The fixture gives every test its own store,
 * with the project folder "p" and the global folder "g". Facts are built in memory, saved through
 * the store, then read back byte for byte and compared with what render and renderIndexLine
 * produce, so the file format itself is taken as given. Expected revision numbers follow from the
 * earlier saves in the same test, so steps cannot be reordered or added without recounting them.
 */
#include "memory/revisions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "memory/memory.h"
#include "testsupport/temp_dir.h"

namespace kestovan::memory {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// A missing file reads as an empty string, so a comparison with expected content fails normally
// instead of stopping the test.
std::string revSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes behind the store's back, without index line, history or revision check, to set up files
// that a save would not produce. The parent folder must already exist.
void revSpit(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every regular file under root with its bytes: a refused change must leave this unchanged.
std::map<std::string, std::string> revTree(const std::string& root) {
  std::map<std::string, std::string> out;
  // The directory iterator throws on a missing root, so that case returns an empty map.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // The lock file is left out because taking the lock may create it even when the save is then
    // refused. Folders are not recorded either, so a refused save may leave an empty one.
    if (e.is_regular_file() && e.path().filename() != kLockFile) {
      out[e.path().string()] = revSlurp(e.path().string());
    }
  }
  return out;
}

// lstat describes a link itself, not its target. The mask drops the file type and keeps the
// permission bits, so the result compares directly with 0700 or 0600.
mode_t revMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Without an id the save looks the fact up by name; with one it updates that fact and may rename
// it. Scope stays unset so that the store picks it, unless a test fills it in.
Memory revFact(std::string name, std::string body, std::string id = "") {
  Memory m;
  m.ID = std::move(id);
  m.Name = std::move(name);
  // Reads m.Name, because name has already been moved from.
  m.Description = "about " + m.Name;
  m.Type = "project";
  m.Body = std::move(body);
  return m;
}

std::vector<int64_t> revNumbers(const std::vector<Memory>& ms) {
  std::vector<int64_t> out;
  for (const Memory& m : ms) out.push_back(m.Revision);
  return out;
}

class RevisionsTest : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"kestovan-memrev-"};
  // Must be declared after tmp_: members are initialised in order of declaration, and both paths
  // are built from it.
  Store store_{tmp_ / "p", tmp_ / "g"};

  // For saves that a test expects to succeed. The ASSERT macros need a function returning void, so
  // a failure is recorded with EXPECT and an empty result lets the test go on.
  SaveResult save(const Memory& m, SaveOptions opts = {}) {
    base::Result<SaveResult> r = store_.SaveWithOptions(m, opts);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : SaveResult{};
  }
};

TEST_F(RevisionsTest, SaveCreatesThenKeepsEachReplacedVersion) {
  SaveResult first = save(revFact("Build Steps", "  run make  \n"));
  EXPECT_EQ(first.Path, tmp_ / "p/build-steps.md");
  EXPECT_EQ(first.Memory.Revision, 1);
  EXPECT_THAT(first.Memory.ID, MatchesRegex("mem-[0-9a-f]{32}"));
  // Equal because a new fact takes both times from a single clock reading.
  EXPECT_EQ(first.Memory.CreatedAt, first.Memory.UpdatedAt);
  EXPECT_EQ(first.Memory.Scope, "project");
  EXPECT_EQ(first.Memory.Body, "run make");
  EXPECT_FALSE(first.Previous);
  std::string first_bytes = revSlurp(first.Path);
  EXPECT_EQ(first_bytes, render("build-steps", first.Memory));
  EXPECT_EQ(revSlurp(tmp_ / "p/MEMORY.md"),
            "# Memory\n\n" + renderIndexLine("build-steps", first.Memory) + "\n");

  // The name differs in case from the first save but has the same slug, "build-steps", so this
  // updates the fact instead of creating a second one.
  SaveResult second = save(revFact("build steps", "run make -j2"));
  EXPECT_EQ(second.Path, first.Path);
  EXPECT_EQ(second.Memory.Revision, 2);
  EXPECT_EQ(second.Memory.ID, first.Memory.ID);
  EXPECT_EQ(second.Memory.CreatedAt, first.Memory.CreatedAt);
  ASSERT_TRUE(second.Previous);
  EXPECT_EQ(second.Previous->Revision, 1);
  EXPECT_EQ(second.Previous->Body, "run make");

  std::string rev_dir = tmp_ / ("p/.revisions/" + first.Memory.ID);
  // The history copy must hold the replaced file's exact bytes, not a newly rendered version.
  EXPECT_EQ(revSlurp(rev_dir + "/000000001.md"), first_bytes);
  EXPECT_EQ(revSlurp(tmp_ / "p/MEMORY.md"),
            "# Memory\n\n" + renderIndexLine("build-steps", second.Memory) + "\n");
  // Revision 2 is current and has no copy yet, so the list holds just 1.
  EXPECT_THAT(revNumbers(store_.Revisions("build-steps")), ElementsAre(1));

  // Facts and their history are private to the user.
  for (const std::string& dir : {tmp_ / "p", tmp_ / "p/.revisions", rev_dir}) {
    EXPECT_EQ(revMode(dir), 0700u) << dir;
  }
  for (const std::string& file : {second.Path, tmp_ / "p/MEMORY.md", rev_dir + "/000000001.md"}) {
    EXPECT_EQ(revMode(file), 0600u) << file;
  }
}

TEST_F(RevisionsTest, SaveByIDRenamesAndMovesBetweenScopes) {
  SaveResult x = save(revFact("x", "one"));
  const std::string id = x.Memory.ID;

  // The id selects the fact, so the new name "y" is a rename: x.md and its index line must both
  // disappear.
  SaveResult y = save(revFact("y", "two", id));
  EXPECT_EQ(y.Path, tmp_ / "p/y.md");
  EXPECT_FALSE(fs::exists(tmp_ / "p/x.md"));
  std::string index = revSlurp(tmp_ / "p/MEMORY.md");
  EXPECT_THAT(index, HasSubstr(renderIndexLine("y", y.Memory)));
  EXPECT_THAT(index, Not(HasSubstr("(x.md)")));

  Memory to_global = revFact("y", "three", id);
  // Written with a capital to show that the scope is normalised before it picks the folder.
  to_global.Scope = "Global";
  SaveResult moved = save(to_global);
  EXPECT_EQ(moved.Path, tmp_ / "g/y.md");
  EXPECT_EQ(moved.Memory.Scope, "global");
  // Creating made revision 1, the rename 2 and the move 3: a change of folder does not restart the
  // count.
  EXPECT_EQ(moved.Memory.Revision, 3);
  EXPECT_FALSE(fs::exists(tmp_ / "p/y.md"));
  EXPECT_EQ(revSlurp(tmp_ / "p/MEMORY.md"), "# Memory\n");
  EXPECT_EQ(revSlurp(tmp_ / "g/MEMORY.md"),
            "# Memory\n\n" + renderIndexLine("y", moved.Memory) + "\n");
  // The replaced versions stay in the folder that held them; the listing sees both folders.
  EXPECT_THAT(revNumbers(store_.Revisions(id)), ElementsAre(2, 1));

  // A later save without a scope keeps the fact where it is.
  EXPECT_EQ(save(revFact("y", "four")).Path, tmp_ / "g/y.md");
}

TEST_F(RevisionsTest, RefusedSavesChangeNoFile) {
  SaveResult x = save(revFact("x", "x body"));
  SaveResult other = save(revFact("other", "other body"));
  // A store without folders, used for the case in which no target folder can be found.
  Store empty;

  struct Case {
    std::string label;
    Memory fact;
    SaveOptions opts;
    std::string want;
    const Store* store = nullptr;
  };
  // The prefix in the name and the explicit scope disagree on purpose.
  Memory scoped = revFact("global/x", "b");
  scoped.Scope = "project";
  // Each case has to pass the checks that come before its own, or another message would appear.
  // The create-only case, for example, sets no expected revision, and its name "X.md" must resolve
  // to the stored x. The unknown id keeps its leading space in the message, because the text
  // quotes the id as given.
  std::vector<Case> cases = {
      {"scope conflict",
       scoped,
       {},
       R"(memory reference scope "global" conflicts with explicit scope "project")"},
      {"unknown id", revFact("x", "b", " mem-nope"), {}, R"(memory id " mem-nope" not found)"},
      {"stale revision",
       revFact("x", "b"),
       {.ExpectedRevision = 0, .RequireExpectedRevision = true},
       "memory revision conflict: expected 0, found 1"},
      {"create only",
       revFact("X.md", "b"),
       {.RequireCreate = true},
       R"(memory "x" already exists; automatic writes are create-only)"},
      {"no name", revFact("  ", "b"), {}, "memory needs a name"},
      {"punctuation name",
       revFact("?!", "b"),
       {},
       "memory name needs at least one letter or digit"},
      {"rename onto another fact",
       revFact("other", "b", x.Memory.ID),
       {},
       R"(memory name "other" is already used by id ")" + other.Memory.ID + "\""},
      {"no store folder",
       revFact("z", "b"),
       {},
       "memory store unavailable (no user config dir)",
       &empty},
  };
  for (const Case& c : cases) {
    // Taken anew for each case, so a change is blamed on the case that made it.
    std::map<std::string, std::string> before = revTree(tmp_.path());
    const Store& s = c.store ? *c.store : store_;
    base::Result<SaveResult> r = s.SaveWithOptions(c.fact, c.opts);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().Message(), c.want) << c.label;
    EXPECT_EQ(revTree(tmp_.path()), before) << c.label;
  }

  // The same options pass where the fact is new.
  EXPECT_EQ(save(revFact("fresh", "b"), {.RequireExpectedRevision = true}).Memory.Revision, 1);
  EXPECT_EQ(save(revFact("fresh2", "b"), {.RequireCreate = true}).Memory.Revision, 1);
  // x is still at revision 1 after the refused saves above, so expecting 1 passes and gives 2.
  EXPECT_EQ(save(revFact("x", "b"), {.ExpectedRevision = 1, .RequireExpectedRevision = true})
                .Memory.Revision,
            2);
}

TEST_F(RevisionsTest, PlainNameSaveArchivesTheOtherScopesFact) {
  // Scoped saves touch their own scope only: both facts named x stay.
  SaveResult global_x = save(revFact("global/x", "global"));
  EXPECT_EQ(global_x.Path, tmp_ / "g/x.md");
  SaveResult project_x = save(revFact("project/x", "project"));
  EXPECT_EQ(project_x.Path, tmp_ / "p/x.md");
  EXPECT_NE(project_x.Memory.ID, global_x.Memory.ID);
  SaveResult global_again = save(revFact("global/x", "global 2"));
  EXPECT_EQ(global_again.Memory.ID, global_x.Memory.ID);
  // The global save must leave the project fact of the same name unchanged, byte for byte.
  EXPECT_EQ(revSlurp(project_x.Path), render("x", project_x.Memory));

  // A save by plain name updates the project fact and archives the global one.
  SaveResult plain = save(revFact("x", "project 2"));
  // Both facts match "x", and the project one is the fact that gets updated.
  EXPECT_EQ(plain.Path, project_x.Path);
  EXPECT_EQ(plain.Memory.ID, project_x.Memory.ID);
  EXPECT_FALSE(fs::exists(global_x.Path));
  std::vector<ArchivedMemory> archived = store_.ListArchived();
  ASSERT_EQ(archived.size(), 1u);
  EXPECT_EQ(archived[0].ID, global_x.Memory.ID);
  // Two saves brought the global fact to revision 2, and archiving does not raise the number.
  EXPECT_EQ(archived[0].Revision, 2);
  EXPECT_EQ(revSlurp(tmp_ / "g/MEMORY.md"), "# Memory\n");
}

TEST_F(RevisionsTest, RestoreWritesAnOldVersionAsANewRevision) {
  SaveResult r1 = save(revFact("x", "one"));
  const std::string id = r1.Memory.ID;
  // Renames x to y as revision 2, so that restoring revision 1 later has to bring back the old
  // name too.
  save(revFact("y", "two", id));
  SaveResult r3 = save(revFact("y", "three"));
  ASSERT_EQ(r3.Memory.Revision, 3);

  // The current revision: nothing is written.
  std::map<std::string, std::string> before = revTree(tmp_.path());
  base::Result<SaveResult> same = store_.Restore("y", 3);
  ASSERT_TRUE(same) << same.error().Message();
  EXPECT_EQ(same->Path, r3.Path);
  EXPECT_EQ(same->Memory.Body, "three");
  EXPECT_EQ(revTree(tmp_.path()), before);

  // Revision 1 comes back under its old name as revision 4.
  base::Result<SaveResult> back = store_.Restore("y", 1);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Path, tmp_ / "p/x.md");
  EXPECT_EQ(back->Memory.Revision, 4);
  EXPECT_EQ(back->Memory.Body, "one");
  EXPECT_EQ(back->Memory.ID, id);
  EXPECT_EQ(back->Memory.CreatedAt, r1.Memory.CreatedAt);
  EXPECT_FALSE(fs::exists(tmp_ / "p/y.md"));
  std::vector<Memory> history = store_.Revisions("x");
  // The restore first copied the replaced revision 3 into the history. Revision 4 is current and
  // therefore not listed.
  EXPECT_THAT(revNumbers(history), ElementsAre(3, 2, 1));
  EXPECT_EQ(history[0].Body, "three");

  base::Result<SaveResult> missing = store_.Restore("x", 9);
  ASSERT_FALSE(missing);
  // The fact was found, so the message quotes its id although the request used the name. For an
  // unknown reference, as below, it can quote just the reference.
  EXPECT_EQ(missing.error().Message(), "memory \"" + id + "\" revision 9 not found");
  base::Result<SaveResult> unknown = store_.Restore("nope", 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), R"(memory "nope" not found)");
}

TEST_F(RevisionsTest, HistoryIgnoresCopiesOfOtherIDsAndLinkedFolders) {
  SaveResult x = save(revFact("x", "one"));
  save(revFact("x", "two"));
  std::string rev_dir = tmp_ / ("p/.revisions/" + x.Memory.ID);
  // A stray copy of another fact in this fact's folder is not its history.
  Memory stranger = revFact("x", "stranger", "mem-other");
  // File name and revision look like a genuine copy; the id in the header is the one thing that
  // marks it as foreign.
  stranger.Revision = 5;
  revSpit(rev_dir + "/000000005.md", render("x", stranger));
  EXPECT_THAT(revNumbers(store_.Revisions("x")), ElementsAre(1));

  // A ".revisions" replaced by a link to elsewhere is neither read nor written through.
  testsupport::TempDir outside("kestovan-memrev-out-");
  // The copies still exist and can be reached through the link, so an empty list shows that the
  // link was refused, not that the files were gone.
  fs::rename(tmp_ / "p/.revisions", outside / "revs");
  fs::create_directory_symlink(outside / "revs", tmp_ / "p/.revisions");
  EXPECT_TRUE(store_.Revisions("x").empty());
  base::Result<SaveResult> r = store_.SaveWithOptions(revFact("x", "three"), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "memory path escapes store: .revisions/" + x.Memory.ID);
  // x is at revision 2, so this is the file the save would have written through the link.
  EXPECT_FALSE(fs::exists(outside / ("revs/" + x.Memory.ID + "/000000002.md")));
}

TEST_F(RevisionsTest, RestoreArchivedContinuesAboveEveryKnownRevision) {
  save(revFact("x", "one"));
  SaveResult r2 = save(revFact("x", "two"));
  const std::string id = r2.Memory.ID;
  base::Result<std::string> archived = store_.Archive("x");
  ASSERT_TRUE(archived && !archived->empty());
  // A copy in .archive under another name carries the same id.
  std::string twin = tmp_ / "p/.archive/twin.md";
  // The twin is used at the end: by then its id is active again, so restoring it must be refused.
  fs::copy_file(*archived, twin);
  // A history copy above the archived revision.
  Memory stale = r2.Memory;
  // Higher than the archived revision 2, so the restore has to look at the history as well.
  stale.Revision = 7;
  revSpit(tmp_ / ("p/.revisions/" + id + "/000000007.md"), render("x", stale));

  // While another fact holds the name, the archive stays where it is.
  SaveResult other = save(revFact("x", "other"));
  base::Result<SaveResult> blocked = store_.RestoreArchived(*archived);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().Message(),
            R"(memory name "x" is already active as id ")" + other.Memory.ID + "\"");
  EXPECT_TRUE(fs::exists(*archived));
  // Frees the name x, which is what blocked the first attempt.
  ASSERT_TRUE(store_.Archive(other.Memory.ID));

  base::Result<SaveResult> restored = store_.RestoreArchived("  " + *archived + " ");
  ASSERT_TRUE(restored) << restored.error().Message();
  EXPECT_EQ(restored->Path, tmp_ / "p/x.md");
  EXPECT_EQ(restored->Memory.ID, id);
  // The highest known revision is 7, from the copy written by hand, so the restored fact gets 8
  // rather than 3.
  EXPECT_EQ(restored->Memory.Revision, 8);
  EXPECT_EQ(restored->Memory.Body, "two");
  EXPECT_EQ(restored->Memory.CreatedAt, r2.Memory.CreatedAt);
  EXPECT_FALSE(restored->Previous);
  EXPECT_FALSE(fs::exists(*archived));
  // The archived version must be in the history by now, as its file in the archive has been
  // removed.
  EXPECT_EQ(revSlurp(tmp_ / ("p/.revisions/" + id + "/000000002.md")), render("x", r2.Memory));
  EXPECT_EQ(revSlurp(restored->Path), render("x", restored->Memory));
  EXPECT_EQ(revMode(restored->Path), 0600u);
  EXPECT_THAT(revSlurp(tmp_ / "p/MEMORY.md"), HasSubstr(renderIndexLine("x", restored->Memory)));

  struct Refusal {
    std::string path;
    std::string want;
  };
  std::string outside_fact = tmp_ / "loose.md";
  revSpit(outside_fact, render("loose", revFact("loose", "b", "mem-loose")));
  // The link leads to a readable fact, so its refusal comes from being a link and not from its
  // content.
  fs::create_symlink(outside_fact, tmp_ / "p/.archive/link.md");
  // Covers an id that is active again, an archived file already restored, a real fact outside the
  // archive, and the link given both directly and through "..", which cleans to the same path.
  for (const Refusal& c : std::vector<Refusal>{
           {twin, "memory id \"" + id + "\" is already active as \"x\""},
           {*archived, "archived memory not found"},
           {restored->Path, "archived memory not found"},
           {tmp_ / "p/.archive/link.md", "archived memory not found"},
           {tmp_ / "p/.archive/../.archive/link.md", "archived memory not found"},
       }) {
    base::Result<SaveResult> r = store_.RestoreArchived(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().Message(), c.want) << c.path;
  }
  EXPECT_FALSE(fs::exists(tmp_ / "p/loose.md"));
}

TEST_F(RevisionsTest, WritesThatFailAfterTheFactFileReportWhereItWent) {
  // The index cannot be written: the fact is saved, and the error says where.
  fs::create_directories(tmp_ / "p/MEMORY.md");
  base::Result<SaveResult> r = store_.SaveWithOptions(revFact("x", "b"), {});
  ASSERT_FALSE(r);
  const auto* incomplete = base::As<SaveIncompleteError>(r.error());
  ASSERT_NE(incomplete, nullptr) << r.error().Message();
  EXPECT_EQ(incomplete->Result().Path, tmp_ / "p/x.md");
  EXPECT_EQ(incomplete->Result().Memory.Revision, 1);
  EXPECT_EQ(revSlurp(tmp_ / "p/x.md"), render("x", incomplete->Result().Memory));
  // The index path has to be free again for the archiving step that follows.
  fs::remove(tmp_ / "p/MEMORY.md");

  // A restore never replaces a file that holds the name under another header name.
  base::Result<std::string> archived = store_.Archive("x");
  ASSERT_TRUE(archived && !archived->empty());
  // The file is x.md but its header says "squatter", so a lookup of the name x does not find it.
  // What stops the restore is the create step, which refuses to replace an existing file.
  std::string squatter = render("squatter", revFact("squatter", "mine", "mem-squatter"));
  revSpit(tmp_ / "p/x.md", squatter);
  base::Result<SaveResult> restored = store_.RestoreArchived(*archived);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().Message(), R"(memory name "x" is already active)");
  EXPECT_EQ(revSlurp(tmp_ / "p/x.md"), squatter);
  EXPECT_TRUE(fs::exists(*archived));
}

TEST_F(RevisionsTest, ConcurrentSavesNeitherLoseIndexLinesNorPassOneRevisionCheckTwice) {
  save(revFact("shared", "zero"));
  constexpr int kThreads = 6;
  std::atomic<int> wins{0};
  {
    // A jthread joins when it is destroyed, so the end of this block waits for all saves before
    // the results are checked.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        Store copy = store_;  // a plain value: copies share the lock
        EXPECT_TRUE(copy.SaveWithOptions(revFact("fact " + std::to_string(i), "b"), {}));
        // All six threads expect revision 1. The first to get the lock raises it to 2, and the
        // others then find 2 and are refused.
        auto r = copy.SaveWithOptions(revFact("shared", "by " + std::to_string(i)),
                                      {.ExpectedRevision = 1, .RequireExpectedRevision = true});
        if (r) wins.fetch_add(1);
      });
    }
  }
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(store_.Read("shared")->Revision, 2);
  std::string index = revSlurp(tmp_ / "p/MEMORY.md");
  // Each save rewrites the whole index, so two overlapping saves without a lock could drop one
  // another's line.
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_THAT(index, HasSubstr("(fact-" + std::to_string(i) + ".md)"));
  }
}

}  // namespace
}  // namespace kestovan::memory
