/*
 * Checks the built-in skills from four sides: the full list with its field values, the conversion
 * of embedded files, the code-graph additions, and the way a store on disk ranks them. The first
 * three tests work on values built in memory, while the last writes a project skill into a
 * temporary folder and reads it back through Store. Skills are looked up by name, then compared
 * field by field or as whole values. Expected names, orders and tool counts are spelled out, so a
 * change to the built-in list has to be repeated here.
 */
#include "skill/builtin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "skill/store.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::skill {
namespace {

// Returns a pointer into the caller's vector, valid only as long as that vector lives and is not
// resized; null when no skill has the name.
const Skill* builtinTestFind(const std::vector<Skill>& skills, std::string_view name) {
  for (const Skill& s : skills) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

TEST(BuiltinSkillsTest, TheSevenInOrderThenTheEmbeddedOnes) {
  std::vector<Skill> skills = builtinSkills();
  std::vector<std::string> names;
  for (const Skill& s : skills) names.push_back(s.Name);
  EXPECT_EQ(names,
            (std::vector<std::string>{"init", "explore", "research", "install-capability", "review",
                                      "security-review", "test", "kestovan-guide"}));
  struct Want {
    std::string_view name;
    std::string_view run_as;
    bool read_only;
    bool fresh;
    size_t tools;
  };
  // The tool counts follow from the shared lists: five reading tools for explore, 5 + 1 = 6 for
  // research with web_fetch, and 5 + 2 = 7 for both review skills.
  for (const Want& w :
       std::initializer_list<Want>{{"init", kRunAsInline, false, false, 0},
                                   {"explore", kRunAsSubagent, false, false, 5},
                                   {"research", kRunAsSubagent, false, true, 6},
                                   {"install-capability", kRunAsInline, false, false, 0},
                                   {"review", kRunAsSubagent, true, false, 7},
                                   {"security-review", kRunAsSubagent, true, false, 7},
                                   {"test", kRunAsInline, false, false, 0}}) {
    const Skill* s = builtinTestFind(skills, w.name);
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(s, nullptr) << w.name;
    EXPECT_EQ(s->Scope, kScopeBuiltin) << w.name;
    EXPECT_EQ(s->Path, "(builtin)") << w.name;
    EXPECT_EQ(s->AutoUse, "suggest") << w.name;
    EXPECT_EQ(s->RunAs, w.run_as) << w.name;
    EXPECT_EQ(s->ReadOnly, w.read_only) << w.name;
    EXPECT_EQ(s->NeedsFreshData, w.fresh) << w.name;
    EXPECT_EQ(s->AllowedTools.size(), w.tools) << w.name;
    EXPECT_FALSE(s->Description.empty()) << w.name;
    EXPECT_FALSE(s->Triggers.empty()) << w.name;
    // A lower bound instead of an exact length, so a playbook can be reworded without touching the
    // test.
    EXPECT_GT(s->Body.size(), 900u) << w.name;
    EXPECT_TRUE(s->Invocation.empty() && s->Profiles.empty() && s->Plugin.empty()) << w.name;
  }
  EXPECT_EQ(builtinTestFind(skills, "research")->AllowedTools.back(), "web_fetch");
  EXPECT_EQ(builtinTestFind(skills, "security-review")->AllowedTools,
            builtinTestFind(skills, "review")->AllowedTools);

  const Skill* guide = builtinTestFind(skills, "kestovan-guide");
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->Path, "(builtin:kestovan-guide/SKILL.md)");
  EXPECT_EQ(guide->RunAs, kRunAsInline);
  EXPECT_TRUE(guide->Triggers.empty() && guide->AllowedTools.empty() && guide->AutoUse.empty());

  // Every call builds fresh values: a caller's change does not leak into the next call.
  skills[0].AllowedTools.push_back("x");
  // The last skill is the embedded one, whose source is parsed once and kept. Clearing its body
  // shows that callers get a copy and not the kept parse.
  skills.back().Body.clear();
  std::vector<Skill> again = builtinSkills();
  EXPECT_TRUE(again[0].AllowedTools.empty());
  EXPECT_FALSE(again.back().Body.empty());
}

TEST(BuiltinSkillsTest, EmbeddedSkillConversion) {
  // With runas empty, the context "FORK" alone selects the subagent mode, upper case included.
  Skill s = skillFromEmbedded("n", "d", "", "FORK", "", "b", "n/SKILL.md");
  EXPECT_EQ(s.RunAs, kRunAsSubagent);
  EXPECT_EQ(s.Path, "(builtin:n/SKILL.md)");
  EXPECT_EQ(s.Scope, kScopeBuiltin);
  // The reverse case: a capitalised "Subagent" in runas, with no context or agent, falls back to
  // inline.
  EXPECT_EQ(skillFromEmbedded("n", "d", "Subagent", "", "", "b", "p").RunAs, kRunAsInline);

  // A broken embedded tree is a build defect, reported on every use.
  auto parsed = builtincontent::AllIn({{"SKILL.md", "---\ndescription: d\n---\nb"}});
  ASSERT_FALSE(parsed);
  // Two rounds over the same failed result show that throwing does not use up the stored error.
  for (int i = 0; i < 2; ++i) {
    try {
      builtin_detail::embeddedSkillsOrThrow(parsed);
      // Reached only when nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "embedded builtin skills: embedded skill SKILL.md: missing name");
    }
  }
}

TEST(BuiltinSkillsTest, CodeGraphTools) {
  // The vector is a temporary that lives until the end of this statement, so the skill is copied
  // out. Keeping the pointer instead would leave it dangling.
  const Skill explore = *builtinTestFind(builtinSkills(), "explore");
  // Trimming turns the first name into a repeat of the third, the empty one is dropped, and
  // sorting puts a before b. Four inputs thus add two tools after the original five.
  Skill once = WithCodeGraphTools(
      {" mcp__codegraph__b ", "mcp__codegraph__a", "mcp__codegraph__b", ""}, explore);
  EXPECT_EQ(once.AllowedTools,
            (std::vector<std::string>{"read_file", "ls", "glob", "grep", "code_index",
                                      "mcp__codegraph__a", "mcp__codegraph__b"}));
  EXPECT_EQ(once.Body, explore.Body + "\n\n" + std::string(kCodeGraphHint));
  // A second application must change nothing, neither doubling the tools nor repeating the hint.
  EXPECT_EQ(WithCodeGraphTools({"mcp__codegraph__a", "mcp__codegraph__b"}, once), once);
  EXPECT_EQ(WithCodeGraphTools({}, explore), explore);

  // A built-in by scope, but not one of the four code-reading names, so it comes back unchanged.
  const Skill test = *builtinTestFind(builtinSkills(), "test");
  EXPECT_EQ(WithCodeGraphTools({"codegraph_x"}, test), test);
  // Same name and content as the built-in, with only the scope altered, which isolates the scope
  // check.
  Skill project = explore;
  project.Scope = std::string(kScopeProject);
  EXPECT_EQ(WithCodeGraphTools({"codegraph_x"}, project), project);

  tool::Registry registry;
  // Each of the first two tools breaks one rule: this one is not read-only, the next has the wrong
  // prefix. The other two qualify and are added in reverse order, so the expected list also proves
  // the sorting.
  registry.Add(std::make_shared<tool::testing::FakeTool>("codegraph_write", false));
  registry.Add(std::make_shared<tool::testing::FakeTool>("mcp__other__codegraph_q", true));
  registry.Add(std::make_shared<tool::testing::FakeTool>("mcp__codegraph__z", true));
  registry.Add(std::make_shared<tool::testing::FakeTool>("codegraph_a", true));
  EXPECT_EQ(CodeGraphReadTools(&registry),
            (std::vector<std::string>{"codegraph_a", "mcp__codegraph__z"}));
  EXPECT_TRUE(CodeGraphReadTools(nullptr).empty());
}

// The store lists the built-ins after every skill on disk: a project skill of the same name
// replaces one, and the code-graph additions leave the replacement alone.
TEST(BuiltinSkillsTest, StoreListsThemLast) {
  testsupport::TempDir dir("skill-builtin-");
  std::filesystem::create_directories(dir / "ws/.kestovan/skills/explore");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the store reads it. The front matter has no name, yet the skill is expected as
  // "explore", like its folder.
  std::ofstream(dir / "ws/.kestovan/skills/explore/SKILL.md")
      << "---\ndescription: mine\n---\nMy own explore.\n";
  Options opts;
  opts.HomeDir = dir / "home";
  opts.KestovanHomeDir = dir / "kh";
  opts.ProjectRoot = dir / "ws";
  Store store(opts);
  std::vector<Skill> listed = store.List();
  std::vector<std::string> names;
  for (const Skill& s : listed) names.push_back(s.Name + ":" + s.Scope);
  // The built-in explore is absent because the project skill took its name. The remaining seven
  // built-ins come sorted by name, not in the order builtinSkills returns them.
  EXPECT_EQ(names, (std::vector<std::string>{"explore:project", "init:builtin",
                                             "install-capability:builtin", "kestovan-guide:builtin",
                                             "research:builtin", "review:builtin",
                                             "security-review:builtin", "test:builtin"}));
  std::optional<Skill> guide = store.Read("kestovan-guide");
  ASSERT_TRUE(guide);
  EXPECT_EQ(guide->Path, "(builtin:kestovan-guide/SKILL.md)");
  Skill mine = *store.Read("explore");
  // The project scope fails the built-in check, so a user's own explore gains neither tools nor
  // hint.
  EXPECT_EQ(WithCodeGraphTools({"codegraph_a"}, mine), mine);
}

}  // namespace
}  // namespace kestovan::skill
