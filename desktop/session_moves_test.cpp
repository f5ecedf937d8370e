#include "desktop/session_moves.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "fileutil/fd.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t permOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A tree with a file of unusual bits, a folder of its own bits and a link.
void writeTree(const std::string& root) {
  writeFile(root + "/a.txt", "alpha", 0640);
  writeFile(root + "/sub/b.txt", "beta");
  ::chmod((root + "/sub").c_str(), 0750);
  fs::create_symlink("../a.txt", root + "/sub/link");
}

void expectTree(const std::string& root) {
  EXPECT_EQ(readFile(root + "/a.txt"), "alpha");
  EXPECT_EQ(permOf(root + "/a.txt"), 0640u);
  EXPECT_EQ(readFile(root + "/sub/b.txt"), "beta");
  EXPECT_EQ(permOf(root + "/sub"), 0750u);
  EXPECT_TRUE(fs::is_symlink(root + "/sub/link"));
  EXPECT_EQ(fs::read_symlink(root + "/sub/link"), "../a.txt");
}

// Every rename crosses devices; hooks see the copy as it runs.
class exdevMoveFS : public sessionMoveFS {
 public:
  int rename(const std::string&, const std::string&) override {
    ++renames;
    return EXDEV;
  }
  int readDir(const std::string& path, std::vector<std::string>& names) override {
    if (beforeReadDir) beforeReadDir(path);
    return sessionMoveFS::readDir(path, names);
  }
  int copyContent(int from, int to) override {
    if (copyFailure != 0) return copyFailure;
    return sessionMoveFS::copyContent(from, to);
  }
  void pause(std::chrono::milliseconds) override {}

  int renames = 0;
  int copyFailure = 0;
  std::function<void(const std::string&)> beforeReadDir;
};

TEST(SessionMovesTest, MovesAFolderTreeToAnotherDevice) {
  testsupport::TempDir tmp;
  struct stat here {
  }, shm{};
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp.path().c_str(), &here) != 0 ||
      here.st_dev == shm.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // Named like the test's own (randomly named) folder, removed at the end.
  const std::string target = "/dev/shm/" + fs::path(tmp.path()).filename().string();
  struct cleanup {
    std::string path;
    ~cleanup() { fs::remove_all(path); }
  } cleanTarget{target};

  writeTree(tmp / "s.ckpt");
  ASSERT_FALSE(movePathIfExists(tmp / "s.ckpt", target + "/item/s.ckpt"));
  EXPECT_FALSE(fs::exists(tmp / "s.ckpt"));
  expectTree(target + "/item/s.ckpt");

  // A single file, and back onto the first device.
  writeFile(tmp / "s.jsonl", "{}\n", 0600);
  ASSERT_FALSE(movePathIfExists(tmp / "s.jsonl", target + "/s.jsonl"));
  ASSERT_FALSE(movePathIfExists(target + "/s.jsonl", tmp / "back/s.jsonl"));
  EXPECT_EQ(readFile(tmp / "back/s.jsonl"), "{}\n");
  EXPECT_EQ(permOf(tmp / "back/s.jsonl"), 0600u);
  EXPECT_FALSE(fs::exists(target + "/s.jsonl"));
}

TEST(SessionMovesTest, TheCopyRoadMovesFilesFoldersAndLinks) {
  testsupport::TempDir tmp;
  exdevMoveFS fsx;
  writeTree(tmp / "tree");
  ASSERT_FALSE(movePathIfExists(fsx, tmp / "tree", tmp / "out/tree"));
  expectTree(tmp / "out/tree");
  EXPECT_FALSE(fs::exists(tmp / "tree"));

  // A file and a link replace what is in the way, as a rename does.
  writeFile(tmp / "f", "new");
  writeFile(tmp / "out/f", "old");
  ASSERT_FALSE(movePathIfExists(fsx, tmp / "f", tmp / "out/f"));
  EXPECT_EQ(readFile(tmp / "out/f"), "new");
  fs::create_symlink("f", tmp / "l");
  writeFile(tmp / "out/l", "old");
  ASSERT_FALSE(movePathIfExists(fsx, tmp / "l", tmp / "out/l"));
  EXPECT_EQ(fs::read_symlink(tmp / "out/l"), "f");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "l")));
  EXPECT_GE(fsx.renames, 3);

  // Nothing to move is no error and creates nothing.
  EXPECT_FALSE(movePathIfExists(fsx, tmp / "missing", tmp / "nowhere/missing"));
  EXPECT_FALSE(movePathIfExists(tmp / "missing", tmp / "nowhere/missing"));
  EXPECT_FALSE(movePathIfExists(fsx, "  ", tmp / "nowhere/x"));
  EXPECT_FALSE(fs::exists(tmp / "nowhere"));
}

TEST(SessionMovesTest, AFolderInTheWayKeepsBothSides) {
  testsupport::TempDir tmp;
  exdevMoveFS fsx;
  sessionMoveFS& real = realSessionMoveFS();
  for (sessionMoveFS* mover : {&real, static_cast<sessionMoveFS*>(&fsx)}) {
    fs::remove_all(tmp / "src");
    fs::remove_all(tmp / "dst");
    writeFile(tmp / "src/x.ckpt/1", "mine");
    writeFile(tmp / "dst/x.ckpt/2", "theirs");
    writeFile(tmp / "src/x.jsonl", "file");
    fs::create_directories(tmp / "dst/x.jsonl/inner");

    base::Error err = movePathIfExists(*mover, tmp / "src/x.ckpt", tmp / "dst/x.ckpt");
    EXPECT_TRUE(base::ErrnoOf(err) == ENOTEMPTY || base::ErrnoOf(err) == EEXIST) << err.Message();
    err = movePathIfExists(*mover, tmp / "src/x.jsonl", tmp / "dst/x.jsonl");
    EXPECT_EQ(base::ErrnoOf(err), EISDIR) << err.Message();

    EXPECT_EQ(readFile(tmp / "src/x.ckpt/1"), "mine");
    EXPECT_EQ(readFile(tmp / "dst/x.ckpt/2"), "theirs");
    EXPECT_FALSE(fs::exists(tmp / "dst/x.ckpt/1"));
    EXPECT_EQ(readFile(tmp / "src/x.jsonl"), "file");
    EXPECT_TRUE(fs::is_directory(tmp / "dst/x.jsonl/inner"));
  }
}

TEST(SessionMovesTest, CopyRoadFailures) {
  testsupport::TempDir tmp;
  exdevMoveFS fsx;

  // A pipe cannot be copied: the source stays whole.
  writeFile(tmp / "jobs/out.log", "log");
  ASSERT_EQ(::mkfifo((tmp / "jobs/pipe").c_str(), 0600), 0);
  base::Error err = movePathIfExists(fsx, tmp / "jobs", tmp / "dst/jobs");
  EXPECT_EQ(err.Message(), "unsupported file type in rename fallback: " + (tmp / "jobs/pipe"));
  EXPECT_EQ(readFile(tmp / "jobs/out.log"), "log");
  EXPECT_TRUE(fs::is_fifo(tmp / "jobs/pipe"));

  // A failed copy of a source that is still there is reported; the source stays.
  writeFile(tmp / "f", "data");
  fsx.copyFailure = EIO;
  err = movePathIfExists(fsx, tmp / "f", tmp / "dst/f");
  EXPECT_EQ(base::ErrnoOf(err), EIO) << err.Message();
  EXPECT_EQ(readFile(tmp / "f"), "data");
  fsx.copyFailure = 0;

  // A source deleted while it is copied, the copy skipping what went: no failure, so what was
  // copied stays (it may be all that is left of the source).
  writeTree(tmp / "gone");
  fsx.beforeReadDir = [&](const std::string& path) {
    if (path == tmp / "gone/sub") fs::remove_all(tmp / "gone");
  };
  EXPECT_FALSE(movePathIfExists(fsx, tmp / "gone", tmp / "dst/gone"));
  EXPECT_EQ(readFile(tmp / "dst/gone/a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(tmp / "dst/gone/sub"));
  EXPECT_FALSE(fs::exists(tmp / "gone"));
  fsx.beforeReadDir = {};

  // The same when the copy fails because its source vanished.
  writeFile(tmp / "v", "data");
  struct vanishingFS : exdevMoveFS {
    std::string victim;
    int copyContent(int from, int to) override {
      fs::remove(victim);
      return exdevMoveFS::copyContent(from, to);
    }
  } vanishing;
  vanishing.victim = tmp / "v";
  vanishing.copyFailure = EIO;
  EXPECT_FALSE(movePathIfExists(vanishing, tmp / "v", tmp / "dst/v"));
  EXPECT_FALSE(fs::exists(tmp / "dst/v"));
}

// A source removed by someone else just as its copy is complete (the last step of the copy of a
// folder, its bits, or the close of a file): the copy is the only one left and is kept; the
// removal of a source already gone is no failure.
TEST(SessionMovesTest, ACompleteCopyStaysWhenTheSourceIsGoneAfterIt) {
  testsupport::TempDir tmp;
  struct goneAfterCopyFS : exdevMoveFS {
    std::string source, destination;
    int chmod(const std::string& path, mode_t mode) override {
      const int e = exdevMoveFS::chmod(path, mode);
      if (path == destination) fs::remove_all(source);
      return e;
    }
    int closeFile(fileutil::Fd& f) override {
      const int e = exdevMoveFS::closeFile(f);
      if (fs::exists(destination) && !fs::is_directory(destination)) fs::remove_all(source);
      return e;
    }
  } fsx;
  fsx.source = tmp / "tree";
  fsx.destination = tmp / "dst/tree";
  writeTree(tmp / "tree");
  EXPECT_FALSE(movePathIfExists(fsx, tmp / "tree", tmp / "dst/tree"));
  expectTree(tmp / "dst/tree");
  EXPECT_FALSE(fs::exists(tmp / "tree"));

  fsx.source = tmp / "f";
  fsx.destination = tmp / "dst/f";
  writeFile(tmp / "f", "data", 0600);
  EXPECT_FALSE(movePathIfExists(fsx, tmp / "f", tmp / "dst/f"));
  EXPECT_EQ(readFile(tmp / "dst/f"), "data");
  EXPECT_EQ(permOf(tmp / "dst/f"), 0600u);
  EXPECT_FALSE(fs::exists(tmp / "f"));
}

}  // namespace
}  // namespace kestovan::desktop
