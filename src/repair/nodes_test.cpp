/*
 * Exercises the repair node operations on real files, folders, links and pipes in a temporary
 * folder, checking both the returned result and what is left on disk. The rename tests come first
 * because moving aside and restoring are built on that rename and on the two predicates that
 * classify its errors. The later tests cover opening a node without following a final link,
 * deciding whether a path lies under a root, and hashing. Within a test, steps often build on the
 * nodes left by earlier ones, so their order matters.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "repair/repair.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::repair {
namespace {

namespace fs = std::filesystem;

using testsupport::FileText;
using testsupport::WriteFile;

// GoogleTest builds a new fixture object for each test, so each has its own dir_ and can reuse
// short names such as "file" or "link".
class RepairNodesTest : public ::testing::Test {
 protected:
  std::string P(const std::string& rel) const { return dir_ / rel; }
  testsupport::TempDir dir_{"repair-nodes-"};
};

TEST_F(RepairNodesTest, RenameMovesFilesAndFolders) {
  WriteFile(P("f"), "content");
  fs::create_directories(P("d/inner"));
  // A base::Error converts to true when it holds a failure, so ASSERT_FALSE here demands that the
  // rename succeeded.
  ASSERT_FALSE(renameRepairNodeNoReplace(P("f"), P("g")));
  ASSERT_FALSE(renameRepairNodeNoReplace(P("d"), P("e")));
  EXPECT_FALSE(fs::exists(P("f")));
  EXPECT_EQ(FileText(P("g")), "content");
  EXPECT_TRUE(fs::is_directory(P("e/inner")));
}

TEST_F(RepairNodesTest, RenameOntoAnExistingNodeFailsAndKeepsBoth) {
  WriteFile(P("src"), "new");
  WriteFile(P("file"), "old");
  fs::create_directory(P("empty-dir"));
  fs::create_directory(P("src-dir"));
  struct Case {
    std::string from, to;
  };
  // The four pairs cover file and folder sources against file and folder destinations. They share
  // nodes, so each case relies on the one before it having moved nothing. A plain rename reports
  // mixed kinds as EISDIR or ENOTDIR; here every pair must give EEXIST, which
  // isRepairDestinationExists recognises.
  const Case cases[] = {
      {P("src"), P("file")},
      {P("src"), P("empty-dir")},
      {P("src-dir"), P("empty-dir")},  // a plain rename would replace an empty folder
      {P("src-dir"), P("file")},
  };
  for (const Case& c : cases) {
    base::Error err = renameRepairNodeNoReplace(c.from, c.to);
    ASSERT_TRUE(err) << c.from << " -> " << c.to;
    EXPECT_EQ(err.Message(), "rename " + c.from + " " + c.to + ": file exists");
    EXPECT_TRUE(isRepairDestinationExists(err));
    EXPECT_FALSE(isRepairSourceMissing(err));
  }
  EXPECT_EQ(FileText(P("src")), "new");
  EXPECT_EQ(FileText(P("file")), "old");
  EXPECT_TRUE(fs::is_directory(P("src-dir")));
  EXPECT_TRUE(fs::is_directory(P("empty-dir")));
}

TEST_F(RepairNodesTest, RenameFailuresAreClassified) {
  base::Error missing = renameRepairNodeNoReplace(P("nothing"), P("to"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing.Message(),
            "rename " + P("nothing") + " " + P("to") + ": no such file or directory");
  EXPECT_TRUE(isRepairSourceMissing(missing));
  EXPECT_FALSE(isRepairDestinationExists(missing));

  // ENOENT from a missing destination folder is not a missing source.
  WriteFile(P("here"), "x");
  // The source exists, so the lstat made after ENOENT finds it and source_missing stays false.
  // Without that check, moveRepairNodeToUniqueCleanup could report a node as already gone while it
  // is still in place.
  base::Error no_folder = renameRepairNodeNoReplace(P("here"), P("no/such/to"));
  ASSERT_TRUE(no_folder);
  EXPECT_EQ(base::ErrnoOf(no_folder), ENOENT);
  EXPECT_FALSE(isRepairSourceMissing(no_folder));
  EXPECT_EQ(FileText(P("here")), "x");

  // The predicates look for the rename error type, not its text, so an ordinary error with
  // matching wording is not classified.
  EXPECT_FALSE(isRepairSourceMissing(base::NewError("rename a b: no such file or directory")));
}

TEST_F(RepairNodesTest, RenameAcrossFileSystemsFailsInsteadOfCopying) {
  struct stat here {
  }, shm{};
  // The EXDEV case needs two different devices; when the temporary folder is itself on the
  // /dev/shm file system, the rename would simply succeed.
  if (::stat(dir_.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // The process id keeps test processes running at the same time from sharing this name outside
  // the temporary folder.
  const std::string other_fs = "/dev/shm/repair-nodes-" + std::to_string(::getpid());
  WriteFile(P("f"), "data");
  base::Error err = renameRepairNodeNoReplace(P("f"), other_fs);
  // The outcome is recorded and the outside file removed before any assertion, because a failing
  // ASSERT returns at once and would leave it behind. Removing a name that does not exist is no
  // error.
  const bool copied = fs::exists(other_fs);
  fs::remove(other_fs);
  EXPECT_FALSE(copied);
  ASSERT_TRUE(err);
  EXPECT_EQ(base::ErrnoOf(err), EXDEV);
  EXPECT_EQ(FileText(P("f")), "data");
}

TEST_F(RepairNodesTest, CleanupNameTakesTheNextFreeAttempt) {
  // The fake clock stands still unless advanced, so all three calls use the same nanosecond value
  // and the test can predict each cleanup name.
  base::FakeClock clock;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock.Now().time_since_epoch()).count();
  const std::string path = P("config.toml");
  auto name = [&](int attempt) {
    return path + ".kestovan-cleanup-" + std::to_string(ns) + "-" + std::to_string(attempt);
  };

  // A missing source counts as success with an empty name: there was nothing to move aside.
  auto none = moveRepairNodeToUniqueCleanup(path, clock);
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_EQ(*none, "");

  WriteFile(path, "live");
  // Attempt 0 now meets an existing file, which is the one failure that leads to another try, so
  // the node lands on attempt 1.
  WriteFile(name(0), "earlier");
  auto moved = moveRepairNodeToUniqueCleanup(path, clock);
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, name(1));
  EXPECT_EQ(FileText(name(1)), "live");
  EXPECT_EQ(FileText(name(0)), "earlier");
  EXPECT_FALSE(fs::exists(path));

  WriteFile(path, "again");
  // Names 0 and 1 are still occupied from the step above; filling 2 to 15 uses up all 16 attempts.
  // The bound must follow kCleanupAttempts if that changes.
  for (int i = 2; i < 16; ++i) WriteFile(name(i), "taken");
  auto full = moveRepairNodeToUniqueCleanup(path, clock);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "remove repair node: cannot allocate cleanup path");
  EXPECT_EQ(FileText(path), "again");
  EXPECT_FALSE(fs::exists(name(16)));
}

TEST_F(RepairNodesTest, RestoreNeverReplacesWhatAppeared) {
  WriteFile(P("aside"), "old");
  ASSERT_FALSE(restoreRepairNodeIfAbsent(P("aside"), P("target")));
  EXPECT_EQ(FileText(P("target")), "old");
  EXPECT_FALSE(fs::exists(P("aside")));

  WriteFile(P("aside"), "older");
  base::Error err = restoreRepairNodeIfAbsent(P("aside"), P("target"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "restore repair target: rename " + P("aside") + " " + P("target") + ": file exists");
  // The added "restore repair target" prefix must keep the rename error as a cause, or callers
  // could no longer classify the failure.
  EXPECT_TRUE(isRepairDestinationExists(err));
  EXPECT_EQ(FileText(P("target")), "old");
  EXPECT_EQ(FileText(P("aside")), "older");

  // "target2" is free, so only the absent source can make this fail.
  base::Error gone = restoreRepairNodeIfAbsent(P("gone"), P("target2"));
  ASSERT_TRUE(gone);
  EXPECT_TRUE(isRepairSourceMissing(gone));
}

TEST_F(RepairNodesTest, RegularOpenShowsTheNodeTheNameDenotes) {
  WriteFile(P("file"), "bytes");
  fs::create_symlink(P("file"), P("link"));
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0600), 0);

  auto file = openRepairRegularRead(P("file"));
  ASSERT_TRUE(file) << file.error().Message();
  char buf[8] = {};
  EXPECT_EQ(::read(file->get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "bytes");

  struct Case {
    std::string path;
    mode_t type;
  };
  // For the link, O_NOFOLLOW fails with ELOOP and the second open uses O_PATH, so fstat reports
  // the link itself.
  for (const Case& c : {Case{P("link"), S_IFLNK}, Case{P("fifo"), S_IFIFO}}) {
    auto fd = openRepairRegularRead(c.path);  // the pipe has no writer: must not block
    ASSERT_TRUE(fd) << fd.error().Message();
    struct stat st {};
    ASSERT_EQ(::fstat(fd->get(), &st), 0);
    EXPECT_EQ(st.st_mode & S_IFMT, c.type) << c.path;
  }
  char c;
  EXPECT_LT(::read(openRepairRegularRead(P("link"))->get(), &c, 1), 0);  // never the target's

  auto missing = openRepairRegularRead(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");
}

TEST_F(RepairNodesTest, InsideResolvedRoot) {
  fs::create_directories(P("root/sub"));
  fs::create_directories(P("rootx"));
  fs::create_directories(P("outside"));
  fs::create_directory_symlink(P("root"), P("root-link"));
  fs::create_directory_symlink(P("outside"), P("root/escape"));
  // The target "outside/f" is never created, so this link dangles; it still counts as inside
  // because only the node's parent folder is resolved.
  fs::create_symlink(P("outside/f"), P("root/final-link"));
  WriteFile(P("root/file"), "");
  struct Case {
    std::string root, path;
    bool want;
  };
  // The answer comes from the relative path between the resolved root and node: "root/sub/.."
  // cleans to the root and gives ".", while "rootx/a" gives "../rootx/a"; both are refused.
  const Case cases[] = {
      {P("root"), P("root/a"), true},  // the node need not exist
      {P("root"), P("root/sub/a"), true},
      {P("root"), P("root/final-link"), true},  // the last element is not followed
      {P("root"), P("root-link/a"), true},      // the node's folder is resolved
      {P("root") + "/", " " + P("root/./sub/../a") + " ", true},
      {P("root"), P("root"), false},
      {P("root"), P("root/sub/.."), false},
      {P("root"), P("rootx/a"), false},  // a sibling sharing the root's name as a prefix
      {P("root"), P("root/../outside/a"), false},
      {P("root"), P("root/escape/a"), false},     // a link inside that leads out
      {P("root"), P("root/missing/a"), false},    // the node's folder must exist
      {P("root-link"), P("root-link/a"), false},  // the root must not be a link itself
      {P("root/file"), P("root/file/a"), false},
      {P("missing"), P("missing/a"), false},
      {"", P("root/a"), false},
      {P("root"), "  ", false},
      {".", "a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repairNodeInsideResolvedRoot(c.root, c.path), c.want) << c.root << " | " << c.path;
  }
}

TEST_F(RepairNodesTest, HashFileStreamsTheContent) {
  WriteFile(P("empty"), "");
  WriteFile(P("abc"), "abc");
  // With a 65,536-byte buffer, 200,000 bytes need at least four reads, the last one partial, so
  // stale buffer content must not reach the hash.
  std::string big(200'000, 'x');  // several read buffers
  WriteFile(P("big"), big);
  // Unlike openRepairRegularRead, hashFile follows a final link, so the link and its target must
  // hash alike.
  fs::create_symlink(P("abc"), P("link"));
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {P("empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {P("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {P("link"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {P("big"), "91e3faafd322bcdf160f3f0ce886acb092b9b9e2a1e8526b40f21a8898a8700b"},
  };
  for (const Case& c : cases) {
    auto got = hashFile(c.path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.path;
  }
  auto missing = hashFile(P("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + P("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace kestovan::repair
