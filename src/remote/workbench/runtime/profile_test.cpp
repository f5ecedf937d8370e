#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "event/event.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/goals.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "testsupport/child.h"

namespace kestovan::remote::workbench::runtime {
// Named, not anonymous: the test files of this package share unity batches.
namespace profile_test {

namespace fs = std::filesystem;
namespace errcode = protocol::errcode;
using testing::BareController;
using testing::FakeController;
using testing::FileBytes;
using testing::FileTree;
using testing::ResearchTasks;
using testing::TestServer;
using testing::WirePair;

// "CODE", or "CODE+target" when the error names the session's target; "" for another error.
std::string answer(const base::Error& err, const protocol::RuntimeTarget& target) {
  const auto* r = base::As<protocol::RemoteError>(err);
  if (!r) return "";
  std::string out(r->Code);
  if (r->Data.Target) out += *r->Data.Target == target ? "+target" : "+other target";
  return out;
}

// The session record's parts a profile change touches.
struct recordView {
  SessionControllerPtr ctrl;
  std::string model, effort, collaboration, tokenMode, toolApproval, epoch;
  int64_t updatedAt = 0;
  bool operator==(const recordView&) const = default;
};

// A registered session with a fake controller, the registry read and written once (so it holds
// the session's old profile), and the paths a goal change writes.
struct profileFixture {
  profileFixture() {
    s = ts.AddSession();
    fake = TestServer::Fake(s);
    fake->KeepGoalsOnDisk(ts.workspace);
    EXPECT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
    EXPECT_FALSE(ts.server->persistSessionRegistry());
    journal = ts.server->profileTransactionJournalPath();
    goalFile = goalStatePath(fake->SessionPath());
  }

  protocol::SessionProfileSetParams params(protocol::ProfilePatch patch) {
    auto p = testing::mutation<protocol::SessionProfileSetParams>(ts, s);
    p.Patch = std::move(patch);
    return p;
  }
  base::Result<protocol::SessionProfileSetResult> set(protocol::ProfilePatch patch) {
    return ts.server->setProfile(base::Background(), params(std::move(patch)));
  }
  recordView record() { return record(s); }
  recordView record(const sessionPtr& of) {
    std::lock_guard l(ts.server->mu);
    return {of->ctrl,      of->model,        of->effort,       of->collaboration,
            of->tokenMode, of->toolApproval, of->runtimeEpoch, of->updatedAt};
  }
  // The session's entry in the registry file.
  base::Json registered() {
    auto bytes = FileBytes(ts.registryPath);
    if (!bytes) return nullptr;
    auto v = base::ParseJson(*bytes);
    return v ? (*v)["sessions"][0] : base::Json();
  }
  // A builder of fakes whose model reference is model (the asked one when empty) and that pass
  // through edit before they are handed over; every one is kept in made.
  void buildFakes(std::string model = "", std::function<void(FakeController&)> edit = {}) {
    ts.SetBuild([this, model, edit](
                    const base::Context&, std::string_view asked,
                    const std::optional<std::string>& effort,
                    std::shared_ptr<event::Sink> sink) -> base::Result<SessionControllerPtr> {
      auto c = std::make_shared<FakeController>(model.empty() ? std::string(asked) : model);
      c->SetSink(std::move(sink));
      c->KeepGoalsOnDisk(ts.workspace);
      if (edit) edit(*c);
      made.push_back(c);
      efforts.push_back(effort.value_or("<none>"));
      return SessionControllerPtr(c);
    });
  }

  TestServer ts;
  sessionPtr s;
  std::shared_ptr<FakeController> fake;
  std::string journal, goalFile;
  std::vector<std::shared_ptr<FakeController>> made;
  std::vector<std::string> efforts;
};

protocol::ProfilePatch collaboration(std::string mode) {
  protocol::ProfilePatch p;
  p.CollaborationMode = protocol::CollaborationMode(std::move(mode));
  return p;
}

// ---- in place

// Patches that need no new controller: the record and the registry take the modes, the
// controller gets them after the registry was written, the runtime epoch stays, and without a
// goal nobody is told to resync. Every patch writes the registry again, an empty one too. (Over
// the wire an empty patch is refused as the request is decoded, ProfilePatch::Validate, and that
// check stays; the direct call shows what the runtime itself does with one.)
TEST(ProfileSet, UpdatesInPlace) {
  struct row {
    std::string name;
    protocol::ProfilePatch patch;
    std::string collaboration, toolApproval;
  };
  protocol::ProfilePatch blanks;
  blanks.Model = "  fake/model\t";
  blanks.Effort = " default ";
  protocol::ProfilePatch tools;
  tools.ToolApprovalMode = protocol::ToolApprovalMode("yolo");
  tools.TokenMode = protocol::TokenMode("full");
  for (const row& r :
       {row{"empty", {}, "normal", "ask"}, row{"plan", collaboration("plan"), "plan", "ask"},
        row{"recorded model and effort in blanks", blanks, "normal", "ask"},
        row{"tools and the recorded token mode", tools, "normal", "yolo"}}) {
    SCOPED_TRACE(r.name);
    profileFixture f;
    WirePair w;
    f.ts.AddSubscription(f.s, w.conn, true);
    const recordView before = f.record();
    fs::remove(f.ts.registryPath);

    auto got = f.set(r.patch);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Disposition, "updated");
    ASSERT_TRUE(FileBytes(f.ts.registryPath)) << "the registry is written again";
    EXPECT_EQ(got->RuntimeEpoch, before.epoch);
    EXPECT_TRUE(got->AutoResolvedPromptIDs.empty());
    EXPECT_EQ(got->ResolvedProfile,
              (protocol::ResolvedProfile{
                  "fake/model", "default", protocol::CollaborationMode(r.collaboration),
                  protocol::TokenMode("full"), protocol::ToolApprovalMode(r.toolApproval)}));
    recordView want = before;
    want.collaboration = r.collaboration;
    want.toolApproval = r.toolApproval;
    EXPECT_EQ(f.record(), want);
    EXPECT_EQ(f.registered()["collaborationMode"], r.collaboration);
    EXPECT_EQ(f.registered()["toolApprovalMode"], r.toolApproval);
    EXPECT_EQ(f.fake->PlanMode(), r.collaboration == "plan");
    EXPECT_EQ(f.fake->ToolApprovalMode(), r.toolApproval);
    EXPECT_TRUE(f.ts.built().empty());
    EXPECT_EQ(f.fake->Closes(), 0);
    EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(50))) << "no resync without a goal";
  }
}

// A registry that cannot be written fails the change with the record, the controller and the
// files as they were, on both paths; plan mode was never switched on.
TEST(ProfileSet, RegistryWriteFailureChangesNothing) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "update");
    profileFixture f;
    f.buildFakes();
    const recordView before = f.record();
    const auto files = FileTree(f.ts.dir.path());
    // A folder in the registry's place: the rename onto it fails.
    fs::rename(f.ts.registryPath, f.ts.registryPath + ".kept");
    fs::create_directories(f.ts.registryPath + "/x");

    auto patch = collaboration("plan");
    if (rebuild) patch.Effort = "high";
    auto got = f.set(patch);
    ASSERT_FALSE(got);
    EXPECT_EQ(answer(got.error(), f.ts.Target(f.s)), "SESSION_PERSIST_FAILED+target");
    EXPECT_EQ(f.record(), before);
    EXPECT_EQ(f.fake->Count("SetPlanMode"), 0);
    EXPECT_EQ(f.fake->Closes(), 0);
    if (rebuild) {
      ASSERT_EQ(f.made.size(), 1u);
      EXPECT_EQ(f.made[0]->Closes(), 1);
    }
    fs::remove_all(f.ts.registryPath);
    fs::rename(f.ts.registryPath + ".kept", f.ts.registryPath);
    EXPECT_EQ(FileTree(f.ts.dir.path()), files);
  }
}

// ---- rebuild

// A new effort or model builds a second controller on the same transcript with the session's
// sink; the record takes the reference the new controller reports and a new runtime epoch, and
// the old controller is closed last, once the registry holds the change.
TEST(ProfileSet, RebuildsOnANewModelEffortOrTokenMode) {
  struct row {
    std::string name;
    protocol::ProfilePatch patch;
    std::string reported;  // the new controller's model reference
    std::string model, effort, tokenMode;
  };
  protocol::ProfilePatch effort;
  effort.Effort = " high ";
  protocol::ProfilePatch model;
  model.Model = "vendor/large";
  model.ToolApprovalMode = protocol::ToolApprovalMode("auto");
  protocol::ProfilePatch token;
  token.TokenMode = protocol::TokenMode("economy");
  for (const row& r : {row{"effort", effort, "", "fake/model", "high", "full"},
                       row{"model reported otherwise", model, "vendor/large-2", "vendor/large-2",
                           "default", "full"},
                       row{"token mode", token, "", "fake/model", "default", "economy"}}) {
    SCOPED_TRACE(r.name);
    profileFixture f;
    f.fake->SetHistory({provider::Message{.Role = "user", .Content = "hi"}});
    f.buildFakes(r.reported);
    const recordView before = f.record();
    std::optional<base::Json> registeredAtClose;
    std::optional<SessionControllerPtr> heldAtClose;
    f.fake->Script([&](BareController::Required& q) {
      q.close = [&] {
        registeredAtClose = f.registered();
        heldAtClose = f.record().ctrl;
      };
    });

    auto got = f.set(r.patch);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Disposition, "rebuilt");
    ASSERT_EQ(f.made.size(), 1u);
    auto next = f.made[0];
    EXPECT_EQ(f.efforts, std::vector<std::string>{r.effort}) << "always passed as the override";
    EXPECT_EQ(next->Sink(), f.s->sink);
    EXPECT_EQ(next->Args("AdoptHistory"), std::vector<std::string>{f.fake->SessionPath()});
    EXPECT_EQ(next->History().size(), 1u);
    EXPECT_EQ(next->ToolApprovalMode(), got->ResolvedProfile.ToolApprovalMode);
    EXPECT_EQ(next->PlanMode(), false);

    const recordView now = f.record();
    EXPECT_EQ(now.ctrl, next);
    EXPECT_EQ(now.model, r.model);
    EXPECT_EQ(now.effort, r.effort);
    EXPECT_EQ(now.tokenMode, r.tokenMode);
    EXPECT_EQ(got->ResolvedProfile.Model, r.model);
    EXPECT_EQ(got->RuntimeEpoch, now.epoch);
    EXPECT_NE(now.epoch, before.epoch);
    EXPECT_TRUE(now.epoch.starts_with("runtime_") && now.epoch.size() == 32) << now.epoch;

    EXPECT_EQ(f.fake->Closes(), 1);
    EXPECT_EQ(next->Closes(), 0);
    ASSERT_TRUE(registeredAtClose);
    EXPECT_EQ((*registeredAtClose)["model"], r.model);
    EXPECT_EQ((*registeredAtClose)["effort"], r.effort);
    EXPECT_EQ(heldAtClose, SessionControllerPtr(next));

    // The old epoch is stale now.
    auto p = f.params(collaboration("plan"));
    p.ExpectedRuntimeEpoch = before.epoch;
    auto stale = f.ts.server->setProfile(base::Background(), p);
    ASSERT_FALSE(stale);
    EXPECT_EQ(answer(stale.error(), f.ts.Target(f.s)), "STALE_RUNTIME_EPOCH+target");
  }
}

// A controller that cannot be built, or is none, is an invalid profile; a model or effort of
// blanks only is one too. Nothing changes.
TEST(ProfileSet, InvalidProfiles) {
  struct row {
    std::string name;
    std::function<base::Result<SessionControllerPtr>()> build;
    std::optional<std::string> model, effort;
  };
  for (const row& r :
       {row{"build error",
            [] { return base::Result<SessionControllerPtr>(base::Fail(base::NewError("no"))); },
            "other/model", std::nullopt},
        row{"no controller", [] { return base::Result<SessionControllerPtr>(nullptr); },
            std::nullopt, "high"},
        row{"blank model", nullptr, " \t", std::nullopt},
        row{"blank effort", nullptr, std::nullopt, "  "}}) {
    SCOPED_TRACE(r.name);
    profileFixture f;
    int builds = 0;
    f.ts.SetBuild([&](const base::Context&, std::string_view, const std::optional<std::string>&,
                      std::shared_ptr<event::Sink>) {
      ++builds;
      return r.build ? r.build() : base::Result<SessionControllerPtr>(nullptr);
    });
    const recordView before = f.record();
    const auto files = FileTree(f.ts.dir.path());
    protocol::ProfilePatch patch;
    patch.Model = r.model;
    patch.Effort = r.effort;
    auto got = f.set(patch);
    ASSERT_FALSE(got);
    EXPECT_EQ(answer(got.error(), f.ts.Target(f.s)), "INVALID_PROFILE+target");
    EXPECT_EQ(builds, r.build ? 1 : 0);
    EXPECT_EQ(f.record(), before);
    EXPECT_EQ(FileTree(f.ts.dir.path()), files);
    EXPECT_EQ(f.fake->Closes(), 0);
  }
}

// Active work refuses the change before anything is built; work that starts, a session that goes
// or another controller that arrives while the new one is built or the journal is written
// refuses it too, and the new controller is closed (the journal removed).
TEST(ProfileSet, BusySessionsAreRefused) {
  using mutateFn = std::function<void(profileFixture&)>;
  struct row {
    std::string name;
    mutateFn before;         // before the request
    mutateFn duringBuild;    // while the new controller is built
    mutateFn duringJournal;  // as the old controller's path is asked for the journal
  };
  auto status = [](bool running, bool prompt, int jobs) {
    return [=](profileFixture& f) {
      control::RuntimeStatus st;
      st.Running = running;
      st.PendingPrompt = prompt;
      st.BackgroundJobs = jobs;
      f.fake->SetRuntimeStatus(st);
    };
  };
  auto turn = [](profileFixture& f) {
    std::lock_guard l(f.ts.server->mu);
    f.s->currentTurn = protocol::TurnID("turn_1");
  };
  auto op = [](profileFixture& f) {
    std::lock_guard l(f.ts.server->mu);
    f.s->currentOp = protocol::OperationState{};
  };
  auto removed = [](profileFixture& f) {
    std::lock_guard l(f.ts.server->mu);
    f.ts.server->sessions.erase(f.s->id);
  };
  auto replaced = [](profileFixture& f) {
    std::lock_guard l(f.ts.server->mu);
    f.s->ctrl = std::make_shared<FakeController>();
  };
  for (const row& r : {
           row{"current turn", turn, {}, {}},
           row{"operation", op, {}, {}},
           row{"running", status(true, false, 0), {}, {}},
           row{"approval pending", status(false, true, 0), {}, {}},
           row{"background jobs", status(false, false, 2), {}, {}},
           row{"turn starts during the build", {}, turn, {}},
           row{"removed during the build", {}, removed, {}},
           row{"replaced during the build", {}, replaced, {}},
           row{"running as the journal is written", {}, {}, status(true, false, 0)},
           row{"removed as the journal is written", {}, {}, removed},
       }) {
    SCOPED_TRACE(r.name);
    profileFixture f;
    const recordView before = f.record();
    const auto files = FileTree(f.ts.dir.path());
    f.buildFakes("", [&](FakeController&) {
      if (r.duringBuild) r.duringBuild(f);
    });
    if (r.duringJournal) {
      // The second path asked after the build: the first is the one the new controller adopts.
      auto asked = std::make_shared<int>(0);
      f.fake->Script([&, asked](BareController::Required& q) {
        q.sessionPath = [&, asked](std::string bound) {
          if (!f.made.empty() && ++*asked == 2) r.duringJournal(f);
          return bound;
        };
      });
    }
    if (r.before) r.before(f);

    protocol::ProfilePatch patch;
    patch.Effort = "high";
    patch.Goal = "ship it";
    auto got = f.set(patch);
    ASSERT_FALSE(got);
    EXPECT_EQ(answer(got.error(), f.ts.Target(f.s)), "SESSION_BUSY+target");
    EXPECT_EQ(f.made.size(), r.before ? 0u : 1u);
    for (auto& c : f.made) EXPECT_EQ(c->Closes(), 1);
    EXPECT_EQ(f.fake->Closes(), 0);
    EXPECT_EQ(f.fake->Count("SetGoalDurable"), 0);
    EXPECT_EQ(FileTree(f.ts.dir.path()), files) << "no journal left, no registry written";
    if (!r.duringBuild && !r.duringJournal) {
      EXPECT_EQ(f.record(), before);
    }
  }
}

// ---- goals

// A goal change writes the goal durably with the transaction's create token, removes the journal
// and tells the subscribers once; with a rebuild the new controller takes the goal.
TEST(ProfileSet, GoalChanges) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "update");
    profileFixture f;
    f.buildFakes();
    WirePair w;
    f.ts.AddSubscription(f.s, w.conn, true);
    auto patch = collaboration("plan");
    patch.Goal = "  fix the build \n";
    if (rebuild) patch.Effort = "high";
    auto got = f.set(patch);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Disposition, rebuild ? "rebuilt" : "updated");

    auto writer = rebuild ? f.made.at(0) : f.fake;
    auto args = writer->Args("SetGoalDurable");
    ASSERT_EQ(args.size(), 1u);
    EXPECT_TRUE(args[0].starts_with("fix the build ")) << args[0];
    EXPECT_EQ(args[0].size(), std::string("fix the build ").size() + 32) << "a create token";
    EXPECT_EQ(writer->Goal(), "fix the build");
    EXPECT_EQ(f.made.size(), rebuild ? 1u : 0u);
    if (rebuild) {
      EXPECT_EQ(f.fake->Count("SetGoalDurable"), 0);
    }
    EXPECT_EQ(FileBytes(f.goalFile), "{\"goal\":\"fix the build\"}");
    EXPECT_EQ(ResearchTasks(f.ts.workspace).size(), 1u);
    EXPECT_FALSE(fs::exists(f.journal));
    EXPECT_EQ(f.registered()["collaborationMode"], "plan");

    auto resync = w.NextResync();
    EXPECT_EQ(resync["reason"], "state_changed");
    EXPECT_EQ(resync["runtimeEpoch"], got->RuntimeEpoch);
    EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(50))) << "one resync";
  }
}

// A goal needs durable goal writes of the controller, the current one and a rebuilt one.
TEST(ProfileSet, GoalsNeedDurableWrites) {
  for (bool rebuild : {false, true}) {
    SCOPED_TRACE(rebuild ? "rebuild" : "update");
    profileFixture f;
    sessionPtr s = f.s;
    std::shared_ptr<BareController> bare;
    if (rebuild) {
      f.ts.SetBuild([&](const base::Context&, std::string_view, const std::optional<std::string>&,
                        std::shared_ptr<event::Sink>) {
        bare = std::make_shared<BareController>();
        return base::Result<SessionControllerPtr>(bare);
      });
    } else {
      s = f.ts.AddSession(std::make_shared<BareController>());
    }
    const recordView before = f.record(s);
    const auto files = FileTree(f.ts.dir.path());
    protocol::ProfilePatch patch;
    patch.Goal = "ship it";
    if (rebuild) patch.Effort = "high";
    auto p = testing::mutation<protocol::SessionProfileSetParams>(f.ts, s);
    p.Patch = patch;
    auto got = f.ts.server->setProfile(base::Background(), p);
    ASSERT_FALSE(got);
    EXPECT_EQ(answer(got.error(), f.ts.Target(s)), "CAPABILITY_UNAVAILABLE");
    EXPECT_EQ(f.record(s), before);
    EXPECT_EQ(FileTree(f.ts.dir.path()), files);
    if (rebuild) {
      ASSERT_TRUE(bare);
      EXPECT_EQ(bare->Closes(), 1);
      EXPECT_EQ(f.fake->Closes(), 0);
    }
    EXPECT_FALSE(fs::exists(f.journal));
  }
}

// Every failure once the journal may exist leaves the record, the controller, the registry, the
// goal state and the research tasks as they were, on both paths.
TEST(ProfileSet, FailedGoalChangesLeaveEverythingAsItWas) {
  enum class fault { oldJournal, registry, goalWrite, commit };
  struct row {
    std::string name;
    fault at;
  };
  for (bool rebuild : {false, true}) {
    for (const row& r : {row{"an old journal cannot be recovered", fault::oldJournal},
                         row{"registry cannot be written", fault::registry},
                         row{"goal state cannot be written", fault::goalWrite},
                         row{"journal cannot be committed", fault::commit}}) {
      SCOPED_TRACE(std::string(rebuild ? "rebuild: " : "update: ") + r.name);
      profileFixture f;
      // An earlier goal with its files, which must survive.
      ASSERT_TRUE(f.set([] {
        protocol::ProfilePatch p;
        p.Goal = "old goal";
        return p;
      }()));
      auto writerOf = [&](FakeController& c) {
        // The registry refuses a transcript outside the session folder.
        if (r.at == fault::registry) {
          c.Script([&](BareController::Required& q) {
            q.sessionPath = [&](std::string bound) {
              return fs::exists(f.journal) ? std::string("/elsewhere/t.jsonl") : bound;
            };
          });
        }
        c.KeepGoalsOnDisk(
            f.ts.workspace,
            [&] { return r.at == fault::goalWrite ? base::NewError("disk full") : base::Error(); },
            [&] {
              // A folder that is not empty in the journal's place: neither the rewrite nor the
              // removal of the prepared journal can succeed.
              if (r.at != fault::commit) return;
              fs::remove(f.journal);
              fs::create_directories(f.journal + "/x");
            });
      };
      if (rebuild) {
        f.buildFakes("", writerOf);
      } else {
        writerOf(*f.fake);
      }
      // A folder in the journal's place: the recovery that comes first cannot read it. (A write
      // of the journal itself that fails has no simple cause here: the tests may run as root,
      // whom an unwritable folder does not stop.)
      if (r.at == fault::oldJournal) fs::create_directories(f.journal + "/x");
      const recordView before = f.record();
      const auto files = FileTree(f.ts.dir.path());
      const auto tasks = ResearchTasks(f.ts.workspace);
      WirePair w;
      f.ts.AddSubscription(f.s, w.conn, true);

      auto patch = collaboration("plan");
      patch.ToolApprovalMode = protocol::ToolApprovalMode("auto");
      patch.Goal = "new goal";
      if (rebuild) patch.Effort = "high";
      auto got = f.set(patch);
      ASSERT_FALSE(got);
      EXPECT_EQ(answer(got.error(), f.ts.Target(f.s)), "SESSION_PERSIST_FAILED+target");

      EXPECT_EQ(f.record(), before);
      fs::remove_all(f.journal);
      EXPECT_EQ(FileTree(f.ts.dir.path()), files);
      EXPECT_EQ(ResearchTasks(f.ts.workspace), tasks);
      EXPECT_EQ(f.fake->Goal(), "old goal");
      EXPECT_EQ(f.fake->Closes(), 0);
      if (rebuild) {
        ASSERT_EQ(f.made.size(), 1u);
        EXPECT_EQ(f.made[0]->Closes(), 1);
      } else {
        // The controller holds the old modes again (or never got the new ones).
        EXPECT_NE(f.fake->PlanMode(), std::optional<bool>(true));
        EXPECT_NE(f.fake->ToolApprovalMode(), "auto");
        // After a failed commit it resumes its conversation from the restored files.
        EXPECT_EQ(f.fake->Count("AdoptHistory"), r.at == fault::commit ? 1 : 0);
      }
      EXPECT_FALSE(w.ReadFrame(std::chrono::milliseconds(50))) << "no resync";
    }
  }
}

// A commit that cannot rewrite the journal but can remove it counts as committed.
TEST(ProfileSet, ACommitThatOnlyRemovesTheJournalStands) {
  profileFixture f;
  f.fake->KeepGoalsOnDisk(f.ts.workspace, {}, [&] {
    fs::remove(f.journal);
    fs::create_directories(f.journal);  // empty: the rename onto it fails, removing it works
  });
  protocol::ProfilePatch patch;
  patch.Goal = "new goal";
  auto got = f.set(patch);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_EQ(FileBytes(f.goalFile), "{\"goal\":\"new goal\"}");
  EXPECT_EQ(ResearchTasks(f.ts.workspace).size(), 1u);
}

// ---- a process that dies half way

// The child restores the session from the registry (args: workspace, session folder, registry)
// and changes its profile with a goal; its controller kills the process right after writing the
// goal state.
KESTOVAN_TEST_CHILD(profile_change_killed) {
  Options o;
  o.Workspace = args[0];
  o.SessionDir = args[1];
  o.RegistryPath = args[2];
  o.BuildController = [&](const base::Context&, std::string_view model,
                          const std::optional<std::string>&,
                          std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
    auto c = std::make_shared<FakeController>(std::string(model));
    c->KeepGoalsOnDisk(o.Workspace, {}, [] { ::raise(SIGKILL); });
    return SessionControllerPtr(c);
  };
  auto srv = Server::New(o);
  if (srv->ensureSessionsRestored(base::Background())) return 2;
  sessionPtr s;
  {
    std::lock_guard l(srv->mu);
    if (srv->sessions.size() != 1) return 3;
    s = srv->sessions.begin()->second;
  }
  protocol::SessionProfileSetParams p;
  p.ExpectedHostEpoch = protocol::HostEpoch(srv->hostEpoch);
  p.Target = protocol::RuntimeTarget{protocol::WorkspaceID(srv->workspaceID), s->id};
  p.Patch.CollaborationMode = protocol::CollaborationMode("plan");
  p.Patch.Goal = "new goal";
  srv->setProfile(base::Background(), p);
  return 4;  // not reached
}

TEST(ProfileSet, AChangeKilledHalfWayIsUndoneAtTheNextStart) {
  profileFixture f;
  const std::string registryBefore = *FileBytes(f.ts.registryPath);
  {
    // The session moves to the child, lease and all.
    std::lock_guard l(f.ts.server->mu);
    f.ts.server->sessions.clear();
  }
  Server::closeRuntimeSession(f.s);
  const auto tasks = ResearchTasks(f.ts.workspace);

  pid_t pid = testsupport::SpawnChild("profile_change_killed",
                                      {f.ts.workspace, f.ts.sessionDir, f.ts.registryPath});
  ASSERT_GT(pid, 0);
  ASSERT_EQ(testsupport::WaitChild(pid), 128 + SIGKILL);
  // Killed with everything written but the commit.
  ASSERT_TRUE(FileBytes(f.journal));
  EXPECT_NE(FileBytes(f.journal)->find("\"prepared\""), std::string::npos);
  EXPECT_NE(FileBytes(f.ts.registryPath)->find("\"plan\""), std::string::npos);
  EXPECT_EQ(FileBytes(f.goalFile), "{\"goal\":\"new goal\"}");

  auto fresh = Server::New(f.ts.server->options());
  auto err = fresh->ensureSessionsRestored(base::Background());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(fs::exists(f.journal));
  EXPECT_EQ(FileBytes(f.ts.registryPath), registryBefore);
  EXPECT_FALSE(fs::exists(f.goalFile));
  EXPECT_EQ(ResearchTasks(f.ts.workspace), tasks);
  std::vector<sessionPtr> live;
  {
    std::lock_guard l(fresh->mu);
    for (auto& [id, s] : fresh->sessions) live.push_back(s);
    fresh->sessions.clear();
  }
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0]->collaboration, "normal");
  for (auto& s : live) Server::closeRuntimeSession(s);
}

// ---- over the wire

// "session/profile/set" is a session mutation: the same request again gets the recorded answer
// without a second rebuild.
TEST(ProfileSet, ARepeatedRequestIsAnsweredFromTheLedger) {
  testing::LiveServer live({}, [](Server& s) { s.operations = WorkbenchOperations(); });
  Server& srv = live.server();
  auto s = live.ts.AddSession();
  live.Start();
  testing::RemoteClient c(live.socketPath);
  ASSERT_TRUE(c.Initialize(srv));
  const base::Json request = {{"requestId", "req-profile-1"},
                              {"expectedHostEpoch", srv.hostEpoch},
                              {"target", {{"workspaceId", srv.workspaceID}, {"sessionId", s->id}}},
                              {"expectedRuntimeEpoch", s->runtimeEpoch},
                              {"patch", {{"effort", "high"}}}};
  auto first = c.Call("session/profile/set", request);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["disposition"], "rebuilt");
  EXPECT_EQ((*first)["resolvedProfile"]["effort"], "high");
  EXPECT_EQ((*first)["autoResolvedPromptIds"], base::Json::array());
  auto again = c.Call("session/profile/set", request);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(live.ts.built().size(), 1u);
}

// ---- concurrency

// Rebuilds while the controller keeps reporting events through the session's sink to a
// subscription that holds them back: every event is kept, each carries the epoch of the
// controller generation it arrived in (never an older one after a newer), and every replaced
// controller is closed exactly once.
TEST(ProfileSet, RebuildsWhileEventsArrive) {
  profileFixture f;
  auto sub = f.ts.AddSubscription(f.s, nullptr, false);
  std::map<std::string, size_t> generation{{f.record().epoch, 0}};
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, rebuilt{0};
  // Emits until the rebuilds are over. At most 1000 events go ahead of each finished rebuild, so
  // the held events stay few and keep arriving through every rebuild.
  std::thread events([&] {
    int i = 0;
    while (!stop.load()) {
      if (i >= 1000 * (rebuilt.load() + 1)) {
        std::this_thread::yield();
        continue;
      }
      event::Event e;
      e.Kind = i % 10 == 9 ? event::Kind::TurnDone : event::Kind::Text;
      e.Text = "chunk";
      f.s->sink->Emit(e);
      sent.fetch_add(1);
      ++i;
    }
  });
  for (int i = 0; i < 20; ++i) {
    protocol::ProfilePatch patch;
    patch.Effort = i % 2 == 0 ? "high" : "low";
    patch.Goal = "goal " + std::to_string(i);
    auto got = f.set(patch);
    if (!got) {  // not ASSERT: the event thread must still be stopped
      ADD_FAILURE() << got.error().Message();
      break;
    }
    EXPECT_EQ(got->Disposition, "rebuilt");
    generation[got->RuntimeEpoch] = static_cast<size_t>(i) + 1;
    rebuilt.fetch_add(1);
  }
  stop.store(true);
  events.join();
  // Every finished turn queued a registry write in the background; it must not outlive the test
  // server, whose clock and logger it uses.
  f.ts.server->backgroundTasks()->wait();

  auto built = f.ts.built();
  ASSERT_EQ(built.size(), 20u);
  EXPECT_EQ(f.fake->Closes(), 1);
  for (size_t i = 0; i + 1 < built.size(); ++i) EXPECT_EQ(built[i]->Closes(), 1);
  EXPECT_EQ(built.back()->Closes(), 0);
  EXPECT_EQ(f.record().ctrl, SessionControllerPtr(built.back()));
  std::lock_guard l(f.ts.server->mu);
  ASSERT_EQ(sub->pending.size(), static_cast<size_t>(sent.load()));
  size_t last = 0;
  for (const auto& ev : sub->pending) {
    auto it = generation.find(ev.RuntimeEpoch);
    ASSERT_NE(it, generation.end()) << ev.RuntimeEpoch;
    EXPECT_GE(it->second, last);
    last = it->second;
  }
}

}  // namespace profile_test
}  // namespace kestovan::remote::workbench::runtime
