// Concurrency at the chat's edges: the agent-event queue drained in bounded batches while one
// receive stays outstanding, and the status-line command run as a child process with a time-out
// on a worker of the runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "cli/chat_testing.h"
#include "cli/chat_tui.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "tui/style.h"

namespace kestovan::cli {
namespace {

using testing::countKind;
using testing::leaves;

// Drives the chat model by hand, with no terminal program around it: numbered notices go into an
// agentEventQueue, a test takes one event out and passes it to Update, and the queue's size, the
// transcript and the kinds of the returned commands show what was done. A command runs only where
// a test calls its fn itself. The status-line tests run real shell commands and compare the
// returned text, and the last one feeds that text back through Update.
event::Event noticeEvent(int i) {
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  // The offset keeps the number at five digits for the indices used here, so 7 becomes ev10007 and
  // noticeOrder can cut a fixed width.
  ev.Text = "ev" + std::to_string(10000 + i);
  return ev;
}

// The notice numbers in transcript order.
std::vector<int> noticeOrder(const chatTUI& m) {
  std::vector<int> out;
  for (const auto& b : m.transcript) {
    std::string plain = tui::StripAnsi(b);
    // At most one number is read per transcript entry: ev10007 yields the digits 10007, then 7.
    // Entries without a notice are skipped, so the size of the result counts notices, not entries.
    size_t at = plain.find("ev1");
    if (at != std::string::npos) out.push_back(std::stoi(plain.substr(at + 2, 5)) - 10000);
  }
  return out;
}

TEST(ChatQueueTest, AFullQueueIsAppliedIn513ThenTheRestInOrder) {
  auto ch = std::make_shared<agentEventQueue>(kAgentEventQueueSize);
  auto m = testing::sizedChat(nullptr, 80, 24, ch);
  // Filled from a producer thread, as the controller's tasks do.
  std::thread producer([&] {
    for (int i = 0; i < 1024; i++) ASSERT_TRUE(ch->Send(base::Background(), noticeEvent(i)));
  });
  // Joining before anything is received means that all 1024 sends must fit into the queue; with a
  // smaller capacity the producer would stay blocked and this would hang.
  producer.join();
  ASSERT_EQ(ch->Size(), 1024u);

  auto first = ch->TryRecv();
  ASSERT_TRUE(first);
  // One event was taken by hand and Update drains 512 more: 1 + 512 = 513 applied, 1024 - 513 =
  // 511 left.
  tui::Cmd cmd = m->Update(agentEventMsg{*first});
  EXPECT_EQ(ch->Size(), 511u);
  EXPECT_EQ(noticeOrder(*m).size(), 513u);
  // Exactly one receive is outstanding again.
  EXPECT_GE(countKind(cmd, tui::Cmd::Kind::kFunc), 1);

  // The returned command is not run, so the test takes the next event in its place. This batch
  // stops at the empty queue: 1 + 510 = 511, which with the first 513 makes 1024.
  auto second = ch->TryRecv();
  ASSERT_TRUE(second);
  m->Update(agentEventMsg{*second});
  EXPECT_EQ(ch->Size(), 0u);
  std::vector<int> order = noticeOrder(*m);
  ASSERT_EQ(order.size(), 1024u);
  for (int i = 0; i < 1024; i++) ASSERT_EQ(order[i], i);
}

TEST(ChatQueueTest, TheOutstandingReceiveYieldsTheNextEventAndEndsWithTheProgram) {
  auto ch = std::make_shared<agentEventQueue>(4);
  tui::Cmd wait = waitForAgentEvent(ch);
  ASSERT_EQ(wait.kind(), tui::Cmd::Kind::kFunc);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  tui::Msg got;
  // The receive may start before or after the send below and gets the event either way. got is
  // shared without a lock, so it is read only after the join.
  std::thread receiver([&, c = ctx] { got = wait.fn()(c); });
  ASSERT_TRUE(ch->Send(base::Background(), noticeEvent(7)));
  receiver.join();
  const auto* msg = std::any_cast<agentEventMsg>(&got);
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->ev.Text, "ev10007");

  // The same command runs again, now on an empty queue, so only the cancel can end it, whichever
  // of the two comes first. The empty message must overwrite the event still held in got.
  std::thread blocked([&, c = ctx] { got = wait.fn()(c); });
  cancel();
  blocked.join();
  EXPECT_FALSE(got.has_value());
}

TEST(ChatQueueTest, TurnEndRefreshesAndStartsTheQueuedFeedback) {
  control::ControllerDriver d;
  auto ch = std::make_shared<agentEventQueue>(8);
  auto m = testing::sizedChat(d.Build(), 80, 24, ch);
  event::Event done;
  done.Kind = event::Kind::TurnDone;

  // An empty queue: the next receive, the balance and the repository status.
  m->state = stateRunning;
  EXPECT_EQ(countKind(m->Update(agentEventMsg{done}), tui::Cmd::Kind::kFunc), 3);

  // Queued feedback becomes the next turn at once.
  m->state = stateRunning;
  // Only the first entry is taken: it starts the turn and is kept in pendingRestore, while the
  // second stays queued.
  m->pendingInterject = {"follow up", "later"};
  m->Update(agentEventMsg{done});
  EXPECT_EQ(m->state, stateRunning);
  EXPECT_EQ(m->pendingRestore, "follow up");
  EXPECT_EQ(m->pendingInterject, (std::vector<std::string>{"later"}));

  // A read-only tool result leaves the repository status alone; a writing one refreshes it,
  // unless a status-line command is configured.
  event::Event read;
  read.Kind = event::Kind::ToolResult;
  read.Tool.ReadOnly = true;
  event::Event write = read;
  write.Tool.ReadOnly = false;
  // The single command is the next receive; a writing result adds the repository status and makes
  // 2, and a configured status-line command brings it back to 1.
  EXPECT_EQ(countKind(m->Update(agentEventMsg{read}), tui::Cmd::Kind::kFunc), 1);
  EXPECT_EQ(countKind(m->Update(agentEventMsg{write}), tui::Cmd::Kind::kFunc), 2);
  m->statuslineCmd = "true";
  EXPECT_EQ(countKind(m->Update(agentEventMsg{write}), tui::Cmd::Kind::kFunc), 1);
}

TEST(ChatStatuslineTest, FirstLineOfTheCommandsOutput) {
  struct tc {
    const char* name;
    std::string command;
    base::Duration timeout;
    std::string want;
  };
  // A non-zero exit does not discard what was printed, and a line that arrived before the time-out
  // is kept although the command never finished. With exec, sleep takes the shell's place instead
  // of running as its child.
  for (const tc& c : std::vector<tc>{
           {"two lines", "printf '  first  \\nsecond\\n'", std::chrono::seconds(5), "first"},
           {"silent", "true", std::chrono::seconds(5), ""},
           {"failing", "echo partial; exit 3", std::chrono::seconds(5), "partial"},
           {"the payload on standard input", "cat", std::chrono::seconds(5), "{\"a\":1}"},
           {"a line, then a hang", "echo early; exec sleep 30", std::chrono::milliseconds(300),
            "early"},
       }) {
    EXPECT_EQ(runStatuslineCmdWithTimeout(base::Background(), c.command, "{\"a\":1}", c.timeout),
              c.want)
        << c.name;
  }
}

TEST(ChatStatuslineTest, AnEndedContextEndsTheCommand) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  const auto start = std::chrono::steady_clock::now();
  // The context has already ended, and both the sleep and the time-out last 30 seconds, so a
  // return within 10 can only come from the context.
  EXPECT_EQ(runStatuslineCmdWithTimeout(ctx, "exec sleep 30", "{}", std::chrono::seconds(30)), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(ChatStatuslineTest, PayloadKeysInOrder) {
  auto m = testing::sizedChat(nullptr, 80, 24);
  EXPECT_FALSE(m->runStatusline());
  m->label = "acme <m1>";
  // cat copies its standard input to its output, which makes the payload itself visible to the
  // test.
  m->statuslineCmd = "cat";
  const std::vector<tui::Cmd> run = testing::leaves(m->runStatusline());
  ASSERT_EQ(run.size(), 1u);
  const tui::Msg out = run[0].fn()(base::Background());
  const auto* msg = std::any_cast<statuslineMsg>(&out);
  ASSERT_NE(msg, nullptr);
  std::string cwd = std::filesystem::current_path().string();
  std::string want = "{\"contextUsed\":0,\"contextWindow\":0,\"cwd\":\"" + cwd +
                     "\",\"model\":\"acme \\u003cm1\\u003e\"}";
  EXPECT_EQ(msg->out, want);
  m->Update(*msg);
  EXPECT_EQ(m->statuslineOut, want);
}

}  // namespace
}  // namespace kestovan::cli
