/*
 * Checks the skill set in its two modes, built through newSkillSet. The first test gives only
 * in-memory lists and expects answers from them; the second writes skill folders under a temporary
 * workspace and gives two stores that differ in their disabled names. Results are compared mostly
 * by slash name, and bodies are used where two skills share one.
 */
#include "control/skillset.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "skill/invocation.h"
#include "testsupport/temp_dir.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// The body follows from the name, so "bar" gets "Do bar."; a test can replace it to tell apart two
// skills of the same name.
skill::Skill skillsetSkill(std::string name, std::string plugin = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Plugin = std::move(plugin);
  s.Scope = "project";
  s.Body = "Do " + s.Name + ".";
  return s;
}

std::vector<std::string> skillsetSlashNames(const std::vector<skill::Skill>& skills) {
  std::vector<std::string> out;
  for (const skill::Skill& s : skills) out.push_back(s.SlashName());
  return out;
}

// Lays out a skill as a store finds it: a folder with the skill's name holding a SKILL.md, with
// the description between the "---" lines and the body after them.
void skillsetWrite(const std::string& root, const std::string& name) {
  fs::create_directories(root + "/" + name);
  std::ofstream(root + "/" + name + "/SKILL.md")
      << "---\ndescription: " << name << " skill\n---\nDo " << name << ".\n";
}

// Without stores the enabled list answers: the first skill per slash name, sorted; a slash name
// or an unambiguous bare name; the plain rendering.
TEST(SkillSet, ListsAnswerWithoutStores) {
  skill::Skill first_bar = skillsetSkill("bar");
  skill::Skill second_bar = skillsetSkill("bar");
  second_bar.Body = "shadowed";
  const skill::Skill foo = skillsetSkill("foo", "pack");
  // foo comes first although "pack:foo" sorts after "bar", so the expected list cannot be mere
  // input order. Three skills give two slash names, since both bars share one.
  auto set = newSkillSet({.enabled = {foo, first_bar, second_bar}});

  EXPECT_EQ(skillsetSlashNames(set->slashList()), (std::vector<std::string>{"bar", "pack:foo"}));
  for (std::string_view input : {"/foo", "pack:foo", " /pack:foo "}) {
    auto got = set->bySlashName(input);
    ASSERT_TRUE(got) << input;
    EXPECT_EQ(got->SlashName(), "pack:foo") << input;
  }
  ASSERT_TRUE(set->bySlashName("bar"));
  // The first bar wins; "shadowed" here would mean that the later one had replaced it.
  EXPECT_EQ(set->bySlashName("bar")->Body, "Do bar.");
  EXPECT_FALSE(set->bySlashName("/nope"));
  EXPECT_FALSE(set->bySlashName("/"));
  EXPECT_EQ(set->render(foo, "now"), skill::Render(foo, "now"));
  EXPECT_EQ(set->list().size(), 3u);
  EXPECT_EQ(set->allList().size(), 3u);  // no list of all skills: the enabled ones
  EXPECT_EQ(set->writableStore(), nullptr);

  // Two plugins with the same bare name: only the full slash name resolves.
  auto ambiguous = newSkillSet({.enabled = {skillsetSkill("x", "p1"), skillsetSkill("x", "p2")}});
  EXPECT_FALSE(ambiguous->bySlashName("/x"));
  EXPECT_EQ(ambiguous->bySlashName("p2:x")->Plugin, "p2");
}

// With stores every query reads the disk again; the enabled store hides disabled skills, the
// listings of all skills see them.
TEST(SkillSet, StoresAnswerWhenGiven) {
  testsupport::TempDir dir("kestovan-skillset-");
  const std::string ws = dir / "ws";
  const std::string root = ws + "/.kestovan/skills";
  skillsetWrite(root, "alpha");
  skillsetWrite(root, "beta");
  skill::Options opts;
  opts.HomeDir = dir / "home";
  opts.KestovanHomeDir = dir / "kh";
  opts.ProjectRoot = ws;
  // Built-in skills would add names to the exact lists expected below.
  opts.DisableBuiltins = true;
  opts.Stderr = [](std::string_view) {};
  // Copied before Disabled is set, so only the enabled-skills store hides beta. Copying afterwards
  // would hide it from both.
  skill::Options all_opts = opts;
  opts.Disabled = {"beta"};
  auto store = skill::New(opts);
  auto all = skill::New(all_opts);
  // "listed" exists only in the enabled list and not on disk, so finding it would show that the
  // list is still used beside a store.
  auto set = newSkillSet({.enabled = {skillsetSkill("listed")}, .store = store, .allStore = all});

  EXPECT_EQ(skillsetSlashNames(set->slashList()), std::vector<std::string>{"alpha"});
  EXPECT_FALSE(set->bySlashName("/listed"));
  EXPECT_FALSE(set->bySlashName("/beta"));
  auto alpha = set->bySlashName("/alpha");
  ASSERT_TRUE(alpha);
  const std::string text = set->render(*alpha, "fast");
  EXPECT_NE(text.find("Do alpha."), std::string::npos) << text;
  EXPECT_NE(text.find("Arguments: fast"), std::string::npos) << text;
  EXPECT_EQ(skillsetSlashNames(set->allList()), (std::vector<std::string>{"alpha", "beta"}));
  // Both stores are present, and the all-skills store takes precedence.
  EXPECT_EQ(set->writableStore(), all);

  // Written after the stores were built and queried; gamma must show up with no reload call in
  // between.
  skillsetWrite(root, "gamma");
  EXPECT_EQ(skillsetSlashNames(set->slashList()), (std::vector<std::string>{"alpha", "gamma"}));
  EXPECT_TRUE(set->bySlashName("gamma"));
}

}  // namespace
}  // namespace kestovan::control
