// The agent controller through the runtime's adapter. Its turns run on the controller's own
// threads and report through the session's sink while requests read the session concurrently,
// so this file also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "control/controller_testing.h"
#include "event/event.h"
#include "provider/types.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "testvendor/chat.h"

namespace kestovan::remote::workbench::runtime {
namespace {

// One real controller on the scripted model server: a turn submitted through the adapter
// reaches the model, and the adapter's History shows the exchange.
TEST(AdaptController, SubmittedTurnReachesTheModelAndHistory) {
  control::ControllerDriver d;
  auto inner = d.Build();
  auto ctrl = AdaptController(inner);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(AdaptedController(ctrl), inner);
  EXPECT_EQ(AdaptedController(nullptr), nullptr);
  EXPECT_EQ(AdaptController(nullptr), nullptr);
  // Every ability is offered.
  EXPECT_NE(As<Steering>(ctrl), nullptr);
  EXPECT_NE(As<DurableGoalControl>(ctrl), nullptr);
  EXPECT_NE(As<JobCancelling>(ctrl), nullptr);

  EXPECT_EQ(ctrl->SessionPath(), d.SessionPath());
  EXPECT_EQ(ctrl->ModelRef(), inner->ModelRef());

  d.Enqueue(testvendor::ChatText("hello from the model"));
  ctrl->Submit("hello from the runtime");
  ASSERT_TRUE(d.WaitTurnSettled(1));
  EXPECT_FALSE(ctrl->Running());
  EXPECT_EQ(d.Requests().size(), 1u);
  EXPECT_NE(d.LastUserText(0).find("hello from the runtime"), std::string::npos);

  auto history = ctrl->History();
  bool user = false, assistant = false;
  for (const auto& m : history) {
    if (m.Role == provider::RoleUser &&
        m.Content.find("hello from the runtime") != std::string::npos)
      user = true;
    if (m.Role == provider::RoleAssistant && m.Content == "hello from the model") assistant = true;
  }
  EXPECT_TRUE(user);
  EXPECT_TRUE(assistant);

  ctrl->Close();
}

// A live session of the runtime on a real controller: the turn's events reach the session's sink
// from the controller's threads (the sink takes the runtime's lock) while another thread reads
// the session under that lock as "session/list" and "session/close" do (status, history, turn).
// The turn's end is recorded and every event reaches the subscriber, numbered once.
TEST(AdaptController, TurnReportsThroughTheSessionSinkWhileRequestsReadTheSession) {
  testing::TestServer ts;
  control::ControllerDriver d;
  auto s = std::make_shared<session>();
  s->id = protocol::SessionID("session_" + randomHex(12));
  s->runtimeEpoch = protocol::RuntimeEpoch("runtime_" + randomHex(12));
  s->sink = std::make_shared<sessionSink>(ts.server, s->id);
  // The driver's recording sink hands every event to the session's sink first.
  d.sink->before_emit = [sink = s->sink](const event::Event& e) { sink->Emit(e); };
  s->ctrl = AdaptController(d.Build());
  s->currentTurn = protocol::TurnID("turn_" + randomHex(10));
  {
    std::lock_guard l(ts.server->mu);
    ts.server->sessions[s->id] = s;
  }
  testing::WirePair wire;
  auto sub = ts.AddSubscription(s, wire.conn, true);

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::thread requests([&] {
    while (!stop.load()) {
      {
        std::lock_guard l(ts.server->mu);
        (void)Server::sessionHasActiveWorkLocked(s);
        (void)s->ctrl->History();
        (void)s->ctrl->Turn();
        (void)s->ctrl->Running();
      }
      reads.fetch_add(1);
      std::this_thread::yield();
    }
  });

  d.Enqueue(testvendor::ChatText("the answer"));
  s->ctrl->Submit("the question");
  bool settled = d.WaitTurnSettled(1);
  stop.store(true);
  requests.join();
  ASSERT_TRUE(settled);
  EXPECT_GT(reads.load(), 0);

  uint64_t last = 0;
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_TRUE(s->currentTurn.empty());
    EXPECT_EQ(s->lastOutcome, "completed");
    EXPECT_EQ(s->lastError, "");
    EXPECT_TRUE(s->liveEvents.empty());
    last = sub->seq;
  }
  ASSERT_GT(last, 0u);
  std::vector<uint64_t> seqs;
  bool sawDone = false, sawText = false;
  for (uint64_t i = 0; i < last; ++i) {
    auto frame = wire.ReadFrame();
    ASSERT_TRUE(frame) << "notification " << i + 1 << " of " << last;
    auto j = base::Json::parse(*frame);
    seqs.push_back(j["params"]["seq"].get<uint64_t>());
    const auto& ev = j["params"]["event"];
    sawDone = sawDone || ev["kind"] == "turn_done";
    sawText = sawText || ev.value("text", "").find("the answer") != std::string::npos;
  }
  std::sort(seqs.begin(), seqs.end());
  for (uint64_t i = 0; i < last; ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_TRUE(sawDone);
  EXPECT_TRUE(sawText);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
