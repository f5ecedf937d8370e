/*
 * Checks the runtime's state against a real Server built by TestServer, with a fake controller in
 * place of a working one. Most session tests follow one path: a controller event enters through
 * the fake, the sink updates the session and numbers the event for its subscribers, and the test
 * then inspects the session under the server's mutex or reads frames from a wire pair. The others
 * cover the connection gate, the order of the request checks, the server's identity, its log line,
 * the active-work test and the session lease. An error object converts to true when it is set, so
 * EXPECT_FALSE on a call that returns one means the call succeeded.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "event/event.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {
namespace {

using testing::FakeController;
using testing::TestServer;
using testing::WirePair;

using testing::codeOf;

// Tries both orders, since a gate that let the last call win would pass with only one of them:
// true then false must stay committed, false then true must stay rejected.
TEST(ConnectionGate, FirstResolutionWins) {
  connectionGate committed;
  committed.resolve(true);
  committed.resolve(false);
  EXPECT_FALSE(committed.wait(base::Background()));

  connectionGate rejected;
  rejected.resolve(false);
  rejected.resolve(true);
  EXPECT_EQ(codeOf(rejected.wait(base::Background())), protocol::errcode::kStaleConnection);
}

// The gate is never resolved here, so only the cancellation can end the wait. The error must be
// the context's own: codeOf gives an empty code for it, which tells it apart from
// kStaleConnection.
TEST(ConnectionGate, WaitEndsWithTheContext) {
  connectionGate gate;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // The delay gives wait a chance to be blocking already when the cancellation comes. The thread
  // gets its own copy of the cancel function and is joined before the assertions, since an ASSERT
  // that returned early would otherwise destroy a joinable thread and end the process.
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c();
  });
  auto err = gate.wait(ctx);
  t.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(codeOf(err), "");
  EXPECT_EQ(err.Message(), ctx.Err().Message());
}

// Several rows are wrong in two ways at once, and the expected code shows which check ran first.
// "host_x" with a foreign workspace, for instance, must report the host and not the workspace.
TEST(SessionForQuery, ChecksHostWorkspaceSessionAndEpochInOrder) {
  TestServer ts;
  auto s = ts.AddSession();
  const auto& srv = *ts.server;
  auto target = ts.Target(s);
  auto otherWorkspace = target;
  otherWorkspace.WorkspaceID = protocol::WorkspaceID("workspace_0000000000000000");
  auto missing = target;
  missing.SessionID = protocol::SessionID("session_000000000000000000000000");
  struct Case {
    std::string name;
    std::string host;
    protocol::RuntimeTarget target;
    std::string epoch;
    std::string_view code;  // "": found
  };
  // An empty runtime epoch finds the session, while an empty host epoch is stale: only the runtime
  // epoch is optional.
  const Case cases[] = {
      {"found", srv.hostEpoch, target, s->runtimeEpoch, ""},
      {"empty epoch is not compared", srv.hostEpoch, target, "", ""},
      {"empty host epoch", "", target, s->runtimeEpoch, protocol::errcode::kStaleHostEpoch},
      {"other host epoch", "host_000000000000000000000000", target, "",
       protocol::errcode::kStaleHostEpoch},
      // The host is checked before the workspace, the workspace before the session.
      {"host before workspace", "host_x", otherWorkspace, "", protocol::errcode::kStaleHostEpoch},
      {"other workspace", srv.hostEpoch, otherWorkspace, "", protocol::errcode::kWorkspaceNotFound},
      {"workspace before session", srv.hostEpoch,
       protocol::RuntimeTarget{otherWorkspace.WorkspaceID, missing.SessionID}, "",
       protocol::errcode::kWorkspaceNotFound},
      {"missing session", srv.hostEpoch, missing, "", protocol::errcode::kSessionNotFound},
      {"stale epoch", srv.hostEpoch, target, "runtime_000000000000000000000000",
       protocol::errcode::kStaleRuntimeEpoch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ts.server->sessionForQuery(c.host, c.target, c.epoch);
    if (c.code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // Compares pointers: the query has to return the registered session itself, not a copy of
      // it.
      EXPECT_EQ(*r, s);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(codeOf(r.error()), c.code);
    }
  }

  // The diagnostic pair names the client's value and ours; a client value that may not travel
  // (a path) leaves the pair out but keeps the code.
  auto data = [](const base::Error& e) {
    // The cast is dereferenced unchecked, so use this only on errors known to be a RemoteError.
    return dynamic_cast<const protocol::RemoteError*>(e.get())->Data;
  };
  // A made-up epoch of the usual form may travel back to the client, so here both values and the
  // target are filled in.
  auto stale = ts.server->sessionForQuery(srv.hostEpoch, target, "runtime_aaaa");
  ASSERT_FALSE(stale);
  EXPECT_EQ(data(stale.error()).Expected, "runtime_aaaa");
  EXPECT_EQ(data(stale.error()).Actual, s->runtimeEpoch);
  EXPECT_EQ(data(stale.error()).Target, target);
  auto err = srv.checkHost("host_aaaa");
  EXPECT_EQ(data(err).Expected, "host_aaaa");
  EXPECT_EQ(data(err).Actual, srv.hostEpoch);
  err = srv.checkHost("../etc/passwd");
  EXPECT_EQ(codeOf(err), protocol::errcode::kStaleHostEpoch);
  EXPECT_EQ(data(err).Expected, "");
}

// Servers a and b name the same workspace with different surrounding whitespace, so their
// workspace IDs must agree while their host epochs and brokers differ. The blank version on b
// checks the "dev" default.
TEST(ServerNew, IdentityOfHostWorkspaceAndBuild) {
  // The 24 digits are the 12 random bytes the constructor asks for, two digits to a byte.
  const std::regex host("host_[0-9a-f]{24}");
  TestServer a([](Options& o) {
    o.Workspace = "  /srv/project\n";
    o.Version = " 2.5.0 ";
  });
  TestServer b([](Options& o) {
    o.Workspace = "/srv/project";
    o.Version = "  ";
  });
  EXPECT_TRUE(std::regex_match(a.server->hostEpoch, host)) << a.server->hostEpoch;
  EXPECT_TRUE(std::regex_match(b.server->hostEpoch, host)) << b.server->hostEpoch;
  EXPECT_NE(a.server->hostEpoch, b.server->hostEpoch);
  // The first 8 bytes of the digest of the trimmed path.
  EXPECT_EQ(a.server->workspaceID, "workspace_4f3f91f6b0b47e3b");
  EXPECT_EQ(b.server->workspaceID, a.server->workspaceID);
  EXPECT_EQ(a.server->buildID.ProductVersion, "2.5.0");
  EXPECT_EQ(b.server->buildID.ProductVersion, "dev");
  EXPECT_EQ(a.server->buildID.ProtocolVersion, "1");
  ASSERT_TRUE(a.server->broker);
  EXPECT_NE(a.server->broker, b.server->broker);

  // Forty hex letters make a revision that NewBuildID accepts; the added spaces show that it is
  // trimmed first.
  const std::string rev(40, 'a');
  TestServer withRev([&](Options& o) { o.SourceRevision = " " + rev + " "; });
  EXPECT_EQ(withRev.server->buildID.SourceRevision, rev);
  // A revision the identity refuses falls back to the program's own identity.
  TestServer badRev([](Options& o) { o.SourceRevision = "not a revision"; });
  // The refused text must not leak into the identity, yet the version given in the options must
  // survive the fallback.
  EXPECT_NE(badRev.server->buildID.SourceRevision, "not a revision");
  EXPECT_EQ(badRev.server->buildID.ProductVersion, "1.2.3-test");
}

// The line is a fixed prefix, the label, a colon and the error's message, handed to the logger as
// one string.
TEST(ServerLog, LineCarriesLabelAndError) {
  TestServer ts;
  ts.server->logf("persist completed turn", base::NewError("registry: disk full"));
  EXPECT_EQ(ts.logs(), std::vector<std::string>{
                           "Remote Workbench persist completed turn: registry: disk full"});
  TestServer quiet([](Options& o) { o.Logger = nullptr; });
  quiet.server->logf("x", base::NewError("y"));  // no logger: nothing, no crash
}

// Each row switches on a single source of work, so a condition missing from
// sessionHasActiveWorkLocked fails under its own name.
TEST(SessionActiveWork, TurnOperationAndControllerStatus) {
  TestServer ts;
  struct Case {
    std::string name;
    std::function<void(session&, FakeController&)> set;
    bool want;
  };
  const Case cases[] = {
      {"idle", [](session&, FakeController&) {}, false},
      {"current turn", [](session& s, FakeController&) { s.currentTurn = "turn_1"; }, true},
      {"operation", [](session& s, FakeController&) { s.currentOp = protocol::OperationState{}; },
       true},
      {"running", [](session&, FakeController& c) { c.SetRunning(true); }, true},
      {"pending prompt",
       [](session&, FakeController& c) { c.SetRuntimeStatus({.PendingPrompt = true}); }, true},
      {"one background job and no turn",
       [](session&, FakeController& c) { c.SetRuntimeStatus({.BackgroundJobs = 1}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each row keeps the state set by one case from making the next one look
    // active.
    auto s = ts.AddSession();
    c.set(*s, *TestServer::Fake(s));
    // The function expects its caller to hold mu, so the lock is taken after the setup and just
    // before the call.
    std::lock_guard l(ts.server->mu);
    EXPECT_EQ(Server::sessionHasActiveWorkLocked(s), c.want);
  }
  // A current turn is set on purpose: without a controller the answer is still false.
  auto noCtrl = std::make_shared<session>();
  noCtrl->currentTurn = "turn_1";
  EXPECT_FALSE(Server::sessionHasActiveWorkLocked(noCtrl));
  EXPECT_FALSE(Server::sessionHasActiveWorkLocked(nullptr));
}

// Follows one lease through being held, rebound, released, taken by another keeper and given up on
// close.
TEST(SessionLease, RebindAndClose) {
  TestServer ts;
  auto s = ts.AddSession();
  const std::string path = s->ctrl->SessionPath();
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(s->leases);
  // A second keeper plays a competing owner; whether its Rebind succeeds shows if the session
  // really holds the path.
  control::SessionLeaseKeeper other;
  EXPECT_TRUE(other.Rebind(path)) << "the session holds the lease";

  // The same path again keeps it; an empty path releases it.
  EXPECT_FALSE(s->rebindSessionLease(path));
  EXPECT_FALSE(s->rebindSessionLease(""));
  EXPECT_EQ(s->leases->HeldPath(), "");
  EXPECT_FALSE(other.Rebind(path));
  // The competitor has to let go first, or the session's next Rebind on the same path would be
  // refused.
  other.Release();

  // Closing the session closes its controller, then gives up the lease.
  EXPECT_FALSE(s->rebindSessionLease(path));
  Server::closeRuntimeSession(s);
  EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
  // The keeper object outlives the close; only the path it held is given up, which the
  // competitor's next Rebind confirms.
  EXPECT_EQ(s->leases->HeldPath(), "");
  EXPECT_FALSE(other.Rebind(path));
  other.Release();
  Server::closeRuntimeSession(nullptr);
}

event::Event textEvent(std::string text) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(text);
  return e;
}

// The text sent before the turn is wiped by TurnStarted and so doesn't count. That leaves 1 + 300
// = 301 events for 256 places: 45 fall out, the start and the 44 texts t0 to t43, which makes t44
// the oldest one left.
TEST(SessionSinkEmit, LiveEventsKeepTheNewest256OfTheTurn) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  fake->EmitEvent(textEvent("before the turn"));
  fake->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
  for (int i = 0; i < 300; ++i) fake->EmitEvent(textEvent("t" + std::to_string(i)));
  // The fake's events have all been handled by now, but liveEvents belongs to the state guarded by
  // mu and is read under it all the same.
  std::lock_guard l(ts.server->mu);
  ASSERT_EQ(s->liveEvents.size(), kMaxLiveEvents);
  // 301 events since the turn started: the start and the texts t0..t43 fell out.
  auto first = base::Json::parse(s->liveEvents.front());
  auto last = base::Json::parse(s->liveEvents.back());
  EXPECT_EQ(first["text"], "t44");
  EXPECT_EQ(last["text"], "t299");
}

// Uses three subscriptions: one active on a wire, one inactive on the same session, and one on
// another session. The first two must number the events independently from 1, and the third must
// see nothing.
TEST(SessionSinkEmit, SequencePerSubscriptionAndPendingWhileInactive) {
  TestServer ts;
  auto s = ts.AddSession();
  auto other = ts.AddSession();
  WirePair wire;
  auto active = ts.AddSubscription(s, wire.conn, true);
  auto waiting = ts.AddSubscription(s, nullptr, false);
  auto elsewhere = ts.AddSubscription(other, nullptr, false);
  {
    std::lock_guard l(ts.server->mu);
    // Set directly, without a TurnStarted event, because Emit stamps events with currentTurn and
    // doesn't assign it.
    s->currentTurn = "turn_0123456789abcdef0123";
  }
  auto fake = TestServer::Fake(s);
  for (int i = 1; i <= 3; ++i) fake->EmitEvent(textEvent("e" + std::to_string(i)));

  // One thread emits all three events, so frame order and sequence order are the same here and
  // each frame can be checked against its number.
  for (uint64_t seq = 1; seq <= 3; ++seq) {
    auto frame = wire.ReadFrame();
    ASSERT_TRUE(frame) << "notification " << seq;
    auto j = base::Json::parse(*frame);
    EXPECT_EQ(j["method"], "session/event");
    const auto& p = j["params"];
    EXPECT_EQ(p["subscriptionId"], active->id);
    EXPECT_EQ(p["seq"], seq);
    EXPECT_EQ(p["hostEpoch"], ts.server->hostEpoch);
    EXPECT_EQ(p["target"]["workspaceId"], ts.server->workspaceID);
    EXPECT_EQ(p["target"]["sessionId"], s->id);
    EXPECT_EQ(p["runtimeEpoch"], s->runtimeEpoch);
    EXPECT_EQ(p["turnId"], "turn_0123456789abcdef0123");
    EXPECT_EQ(p["event"]["text"], "e" + std::to_string(seq));
    EXPECT_EQ(p["externalized"], base::Json::array());
  }
  std::lock_guard l(ts.server->mu);
  // An active subscription counts its events without storing them; the inactive one keeps the same
  // three in pending, under its own subscription ID.
  EXPECT_EQ(active->seq, 3u);
  EXPECT_TRUE(active->pending.empty());
  ASSERT_EQ(waiting->pending.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(waiting->pending[i].Seq, i + 1);
    EXPECT_EQ(waiting->pending[i].SubscriptionID, waiting->id);
  }
  EXPECT_EQ(elsewhere->seq, 0u);
  EXPECT_TRUE(elsewhere->pending.empty());
}

// Walks a session through a whole turn: start, approval, question, failure. Two more turn-done
// events then cover the other outcomes.
TEST(SessionSinkEmit, PromptsAndTurnOutcome) {
  TestServer ts;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  auto waiting = ts.AddSubscription(s, nullptr, false);
  int stops = 0;
  {
    std::lock_guard l(ts.server->mu);
    s->currentTurn = "turn_00000000000000000001";
    // Emit takes the stop function only when an operation is open, so both fields have to be set
    // for it to be called.
    s->currentOp = protocol::OperationState{};
    // Counts only calls made without mu held.
    s->operationStop = [&stops, srv = ts.server.get()] {
      // Taking the lock succeeds only if Emit has released mu before calling, so a call made under
      // the lock would leave stops at 0 and fail the check further down.
      std::unique_lock free(srv->mu, std::try_to_lock);
      if (free.owns_lock()) ++stops;
    };
  }
  fake->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
  event::Event approval{.Kind = event::Kind::ApprovalRequest};
  approval.Approval = {
      .ID = "approval-1", .Tool = "bash", .Subject = "rm -rf build", .Fresh = true};
  fake->EmitEvent(approval);
  {
    // Each look at the session is a block of its own, so mu is released again before the next
    // event is emitted; Emit needs the lock itself.
    std::lock_guard l(ts.server->mu);
    ASSERT_TRUE(s->pendingPrompt);
    EXPECT_EQ(s->pendingPrompt->Kind, "approval");
    ASSERT_TRUE(s->pendingPrompt->Approval);
    const auto& a = *s->pendingPrompt->Approval;
    EXPECT_EQ(a.PromptID, "approval-1");
    EXPECT_EQ(a.Subject, "rm -rf build");
    EXPECT_FALSE(a.Reason) << "an empty reason is null";
    EXPECT_TRUE(a.Fresh);
    EXPECT_EQ(a.AllowedDecisions, (std::vector<protocol::PromptDecision>{
                                      "allow_once", "allow_session", "allow_persistent", "deny"}));
  }
  event::Event ask{.Kind = event::Kind::AskRequest};
  // The empty description checks that it arrives as unset and not as an empty string.
  ask.Ask = {.ID = "ask-1",
             .Questions = {{.ID = "q1",
                            .Header = "",
                            .Prompt = "Which?",
                            .Options = {{.Label = "a", .Description = ""}},
                            .Multi = true}}};
  // The approval is still open at this point, so the question has to replace it.
  fake->EmitEvent(ask);
  {
    std::lock_guard l(ts.server->mu);
    ASSERT_TRUE(s->pendingPrompt);
    EXPECT_EQ(s->pendingPrompt->Kind, "ask");
    ASSERT_TRUE(s->pendingPrompt->Ask);
    ASSERT_EQ(s->pendingPrompt->Ask->Questions.size(), 1u);
    const auto& q = s->pendingPrompt->Ask->Questions[0];
    EXPECT_EQ(q.QuestionID, "q1");
    EXPECT_EQ(q.Prompt, std::optional<std::string>("Which?"));
    ASSERT_EQ(q.Options.size(), 1u);
    EXPECT_FALSE(q.Options[0].Description);
    EXPECT_TRUE(q.Multi);
  }

  // Moves time on so that an updatedAt left over from before the turn ended wouldn't match the
  // value expected below.
  ts.clock.Advance(std::chrono::seconds(90));
  event::Event done{.Kind = event::Kind::TurnDone};
  done.Err = base::NewError("provider: overloaded");
  fake->EmitEvent(done);
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_TRUE(s->currentTurn.empty());
    EXPECT_FALSE(s->pendingPrompt);
    EXPECT_FALSE(s->currentOp);
    EXPECT_FALSE(s->operationStop);
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(s->updatedAt, ts.server->nowMillis());
    EXPECT_EQ(s->lastOutcome, "failed");
    EXPECT_EQ(s->lastError, "provider: overloaded");
    // Empty although the turn-done event was added to the buffer as well: the end of a turn clears
    // it last.
    EXPECT_TRUE(s->liveEvents.empty());
    // The turn-done event still went out, stamped with the turn it ended.
    ASSERT_EQ(waiting->pending.size(), 4u);
    // The four waiting events are the start, the approval, the question and the end of the turn.
    // The last one keeps its turn ID although currentTurn is already empty.
    EXPECT_EQ(waiting->pending.back().TurnID, "turn_00000000000000000001");
    EXPECT_EQ(waiting->pending.back().Seq, 4u);
  }

  // A cancelled turn wins over its error; a clean one completes; both clear the error text.
  done.Cancelled = true;
  // The event still carries the provider error from before, so this also proves that cancellation
  // takes precedence.
  fake->EmitEvent(done);
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_EQ(s->lastOutcome, "cancelled");
    EXPECT_EQ(s->lastError, "");
    EXPECT_EQ(waiting->pending.back().TurnID, "") << "no turn was current";
  }
  fake->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
  std::lock_guard l(ts.server->mu);
  EXPECT_EQ(s->lastOutcome, "completed");
  // Still 1 after three turn-done events: the first one took the stop function out of the session,
  // so it can't run twice.
  EXPECT_EQ(stops, 1);
}

// The open prompt travels in every snapshot and must be a valid record there. The controller
// asks some approvals without a subject (leaving plan mode, saving a memory); the wire requires
// one, so the tool's name stands in for it.
// A finished turn saves the registry in the background, so a restarted runtime finds the session.
TEST(SessionSinkEmit, AFinishedTurnSavesTheRegistry) {
  TestServer ts;
  ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));  // writes wait for a read
  auto s = ts.AddSession();
  // Adding a session writes nothing by itself, so a file found later must come from the events
  // emitted below.
  ASSERT_FALSE(std::filesystem::exists(ts.registryPath));
  TestServer::Fake(s)->EmitEvent(event::Event{.Kind = event::Kind::TurnStarted});
  // Waits for the background tasks, as a save that was merely still running would otherwise look
  // like no save.
  ts.server->backgroundTasks()->wait();
  EXPECT_FALSE(std::filesystem::exists(ts.registryPath)) << "only a finished turn saves";
  TestServer::Fake(s)->EmitEvent(event::Event{.Kind = event::Kind::TurnDone});
  // The save runs in the background, so the file can be read only once that work has finished.
  ts.server->backgroundTasks()->wait();
  std::ifstream in(ts.registryPath);
  // Searches the raw text for the session's ID and so doesn't depend on the layout of the file.
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(s->id), std::string::npos) << text;
}

// Runs the prompts through the protocol's own validation, where an error means a record that isn't
// valid. The approvals cover a given, a missing and a blank subject; in the last two the tool's
// name has to fill in.
TEST(SessionSinkEmit, OpenPromptsAreValidRecords) {
  struct Case {
    std::string name;
    event::Approval approval;
    std::string subject;
  };
  const Case cases[] = {
      {"with a subject", {.ID = "a1", .Tool = "bash", .Subject = "make test"}, "make test"},
      {"without a subject",
       {.ID = "a2", .Tool = "exit_plan_mode", .Reason = "plan ready"},
       "exit_plan_mode"},
      {"blank subject", {.ID = "a3", .Tool = "remember", .Subject = " \t"}, "remember"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Server::approvalPendingPrompt(c.approval);
    EXPECT_FALSE(protocol::validateDecoded(p)) << protocol::validateDecoded(p).Message();
    ASSERT_TRUE(p.Approval);
    EXPECT_EQ(p.Approval->Subject, std::optional<std::string>(c.subject));
  }
  // One option has a description and the other none, so both the set and the unset form go through
  // validation.
  event::Ask ask{
      .ID = "ask-1",
      .Questions = {{.ID = "q1",
                     .Prompt = "Which?",
                     .Options = {{.Label = "a"}, {.Label = "b", .Description = "bee"}}}}};
  auto p = Server::askPendingPrompt(protocol::PromptID(ask.ID), Server::askQuestions(ask));
  EXPECT_FALSE(protocol::validateDecoded(p)) << protocol::validateDecoded(p).Message();
}

// Four threads emit 50 events each on one session, 200 in all. Numbering under the lock must give
// each event its own number, with none lost on either the active or the inactive subscription.
TEST(SessionSinkEmit, ConcurrentEmittersNumberEveryEventOnce) {
  TestServer ts;
  auto s = ts.AddSession();
  auto waiting = ts.AddSubscription(s, nullptr, false);
  WirePair wire;
  auto active = ts.AddSubscription(s, wire.conn, true);
  auto fake = TestServer::Fake(s);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) fake->EmitEvent(textEvent(std::to_string(t)));
    });
  }
  // The frames are read while the emitters run and before they are joined, so the threads don't
  // depend on the wire holding all 200 unread. Only the number of frames is checked, not their
  // order.
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto frame = wire.ReadFrame();
    ASSERT_TRUE(frame) << "frame " << n;
  }
  for (auto& t : emitters) t.join();
  std::lock_guard l(ts.server->mu);
  EXPECT_EQ(active->seq, uint64_t{kThreads * kEach});
  ASSERT_EQ(waiting->pending.size(), size_t{kThreads * kEach});
  // The number is assigned and the event queued under one lock, so the entry at index i must carry
  // i + 1, even with several threads emitting.
  for (size_t i = 0; i < waiting->pending.size(); ++i) EXPECT_EQ(waiting->pending[i].Seq, i + 1);
}

// Covers the two early exits of Emit: the session is no longer in the server's map, or the server
// itself is gone.
TEST(SessionSinkEmit, DropsEventsOfUnregisteredSessionsAndGoneServers) {
  TestServer ts;
  auto s = ts.AddSession();
  auto sub = ts.AddSubscription(s, nullptr, false);
  {
    std::lock_guard l(ts.server->mu);
    // Only the map entry goes away; the test's own pointer keeps the session and its controller
    // alive, so a late event can still be emitted.
    ts.server->sessions.erase(s->id);
  }
  TestServer::Fake(s)->EmitEvent(textEvent("late"));
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_TRUE(s->liveEvents.empty());
    EXPECT_EQ(sub->seq, 0u);
  }
  // An empty weak pointer behaves like one whose server has been destroyed: lock() gives null and
  // Emit returns before touching any state.
  sessionSink orphan(std::weak_ptr<Server>{}, s->id);
  orphan.Emit(textEvent("nobody"));
  // Closed by hand, because the session is no longer in the server's map.
  Server::closeRuntimeSession(s);
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
