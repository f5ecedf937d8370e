/*
 * Tests the removal of retired settings at three levels: the text strippers and their line helpers
 * on literal strings, the in-memory resets on a Config, and the root migrations on real files. The
 * file tests use a fixture that supplies the user file, the project file and a temporary
 * directory. Several cases run an operation twice, because a second run must find nothing left to
 * change.
 */
#include "config/retired.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/load_testenv.h"

namespace kestovan::config {
namespace {

using RetiredTest = testenv::LoadEnvTest;

// Only two lines go: max_steps=40, together with its "\r", and the indented planner_max_steps with
// its comment. The same key survives before the first header, in a sub-table, in another section,
// in quotes and inside the multi-line prompt.
TEST(RetiredStripTest, AgentStepLimits) {
  const std::string text =
      "max_steps = 1\n"
      "# keep me\n"
      "[agent]\n"
      "max_steps=40\r\n"
      "  planner_max_steps = 3 # old\n"
      "max_steps_extra = 2\n"
      "\"max_steps\" = 5\n"
      "\n"
      "temperature = 0.2\n"
      "system_prompt = \"\"\"\n"
      "max_steps = 9\n"
      "\"\"\"\n"
      "[agent.sub]\n"
      "max_steps = 7\n"
      "[bot]\n"
      "max_steps = 8";
  auto [out, changed] = stripLegacyAgentStepLimitLines(text);
  EXPECT_TRUE(changed);
  EXPECT_EQ(out,
            "max_steps = 1\n"
            "# keep me\n"
            "[agent]\n"
            "max_steps_extra = 2\n"
            "\"max_steps\" = 5\n"
            "\n"
            "temperature = 0.2\n"
            "system_prompt = \"\"\"\n"
            "max_steps = 9\n"
            "\"\"\"\n"
            "[agent.sub]\n"
            "max_steps = 7\n"
            "[bot]\n"
            "max_steps = 8");
  // Stripping its own output must report no change, or the migration would rewrite the file on
  // each run.
  auto again = stripLegacyAgentStepLimitLines(out);
  EXPECT_FALSE(again.second);
  EXPECT_EQ(again.first, out);
}

// Both one-line tiers go, in either quote style. The tier in [plugins.env] belongs to another
// section, and the one opening a multi-line string stays whole.
TEST(RetiredStripTest, PluginTiersAndMultilineValues) {
  auto [out, changed] = stripLegacyMCPTierLines(
      "[[plugins]]\nname = \"a\"\ntier = \"eager\"\n[plugins.env]\ntier = \"x\"\n"
      "[[plugins]] # second\nname = \"b\"\ntier = 'lazy'\ntier = '''\nstill\n'''\n");
  EXPECT_TRUE(changed);
  EXPECT_EQ(out,
            "[[plugins]]\nname = \"a\"\n[plugins.env]\ntier = \"x\"\n"
            "[[plugins]] # second\nname = \"b\"\ntier = '''\nstill\n'''\n");
}

TEST(RetiredStripTest, LineOperations) {
  struct {
    std::string_view line;
    std::string header;
  } headers[] = {{"[agent]", "agent"},
                 {" [[ plugins ]] # c", "plugins"},
                 {"[agent.sub]", "agent.sub"},
                 {"[broken", "other"},
                 {"key = 1", ""},
                 {"", ""}};
  for (const auto& c : headers) EXPECT_EQ(tomlSectionHeader(c.line), c.header) << c.line;
  EXPECT_TRUE(isTOMLKeyAssignment("max_steps=40", "max_steps"));
  EXPECT_TRUE(isTOMLKeyAssignment("  max_steps  =  40 # c", "max_steps"));
  EXPECT_FALSE(isTOMLKeyAssignment("max_steps_x = 1", "max_steps"));
  EXPECT_FALSE(isTOMLKeyAssignment("agent.max_steps = 1", "max_steps"));
  EXPECT_FALSE(isTOMLKeyAssignment("# max_steps = 1", "max_steps"));
  EXPECT_EQ(advanceTOMLStringState(0, "a = \"\"\"x"), 1);
  // The backslash takes the first of the three quotes, and the two that remain cannot close the
  // string, so the state stays 1.
  EXPECT_EQ(advanceTOMLStringState(1, "x \\\"\"\" y"), 1);
  EXPECT_EQ(advanceTOMLStringState(1, "end\"\"\""), 0);
  EXPECT_EQ(advanceTOMLStringState(0, "a = '''"), 2);
  // The first apostrophes are inside a one-line string and the second are in a comment, so neither
  // opens a multi-line string.
  EXPECT_EQ(advanceTOMLStringState(0, "a = \"'''\" # '''"), 0);
  // Literal strings have no escapes: the backslash is plain text and the apostrophes close the
  // string.
  EXPECT_EQ(advanceTOMLStringState(2, "\\'''"), 0);
}

TEST(RetiredNormalizeTest, InMemoryResets) {
  Config cfg;
  cfg.providers.resize(2);
  cfg.providers[0].effort = " OFF ";
  cfg.providers[1].effort = "high";
  normalizeLegacyEffort(cfg);
  EXPECT_EQ(cfg.providers[0].effort, "");
  EXPECT_EQ(cfg.providers[1].effort, "high");

  cfg.agent.planner_max_steps = 2;
  EXPECT_TRUE(normalizeLegacyAgentStepLimits(cfg));
  // The first call set both limits to 0, so the second has nothing to report.
  EXPECT_FALSE(normalizeLegacyAgentStepLimits(cfg));

  struct {
    std::string plan, classifier;
    // The expected return value. "OFF" and " " give false although the loop finds them rewritten
    // to "off" as well.
    bool changed;
  } plans[] = {{"on", "", true}, {"", "model", true}, {"OFF", "", false}, {" ", "", false}};
  for (const auto& c : plans) {
    cfg.agent.auto_plan = c.plan;
    cfg.agent.auto_plan_classifier = c.classifier;
    EXPECT_EQ(normalizeRetiredAutoPlan(cfg), c.changed) << c.plan;
    EXPECT_EQ(cfg.agent.auto_plan, "off");
    EXPECT_EQ(cfg.agent.auto_plan_classifier, "");
  }
  cfg.plugins.resize(1);
  cfg.plugins[0].tier = "eager";
  normalizeLegacyMCPTiers(cfg);
  EXPECT_EQ(cfg.plugins[0].tier, "");
}

TEST_F(RetiredTest, RootMigrationRewritesFilesKeepingMode) {
  // The user file starts as UTF-16 with a byte order mark and gets mode 0640, so one run covers
  // both reading another encoding and keeping the permissions.
  Write(UserFile(), "# mine\n[agent]\nmax_steps = 40\ntemperature = 0.2\n",
        fileutil::encoding::Kind::UTF16LEBOM);
  ::chmod(UserFile().c_str(), 0640);
  Write(ProjectFile(), "[agent]\nplanner_max_steps = 4\n");
  auto r = MigrateLegacyAgentStepLimitsForRoot(base::Background(), work_);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_TRUE(r.changed);
  EXPECT_EQ(Read(UserFile()), "# mine\n[agent]\ntemperature = 0.2\n");
  EXPECT_EQ(Read(ProjectFile()), "[agent]\n");
  struct stat st {};
  ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // With the keys gone from both files, a repeated run reports no change.
  EXPECT_FALSE(MigrateLegacyAgentStepLimitsForRoot(base::Background(), work_).changed);

  // Two migrations run in turn on one file, each removing its own key and leaving the other's. The
  // emptied section headers stay.
  Write(ProjectFile(), "[secrets]\nredact_tool_output = true\n[agent]\nmemory_compiler = 1\n");
  EXPECT_TRUE(MigrateLegacyRedactToolOutputForRoot(base::Background(), work_).changed);
  EXPECT_TRUE(MigrateLegacyMemoryCompilerForRoot(base::Background(), work_).changed);
  EXPECT_EQ(Read(ProjectFile()), "[secrets]\n[agent]\n");
}

// The project file is a symbolic link to a file outside the root. The migration must fail and
// leave the target as it was.
TEST_F(RetiredTest, ProjectFileOutsideRootFails) {
  Write(tmp_ + "/outside.toml", "[agent]\nmax_steps = 1\n");
  std::filesystem::create_symlink(tmp_ + "/outside.toml", ProjectFile());
  auto r = MigrateLegacyAgentStepLimitsForRoot(base::Background(), work_);
  ASSERT_TRUE(r.err);
  // Compares just the prefix, which names the migration and the file; the cause after it is left
  // open.
  EXPECT_TRUE(r.err.Message().starts_with("migrate deprecated agent step limits in " +
                                          ProjectFile() + ": "))
      << r.err.Message();
  EXPECT_EQ(Read(tmp_ + "/outside.toml"), "[agent]\nmax_steps = 1\n");
}

}  // namespace
}  // namespace kestovan::config
