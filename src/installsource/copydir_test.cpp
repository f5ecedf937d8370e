/*
 * Exercises the tree walk, the directory copy, the staged move and the link target check against
 * real files in a temporary directory. Small helpers build the fixtures and read back contents,
 * permission bits and path lists. The path list is itself made with walkLexical, so the copy test
 * leans on the order that the walk test pins down. The umask belongs to the whole process, so the
 * copy test changes it through a guard that puts it back. Expected failures are told apart by
 * errno or by error kind, and the results on disk are checked as well.
 */
#include "installsource/copydir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/error.h"
#include "installsource/errors.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

namespace fs = std::filesystem;

// The explicit chmod is needed because the mode of a newly created file is filtered by the umask,
// while chmod sets the bits exactly. A failed ASSERT leaves only this helper, not the test that
// called it.
void copyTestWrite(const std::string& path, std::string_view text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string copyTestRead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

unsigned copyTestMode(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link copied as a link would show its own mode here instead
  // of that of its target.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Every path below root, relative, in walk order.
std::vector<std::string> copyTestTree(const std::string& root) {
  std::vector<std::string> out;
  base::Error err = walkLexical(root, [&](const walkEntry& e, base::Error&) {
    // The walk reports the root itself as ".", which is dropped so that an empty directory gives
    // an empty list.
    if (e.rel != ".") out.push_back(e.rel);
    return walkStep::next;
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

// A sparse file of the given size.
void copyTestSized(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  // Growing the file with ftruncate sets its length without writing the data, so files near the
  // size cap stay cheap to make.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// Sets the process umask for one scope. umask returns the previous mask, which the destructor
// restores even when a failed ASSERT returns from the test early.
class scopedUmaskForCopyTest {
 public:
  explicit scopedUmaskForCopyTest(mode_t mask) : saved_(::umask(mask)) {}
  ~scopedUmaskForCopyTest() { ::umask(saved_); }

 private:
  mode_t saved_;
};

TEST(InstallSourceCopyDir, WalksInByteOrderAndSkipsOnRequest) {
  testsupport::TempDir dir;
  for (const char* rel : {"b.md", "a/x.md", "B/y", "a.md", "skip/inner.md"}) {
    copyTestWrite(dir / rel, "x");
  }
  std::vector<std::string> seen;
  base::Error err = walkLexical(dir.path(), [&](const walkEntry& e, base::Error&) {
    // The entry is recorded before the step is chosen, so "skip" itself is in the list while
    // "skip/inner.md" is not.
    seen.push_back(e.rel);
    return e.rel == "skip" ? walkStep::skipDir : walkStep::next;
  });
  EXPECT_FALSE(err);
  // Names are compared within each directory, not as whole paths: "B" (0x42) precedes "a" (0x61),
  // and "a" precedes "a.md" as its prefix. "a/x.md" therefore comes before "a.md", although '.'
  // sorts before '/' in a plain comparison of the full strings.
  EXPECT_EQ(seen,
            (std::vector<std::string>{".", "B", "B/y", "a", "a/x.md", "a.md", "b.md", "skip"}));

  // A missing root reaches the callback as an error, which the callback may return.
  err = walkLexical(dir / "missing", [](const walkEntry& e, base::Error& out) {
    out = e.err;
    return walkStep::stop;
  });
  EXPECT_EQ(base::ErrnoOf(err), ENOENT);
}

TEST(InstallSourceCopyDir, CopiesOnlyRegularFilesInsideTheSourceWithModesUnderTheUmask) {
  testsupport::TempDir dir;
  const std::string src = dir / "src";
  copyTestWrite(src + "/SKILL.md", "skill");
  copyTestWrite(src + "/scripts/run.sh", "#!/bin/sh\n", 0700);
  copyTestWrite(src + "/docs/ref.md", "ref", 0600);
  copyTestWrite(src + "/.git/config", "git");
  copyTestWrite(src + "/sub/.GIT/HEAD", "git");
  copyTestWrite(dir / "outside.txt", "secret");
  // A relative target is resolved from the directory holding the link, so this one leads to
  // src/docs/ref.md, inside the source.
  fs::create_symlink("docs/ref.md", src + "/inner-link.md");
  fs::create_symlink(dir / "outside.txt", src + "/outside-link.txt");
  fs::create_symlink("docs", src + "/dir-link");
  fs::create_symlink("nowhere", src + "/dangling");
  // A blocking open of a FIFO for reading waits for a writer, so a copy that tried to read this
  // entry would hang.
  ASSERT_EQ(::mkfifo((src + "/pipe").c_str(), 0644), 0);
  // The source itself reached through a link is copied from what it resolves to.
  fs::create_symlink(src, dir / "src-link");

  for (mode_t mask : {mode_t{022}, mode_t{027}}) {
    scopedUmaskForCopyTest umask(mask);
    // The mask is printed in decimal, giving dst18 and dst23. Each round needs its own destination
    // because copyDir does not overwrite.
    const std::string dst = dir / ("dst" + std::to_string(mask));
    ASSERT_FALSE(copyDir(dir / "src-link", dst));
    // "sub" is still created although its only child, .GIT, is left out. The links to a directory,
    // to nothing and to a file outside are absent, as is the pipe.
    EXPECT_EQ(copyTestTree(dst),
              (std::vector<std::string>{"SKILL.md", "docs", "docs/ref.md", "inner-link.md",
                                        "scripts", "scripts/run.sh", "sub"}));
    EXPECT_EQ(copyTestRead(dst + "/inner-link.md"), "ref");
    EXPECT_EQ(copyTestMode(dst + "/inner-link.md"), 0644u & ~mask) << "copied as a regular file";
    EXPECT_EQ(copyTestMode(dst), 0755u & ~mask);
    EXPECT_EQ(copyTestMode(dst + "/docs"), 0755u & ~mask);
    // The source file has mode 0600, yet the copy gets 0644 less the mask: 0644 under 022 and 0640
    // under 027. The script goes from 0700 to 0755 less the mask in the same way, so the source
    // bits are not copied literally.
    EXPECT_EQ(copyTestMode(dst + "/docs/ref.md"), 0644u & ~mask);
    EXPECT_EQ(copyTestMode(dst + "/scripts/run.sh"), 0755u & ~mask);
    EXPECT_EQ(copyTestRead(dst + "/scripts/run.sh"), "#!/bin/sh\n");
  }
}

TEST(InstallSourceCopyDir, SizeCapIsCountedBeforeAnythingIsWritten) {
  testsupport::TempDir dir;
  // The two sizes add up to exactly kMaxCopyDirBytes, which is still accepted.
  copyTestSized(dir / "fits/a.bin", kMaxCopyDirBytes - 1);
  copyTestSized(dir / "fits/b.bin", 1);
  ASSERT_FALSE(copyDir(dir / "fits", dir / "fits-copy"));
  EXPECT_EQ(fs::file_size(dir / "fits-copy/a.bin"), uintmax_t(kMaxCopyDirBytes - 1));

  // Neither file is over the cap alone; the total passes it by one byte, so the sum is what gets
  // tested.
  copyTestSized(dir / "over/a.bin", kMaxCopyDirBytes);
  copyTestSized(dir / "over/b.bin", 1);
  base::Error err = copyDir(dir / "over", dir / "over-copy");
  ASSERT_TRUE(base::Is(err, errManifestInvalid));
  EXPECT_EQ(err.Message(),
            "install_source: manifest did not validate: skill directory exceeds 20971520 bytes");
  EXPECT_FALSE(fs::exists(dir / "over-copy"));
}

TEST(InstallSourceCopyDir, NeverOverwrites) {
  testsupport::TempDir dir;
  copyTestWrite(dir / "src/a.md", "new");
  copyTestWrite(dir / "dst/a.md", "old");
  base::Error err = copyDir(dir / "src", dir / "dst");
  EXPECT_EQ(base::ErrnoOf(err), EEXIST) << err.Message();
  EXPECT_EQ(copyTestRead(dir / "dst/a.md"), "old");

  EXPECT_EQ(base::ErrnoOf(writeNewFile(dir / "dst/a.md", "new")), EEXIST);
  EXPECT_EQ(copyTestRead(dir / "dst/a.md"), "old");

  // The staged move refuses an existing folder, even an empty one.
  fs::create_directories(dir / "taken");
  // The staging directory is made beside its target, under a hidden name built from the target's
  // name, so the final rename stays within one parent directory.
  auto staged = makeStagingDir(dir / "taken");
  ASSERT_TRUE(staged) << staged.error().Message();
  EXPECT_EQ(fs::path(*staged).parent_path(), fs::path(dir.path()));
  EXPECT_TRUE(fs::path(*staged).filename().string().starts_with(".taken.tmp-"));
  // A plain POSIX rename may replace an empty directory, so EEXIST here shows the stricter rule.
  // The staged directory survives the refusal and is moved to a free name next.
  EXPECT_EQ(base::ErrnoOf(renameNoReplace(*staged, dir / "taken")), EEXIST);
  EXPECT_FALSE(renameNoReplace(*staged, dir / "free"));
  EXPECT_TRUE(fs::is_directory(dir / "free"));
}

TEST(InstallSourceCopyDir, LinkTargetSafety) {
  struct Case {
    std::string target, home, root;
    bool want;
  };
  const Case cases[] = {
      {"", "/home/u", "/ws", false},
      {"rel/skill", "/home/u", "/ws", true},
      {"/home/u", "/home/u", "/ws", true},
      {"/home/u/skills/x", "/home/u/", "/ws", true},
      {"/ws/a/../b", "/home/u", "/ws", true},
      {"/ws/../etc", "/home/u", "/ws", false},
      {"/home/user2/x", "/home/u", "/ws", false},
      {"/Home/u/x", "/home/u", "/ws", false},
      {"/ws2/x", "", "/ws", false},
      {"/anything", "", "", false},
  };
  for (const Case& c : cases) {
    // Targets are judged by whole path components after ".." is resolved: "/ws/a/../b" stays under
    // /ws, "/ws/../etc" leaves it, and "/home/user2/x" is not under "/home/u" despite the shared
    // prefix.
    EXPECT_EQ(isLinkTargetSafe(c.target, c.home, c.root), c.want) << c.target;
  }
}

}  // namespace
}  // namespace kestovan::installsource
