/*
 * Checks the tools stage mostly on state from real builds: a test writes a user configuration,
 * OnState builds from it, and the stage then runs on the state handed to the callback. Sandbox
 * availability is normally injected, so the results don't depend on the host's bubblewrap; the one
 * test that runs a shell command asks the real host and skips itself when no sandbox can be made.
 * Tables of cases rewrite the configuration file before each build. The last test calls the
 * write-root helper directly on a hand-made configuration and needs no build.
 */
#include "boot/stage_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "boot/stage_testing.h"
#include "sandbox/confine.h"
#include "tool/builtin/workspace.h"
#include "trust/apply.h"

namespace kestovan::boot {
namespace {

namespace fs = std::filesystem;
using buildtest::StageEnvTest;
using buildtest::UserConfig;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kToolsTestBase = buildtest::kStageTestBase;

class StageToolsTest : public StageEnvTest {
 protected:
  // The stage on a host whose sandbox availability is as given.
  static toolsStage Stage(const buildState& st, bool sandbox_available = true) {
    // The lambda captures the flag by value, and the stage calls it only when the sandbox mode is
    // enforced.
    return buildToolsStage(st, {.bash_sandbox_available = [=] { return sandbox_available; }});
  }
};

TEST_F(StageToolsTest, RegistryHoldsTheBuiltinsOfTheProfileInOrder) {
  // The list of built-in tools is read directly below, before any build in this test has
  // registered them.
  tool::builtin::RegisterBuiltins();
  std::vector<std::string> every;
  for (const auto& t : tool::Builtins()) every.push_back(t->Name());
  // The balanced case compares the registry's names with this list element by element, so the list
  // has to be in the sorted order the registry reports.
  ASSERT_TRUE(std::is_sorted(every.begin(), every.end()));

  struct Case {
    std::string mode;
    std::string enabled;  // the `enabled` setting of [tools], TOML
    std::vector<std::string> want;
  };
  // Names come back sorted whatever order the setting has, and unknown ones are dropped:
  // read_file, grep, no_such_tool gives grep, read_file. In the fourth case " write_file " is
  // trimmed and merged with its duplicate, and grep falls away because the economy profile has no
  // such core tool.
  const std::vector<Case> cases = {
      {"balanced", "[]", every},
      {"delivery", "[\"read_file\", \"grep\", \"no_such_tool\"]", {"grep", "read_file"}},
      {"economy",
       "[]",
       {"bash", "bash_output", "edit_file", "kill_shell", "read_file", "wait", "write_file"}},
      {"economy", "[\" write_file \", \"grep\", \"bash\", \"write_file\"]", {"bash", "write_file"}},
      // No core economy tool named: no built-in tool at all (an empty list would mean all).
      {"economy", "[\"web_fetch\"]", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.enabled);
    // The file has to be written before OnState, which reads it during the build.
    Write(UserFile(), UserConfig(kToolsTestBase, "[tools]\nenabled = " + c.enabled + "\n"));
    Options opts = Opts();
    opts.TokenMode = c.mode;
    OnState(opts, [&](buildState& st) {
      toolsStage tools = Stage(st);
      EXPECT_EQ(tools.registry->Names(), c.want);
      // An empty result and the flag go together: web_fetch alone in the economy profile leaves no
      // names, so the flag stays false.
      EXPECT_EQ(tools.builtins_registered, !c.want.empty());
    });
  }
}

TEST_F(StageToolsTest, WriteRootsAndSessionDataGuard) {
  const std::string extra1 = tmp_ + "/extra1", extra2 = tmp_ + "/extra2";
  const std::string sessions = state_ + "/sessions";
  for (const auto& d : {extra1, extra2, sessions}) fs::create_directories(d);
  // extra1 is listed here and again in AdditionalDirs, so the expected roots show it once, in its
  // configured place ahead of extra2.
  Write(UserFile(), UserConfig(kToolsTestBase, "[sandbox]\nallow_write = [\"" + sessions +
                                                   "\", \"" + extra1 + "\"]\n"));
  const std::string session_file = sessions + "/s.jsonl";

  Options opts = Opts();
  opts.AdditionalDirs = {extra1, extra2};
  OnState(opts, [&](buildState& st) {
    toolsStage tools = Stage(st);
    // The configuration's roots, then the additional folders, each once.
    EXPECT_THAT(tools.write_roots, ElementsAre(work_, sessions, extra1, extra2));
    EXPECT_EQ(tools.sandbox.WriteRoots, tools.write_roots);
    // Check gives a true value when it refuses a path, so false here means the session file may be
    // touched.
    EXPECT_FALSE(tools.duved.Check(session_file)) << "allow_write lets the session folder in";
  });

  // OnState took its own copy of the options, so the same object, with both additional folders
  // still set, serves the second build. Those folders must now have no effect.
  opts.WorkspaceOnly = true;
  OnState(opts, [&](buildState& st) {
    toolsStage tools = Stage(st);
    EXPECT_THAT(tools.write_roots, ElementsAre(work_));
    EXPECT_EQ(tools.sandbox.WriteRoots, tools.write_roots);
    EXPECT_TRUE(tools.duved.Check(session_file)) << "no allowed roots with WorkspaceOnly";
  });
}

TEST_F(StageToolsTest, SandboxSettingsAndWarnings) {
  // A row lists the inputs first, then the expected mode, network and warning. The seventh row
  // traces the override: the configuration says off, "  enforce " is trimmed and wins, and as the
  // host has no sandbox the warning appears. The eighth does the reverse and stays quiet, since a
  // mode of off never asks the host.
  struct Case {
    std::string sandbox;  // the [sandbox] table's body
    std::optional<bool> network_override;
    std::string bash_override;
    bool available;  // bubblewrap works on the host
    std::string mode;
    bool network;
    bool warned;
  };
  // The network is on by default.
  const std::vector<Case> cases = {
      {"", std::nullopt, "", true, "enforce", true, false},
      {"", std::nullopt, "", false, "enforce", true, true},
      {"network = false\n", std::nullopt, "", true, "enforce", false, false},
      {"network = true\n", false, "", true, "enforce", false, false},
      {"network = false\n", true, "", true, "enforce", true, false},
      {"bash = \"off\"\n", std::nullopt, "", false, "off", true, false},
      {"bash = \"off\"\n", std::nullopt, "  enforce ", false, "enforce", true, true},
      {"", std::nullopt, " off ", false, "off", true, false},
      {"", std::nullopt, "   ", true, "enforce", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sandbox + "|" + c.bash_override + "|" + std::to_string(c.available));
    Write(UserFile(), UserConfig(kToolsTestBase, "[sandbox]\n" + c.sandbox));
    Options opts = Opts();
    opts.SandboxNetworkOverride = c.network_override;
    opts.SandboxBashOverride = c.bash_override;
    OnState(opts, [&](buildState& st) {
      // The front stages may already have written to this stream. Clearing it makes the exact
      // comparison below cover the stage's output alone.
      warnings_.str("");
      toolsStage tools = Stage(st, c.available);
      EXPECT_EQ(tools.sandbox.Mode, c.mode);
      EXPECT_EQ(tools.sandbox.Network, c.network);
      EXPECT_EQ(tools.sandbox.Shell, st.shell);
      EXPECT_EQ(tools.sandbox.ForbidReadRoots, tools.forbid_read_roots);
      EXPECT_EQ(warnings_.str(),
                c.warned ? std::string(kBashSandboxUnavailableWarning) + "\n" : "");
    });
  }
}

TEST_F(StageToolsTest, BashTimeout) {
  // Zero is kept as zero, while a negative value falls back to the same 120 seconds as a missing
  // setting.
  for (auto [setting, seconds] :
       std::vector<std::pair<std::string, int>>{{"", 120},
                                                {"bash_timeout_seconds = 0\n", 0},
                                                {"bash_timeout_seconds = -5\n", 120},
                                                {"bash_timeout_seconds = 7\n", 7}}) {
    SCOPED_TRACE(setting);
    Write(UserFile(), UserConfig(kToolsTestBase, "[tools]\n" + setting));
    OnState(Opts(), [&](buildState& st) {
      EXPECT_EQ(Stage(st).bash_timeout, std::chrono::seconds(seconds));
    });
  }
}

// The stage reads the configuration it is given: a project's loosening value reaches it unless
// the caller filtered the configuration for workspace trust first, as runtime assembly does.
TEST_F(StageToolsTest, LooseningProjectSettingComesThroughOnlyUnfiltered) {
  // The user file turns the network off and the project file turns it on, so the two results below
  // show which file won.
  Write(UserFile(), UserConfig(kToolsTestBase, "[sandbox]\nnetwork = false\n"));
  Write(ProjectFile(), "[sandbox]\nnetwork = true\nbash = \"off\"\n");
  OnState(Opts(), [&](buildState& st) {
    toolsStage raw = Stage(st);
    EXPECT_TRUE(raw.sandbox.Network);
    EXPECT_EQ(raw.sandbox.Mode, "off");

    // Overwrites the configuration in the state, so the unfiltered run has to come first. The
    // second run then sees the user's network = false and the default mode again.
    st.cfg = trust::ApplyWorkspaceTrust(st.cfg, st.workspace_root).config;
    toolsStage filtered = Stage(st);
    EXPECT_FALSE(filtered.sandbox.Network);
    EXPECT_EQ(filtered.sandbox.Mode, "enforce");
  });
}

// A shell command of the registered bash tool runs under bubblewrap: it writes the workspace and
// cannot write outside it.
TEST_F(StageToolsTest, ShellToolRunsUnderBubblewrap) {
  if (!sandbox::HostBwrap()) GTEST_SKIP() << "bubblewrap cannot create a sandbox on this host";
  const std::string outside = tmp_ + "/outside";
  fs::create_directories(outside);
  // Must come before the builds, because the state's shell is chosen while the front stages run.
  SetPath("/usr/bin:/bin");  // the shell is looked up on PATH
  Write(UserFile(), UserConfig(kToolsTestBase));
  // Builds, runs one command and returns its output. A failed ASSERT leaves only the inner
  // callback, so the output stays empty and the caller's HasSubstr check fails as well.
  auto run = [&](Options opts, const std::string& tag) {
    std::string out;
    OnState(opts, [&](buildState& st) {
      // Calls the stage without a host hook, unlike the other tests, so the real bubblewrap check
      // applies.
      toolsStage tools = buildToolsStage(st);
      tool::ToolPtr bash = tools.registry->Get("bash");
      ASSERT_NE(bash, nullptr);
      // The first touch must succeed before either word is printed, so CONFINED proves both that
      // the workspace was writable and that the outside write failed. Empty output would mean that
      // the workspace write itself was refused.
      base::Json args = {{"command", "touch '" + work_ + "/" + tag + "' && (touch '" + outside +
                                         "/" + tag +
                                         "' 2>/dev/null && echo ESCAPED || "
                                         "echo CONFINED)"}};
      auto r = bash->Execute(base::Background(), args.dump());
      ASSERT_TRUE(r) << r.error().Message();
      out = *r;
    });
    return out;
  };

  // The tag names the file in both folders. Using a different one for each run keeps files left by
  // the first from satisfying the checks of the second.
  EXPECT_THAT(run(Opts(), "confined"), HasSubstr("CONFINED"));
  EXPECT_TRUE(fs::exists(work_ + "/confined"));
  // Looks at the disk from outside the sandbox, so the result doesn't rest on the command's own
  // report.
  EXPECT_FALSE(fs::exists(outside + "/confined"));

  // With the sandbox off the same command writes outside.
  Options off = Opts();
  off.SandboxBashOverride = "off";
  EXPECT_THAT(run(off, "free"), HasSubstr("ESCAPED"));
  EXPECT_TRUE(fs::exists(outside + "/free"));
}

TEST(StageToolsWriteRootsTest, MergedWithoutDuplicates) {
  config::Config cfg;
  // The trailing slash makes /srv/a/ a second spelling of /srv/a; only the first spelling may
  // survive.
  cfg.sandbox.allow_write = {"/srv/a", "/srv/a/", "/srv/b"};
  EXPECT_THAT(toolsWriteRoots(cfg, "/w", {"/srv/b", "/w", "/srv/c"}, false),
              ElementsAre("/w", "/srv/a", "/srv/b", "/srv/c"));
  EXPECT_THAT(toolsWriteRoots(cfg, "/w", {"/srv/c"}, true), ElementsAre("/w"));
  // A configured workspace_root takes the place of the root argument, so /w is missing from the
  // result instead of being listed beside /elsewhere.
  cfg.sandbox.workspace_root = "/elsewhere";
  EXPECT_THAT(toolsWriteRoots(cfg, "/w", {}, false), ElementsAre("/elsewhere", "/srv/a", "/srv/b"));
  EXPECT_THAT(toolsWriteRoots(config::Config{}, "/w", {}, false), ElementsAre("/w"));
}

}  // namespace
}  // namespace kestovan::boot
