/*
 * Runs the process entry with a shell runner that keeps the options it receives and opens no
 * window, so a test can read what the shell was handed. Saved window and zoom files are written
 * before the run, because the entry loads them while it builds the options. The ask-pass tests
 * check that this mode ends the run early and that the helper passes on a broker's answer. The
 * restart test needs real processes: a child restarts itself, and a marker file carries the state
 * from the first run to the second.
 */
#include "desktop/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>
#include <thread>

#include "base/env.h"
#include "desktop/app.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "desktop/remote_askpass.h"
#include "desktop/services.h"
#include "testsupport/child.h"

namespace kestovan::desktop::testing {
namespace {

using EntryTest = AppTest;

// Runs RunDesktop with a shell runner that keeps the options it was given.
struct Captured {
  // Stays empty when the runner was not called, which is how the ask-pass test sees that the entry
  // returned early.
  std::optional<ShellOptions> options;
  int code = -1;
};

// The runner returns shellErr at once, so RunDesktop closes the bridge and picks its exit code
// within this call. The default, an empty error, stands for a shell that ran and ended normally.
Captured runEntry(const std::vector<std::string>& args, base::Error shellErr = {}) {
  Captured c;
  AssetHandler bundle = [](const AssetRequest&, AssetResponse& res) { res.body = "bundle"; };
  c.code = RunDesktop(
      args,
      [&](ShellOptions o) {
        // Moved out so the options outlive the run. The hooks hold the App by shared pointer, so
        // it is still there when a test looks at it afterwards.
        c.options = std::move(o);
        return shellErr;
      },
      bundle);
  return c;
}

TEST_F(EntryTest, OptionsCarryTheWindowTheHooksAndTheChain) {
  // Both sides are above the 760 by 480 minimum, so they must arrive unchanged.
  Write(WindowFile(), R"({"width":1000,"height":800,"x":0,"y":0})");
  Write(ZoomFile(), R"({"zoomFactor":1.5})");
  Captured c = runEntry({"launch", "--detach"});
  EXPECT_EQ(c.code, 0);
  ASSERT_TRUE(c.options);
  const ShellOptions& o = *c.options;
  EXPECT_EQ(o.title, "Kestovan");
  EXPECT_EQ(o.programName, "Kestovan");
  EXPECT_EQ(o.width, 1000);
  EXPECT_EQ(o.height, 800);
  EXPECT_EQ(o.minWidth, 760);
  EXPECT_EQ(o.minHeight, 480);
  EXPECT_TRUE(o.frameless);
  EXPECT_TRUE(o.startHidden);
  EXPECT_TRUE(o.fileDrop);
  EXPECT_EQ(o.background.r, 26);
  EXPECT_EQ(o.background.g, 26);
  EXPECT_EQ(o.background.b, 46);
  EXPECT_EQ(o.background.a, 255);
  EXPECT_EQ(o.zoomFactor, 1.5);
  EXPECT_TRUE(o.onStartup && o.onDomReady && o.onBeforeClose && o.onShutdown);
  ASSERT_TRUE(o.app);
  EXPECT_THAT(o.app->processArgs, ::testing::ElementsAre("launch", "--detach"));
  ASSERT_TRUE(o.bridge);
  // The App's operations are declared on the bridge.
  Bridge declared;
  // Binding the same App to a second bridge yields the expected names, so no list of operations
  // has to be kept up to date here.
  o.app->BindOperations(declared);
  EXPECT_EQ(o.bridge->Names(), declared.Names());
  ASSERT_TRUE(o.assets);
  AssetResponse res;
  // The request enters at the first middleware; the body "bundle" shows that all four passed it on
  // to the last handler.
  o.assets({"GET", "/", "", {}}, res);
  EXPECT_EQ(res.body, "bundle");
  EXPECT_TRUE(o.logger);
}

TEST_F(EntryTest, SavedSizeBelowTheMinimumOrInvalidGivesWayToTheDefaults) {
  // A valid record, but each side is below the window's minimum and is raised by itself: 500
  // becomes 760 and 400 becomes 480.
  Write(WindowFile(), R"({"width":500,"height":400,"x":0,"y":0})");
  Captured small = runEntry({});
  ASSERT_TRUE(small.options);
  EXPECT_EQ(small.options->width, 760);
  EXPECT_EQ(small.options->height, 480);

  // One bad side rejects the whole record: 399 is just under the valid width of 400, so the good
  // height of 900 is dropped too and 720 is used.
  Write(WindowFile(), R"({"width":399,"height":900})");
  // A rejected zoom is replaced by 1.0, not cut down to the nearest accepted value.
  Write(ZoomFile(), R"({"zoomFactor":3})");
  Captured invalid = runEntry({});
  ASSERT_TRUE(invalid.options);
  EXPECT_EQ(invalid.options->width, 1240);
  EXPECT_EQ(invalid.options->height, 720);
  EXPECT_EQ(invalid.options->zoomFactor, 1.0);
}

TEST_F(EntryTest, ShellThatCannotStartPrintsTheErrorAndFails) {
  ::testing::internal::CaptureStderr();
  Captured c = runEntry({}, base::NewError("no display"));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.code, 1);
  // A search and not an equality, since other start-up code may write to stderr during the same
  // run.
  EXPECT_NE(err.find("Error: no display\n"), std::string::npos) << err;
}

TEST_F(EntryTest, AskPassModeEndsBeforeAnythingStarts) {
  base::env::ScopedOverride helper(
      std::map<std::string, std::string>{{"KESTOVAN_REMOTE_ASKPASS", "1"}});
  Captured c = runEntry({"Password for host:"});
  // The code is the helper's own, which RunDesktop returns before it creates the App.
  EXPECT_EQ(c.code, 1);
  EXPECT_FALSE(c.options);
}

// The helper the desktop entry runs asks the broker of its environment and prints its answer:
// the system ssh client reads it from there.
TEST_F(EntryTest, AskPassModeAnswersThroughTheBroker) {
  auto broker = StartRemoteAskPassBroker(
      base::Background(), std::chrono::seconds(60),
      [](const base::Context&, const RemoteAskPassPrompt& p) -> base::Result<RemoteAskPassAnswer> {
        // Only the host key question is granted; a password prompt falls through to the refusal,
        // which the second half of the test relies on.
        if (p.Kind == kAskPassHostKeyConfirm) return RemoteAskPassAnswer{true, "yes"};
        return RemoteAskPassAnswer{false, ""};
      });
  ASSERT_TRUE(broker) << broker.error().Message();
  auto entries = (*broker)->SSHEnvironment("/helper");
  ASSERT_TRUE(entries) << entries.error().Message();
  std::map<std::string, std::string, std::less<>> env;
  // Splits at the first "=", so a value may hold more of them: "A=b=c" gives the name A and the
  // value "b=c".
  for (const std::string& e : *entries) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
  // Holds env by reference, so the map has to outlive both helper calls.
  const EnvLookup lookup = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
  };

  std::ostringstream out;
  const AskPassResult confirmed = RunRemoteAskPassHelper(
      base::Background(), {"Are you sure you want to continue connecting (yes/no/[fingerprint])? "},
      lookup, out);
  EXPECT_TRUE(confirmed.handled);
  EXPECT_EQ(confirmed.code, 0);
  EXPECT_EQ(out.str(), "yes\n");

  // A refused question fails the helper and prints nothing.
  std::ostringstream refusedOut;
  const AskPassResult refused =
      RunRemoteAskPassHelper(base::Background(), {"root@box's password: "}, lookup, refusedOut);
  EXPECT_TRUE(refused.handled);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refusedOut.str(), "");
  (*broker)->Close();
}

// The restarted program is this test program again in the same child role, with the same
// arguments: the first run restarts, the second records that it ran.
KESTOVAN_TEST_CHILD(restart_app) {
  // The marker's existence tells the two runs apart: absent in the first, present in the restarted
  // one.
  const std::string marker = args.at(0);
  if (std::filesystem::exists(marker)) {
    std::ofstream(marker, std::ios::app) << "restarted:";
    // Each temporary stream is closed at the end of its statement, so the pieces reach the file in
    // order.
    for (const auto& a : args) std::ofstream(marker, std::ios::app) << a << ";";
    return 0;
  }
  std::ofstream(marker) << "first\n";
  auto app = NewApp();
  // The role switch is not part of args, so it is put back in front; without it the restarted
  // program would not enter this role.
  app->processArgs = {"--kestovan-test-child=restart_app"};
  app->processArgs.insert(app->processArgs.end(), args.begin(), args.end());
  base::Error err = app->RestartApplication();
  // Reached only when the restart call returns; code 3 then differs from the 0 the parent expects.
  std::ofstream(marker, std::ios::app) << "restart failed: " << err.Message() << "\n";
  return 3;
}

TEST_F(EntryTest, RestartStartsTheSameProgramWithTheSameArgumentsAndEndsWithZero) {
  std::string marker = tmp_ + "/restart-marker";
  // The space in the second argument shows that arguments are handed over whole and not split
  // again.
  pid_t pid = testsupport::SpawnChild("restart_app", {marker, "extra arg"});
  ASSERT_GT(pid, 0);
  EXPECT_EQ(testsupport::WaitChild(pid), 0);
  std::string text;
  // The restarted program may still be writing after the awaited child has ended, so the marker is
  // polled for its last piece, for about ten seconds (1000 times 10 ms).
  for (int i = 0; i < 1000 && text.find("extra arg;") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    text = Read(marker);
  }
  // Comparing the whole text also rules out a "restart failed" line or a second restart.
  EXPECT_EQ(text, "first\nrestarted:" + marker + ";extra arg;");
}

}  // namespace
}  // namespace kestovan::desktop::testing
