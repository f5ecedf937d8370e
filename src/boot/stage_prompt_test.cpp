/*
 * Checks the text of the system prompt and the memory and skill data that go with it, by running
 * the three stages over files in a temporary workspace. The tests write configuration, instruction
 * documents and skills first and then call the stages on a build state, in the order prompt,
 * memory, skills where the whole prompt matters. Order is checked by comparing the positions of
 * known fragments. Tests that are not about probes mostly turn the environment section off, while
 * the probe tests put counting scripts on PATH to see which programs really ran.
 */
#include "boot/stage_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "boot/stage_testing.h"
#include "environment/test_support.h"
#include "memory/memory.h"
#include "paths/locations.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::StageEnvTest;
using buildtest::UserConfig;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kPromptTestBase = buildtest::kStageTestBase;
// These fragments repeat wording that the stages produce, so a change of the text there has to be
// made here too.
constexpr std::string_view kPromptTestSkillHeader = "# Skills — playbooks you can invoke";
constexpr std::string_view kPromptTestEconomy = "Economy mode is on. Keep work direct";
constexpr std::string_view kPromptTestDelivery =
    "<delivery-profile>\nPrioritize a verified, complete result over minimizing model calls or "
    "tokens.\n";

// Adds short ways to choose a profile, write a skill file and run the three stages in sequence.
class StagePromptTest : public StageEnvTest {
 protected:
  Options Mode(std::string_view mode) {
    Options o = Opts();
    o.TokenMode = std::string(mode);
    return o;
  }
  // The closing "---" follows front directly, so front has to end with a newline or the front
  // matter would not be closed on its own line.
  void Skill(const std::string& name, std::string_view front) {
    Write(work_ + "/.kestovan/skills/" + name + "/SKILL.md",
          "---\nname: " + name + "\n" + std::string(front) + "---\nDo the " + name + " steps.\n");
  }
  // All three stages' prompt.
  std::string FullPrompt(buildState& st) {
    auto base = buildSystemPromptStage(base::Background(), st);
    EXPECT_TRUE(base) << base.error().Message();
    // EXPECT does not stop the function, so a failed result must be caught here before base is
    // dereferenced.
    if (!base) return "";
    memoryStage mem = buildMemoryStage(st, base->prompt);
    return buildSkillStage(st, mem.prompt).prompt;
  }
};

// The same workspace is built under three profiles, and the checks cover which segments appear and
// in what order. The environment section is off, so the prompt does not depend on the tools of the
// host.
TEST_F(StagePromptTest, SegmentsFollowTheProfile) {
  Write(UserFile(), UserConfig(kPromptTestBase,
                               "[agent]\nsystem_prompt = \"You are the test agent.\"\n\n"
                               "[environment]\nenabled = false\n"));
  Write(work_ + "/AGENTS.md", "Use tabs in this project.\n");
  Skill("tidy", "description: Tidies the imports\n");

  struct Case {
    std::string mode;
    bool economy, delivery, index;
  };
  // "eco" selects economy, which drops the skill index; "quality" selects delivery, which keeps
  // it. The blank mode has neither extra segment but has the index.
  for (const Case& c : std::vector<Case>{
           {"", false, false, true}, {"eco", true, false, false}, {"quality", false, true, true}}) {
    SCOPED_TRACE(c.mode);
    OnState(Mode(c.mode), [&](buildState& st) {
      const std::string prompt = FullPrompt(st);
      EXPECT_TRUE(prompt.starts_with("You are the test agent.\n\nUser-owned choices: when a "))
          << prompt;
      // The search text starts with the two newlines, so it checks the blank line before the
      // segment as well as the segment.
      const size_t language = prompt.find("\n\nReply in the same language the user is using");
      const size_t workspace = prompt.find("\n\nCurrent workspace: \"" + work_ + "\"");
      const size_t memory = prompt.find("Use tabs in this project.");
      ASSERT_NE(language, std::string::npos);
      ASSERT_NE(workspace, std::string::npos);
      ASSERT_NE(memory, std::string::npos);
      EXPECT_LT(language, workspace);
      EXPECT_LT(workspace, memory);

      const size_t economy = prompt.find(kPromptTestEconomy);
      const size_t delivery = prompt.find(kPromptTestDelivery);
      EXPECT_EQ(economy != std::string::npos, c.economy);
      EXPECT_EQ(delivery != std::string::npos, c.delivery);
      if (c.delivery) {
        EXPECT_THAT(prompt, HasSubstr("evidence. State any unverified result or assumption "
                                      "explicitly.\n</delivery-profile>"));
        // The profile's segment belongs between the workspace line and the memory block.
        EXPECT_LT(workspace, delivery);
        EXPECT_LT(delivery, memory);
      }
      if (c.economy) {
        EXPECT_LT(economy, memory);
      }

      const size_t index = prompt.find(kPromptTestSkillHeader);
      EXPECT_EQ(index != std::string::npos, c.index);
      // Header and entry must come and go together: under economy neither may be left behind.
      EXPECT_EQ(prompt.find("- tidy — Tidies the imports") != std::string::npos, c.index);
      if (c.index) {
        EXPECT_LT(memory, index);
      }
      EXPECT_THAT(prompt, Not(HasSubstr("## Environment")));
    });
  }
}

TEST_F(StagePromptTest, PromptFileAndOutputStyle) {
  // The file name is relative and the file is written into the workspace, so it has to be resolved
  // against the workspace root. "Terse" also has to find a style whose name is written "terse".
  Write(UserFile(), UserConfig(kPromptTestBase,
                               "[agent]\nsystem_prompt_file = \"prompt.md\"\n"
                               "output_style = \"Terse\"\n\n[environment]\nenabled = false\n"));
  // The blanks and newlines around the text are there to be trimmed; the expected prompt starts
  // right at "From".
  Write(work_ + "/prompt.md", "\n  From the prompt file.  \n");
  OnState(Opts(), [&](buildState& st) {
    // A style that keeps the coding instructions is appended to the base prompt.
    Write(work_ + "/.kestovan/output-styles/terse.md",
          "---\nname: terse\n---\nAnswer in one line.\n");
    // Each call reads the style and prompt files anew, so one build state serves all three cases
    // while the files change in between.
    auto kept = buildSystemPromptStage(base::Background(), st);
    ASSERT_TRUE(kept) << kept.error().Message();
    EXPECT_TRUE(kept->prompt.starts_with(
        "From the prompt file.\n\nAnswer in one line.\n\nUser-owned choices:"))
        << kept->prompt;

    // One that does not replaces it.
    Write(work_ + "/.kestovan/output-styles/terse.md",
          "---\nname: terse\nkeep-coding-instructions: false\n---\nAnswer in one line.\n");
    auto replaced = buildSystemPromptStage(base::Background(), st);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->prompt.starts_with("Answer in one line.\n\nUser-owned choices:"))
        << replaced->prompt;

    // An unreadable prompt file is the one failure of the stage, passed on unchanged.
    fs::remove(work_ + "/prompt.md");
    auto failed = buildSystemPromptStage(base::Background(), st);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(), ::testing::StartsWith("system_prompt_file: "));
  });
}

TEST_F(StagePromptTest, NoWorkspaceLineWithoutARoot) {
  Write(UserFile(), UserConfig(kPromptTestBase, "[environment]\nenabled = false\n"));
  OnState(Opts(), [&](buildState& st) {
    st.workspace_root = "";  // the working folder could not be read
    auto r = buildSystemPromptStage(base::Background(), st);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->prompt, Not(HasSubstr("Current workspace:")));
    // With no root, no profile segment and no environment section, the language paragraph is the
    // last one, and no separator may follow it.
    EXPECT_TRUE(r->prompt.ends_with("never translate them.")) << r->prompt;
  });
}

// Probe programs: "rustc" outside the workspace, and "go" only inside it, first on PATH.
class StagePromptProbeTest : public StagePromptTest {
 protected:
  void SetUp() override {
    StagePromptTest::SetUp();
    bin_ = tmp_ + "/bin";
    // Each run adds one line to a file outside the script, which lets the test count real starts
    // instead of trusting the prompt.
    environment::testing::WriteScript(
        bin_ + "/rustc", "echo run >> '" + tmp_ + "/outside-runs'\necho rustc outside 1.0");
    environment::testing::WriteScript(work_ + "/bin/go",
                                      "echo run >> '" + tmp_ + "/decoy-runs'\necho go inside");
    // The workspace's folder comes first, so a plain PATH lookup of "go" would pick the decoy
    // script.
    SetPath(work_ + "/bin:" + bin_ + ":/usr/bin:/bin");
  }
  int Runs(const std::string& name) {
    std::string text = Read(tmp_ + "/" + name);
    // One newline stands for one run. A script that did not run leaves no file, and that has to
    // count as 0.
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }
  std::string bin_;
};

TEST_F(StagePromptProbeTest, EnvironmentSectionProbesOutsideTheWorkspaceOnce) {
  // Only a preference is set and no path, so the shell label must be the kind, "bash", and not the
  // resolved path.
  Write(UserFile(), UserConfig(kPromptTestBase, "[tools.shell]\nprefer = \"bash\"\n"));
  OnState(Opts(), [&](buildState& st) {
    // Concurrent builds share one probe run.
    std::vector<std::string> prompts(4);
    {
      // The threads join when this inner scope ends, so the prompts are complete before they are
      // read. Each thread writes its own element and the vector is not resized meanwhile.
      std::vector<std::jthread> builds;
      for (auto& p : prompts) {
        builds.emplace_back([&st, &p] {
          auto r = buildSystemPromptStage(base::Background(), st);
          if (r) p = r->prompt;
        });
      }
    }
    for (const std::string& p : prompts) {
      EXPECT_THAT(p, HasSubstr("\n\n## Environment\n\n- OS: linux/"));
      EXPECT_THAT(p, HasSubstr("\n- Shell: bash\n"));
      EXPECT_THAT(p, HasSubstr("- rustc: rustc outside 1.0"));
      // The workspace's program is refused, not run.
      EXPECT_THAT(p, HasSubstr("- go: not trusted"));
      // "inside" occurs in the decoy's output, so its absence shows that nothing the script
      // printed reached the prompt.
      EXPECT_THAT(p, Not(HasSubstr("inside")));
    }
    // Four builds ran at once and the script started a single time, so the result was shared and
    // not probed again.
    EXPECT_EQ(Runs("outside-runs"), 1);
    EXPECT_EQ(Runs("decoy-runs"), 0);
    EXPECT_TRUE(fs::exists(paths::CacheDir() + "/environment"));
  });
}

TEST_F(StagePromptProbeTest, DisabledEnvironmentRunsNoProbe) {
  Write(UserFile(), UserConfig(kPromptTestBase, "[environment]\nenabled = false\n"));
  OnState(Opts(), [&](buildState& st) {
    auto r = buildSystemPromptStage(base::Background(), st);
    ASSERT_TRUE(r);
    EXPECT_THAT(r->prompt, Not(HasSubstr("## Environment")));
    // Leaving the section out of the text is not enough: the probe programs must not be started
    // either.
    EXPECT_EQ(Runs("outside-runs"), 0);
  });
}

TEST(StagePromptShellLabelTest, PathOnlyWhenConfigured) {
  const sandbox::Shell bash{sandbox::ShellKind::kBash, "/usr/bin/bash"};
  const sandbox::Shell pwsh{sandbox::ShellKind::kPowerShell, "/opt/pwsh"};
  EXPECT_EQ(promptShellLabel("", bash), "bash");
  // A path of blanks counts as not configured, so the kind is returned although the shell has a
  // resolved path.
  EXPECT_EQ(promptShellLabel("  ", pwsh), "powershell");
  EXPECT_EQ(promptShellLabel("/opt/pwsh", pwsh), "/opt/pwsh");
}

TEST_F(StagePromptTest, MemorySetFromTheWorkspaceAndTheStateFolder) {
  Write(UserFile(), UserConfig(kPromptTestBase));
  Write(work_ + "/KESTOVAN.md",
        "Project rules.\n\n## Kestovan host checks\n- verify: make test\n- verify: make lint\n");
  // Found the same way as in the stage, from the state folder and the workspace, so the file
  // written here is the one the stage migrates.
  const memory::Store store = memory::StoreFor(state_, work_);
  // A fact written before revisions existed is migrated by the stage.
  const std::string legacy = store.Dir + "/deploy-notes.md";
  Write(legacy,
        "---\nname: deploy-notes\ndescription: How we deploy\ntype: project\n---\nUse "
        "the staging script.\n");
  OnState(Opts(), [&](buildState& st) {
    // A short known prompt makes it easy to see that the memory block is added after it and the
    // prompt itself is kept.
    memoryStage mem = buildMemoryStage(st, "BASE");
    EXPECT_TRUE(mem.prompt.starts_with("BASE\n\n")) << mem.prompt;
    EXPECT_THAT(mem.prompt, HasSubstr("Project rules."));
    EXPECT_THAT(mem.prompt, HasSubstr("deploy-notes"));
    ASSERT_EQ(mem.project_checks.size(), 2u);
    EXPECT_EQ(mem.project_checks[0].Command, "make test");
    EXPECT_EQ(mem.project_checks[1].Command, "make lint");
    EXPECT_EQ(mem.set.Store.Dir, store.Dir);
    // Read back from disk: the migration rewrites the file and does not only change the loaded
    // set.
    EXPECT_THAT(Read(legacy), HasSubstr("revision: 1"));
  });
  // A migration that succeeds is silent; only a failure gives a notice.
  EXPECT_TRUE(Notices().empty());
}

TEST_F(StagePromptTest, FailedMemoryMigrationIsANoticeAndTheStageGoesOn) {
  Write(UserFile(), UserConfig(kPromptTestBase));
  Write(work_ + "/AGENTS.md", "Still loaded.\n");
  // The project store's folder is a file: the migration cannot run.
  Write(memory::StoreFor(state_, work_).Dir, "not a folder");
  OnState(Opts(), [&](buildState& st) {
    memoryStage mem = buildMemoryStage(st, "BASE");
    EXPECT_THAT(mem.prompt, HasSubstr("Still loaded."));
  });
  std::vector<event::Event> notices = Notices();
  // Exactly one, so the failure is reported once and the rest of the stage adds no warning of its
  // own.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Text, "Memory metadata migration did not complete.");
  EXPECT_FALSE(notices[0].Detail.empty());
}

TEST_F(StagePromptTest, SkillStoresHonourDisabledNamesAndProfiles) {
  // Written with a capital on purpose: it has to disable the skill named "secret".
  Write(UserFile(), UserConfig(kPromptTestBase, "[skills]\ndisabled_skills = [\"Secret\"]\n"));
  Skill("tidy", "description: Tidies the imports\n");
  Skill("secret", "description: Not for now\n");
  Skill("ship", "description: Ships a release\nprofiles: [delivery]\n");
  auto names = [](const std::vector<skill::Skill>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.Name);
    return out;
  };
  using ::testing::Contains;
  // "ship" is limited to the delivery profile, so the two modes differ in that skill alone, while
  // "secret" stays disabled in both.
  for (std::string mode : {"balanced", "delivery"}) {
    SCOPED_TRACE(mode);
    OnState(Mode(mode), [&](buildState& st) {
      skillStage skills = buildSkillStage(st, "BASE");
      EXPECT_THAT(names(skills.enabled_list), Contains("tidy"));
      EXPECT_THAT(names(skills.enabled_list), Not(Contains("secret")));
      EXPECT_THAT(names(skills.all_list), Contains("secret"));
      // The second store has no profile set, so it lists "ship" under the balanced mode as well.
      EXPECT_THAT(names(skills.all_list), Contains("ship"));
      const bool ship = mode == "delivery";
      // The list and the index in the prompt have to agree on "ship", as the index is made from
      // this list.
      EXPECT_EQ(std::ranges::count(names(skills.enabled_list), std::string("ship")) == 1, ship);
      EXPECT_THAT(skills.prompt, HasSubstr("- tidy — Tidies the imports"));
      EXPECT_THAT(skills.prompt, Not(HasSubstr("- secret")));
      EXPECT_EQ(skills.prompt.find("- ship — Ships a release") != std::string::npos, ship);
      EXPECT_TRUE(skills.prompt.starts_with("BASE\n\n" + std::string(kPromptTestSkillHeader)));
    });
  }
}

TEST_F(StagePromptTest, SkillDiscoveryDepth) {
  // The setting is held between 1 and 5: -3 becomes 1, 9 becomes 5, 2 stays, and a missing value
  // gives 3.
  for (auto [setting, depth] : std::vector<std::pair<std::string, int>>{
           {"", 3}, {"max_depth = -3\n", 1}, {"max_depth = 9\n", 5}, {"max_depth = 2\n", 2}}) {
    SCOPED_TRACE(setting);
    Write(UserFile(), UserConfig(kPromptTestBase, "[skills]\n" + setting));
    OnState(Opts(), [&](buildState& st) { EXPECT_EQ(buildSkillStage(st, "").max_depth, depth); });
  }
}

}  // namespace
}  // namespace kestovan::boot
