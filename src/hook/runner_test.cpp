#include "hook/runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "testsupport/temp_dir.h"

namespace kestovan::hook {
namespace {

std::string runnerReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

ResolvedHook runnerHook(std::string_view event, std::string command, std::string scope = "project",
                        std::string format = "") {
  ResolvedHook h;
  h.event = std::string(event);
  h.scope = std::move(scope);
  h.Command = std::move(command);
  h.PayloadFormat = std::move(format);
  return h;
}

// Collects the report lines.
struct RunnerReports {
  std::mutex mu;
  std::vector<std::string> lines;
  Notify notify() {
    return [this](const std::string& line) {
      std::lock_guard lock(mu);
      lines.push_back(line);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<Runner> makeRunner(std::vector<ResolvedHook> hooks, bool trusted = false) {
    return NewRunner(std::move(hooks), dir_.path(), nullptr, reports_.notify(), trusted);
  }
  testsupport::TempDir dir_{"hook-runner-"};
  RunnerReports reports_;
};

TEST_F(RunnerTest, WithoutHooksEveryPointGivesItsEmptyResult) {
  std::atomic<int> spawned = 0;
  Runner r(
      {}, dir_.path(),
      [&spawned](const base::Context&, const SpawnInput&) {
        ++spawned;
        return SpawnResult{};
      },
      reports_.notify());
  const auto ctx = base::Background();
  EXPECT_FALSE(r.Enabled());
  EXPECT_EQ(r.PreToolUse(ctx, "bash", "{}"), std::pair(false, std::string()));
  EXPECT_EQ(r.PermissionRequest(ctx, "bash", "s", "{}").first, std::nullopt);
  EXPECT_TRUE(r.SessionStart(ctx).empty());
  EXPECT_EQ(r.PostLLMCall(ctx, "thinking", 1), "thinking");
  EXPECT_EQ(r.PreCompact(ctx, "auto"), "");
  EXPECT_EQ(r.PromptSubmit(ctx, "p", 1), std::pair(false, std::string()));
  r.StopResult(ctx, "a", 1, base::Canceled);
  EXPECT_EQ(spawned, 0);
  EXPECT_TRUE(reports_.take().empty());
}

TEST_F(RunnerTest, BlockedToolCallCarriesTheReportLine) {
  auto r = makeRunner({runnerHook(EventPreToolUse, "echo denied >&2; exit 2")});
  auto [blocked, reason] = r->PreToolUse(base::Background(), "bash", R"({"command":"ls"})");
  EXPECT_TRUE(blocked);
  EXPECT_EQ(reason, "hook [project/PreToolUse] echo denied >&2; exit 2 — block: denied");
  EXPECT_EQ(reports_.take(), std::vector<std::string>{reason});
}

TEST_F(RunnerTest, FormatOutcome) {
  Outcome o;
  o.Hook = runnerHook(EventStop, std::string(10, 'x'), "global");
  // 70 characters, two bytes each past the first ten.
  for (int i = 0; i < 60; ++i) o.Hook.Command += "é";
  o.decision = DecisionWarn;
  o.Truncated = true;
  o.Stdout = " out ";
  std::string want = "hook [global/Stop] " + std::string(10, 'x');
  for (int i = 0; i < 50; ++i) want += "é";
  EXPECT_EQ(FormatOutcome(o), want + "… — warn (output truncated): out");

  Outcome ctx;
  ctx.Hook = runnerHook(EventSessionStart, "", "plugin");
  ctx.Hook.ContextFile = "/p/ctx.md";
  ctx.decision = DecisionError;
  ctx.Stdout = "ignored";
  ctx.Stderr = "no such file";
  EXPECT_EQ(FormatOutcome(ctx),
            "hook [plugin/SessionStart] context:/p/ctx.md — error: no such file");
}

TEST_F(RunnerTest, FailedToolCallReachesFailureHooksThenNativePostToolUseHooks) {
  const std::string log = dir_ / "log";
  auto r = makeRunner({
      runnerHook(EventPostToolUse, "echo native; cat >> '" + log + "'"),
      runnerHook(EventPostToolUse, "echo claude >> '" + log + "'", "project", "claude"),
      runnerHook(EventPostToolUseFailure, "echo failure >> '" + log + "'"),
  });
  r->PostToolUseFailure(base::Background(), "bash", R"({"command":"false"})", "out",
                        base::Canceled);
  const std::string got = runnerReadFile(log);
  ASSERT_TRUE(got.starts_with("failure\n{")) << got;
  auto payload = base::ParseJson(got.substr(std::string("failure\n").size()));
  ASSERT_TRUE(payload) << got;
  EXPECT_EQ((*payload)["event"], "PostToolUse");
  EXPECT_EQ((*payload)["error"], base::Canceled.Message());
  EXPECT_EQ((*payload)["isInterrupt"], true);
  EXPECT_EQ((*payload)["toolResult"], "out");
}

TEST_F(RunnerTest, FailedTurnReachesStopFailureThenNativeStopHooks) {
  const std::string log = dir_ / "log";
  auto r = makeRunner({
      runnerHook(EventStop, "cat >> '" + log + "'"),
      runnerHook(EventStop, "echo claude-stop >> '" + log + "'", "global", "claude"),
      runnerHook(EventStopFailure, "cat >> '" + log + "'"),
  });
  r->SetSessionID("s-1");
  r->StopResult(base::Background(), "last words", 4, base::Canceled);
  std::istringstream lines(runnerReadFile(log));
  std::string first, second, rest;
  std::getline(lines, first);
  std::getline(lines, second);
  std::getline(lines, rest, '\0');
  auto failure = base::ParseJson(first);
  auto stop = base::ParseJson(second);
  ASSERT_TRUE(failure && stop) << first << "\n" << second;
  EXPECT_EQ((*failure)["event"], "StopFailure");
  EXPECT_EQ((*failure)["isInterrupt"], true);
  EXPECT_EQ((*failure)["sessionId"], "s-1");
  EXPECT_EQ((*stop)["event"], "Stop");
  EXPECT_EQ((*stop)["lastAssistantText"], "last words");
  EXPECT_EQ((*stop)["turn"], 4);
  EXPECT_EQ(rest, "");

  // Without an error only the Stop hooks run, Claude-format ones included.
  std::remove(log.c_str());
  r->StopResult(base::Background(), "fine", 5, base::Error());
  EXPECT_NE(runnerReadFile(log).find("claude-stop"), std::string::npos);
}

TEST_F(RunnerTest, TextResults) {
  auto r = makeRunner({
      runnerHook(EventPostLLMCall, "echo first; exit 1"),
      runnerHook(EventPostLLMCall, "echo ' second '"),
      runnerHook(EventPreCompact, "echo keep this; exit 1"),
      runnerHook(EventPreCompact, "true"),
      runnerHook(EventPreCompact, "echo and this"),
      runnerHook(EventSessionStart, "echo '  plain context '"),
      runnerHook(EventSessionStart, "echo '{broken'"),
      runnerHook(EventSessionStart,
                 R"(echo '{"hookSpecificOutput":{"additionalContext":"json context"}}')"),
  });
  const auto ctx = base::Background();
  EXPECT_TRUE(r->HasPostLLMCall());
  EXPECT_EQ(r->PostLLMCall(ctx, "reasoning", 1), "second");
  EXPECT_EQ(r->PreCompact(ctx, "manual"), "keep this\nand this");
  auto lines = reports_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hook [project/PostLLMCall] echo first; exit 1 — warn: first");

  EXPECT_EQ(r->SessionStart(ctx), (std::vector<std::string>{"plain context", "json context"}));
  lines = reports_.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(
      lines[0].starts_with("hook [project/SessionStart] echo '{broken' — warn: hook "
                           "SessionStart returned invalid JSON stdout: "))
      << lines[0];
}

TEST_F(RunnerTest, PermissionRequestDecisions) {
  const char* allow = R"(echo '{"hookSpecificOutput":{"decision":{"behavior":"allow"}}}')";
  struct Case {
    const char* name;
    ResolvedHook hook;
    bool trusted;
    std::optional<bool> want;
  };
  const Case cases[] = {
      {"native exit 2 only warns", runnerHook(EventPermissionRequest, "exit 2"), false,
       std::nullopt},
      {"claude exit 2 denies", runnerHook(EventPermissionRequest, "exit 2", "global", "claude"),
       false, false},
      {"global allow", runnerHook(EventPermissionRequest, allow, "global", "claude"), false, true},
      {"plugin allow", runnerHook(EventPermissionRequest, allow, "plugin", "claude"), false, true},
      {"untrusted project allow", runnerHook(EventPermissionRequest, allow, "project", "claude"),
       false, std::nullopt},
      {"trusted project allow", runnerHook(EventPermissionRequest, allow, "project", "claude"),
       true, true},
      {"native allow answer", runnerHook(EventPermissionRequest, allow, "global"), false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = makeRunner({c.hook}, c.trusted);
    auto [decision, reason] = r->PermissionRequest(base::Background(), "bash", "run ls", "{}");
    EXPECT_EQ(decision, c.want) << c.name;
  }
  auto lines = reports_.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with("— warn")) << lines[0];
}

TEST_F(RunnerTest, AsynchronousHooksFinishAfterTheRunnerReturns) {
  const std::string done = dir_ / "done";
  ResolvedHook h = runnerHook(EventNotification, "sleep 0.2; cat > '" + done + "'", "plugin");
  h.Async = true;
  auto r = makeRunner({h});
  r->Notification(base::Background(), "needs you", " permission_prompt ");
  EXPECT_TRUE(reports_.take().empty());
  r->WaitAsync();
  auto payload = base::ParseJson(runnerReadFile(done));
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["message"], "needs you");
  EXPECT_EQ((*payload)["notificationType"], "permission_prompt");
}

TEST_F(RunnerTest, HooksLoadedFromSettingsFiles) {
  // A project and a global settings file; project hooks run only in a trusted workspace.
  std::filesystem::create_directories(dir_ / "ws/.kestovan");
  std::filesystem::create_directories(dir_ / "home/.kestovan");
  const std::string log = dir_ / "log";
  std::ofstream(dir_ / "ws/.kestovan/settings.json")
      << R"({"hooks": {"PreToolUse": [{"match": "bash", "command": "echo project >> ')" << log
      << R"('; echo no shell >&2; exit 2"}]}})";
  std::ofstream(dir_ / "home/.kestovan/settings.json")
      << R"({"hooks": {"PreToolUse": [{"command": "echo global >> ')" << log << R"('"}]}})";

  for (bool trusted : {true, false}) {
    std::remove(log.c_str());
    LoadedHooks loaded = Load(dir_ / "ws", dir_ / "home", trusted);
    auto r = NewRunner(loaded.hooks, dir_ / "ws", nullptr, reports_.notify(), trusted);
    auto [blocked, reason] = r->PreToolUse(base::Background(), "bash", R"({"command":"ls"})");
    r->PreToolUse(base::Background(), "read_file", R"({"path":"a"})");
    if (trusted) {
      EXPECT_TRUE(blocked);
      EXPECT_TRUE(reason.starts_with("hook [project/PreToolUse] echo project")) << reason;
      EXPECT_TRUE(reason.ends_with(" — block: no shell")) << reason;
      EXPECT_EQ(runnerReadFile(log), "project\nglobal\n");
    } else {
      EXPECT_FALSE(blocked);
      EXPECT_EQ(loaded.skipped.size(), 1u);
      EXPECT_EQ(runnerReadFile(log), "global\nglobal\n");
    }
  }
}

TEST_F(RunnerTest, SessionIDChangesWhileHooksRun) {
  // Payloads are built while other tasks change the session id: each carries one whole id.
  std::mutex mu;
  std::vector<std::string> seen;
  Spawner record = [&](const base::Context&, const SpawnInput& in) {
    auto p = base::ParseJson(in.Stdin);
    std::lock_guard lock(mu);
    seen.push_back(p && p->contains("sessionId") ? (*p)["sessionId"].get<std::string>() : "");
    return SpawnResult{};
  };
  Runner r({runnerHook(EventSessionEnd, "x"), runnerHook(EventSubagentStop, "x")}, dir_.path(),
           record, nullptr);
  const std::string a(64, 'a'), b(64, 'b');
  r.SetSessionID(a);
  std::jthread setter([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) r.SetSessionID(i % 2 ? a : b);
  });
  std::vector<std::jthread> callers;
  for (int t = 0; t < 2; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        r.SessionEnd(base::Background(), "clear");
        r.SubagentStop(base::Background(), "done");
      }
    });
  }
  callers.clear();
  setter.request_stop();
  setter.join();
  ASSERT_EQ(seen.size(), 800u);
  for (const auto& id : seen) EXPECT_TRUE(id == a || id == b) << id;
}

}  // namespace
}  // namespace kestovan::hook
