// The client callbacks run on the client's delivery threads, concurrently with the App's tasks
// and the test's own thread: these tests also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "desktop/workbench.h"
#include "desktop/workbench_client_fixture_test.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/target/target.h"

namespace kestovan::desktop {
namespace {

using base::Json;
using testing::eventually;
namespace protocol = remote::protocol;

class WorkbenchCallbacksTest : public testing::WorkbenchClientTest {
 protected:
  std::vector<std::string> EventKindsAndTabs() {
    std::vector<std::string> out;
    for (const Json& p : Emitted("agent:event")) {
      out.push_back(p.at(0).value("kind", "") + "@" + p.at(0).value("tabId", ""));
    }
    return out;
  }
};

// A turn moves the projection and the busy flag, prompts are recorded in their shapes (an ask
// without its payload changes nothing), every event reaches the remote tab in order with its
// wire fields, and the turn's end refreshes the snapshot.
TEST_F(WorkbenchCallbacksTest, ATurnUpdatesTheProjectionAndReachesTheRemoteTab) {
  Deliver(1, "turn_started");
  auto s = Snapshot();
  EXPECT_TRUE(s->Runtime.Running);
  ASSERT_TRUE(s->Runtime.CurrentTurn);
  EXPECT_EQ(s->Runtime.CurrentTurn->TurnID, "turn_1");
  EXPECT_TRUE(Busy());

  Deliver(2, "text", {{"text", "hello"}});
  Deliver(3, "ask_request");  // no payload
  EXPECT_FALSE(Snapshot()->PendingPrompt);
  Deliver(4, "ask_request", {{"ask", {{"id", "ask-1"}, {"questions", Json::array()}}}});
  ASSERT_TRUE(Snapshot()->PendingPrompt);
  EXPECT_EQ(Snapshot()->PendingPrompt->Kind, "ask");
  ASSERT_TRUE(Snapshot()->PendingPrompt->Ask);
  EXPECT_EQ(Snapshot()->PendingPrompt->Ask->PromptID, "ask-1");
  EXPECT_TRUE(Snapshot()->PendingPrompt->Ask->Questions.empty());
  Deliver(
      5, "approval_request",
      {{"approval", {{"id", "ap-1"}, {"tool", "shell"}, {"subject", "make"}, {"fresh", true}}}});
  s = Snapshot();
  ASSERT_TRUE(s->PendingPrompt);
  EXPECT_EQ(s->PendingPrompt->Kind, "approval");
  ASSERT_TRUE(s->PendingPrompt->Approval);
  const protocol::ApprovalPrompt& ap = *s->PendingPrompt->Approval;
  EXPECT_EQ(ap.PromptID, "ap-1");
  EXPECT_EQ(ap.Tool, "shell");
  EXPECT_EQ(ap.Subject, "make");
  EXPECT_EQ(ap.Reason, std::optional<std::string>(""));  // present though the event had none
  EXPECT_TRUE(ap.Fresh);
  EXPECT_EQ(ap.AllowedDecisions, (std::vector<protocol::PromptDecision>{
                                     "allow_once", "allow_session", "allow_persistent", "deny"}));

  conn_->host.Set("session/subscribe",
                  testing::wbhost::RecordJson(testing::wbhost::SubscribeAnswer("sub_2", "s_1")));
  Deliver(6, "turn_done");
  s = Snapshot();
  EXPECT_FALSE(s->Runtime.Running);
  EXPECT_FALSE(s->Runtime.CurrentTurn);
  EXPECT_FALSE(s->Runtime.CancelRequested);
  EXPECT_FALSE(s->PendingPrompt);
  EXPECT_EQ(s->BoundarySeq, 6u);
  ASSERT_EQ(s->Runtime.LiveEvents.size(), 6u);
  EXPECT_EQ(Json::parse(s->Runtime.LiveEvents[1].text),
            (Json{{"kind", "text"}, {"text", "hello"}}));
  EXPECT_FALSE(Busy());

  // The refresh started by the turn's end subscribes again and announces the remote tab.
  EXPECT_TRUE(conn_->host.WaitCall("session/subscribe", 2));
  EXPECT_TRUE(eventually([&] { return Snapshot()->SnapshotID == "snap_sub_2"; }));
  EXPECT_EQ(EventKindsAndTabs(),
            (std::vector<std::string>{"turn_started@remote_tab", "text@remote_tab",
                                      "ask_request@remote_tab", "ask_request@remote_tab",
                                      "approval_request@remote_tab", "turn_done@remote_tab"}));
  const Json text = Emitted("agent:event").at(1).at(0);
  EXPECT_EQ(text, (Json{{"kind", "text"}, {"text", "hello"}, {"tabId", "remote_tab"}}));
}

// Events of a replaced client's generation change nothing and emit nothing.
TEST_F(WorkbenchCallbacksTest, AnOldGenerationsEventChangesNothing) {
  Install(gen_ - 1);
  const auto before = Snapshot();
  Deliver(1, "turn_started");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_FALSE(Busy());
  EXPECT_TRUE(Emitted("agent:event").empty());
}

// A turn start applied after the target manager lost the connection (the callback still holds
// the kernel's generation) leaves the lost remote free: a later connect and a detach go on.
TEST_F(WorkbenchCallbacksTest, ALateTurnStartOfALostConnectionLeavesNoBusyRemote) {
  ASSERT_TRUE(app_->workbench().targets.MarkRemoteDisconnected(gen_).Changed);
  Deliver(1, "turn_started");
  EXPECT_TRUE(Snapshot()->Runtime.Running);  // the projection still follows until it is cleared
  EXPECT_FALSE(Busy());
  EXPECT_FALSE(app_->workbench().targets.DetachRemote());
}

// The projection is copied on write: a reader's snapshot stays as it was after a later event,
// and with no reader left the next event changes the kernel's value in place.
TEST_F(WorkbenchCallbacksTest, EventsCopyAHeldSnapshotAndChangeAnUnheldOneInPlace) {
  Deliver(1, "text", {{"text", "one"}});
  auto held = Snapshot();
  const protocol::SessionSnapshot before = *held;
  Deliver(2, "turn_started");
  EXPECT_EQ(*held, before);
  auto after = Snapshot();
  EXPECT_NE(after, held);
  EXPECT_EQ(after->Runtime.LiveEvents.size(), 2u);
  EXPECT_TRUE(after->Runtime.Running);

  const protocol::SessionSnapshot* unheld = after.get();
  after.reset();
  held.reset();
  Deliver(3, "text", {{"text", "three"}});
  const auto now = Snapshot();
  if (kProjectionInPlace) {
    EXPECT_EQ(now.get(), unheld);
  }
  EXPECT_EQ(now->BoundarySeq, 3u);
  EXPECT_EQ(now->Runtime.LiveEvents.size(), 3u);
}

// The projection keeps the host's number of live events, the newest, in order.
TEST_F(WorkbenchCallbacksTest, LiveEventsKeepTheNewestUpToTheHostsLimit) {
  {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    auto full = std::make_shared<protocol::SessionSnapshot>(*k.snapshot);
    full->Runtime.LiveEvents.clear();
    for (int i = 0; i < 256; ++i) {
      full->Runtime.LiveEvents.push_back(
          protocol::RawJSON{Json{{"kind", "text"}, {"text", std::to_string(i)}}.dump()});
    }
    k.snapshot = full;
  }
  Deliver(1, "text", {{"text", "new 1"}});
  Deliver(2, "text", {{"text", "new 2"}});
  const auto s = Snapshot();
  ASSERT_EQ(s->Runtime.LiveEvents.size(), 256u);
  auto textOf = [&](size_t i) {
    return Json::parse(s->Runtime.LiveEvents[i].text).value("text", "");
  };
  EXPECT_EQ(textOf(0), "2");
  EXPECT_EQ(textOf(253), "255");
  EXPECT_EQ(textOf(254), "new 1");
  EXPECT_EQ(textOf(255), "new 2");
}

// Without a chosen remote tab the events go to the callback set's fallback tab.
TEST_F(WorkbenchCallbacksTest, EventsGoToTheFallbackTabWithoutARemoteTab) {
  {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    k.remoteTabID.clear();
  }
  Deliver(1, "text");
  EXPECT_EQ(EventKindsAndTabs(), std::vector<std::string>{"text@fallback_tab"});
}

// With the local target active a remote session only announces background activity, once per
// turn end or prompt, and starts no refresh.
TEST_F(WorkbenchCallbacksTest, TheLocalTargetHearsOnlyOfBackgroundActivity) {
  const auto local = app_->workbench().targets.SwitchLocal();
  Deliver(1, "text");
  EXPECT_TRUE(Emitted("remote:workbench-target").empty());
  Deliver(2, "turn_done");
  EXPECT_TRUE(Emitted("agent:event").empty());
  const auto states = Emitted("remote:workbench-target");
  ASSERT_EQ(states.size(), 1u);
  const Json st = Arg(states[0]);
  EXPECT_EQ(st.value("state", ""), "background_activity");
  EXPECT_EQ(st.value("kind", ""), "local");
  EXPECT_EQ(st.value("identityGen", 0u), local.IdentityGen);
  EXPECT_EQ(st.value("error", ""), "Remote session has background activity.");
  EXPECT_EQ(Snapshot()->BoundarySeq, 2u);  // the projection still follows
  EXPECT_EQ(conn_->host.CallsOf("session/subscribe").size(), 1u);
}

// A close reported for a connection the target manager no longer holds changes and emits
// nothing; the current one's close clears the remote state and tells the front end.
TEST_F(WorkbenchCallbacksTest, TransportCloseOfAStaleAndOfTheCurrentConnection) {
  app_->workbenchClientCallbacks(gen_ + 1, "other").OnDisconnected();
  EXPECT_TRUE(app_->workbench().active().ok);
  EXPECT_TRUE(Emitted("remote:workbench-target").empty());

  conn_->host.Hangup();
  ASSERT_TRUE(eventually([&] { return !Emitted("runtime:rebuilt").empty(); }));
  EXPECT_FALSE(app_->workbench().active().ok);
  {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    EXPECT_FALSE(k.remote);
    EXPECT_EQ(k.remoteGen, 0u);
    EXPECT_EQ(k.remoteTabID, "");
    EXPECT_EQ(k.remoteFingerprint, "");
    EXPECT_EQ(*k.snapshot, protocol::SessionSnapshot{});
  }
  const auto states = Emitted("remote:workbench-target");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(Arg(states[0]).value("state", ""), "disconnected");
  EXPECT_EQ(Arg(states[0]).value("error", ""),
            "Remote transport closed; reconnect to resume the Host session.");
  // "agent:ready" then "runtime:rebuilt" for the remote tab, after the state (the start-up's own
  // tab aside).
  std::vector<std::string> tail;
  bool seen = false;
  for (const auto& [name, payload] : shell_->Events()) {
    if (name == "remote:workbench-target") seen = true;
    if (!seen || (name != "agent:ready" && name != "runtime:rebuilt")) continue;
    const Json tab = Arg(payload);
    if (tab == kRemoteTab || tab == kFallbackTab)
      tail.push_back(name + "@" + tab.get<std::string>());
  }
  EXPECT_EQ(tail,
            (std::vector<std::string>{"agent:ready@remote_tab", "runtime:rebuilt@remote_tab"}));
}

// A submitter holding transitionMu while its turn's first event arrives before the answer: the
// event is applied and forwarded meanwhile, and the submit completes. (A callback that waited
// for transitionMu would hold the client's projection lock, which the answer needs: the submit
// would never return.)
TEST_F(WorkbenchCallbacksTest, AnEventBeforeTheSubmitAnswerDoesNotWaitForTheTransitionLock) {
  std::atomic<bool> appliedBeforeAnswer{false};
  conn_->host.Set("session/submit", [&](const base::Context&, const Json&) {
    conn_->host.Notify("session/event", testing::wbhost::Event("sub_1", 1, "turn_started"));
    // Forwarded to the tab: the callback ran to its end.
    appliedBeforeAnswer = eventually([&] {
      for (const auto& [name, payload] : shell_->Events()) {
        if (name == "agent:event" && payload.at(0).value("kind", "") == "turn_started") return true;
      }
      return false;
    });
    protocol::SessionSubmitResult r{.Kind = "turn",
                                    .TurnID = "turn_1",
                                    .Target = {.WorkspaceID = "ws_1", .SessionID = "s_1"},
                                    .RuntimeEpoch = "rt_s_1"};
    return base::Result<rpcwire::HandlerResponse>(rpcwire::Value(testing::wbhost::RecordJson(r)));
  });
  {
    std::lock_guard lock(app_->workbenchTransitionMu);
    auto got = client_->Submit(base::Background(), "go");
    ASSERT_TRUE(got) << got.error().Message();
  }
  EXPECT_TRUE(appliedBeforeAnswer);
  EXPECT_TRUE(Busy());
}

}  // namespace
}  // namespace kestovan::desktop
