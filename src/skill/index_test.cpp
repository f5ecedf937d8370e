#include "skill/index.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace kestovan::skill {
namespace {

Skill indexTestSkill(std::string name, std::string description,
                     std::string_view run_as = kRunAsInline,
                     std::string_view invocation = kInvocationAuto) {
  Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.RunAs = std::string(run_as);
  s.Invocation = std::string(invocation);
  return s;
}

// Repeats a one-cluster text n times.
std::string indexTestRepeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(SkillIndexTest, LineBudgets) {
  const std::string name(20, 'n');
  const std::string subagent_prefix = "- " + name + " [\U0001F9EC subagent] — ";
  // 130 - 20 - 13 = 97 clusters for a subagent skill of a 20-character name. A cluster of several
  // code points ("e" + combining acute) counts once.
  const std::string e_acute = "e\u0301";
  EXPECT_EQ(indexLine(indexTestSkill(name, indexTestRepeat(e_acute, 97), kRunAsSubagent)),
            subagent_prefix + indexTestRepeat(e_acute, 97));
  EXPECT_EQ(indexLine(indexTestSkill(name, indexTestRepeat(e_acute, 98), kRunAsSubagent)),
            subagent_prefix + indexTestRepeat(e_acute, 96) + "…");
  // Inline: 110 clusters; a name of non-ASCII characters counts in code points.
  EXPECT_EQ(indexLine(indexTestSkill(name, std::string(111, 'd'))),
            "- " + name + " — " + std::string(109, 'd') + "…");
  // A name past the budget still leaves one cluster.
  EXPECT_EQ(indexLine(indexTestSkill(std::string(64, 'n') + std::string(80, 'm'), "abc")),
            "- " + std::string(64, 'n') + std::string(80, 'm') + " — a");

  // Newlines become spaces; the text is trimmed; an empty one gets the placeholder, clipped too.
  EXPECT_EQ(indexLine(indexTestSkill("a", "\n first\nsecond \n")), "- a — first second");
  EXPECT_EQ(indexLine(indexTestSkill("a", " \n ")),
            "- a — (no description — frontmatter is missing a \"description:\" line; tell the "
            "user to add one)");
  std::string clipped = indexLine(indexTestSkill(std::string(100, 'x'), ""));
  EXPECT_EQ(clipped, "- " + std::string(100, 'x') + " — (no description — frontmatter…");
  // Only exactly "subagent" is tagged.
  EXPECT_EQ(indexLine(indexTestSkill("a", "d", "Subagent")), "- a — d");
}

TEST(SkillIndexTest, Blocks) {
  std::vector<Skill> manual = {indexTestSkill("m", "d", kRunAsInline, kInvocationManual)};
  EXPECT_EQ(IndexBlock(manual), "");
  EXPECT_EQ(ApplyIndex("prompt", manual), "prompt");
  EXPECT_EQ(ApplyIndex("prompt", {}), "prompt");

  std::vector<Skill> skills = {indexTestSkill("b", "second"), manual[0],
                               indexTestSkill("a", "first", kRunAsSubagent, "")};
  const std::string list = "```\n- b — second\n- a [\U0001F9EC subagent] — first\n```";
  EXPECT_EQ(IndexBlock(skills), std::string(kIndexHeader) + "\n\n" + list);
  EXPECT_EQ(ReadOnlyIndexBlock(skills), std::string(kReadOnlyIndexHeader) + "\n\n" + list);
  EXPECT_EQ(ApplyIndex("prompt", skills), "prompt\n\n" + IndexBlock(skills));
  EXPECT_TRUE(kIndexHeader.starts_with("# Skills — playbooks you can invoke\n\n"));
  EXPECT_TRUE(
      kReadOnlyIndexHeader.starts_with("# Skills — read-only playbooks you can invoke\n\n"));
}

TEST(SkillIndexTest, ListCutAt4000CodePoints) {
  // Lines of exactly 100 code points ("- " + 8-character name + " — " + 87 "é"), joined by
  // newlines: 40 lines are 40 * 100 + 39 code points.
  auto lines = [](size_t n, size_t last_extra) {
    std::vector<Skill> out;
    for (size_t i = 0; i < n; ++i) {
      out.push_back(indexTestSkill(fmt::format("skill{:03}", i),
                                   indexTestRepeat("\u00e9", 87 + (i + 1 == n ? last_extra : 0))));
    }
    return out;
  };
  auto listOf = [](const std::string& block) {
    size_t begin = block.find("```\n") + 4;
    return block.substr(begin, block.size() - 4 - begin);
  };
  // 39 lines of 100 and one of 61: 4000 code points exactly, kept whole.
  std::vector<Skill> exact = lines(40, 0);
  exact.back().Description = indexTestRepeat("\u00e9", 48);
  std::string kept = listOf(IndexBlock(exact));
  EXPECT_EQ(kept.find("truncated"), std::string::npos);
  EXPECT_TRUE(kept.ends_with(indexTestRepeat("\u00e9", 48)));

  std::vector<Skill> over = exact;
  over.back().Description += "\u00e9";
  std::string cut = listOf(IndexBlock(over));
  EXPECT_EQ(cut, kept + "\n… (truncated 1 chars)");

  std::string many = listOf(IndexBlock(lines(50, 0)));
  EXPECT_TRUE(many.ends_with(fmt::format("\n… (truncated {} chars)", 50 * 100 + 49 - 4000)))
      << many.substr(many.size() - 60);
}

}  // namespace
}  // namespace kestovan::skill
