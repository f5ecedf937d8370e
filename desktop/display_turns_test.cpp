/*
 * Display turns are checked here in three stages. Scripted events go straight into a
 * displayTurnBuffer and come out as history messages; then they pass through a tab's sink, from
 * TurnStarted to TurnDone, and are read back from the session's side file. The write queue is
 * driven by itself, with a store that fails on demand and a fake clock, so the retry task moves on
 * only when a test releases the store or advances the time. The last tests cover the final flush,
 * state shared between a tab and its detached clone, and the display recorder. Tests that start a
 * retry task wait for it to end before their store goes out of scope.
 */
#include "desktop/display_turns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/display_sidecars.h"
#include "desktop/fake_session_test.h"
#include "desktop/history_types.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_fixture_test.h"
#include "desktop/tab_sink.h"
#include "event/event.h"
#include "provider/types.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;
using K = event::Kind;

// With no source given the event belongs to the executor, because only a trimmed Source of
// "planner" selects the planner buffer.
event::Event ev(K kind, std::string text = {}, std::string source = {}) {
  event::Event e;
  e.Kind = kind;
  e.Text = std::move(text);
  e.Source = std::move(source);
  return e;
}

// The default "{}" is valid JSON without anything to name, so a call made from it has an empty
// subject.
event::Event dispatch(std::string id, std::string name, std::string args = "{}") {
  event::Event e = ev(K::ToolDispatch);
  e.Tool.ID = std::move(id);
  e.Tool.Name = std::move(name);
  e.Tool.Args = std::move(args);
  return e;
}

// A failure can be expressed in two ways: text in err, or an output that starts with "error:"
// while err stays empty. The table below uses both.
event::Event result(std::string id, std::string name, std::string output, std::string err = {}) {
  event::Event e = ev(K::ToolResult);
  e.Tool.ID = std::move(id);
  e.Tool.Name = std::move(name);
  e.Tool.Output = std::move(output);
  e.Tool.Err = std::move(err);
  return e;
}

// Takes the event by value and overwrites its Source, so it can wrap the other builders. Passing "
// planner " with its spaces tests the trimming.
event::Event from(std::string source, event::Event e) {
  e.Source = std::move(source);
  return e;
}

// Lists are compared as indented JSON, which makes a failed expectation readable as text. A field
// that ToJson leaves out is not compared.
std::string js(const std::vector<HistoryMessage>& msgs) {
  base::Json list = base::Json::array();
  for (const auto& m : msgs) list.push_back(ToJson(m));
  return base::IndentJson(list);
}

// The summary stays empty for a call whose result has not arrived; recording the result with the
// same id is what fills it.
HistoryToolCall call(std::string id, std::string name, std::string args, std::string subject,
                     std::string summary = {}) {
  return {.ID = std::move(id),
          .Name = std::move(name),
          .Arguments = std::move(args),
          .ResolvedReadOnly = false,
          .Subject = std::move(subject),
          .Summary = std::move(summary)};
}

struct recordCase {
  const char* name;
  std::vector<event::Event> events;
  std::vector<HistoryMessage> want;
};

TEST(DisplayTurnRecording, EventsBecomeHistoryMessages) {
  // A dispatch marked Partial must not open an assistant message, even though its id and name are
  // complete.
  event::Event partial = dispatch("c9", "bash");
  partial.Tool.Partial = true;
  event::Event warn = ev(K::Notice, "careful");
  warn.Level = event::Level::Warn;
  warn.Detail = "why";
  warn.Code = "slow";
  // The whole message arrives with citations but no text. Reasoning streamed before it has to
  // survive, giving "ab" from the chunks "a" and "b".
  event::Event cited = ev(K::Message);
  cited.MemoryCitations = {{.ID = "m1", .Source = "project"}};
  // The output is empty, so the shown text must come from Err. The id c3 is never dispatched in
  // its case, yet the result still becomes a tool message.
  event::Event failedByFlag = result("c3", "bash", "", "exit status 1");
  // The text is 7 + 3000 = 3007 bytes. The expected form keeps the first 2000 (the prefix and 1993
  // x's) and adds "\n...", 2004 bytes in all.
  const std::string longError = "error: " + std::string(3000, 'x');

  // Ids decide how calls merge. A second dispatch with id c1 replaces the first in place, while
  // two dispatches with an empty id stay two calls. Ids are trimmed, so the result for " c1 "
  // finds c1 and takes its name, bash. The summary counts lines with or without a final newline:
  // "x" gives "1 lines" and "a\nb\n" gives "2 lines".
  const recordCase cases[] = {
      {"chunks then the whole message",
       {ev(K::Text, "Hel"), ev(K::Text, "lo"), ev(K::Message, "Hello world")},
       {{.Role = "assistant", .Content = "Hello world"}}},
      {"reasoning chunks joined, citations kept",
       {ev(K::Reasoning, "a"), ev(K::Reasoning, "b"), cited},
       {{.Role = "assistant", .Reasoning = "ab", .MemoryCitations = cited.MemoryCitations}}},
      {"reasoning after a tool result starts a new message",
       {dispatch("c1", "read_file", R"({"path":"a.go"})"), result("c1", "read_file", "x"),
        ev(K::Reasoning, "next")},
       {{.Role = "assistant",
         .ToolCalls = {call("c1", "read_file", R"({"path":"a.go"})", "a.go", "1 lines")}},
        {.Role = "tool", .ToolCallID = "c1", .ToolName = "read_file"},
        {.Role = "assistant", .Reasoning = "next"}}},
      {"a repeated dispatch replaces the call",
       {dispatch("c1", "bash", R"({"command":"ls"})"),
        dispatch("c1", "bash", R"({"command":"ls -la"})")},
       {{.Role = "assistant",
         .ToolCalls = {call("c1", "bash", R"({"command":"ls -la"})", "ls -la")}}}},
      {"a dispatch after visible text gets its own message, the next one joins it",
       {ev(K::Text, "Looking"), dispatch("c1", "grep", R"({"pattern":"x"})"),
        dispatch("c2", "glob", R"({"pattern":"*.go"})")},
       {{.Role = "assistant", .Content = "Looking"},
        {.Role = "assistant",
         .ToolCalls = {call("c1", "grep", R"({"pattern":"x"})", "x"),
                       call("c2", "glob", R"({"pattern":"*.go"})", "*.go")}}}},
      {"a dispatch after blank text joins that message",
       {ev(K::Text, " \n"), dispatch("", "bash", R"({"command":"a"})"),
        dispatch("", "bash", R"({"command":"b"})")},
       {{.Role = "assistant",
         .Content = " \n",
         .ToolCalls = {call("", "bash", R"({"command":"a"})", "a"),
                       call("", "bash", R"({"command":"b"})", "b")}}}},
      {"a result without a name takes the dispatched one and fills the summary",
       {dispatch("c1", "bash", R"({"command":"ls"})"), result(" c1 ", "", "a\nb\n")},
       {{.Role = "assistant",
         .ToolCalls = {call("c1", "bash", R"({"command":"ls"})", "ls", "2 lines")}},
        {.Role = "tool", .ToolCallID = "c1", .ToolName = "bash"}}},
      {"a failed result shows its clipped text",
       {dispatch("c1", "bash"), result("c1", "bash", "  error: boom "), failedByFlag,
        result("c2", "bash", longError)},
       {{.Role = "assistant", .ToolCalls = {call("c1", "bash", "{}", "")}},
        {.Role = "tool",
         .Content = "error: boom",
         .ToolCallID = "c1",
         .ToolName = "bash",
         .ToolResultError = "error: boom"},
        {.Role = "tool",
         .Content = "exit status 1",
         .ToolCallID = "c3",
         .ToolName = "bash",
         .ToolResultError = "exit status 1"},
        {.Role = "tool",
         .Content = longError.substr(0, 2000) + "\n...",
         .ToolCallID = "c2",
         .ToolName = "bash",
         .ToolResultError = longError.substr(0, 2000) + "\n..."}}},
      {"notices and phases; partial, nameless and other events add nothing",
       {partial, dispatch("c2", "  "), warn, ev(K::Notice, "fyi"), ev(K::Notice, "  "),
        ev(K::Phase, "Planning"), ev(K::Phase, " "), ev(K::Usage, "x"), ev(K::TurnDone, "x")},
       {{.Role = "notice", .Content = "careful", .Detail = "why", .Code = "slow", .Level = "warn"},
        {.Role = "notice", .Content = "fyi", .Level = "info"},
        {.Role = "phase", .Content = "Planning"}}},
  };
  for (const auto& c : cases) {
    // A fresh buffer per case is needed because tool names and open messages carry over from one
    // event to the next.
    displayTurnBuffer buffer;
    for (const auto& e : c.events) recordHistoryDisplayEvent(buffer, e);
    EXPECT_EQ(js(buffer.materialize()), js(c.want)) << c.name;
  }
}

// The copy is taken between the dispatch and the later events. Both of those change the buffered
// call c1: the result gives it a summary and the second dispatch replaces "ls" by "pwd". A copy
// that still pointed into the buffer would show one of these changes.
TEST(DisplayTurnRecording, MaterializedMessagesShareNothingWithTheBuffer) {
  displayTurnBuffer buffer;
  recordHistoryDisplayEvent(buffer, dispatch("c1", "bash", R"({"command":"ls"})"));
  std::vector<HistoryMessage> taken = buffer.materialize();
  recordHistoryDisplayEvent(buffer, result("c1", "", "a\n"));
  recordHistoryDisplayEvent(buffer, dispatch("c1", "bash", R"({"command":"pwd"})"));
  ASSERT_EQ(taken.size(), 1u);
  ASSERT_EQ(taken[0].ToolCalls.size(), 1u);
  EXPECT_EQ(taken[0].ToolCalls[0].Subject, "ls");
  EXPECT_EQ(taken[0].ToolCalls[0].Summary, "");
}

// pendingRecord has three states: unset leaves the message without an interrupted-turn record,
// false adds a settled one and true a pending one.
provider::Message historyMsg(std::string role, std::string content, bool localOnly = false,
                             std::optional<bool> pendingRecord = {}) {
  provider::Message m{.Role = std::move(role), .Content = std::move(content)};
  m.LocalOnly = localOnly;
  if (pendingRecord)
    m.InterruptedTurn = provider::InterruptedTurnRecovery{.Pending = *pendingRecord};
  return m;
}

TEST(DisplayTurnRecording, CancelledTurnKeepsExecutorOutputOnlyWhenTheTranscriptLostIt) {
  struct keepCase {
    const char* name;
    std::vector<provider::Message> history;
    bool want;
  };
  // What counts is the part after the newest user message. With nothing after it the transcript
  // lost the turn, so the output is kept; with messages after it, a pending record among them is
  // required. The older-turn case has such a record, but before the user message "b", so it does
  // not count. Without a user message there is no turn to keep, hence false for the empty history
  // too.
  const keepCase cases[] = {
      {"empty history", {}, false},
      {"the prompt is the last message", {historyMsg("user", "go")}, true},
      {"a pending interrupted-turn record",
       {historyMsg("user", "go"), historyMsg("assistant", "part", true, true),
        historyMsg("tool", "r")},
       true},
      {"a settled interrupted-turn record",
       {historyMsg("user", "go"), historyMsg("assistant", "p", true, false)},
       false},
      {"a local-only message without a record",
       {historyMsg("user", "go"), historyMsg("assistant", "p", true)},
       false},
      {"the record belongs to an older turn",
       {historyMsg("user", "a"), historyMsg("assistant", "p", true, true), historyMsg("user", "b"),
        historyMsg("assistant", "done")},
       false},
      {"no user message at all", {historyMsg("system", "s"), historyMsg("assistant", "x")}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keepCancelledExecutorOutput(c.history), c.want) << c.name;
  }
  // The content carries a context block and the raw text has spaces around it; the prompt must
  // come back as "fix it" without either. The assistant message after it must not hide it.
  provider::Message typed = historyMsg("user", "<context>noise</context>\nfix it");
  typed.RawContent = "  fix it ";
  EXPECT_EQ(
      lastUserMessageContent({historyMsg("user", "old"), typed, historyMsg("assistant", "ok")}),
      "fix it");
  EXPECT_EQ(lastUserMessageContent({historyMsg("assistant", "ok")}), "");
}

// A store whose first failures are scripted; it records the user texts it stored, in order.
class scriptedStore {
 public:
  explicit scriptedStore(int failures) : failuresLeft_(failures) {}
  displayPersistFunc fn() {
    // The function captures this, so the store must outlive each write that holds it, including
    // one the retry task is still trying.
    return [this](std::string_view, std::string_view, std::string_view user,
                  const std::vector<HistoryMessage>&) -> base::Error {
      std::unique_lock lock(mu_);
      // The call is counted and announced before it may be held or fail. waitCalls(n) can
      // therefore return while the n-th call is still inside the store.
      calls_++;
      cv_.notify_all();
      // Calls count from 1, so the default holdCall_ of 0 holds none. The wait gives up mu_, which
      // lets release() and waitCalls() get in meanwhile.
      if (calls_ == holdCall_) cv_.wait(lock, [&] { return released_; });
      // Failures are used up in call order, whichever write is tried. With 2 scripted, calls 1 and
      // 2 fail and call 3 is the first to be stored; a failed text is not recorded.
      if (failuresLeft_ > 0) {
        failuresLeft_--;
        return base::Errorf("disk full");
      }
      stored_.emplace_back(user);
      return {};
    };
  }
  // The n-th call waits inside the store until release.
  void holdCall(int n) {
    // Must be set before the n-th call begins, since the number is compared once on entry.
    std::lock_guard lock(mu_);
    holdCall_ = n;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits for at least n calls, in real time and for at most 10 seconds, so a retry that never
  // comes gives false and not a hanging test.
  bool waitCalls(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return calls_ >= n; });
  }
  std::vector<std::string> stored() {
    std::lock_guard lock(mu_);
    return stored_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int failuresLeft_;
  int calls_ = 0;
  int holdCall_ = 0;
  bool released_ = false;
  std::vector<std::string> stored_;
};

// The paths are placeholders: scriptedStore ignores them and touches no disk. The user text
// identifies the write in stored(). A null fn makes a write that has no way to be stored.
std::shared_ptr<pendingDisplayWrite> writeOf(std::string user, displayPersistFunc fn) {
  return std::make_shared<pendingDisplayWrite>(
      pendingDisplayWrite{.dir = "/sessions",
                          .sessionPath = "/sessions/a.jsonl",
                          .userContent = std::move(user),
                          .messages = {{.Role = "assistant", .Content = "x"}},
                          .persist = std::move(fn)});
}

// Polls in real time, since the fake clock stands still, and gives up after 10000 rounds of at
// least 1 ms. It also returns true when no task was ever started, so callers first wait for a
// store call that only the retry task can make.
bool waitRetryEnded(const std::shared_ptr<tabDisplayState>& state) {
  for (int i = 0; i < 10000; i++) {
    {
      std::lock_guard lock(state->mu);
      if (!state->persistRunning) return true;
    }
    // Sleeps after the inner block has released state->mu, because the retry task needs that mutex
    // to clear persistRunning.
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

class DisplayTurnAppTest : public testing::TabAppTest {
 protected:
  // The session folder of the tabs below; the App's side files live there.
  std::string sessions() const { return home_ + "/sessions"; }
  std::string sessionFile() const { return sessions() + "/a.jsonl"; }
  // A tab whose controller writes sessionFile() and whose history is the given one.
  testing::TabAppTest::opened sessionTab(const std::string& id,
                                         std::vector<provider::Message> history) {
    auto t = addTab(id);
    t.ctrl->SetSessionDir(sessions());
    t.ctrl->SetSessionPath(sessionFile());
    t.ctrl->SetHistory(std::move(history));
    return t;
  }
  // Checks that each turn in the file belongs to the given user text, so a test can store turns
  // for one prompt only. A wrong hash fails the test but the turn is still returned.
  std::vector<std::vector<HistoryMessage>> storedTurns(const std::string& user) {
    std::vector<std::vector<HistoryMessage>> out;
    for (const auto& turn : sessionPlannerDisplayTurns(sessions(), sessionFile())) {
      EXPECT_EQ(turn.UserHash, base::Sha256Hex(user));
      out.push_back(turn.Messages);
    }
    return out;
  }
};

// The executor's "executing" is recorded between the two planner events but must not appear, nor
// split the planner's messages.
TEST_F(DisplayTurnAppTest, NormalTurnStoresOnlyThePlannerPart) {
  auto t = sessionTab("tab_a", {historyMsg("user", "fix it"), historyMsg("assistant", "done")});
  auto& sink = *t.tab->sink;
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(from("planner", ev(K::Text, "the plan")));
  sink.Emit(ev(K::Text, "executing"));
  sink.Emit(from(" planner ", ev(K::Phase, "Reviewing")));
  sink.Emit(ev(K::TurnDone));
  EXPECT_EQ(js(storedTurns("fix it").at(0)), js({{.Role = "assistant", .Content = "the plan"},
                                                 {.Role = "phase", .Content = "Reviewing"}}));

  // A turn whose planner showed nothing stores nothing, and leaves no executor output behind.
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(ev(K::Text, "only the executor"));
  sink.Emit(ev(K::TurnDone));
  EXPECT_EQ(storedTurns("fix it").size(), 1u);
  EXPECT_TRUE(t.tab->takeDisplayTurn(true).empty());
}

// The history ends with the prompt "go", which is the sign that nothing of the cancelled turn was
// kept. The stored order is planner part, executor part, then the notice, not the order of arrival
// across the two buffers.
TEST_F(DisplayTurnAppTest, CancelledTurnWithoutTranscriptOutputKeepsExecutorPartAndNotice) {
  auto t = sessionTab("tab_a", {historyMsg("user", "first"), historyMsg("assistant", "ok"),
                                historyMsg("user", "go")});
  auto& sink = *t.tab->sink;
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(from("planner", ev(K::Text, "plan")));
  sink.Emit(ev(K::Text, "half an answer"));
  event::Event done = ev(K::TurnDone);
  done.Cancelled = true;
  sink.Emit(done);
  EXPECT_EQ(js(storedTurns("go").at(0)), js({{.Role = "assistant", .Content = "plan"},
                                             {.Role = "assistant", .Content = "half an answer"},
                                             interruptedTurnDisplayNotice()}));
  EXPECT_EQ(interruptedTurnDisplayNotice().Code, "cancelled_turn_display");

  // Cancelled after the transcript kept the turn: the executor's output is dropped.
  t.ctrl->SetHistory({historyMsg("user", "go"), historyMsg("assistant", "kept")});
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(ev(K::Text, "partial"));
  sink.Emit(done);
  EXPECT_EQ(storedTurns("go").size(), 1u);
}

TEST_F(DisplayTurnAppTest, TurnsWithoutPathPromptOrControllerAreNotStored) {
  // Without a user message there is no text to file the turn under, so the plan is dropped.
  auto t = sessionTab("tab_a", {historyMsg("assistant", "no prompt")});
  auto& sink = *t.tab->sink;
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(from("planner", ev(K::Text, "plan")));
  sink.Emit(ev(K::TurnDone));
  t.ctrl->SetHistory({historyMsg("user", "go")});
  // The prompt is there now but the session path is empty, which also prevents storing.
  t.ctrl->SetSessionPath("");
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(from("planner", ev(K::Text, "plan")));
  sink.Emit(ev(K::TurnDone));
  EXPECT_TRUE(sessionPlannerDisplayTurns(sessions(), sessionFile()).empty());

  // Without a controller the buffers stay filled, the next start keeps them (and their tool
  // names), and the next flush takes them.
  t.ctrl->SetSessionPath(sessionFile());
  {
    // The controller is taken away under App::mu, and the block ends before the next Emit so that
    // the lock is not held while the sink runs.
    std::unique_lock lock(app_->mu);
    t.tab->Ctrl = nullptr;
  }
  sink.Emit(ev(K::TurnStarted));
  sink.Emit(from("planner", dispatch("c1", "bash", R"({"command":"ls"})")));
  sink.Emit(ev(K::TurnDone));
  {
    std::unique_lock lock(app_->mu);
    t.tab->Ctrl = t.ctrl;
  }
  sink.Emit(ev(K::TurnStarted));
  // The result carries no name. "bash" can come only from the id-to-name map filled in the turn
  // before, which a start that cleared the buffers would have lost.
  sink.Emit(from("planner", result("c1", "", "a")));
  sink.Emit(ev(K::TurnDone));
  auto turns = storedTurns("go");
  ASSERT_EQ(turns.size(), 1u);
  // Exactly two messages, the call and its result. A "plan" left over from the first two turns
  // would raise the count, so this also shows that those turns were emptied.
  ASSERT_EQ(turns[0].size(), 2u);
  EXPECT_EQ(turns[0][0].ToolCalls.at(0).Summary, "1 lines");
  EXPECT_EQ(turns[0][1].ToolName, "bash");
}

TEST_F(DisplayTurnAppTest, QueuedWritesAreStoredInTurnOrderOnceTheStoreRecovers) {
  auto state = std::make_shared<tabDisplayState>();
  // Two failures cover the direct attempt (call 1) and the retry task's first attempt (call 2).
  // After the 50 ms pause call 3 stores t1 and call 4 stores t2.
  scriptedStore store(2);
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t1", store.fn()));  // fails at once
  ASSERT_TRUE(store.waitCalls(2));                                        // first retry fails
  // The task must already be sleeping on the clock; time advanced before that would not count
  // towards its pause and the task would sleep on.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  // A later turn queues behind the failed one without trying to overtake it.
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t2", store.fn()));
  // Stable to check without waiting, because the retry task sleeps until the clock is advanced and
  // t2 was queued without a store call.
  EXPECT_EQ(store.calls(), 2);
  clock_.Advance(50ms);
  ASSERT_TRUE(store.waitCalls(4));
  ASSERT_TRUE(waitRetryEnded(state));
  EXPECT_EQ(store.stored(), (std::vector<std::string>{"t1", "t2"}));
  EXPECT_TRUE(state->pendingWrites.empty());
  // One pause in total: t2 succeeded on its first attempt, so it added none.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{50ms}));

  // With nothing queued a write is stored on the calling task.
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t3", store.fn()));
  EXPECT_EQ(store.stored().back(), "t3");
  // A write without a persist function is dropped; queued, it would block the writes behind it.
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("none", nullptr));
  EXPECT_TRUE(state->pendingWrites.empty());
}

TEST_F(DisplayTurnAppTest, RetryGivesUpAfterFourAttemptsAndTheNextWriteResumesIt) {
  auto state = std::make_shared<tabDisplayState>();
  // Five failures are one direct attempt plus the four of a retry task, so t1 uses up exactly one
  // task.
  scriptedStore store(5);
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t1", store.fn()));
  // After call 2 the task pauses 50 ms, after call 3 200 ms and after call 4 450 ms. Call 5 is the
  // fourth attempt and is followed by no pause, as the list of sleeps confirms.
  for (auto [calls, pause] : {std::pair{2, 50ms}, {3, 200ms}, {4, 450ms}}) {
    ASSERT_TRUE(store.waitCalls(calls));
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(pause);
  }
  ASSERT_TRUE(store.waitCalls(5));
  ASSERT_TRUE(waitRetryEnded(state));
  EXPECT_EQ(clock_.Sleeps(), (std::vector<base::Duration>{50ms, 200ms, 450ms}));
  {
    std::lock_guard lock(state->mu);
    ASSERT_EQ(state->pendingWrites.size(), 1u);
    EXPECT_EQ(state->pendingWrites.front()->userContent, "t1");
  }
  EXPECT_TRUE(store.stored().empty());

  // The queue still holds t1, so t2 is not tried directly but queued, and that starts a new task.
  // Call 6 stores t1 and call 7 stores t2, which keeps the turn order.
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t2", store.fn()));
  ASSERT_TRUE(store.waitCalls(7));
  ASSERT_TRUE(waitRetryEnded(state));
  EXPECT_EQ(store.stored(), (std::vector<std::string>{"t1", "t2"}));
}

// Call 1 fails on this thread and call 2 is held inside the store, so the write is in flight and
// still at the head of the queue. A flush that did not wait would store t1 a second time.
TEST_F(DisplayTurnAppTest, FinalFlushWaitsForTheRetryInFlightAndStoresNothingTwice) {
  auto state = std::make_shared<tabDisplayState>();
  scriptedStore store(1);
  store.holdCall(2);  // the retry task's first attempt
  persistOrEnqueueDisplayWrite(*app_, state, writeOf("t1", store.fn()));
  ASSERT_TRUE(store.waitCalls(2));
  // The flush needs its own thread: it can block until the held call returns, and release() comes
  // from this one. If release() runs first the outcome is the same, one stored t1 and two calls.
  std::thread flusher([&state] { flushPendingDisplayWrites(state); });
  store.release();
  flusher.join();
  ASSERT_TRUE(waitRetryEnded(state));
  EXPECT_EQ(store.stored(), (std::vector<std::string>{"t1"}));
  EXPECT_EQ(store.calls(), 2);
}

TEST_F(DisplayTurnAppTest, FinalFlushTriesEachQueuedWriteOnceAndDropsFailures) {
  auto a = addTab("tab_a");
  auto b = addTab("tab_b");
  std::shared_ptr<WorkspaceTab> clone;
  {
    std::unique_lock lock(app_->mu);
    // The clone shares tab_a's display state, so the App reaches that queue through two tabs.
    clone = App::cloneDetachedRuntimeTab(a.tab, "/sessions/a.jsonl", "/sessions/a.jsonl");
    app_->detachedSessions["/sessions/a.jsonl"] = clone;
  }
  // The single failure hits whichever write is tried first, so expecting a2 and b1 relies on
  // tab_a's queue being flushed before tab_b's.
  scriptedStore store(1);
  {
    auto sa = a.tab->displayBufferState();
    std::lock_guard lock(sa->mu);
    // Pushed straight into the queue, past enqueuePendingDisplayWrite, so no retry task starts and
    // the flush makes the only attempts.
    sa->pendingWrites.push_back(writeOf("a1", store.fn()));
    sa->pendingWrites.push_back(writeOf("a2", store.fn()));
  }
  {
    auto sb = b.tab->displayBufferState();
    std::lock_guard lock(sb->mu);
    sb->pendingWrites.push_back(writeOf("b1", store.fn()));
  }
  app_->flushAllPendingDisplayWrites();
  // The shared state of the open tab and its detached clone is flushed once; "a1" met the
  // scripted failure and is gone.
  EXPECT_EQ(store.calls(), 3);
  std::vector<std::string> stored = store.stored();
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"a2", "b1"}));
  EXPECT_TRUE(a.tab->displayBufferState()->pendingWrites.empty());
  EXPECT_TRUE(b.tab->displayBufferState()->pendingWrites.empty());
  flushPendingDisplayWrites(nullptr);
}

// Two ways of handing over a running tab are compared: cloneDetachedRuntimeTab makes a new tab and
// applyRuntimeTab changes an existing one. Both must share the display state, so that a turn still
// streaming stays whole, but copy the telemetry.
TEST_F(DisplayTurnAppTest, DetachedCloneSharesDisplayStateAndCopiesTelemetry) {
  auto src = addTab("tab_a");
  auto target = addTab("tab_b");
  {
    std::lock_guard lock(src.tab->telemMu);
    src.tab->readTelemetry = {{.Path = "a.go", .Turn = 1}};
    src.tab->usageTelemetry.RequestCount = 3;
    src.tab->usageTelemetry.Sources["executor"].RequestCount = 3;
    src.tab->usageTelemetry.sourceSessionCache["executor"] = {.Hit = 5, .Miss = 7};
    src.tab->telemetrySessionKey = "/sessions/a.jsonl";
  }
  auto targetState = target.tab->displayBufferState();
  std::shared_ptr<WorkspaceTab> clone;
  {
    std::unique_lock lock(app_->mu);
    clone = App::cloneDetachedRuntimeTab(src.tab, "/sessions/a.jsonl", "/sessions/a.jsonl");
    App::applyRuntimeTab(target.tab, src.tab, "/sessions/a.jsonl", nullptr, nullptr);
  }
  {
    std::lock_guard lock(src.tab->telemMu);
    // Changes the source after the hand-over. If a map or list were shared, the checks below would
    // see an empty list, 99 requests or a missing cache entry.
    src.tab->readTelemetry.clear();
    src.tab->usageTelemetry.Sources["executor"].RequestCount = 99;
    src.tab->usageTelemetry.sourceSessionCache.clear();
  }
  for (const auto& tab : {clone, target.tab}) {
    // Compares pointers: both tabs must hold the same state object, not an equal one.
    EXPECT_EQ(tab->displayBufferState(), src.tab->displayBufferState());
    std::lock_guard lock(tab->telemMu);
    EXPECT_EQ(tab->readTelemetry.size(), 1u);
    EXPECT_EQ(tab->usageTelemetry.RequestCount, 3);
    EXPECT_EQ(tab->usageTelemetry.Sources["executor"].RequestCount, 3);
    EXPECT_EQ(tab->usageTelemetry.sourceSessionCache["executor"].Miss, 7);
    EXPECT_EQ(tab->telemetrySessionKey, "/sessions/a.jsonl");
  }
  EXPECT_NE(target.tab->displayBufferState(), targetState);
  // What the clone records, its source takes.
  clone->recordDisplayEvent(from("planner", ev(K::Text, "shared")));
  EXPECT_EQ(js(src.tab->takeDisplayTurn(false)), js({{.Role = "assistant", .Content = "shared"}}));
  // Adopting a null state changes nothing; the tab keeps the one it already shares.
  target.tab->adoptDisplayState(nullptr);
  EXPECT_EQ(target.tab->displayBufferState(), src.tab->displayBufferState());
}

TEST_F(DisplayTurnAppTest, DisplayRecorderStoresTextsUnderTheControllersSession) {
  auto t = addTab("tab_a");
  t.ctrl->SetSessionPath(sessionFile());
  app_->bindControllerDisplayRecorder(t.ctrl);
  auto recorder = t.ctrl->DisplayRecorder();
  ASSERT_TRUE(recorder);
  // The session path lies in sessions(), but the folder is taken from the controller's session
  // dir, which is not set yet. Only the file name "a.jsonl" is used as the key.
  recorder("expanded text", "typed");  // no session folder: the global one
  t.ctrl->SetSessionDir(sessions());
  recorder("other text", "shown");
  // A display text equal to the message adds no information and is not stored; the comparison of
  // whole maps below would show an extra entry.
  recorder("same", "same");
  const sessionDisplayMap global = loadSessionDisplays(controllerSessionDir(nullptr));
  EXPECT_EQ(global,
            (sessionDisplayMap{{"a.jsonl", {{base::Sha256Hex("expanded text"), "typed"}}}}));
  EXPECT_EQ(loadSessionDisplays(sessions()),
            (sessionDisplayMap{{"a.jsonl", {{base::Sha256Hex("other text"), "shown"}}}}));
  // A null controller must be accepted without effect.
  app_->bindControllerDisplayRecorder(nullptr);
}

}  // namespace
}  // namespace kestovan::desktop
