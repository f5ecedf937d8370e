#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "repair/repair.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::repair {
namespace {

namespace fs = std::filesystem;

// D/real/sub (folders), D/real/a.txt (file), D/lnk -> real, D/dangling -> nowhere.
class RepairPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "real/sub");
    testsupport::WriteFile(dir_ / "real/a.txt", "a");
    fs::create_directory_symlink("real", dir_ / "lnk");
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
  }
  std::string D(const std::string& rel) const { return dir_ / rel; }

  testsupport::TempDir dir_{"repair-paths-"};
};

// Changes the working folder for one test and puts it back.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

TEST_F(RepairPathsTest, CanonicalFormsOfOneNodeAgree) {
  ScopedCwd cwd(dir_.path());
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n", ""},
      {"  " + D("real/a.txt") + " \n", D("real/a.txt")},
      {D("real//./sub/../a.txt"), D("real/a.txt")},
      {"real/a.txt", D("real/a.txt")},
      {"./lnk/a.txt", D("real/a.txt")},        // a linked parent folder is resolved
      {"lnk/../real/a.txt", D("real/a.txt")},  // ".." is lexical, before links are resolved
      {D("lnk"), D("lnk")},                    // a final link is identified by its own path
      {D("lnk/sub/"), D("real/sub")},          // a trailing separator is cleaned away
      {D("lnk/m1/m2/f"), D("real/m1/m2/f")},   // missing elements kept in order
      {D("dangling/x"), D("dangling/x")},      // a parent that does not resolve is kept
      {D("real/A.TXT"), D("real/A.TXT")},      // letter case is kept
      {"/", "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(canonicalRepairPath(c.in), c.want) << c.in;
  }
}

TEST_F(RepairPathsTest, ParentResolutionAndNearestExistingFolder) {
  EXPECT_EQ(resolveParentSymlinkPath(""), "");
  EXPECT_EQ(resolveParentSymlinkPath("/"), "/");
  EXPECT_EQ(resolveParentSymlinkPath(D("lnk/x/y")), D("real/x/y"));
  EXPECT_EQ(resolveParentSymlinkPath("/kestovan-no-such-root/a/b"), "/kestovan-no-such-root/a/b");

  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {D("real/a.txt"), D("real")},
      {D("real"), dir_.path()},  // the path itself is never examined
      {D("real/m1/m2/f"), D("real")},
      {D("real/a.txt/x"), D("real")},  // a file is no folder
      {D("lnk/x"), D("lnk")},          // links are followed
      {D("dangling/x"), dir_.path()},
      {"x", "."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(existingRepairPathParent(c.in), c.want) << c.in;
  }
}

}  // namespace
}  // namespace kestovan::repair
