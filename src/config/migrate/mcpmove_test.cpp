/*
 * Runs the one-time move of MCP servers on a temporary tree of user, legacy and project files.
 * Each test writes its source files, calls the move and then looks at three things: the returned
 * outcome, the user file and the marker. File states taken before and after show that a file was
 * not touched. Within a test the steps build on each other, because a marker left by one move
 * turns the next into a no-op.
 */
#include <gtest/gtest.h>

#include "config/load/load.h"
#include "config/migrate/migrate.h"
#include "config/migrate/migrate_testing.h"
#include "config/tomlfile.h"

namespace kestovan::config {
namespace {

using migratetest::FileState;
using migratetest::HeldEditLock;

class MCPMoveTest : public migratetest::MigrateTree {
 protected:
  // Passes a blank and a repeated workspace root along with the real one. The roots must have no
  // influence on what is moved.
  MCPGlobalMigrationOutcome Move() {
    return MigrateMCPToUserConfigOnUpgrade(base::Background(), {project_, " ", project_});
  }
  // Reads the user file directly instead of through the full load, so the names appear exactly as
  // stored and no other source mixes in.
  std::vector<std::string> UserServerNames() {
    Config own{};
    EXPECT_TRUE(decodeTOMLFile(UserFile(), own));
    std::vector<std::string> names;
    for (const PluginEntry& p : own.plugins) names.push_back(p.name);
    return names;
  }
  // Pastes both values into TOML unescaped, so they must not contain quotes or backslashes.
  static std::string Server(const std::string& name, const std::string& command) {
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"" + command + "\"\n";
  }
};

TEST_F(MCPMoveTest, UserLevelSourcesMoveOnceProjectsStayPut) {
  // The padded name shows that matching ignores surrounding spaces, while the stored entry keeps
  // them.
  Write(UserFile(), Server(" kept ", "kept-server"));
  // Three cases in one file: "kept" is already known, "xdg" is new, and "broken" is an http server
  // without a URL, which validation turns away.
  Write(LegacyDir() + "/config.toml", Server("kept", "shadowed") + Server("xdg", "npx xdg-server") +
                                          "[[plugins]]\nname = \"broken\"\ntype = \"http\"\n");
  Write(LegacyJSON(), R"({"mcpServers":{"legacy":{"command":"legacy-server"}}})");
  Write(project_ + "/kestovan.toml", Server("project", "project-server"));
  Write(project_ + "/.mcp.json", R"({"mcpServers":{"dotmcp":{"command":"dotmcp-server"}}})");
  const FileState project_file = State(project_ + "/kestovan.toml");

  // Until the move has run, every load also reads the legacy JSON servers.
  EXPECT_FALSE(mcpGlobalMigrationComplete());
  auto before = LoadForRootReadOnly(project_);
  ASSERT_TRUE(before) << before.error().Message();
  auto declares = [](const Config& c, std::string_view name) {
    return std::any_of(c.plugins.begin(), c.plugins.end(),
                       [&](const PluginEntry& p) { return p.name == name; });
  };
  EXPECT_TRUE(declares(*before, "legacy"));

  MCPGlobalMigrationOutcome out = Move();
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_TRUE(out.result);
  EXPECT_EQ(out.result->to, UserFile());
  // The sources are the older TOML file and the legacy JSON. The project's two files are not
  // counted.
  EXPECT_EQ(out.result->sources, 2);
  // These are xdg and legacy. The other two entries were skipped without an error.
  EXPECT_EQ(out.result->added, 2);
  // Existing entries stay in front, and moved ones follow in source order, TOML before JSON.
  EXPECT_EQ(UserServerNames(), (std::vector<std::string>{" kept ", "xdg", "legacy"}));
  EXPECT_EQ(Read(Marker()), "v1\n");
  EXPECT_EQ(Mode(Marker()), 0644u);
  EXPECT_EQ(State(project_ + "/kestovan.toml"), project_file);
  EXPECT_TRUE(mcpGlobalMigrationComplete());

  // The project's servers still load from the project, with their project sources.
  auto after = LoadForRootReadOnly(project_);
  ASSERT_TRUE(after) << after.error().Message();
  for (const PluginEntry& p : after->plugins) {
    if (p.name == "project") {
      EXPECT_EQ(p.source, MCPSourceProjectConfig);
    } else if (p.name == "dotmcp") {
      EXPECT_EQ(p.source, MCPSourceProjectMCPJSON);
    } else if (p.name == "legacy") {
      EXPECT_EQ(p.source, MCPSourceUserConfig);
    }
  }

  // Once the marker is there, nothing more happens.
  const FileState user = State(UserFile());
  // A server that would be moved if the marker were ignored.
  Write(LegacyJSON(), R"({"mcpServers":{"later":{"command":"later-server"}}})");
  MCPGlobalMigrationOutcome again = Move();
  EXPECT_FALSE(again.result);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(State(UserFile()), user);
}

TEST_F(MCPMoveTest, MarkerRules) {
  // No source declares anything: no marker, tried again next time.
  Write(project_ + "/.mcp.json", R"({"mcpServers":{"dotmcp":{"command":"x"}}})");
  MCPGlobalMigrationOutcome none = Move();
  EXPECT_FALSE(none.result);
  EXPECT_FALSE(none.error) << none.error.Message();
  EXPECT_FALSE(Exists(Marker()));
  EXPECT_FALSE(Exists(UserFile()));

  // Every declared name already known: nothing added, nothing saved, the marker written.
  Write(UserFile(), Server("fs", "mine"));
  const FileState user = State(UserFile());
  // The legacy entry shares its name with the user's own fs server. The source is counted, but the
  // user's command stays.
  Write(LegacyJSON(), R"({"mcp":["fs=npx other"]})");
  MCPGlobalMigrationOutcome known = Move();
  ASSERT_FALSE(known.error) << known.error.Message();
  ASSERT_TRUE(known.result);
  EXPECT_EQ(known.result->sources, 1);
  EXPECT_EQ(known.result->added, 0);
  EXPECT_EQ(State(UserFile()), user);
  EXPECT_TRUE(Exists(Marker()));
}

TEST_F(MCPMoveTest, IsolatedHomeTakesOnlyTheCandidatesThatRemain) {
  const std::string isolated = home_ + "/isolated";
  // Moves the user file into another home. The legacy JSON and the older config.toml written below
  // must then contribute nothing.
  SetEnv({{"KESTOVAN_HOME", isolated}});
  Write(LegacyJSON(), R"({"mcp":["json=npx json"]})");
  Write(LegacyDir() + "/config.toml", Server("xdg", "xdg-server"));
  Write(isolated + "/kestovan.toml", Server("beside", "beside-server"));
  Write(ProgramHome() + "/kestovan.toml", Server("dothome", "dothome-server"));
  MCPGlobalMigrationOutcome out = Move();
  ASSERT_FALSE(out.error) << out.error.Message();
  ASSERT_TRUE(out.result);
  Config own{};
  ASSERT_TRUE(decodeTOMLFile(isolated + "/config.toml", own));
  std::vector<std::string> names;
  for (const PluginEntry& p : own.plugins) names.push_back(p.name);
  // The file beside the user configuration comes before the one in the program home, following the
  // order of legacyTOMLPaths.
  EXPECT_EQ(names, (std::vector<std::string>{"beside", "dothome"}));
  EXPECT_TRUE(Exists(isolated + "/mcp-global-migration-v1"));
}

TEST_F(MCPMoveTest, FailuresWriteNoMarker) {
  // A user file that does not load is never replaced.
  Write(UserFile(), "[agent\n");
  Write(LegacyJSON(), R"({"mcp":["fs=npx fs"]})");
  FileState user = State(UserFile());
  MCPGlobalMigrationOutcome broken = Move();
  EXPECT_FALSE(broken.result);
  EXPECT_TRUE(broken.error);
  EXPECT_EQ(State(UserFile()), user);
  EXPECT_FALSE(Exists(Marker()));

  // The edit lock is held by another process.
  Write(UserFile(), "config_version = 5\n");
  // The file was just rewritten, so its state has to be taken again before the comparison below.
  user = State(UserFile());
  HeldEditLock held(UserFile());
  ASSERT_TRUE(held.held());
  // Calls the migration with a context of its own, because Move() passes Background(), which never
  // expires and would not end a wait for the held lock.
  auto [ctx, cancel] = ShortContext();
  MCPGlobalMigrationOutcome locked = MigrateMCPToUserConfigOnUpgrade(ctx, {});
  EXPECT_FALSE(locked.result);
  // The prefix shows that the lock was what failed, not a later step.
  EXPECT_TRUE(locked.error.Message().starts_with("lock config edits: ")) << locked.error.Message();
  EXPECT_EQ(State(UserFile()), user);
  EXPECT_FALSE(Exists(Marker()));
}

}  // namespace
}  // namespace kestovan::config
