#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pluginpkg/fixtures_testing.h"
#include "pluginpkg/package.h"
#include "testsupport/temp_dir.h"

namespace kestovan::pluginpkg {
namespace {

using pkgtest::FixturePackage;
using pkgtest::WriteFile;

Package parsedFixture(const char* name) {
  auto r = ParseDir(FixturePackage(name));
  EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().Message());
  return r ? r->package : Package{};
}

// The skills found under these skill paths of a package rooted at dir.
std::vector<SkillRef> skillsUnder(const testsupport::TempDir& dir,
                                  std::vector<std::string> skill_paths) {
  Package p;
  p.Root = dir.path();
  p.manifest.Name = "p";
  p.manifest.Skills = std::move(skill_paths);
  return p.Inventory().Skills;
}

std::vector<std::string> skillNamesOf(const std::vector<SkillRef>& refs) {
  std::vector<std::string> names;
  for (const SkillRef& r : refs) names.push_back(r.Name);
  return names;
}

TEST(PackageContents, NativeFixtureInventory) {
  const Package p = parsedFixture("native");
  const std::string root = FixturePackage("native");
  EXPECT_EQ(p.SkillRoots(), std::vector<std::string>{root + "/skills"});
  EXPECT_EQ(p.CommandRoots(), std::vector<std::string>{root + "/commands"});
  EXPECT_TRUE(p.AgentRoots().empty());
  EXPECT_EQ(p.CapabilityCounts(),
            (CapabilityCountsResult{.skills = 2, .commands = 2, .hooks = 4, .mcp_servers = 2}));
  EXPECT_EQ(p.AgentCount(), 0);

  const pluginpkg::Inventory inv = p.Inventory();
  // "alpha/sub" is below a skill folder and is not looked into.
  const std::vector<SkillRef> skills = {
      {"alpha", "First skill", root + "/skills/alpha/SKILL.md", "/alpha", "subagent"},
      {"beta", "Loose skill file", root + "/skills/beta.md", "/beta", "inline"},
  };
  EXPECT_EQ(inv.Skills, skills);
  const std::vector<CommandRef> commands = {
      {"git:commit", "Commit the work", "", root + "/commands/git/commit.md", "/git:commit"},
      {"hello", "Say hello", "<name>", root + "/commands/hello.md", "/hello"},
  };
  EXPECT_EQ(inv.Commands, commands);
  const std::vector<HookRef> hooks = {
      {"PreToolUse", "Bash", "scripts/check", "", ""},
      {"SessionStart", "", "", "context.md", ""},
      {"SessionStart", "", "", "CLAUDE.md", "Plugin CLAUDE.md startup context from native-demo"},
      {"Stop", "", "scripts/stop.sh", "", ""},
  };
  EXPECT_EQ(inv.Hooks, hooks);
  const std::vector<MCPServerRef> servers = {
      {"files", "files", "", "stdio", "node", "", true},
      {"remote", "Remote", "Remote tools", "http", "", "https://example.test/mcp", false},
  };
  EXPECT_EQ(inv.MCPServers, servers);
  EXPECT_TRUE(inv.Agents.empty());
}

TEST(PackageContents, CodexFixtureCountsBuiltInHooksButNoUnlistedCommands) {
  const Package p = parsedFixture("codex");
  EXPECT_EQ(p.CapabilityCounts(),
            (CapabilityCountsResult{.skills = 1, .commands = 0, .hooks = 2, .mcp_servers = 0}));
  const pluginpkg::Inventory inv = p.Inventory();
  ASSERT_EQ(inv.Skills.size(), 1u);
  EXPECT_EQ(inv.Skills[0].RunAs, "subagent");  // "agent" is set
  EXPECT_TRUE(inv.Commands.empty());
}

TEST(PackageContents, ClaudeFixtureFoldersAndAgents) {
  const Package p = parsedFixture("conventional");
  const std::string root = FixturePackage("conventional");
  EXPECT_EQ(p.SkillRoots(), (std::vector<std::string>{root + "/.claude/skills", root + "/skills"}));
  EXPECT_EQ(p.CommandRoots(),
            (std::vector<std::string>{root + "/.claude/commands", root + "/commands"}));
  EXPECT_EQ(p.AgentRoots(), std::vector<std::string>{root + "/agents"});
  EXPECT_EQ(p.CapabilityCounts(),
            (CapabilityCountsResult{.skills = 2, .commands = 2, .hooks = 1, .mcp_servers = 0}));
  EXPECT_EQ(p.AgentCount(), 1);
  const pluginpkg::Inventory inv = p.Inventory();
  EXPECT_EQ(skillNamesOf(inv.Skills), (std::vector<std::string>{"other", "tidy"}));
  ASSERT_EQ(inv.Agents.size(), 1u);
  EXPECT_EQ(inv.Agents[0].Name, "helper");
}

TEST(PackageContents, FolderListsJoinedAndSorted) {
  Package p;
  p.Root = "pkg";
  p.manifest.Skills = {"b", ".", "a/x"};
  p.manifest.Commands = {"cmds"};
  EXPECT_EQ(p.SkillRoots(), (std::vector<std::string>{"pkg", "pkg/a/x", "pkg/b"}));
  EXPECT_EQ(p.CommandRoots(), std::vector<std::string>{"pkg/cmds"});
}

TEST(SkillScan, SingleFilesAndSkillFolders) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "named.md", "---\nname: from-header\ndescription: d\n---\nBody\n");
  WriteFile(dir, "plain.MD", "No header.\n");
  WriteFile(dir, "notes.txt", "---\nname: txt\n---\n");
  WriteFile(dir, "bom.md", "\xEF\xBB\xBF---\r\nname: crlf-name\r\ndescription: crlf\r\n---\r\n");
  WriteFile(dir, "folder/SKILL.md", "---\nname: folder-skill\n---\n");
  WriteFile(dir, "folder/inner/SKILL.md", "---\nname: inner\n---\n");
  WriteFile(dir, "folder/extra.md", "never read\n");

  EXPECT_EQ(skillNamesOf(skillsUnder(dir, {"named.md"})), std::vector<std::string>{"from-header"});
  EXPECT_EQ(skillNamesOf(skillsUnder(dir, {"plain.MD"})), std::vector<std::string>{"plain"});
  EXPECT_TRUE(skillsUnder(dir, {"notes.txt"}).empty());
  EXPECT_TRUE(skillsUnder(dir, {"missing"}).empty());
  auto bom = skillsUnder(dir, {"bom.md"});
  ASSERT_EQ(bom.size(), 1u);
  EXPECT_EQ(bom[0].Name, "crlf-name");
  EXPECT_EQ(bom[0].Description, "crlf");
  auto folder = skillsUnder(dir, {"folder"});
  ASSERT_EQ(folder.size(), 1u);
  EXPECT_EQ(folder[0].Name, "folder-skill");
  EXPECT_EQ(folder[0].Path, dir / "folder/SKILL.md");
  EXPECT_EQ(folder[0].Invocation, "/folder-skill");
}

TEST(SkillScan, FolderWithoutSkillFileIsListed) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "s/README.md", "Read me.\n");
  WriteFile(dir, "s/.hidden.md", "skipped\n");
  WriteFile(dir, "s/.dot/x/SKILL.md", "skipped\n");
  WriteFile(dir, "s/node_modules/m/SKILL.md", "skipped\n");
  WriteFile(dir, "s/Assets/a/SKILL.md", "skipped\n");
  WriteFile(dir, "s/scripts/run.md", "skipped\n");
  WriteFile(dir, "s/bad name.md", "invalid fallback name\n");
  // A folder whose own name is not valid is listed; its SKILL.md is a loose file named "SKILL".
  WriteFile(dir, "s/bad folder/SKILL.md", "No header.\n");
  WriteFile(dir, "s/ok/SKILL.md", "---\nname: not valid!\n---\n");
  auto skills = skillsUnder(dir, {"s"});
  EXPECT_EQ(skillNamesOf(skills), (std::vector<std::string>{"README", "SKILL", "ok"}));
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[1].Path, dir / "s/bad folder/SKILL.md");
}

TEST(SkillScan, DepthLimits) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "r/a/b/c/d/SKILL.md", "---\nname: four-below\n---\n");
  WriteFile(dir, "r/a/b/c/d2/e/SKILL.md", "---\nname: five-below\n---\n");
  WriteFile(dir, "r/a/b/c/loose3.md", "three levels below\n");
  WriteFile(dir, "r/a/b/c/d2/loose4.md", "four levels below\n");
  EXPECT_EQ(skillNamesOf(skillsUnder(dir, {"r"})),
            (std::vector<std::string>{"four-below", "loose3"}));
}

TEST(SkillScan, OverlapDuplicatesAndOrder) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "skills/b/SKILL.md", "---\nname: same\n---\n");
  WriteFile(dir, "skills/a/SKILL.md", "---\nname: same\n---\n");
  WriteFile(dir, "skills/z.md", "---\nname: alpha\n---\n");
  // The root and a folder below it cover the same files: each skill once.
  auto skills = skillsUnder(dir, {".", "skills"});
  ASSERT_EQ(skills.size(), 3u);
  EXPECT_EQ(skills[0].Name, "alpha");
  EXPECT_EQ(skills[1].Path, dir / "skills/a/SKILL.md");
  EXPECT_EQ(skills[2].Path, dir / "skills/b/SKILL.md");
}

TEST(SkillScan, LinksFollowedOnlyForTheSkillPath) {
  testsupport::TempDir dir("kestovan-pluginpkg-");
  WriteFile(dir, "real/x/SKILL.md", "---\nname: linked\n---\n");
  WriteFile(dir, "real/y.md", "---\nname: loose-linked\n---\n");
  WriteFile(dir, "s/own.md", "own\n");
  std::filesystem::create_directory_symlink(dir / "real", dir / "via-link");
  std::filesystem::create_directory_symlink(dir / "real", dir / "s/inner-link");
  std::filesystem::create_symlink(dir / "real/y.md", dir / "s/file-link.md");
  std::filesystem::create_directory_symlink(dir.path(), dir / "s/loop");
  EXPECT_EQ(skillNamesOf(skillsUnder(dir, {"via-link"})),
            (std::vector<std::string>{"linked", "loose-linked"}));
  EXPECT_EQ(skillNamesOf(skillsUnder(dir, {"s"})), std::vector<std::string>{"own"});
}

TEST(SkillScan, RunModes) {
  struct Case {
    std::string header;
    std::string run_as;
  };
  const Case cases[] = {
      {"", "inline"},
      {"context: Fork", "subagent"},
      {"context: forked", "inline"},
      {"runas: Subagent", "inline"},
      {"runas: ' subagent '", "subagent"},
      {"agent: reviewer", "subagent"},
      {"agent: ''", "inline"},
  };
  for (const Case& c : cases) {
    testsupport::TempDir dir("kestovan-pluginpkg-");
    WriteFile(dir, "s.md", "---\nname: s\n" + c.header + "\n---\nBody\n");
    auto skills = skillsUnder(dir, {"s.md"});
    ASSERT_EQ(skills.size(), 1u) << c.header;
    EXPECT_EQ(skills[0].RunAs, c.run_as) << c.header;
  }
}

TEST(PackageContents, MCPServerReferences) {
  Package p;
  p.Root = ".";
  MCPServer url_only;
  url_only.URL = " https://h.test/mcp ";
  MCPServer neither;
  neither.DisplayName = "   ";
  neither.AutoStart = true;
  MCPServer typed;
  typed.Type = " sse ";
  typed.URL = "https://h.test/sse";
  typed.Command = " ignored-but-shown ";
  typed.AutoStart = false;
  typed.DisplayName = " Typed ";
  typed.Description = " desc ";
  p.manifest.MCPServers = {{"b-url", url_only}, {"a-none", neither}, {"c-typed", typed}};
  const std::vector<MCPServerRef> want = {
      {"a-none", "a-none", "", "stdio", "", "", true},
      {"b-url", "b-url", "", "http", "", "https://h.test/mcp", true},
      {"c-typed", "Typed", "desc", "sse", "ignored-but-shown", "https://h.test/sse", false},
  };
  EXPECT_EQ(p.Inventory().MCPServers, want);
  EXPECT_EQ(p.CapabilityCounts().mcp_servers, 3);
}

}  // namespace
}  // namespace kestovan::pluginpkg
