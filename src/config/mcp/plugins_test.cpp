#include "config/mcp/plugins.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "childenv/childenv.h"
#include "paths/locations.h"

namespace kestovan::config {
namespace {

class MCPPluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.emplace(std::map<std::string, std::string>{
        {"HOME", "/home/u"}, {"KESTOVAN_HOME", "/home/u/.kestovan"}, {"SKILLS", "/home/u/skills"}});
  }

  // A loader over fixed packages that records the home folder it was asked for.
  InstalledPluginPackageLoader Loader(InstalledPluginPackages installed) {
    return [this, installed](const std::string& home) {
      asked_home_ = home;
      return installed;
    };
  }

  static InstalledPluginPackage Package(std::string name, std::string version = "1.0.0") {
    InstalledPluginPackage p;
    p.Root = "/pkgs/" + name;
    p.Name = std::move(name);
    p.Version = std::move(version);
    return p;
  }
  static PluginPackageMCPServer Server(std::string command, StringList args = {}) {
    PluginPackageMCPServer s;
    s.Command = std::move(command);
    s.Args = std::move(args);
    return s;
  }

  std::optional<base::env::ScopedOverride> env_;
  std::string asked_home_;
};

TEST_F(MCPPluginsTest, ServersBecomeDeclarations) {
  InstalledPluginPackage a = Package("alpha");
  a.MCPServers["rooted"] =
      Server("${CLAUDE_PLUGIN_ROOT}/bin/server",
             {"--data=$CLAUDE_PROJECT_DIR/cache", "--root=$CLAUDE_PLUGIN_ROOTS"});
  a.MCPServers["relative"] = Server("bin/server");
  a.MCPServers["absolute"] = Server("/usr/bin/srv");
  a.MCPServers["bare"] = Server(" node ", {"${CLAUDE_PLUGIN_ROOT}/dist/index.js"});
  PluginPackageMCPServer web;
  web.Type = "http";
  web.URL = " https://h/${CLAUDE_PROJECT_DIR}/mcp ";
  web.Headers = {{"X-Root", "$CLAUDE_PLUGIN_ROOT"}};
  web.Env = {{"CLAUDE_PLUGIN_ROOT", "/elsewhere"}, {"DATA", "${CLAUDE_PLUGIN_ROOT}/data"}};
  web.AutoStart = false;
  web.Tier = "eager";
  a.MCPServers["web"] = web;

  Config cfg;
  const StringList warnings = mergeInstalledPluginPackages(cfg, "/work/ws", Loader({{a}, {}}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(asked_home_, "/home/u/.kestovan");
  ASSERT_EQ(cfg.plugins.size(), 5u);
  std::map<std::string, PluginEntry> by_name;
  for (const PluginEntry& p : cfg.plugins) by_name[p.name] = p;
  EXPECT_EQ(by_name["rooted"].command, "/pkgs/alpha/bin/server");
  EXPECT_EQ(by_name["rooted"].args, (StringList{"--data=/work/ws/cache", "--root=/pkgs/alphaS"}));
  EXPECT_EQ(by_name["relative"].command, "/pkgs/alpha/bin/server");
  EXPECT_EQ(by_name["absolute"].command, "/usr/bin/srv");
  // A bare program name is found on PATH at launch, not in the package folder.
  EXPECT_EQ(by_name["bare"].command, "node");
  EXPECT_EQ(by_name["bare"].args, (StringList{"/pkgs/alpha/dist/index.js"}));

  const PluginEntry& w = by_name["web"];
  EXPECT_EQ(w.url, "https://h//work/ws/mcp");
  EXPECT_EQ(w.headers, (StringMap{{"X-Root", "/pkgs/alpha"}}));
  EXPECT_EQ(w.env, (StringMap{{"CLAUDE_PLUGIN_ROOT", "/pkgs/alpha"},
                              {"CLAUDE_PROJECT_DIR", "/work/ws"},
                              {"DATA", "/pkgs/alpha/data"},
                              {"KESTOVAN_PLUGIN_NAME", "alpha"},
                              {"KESTOVAN_PLUGIN_ROOT", "/pkgs/alpha"},
                              {"KESTOVAN_PLUGIN_VERSION", "1.0.0"},
                              {"KESTOVAN_WORKSPACE_ROOT", "/work/ws"}}));
  EXPECT_EQ(w.auto_start, std::optional<bool>(false));
  EXPECT_EQ(w.tier, "eager");
  EXPECT_EQ(w.source, "plugin_package");
  EXPECT_EQ(w.startup_timeout_seconds, 0);
  EXPECT_EQ(PluginPackageOwner(cfg, " web "), std::optional<std::string>("alpha"));
  EXPECT_EQ(PluginPackageOwner(cfg, "nope"), std::nullopt);

  // No version, no KESTOVAN_PLUGIN_VERSION.
  InstalledPluginPackage b = Package("beta", "");
  b.MCPServers["s"] = Server("/bin/s");
  Config cfg2;
  mergeInstalledPluginPackages(cfg2, ".", Loader({{b}, {}}));
  ASSERT_EQ(cfg2.plugins.size(), 1u);
  EXPECT_FALSE(cfg2.plugins[0].env.contains("KESTOVAN_PLUGIN_VERSION"));
  EXPECT_EQ(cfg2.plugins[0].env.at("CLAUDE_PROJECT_DIR"), ".");
}

TEST_F(MCPPluginsTest, ConflictsAndWarnings) {
  Config cfg;
  PluginEntry user;
  user.name = "shared";
  user.command = "mine";
  user.source = "user_config";
  cfg.plugins = {user};

  InstalledPluginPackage zeta = Package("zeta");
  zeta.MCPServers["same"] = Server("/usr/bin/same", {"x"});
  zeta.MCPServers["rel"] = Server("bin/rel");
  InstalledPluginPackage alpha = Package("alpha", "2.0.0");
  alpha.Warnings = {"manifest: unknown key"};
  alpha.MCPServers["same"] = Server("/usr/bin/same", {"x"});
  alpha.MCPServers["rel"] = Server("bin/rel");
  alpha.MCPServers["shared"] = Server("/bin/theirs");

  const StringList warnings = mergeInstalledPluginPackages(
      cfg, "/ws", Loader({{zeta, alpha}, {"broken: parse plugin.json: unexpected end"}}));
  EXPECT_EQ(warnings,
            (StringList{"broken: parse plugin.json: unexpected end", "alpha: manifest: unknown key",
                        "alpha: plugin MCP server \"shared\" skipped because config already "
                        "defines that name",
                        "zeta: plugin MCP server \"rel\" conflicts with package alpha and was "
                        "skipped"}));
  ASSERT_EQ(cfg.plugins.size(), 3u);
  EXPECT_EQ(cfg.plugins[0].command, "mine");
  EXPECT_EQ(PluginPackageOwner(cfg, "same"), std::optional<std::string>("alpha"));
  EXPECT_EQ(PluginPackageOwner(cfg, "rel"), std::optional<std::string>("alpha"));
  EXPECT_EQ(PluginPackageOwner(cfg, "shared"), std::nullopt);
}

TEST_F(MCPPluginsTest, NothingWithoutHomeOrReader) {
  InstalledPluginPackage a = Package("alpha");
  a.MCPServers["s"] = Server("/bin/s");
  a.SkillRoots = {"/pkgs/alpha/skills"};
  {
    base::env::ScopedOverride no_home({{"KESTOVAN_HOME", ""}, {"HOME", ""}});
    paths::ScopedOSFolders folders(paths::OSFolders{});
    Config cfg;
    EXPECT_TRUE(mergeInstalledPluginPackages(cfg, "/ws", Loader({{a}, {"w"}})).empty());
    EXPECT_TRUE(cfg.plugins.empty());
    EXPECT_TRUE(cfg.skills.paths.empty());
  }
  Config cfg;
  auto previous = SetInstalledPluginPackageLoader(nullptr);
  EXPECT_TRUE(mergeInstalledPluginPackages(cfg, "/ws").empty());
  EXPECT_TRUE(cfg.plugins.empty());
  EXPECT_TRUE(pluginPackageCommandRoots().empty());
  SetInstalledPluginPackageLoader(previous);
}

TEST_F(MCPPluginsTest, SkillAndAgentFoldersAndCommandRoots) {
  Config cfg;
  cfg.skills.paths = {"~/Skills/One", "${SKILLS}/two"};
  InstalledPluginPackage b = Package("beta");
  b.SkillRoots = {"/home/u/Skills/./One", "/pkgs/beta/skills"};
  b.AgentRoots = {"/pkgs/beta/agents"};
  b.CommandRoots = {"/pkgs/beta/cmds/z", "/pkgs/beta/cmds/a"};
  InstalledPluginPackage a = Package("alpha");
  // Folder names are case-sensitive: "/home/u/SKILLS/TWO" is another folder.
  a.SkillRoots = {"/home/u//skills/two", "/home/u/SKILLS/TWO", "/pkgs/beta/agents"};
  a.CommandRoots = {"/pkgs/alpha/commands"};

  auto previous = SetInstalledPluginPackageLoader(Loader({{b, a}, {}}));
  mergeInstalledPluginPackages(cfg, "/ws");
  EXPECT_EQ(cfg.skills.paths, (StringList{"~/Skills/One", "${SKILLS}/two", "/home/u/SKILLS/TWO",
                                          "/pkgs/beta/agents", "/pkgs/beta/skills"}));
  EXPECT_EQ(cfg.plugin_package_skill_owners,
            (std::map<std::string, StringList>{{"/home/u/SKILLS/TWO", {"alpha"}},
                                               {"/home/u/Skills/One", {"beta"}},
                                               {"/home/u/skills/two", {"alpha"}},
                                               {"/pkgs/beta/agents", {"alpha", "beta"}},
                                               {"/pkgs/beta/skills", {"beta"}}}));
  EXPECT_EQ(PluginPackageAgentOwners(cfg),
            (std::map<std::string, StringList>{{"/pkgs/beta/agents", {"beta"}}}));
  EXPECT_EQ(pluginPackageCommandRoots(),
            (std::vector<PluginCommandRoot>{{"/pkgs/alpha/commands", "alpha"},
                                            {"/pkgs/beta/cmds/a", "beta"},
                                            {"/pkgs/beta/cmds/z", "beta"}}));
  SetInstalledPluginPackageLoader(previous);
}

TEST(MCPPluginSkillRootTest, ProjectSkillPathsExpandWithoutStoredCredentials) {
  // The plugin folder is also reachable through a registered credential variable: a user's own
  // skills.paths entry naming it stands for the folder, a project's entry does not.
  base::env::ScopedOverride env(
      {{"HOME", "/home/u"}, {"KESTOVAN_TEST_PLUGIN_SKILLS", "/pkgs/a/skills"}});
  childenv::RegisterCredentialEnvKeys({"KESTOVAN_TEST_PLUGIN_SKILLS"});
  for (bool project : {false, true}) {
    Config cfg;
    cfg.skills.paths = {"${KESTOVAN_TEST_PLUGIN_SKILLS}"};
    if (project) cfg.project_keys.insert({"skills", "paths"});
    addPluginSkillRoot(cfg, "/pkgs/a/skills", "a", false);
    EXPECT_EQ(cfg.skills.paths.size(), project ? 2u : 1u) << project;
  }
}

TEST(MCPPluginPathVarTest, Expansion) {
  struct Case {
    std::string text, placeholder, path;
    char sep;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"${CLAUDE_PLUGIN_ROOT}/bin/server", "${CLAUDE_PLUGIN_ROOT}", R"(C:\pkg)", '\\',
            R"(C:\pkg\bin\server)"},
           {"a/b:${R}/c/$Y/d ${R}/e", "${R}", "P", '\\', R"(a/b:P\c\$Y/d P\e)"},
           {"--data=$CLAUDE_PROJECT_DIR/cache", "$CLAUDE_PROJECT_DIR", R"(D:\ws)", '\\',
            R"(--data=D:\ws\cache)"},
           {"no placeholder/here", "${R}", "P", '\\', "no placeholder/here"},
       }) {
    EXPECT_EQ(expandPluginPathVar(c.text, c.placeholder, c.path, c.sep), c.want) << c.text;
  }
  EXPECT_EQ(pluginPackageCommand("/p", "./x/../srv"), "/p/srv");
  EXPECT_EQ(pluginPackageCommand("/p", ""), "");
  EXPECT_EQ(pluginPackageCommand("/p", "uvx"), "uvx");
}

}  // namespace
}  // namespace kestovan::config
