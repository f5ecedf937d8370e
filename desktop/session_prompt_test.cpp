/*
 * Checks how a controller that replaces another one takes over a conversation, its path, modes,
 * goal and approvals. Most tests give a FakeSession its own prompt, pass it to a resume, normalize
 * or configure function, then compare the history, the runtime handed back and the recorded calls,
 * whose order often matters. Where a conversation may arrive as a loaded session or as a message
 * list, the same cases run through both functions against one set of expected values. The last
 * test takes the same route with a controller from control::New, so the results do not rest on the
 * fake alone.
 */
#include "desktop/session_prompt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/fake_session_test.h"
#include "session/save.h"
#include "session/session.h"
#include "store/naming.h"
#include "testsupport/temp_dir.h"
#include "tool/registry.h"

namespace kestovan::desktop {
namespace {

using ::testing::ElementsAre;
using testing::FakeSession;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fields other than role and content keep their defaults. Whole messages are compared in the
// tests, so a field that wrongly survives or appears makes a comparison fail.
provider::Message msg(std::string_view role, std::string_view content) {
  return provider::Message{.Role = std::string(role), .Content = std::string(content)};
}

// The list goes in through Replace, with no file or path involved; a test that needs a stored file
// saves the session itself.
std::shared_ptr<session::Session> sessionOf(std::vector<provider::Message> msgs) {
  auto s = std::make_shared<session::Session>();
  s->Replace(std::move(msgs));
  return s;
}

// The warnings logged while it lives.
class warnings final : public base::log::Writer {
 public:
  // The shared_ptr has a deleter that does nothing, because the object is a local variable of the
  // test and the logger must not free it. The writer that was active is kept for the destructor.
  warnings() {
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  // Runs before the members are destroyed, so the logger is pointed back at the earlier writer
  // while the mutex and the list still exist. Nested instances must end in reverse order for this
  // to restore the right writer.
  ~warnings() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    // The level is recognised by its text in the formatted record. Other levels are dropped before
    // the lock is taken.
    if (record.find("level=WARN") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    // The view is copied into a string of its own, so the kept line does not depend on the
    // caller's buffer.
    lines_.emplace_back(record);
  }
  // Returns a copy made under the lock, so a test can go through the lines while logging
  // continues.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::shared_ptr<Writer> prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Matched as a substring of the logged line, since the lengths and the path are in that line too;
// a change of wording in the log call must be made here as well.
constexpr std::string_view kSwapWarning =
    "desktop: resume swapped a differing system prompt; conversation prefix cache will miss";

class SessionPromptTest : public ::testing::Test {
 protected:
  // Names a file in the fixture's own directory; nothing exists there until a test saves to it.
  std::string path() const { return dir_ / "s.jsonl"; }
  // A controller assembled with prompt (none when empty).
  std::shared_ptr<FakeSession> built(std::string prompt) {
    // Setting the prompt here leaves no entry in Calls(), so the tests can list the exact calls
    // made by the function they exercise.
    auto s = std::make_shared<FakeSession>();
    if (!prompt.empty()) s->SetSystemPrompt(std::move(prompt));
    return s;
  }

  // GoogleTest makes a new fixture for each TEST_F, so a file saved by one test is not seen by the
  // next.
  testsupport::TempDir dir_;
  // The plain runtime, with neither plan nor goal. It serves both as the request and as the
  // expected answer.
  normalizedTabRuntime normal_{.collaborationMode = "normal", .toolApprovalMode = "ask"};
};

// Both roads into a new controller (a loaded session file, the previous controller's list) put
// the new controller's prompt in place of the stored one.
TEST_F(SessionPromptTest, ResumeCarriesTheNewControllersPrompt) {
  // Nearly every optional field is filled in, so the comparison shows which ones outlive a swap of
  // the prompt.
  provider::Message stale = msg("system", "old prompt");
  stale.ReasoningContent = "thinking";
  stale.ReasoningSignature = "sig";
  stale.ToolCalls = {provider::ToolCall{.ID = "c1", .Name = "bash"}};
  stale.ToolCallID = "c0";
  stale.Name = "sys";
  stale.RawContent = "raw stays";
  // After the swap the system message has the new content and the old RawContent; the reasoning,
  // signature, tool calls, tool call ID and name are gone.
  provider::Message swapped = msg("system", "new");
  swapped.RawContent = "raw stays";
  const provider::Message hi = msg("user", "hi");

  struct tc {
    const char* name;
    std::string fresh;  // the new controller's prompt
    std::vector<provider::Message> stored;
    std::vector<provider::Message> want;
    bool warned;
  };
  // A warning is due only when a stored prompt is replaced by a different one. Putting "P" in
  // front of a list without a system message is silent, and an empty new prompt leaves the stale
  // message whole, extra fields included.
  const std::vector<tc> cases = {
      {"same prompt", "P", {msg("system", "P"), hi}, {msg("system", "P"), hi}, false},
      {"changed prompt", "new", {stale, hi}, {swapped, hi}, true},
      {"no system message", "P", {hi}, {msg("system", "P"), hi}, false},
      {"empty new prompt", "", {stale, hi}, {stale, hi}, false},
  };
  for (const auto& c : cases) {
    for (bool loaded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (loaded ? ", loaded session" : ", message list"));
      auto ctrl = built(c.fresh);
      // Created after the controller and before the resume, and gone at the end of the pass, so
      // each pass counts only its own warnings.
      warnings logged;
      auto got =
          loaded
              ? resumeControllerRuntimeWithSession(ctrl.get(), sessionOf(c.stored), path(), normal_)
              : resumeControllerRuntimeWithMessages(ctrl.get(), c.stored, path(), normal_);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(ctrl->History().get(), c.want);
      EXPECT_EQ(ctrl->SessionPath(), path());
      EXPECT_THAT(ctrl->Calls(), ::testing::Contains("Resume " + path()));
      if (!c.warned) {
        EXPECT_THAT(logged.lines(), IsEmpty());
        continue;
      }
      // Stops the test unless there is exactly one line, which also makes the index below valid.
      ASSERT_EQ(logged.lines().size(), 1u);
      const std::string line = logged.lines()[0];
      EXPECT_THAT(line, HasSubstr(kSwapWarning));
      // The lengths are those of the two prompts: "old prompt" has 10 characters and "new" has 3.
      EXPECT_THAT(line, HasSubstr("persisted_len=10 fresh_len=3"));
      // The loaded session is swapped before a path is known to the swap.
      EXPECT_THAT(line, HasSubstr(loaded ? "path=\"\"" : "path=" + path()));
    }
  }
}

// Nothing to carry over: the new controller keeps its own conversation and only takes the path
// (no session object is made for it).
TEST_F(SessionPromptTest, AnEmptyConversationOnlyBindsThePath) {
  for (bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "no loaded session" : "empty message list");
    auto ctrl = built("P");
    auto got = loaded ? resumeControllerRuntimeWithSession(ctrl.get(), nullptr, path(), normal_)
                      : resumeControllerRuntimeWithMessages(ctrl.get(), {}, path(), normal_);
    ASSERT_TRUE(got) << got.error().Message();
    // The list is exact: a Resume or SetGoal entry would fail it. The path is bound first, then
    // the plan mode and the approval mode are applied.
    EXPECT_THAT(ctrl->Calls(), ElementsAre("SetSessionPath " + path(), "SetPlanMode false",
                                           "ApplyToolApprovalMode ask"));
    EXPECT_EQ(ctrl->Resumed(), nullptr);
    EXPECT_EQ(ctrl->History().get(), std::vector<provider::Message>{msg("system", "P")});
  }
  // With neither messages nor a path there is nothing to bind, so the controller is not called at
  // all.
  auto unsaved = built("P");
  resumeWithFreshSystemPrompt(unsaved.get(), {}, "");
  EXPECT_THAT(unsaved->Calls(), IsEmpty());
}

// Messages that the stored file still describes are resumed on its baseline (so the next save
// appends); a list that has diverged from the file starts a fresh session on the same path.
TEST_F(SessionPromptTest, MessagesResumeOnTheStoredFileWhenCompatible) {
  const std::vector<provider::Message> stored = {msg("system", "old"), msg("user", "hi"),
                                                 msg("assistant", "hello")};
  auto file = sessionOf(stored);
  // Save returns an error that tests false on success. The file must exist before the resumes
  // below, which compare their list with it.
  ASSERT_FALSE(session::Save(*file, path()));

  auto ctrl = built("new");
  resumeWithFreshSystemPrompt(ctrl.get(), stored, path());
  ASSERT_NE(ctrl->Resumed(), nullptr);
  // The baseline holds although the prompt in memory is now "new" and the file still says "old": a
  // swapped prompt alone does not count as divergence.
  EXPECT_TRUE(ctrl->Resumed()->persistedBaseline().ok);
  EXPECT_EQ(ctrl->History()[0].Content, "new");

  auto diverged = built("new");
  // The second message is "other" where the file has "hi", and the list is one message shorter.
  // The prompt is still swapped and the path still bound, but without a baseline.
  resumeWithFreshSystemPrompt(diverged.get(), {msg("system", "old"), msg("user", "other")}, path());
  ASSERT_NE(diverged->Resumed(), nullptr);
  EXPECT_FALSE(diverged->Resumed()->persistedBaseline().ok);
  EXPECT_EQ(diverged->History().get(),
            (std::vector<provider::Message>{msg("system", "new"), msg("user", "other")}));
  EXPECT_EQ(diverged->SessionPath(), path());
}

// The tab's own goal is for sessions that keep none: with a goal-state file the session's goal
// (restored by the resume) wins.
TEST_F(SessionPromptTest, TheLegacyGoalOnlyWithoutAGoalStateFile) {
  struct tc {
    const char* name;
    bool goalStateFile;
    bool withPath;
    std::string goal;
    std::vector<std::string> wantGoalCalls;
    normalizedTabRuntime want;
  };
  // The request in each case says "normal"; a goal that is taken over turns the mode read back
  // into "goal".
  const normalizedTabRuntime running{
      .collaborationMode = "goal", .toolApprovalMode = "ask", .legacyGoal = "ship it"};
  // The goal is trimmed before use: "  ship it \n" reaches the controller as "ship it", and one
  // made of spaces counts as none. Without a path there can be no goal-state file, so the tab's
  // goal applies.
  const std::vector<tc> cases = {
      {"no goal-state file", false, true, "  ship it \n", {"SetGoal ship it"}, running},
      {"a goal-state file", true, true, "ship it", {}, normal_},
      {"no path", false, false, "ship it", {"SetGoal ship it"}, running},
      {"a blank goal", false, true, "  ", {}, normal_},
  };
  for (const auto& c : cases) {
    for (bool loaded : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (loaded ? ", loaded session" : ", message list"));
      // A directory for each pass, so the goal-state file written for one case cannot suppress the
      // goal in the next.
      testsupport::TempDir dir;
      const std::string p = c.withPath ? dir / "s.jsonl" : "";
      // The temporary stream closes at the end of the statement, so the file is complete before
      // the resume looks for it. Its "{}" names no goal, yet the tab's goal still gives way.
      if (c.goalStateFile) std::ofstream(store::SessionGoalState(p)) << "{}";
      auto ctrl = built("P");
      normalizedTabRuntime asked = normal_;
      asked.legacyGoal = c.goal;
      const std::vector<provider::Message> stored = {msg("user", "hi")};
      auto got = loaded
                     ? resumeControllerRuntimeWithSession(ctrl.get(), sessionOf(stored), p, asked)
                     : resumeControllerRuntimeWithMessages(ctrl.get(), stored, p, asked);
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(*got, c.want);
      std::vector<std::string> goalCalls;
      bool resumed = false;
      // Walks the calls in order and remembers whether a Resume has been seen, so a goal set too
      // early fails even when its text is right.
      for (const auto& call : ctrl->Calls()) {
        if (call.starts_with("Resume")) resumed = true;
        if (call.starts_with("SetGoal")) {
          EXPECT_TRUE(resumed) << "the goal is set after the resume";
          goalCalls.push_back(call);
        }
      }
      EXPECT_EQ(goalCalls, c.wantGoalCalls);
    }
  }
}

// What the controller really holds after the resume is what the tab stores; a controller that
// will not take the approval mode asked for fails the build.
TEST_F(SessionPromptTest, TheReadBackIsWhatTheControllerHolds) {
  // The setup puts the fake into a state before the call. An empty err means success is expected;
  // otherwise want is not looked at.
  struct tc {
    const char* name;
    std::function<void(FakeSession&)> setup;
    normalizedTabRuntime asked;
    normalizedTabRuntime want;
    std::string err;
  };
  // The answer is read from the controller and not echoed from the request: a pinned plan mode
  // comes back as "plan" though "normal" was asked, and a blocked goal comes back as no goal. The
  // token mode returns as given. A held "dontAsk" is reported as "ask", so asking for "auto"
  // fails.
  const std::vector<tc> cases = {
      {"plan clears a running goal",
       [](FakeSession& s) { s.SetGoal("g"); },
       {.collaborationMode = "plan", .toolApprovalMode = "yolo", .tokenMode = "economy"},
       {.collaborationMode = "plan", .toolApprovalMode = "yolo", .tokenMode = "economy"},
       ""},
      {"a paused goal is not carried",
       [](FakeSession& s) {
         s.SetGoal("g");
         s.SetGoalStatus("blocked");
       },
       {.collaborationMode = "goal", .toolApprovalMode = "auto", .legacyGoal = "g"},
       {.collaborationMode = "normal", .toolApprovalMode = "auto"},
       ""},
      {"a controller held in plan mode",
       [](FakeSession& s) { s.PinPlanMode(true); },
       normal_,
       {.collaborationMode = "plan", .toolApprovalMode = "ask"},
       ""},
      {"a refused approval mode",
       [](FakeSession& s) { s.PinToolApprovalMode("ask"); },
       {.collaborationMode = "normal", .toolApprovalMode = "yolo"},
       {},
       "replacement tool approval mode = \"ask\", want \"yolo\""},
      {"an approval mode outside the tab's words",
       [](FakeSession& s) { s.PinToolApprovalMode("dontAsk"); },
       {.collaborationMode = "normal", .toolApprovalMode = "auto"},
       {},
       "replacement tool approval mode = \"ask\", want \"auto\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctrl = built("P");
    c.setup(*ctrl);
    auto got = normalizeRestoredControllerRuntime(ctrl.get(), c.asked);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // The table compares only the returned value; this looks at the controller itself, whose goal
  // must be cleared and not merely left out of the answer.
  auto plan = built("P");
  plan->SetGoal("g");
  ASSERT_TRUE(normalizeRestoredControllerRuntime(
      plan.get(), {.collaborationMode = "plan", .toolApprovalMode = "ask"}));
  EXPECT_EQ(plan->Goal(), "");
  EXPECT_THAT(plan->Calls(), ::testing::Contains("ClearGoal"));

  // A null controller gives an error result.
  auto none = normalizeRestoredControllerRuntime(nullptr, normal_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "replacement controller is nil");
}

TEST_F(SessionPromptTest, ConfigureAppliesBothAxesAndCarriesTheSessionApprovals) {
  auto previous = built("P");
  const control::SessionAuthorizations granted{.Grants = {"bash(git status)"},
                                               .PlanModeReadOnlyCommands = {"ls"}};
  previous->SetSessionAuthorizationsForTest(granted);

  auto ctrl = built("P");
  configureControllerRuntime(ctrl.get(), previous.get(),
                             {.collaborationMode = "plan", .toolApprovalMode = "yolo"});
  // The approval mode is applied again after the mode, and the approvals of the previous
  // controller are restored last.
  EXPECT_THAT(ctrl->Calls(),
              ElementsAre("EnableInteractiveApproval", "ApplyMode plan yolo",
                          "ApplyToolApprovalMode yolo", "RestoreSessionAuthorizations"));
  EXPECT_EQ(ctrl->SessionAuthorizations(), granted);
  EXPECT_TRUE(ctrl->PlanMode());

  // "auto" survives the mode's own "ask"; a first build copies nothing.
  auto first = built("P");
  // Goal mode is applied as a bare ApplyMode, and no SetGoal follows: configuring does not start a
  // goal. Without a previous controller the restore step is absent.
  configureControllerRuntime(first.get(), nullptr,
                             {.collaborationMode = "goal", .toolApprovalMode = "auto"});
  EXPECT_THAT(first->Calls(),
              ElementsAre("EnableInteractiveApproval", "ApplyMode", "ApplyToolApprovalMode auto"));
  EXPECT_EQ(first->ToolApprovalMode(), "auto");
  // Passes if the call returns; there is no controller whose state could be compared.
  configureControllerRuntime(nullptr, previous.get(), normal_);  // nothing to configure
}

TEST(SessionPromptHelpers, WithFreshSystemPromptKeepsTheListForABlankPrompt) {
  const std::vector<provider::Message> list = {msg("user", "a"), msg("system", "late")};
  // Whitespace alone counts as no prompt, but a prompt that has text is stored untrimmed, as " P "
  // shows below.
  EXPECT_EQ(withFreshSystemPrompt(list, " \n"), list);
  // The first system message is the one replaced, wherever it is.
  EXPECT_EQ(withFreshSystemPrompt(list, " P "),
            (std::vector<provider::Message>{msg("user", "a"), msg("system", " P ")}));
  EXPECT_EQ(systemPromptFrom(list), "late");
  EXPECT_EQ(systemPromptFrom({msg("System", "x")}), "");  // the role is matched exactly

  auto s = sessionOf({msg("user", "a")});
  // These compare pointers: a blank prompt hands back the very same session, a real one gives
  // another object, and null stays null.
  EXPECT_EQ(sessionWithFreshSystemPrompt(s, "  "), s);
  EXPECT_NE(sessionWithFreshSystemPrompt(s, "P"), s);
  EXPECT_EQ(sessionWithFreshSystemPrompt(nullptr, "P"), nullptr);
}

// The session family reaches a real controller through the interface a tab holds. The controller
// closes with the tasks it started on threads of their own.
TEST(SessionPromptController, TheFamilyReachesARealController) {
  testsupport::TempDir dir;
  // The agent's conversation starts with the same prompt that the controller is given in its
  // parts, so both agree before the resume.
  auto conversation = std::make_shared<session::Session>();
  conversation->Add(msg("system", "fresh prompt"));
  auto agent = agent::New(nullptr, tool::NewRegistry(), conversation, nullptr, agent::Options{});
  // Captured by reference in the cleanup callback, so it is declared before the controller and
  // outlives it.
  int cleanups = 0;
  control::Parts parts;
  parts.Runner = agent;
  parts.Executor = agent;
  parts.SystemPrompt = "fresh prompt";
  parts.SessionDir = dir.path();
  parts.WorkspaceRoot = dir.path();
  parts.Cleanup = [&] { cleanups++; };
  std::shared_ptr<control::SessionAPI> api = control::New(std::move(parts));

  const normalizedTabRuntime asked{.collaborationMode = "plan", .toolApprovalMode = "yolo"};
  configureControllerRuntime(api.get(), nullptr, asked);
  const std::string path = dir / "s.jsonl";
  // The stored prompt differs from the controller's, so the real controller has to go through the
  // same swap as the fake.
  auto got = resumeControllerRuntimeWithMessages(
      api.get(), {msg("system", "stale prompt"), msg("user", "hi")}, path, asked);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, asked);
  EXPECT_EQ(api->History().get(),
            (std::vector<provider::Message>{msg("system", "fresh prompt"), msg("user", "hi")}));
  EXPECT_EQ(api->SessionPath(), path);

  const std::string next = dir / "t.jsonl";
  // Both setters must show up in SessionPath(). The path is then set back, so that the session
  // destroyed below is the current one.
  api->SetFreshSessionPath(next);
  EXPECT_EQ(api->SessionPath(), next);
  api->SetSessionPath(path);
  EXPECT_EQ(api->SessionPath(), path);
  control::SessionDestroyHandle h = api->BeginDestroySession(path);
  EXPECT_FALSE(h.Async);  // no jobs to stop
  EXPECT_FALSE(h.Wait().HasTimedOut());

  api->Close();
  // The second Close must do nothing more: the cleanup count stays at 1.
  api->Close();
  EXPECT_EQ(cleanups, 1);
  // A closed controller refuses a turn with the same error as a busy one, so a caller cannot tell
  // the two apart by this error.
  EXPECT_TRUE(base::Is(api->RunTurn(base::Background(), "x"), control::ErrTurnAlreadyRunning));
}

}  // namespace
}  // namespace kestovan::desktop
