#include "config/load_workspace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::config {
namespace {

namespace fs = std::filesystem;

TEST(LoadWorkspaceTest, ReadsOnlyARegularFileAtTheResolvedPath) {
  testsupport::TempDir dir("kestovan-workspace-");
  const std::string target = dir / "target";
  const std::string secret = dir / "secret";
  const std::string utf16("\xFF\xFEo\0k\0", 6);  // "ok"
  std::ofstream(target, std::ios::binary) << utf16;
  std::ofstream(secret, std::ios::binary) << "s";
  fs::create_symlink(target, dir / "link");
  fs::create_hard_link(secret, dir / "hard");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  EXPECT_EQ(readProjectFileUTF8(target).value(), "ok");
  EXPECT_EQ(readProjectFile(target, {secret, "", dir / "missing"}).value(), utf16);
  struct Case {
    std::string path;
    int errno_want;
  };
  // A link where the resolution left a file (swapped in since), a FIFO (opening it must not wait
  // for a writer), a folder, a refused file reached through another name, a missing file.
  const std::vector<Case> cases = {{dir / "link", ELOOP},
                                   {dir / "fifo", EINVAL},
                                   {dir / "folder", EINVAL},
                                   {dir / "hard", EACCES},
                                   {dir / "missing", ENOENT}};
  for (const Case& c : cases) {
    auto got = readProjectFileUTF8(c.path, {secret});
    ASSERT_FALSE(got.has_value()) << c.path;
    EXPECT_EQ(base::ErrnoOf(got.error()), c.errno_want) << c.path << ": " << got.error().Message();
  }
}

}  // namespace
}  // namespace kestovan::config
