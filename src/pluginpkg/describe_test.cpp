#include "pluginpkg/describe.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

namespace fs = std::filesystem;

using PackageFiles = std::vector<std::pair<std::string, std::string>>;

// A native package with one skill and two hooks.
const PackageFiles kMiniPackage = {
    {"kestovan-plugin.json", R"({"name": "mini", "skills": "skills", "hooks": {
        "Stop": [{"command": "bin/a"}, {"command": "bin/b"}]}})"},
    {"skills/tidy/SKILL.md", "---\nname: tidy\ndescription: Tidy up\n---\nTidy.\n"},
};

// A native package with two of everything.
const PackageFiles kFullPackage = {
    {"kestovan-plugin.json", R"({
      "name": "full", "version": "2.1.0",
      "skills": ["skills"], "commands": "commands",
      "hooks": {
        "PreToolUse": [{"match": "Bash", "command": "bin/check",
                        "description": "Checks\n  shell   calls"}],
        "SessionStart": [{"contextFile": "notes.md"}]},
      "mcpServers": {
        "search": {"command": "bin/search", "args": ["--fast"]},
        "web": {"url": "https://mcp.example.com/mcp"}}})"},
    {"skills/lint/SKILL.md", "---\nname: lint\ndescription: Lint the code\n---\nLint.\n"},
    {"skills/deep/SKILL.md", "---\nname: deep\ncontext: fork\n---\nThink.\n"},
    {"commands/review.md", "---\ndescription: Review a change\nargument-hint: <file>\n---\nGo.\n"},
    {"commands/plain.md", "Just do it.\n"},
};

// A Claude-format package that offers only an agent, with an unusable MCP declaration.
const PackageFiles kAgentsPackage = {
    {".claude-plugin/plugin.json", R"({"name": "helpers"})"},
    {"agents/helper.md", "---\nname: helper\ndescription: Helps\n---\nHelp.\n"},
    {".mcp.json", R"({"mcpServers": {"x": {"type": "stdio"}}})"},
};

constexpr std::string_view kNoManifest =
    "no kestovan-plugin.json, .codex-plugin/plugin.json, or .claude-plugin/plugin.json found";

class PluginDescribeTest : public ::testing::Test {
 protected:
  // Writes the package into its install folder (unless files is empty) and records it.
  void Install(const std::string& name, const PackageFiles& files, bool enabled = true,
               std::string description = "", std::string source = "", std::string version = "") {
    for (const auto& [rel, text] : files) {
      const fs::path path = fs::path(InstallRoot(home_, name)) / rel;
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    InstalledPlugin p;
    p.Name = name;
    p.Root = RelativeRoot(home_, InstallRoot(home_, name));
    p.Enabled = enabled;
    p.Description = std::move(description);
    p.Source = std::move(source);
    p.Version = std::move(version);
    p.ManifestKind = files.empty()                           ? ""
                     : files[0].first.starts_with(".claude") ? "claude"
                                                             : "kestovan";
    ASSERT_FALSE(Upsert(base::Background(), home_, p));
  }

  testsupport::TempDir dir_{"kestovan-plugindescribe-"};
  std::string home_ = dir_ / "home";
};

TEST_F(PluginDescribeTest, NothingInstalled) {
  auto list = InstalledListText(home_);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list,
            "plugins: none installed\n"
            "install: kestovan plugin install <source> --yes, or use Settings -> Plugins");
  EXPECT_EQ(InstalledNames(home_).value(), std::vector<std::string>{});
  EXPECT_EQ(InstalledShowText(home_, "mini").value(), "plugin \"mini\" is not installed");

  // A malformed state file is an error of every operation.
  fs::create_directories(home_);
  std::ofstream(home_ + "/plugin-packages.json") << "{";
  EXPECT_FALSE(InstalledListText(home_));
  EXPECT_FALSE(InstalledShowText(home_, "mini"));
  EXPECT_FALSE(InstalledNames(home_));
  EXPECT_FALSE(FindInstalled(home_, "mini"));
}

TEST_F(PluginDescribeTest, ListText) {
  Install("mini", kMiniPackage, true, "Small\n  and\ttidy ");
  Install("full", kFullPackage);
  Install("empty", {{"kestovan-plugin.json", R"({"name": "empty"})"}}, false);
  Install("gone", {}, true, "Was here");
  auto list = InstalledListText(home_);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(*list,
            "plugins (4):\n"
            "  empty [disabled] - no exported capabilities\n"
            "  full [enabled] - 2 skills / 2 commands / 2 hooks / 2 MCP\n"
            "  gone [enabled] - invalid: " +
                std::string(kNoManifest) +
                " - Was here\n"
                "  mini [enabled] - 1 skills / 2 hooks - Small and tidy\n"
                "show details: /plugins show <name>");

  EXPECT_EQ(InstalledNames(home_).value(),
            (std::vector<std::string>{"empty", "full", "gone", "mini"}));
  auto found = FindInstalled(home_, "empty");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_FALSE((*found)->Enabled);
  EXPECT_FALSE(FindInstalled(home_, "Empty").value().has_value());
}

TEST_F(PluginDescribeTest, ShowTextListsTheInventory) {
  Install("full", kFullPackage, true, "Full",
          "https://alice:s3cr3t@git.example.com/team/full.git?ref=main&access_token=abc123",
          "2.1.0");
  auto text = InstalledShowText(home_, "full");
  ASSERT_TRUE(text) << text.error().Message();
  const std::string root = InstallRoot(home_, "full");
  EXPECT_EQ(*text,
            "plugin full [enabled]\n"
            "version: 2.1.0\n"
            "kind: kestovan\n"
            "root: " +
                root +
                "\n"
                "source: https://[redacted]@git.example.com/team/full.git"
                "?ref=main&access_token=[redacted]\n"
                "capabilities: 2 skills, 2 commands, 2 hooks, 2 MCP servers\n"
                "usage: enabled plugins load into new sessions; use /skills, invoke "
                "/<plugin>:<skill> or /<plugin>:<command>, or ask naturally.\n"
                "commands:\n"
                "  /full:plain - (no description)\n"
                "  /full:review <file> - Review a change\n"
                "skills:\n"
                "  /full:deep [subagent] - (no description)\n"
                "  /full:lint [inline] - Lint the code\n"
                "hooks:\n"
                "  PreToolUse match=Bash - bin/check - Checks shell calls\n"
                "  SessionStart match=* - notes.md\n"
                "mcpServers:\n"
                "  search [stdio] - bin/search\n"
                "  web [http] - https://mcp.example.com/mcp");
  // The stored source keeps its credentials.
  EXPECT_EQ(FindInstalled(home_, "full").value()->Source,
            "https://alice:s3cr3t@git.example.com/team/full.git?ref=main&access_token=abc123");
}

TEST_F(PluginDescribeTest, ShowTextOfDisabledAgentsOnlyPackage) {
  Install("helpers", kAgentsPackage, false);
  auto text = InstalledShowText(home_, "helpers");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text,
            "plugin helpers [disabled]\n"
            "version: -\n"
            "kind: claude\n"
            "root: " +
                InstallRoot(home_, "helpers") +
                "\n"
                "source: \n"
                "capabilities: 0 skills, 0 commands, 0 hooks, 0 MCP servers\n"
                "usage: enable this plugin before its skills, commands, hooks, or MCP "
                "servers participate in sessions.\n"
                "capabilities: no detailed inventory available\n"
                "warning: .mcp.json: MCP server \"x\" has no command");

  // A disabled package still lists its inventory.
  Install("mini", kMiniPackage, false);
  text = InstalledShowText(home_, "mini");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("usage: enable this plugin before"), std::string::npos) << *text;
  EXPECT_TRUE(
      text->ends_with("skills:\n"
                      "  /mini:tidy [inline] - Tidy up\n"
                      "hooks:\n"
                      "  Stop match=* - bin/a\n"
                      "  Stop match=* - bin/b"))
      << *text;

  // A recorded package whose folder was deleted is an error of the detail view.
  fs::remove_all(InstallRoot(home_, "mini"));
  auto gone = InstalledShowText(home_, "mini");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), kNoManifest);
}

TEST(PluginDescribeTextTest, OneLine) {
  EXPECT_EQ(oneLine("  Many\n\tlines  here \r\n"), "Many lines here");
  EXPECT_EQ(oneLine("no\u00a0break\u3000space"), "no break space");
  EXPECT_EQ(oneLine(" \n\t "), "");
  EXPECT_EQ(oneLine(""), "");
}

TEST(PluginDescribeTextTest, DisplaySourceHidesCredentials) {
  struct Case {
    std::string source, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"/home/u/src/tools", "/home/u/src/tools"},
           {"git@github.com:team/tools.git", "git@github.com:team/tools.git"},
           {"https://github.com/team/tools.git#v1", "https://github.com/team/tools.git#v1"},
           {"https://bob@example.com/r.git", "https://[redacted]@example.com/r.git"},
           {"https://x-access-token:ghs_0123456789abcdefghijklmnop@github.com/t/r.git",
            "https://[redacted]@github.com/t/r.git"},
           {"https://h/r.git?ref=main&token=abc&Private-Token=def&X-Amz-Signature=0f&sig=1"
            "&key=k&auth=a&client_secret=s&password=p&monkey=m&tokens&api_key=#frag",
            "https://h/r.git?ref=main&token=[redacted]&Private-Token=[redacted]"
            "&X-Amz-Signature=[redacted]&sig=[redacted]&key=[redacted]&auth=[redacted]"
            "&client_secret=[redacted]&password=[redacted]&monkey=m&tokens&api_key=#frag"},
           // A well-known token form is masked wherever it stands.
           {"https://h/ghp_0123456789abcdefghijABCDEFGHIJ/r.git",
            "https://h/ghp_**************************GHIJ/r.git"},
       }) {
    EXPECT_EQ(displaySource(c.source), c.want) << c.source;
  }
}

}  // namespace
}  // namespace kestovan::pluginpkg
