#include "fileutil/confined.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "testsupport/temp_dir.h"

namespace kestovan::fileutil {
namespace {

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
    std::filesystem::create_symlink(std::string(target), P(rel));
  }
  void Mkdir(std::string_view rel) { std::filesystem::create_directories(P(rel)); }
  std::string P(std::string_view rel) const { return dir_ / rel; }

  testsupport::TempDir dir_{"kestovan-confined-"};
};

std::string confinedTestRead(const Fd& fd) {
  char buf[64];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

TEST_P(ConfinedRootTest, OpensOnlyNamesBeneathTheRoot) {
  ScopedConfinedOpenMode mode(GetParam());
  Write("root/a.md", "A");
  Write("root/sub/b.md", "B");
  Write("outside.md", "secret");
  Mkdir("elsewhere");
  Write("elsewhere/c.md", "secret");
  Link("root/out.md", P("outside.md"));
  Link("root/up.md", "../outside.md");
  Link("root/outdir", P("elsewhere"));
  Link("root/in.md", "sub/b.md");
  Link("root/proc.md", "/proc/self/root/" + P("outside.md"));

  auto root = ConfinedRoot::Open(P("root"));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(confinedTestRead(root->OpenFile("a.md")), "A");
  EXPECT_EQ(confinedTestRead(root->OpenFile("sub/b.md")), "B");
  EXPECT_EQ(confinedTestRead(root->OpenFile("sub/../a.md")),
            GetParam() == ConfinedOpenMode::kAuto ? "A" : "")
      << "the walk refuses every \"..\"";
  // A link inside to a file inside: followed by openat2, refused by the walk (the reader then
  // opens the file by its resolved name).
  EXPECT_EQ(confinedTestRead(root->OpenFile("in.md")),
            GetParam() == ConfinedOpenMode::kAuto ? "B" : "");

  for (const char* rel : {"../outside.md", "out.md", "up.md", "outdir/c.md", "proc.md",
                          "/etc/passwd", "missing.md"}) {
    SCOPED_TRACE(rel);
    errno = 0;
    EXPECT_FALSE(root->OpenFile(rel));
    EXPECT_NE(errno, 0);
  }
  EXPECT_FALSE(ConfinedRoot::Open(P("root/a.md")).has_value()) << "a file is no root";
  EXPECT_FALSE(ConfinedRoot::Open(P("missing")).has_value());
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfinedRootTest,
                         ::testing::Values(ConfinedOpenMode::kAuto, ConfinedOpenMode::kWalk),
                         [](const auto& info) {
                           return info.param == ConfinedOpenMode::kAuto ? "openat2" : "walk";
                         });

}  // namespace
}  // namespace kestovan::fileutil
