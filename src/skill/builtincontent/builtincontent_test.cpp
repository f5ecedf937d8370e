/*
 * Tests the embedded skills in two ways. The first two tests read the real tree, comparing it with
 * its source folder and looking into the guide skill. The other two pass small in-memory texts to
 * ParseSkillMarkdown and AllIn, so they do not depend on which skills are embedded.
 */
#include "skill/builtincontent/builtincontent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kestovan::skill::builtincontent {
namespace {

// Every file under the source folder is in the program, byte for byte (less one final line
// feed), and every SKILL.md among them parses.
TEST(BuiltinContentTest, EveryEmbeddedFileIsTheSourceFileAndParses) {
  namespace fs = std::filesystem;
  const fs::path root = KESTOVAN_BUILTIN_SKILLS_DIR;
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    // The generic form joins parts with "/", the separator used by the tree's names.
    std::string rel = fs::relative(entry.path(), root).generic_string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string want = ss.str();
    // Only one line feed is taken off: a source ending in two must still match with one left.
    if (want.ends_with('\n')) want.pop_back();
    EXPECT_EQ(detail::SkillTreeFile(rel), want) << rel;
    if (entry.path().filename() == "SKILL.md") {
      auto parsed = ParseSkillMarkdown(rel, want);
      ASSERT_TRUE(parsed) << parsed.error().Message();
      EXPECT_FALSE(parsed->Description.empty()) << rel;
      EXPECT_FALSE(parsed->Body.empty()) << rel;
    }
  }
  // The loop finds source files missing from the program; the equal count also rules out embedded
  // files that have no source.
  EXPECT_EQ(detail::SkillTreeFileNames().size(), files);

  auto all = All();
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_FALSE(all->empty());
}

TEST(BuiltinContentTest, GuideSkill) {
  auto all = All();
  ASSERT_TRUE(all) << all.error().Message();
  const SkillMarkdown* guide = nullptr;
  for (const auto& md : *all) {
    if (md.Path == "kestovan-guide/SKILL.md") guide = &md;
  }
  // Stops the test here if the guide is absent, since the lines below dereference the pointer.
  ASSERT_NE(guide, nullptr);
  EXPECT_EQ(guide->Name, "kestovan-guide");
  EXPECT_EQ(guide->RunAs, "inline");
  EXPECT_TRUE(guide->Body.starts_with("# Kestovan self-diagnostics guide")) << guide->Body;
  EXPECT_EQ(guide->Frontmatter.count("runas"), 1u);
  for (const char* code : {"skill.shadowed", "skill.missing_description", "command.shadowed",
                           "hook.invalid_matcher", "mcp.start_failed", "plugin.invalid_manifest"}) {
    EXPECT_NE(guide->Body.find(code), std::string::npos) << code;
  }
}

TEST(BuiltinContentTest, ParseSkillMarkdown) {
  // CR LF and a byte-order mark; the name falls back to the folder's.
  auto md = ParseSkillMarkdown("tools/lint/SKILL.md",
                               "\xEF\xBB\xBF---\r\nDescription:  Lints  \r\nContext: "
                               "fork\r\nextra: 1\r\n---\r\n\r\nBody\r\n");
  ASSERT_TRUE(md) << md.error().Message();
  EXPECT_EQ(md->Name, "lint");
  // The key is written "Description" in the input, yet it is found under "description", and the
  // spaces around the value are gone.
  EXPECT_EQ(md->Description, "Lints");
  EXPECT_EQ(md->Context, "fork");
  EXPECT_EQ(md->Body, "Body");
  EXPECT_EQ(md->Frontmatter.at("extra"), "1");

  // The spaces sit inside the quotes, so the expected "other" shows that trimming happens after
  // unquoting.
  auto named = ParseSkillMarkdown("x/SKILL.md", "---\nname: ' other '\n---\nb");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->Name, "other");

  // A file at the root has no folder to lend its name, so the parse must fail.
  auto rootless = ParseSkillMarkdown("SKILL.md", "---\ndescription: d\n---\nb");
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error().Message(), "embedded skill SKILL.md: missing name");
}

TEST(BuiltinContentTest, AllWalksTheTreeInLexicalOrder) {
  std::string text = "---\ndescription: d\n---\nbody";
  // The input is deliberately out of order, and two of its five files are not skill files.
  auto all = AllIn({{"a-c/SKILL.md", text},
                    {"a/b/Skill.MD", text},
                    {"a/notes.md", text},
                    {"a/SKILL.md", text},
                    {"b/readme.txt", "x"}});
  ASSERT_TRUE(all) << all.error().Message();
  std::vector<std::string> got;
  for (const auto& md : *all) got.push_back(md.Path + "=" + md.Name);
  // Within "a", "SKILL.md" precedes "b" because capitals sort before small letters. A plain string
  // comparison would put "a-c/SKILL.md" first.
  EXPECT_EQ(got, (std::vector<std::string>{"a/SKILL.md=a", "a/b/Skill.MD=b", "a-c/SKILL.md=a-c"}));

  // The first failure ends the walk.
  auto bad = AllIn({{"SKILL.md", text}, {"z/SKILL.md", text}});
  // "SKILL.md" sorts before "z", so the nameless root file is reached first and the valid skill
  // after it is not returned.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "embedded skill SKILL.md: missing name");
}

}  // namespace
}  // namespace kestovan::skill::builtincontent
