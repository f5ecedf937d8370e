// Rewind, fork, summarize and cancel against the scripted controller. Summaries and the registry
// writes after an operation run on threads of their own, so this file also runs under
// ThreadSanitizer.
#include "remote/workbench/runtime/operations.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/binding.h"
#include "control/controller.h"
#include "control/controller_testing.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "session/save.h"
#include "session/session.h"
#include "testvendor/chat.h"
#include "tool/builtin/workspace.h"

namespace kestovan::remote::workbench::runtime {
// Named, not anonymous: the test files of this package share unity batches.
namespace operations_test {

namespace fs = std::filesystem;
namespace errcode = protocol::errcode;
using testing::BareController;
using testing::FakeController;
using testing::TestServer;
using testing::WirePair;

const protocol::RemoteError* remoteOf(const base::Error& err) {
  return base::As<protocol::RemoteError>(err);
}
using testing::codeOf;

using testing::mutation;

protocol::SessionRewindParams rewindParams(TestServer& ts, const sessionPtr& s,
                                           std::string checkpoint, std::string scope) {
  auto p = mutation<protocol::SessionRewindParams>(ts, s);
  p.CheckpointID = protocol::CheckpointID(std::move(checkpoint));
  p.Scope = protocol::RewindScope(std::move(scope));
  return p;
}
protocol::SessionForkParams forkParams(TestServer& ts, const sessionPtr& s, std::string checkpoint,
                                       std::string name = "") {
  auto p = mutation<protocol::SessionForkParams>(ts, s);
  p.CheckpointID = protocol::CheckpointID(std::move(checkpoint));
  p.Name = std::move(name);
  return p;
}
protocol::SessionSummarizeParams summarizeParams(TestServer& ts, const sessionPtr& s,
                                                 std::string direction = "from") {
  auto p = mutation<protocol::SessionSummarizeParams>(ts, s);
  p.CheckpointID = protocol::CheckpointID("checkpoint_2");
  p.Direction = protocol::SummaryDirection(std::move(direction));
  return p;
}
protocol::OperationCancelParams cancelParams(TestServer& ts, const sessionPtr& s, std::string op) {
  auto p = mutation<protocol::OperationCancelParams>(ts, s);
  p.ExpectedOperationID = protocol::OperationID(std::move(op));
  return p;
}

// A transcript of n messages at path, as the controller's fork writes one.
void writeTranscript(const std::string& path, int n) {
  kestovan::session::Session s;
  for (int i = 0; i < n; ++i) {
    provider::Message m;
    m.Role = i % 2 ? "assistant" : "user";
    m.Content = "message " + std::to_string(i);
    s.Add(m);
  }
  ASSERT_FALSE(kestovan::session::Save(s, path));
}

// Whether another keeper can take the lease of path now (and gives it back).
bool leaseFree(const std::string& path) {
  control::SessionLeaseKeeper k;
  bool ok = !k.Rebind(path);
  k.Release();
  return ok;
}

TEST(CheckpointTurn, AcceptsOnlyTheIDsTheViewsMake) {
  struct Case {
    std::string id;
    std::optional<int64_t> turn;
  };
  const Case cases[] = {
      {"checkpoint_3", 3},
      {"checkpoint_0", 0},
      {"checkpoint_0012", 12},
      {"checkpoint_9223372036854775807", INT64_MAX},
      {"checkpoint_-1", std::nullopt},
      {"checkpoint_+3", std::nullopt},
      {"checkpoint_x", std::nullopt},
      {"checkpoint_3 ", std::nullopt},
      {"checkpoint_", std::nullopt},
      {"3", std::nullopt},
      {"Checkpoint_3", std::nullopt},
      {"checkpoint_9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = checkpointTurn(c.id);
    if (c.turn) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, *c.turn);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "invalid checkpoint");
    }
  }
}

// A busy session refuses rewind and fork before anything else is looked at (the checkpoint ID
// here is invalid too), and the controller is never asked to do the work.
TEST(SessionOperations, RewindAndForkRefuseABusySessionFirst) {
  enum class Busy { kRunning, kTurn, kOperation };
  for (Busy busy : {Busy::kRunning, Busy::kTurn, Busy::kOperation}) {
    SCOPED_TRACE(static_cast<int>(busy));
    TestServer ts;
    auto s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    if (busy == Busy::kRunning) fake->SetRunning(true);
    {
      std::lock_guard l(ts.server->mu);
      if (busy == Busy::kTurn) s->currentTurn = protocol::TurnID("turn_1");
      if (busy == Busy::kOperation) {
        s->currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_1"),
                                                .Kind = protocol::OperationKind("shell")};
      }
    }
    auto rw = ts.server->rewindSession(rewindParams(ts, s, "bogus", "both"));
    ASSERT_FALSE(rw);
    EXPECT_EQ(codeOf(rw.error()), errcode::kSessionBusy);
    EXPECT_EQ(remoteOf(rw.error())->Data.Target, ts.Target(s));
    auto fk = ts.server->forkSession(base::Background(), forkParams(ts, s, "bogus"));
    ASSERT_FALSE(fk);
    EXPECT_EQ(codeOf(fk.error()), errcode::kSessionBusy);
    auto sm = ts.server->summarizeSession(summarizeParams(ts, s));
    ASSERT_FALSE(sm);
    EXPECT_EQ(codeOf(sm.error()), errcode::kSessionBusy);
    EXPECT_EQ(fake->Count("Rewind") + fake->Count("ForkSession") + fake->Count("SummarizeFrom"), 0);
  }
}

TEST(SessionOperations, RewindFailuresAnswerTheirCodes) {
  TestServer ts;
  auto fake = ts.AddSession();
  auto bare = ts.AddSession(std::make_shared<BareController>());
  TestServer::Fake(fake)->ScriptAbilities([](FakeController::Abilities& a) {
    a.rewind = [](int64_t, RewindScope) { return base::NewError("checkpoints unavailable"); };
  });
  struct Case {
    std::string name;
    sessionPtr s;
    std::string checkpoint;
    std::string_view code;
    bool target;
  };
  const Case cases[] = {
      {"invalid checkpoint", fake, "checkpoint_x", errcode::kCheckpointNotFound, true},
      {"no rewind ability", bare, "checkpoint_1", errcode::kCapabilityUnavailable, false},
      {"controller refuses", fake, "checkpoint_1", errcode::kCheckpointScopeUnavailable, true},
  };
  WirePair w;
  ts.AddSubscription(fake, w.conn, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ts.server->rewindSession(rewindParams(ts, c.s, c.checkpoint, "code"));
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), c.code);
    EXPECT_EQ(remoteOf(r.error())->Data.Target.has_value(), c.target);
  }
  EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(50))) << "nothing changed, nothing told";
}

// Each scope reaches the controller as its number and answers what it changed; every active
// subscriber is told to take a fresh snapshot, each with its own last sequence number.
TEST(SessionOperations, RewindAnswersWhatChangedAndTellsActiveSubscribers) {
  struct Case {
    std::string scope;
    std::string arg;
    bool workspace, conversation;
  };
  const Case cases[] = {
      {"conversation", "3 1", false, true},
      {"code", "3 0", true, false},
      {"both", "3 2", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    TestServer ts;
    auto s = ts.AddSession();
    WirePair a, b, idle;
    ts.AddSubscription(s, a.conn, true)->seq = 4;
    ts.AddSubscription(s, b.conn, true)->seq = 9;
    ts.AddSubscription(s, idle.conn, false);
    const int64_t before = s->updatedAt;
    ts.clock.Advance(std::chrono::seconds(5));

    auto r = ts.server->rewindSession(rewindParams(ts, s, "checkpoint_3", c.scope));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->WorkspaceChanged, c.workspace);
    EXPECT_EQ(r->ConversationRewritten, c.conversation);
    EXPECT_TRUE(r->SnapshotRequired);
    EXPECT_EQ(TestServer::Fake(s)->Args("Rewind"), std::vector<std::string>{c.arg});
    EXPECT_EQ(s->updatedAt, before + 5000);

    std::map<uint64_t, base::Json> seen;
    for (WirePair* w : {&a, &b}) {
      base::Json p = w->NextResync();
      ASSERT_TRUE(p.is_object());
      EXPECT_EQ(p["reason"], "state_changed");
      EXPECT_EQ(p["hostEpoch"], ts.server->hostEpoch);
      EXPECT_EQ(p["target"]["sessionId"], std::string(s->id));
      EXPECT_EQ(p["target"]["workspaceId"], ts.server->workspaceID);
      EXPECT_EQ(p["runtimeEpoch"], std::string(s->runtimeEpoch));
      EXPECT_FALSE(p.contains("replacementTarget"));
      seen[p["lastSeq"].get<uint64_t>()] = p;
    }
    EXPECT_EQ(seen.size(), 2u);
    EXPECT_TRUE(seen.count(4) && seen.count(9));
    EXPECT_FALSE(idle.ReadFrame(std::chrono::milliseconds(20))) << "inactive subscriptions wait";
  }
}

// A rewind that failed after it had changed something answers REWIND_PARTIAL with what may have
// changed, and the subscribers are still told to refresh; one that changed nothing does not.
TEST(SessionOperations, ARewindThatStoppedPartWayAnswersPartial) {
  struct Case {
    std::string name;
    std::string scope;
    base::Error err;
    std::optional<std::pair<bool, bool>> changed;  // none: CHECKPOINT_SCOPE_UNAVAILABLE
  };
  const Case cases[] = {
      {"reported by the controller", "conversation",
       base::MakeError<RewindPartialError>(base::NewError("snapshot lost"), false, true),
       std::make_pair(false, true)},
      {"found in the error's chain", "both",
       base::Errorf("rewind: {}",
                    base::MakeError<RewindPartialError>(base::NewError("disk full"), true, false)),
       std::make_pair(true, false)},
      {"a plain error changed nothing", "both",
       base::NewError("rewind code: restore src/a.go: permission denied"), std::nullopt},
      {"partial error claiming no change", "code",
       base::MakeError<RewindPartialError>(base::NewError("x"), false, false), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = ts.AddSession();
    TestServer::Fake(s)->ScriptAbilities([&](FakeController::Abilities& a) {
      a.rewind = [err = c.err](int64_t, RewindScope) { return err; };
    });
    WirePair w;
    ts.AddSubscription(s, w.conn, true)->seq = 2;
    auto r = ts.server->rewindSession(rewindParams(ts, s, "checkpoint_3", c.scope));
    ASSERT_FALSE(r);
    const auto* re = remoteOf(r.error());
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Data.Target, ts.Target(s));
    if (!c.changed) {
      EXPECT_EQ(re->Code, errcode::kCheckpointScopeUnavailable);
      EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(20)));
      continue;
    }
    EXPECT_EQ(re->Code, errcode::kRewindPartial);
    EXPECT_EQ(re->Data.WorkspaceMayHaveChanged, c.changed->first);
    EXPECT_EQ(re->Data.ConversationMayHaveChanged, c.changed->second);
    EXPECT_EQ(re->Data.SnapshotRequired, true);
    EXPECT_EQ(w.NextResync()["lastSeq"], 2);
  }
}

// The agent's own controller, through its adapter, with file-writing turns scripted by the test
// vendor: whether its failed rewinds had already changed the workspace reaches the client.
struct agentSession : control::ControllerDriver {
  explicit agentSession(TestServer& ts) {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    ws.WorkDir = Workspace();
    for (auto& t : ws.Tools({"write_file"})) tools->Add(t);
    sess->Add({.Role = "system", .Content = "sys"});
    Build();
    s = std::make_shared<session>();
    s->id = protocol::SessionID("session_" + randomHex(12));
    s->ctrl = AdaptController(ctl);
    s->runtimeEpoch = protocol::RuntimeEpoch("runtime_" + randomHex(12));
    std::lock_guard l(ts.server->mu);
    ts.server->sessions[s->id] = s;
  }
  std::string file(std::string_view name) const { return Workspace() + "/" + std::string(name); }
  std::string read(std::string_view name) const {
    std::ifstream in(file(name));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // One turn whose model writes name with content, then answers "ok".
  void writeTurn(std::string_view name, std::string_view content) {
    Enqueue(testvendor::ChatToolCalls(
        {{"c" + std::to_string(++calls), "write_file",
          base::CompactJson(base::Json{{"path", file(name)}, {"content", content}})}}));
    Enqueue(testvendor::ChatText("ok"));
    ASSERT_FALSE(ctl->RunTurn(base::Background(), "write " + std::string(name)));
  }
  sessionPtr s;
  int calls = 0;
};

TEST(SessionOperations, TheAgentControllersPartialRewindsAnswerPartial) {
  struct Case {
    std::string name;
    std::string scope;
    std::string checkpoint;
    std::function<void(agentSession&)> damage;
    bool partial;
    std::string wantA;  // a.txt after the rewind ("" when removed)
  };
  const Case cases[] = {
      // The files are put back, then the conversation step fails (as after a compaction).
      {"conversation step of both", "both", "checkpoint_1",
       [](agentSession& a) {
         a.agent->Session()->Replace(std::vector<provider::Message>{{.Role = "system"}});
       },
       true, "one"},
      // Turn 1's record is damaged: a.txt, made by turn 0, is removed before the failure.
      {"code restore part-way", "code", "checkpoint_0",
       [](agentSession& a) {
         for (const auto& e : fs::recursive_directory_iterator(a.dir.path())) {
           if (e.path().filename() == "turn-1.json") std::ofstream(e.path()) << "{";
         }
       },
       true, ""},
      // Refused before anything happened.
      {"conversation alone", "conversation", "checkpoint_1",
       [](agentSession& a) {
         a.agent->Session()->Replace(std::vector<provider::Message>{{.Role = "system"}});
       },
       false, "three"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    agentSession a(ts);
    a.writeTurn("a.txt", "one");
    a.writeTurn("b.txt", "two");
    a.writeTurn("a.txt", "three");
    c.damage(a);
    WirePair w;
    ts.AddSubscription(a.s, w.conn, true);

    auto r = ts.server->rewindSession(rewindParams(ts, a.s, c.checkpoint, c.scope));
    ASSERT_FALSE(r);
    const auto* re = remoteOf(r.error());
    ASSERT_NE(re, nullptr) << r.error().Message();
    if (!c.partial) {
      EXPECT_EQ(re->Code, errcode::kCheckpointScopeUnavailable);
      EXPECT_EQ(a.read("a.txt"), c.wantA);
      continue;
    }
    EXPECT_EQ(re->Code, errcode::kRewindPartial) << r.error().Message();
    EXPECT_EQ(re->Data.WorkspaceMayHaveChanged, true);
    EXPECT_EQ(re->Data.ConversationMayHaveChanged, false);
    EXPECT_EQ(a.read("a.txt"), c.wantA) << "the workspace did change";
    EXPECT_TRUE(w.NextResync().is_object());
  }
}

// The fork's child: its own session, topic, epoch and lease on the transcript the controller
// wrote, the parent's profile, the conversation loaded into a new controller; the parent is left
// as it was and nobody is told.
TEST(SessionOperations, ForkMakesALiveChildAndLeavesTheParent) {
  for (std::string name : {"", "  Spike  "}) {
    SCOPED_TRACE(name);
    TestServer ts;
    auto parent = ts.AddSession();
    {
      std::lock_guard l(ts.server->mu);
      parent->title = "Refactor";
      parent->collaboration = protocol::CollaborationMode("plan");
      parent->toolApproval = protocol::ToolApprovalMode("auto");
      parent->effort = "high";
    }
    const std::string childPath = ts.sessionDir + "/child.jsonl";
    TestServer::Fake(parent)->ScriptAbilities([&](FakeController::Abilities& a) {
      a.fork = [&](int64_t, std::string_view) -> base::Result<std::string> {
        writeTranscript(childPath, 3);
        return childPath;
      };
    });
    std::optional<std::string> builtEffort;
    ts.SetBuild([&](const base::Context&, std::string_view model,
                    const std::optional<std::string>& effort,
                    std::shared_ptr<event::Sink> sink) -> base::Result<SessionControllerPtr> {
      builtEffort = effort;
      auto c = std::make_shared<FakeController>("built/" + std::string(model));
      c->SetSink(std::move(sink));
      return SessionControllerPtr(c);
    });
    WirePair w;
    ts.AddSubscription(parent, w.conn, true);
    const auto parentEpoch = parent->runtimeEpoch;
    ts.clock.Advance(std::chrono::seconds(3));

    auto r =
        ts.server->forkSession(base::Background(), forkParams(ts, parent, "checkpoint_2", name));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(TestServer::Fake(parent)->Args("ForkSession"), std::vector<std::string>{"2 " + name});
    EXPECT_EQ(r->SourceTarget, ts.Target(parent));
    EXPECT_EQ(r->SourceRuntimeEpoch, parentEpoch);
    EXPECT_EQ(r->ChildTarget.WorkspaceID, ts.server->workspaceID);
    sessionPtr child;
    {
      std::lock_guard l(ts.server->mu);
      ASSERT_EQ(ts.server->sessions.count(r->ChildTarget.SessionID), 1u);
      child = ts.server->sessions[r->ChildTarget.SessionID];
    }
    EXPECT_TRUE(child->id.starts_with("session_") && child->id.size() == 8 + 24) << child->id;
    EXPECT_EQ(child->runtimeEpoch, r->ChildRuntimeEpoch);
    EXPECT_NE(child->runtimeEpoch, parentEpoch);
    EXPECT_EQ(child->title, name.empty() ? "Refactor (fork)" : "Spike");
    EXPECT_TRUE(child->topicID.starts_with("topic_") && child->topicID.size() == 6 + 20);
    EXPECT_NE(child->topicID, parent->topicID);
    EXPECT_EQ(child->createdAt, child->updatedAt);
    EXPECT_EQ(child->model, "built/fake/model");
    EXPECT_EQ(builtEffort, std::optional<std::string>("high"));
    EXPECT_EQ(child->collaboration, "plan");
    EXPECT_EQ(child->toolApproval, "auto");

    auto childCtrl = TestServer::Fake(child);
    ASSERT_TRUE(childCtrl);
    EXPECT_EQ(childCtrl->SessionPath(), childPath);
    EXPECT_EQ(childCtrl->History().size(), 3u);
    EXPECT_EQ(childCtrl->PlanMode(), std::optional<bool>(true));
    EXPECT_EQ(childCtrl->ToolApprovalMode(), "auto");
    EXPECT_FALSE(leaseFree(childPath)) << "the child holds its transcript's lease";

    EXPECT_EQ(parent->runtimeEpoch, parentEpoch);
    EXPECT_EQ(TestServer::Fake(parent)->SessionPath(), ts.sessionDir + "/fake-1.jsonl");
    EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(20)));
  }
}

// A fork that does not commit leaves no child session, no child transcript and no held lease;
// only a transcript outside the session folder is left where the controller put it.
TEST(SessionOperations, AFailedForkLeavesNothingBehind) {
  enum class Fault { kRegistryWrite, kBuild, kNoController, kOutsideSessionDir, kParentClosed };
  for (Fault fault : {Fault::kRegistryWrite, Fault::kBuild, Fault::kNoController,
                      Fault::kOutsideSessionDir, Fault::kParentClosed}) {
    SCOPED_TRACE(static_cast<int>(fault));
    TestServer ts;
    auto parent = ts.AddSession();
    const std::string childPath = fault == Fault::kOutsideSessionDir
                                      ? ts.workspace + "/child.jsonl"
                                      : ts.sessionDir + "/child.jsonl";
    std::shared_ptr<FakeController> built;
    TestServer::Fake(parent)->ScriptAbilities([&](FakeController::Abilities& a) {
      a.fork = [&](int64_t, std::string_view) -> base::Result<std::string> {
        writeTranscript(childPath, 2);
        return childPath;
      };
    });
    ts.SetBuild([&](const base::Context&, std::string_view model, const std::optional<std::string>&,
                    std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
      if (fault == Fault::kBuild) return base::Fail(base::NewError("no provider"));
      if (fault == Fault::kNoController) return SessionControllerPtr();
      built = std::make_shared<FakeController>(std::string(model));
      if (fault == Fault::kParentClosed) {
        // The parent goes while the child is being made.
        std::lock_guard l(ts.server->mu);
        ts.server->sessions.erase(parent->id);
      }
      return SessionControllerPtr(built);
    });
    if (fault == Fault::kRegistryWrite) {
      // A registry that has been read, at a path that cannot be written.
      ts.server->registryRead = true;
      fs::create_directories(ts.registryPath + "/taken");
    }

    auto r = ts.server->forkSession(base::Background(), forkParams(ts, parent, "checkpoint_1"));
    ASSERT_FALSE(r);
    const std::string_view want = fault == Fault::kBuild || fault == Fault::kNoController
                                      ? errcode::kRuntimeStartFailed
                                  : fault == Fault::kParentClosed ? errcode::kSessionNotFound
                                                                  : errcode::kSessionPersistFailed;
    EXPECT_EQ(codeOf(r.error()), want);
    EXPECT_EQ(remoteOf(r.error())->Data.Target.has_value(), fault != Fault::kParentClosed);
    {
      std::lock_guard l(ts.server->mu);
      EXPECT_EQ(ts.server->sessions.size(), fault == Fault::kParentClosed ? 0u : 1u);
    }
    EXPECT_EQ(fs::exists(childPath), fault == Fault::kOutsideSessionDir);
    if (fault != Fault::kOutsideSessionDir) {
      EXPECT_TRUE(leaseFree(childPath));
    }
    if (built) {
      EXPECT_EQ(built->Closes(), 1) << "the child's controller is closed";
    }
    if (fault == Fault::kParentClosed) Server::closeRuntimeSession(parent);
  }
}

// A scripted summary that runs until the test lets it finish, reporting how it ended.
struct heldSummary {
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released{release.get_future().share()};
  std::atomic<bool> cancelled{false};
  // When set, a cancelled summary still waits for release before it returns, so a test can act
  // while the operation is known to be cancelled but not yet over.
  std::atomic<bool> holdAfterCancel{false};
  std::promise<void> cancelSeen;
  base::Error run(const base::Context& ctx) {
    started.set_value();
    // Either the test lets it go or a cancel ends its context.
    while (released.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) {
      if (ctx.Done()) {
        cancelled = true;
        cancelSeen.set_value();
        if (holdAfterCancel) released.wait();
        return ctx.Err();
      }
    }
    return {};
  }
};

// Summaries run on their own: "started" comes back while the summary is still running, a second
// one is refused, cancels are counted and reach the stop function every time, and the end of the
// task clears the operation, tells the subscribers and saves the registry.
TEST(SessionOperations, SummarizeRunsAsAnOperationUntilItsTaskEnds) {
  TestServer ts;
  ts.server->registryRead = true;
  auto s = ts.AddSession();
  auto fake = TestServer::Fake(s);
  heldSummary held;
  held.holdAfterCancel = true;
  fake->ScriptAbilities([&](FakeController::Abilities& a) {
    a.summarizeUpTo = [&](const base::Context& ctx, int64_t) { return held.run(ctx); };
  });
  WirePair w;
  ts.AddSubscription(s, w.conn, true)->seq = 7;

  auto r = ts.server->summarizeSession(summarizeParams(ts, s, "up_to"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Disposition, "started");
  EXPECT_TRUE(r->OperationID.starts_with("operation_") && r->OperationID.size() == 10 + 20);
  held.started.get_future().wait();
  {
    std::lock_guard l(ts.server->mu);
    ASSERT_TRUE(s->currentOp);
    EXPECT_EQ(s->currentOp->OperationID, r->OperationID);
    EXPECT_EQ(s->currentOp->Kind, "summarize");
  }
  EXPECT_EQ(fake->Args("SummarizeUpTo"), std::vector<std::string>{"2"});

  auto again = ts.server->summarizeSession(summarizeParams(ts, s));
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), errcode::kSessionBusy);

  auto other = ts.server->cancelOperation(cancelParams(ts, s, "operation_other"));
  ASSERT_FALSE(other);
  EXPECT_EQ(codeOf(other.error()), errcode::kOperationMismatch);
  EXPECT_EQ(remoteOf(other.error())->Data.Expected, "operation_other");
  EXPECT_EQ(remoteOf(other.error())->Data.Actual, r->OperationID);

  auto first = ts.server->cancelOperation(cancelParams(ts, s, r->OperationID));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Status, "cancel_requested");
  EXPECT_EQ(first->OperationID, r->OperationID);
  auto second = ts.server->cancelOperation(cancelParams(ts, s, r->OperationID));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Status, "already_requested");
  EXPECT_EQ(fake->Count("Cancel"), 0) << "an operation with a stop function is stopped by it";

  // The cancel ended the summary's context; the end of its task ends the operation.
  held.cancelSeen.get_future().wait();
  held.release.set_value();
  base::Json p = w.NextResync();
  EXPECT_EQ(p["lastSeq"], 7);
  EXPECT_TRUE(held.cancelled);
  {
    std::lock_guard l(ts.server->mu);
    EXPECT_FALSE(s->currentOp);
    EXPECT_FALSE(s->operationStop);
  }
  ts.server->backgroundTasks()->wait();
  EXPECT_TRUE(fs::exists(ts.registryPath)) << "the registry is saved after the operation";
  auto done = ts.server->cancelOperation(cancelParams(ts, s, r->OperationID));
  ASSERT_FALSE(done);
  EXPECT_EQ(codeOf(done.error()), errcode::kOperationNotActive);
}

// The server's tasks end with it: a summary still running sees its context end, and dropping the
// server waits for the task instead of leaving it behind.
TEST(SessionOperations, ARunningSummaryEndsWithTheServer) {
  heldSummary held;
  auto ts = std::make_unique<TestServer>();
  auto s = ts->AddSession();
  TestServer::Fake(s)->ScriptAbilities([&](FakeController::Abilities& a) {
    a.summarizeFrom = [&](const base::Context& ctx, int64_t) { return held.run(ctx); };
  });
  ASSERT_TRUE(ts->server->summarizeSession(summarizeParams(*ts, s)));
  held.started.get_future().wait();
  ts.reset();
  EXPECT_TRUE(held.cancelled);
}

// No task joins itself: a task may wait for the others, and the task that drops the server's last
// reference (as the registry write after an operation may) ends with it.
TEST(OperationTasks, ATaskNeverJoinsItself) {
  {
    operationTasks tasks;
    auto waited = std::make_shared<std::promise<void>>();
    auto fut = waited->get_future();
    tasks.go([&tasks, waited](const base::Context&) {
      tasks.wait();
      waited->set_value();
    });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    tasks.wait();
  }
  // The server's last reference dropped on one of its tasks: the server, and with it the owner
  // of the tasks, goes on that task. The wait is for the end of that destruction, not for the
  // reference count alone (the count is zero before the destruction starts, and a program that
  // goes on to exit then tears down what the task still uses).
  Options o;
  o.Workspace = "/nonexistent";
  auto srv = Server::New(o);
  std::promise<void> release;
  auto gone = std::make_shared<std::promise<void>>();
  auto destroyed = gone->get_future();
  srv->backgroundTasks()->go(
      [held = srv, released = release.get_future().share(), gone](const base::Context&) mutable {
        released.wait();
        held.reset();
        gone->set_value();
      });
  srv.reset();
  release.set_value();
  ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Close ends the background tasks and waits for them, so the owner's reference is the last one
// and the server goes with it, on the owner's thread.
TEST(OperationTasks, CloseEndsTheTasksAndWaitsForThem) {
  Options o;
  o.Workspace = "/nonexistent";
  auto srv = Server::New(o);
  srv->backgroundTasks()->go([held = srv](const base::Context& ctx) { ctx.Wait(); });
  srv->Close();
  EXPECT_EQ(srv.use_count(), 1);
}

TEST(SessionOperations, SummarizeRefusals) {
  TestServer ts;
  auto s = ts.AddSession();
  auto bare = ts.AddSession(std::make_shared<BareController>());
  auto badCheckpoint = summarizeParams(ts, s);
  badCheckpoint.CheckpointID = protocol::CheckpointID("checkpoint_");
  auto r = ts.server->summarizeSession(badCheckpoint);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), errcode::kCheckpointNotFound);
  r = ts.server->summarizeSession(summarizeParams(ts, bare));
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), errcode::kCapabilityUnavailable);
  EXPECT_FALSE(remoteOf(r.error())->Data.Target);
}

// An operation without a stop function (a shell command) is cancelled through the controller; an
// expected ID that cannot be carried as a diagnostic still fails as a mismatch.
TEST(SessionOperations, CancelWithoutStopFunctionCancelsTheController) {
  TestServer ts;
  auto s = ts.AddSession();
  auto none = ts.server->cancelOperation(cancelParams(ts, s, "operation_1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(codeOf(none.error()), errcode::kOperationNotActive);
  EXPECT_EQ(remoteOf(none.error())->Data.Target, ts.Target(s));
  {
    std::lock_guard l(ts.server->mu);
    s->currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_1"),
                                            .Kind = protocol::OperationKind("shell")};
  }
  auto ok = ts.server->cancelOperation(cancelParams(ts, s, "operation_1"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(TestServer::Fake(s)->Count("Cancel"), 1);
  auto odd = ts.server->cancelOperation(cancelParams(ts, s, "operation/../x"));
  ASSERT_FALSE(odd);
  EXPECT_EQ(codeOf(odd.error()), errcode::kOperationMismatch);
  EXPECT_EQ(remoteOf(odd.error())->Data.Expected, "");
}

TEST(SessionOperations, FinishOperationIgnoresAnOperationThatIsNoLongerCurrent) {
  TestServer ts;
  auto s = ts.AddSession();
  int stops = 0;
  {
    std::lock_guard l(ts.server->mu);
    s->currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_new"),
                                            .Kind = protocol::OperationKind("compact")};
    s->operationStop = [&] { ++stops; };
  }
  WirePair w;
  ts.AddSubscription(s, w.conn, true);
  const int64_t before = s->updatedAt;
  ts.clock.Advance(std::chrono::seconds(1));
  ts.server->finishOperation(s->id, protocol::OperationID("operation_old"));
  ts.server->finishOperation(protocol::SessionID("session_gone"),
                             protocol::OperationID("operation_new"));
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(s->updatedAt, before);
  EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(20)));

  ts.server->finishOperation(s->id, protocol::OperationID("operation_new"));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(s->updatedAt, before + 1000);
  EXPECT_TRUE(w.NextResync().is_object());
}

}  // namespace operations_test
}  // namespace kestovan::remote::workbench::runtime
