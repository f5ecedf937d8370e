/*
 * Runs move_file against a workspace on disk while a fake stands in for the system rename. The
 * fixture clears the fake's shared static state and installs it before each test, then puts the
 * earlier rename back. A test sets that state to make chosen renames fail or to let a rival file
 * appear first; calls the fake does not fail go on to systemMoveRename, so those moves really
 * happen. Checks compare both the returned text and the files left in the workspace.
 */
#include "tool/builtin/move_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "tool/builtin/glob_ls.h"
#include "tool/tool_testing.h"

namespace kestovan::tool::builtin {
namespace {

namespace tt = tool::testing;

// The state the fake renames of these tests read (a rename function carries no context).
struct moveFileFake {
  // An empty path matches any name, so setting fail_from alone fails each rename of that source,
  // whatever its target.
  static inline std::string fail_from, fail_to;  // this rename fails with fail_errno
  // Zero switches failing off even when both paths match.
  static inline int fail_errno = 0;
  // Used once: the next call through the fake creates the file and clears this field.
  static inline std::string squat;  // created just before a no-replace rename
  static inline int calls = 0;
};

int moveFileFakeRename(const char* from, const char* to, bool no_replace) {
  ++moveFileFake::calls;
  if (!moveFileFake::squat.empty()) {
    FILE* f = std::fopen(moveFileFake::squat.c_str(), "w");
    std::fputs("other", f);
    std::fclose(f);
    moveFileFake::squat.clear();
  }
  // Both filters must match. With b.txt and c.txt set, the direct rename b.txt to c.txt fails, but
  // b.txt to a temporary name and the temporary name to c.txt still go through.
  if ((moveFileFake::fail_from.empty() || moveFileFake::fail_from == from) &&
      (moveFileFake::fail_to.empty() || moveFileFake::fail_to == to) && moveFileFake::fail_errno) {
    return moveFileFake::fail_errno;
  }
  return systemMoveRename(from, to, no_replace);
}

// The state is static and outlives a test, so SetUp resets all of it; a leftover errno would make
// the next test fail its renames.
class MoveFileTool : public ::testing::Test {
 protected:
  void SetUp() override {
    moveFileFake::fail_from.clear();
    moveFileFake::fail_to.clear();
    moveFileFake::fail_errno = 0;
    moveFileFake::squat.clear();
    moveFileFake::calls = 0;
    saved_ = swapMoveRename(&moveFileFakeRename);
  }
  // saved_ holds the rename from before SetUp, so this also undoes a second swap made inside a
  // test.
  void TearDown() override { swapMoveRename(saved_); }

  // Relative names resolve against the workspace root. The paths go into the JSON unescaped, so
  // they must hold no quotes or backslashes.
  std::string run(std::string_view src, std::string_view dst) {
    writeToolBase b;
    b.roots = {ws.Root()};
    b.workDir = ws.Root();
    moveFile t(std::move(b));
    auto r = t.Execute(base::Background(),
                       fmt::format(R"({{"source_path":"{}","destination_path":"{}"}})", src, dst));
    return r ? *r : "ERROR: " + r.error().Message();
  }
  std::string moved(std::string_view src, std::string_view dst) {
    return fmt::format("moved {} to {}", ws.Path(src), ws.Path(dst));
  }

  tt::Workspace ws;
  moveRenameFunc saved_ = nullptr;
};

TEST_F(MoveFileTool, MovesIntoNewFoldersAndRefuses) {
  ws.WriteAll({{"a.txt", "A"}, {"b.txt", "B"}, {"dir/x", ""}});
  EXPECT_EQ(run("a.txt", "n1/n2/a.txt"), moved("a.txt", "n1/n2/a.txt"));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"b.txt", "B"}, {"dir/x", ""}, {"n1/n2/a.txt", "A"}}));

  const std::string root = ws.Root();
  // Another spelling of the same path is recognised as no move at all, and the message keeps the
  // "/./" as given.
  EXPECT_EQ(run("b.txt", root + "/./b.txt"),
            fmt::format("{0}/b.txt is already at {0}/./b.txt; no changes made", root));
  EXPECT_EQ(run("b.txt", "dir/x"), fmt::format("ERROR: destination {}/dir/x already exists", root));
  EXPECT_EQ(run("dir", "dir2"),
            fmt::format("ERROR: {}/dir is a directory; move_file only moves files", root));
  EXPECT_EQ(run("none", "z"),
            fmt::format("ERROR: stat {0}/none: stat {0}/none: no such file or directory", root));
  EXPECT_EQ(run("", "z"), "ERROR: source_path is required");
  EXPECT_EQ(run("b.txt", ""), "ERROR: destination_path is required");
  // Both names are write targets: a destination outside the roots is refused.
  tt::Workspace outside;
  EXPECT_TRUE(run("b.txt", outside.Path("b.txt")).starts_with("ERROR: "));
  // Same files as after the first move, so none of the refusals above changed the workspace.
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"b.txt", "B"}, {"dir/x", ""}, {"n1/n2/a.txt", "A"}}));
}

TEST_F(MoveFileTool, NeverReplacesAFileCreatedMeanwhile) {
  ws.Write("a.txt", "A");
  // b.txt does not exist until the first rename is attempted, so a check made before that cannot
  // see it; only a rename that refuses to replace can.
  moveFileFake::squat = ws.Path("b.txt");
  EXPECT_EQ(run("a.txt", "b.txt"),
            fmt::format("ERROR: destination {}/b.txt already exists", ws.Root()));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"a.txt", "A"}, {"b.txt", "other"}}));
}

TEST_F(MoveFileTool, OntoAnotherLinkOfTheSameFile) {
  ws.Write("a.txt", "A");
  ASSERT_EQ(::link(ws.Path("a.txt").c_str(), ws.Path("b.txt").c_str()), 0);
  // A POSIX rename between two links of one file succeeds and changes nothing, so a.txt has to be
  // removed by a separate step.
  EXPECT_EQ(run("a.txt", "b.txt"), moved("a.txt", "b.txt"));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"b.txt", "A"}}));
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);

  // When the rename itself fails, the temporary-name route finishes the move.
  ASSERT_EQ(::link(ws.Path("b.txt").c_str(), ws.Path("c.txt").c_str()), 0);
  // Setting both names fails only the direct rename and leaves the steps through the temporary
  // name working.
  moveFileFake::fail_from = ws.Path("b.txt");
  moveFileFake::fail_to = ws.Path("c.txt");
  moveFileFake::fail_errno = EBUSY;
  EXPECT_EQ(run("b.txt", "c.txt"), moved("b.txt", "c.txt"));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"c.txt", "A"}}));
}

// One folder entry reached under two spellings (here through a linked folder, as a
// case-insensitive file system does through letter case) is never removed as if it were a second
// link, whether the rename succeeds without effect or fails.
TEST_F(MoveFileTool, OneEntryUnderTwoSpellingsKeepsTheFile) {
  ws.Write("d/a.txt", "A");
  ASSERT_EQ(::symlink("d", ws.Path("e").c_str()), 0);
  // e links to d, so both paths lead to one folder entry. Removing the source after a rename
  // without effect would delete the only copy.
  EXPECT_EQ(run("d/a.txt", "e/a.txt"), moved("d/a.txt", "e/a.txt"));
  EXPECT_EQ(*ws.Read("d/a.txt"), "A");
  moveFileFake::fail_from = ws.Path("d/a.txt");
  moveFileFake::fail_to = ws.Path("e/a.txt");
  moveFileFake::fail_errno = EBUSY;
  EXPECT_EQ(run("d/a.txt", "e/a.txt"), moved("d/a.txt", "e/a.txt"));
  EXPECT_EQ(*ws.Read("d/a.txt"), "A");
  // The temporary name must not stay behind either.
  EXPECT_EQ(readFolderNames(ws.Path("d")), (std::vector<std::string>{"a.txt"}));
}

// On a case-insensitive file system "A.txt" names the file "a.txt"; the temporary-name route is
// what carries the new spelling over. Here (case-sensitive) it shows its steps and restores.
TEST_F(MoveFileTool, SameFileRouteRenamesAndRestores) {
  ws.Write("d/a.txt", "A");
  ASSERT_FALSE(renameSameFileDestination(ws.Path("d/a.txt"), ws.Path("d/A.txt")));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"d/A.txt", "A"}}));
  // One rename to the temporary name and one from there to the destination.
  EXPECT_EQ(moveFileFake::calls, 2);

  // The last step fails: the source name comes back.
  moveFileFake::fail_to = ws.Path("d/b.txt");
  // Only renames onto d/b.txt fail: the first step passes, the second fails, and the restore
  // passes because its target is d/A.txt.
  moveFileFake::fail_errno = EIO;
  base::Error err = renameSameFileDestination(ws.Path("d/A.txt"), ws.Path("d/b.txt"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("rename " + ws.Path("d/.kestovan-move-")));
  EXPECT_TRUE(err.Message().ends_with(" " + ws.Path("d/b.txt") + ": input/output error"));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"d/A.txt", "A"}}));

  // The restore fails too: both errors are reported.
  moveFileFake::fail_to.clear();
  moveFileFake::fail_from.clear();
  moveFileFake::fail_errno = 0;
  struct failAfterFirst {
    static int rename(const char* from, const char* to, bool no_replace) {
      // The first rename works and each later one fails, so the restore fails as well.
      return ++moveFileFake::calls > 1 ? EIO : systemMoveRename(from, to, no_replace);
    }
  };
  // The count still holds the renames made above; without this reset even the first one would
  // fail.
  moveFileFake::calls = 0;
  swapMoveRename(&failAfterFirst::rename);
  err = renameSameFileDestination(ws.Path("d/A.txt"), ws.Path("d/b.txt"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find(": input/output error; restore " + ws.Path("d/A.txt") + ": rename "),
            std::string::npos)
      << err.Message();
  // The first step had already taken the source name away, and the failed restore did not bring it
  // back.
  EXPECT_FALSE(ws.Read("d/A.txt"));
}

TEST_F(MoveFileTool, CrossDeviceMoveCopies) {
  ws.Write("a.sh", "#!/bin/sh\n");
  ::chmod(ws.Path("a.sh").c_str(), 0750);
  // EXDEV is what rename returns across file systems, so the copy route runs without a second one
  // being mounted.
  moveFileFake::fail_errno = EXDEV;
  moveFileFake::fail_from = ws.Path("a.sh");
  EXPECT_EQ(run("a.sh", "bin/a.sh"), moved("a.sh", "bin/a.sh"));
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"bin/a.sh", "#!/bin/sh\n"}}));
  struct stat st {};
  ASSERT_EQ(::stat(ws.Path("bin/a.sh").c_str(), &st), 0);
  // The copy must carry the permission bits over, or the script would stop being executable.
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  // Only regular files are copied.
  ASSERT_EQ(::mkfifo(ws.Path("p").c_str(), 0644), 0);
  moveFileFake::fail_from = ws.Path("p");
  EXPECT_EQ(run("p", "q"),
            fmt::format("ERROR: move {0}/p to {0}/q: cross-filesystem fallback only supports "
                        "regular files",
                        ws.Root()));
  // The refusal must come without leaving an empty destination behind.
  EXPECT_FALSE(std::filesystem::exists(ws.Path("q")));
}

TEST_F(MoveFileTool, CrossDeviceCopyIsUndoneWhenTheSourceStays) {
  // The test needs the removal to be denied, and folder permissions do not stop root.
  if (::geteuid() == 0) GTEST_SKIP() << "root removes files from read-only folders";
  ws.Write("ro/a.txt", "A");
  ::chmod(ws.Path("ro").c_str(), 0555);
  // Mode 0555 lets the file be read and copied, but removing an entry needs write permission on
  // its folder, so the move fails after the copy.
  moveFileFake::fail_errno = EXDEV;
  moveFileFake::fail_from = ws.Path("ro/a.txt");
  // The result is kept until the folder is writable again, so the checks below run with normal
  // permissions.
  std::string out = run("ro/a.txt", "b.txt");
  ::chmod(ws.Path("ro").c_str(), 0755);
  EXPECT_EQ(out, fmt::format("ERROR: move {0}/ro/a.txt to {0}/b.txt: remove {0}/ro/a.txt: "
                             "permission denied",
                             ws.Root()));
  // b.txt is gone: a failed move leaves one copy, at the source.
  EXPECT_EQ(ws.Snapshot(), (tt::Files{{"ro/a.txt", "A"}}));
}

TEST(MoveFileContract, NameAndSchema) {
  moveFile t;
  EXPECT_EQ(t.Name(), "move_file");
  EXPECT_FALSE(t.ReadOnly());
  // Compares literal text, so the order of the names and the lack of spaces matter.
  EXPECT_NE(t.Schema().find(R"("required":["source_path","destination_path"])"), std::string::npos);
}

}  // namespace
}  // namespace kestovan::tool::builtin
