/*
 * Builds real folder trees in a temporary directory and checks which names ConfinedRoot opens,
 * which it refuses and with which errno, and how ReadDirEntries lists the folders reached. Each
 * test runs once per open mode and holds both to the same expectations, so a difference between
 * openat2 and the element walk shows up as a failure in one run. The mode is process-wide state,
 * so a test sets it before its first open and restores it on leaving.
 */
#include "fileutil/confined.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testsupport/temp_dir.h"

namespace kestovan::fileutil {
namespace {

// The parameter is the open mode. The tests confine to the folder "root" within dir_ and put the
// forbidden targets beside it, so an escape would reach something that exists.
class ConfinedRootTest : public ::testing::TestWithParam<ConfinedOpenMode> {
 protected:
  // dir_/rel, its folders made on the way.
  void Write(std::string_view rel, std::string_view text) {
    const std::filesystem::path path = P(rel);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A link at dir_/rel to target (relative targets are relative to the link's folder).
  void Link(std::string_view rel, std::string_view target) {
    // Unlike Write, this makes no parent folders, so the link's folder must exist already. The
    // target need not exist, which is what permits loops and dangling links.
    std::filesystem::create_symlink(std::string(target), P(rel));
  }
  void Mkdir(std::string_view rel) { std::filesystem::create_directories(P(rel)); }
  std::string P(std::string_view rel) const { return dir_ / rel; }

  testsupport::TempDir dir_{"kestovan-confined-"};
};

// Reads once, at most 64 bytes. A failed read and an empty file both give "", so expected texts
// must be non-empty for a refused open to be noticed.
std::string confinedTestRead(const Fd& fd) {
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_P(ConfinedRootTest, OpensOnlyNamesBeneathTheRoot) {
  // Must be a named local: a temporary would restore the previous mode at the end of the
  // statement.
  ScopedConfinedOpenMode mode(GetParam());
  Write("root/a.md", "A");
  Write("root/sub/b.md", "B");
  Write("root/sub/deep/c.md", "C");
  Write("outside.md", "secret");
  Mkdir("elsewhere");
  Write("elsewhere/c.md", "secret");
  Link("root/out.md", P("outside.md"));
  Link("root/up.md", "../outside.md");
  Link("root/outdir", P("elsewhere"));
  Link("root/in.md", "sub/b.md");
  Link("root/abs_in.md", P("root/a.md"));
  // The leading slash alone gets this refused, before the magic link inside the target is reached.
  Link("root/proc.md", "/proc/self/root/" + P("outside.md"));
  Link("root/sub/parent.md", "../a.md");       // up, but still beneath the root
  Link("root/sub/deeplink", "deep");           // a folder link in the middle of a name
  Link("root/sub/chain.md", "parent.md");      // a link to a link
  Link("root/sub/escape", "../../elsewhere");  // a folder link leading out
  Link("root/loop1", "loop2");
  Link("root/loop2", "loop1");
  Link("root/dangling.md", "missing.md");

  auto root = ConfinedRoot::Open(P("root"));
  ASSERT_TRUE(root.has_value());
  // Both modes give the same answers.
  const std::pair<const char*, const char*> read[] = {
      {"a.md", "A"},
      {"sub/b.md", "B"},
      {"sub/../a.md", "A"},
      {"./sub//b.md", "B"},
      {"in.md", "B"},
      {"sub/parent.md", "A"},
      {"sub/chain.md", "A"},
      {"sub/deeplink/c.md", "C"},
      {"sub/deeplink/../b.md", "B"},
      {"sub/deep/../../a.md", "A"},
  };
  // Links are resolved before a following "..": in sub/deeplink/../b.md the link becomes deep,
  // ".." steps back to sub, and b.md there holds "B".
  for (const auto& [rel, text] : read) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(confinedTestRead(root->OpenFile(rel)), text);
  }
  // abs_in.md is refused although its target lies inside the root, because an absolute target is
  // never followed. For a.md/x the walk finds that a.md is no link and reports the original
  // ENOTDIR.
  const std::pair<const char*, int> refused[] = {
      {"../outside.md", EXDEV}, {"sub/../../outside.md", EXDEV},
      {"out.md", EXDEV},        {"abs_in.md", EXDEV},
      {"up.md", EXDEV},         {"outdir/c.md", EXDEV},
      {"proc.md", EXDEV},       {"sub/escape/c.md", EXDEV},
      {"/etc/passwd", EXDEV},   {"loop1", ELOOP},
      {"missing.md", ENOENT},   {"dangling.md", ENOENT},
      {"a.md/x", ENOTDIR},      {"", ENOENT},
  };
  for (const auto& [rel, code] : refused) {
    SCOPED_TRACE(rel);
    // Cleared so that a code left by the previous row cannot satisfy the check.
    errno = 0;
    EXPECT_FALSE(root->OpenFile(rel));
    EXPECT_EQ(errno, code);
  }
  errno = 0;
  // The length 9 counts the NUL (4 + 1 + 4); without it the view would end at the NUL and name
  // plain a.md.
  EXPECT_FALSE(root->OpenFile(std::string_view("a.md\0.png", 9)))
      << "the system would stop the name at its NUL and open a.md";
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(ConfinedRoot::Open(P("root/a.md")).has_value()) << "a file is no root";
  EXPECT_FALSE(ConfinedRoot::Open(P("missing")).has_value());
}

TEST_P(ConfinedRootTest, LinksBeyondTheLimitAreRefused) {
  ScopedConfinedOpenMode mode(GetParam());
  Write("root/target.md", "T");
  // l0 -> l1 -> ... -> l<n-1> -> target.md: n links to follow.
  const auto chain = [&](std::string_view prefix, int n) {
    for (int i = 0; i < n; ++i) {
      Link(fmt::format("root/{}{}", prefix, i),
           i + 1 < n ? fmt::format("{}{}", prefix, i + 1) : std::string("target.md"));
    }
  };
  // With the limit at 40, ok0 to ok39 are exactly 40 links and pass, while long0 to long40 are 41
  // and fail on the last. Under openat2 the kernel applies its own limit of 40, so changing the
  // constant alone breaks this test there.
  chain("ok", kConfinedMaxLinks);
  chain("long", kConfinedMaxLinks + 1);
  auto root = ConfinedRoot::Open(P("root"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(confinedTestRead(root->OpenFile("ok0")), "T");
  errno = 0;
  EXPECT_FALSE(root->OpenFile("long0"));
  EXPECT_EQ(errno, ELOOP);
}

TEST_P(ConfinedRootTest, StatsAndListsFoldersBeneathTheRoot) {
  ScopedConfinedOpenMode mode(GetParam());
  Write("root/dir/f.txt", "12345");
  Mkdir("root/dir/inner");
  Link("root/dir/l", "f.txt");
  Link("root/dirlink", "dir");
  Mkdir("elsewhere");
  Link("root/outdir", P("elsewhere"));
  auto root = ConfinedRoot::Open(P("root"));
  ASSERT_TRUE(root.has_value());

  struct stat st {};
  ASSERT_TRUE(root->Stat("dir/l", &st)) << "a link inside is followed";
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 5);
  ASSERT_TRUE(root->Stat(".", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_TRUE(root->Stat("dirlink", &st));
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_FALSE(root->Stat("outdir", &st));
  EXPECT_EQ(errno, EXDEV);
  ::chmod(P("root/dir/f.txt").c_str(), 0);
  // O_PATH needs search permission on the folders only, not read permission on the file.
  EXPECT_TRUE(root->Stat("dir/f.txt", &st)) << "no read permission is needed for the status";
  ::chmod(P("root/dir/f.txt").c_str(), 0644);

  errno = 0;
  EXPECT_FALSE(root->OpenDir("dir/f.txt"));
  EXPECT_EQ(errno, ENOTDIR);
  errno = 0;
  EXPECT_FALSE(root->OpenDir("outdir"));
  EXPECT_EQ(errno, EXDEV);
  // The last two names cover endings the walk treats specially: "dirlink/" becomes "dir/" once the
  // link is spliced in, and a final ".." drops inner and reopens dir as ".".
  for (const char* rel : {"dir", "dirlink", "dirlink/", "./dir/inner/.."}) {
    SCOPED_TRACE(rel);
    auto entries = ReadDirEntries(root->OpenDir(rel), rel);
    ASSERT_TRUE(entries.has_value()) << entries.error().Message();
    // Entries come in the system's order, which is unspecified, so they are sorted before
    // comparing.
    std::sort(entries->begin(), entries->end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    EXPECT_EQ(*entries, (std::vector<DirEntry>{{"f.txt", false}, {"inner", true}, {"l", false}}))
        << "a link is listed as what it is, not as its target";
  }
  auto top = ReadDirEntries(root->OpenDir("."), ".");
  ASSERT_TRUE(top.has_value());
  // dir, dirlink and outdir: a link leading outside is still listed, since listing does not follow
  // it.
  EXPECT_EQ(top->size(), 3u);
  // An invalid descriptor fails in fdopendir, hence the "open" in the message.
  auto bad = ReadDirEntries(Fd(), "gone");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "open gone: bad file descriptor");
}

TEST_P(ConfinedRootTest, ANoLinksRootRefusesALinkInAnyComponent) {
  ScopedConfinedOpenMode mode(GetParam());
  Write("root/a.md", "A");
  Write("root/sub/deep/c.md", "C");
  Write("outside.md", "secret");
  Link("root/in.md", "a.md");            // the name itself, pointing inside
  Link("root/out.md", P("outside.md"));  // the name itself, pointing out
  Link("root/sub/dirlink", "deep");      // a folder of the name
  Link("root/sub/deep/up.md", "../../a.md");
  Link("root/dangling.md", "missing.md");
  Link("root/self", ".");
  Link("via", "root");  // the root reached through a link is still a root

  auto root = ConfinedRoot::Open(P("via"), ConfinedLinks::kRefuse);
  ASSERT_TRUE(root.has_value());
  // ".." remains allowed in a root that refuses links, as long as it stays beneath the root.
  for (const auto& [rel, text] : std::initializer_list<std::pair<const char*, const char*>>{
           {"a.md", "A"}, {"sub/deep/c.md", "C"}, {"sub/deep/../../a.md", "A"}}) {
    SCOPED_TRACE(rel);
    EXPECT_EQ(confinedTestRead(root->OpenFile(rel)), text);
  }
  struct stat st {};
  // out.md and dangling.md give ELOOP here, not EXDEV or ENOENT: the link is refused before its
  // target matters.
  for (const char* rel : {"in.md", "out.md", "sub/dirlink/c.md", "sub/dirlink", "sub/dirlink/",
                          "sub/deep/up.md", "dangling.md", "self/a.md", "self"}) {
    SCOPED_TRACE(rel);
    errno = 0;
    EXPECT_FALSE(root->OpenFile(rel));
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    EXPECT_FALSE(root->Stat(rel, &st));
    EXPECT_EQ(errno, ELOOP);
    errno = 0;
    // These flags ask for a descriptor of the link itself, which the system would grant for a
    // final link; ConfinedRoot detects it with fstat and answers ELOOP.
    EXPECT_FALSE(root->OpenWith(rel, O_PATH | O_NOFOLLOW)) << "not even the link itself";
    EXPECT_EQ(errno, ELOOP);
  }
  errno = 0;
  EXPECT_FALSE(root->OpenDir("sub/dirlink"));
  EXPECT_EQ(errno, ELOOP);
  errno = 0;
  EXPECT_FALSE(root->OpenFile("../outside.md"));
  EXPECT_EQ(errno, EXDEV);
  // deep and dirlink; a refused link can still be seen in its folder's listing.
  auto entries = ReadDirEntries(root->OpenDir("sub"), "sub");
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  EXPECT_EQ(entries->size(), 2u);

  // The same tree through a root of the default kind still follows the links beneath.
  auto following = ConfinedRoot::Open(P("root"));
  ASSERT_TRUE(following.has_value());
  EXPECT_EQ(confinedTestRead(following->OpenFile("sub/dirlink/c.md")), "C");
  EXPECT_EQ(confinedTestRead(following->OpenFile("in.md")), "A");
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfinedRootTest,
                         ::testing::Values(ConfinedOpenMode::kAuto, ConfinedOpenMode::kWalk),
                         [](const auto& info) {
                           // Names the mode requested: where the kernel refuses openat2, the
                           // "openat2" run falls back to the walk as well.
                           return info.param == ConfinedOpenMode::kAuto ? "openat2" : "walk";
                         });

}  // namespace
}  // namespace kestovan::fileutil
