/*
 * Checks how the install tool picks a scope, finds its configuration file and resolves paths typed
 * by a user, and that the host lookups can be swapped and come back. The path rules run as tables
 * of inputs and wanted results against tools built with chosen root and home folders. Environment,
 * home folder and lookup changes sit in scoped objects inside inner blocks, so each one is undone
 * before the next check or test runs.
 */
#include "installsource/scopes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/env.h"
#include "installsource/classify.h"
#include "installsource/records.h"
#include "paths/locations.h"
#include "testsupport/temp_dir.h"

namespace kestovan::installsource {
namespace {

// Goes through normalizeScope, so a scope counts as explicit in these tests only when the real
// normalization accepts its text.
request scopedRequestForScopesTest(std::string_view scope) {
  request r;
  normalized n = normalizeScope(scope);
  r.Scope = n.value;
  r.scopeExplicit = n.accepted;
  return r;
}

TEST(InstallSourceScopes, InstallScope) {
  testsupport::TempDir dir;
  installSourceTool withRoot{.root = dir.path(), .home = "/home/u"};
  // A root of blanks must behave like no root, since installScope trims it before testing for
  // emptiness.
  installSourceTool noRoot{.root = "  ", .home = "/home/u"};
  const request none;
  struct Case {
    const installSourceTool* tool;
    std::string kind, source;
    request req;
    std::string want;
  };
  // The rows pair each default with an override. " Project " beats the missing root, and "global"
  // beats a .mcp.json inside the root. "everywhere" must give the same "project" as a request
  // without a scope does under this root.
  const Case cases[] = {
      {&withRoot, "skill", "./x", none, "project"},
      {&noRoot, "skill", "./x", none, "global"},
      {&noRoot, "plugin", "x", scopedRequestForScopesTest(" Project "), "project"},
      {&withRoot, "skill", "./x", scopedRequestForScopesTest("everywhere"), "project"},
      {&withRoot, "mcp", "pkg", none, "global"},
      {&withRoot, "mcp", dir / ".mcp.json", none, "project"},
      {&withRoot, "mcp", dir / "a/b/.MCP.JSON", none, "project"},
      {&withRoot, "mcp", dir / ".mcp.json", scopedRequestForScopesTest("global"), "global"},
      {&noRoot, "mcp", dir / ".mcp.json", none, "global"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.tool->installScope(c.kind, c.source, c.req), c.want) << c.kind << " " << c.source;
  }
}

TEST(InstallSourceScopes, ProjectMCPJSONSources) {
  testsupport::TempDir dir;
  const std::string root = dir / "ws";
  installSourceTool tool{.root = root};
  // The near misses matter most. "..foo" starts with two dots but is an ordinary folder name, and
  // "ws-sibling" shares the root's text without lying in it. The last row puts the root's own path
  // inside a URL, which must be refused before any path comparison.
  const std::pair<std::string, bool> cases[] = {
      {root + "/.mcp.json", true},
      {root + "/a/b/.mcp.json", true},
      {root + "/a/../.mcp.json", true},
      {root + "/..foo/.mcp.json", true},
      {dir / "ws-sibling/.mcp.json", false},
      {dir / ".mcp.json", false},
      {root + "/mcp.json", false},
      {"https://example.com/.mcp.json", false},
      {"http://" + root.substr(1) + "/.mcp.json", false},
  };
  for (const auto& [source, want] : cases) {
    EXPECT_EQ(tool.isProjectMCPJSONSource(source), want) << source;
  }
}

TEST(InstallSourceScopes, ConfigPath) {
  testsupport::TempDir dir;
  installSourceTool tool{.root = dir / "ws"};
  {
    // The override makes the global path predictable; the other scopes, even an empty or unknown
    // one, must ignore it.
    base::env::ScopedOverride env({{"KESTOVAN_HOME", dir / "home"}});
    EXPECT_EQ(tool.configPath("global"), dir / "home/config.toml");
    EXPECT_EQ(tool.configPath("project"), dir / "ws/kestovan.toml");
    EXPECT_EQ(tool.configPath(""), dir / "ws/kestovan.toml");
    EXPECT_EQ(tool.configPath("mixed"), dir / "ws/kestovan.toml");
  }
  {
    // No home folder anywhere: the global scope falls back to the workspace's file.
    base::env::ScopedOverride env({});
    paths::ScopedOSFolders folders(paths::OSFolders{});
    EXPECT_EQ(tool.configPath("global"), dir / "ws/kestovan.toml");
  }
}

TEST(InstallSourceScopes, ResolvePath) {
  installSourceTool tool{.root = "/work/ws", .home = "/home/u"};
  const std::pair<std::string, std::string> cases[] = {
      {"~", "/home/u"},
      {" ~/skills/a ", "/home/u/skills/a"},
      {"~\\skills", "/home/u/skills"},
      {"~bob/x", "/work/ws/~bob/x"},
      {"skills/../x/./y", "/work/ws/x/y"},
      {"/abs//path/", "/abs/path"},
      {"", "/work/ws"},
      {"~/../../etc", "/etc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(tool.resolvePath(in), want) << in;

  installSourceTool homeless{.root = "/work/ws"};
  // The empty home leaves nothing to join, so both forms land in the workspace root.
  EXPECT_EQ(homeless.resolvePath("~"), "/work/ws");
  EXPECT_EQ(homeless.resolvePath("~/a"), "/work/ws/a");
}

TEST(InstallSourceScopes, ReplaceableHostLookups) {
  {
    hostLookups fake;
    fake.currentDir = [] { return base::Result<std::string>("/fake/cwd"); };
    fake.userHomeDir = [] {
      return base::Result<std::string>(base::Fail(base::NewError("no home")));
    };
    fake.lstat = [](std::string_view) {
      struct stat st {};
      st.st_mode = S_IFREG | 0755;
      return base::Result<struct stat>(st);
    };
    // The fake is installed only for this block. The checks after it depend on the destructor
    // having run.
    scopedHostLookups scoped(fake);
    EXPECT_EQ(currentDir().value(), "/fake/cwd");
    EXPECT_FALSE(userHomeDir());
    auto st = lstatPath("/nowhere");
    ASSERT_TRUE(st);
    EXPECT_TRUE(isExecutable("/nowhere", *st));
  }
  // Restored: the real lookups again.
  auto missing = lstatPath("/nonexistent-install-source-path");
  ASSERT_FALSE(missing);
  // The error must still carry its errno, because skill removal tells a missing target from other
  // failures by it.
  EXPECT_EQ(base::ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(currentDir());
}

}  // namespace
}  // namespace kestovan::installsource
