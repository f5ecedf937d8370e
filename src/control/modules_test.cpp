// Project module detection over real folder trees.

#include "control/modules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "control/controller_testing.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

void modulesTouch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// A project: .git at its root, source folders at several depths, and every kind of folder the
// walk skips.
void modulesProject(const fs::path& root) {
  fs::create_directories(root / ".git");
  // Each path covers a rule: "internal/x/y" lies one level too deep for a depth of 2, "dotonly"
  // itself holds just a hidden file, and "web/bin" shows that skipped names also apply below the
  // first level.
  for (const char* f :
       {"cmd/tool/main.go", "internal/x/x.go", "internal/x/y/y.go", "web/a.ts", "build/out.o",
        "dist/app.js", "bin/tool", "vendor/v/v.go", "desktop/d.go", "node_modules/m/index.js",
        ".hidden/h/h.go", "dotonly/.env", "dotonly/sub/s.go", "web/bin/skipped-below-too"}) {
    modulesTouch(root / f);
  }
  fs::create_directories(root / "empty/also-empty");
  // If links were followed, "linked" would appear in the results beside "web".
  fs::create_directory_symlink(root / "web", root / "linked");
}

TEST(ProjectModulesTest, ListsFoldersWithDirectFilesTwoLevelsDeep) {
  testsupport::TempDir dir;
  modulesProject(dir.path());
  EXPECT_EQ(listSourceDirs(dir.path(), 2),
            (std::vector<std::string>{"cmd/tool", "dotonly/sub", "internal/x", "web"}));
  // At depth 1 only direct children are examined, and "web" is the only one with a visible file of
  // its own that is not skipped by name.
  EXPECT_EQ(listSourceDirs(dir.path(), 1), (std::vector<std::string>{"web"}));
  // A root that cannot be read gives an empty list, not an error.
  EXPECT_TRUE(listSourceDirs(dir / "missing", 2).empty());
}

TEST(ProjectModulesTest, FindsTheRootFromTheWorkspace) {
  testsupport::TempDir dir;
  const fs::path project = fs::path(dir.path()) / "proj";
  fs::create_directories(project / "a/b/c");
  modulesTouch(project / "package.json");
  EXPECT_EQ(findModuleProjectRoot(project.string()), project.string());
  EXPECT_EQ(findModuleProjectRoot((project / "a/b").string()), project.string());
  // The trailing slash must not use up a step: b, a and the project are exactly the three folders
  // examined.
  EXPECT_EQ(findModuleProjectRoot((project / "a/b/").string()), project.string());
  // From c the search examines c, b and a, and stops one folder short of the project.
  EXPECT_EQ(findModuleProjectRoot((project / "a/b/c").string()), "");
  EXPECT_EQ(findModuleProjectRoot(""), "");
}

class ProjectModulesControllerTest : public ::testing::Test, public ControllerDriver {};

TEST_F(ProjectModulesControllerTest, DetectsFromTheWorkspaceRootNotTheSessionFolder) {
  // The session folder lies outside any project; the workspace is one.
  modulesProject(Workspace());
  Parts p = Base();
  auto c = Build(std::move(p));
  EXPECT_EQ(c->detectProjectModules(),
            (std::vector<std::string>{"cmd/tool", "dotonly/sub", "internal/x", "web"}));
  c->Close();
  Parts none = Base();
  // The session folder and its two nearest ancestors must hold no marker, or a project would be
  // found here.
  none.WorkspaceRoot = SessionDir();
  auto outside = Build(std::move(none));
  EXPECT_TRUE(outside->detectProjectModules().empty());
  outside->Close();
}

}  // namespace
}  // namespace kestovan::control
