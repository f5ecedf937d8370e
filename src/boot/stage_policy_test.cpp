/*
 * Checks the permission, hook and subagent stages against real configuration files in a temporary
 * environment. Most tests write the user's or the project's files, run a build up to the point
 * where its state exists, and call a stage inside the callback. Notices and files are compared
 * after the callback returns. The trust tests build twice over the same files, before and after
 * the workspace is trusted, so that trust is the one thing that changes. The subagent limits need
 * no build and are tested on plain configuration values.
 */
#include "boot/stage_policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/interfaces.h"
#include "boot/build_testing.h"
#include "boot/remember.h"
#include "permission/rule.h"
#include "trust/apply.h"
#include "trust/trust.h"

namespace kestovan::boot {
namespace {

using buildtest::BuildEnvTest;
using buildtest::UserConfig;

// Renders rules in their configuration form, so that a whole list, with its order, can be compared
// to plain strings.
std::vector<std::string> policyRuleTexts(const std::vector<permission::Rule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(permission::ruleConfigString(r));
  return out;
}

class StagePolicyTest : public BuildEnvTest {
 protected:
  // Runs the front stages over the temp files, filters the configuration by workspace trust as
  // the build does, and hands the state to fn.
  void WithState(Options opts, const std::function<void(buildState&)>& fn) {
    base::Error err = BuildCapturing(std::move(opts), {}, [&](buildState& st) {
      // The stages do not filter by trust themselves, so the filter has to run before fn; without
      // it an untrusted project's loosening rules would reach the policy.
      st.cfg = trust::ApplyWorkspaceTrust(std::move(st.cfg), st.workspace_root).config;
      fn(st);
    });
    // A failed ASSERT here leaves only this helper, not the test that called it.
    ASSERT_FALSE(err) << err.Message();
  }
};

// Each list mixes entries that should survive with one that should not: "(x)" and "(git push)"
// name no tool before the parenthesis, and "git log" is both configured and remembered.
TEST_F(StagePolicyTest, PolicyFromConfigurationOptionsAndRememberedRules) {
  Write(UserFile(), UserConfig("http://127.0.0.1:1/v1",
                               "[permissions]\n"
                               "mode = \"allow\"\n"
                               "allow = [\"read_file\", \"(x)\"]\n"
                               "deny = [\"bash(rm *)\"]\n"
                               "allow_dynamic_bash = true\n\n"
                               "[agent]\n"
                               "plan_mode_read_only_commands = [\"git log\"]\n"));
  ASSERT_TRUE(rememberPermissionRule(work_, "grep").Saved);
  ASSERT_TRUE(rememberPlanModeReadOnlyCommand(work_, "gh pr view").Saved);
  ASSERT_TRUE(rememberPlanModeReadOnlyCommand(work_, "git log").Saved);  // not listed twice
  // Taken after the remember calls, so the comparison at the end covers the policy stage and
  // nothing before it.
  const std::string user_before = Read(UserFile());

  Options opts = Opts();
  opts.MaxSteps = -4;
  opts.PermissionAllow = {"bash(git status)", "(git push)"};
  WithState(std::move(opts), [&](buildState& st) {
    policyStage ps = stagePolicy(st);
    EXPECT_EQ(ps.max_steps, 0);
    EXPECT_EQ(ps.policy.Mode, permission::Decision::kAllow);
    EXPECT_TRUE(ps.policy.AllowDynamicBash);
    // The configured rule comes first and the remembered one after it; "(x)" is gone.
    EXPECT_EQ(policyRuleTexts(ps.policy.Allow), (std::vector<std::string>{"read_file", "grep"}));
    EXPECT_EQ(policyRuleTexts(ps.policy.SessionAllow),
              (std::vector<std::string>{"bash(git status)"}));
    EXPECT_EQ(policyRuleTexts(ps.policy.Deny), (std::vector<std::string>{"bash(rm *)"}));
    EXPECT_EQ(ps.policy.WorkDir, work_);
    // "git log" keeps its configured first place, and the remembered copy adds nothing.
    EXPECT_EQ(ps.plan_mode_read_only_commands, (std::vector<std::string>{"git log", "gh pr view"}));
    // The deny rule "bash(rm *)" matches this command and wins although the mode is allow.
    EXPECT_EQ(ps.policy.Decide("bash", false, R"({"command":"rm -rf x"})"),
              permission::Decision::kDeny);
  });
  // Session rules are never written anywhere.
  EXPECT_EQ(Read(UserFile()), user_before);
  EXPECT_FALSE(std::filesystem::exists(ProjectFile()));
}

TEST_F(StagePolicyTest, UntrustedWorkspaceLooseningIsIgnoredRememberedRulesStay) {
  Write(UserFile(), UserConfig("http://127.0.0.1:1/v1"));
  Write(ProjectFile(),
        "[permissions]\nmode = \"allow\"\nallow = [\"bash\"]\ndeny = [\"write_file\"]\n\n"
        "[agent]\nplan_mode_read_only_commands = [\"make\"]\n");
  ASSERT_TRUE(rememberPermissionRule(work_, "grep").Saved);

  WithState(Opts(), [&](buildState& st) {
    policyStage ps = stagePolicy(st);
    // The project's "allow" mode was filtered out, which leaves the asking default.
    EXPECT_EQ(ps.policy.Mode, permission::Decision::kAsk);
    EXPECT_EQ(policyRuleTexts(ps.policy.Allow), (std::vector<std::string>{"grep"}));
    // Tightening rules of the project apply untrusted too.
    EXPECT_EQ(policyRuleTexts(ps.policy.Deny), (std::vector<std::string>{"write_file"}));
    EXPECT_TRUE(ps.plan_mode_read_only_commands.empty());
  });

  // Trust returns an error value, so false means that the workspace is now trusted.
  ASSERT_FALSE(trust::Trust(base::Background(), work_));
  WithState(Opts(), [&](buildState& st) {
    policyStage ps = stagePolicy(st);
    EXPECT_EQ(ps.policy.Mode, permission::Decision::kAllow);
    // With trust given, the project's rule joins the configured list, still ahead of the
    // remembered one.
    EXPECT_EQ(policyRuleTexts(ps.policy.Allow), (std::vector<std::string>{"bash", "grep"}));
    EXPECT_EQ(ps.plan_mode_read_only_commands, (std::vector<std::string>{"make"}));
  });
}

TEST_F(StagePolicyTest, BrokenRememberedFileGivesAWarnNoticeAndTheConfiguredPolicy) {
  Write(UserFile(),
        UserConfig("http://127.0.0.1:1/v1", "[permissions]\nallow = [\"read_file\"]\n"));
  // The text is not valid JSON, so loading the remembered rules gives an error instead of an empty
  // list.
  Write(rememberedPermissionsPath(work_), "{not json");
  WithState(Opts(), [&](buildState& st) {
    policyStage ps = stagePolicy(st);
    EXPECT_EQ(policyRuleTexts(ps.policy.Allow), (std::vector<std::string>{"read_file"}));
    // The gate is made on the failing path too, from the configured rules alone.
    ASSERT_NE(ps.headless_gate, nullptr);
  });
  bool warned = false;
  for (const auto& e : Notices()) {
    if (e.Text == "Remembered permission rules were ignored.") {
      // The detail has to name the file, so that the user can find what to repair.
      warned = e.Level == event::Level::Warn &&
               e.Detail.find(rememberedPermissionsPath(work_)) != std::string::npos;
    }
  }
  EXPECT_TRUE(warned);
}

// Starts from a policy that allows by mode, so a refusal can only come from the headless mode
// under test.
TEST_F(StagePolicyTest, HeadlessGateTakesTheOptionsMode) {
  Write(UserFile(), UserConfig("http://127.0.0.1:1/v1", "[permissions]\nmode = \"allow\"\n"));
  const std::string args = R"({"path":"notes.txt","content":"x"})";
  struct Case {
    std::string mode;
    bool allowed;
  };
  // A blank mode keeps the policy's own default (allow here); "dontAsk" denies; "ask" refuses.
  for (const Case& c : std::vector<Case>{
           {"", true}, {"auto", true}, {"dontAsk", false}, {"ask", false}, {"yolo", true}}) {
    Options opts = Opts();
    opts.HeadlessApprovalMode = c.mode;
    WithState(std::move(opts), [&](buildState& st) {
      policyStage ps = stagePolicy(st);
      auto r = ps.headless_gate->Check(base::Background(), "write_file", args, false);
      EXPECT_EQ(r.allowed, c.allowed) << "mode " << c.mode << ": " << r.reason;
      // The controller can change the mode later, in place.
      ps.headless_gate->Update("dontAsk");
      // Holds also for the modes that allowed the same call a moment ago, which shows that the
      // gate itself changed and not a copy of it.
      EXPECT_FALSE(ps.headless_gate->Check(base::Background(), "write_file", args, false).allowed);
    });
    // The loop builds several times within one fixture, so the capture and a controller, if there
    // is one, are closed before the next round.
    capture_.Close();
    if (ctl_) ctl_->Close();
    ctl_.reset();
  }
}

TEST_F(StagePolicyTest, HooksFromSettingsFilesFollowTrust) {
  // The hooks run real shells: the test environment gets the process's PATH back.
  if (const char* path = std::getenv("PATH")) base::env::Set("PATH", path);
  Write(UserFile(), UserConfig("http://127.0.0.1:1/v1"));
  // Exit code 2 of this hook blocks the tool call, and its stderr text becomes the reason.
  Write(
      work_ + "/.kestovan/settings.json",
      R"({"hooks": {"PreToolUse": [{"match": "bash", "command": "echo project-block >&2; exit 2"}]}})");
  // Exit code 1 does not block; the stderr text is only reported, as a notice.
  Write(home_ + "/settings.json",
        R"({"hooks": {"PostToolUse": [{"command": "echo global-said >&2; exit 1"}]}})");

  // Puts the scope before the command, so one comparison shows both which file a hook came from
  // and what it runs.
  auto commands = [](const hook::Runner& r) {
    std::vector<std::string> out;
    for (const auto& h : r.Hooks()) out.push_back(h.scope + ":" + h.Command);
    return out;
  };

  WithState(Opts(), [&](buildState& st) {
    auto runner = stageHooks(st, trust::Trusted(st.workspace_root));
    EXPECT_EQ(commands(*runner), (std::vector<std::string>{"global:echo global-said >&2; exit 1"}));
    // The same bash call is blocked further down once the project hook is loaded; here only the
    // global hook exists, and it is for another event.
    auto [blocked, reason] = runner->PreToolUse(base::Background(), "bash", R"({"command":"ls"})");
    EXPECT_FALSE(blocked);
  });

  ASSERT_FALSE(trust::Trust(base::Background(), work_));
  WithState(Opts(), [&](buildState& st) {
    auto runner = stageHooks(st, trust::Trusted(st.workspace_root));
    ASSERT_EQ(runner->Hooks().size(), 2u);
    // The project's hooks stand before the global ones in the runner's list.
    EXPECT_EQ(runner->Hooks()[0].scope, "project");
    // A real hook process, run in the workspace root.
    auto [blocked, reason] = runner->PreToolUse(base::Background(), "bash", R"({"command":"ls"})");
    EXPECT_TRUE(blocked);
    EXPECT_NE(reason.find("project-block"), std::string::npos) << reason;
    // A hook's report reaches the runtime's sink as a warn notice.
    runner->PostToolUse(base::Background(), "read_file", R"({"path":"a"})", "out");
    // The notices are read after the build, so hooks still running have to finish first, or the
    // report could be missed.
    runner->WaitAsync();
  });
  bool reported = false;
  for (const auto& e : Notices()) {
    if (e.Level == event::Level::Warn && e.Text.find("global-said") != std::string::npos) {
      reported = true;
    }
  }
  EXPECT_TRUE(reported);
}

TEST_F(StagePolicyTest, SubagentStoreForTheSessionFolder) {
  Write(UserFile(), UserConfig("http://127.0.0.1:1/v1"));
  subagentStoreMaker make = [](std::string_view dir) -> base::Result<agent::SubagentStorePtr> {
    // Success with a null store, which is different from an error: the stage must pass it on
    // without setting a checker.
    if (dir.empty()) return agent::SubagentStorePtr();
    return agent::NewSubagentStore(std::string(dir) + "/subagents");
  };
  WithState(Opts(), [&](buildState& st) {
    auto store = stageSubagentStore(st, make);
    ASSERT_TRUE(store);
    ASSERT_NE(*store, nullptr);
    EXPECT_EQ((*store)->Folder(), state_ + "/sessions/subagents");
    EXPECT_FALSE((*store)->parentDestroying("s1"));
    // The session is destroyed after the store was made, so the changed answer shows that the
    // checker asks the live job manager on each call. "s2" stays unaffected.
    st.jobs->DestroySession("s1");
    EXPECT_TRUE((*store)->parentDestroying("s1"));
    EXPECT_FALSE((*store)->parentDestroying("s2"));

    // The maker's error passes unchanged.
    auto failed =
        stageSubagentStore(st, [](std::string_view) -> base::Result<agent::SubagentStorePtr> {
          return base::Fail(base::NewError("cleanup stale subagents: disk gone"));
        });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "cleanup stale subagents: disk gone");

    // A blank session folder: no store, no error.
    buildState blank;
    // The job manager is set, so the null store alone is what keeps the checker from being
    // installed.
    blank.jobs = st.jobs;
    auto none = stageSubagentStore(blank, make);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
  });
}

TEST(SubagentLimitsTest, LimitsAndDefaultsFromAgentTable) {
  struct Case {
    int64_t concurrency, writers, depth;
    agent::SchedulerLimits limits;
    int max_depth;
  };
  // Concurrency that is not positive becomes 6 and 100 is cut to 32; writers that are not positive
  // become 3 and are cut to the concurrency. So {0, 10} gives {6, 6}, and {8, 50} gives {8, 8}.
  for (const Case& c : std::vector<Case>{
           {0, 10, 0, {6, 6}, 1},
           {100, 0, 3, {32, 3}, 3},
           {-1, -1, -5, {6, 3}, 1},
           {8, 50, 1, {8, 8}, 1},
           {2, 1, 7, {2, 1}, 7},
       }) {
    config::Config cfg;
    cfg.agent.max_subagent_concurrency = c.concurrency;
    cfg.agent.max_parallel_writers = c.writers;
    cfg.agent.max_subagent_depth = c.depth;
    auto s = stageSubagentLimits(cfg);
    EXPECT_EQ(s.scheduler->Limits(), c.limits) << c.concurrency << "/" << c.writers;
    EXPECT_EQ(s.max_depth, c.max_depth);
  }

  config::Config cfg;
  // The blank "task" entry falls through to subagent_model, and the "explore" entry plays no part.
  cfg.agent.subagent_models = {{"task", "  "}, {"explore", "x/y"}};
  cfg.agent.subagent_model = "  local/m2 ";
  // Here the "task" entry has text, so it wins over the general "low" and is trimmed to "high".
  cfg.agent.subagent_efforts = {{"task", " high "}};
  cfg.agent.subagent_effort = "low";
  auto s = stageSubagentLimits(cfg);
  EXPECT_EQ(s.task_model, "local/m2");
  EXPECT_EQ(s.task_effort, "high");
  EXPECT_EQ(stageSubagentLimits(config::Config()).task_model, "");
}

}  // namespace
}  // namespace kestovan::boot
