// Session creation, close and rotation: the rules against the scripted controller (defaults from
// the lent catalogue, the failures and what each leaves behind, the table re-checks, the lease
// moves), the ledger in front of "session/create" over the socket, and one session built for real
// by runtime assembly whose controller streams a scripted vendor's replies through the broker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/load_testenv.h"
#include "control/binding.h"
#include "event/event.h"
#include "provider/types.h"
#include "remote/broker/lending_testing.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/runtime_testing.h"
#include "remote/workbench/runtime/server.h"
#include "remote/workbench/runtime/server_testing.h"
#include "remote/workbench/runtime/workbench.h"
#include "rpcwire/conn.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::remote::workbench::runtime {
// Named, not anonymous: the test files of this package share unity batches.
namespace sessions_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using broker::testing::LendingClient;
using broker::testing::LentModel;
using testing::BareController;
using testing::codeOf;
using testing::FakeController;
using testing::LiveServer;
using testing::mutation;
using testing::RemoteClient;
using testing::TestServer;
using testing::WirePair;

const protocol::RemoteError* remoteOf(const base::Error& err) {
  return base::As<protocol::RemoteError>(err);
}

// Whether another keeper can take the lease of path now (and gives it back).
bool leaseFree(const std::string& path) {
  control::SessionLeaseKeeper k;
  bool ok = !k.Rebind(path);
  k.Release();
  return ok;
}

// The registry file's sessions, id to transcript path; empty when there is no file.
std::map<std::string, std::string> registered(const TestServer& ts) {
  std::ifstream in(ts.registryPath);
  if (!in) return {};
  auto j = base::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_TRUE(j);
  std::map<std::string, std::string> out;
  if (!j) return out;
  for (const auto& rec : (*j)["sessions"]) out[rec["id"]] = rec["path"];
  return out;
}

bool logged(const TestServer& ts, const std::string& prefix) {
  for (const auto& line : ts.logs()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

sessionPtr live(TestServer& ts, const protocol::SessionID& id) {
  std::lock_guard l(ts.server->mu);
  auto it = ts.server->sessions.find(id);
  return it == ts.server->sessions.end() ? nullptr : it->second;
}

protocol::SessionCreateParams createParams(TestServer& ts) {
  protocol::SessionCreateParams p;
  p.RequestID = protocol::RequestID("request_" + randomHex(4));
  p.ExpectedHostEpoch = protocol::HostEpoch(ts.server->hostEpoch);
  p.WorkspaceID = protocol::WorkspaceID(ts.server->workspaceID);
  p.Topic.Kind = protocol::TopicSelectionKind("new");
  return p;
}

// What the builder was asked, and the fakes it made (each with the sink and a transcript path
// of its own in the session folder).
struct buildCall {
  std::string model;
  std::optional<std::string> effort;
};
struct recordedBuilds {
  std::vector<buildCall> calls;
  std::vector<std::shared_ptr<FakeController>> made;
};
std::shared_ptr<recordedBuilds> recordBuilds(TestServer& ts) {
  auto rec = std::make_shared<recordedBuilds>();
  ts.SetBuild([rec, dir = ts.sessionDir](
                  const base::Context&, std::string_view model,
                  const std::optional<std::string>& effort,
                  std::shared_ptr<event::Sink> sink) -> base::Result<SessionControllerPtr> {
    rec->calls.push_back({std::string(model), effort});
    auto c = std::make_shared<FakeController>(std::string(model));
    c->SetSink(std::move(sink));
    c->SetEnsurePath(dir + "/built-" + std::to_string(rec->calls.size()) + ".jsonl");
    rec->made.push_back(c);
    return SessionControllerPtr(c);
  });
  return rec;
}

// The broker of ts attached to a lending client that offers models (catalogue only: no stream
// is opened), both ends serving on a socket pair until the value goes.
class lentCatalog {
 public:
  lentCatalog(Server& s, std::vector<protocol::BrokerProviderDescriptor> models)
      : server_(s), lender_(nullptr, std::move(models)) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd_), 0);
    host_ = std::make_shared<rpcwire::Conn>(fd_[0], fd_[0], rpcwire::Options{.Name = "host"});
    client_ = std::make_shared<rpcwire::Conn>(fd_[1], fd_[1], rpcwire::Options{.Name = "client"});
    lender_.Install(*client_);
    EXPECT_FALSE(server_.broker->Attach(host_, 1));
    hostServe_ = std::jthread([this] { (void)host_->Serve(base::Background()); });
    clientServe_ = std::jthread([this] { (void)client_->Serve(base::Background()); });
  }
  ~lentCatalog() {
    server_.broker->Detach(1);
    ::shutdown(fd_[0], SHUT_RDWR);
    ::shutdown(fd_[1], SHUT_RDWR);
    hostServe_.join();
    clientServe_.join();
    ::close(fd_[0]);
    ::close(fd_[1]);
  }
  lentCatalog(const lentCatalog&) = delete;
  lentCatalog& operator=(const lentCatalog&) = delete;

 private:
  Server& server_;
  int fd_[2] = {-1, -1};
  std::shared_ptr<rpcwire::Conn> host_, client_;
  LendingClient lender_;
  std::jthread hostServe_, clientServe_;
};

// ---- create

// The model and effort: the requested ones trimmed, else the catalogue's first model and the
// default effort of the model's entry, else "default"; an override only when one was requested.
// The model is not checked against the catalogue.
TEST(SessionCreate, ModelAndEffort) {
  const std::vector<protocol::BrokerProviderDescriptor> two = {
      LentModel("acme/m1", "m1", "high"), LentModel("acme/m2", "m2", "low"),
      LentModel("acme/m2", "m2b", "ignored")};
  struct Case {
    std::string name;
    std::vector<protocol::BrokerProviderDescriptor> catalog;
    std::string model, effort;  // requested
    std::string wantModel, wantEffort;
    std::optional<std::string> wantOverride;
  };
  const Case cases[] = {
      {"first model, its effort", two, "", "", "acme/m1", "high", std::nullopt},
      {"first model without one", {LentModel("acme/x")}, "", "", "acme/x", "default", std::nullopt},
      {"requested model trimmed", two, "  acme/m2 ", "", "acme/m2", "low", std::nullopt},
      {"requested effort overrides", two, "", " max ", "acme/m1", "max", "max"},
      {"unknown model kept", two, "other/z", "", "other/z", "default", std::nullopt},
      {"no catalogue needed", {}, "acme/m9", "mid", "acme/m9", "mid", "mid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto builds = recordBuilds(ts);
    lentCatalog link(*ts.server, c.catalog);
    auto p = createParams(ts);
    p.Profile.Model = c.model;
    p.Profile.Effort = c.effort;
    auto r = ts.server->create(base::Background(), p);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(builds->calls.size(), 1u);
    EXPECT_EQ(builds->calls[0].model, c.wantModel);
    EXPECT_EQ(builds->calls[0].effort, c.wantOverride);
    EXPECT_EQ(r->ResolvedProfile.Model, c.wantModel);
    EXPECT_EQ(r->ResolvedProfile.Effort, c.wantEffort);
    auto s = live(ts, r->Target.SessionID);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->effort, c.wantEffort);
  }
}

// Without a requested model and with no models lent: MODEL_NOT_AVAILABLE, nothing built.
TEST(SessionCreate, NoModelWithoutCatalogue) {
  for (bool attached : {false, true}) {
    SCOPED_TRACE(attached ? "empty catalogue" : "no client");
    TestServer ts;
    auto builds = recordBuilds(ts);
    std::optional<lentCatalog> link;
    if (attached) link.emplace(*ts.server, std::vector<protocol::BrokerProviderDescriptor>{});
    auto r = ts.server->create(base::Background(), createParams(ts));
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), "MODEL_NOT_AVAILABLE");
    EXPECT_TRUE(builds->calls.empty());
    EXPECT_TRUE(ts.server->sessions.empty());
  }
}

// A created session: its record, answer, lease and registry entry; the modes applied ("goal"
// switches plan mode off like "normal"); the topic's identifier and title, or the defaults.
TEST(SessionCreate, RecordAnswerLeaseAndRegistry) {
  struct Case {
    std::string collab, tools, tokens;
    std::string topicID, title;
    bool wantPlan;
    std::string wantCollab, wantTools, wantTokens, wantTitle;
  };
  const Case cases[] = {
      {"", "", "", "", "", false, "normal", "ask", "full", "New session"},
      {"plan", "yolo", "economy", "topic_given", "  My work ", true, "plan", "yolo", "economy",
       "My work"},
      {"goal", "auto", "delivery", "", "   ", false, "goal", "auto", "delivery", "New session"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collab + "/" + c.tools);
    TestServer ts;
    auto builds = recordBuilds(ts);
    ts.clock.Advance(123ms);
    auto p = createParams(ts);
    p.Profile.Model = "acme/m1";
    p.Profile.CollaborationMode = protocol::CollaborationMode(c.collab);
    p.Profile.ToolApprovalMode = protocol::ToolApprovalMode(c.tools);
    p.Profile.TokenMode = protocol::TokenMode(c.tokens);
    p.Topic.TopicID = protocol::TopicID(c.topicID);
    p.Topic.Title = c.title;
    auto r = ts.server->create(base::Background(), p);
    ASSERT_TRUE(r) << r.error().Message();

    EXPECT_TRUE(
        std::regex_match(std::string(r->Target.SessionID), std::regex("session_[0-9a-f]{24}")));
    EXPECT_EQ(r->Target.WorkspaceID, ts.server->workspaceID);
    EXPECT_TRUE(std::regex_match(std::string(r->RuntimeEpoch), std::regex("runtime_[0-9a-f]{24}")));
    if (c.topicID.empty()) {
      EXPECT_TRUE(std::regex_match(std::string(r->TopicID), std::regex("topic_[0-9a-f]{16}")));
    } else {
      EXPECT_EQ(r->TopicID, c.topicID);
    }
    EXPECT_EQ(r->TopicTitle, c.wantTitle);
    EXPECT_EQ(r->ResolvedProfile, (protocol::ResolvedProfile{"acme/m1", "default", c.wantCollab,
                                                             c.wantTokens, c.wantTools}));
    // The answer validates as the wire record.
    EXPECT_TRUE(protocol::Encode(*r)) << protocol::Encode(*r).error().Message();

    auto s = live(ts, r->Target.SessionID);
    ASSERT_TRUE(s);
    auto fake = builds->made.at(0);
    EXPECT_EQ(s->ctrl, SessionControllerPtr(fake));
    EXPECT_EQ(s->runtimeEpoch, r->RuntimeEpoch);
    EXPECT_EQ(s->title, c.wantTitle);
    EXPECT_EQ(s->createdAt, 1'700'000'000'123);  // the fake clock's start and 123 ms
    EXPECT_EQ(s->updatedAt, s->createdAt);
    EXPECT_TRUE(s->currentTurn.empty());
    EXPECT_FALSE(s->currentOp || s->pendingPrompt);
    EXPECT_EQ(fake->PlanMode(), c.wantPlan);
    EXPECT_EQ(fake->ToolApprovalMode(), c.wantTools);
    EXPECT_EQ(fake->Sink(), std::shared_ptr<event::Sink>(s->sink));

    const std::string path = fake->SessionPath();
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(ts.sessionDir));
    EXPECT_FALSE(leaseFree(path));
    EXPECT_EQ(registered(ts), (std::map<std::string, std::string>{{s->id, path}}));
  }
}

// The controller keeps the context it was built with for what it starts (MCP servers and their
// connections): the server's, which goes on after the request's has ended with its answer.
TEST(SessionCreate, BuildContextOutlivesTheRequest) {
  TestServer ts;
  std::optional<base::Context> kept;
  ts.SetBuild([&kept, dir = ts.sessionDir](
                  const base::Context& ctx, std::string_view model,
                  const std::optional<std::string>&,
                  std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
    kept = ctx;
    auto c = std::make_shared<FakeController>(std::string(model));
    c->SetEnsurePath(dir + "/kept.jsonl");
    return SessionControllerPtr(c);
  });
  auto [request, end] = base::WithCancel(base::Background());
  auto p = createParams(ts);
  p.Profile.Model = "acme/m1";
  ASSERT_TRUE(ts.server->create(request, p));
  end();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Done());
}

// Failures of a create, each leaving nothing behind: no session, no registry entry, every
// controller that was made closed, no lease held.
TEST(SessionCreate, FailuresLeaveNothing) {
  enum class Fault { kBuild, kNil, kLease, kPersist, kRegistryUnreadable, kHost, kWorkspace };
  struct Case {
    std::string name;
    Fault fault;
    std::string wantCode;  // "" for a plain error
    std::string wantLog;   // a log line's start, or ""
  };
  const Case cases[] = {
      {"build fails", Fault::kBuild, "RUNTIME_START_FAILED",
       "Remote Workbench start session controller: no such model"},
      {"builder returns nil", Fault::kNil, "", ""},
      {"lease held elsewhere", Fault::kLease, "RUNTIME_START_FAILED",
       "Remote Workbench new session lease: "},
      {"registry write fails", Fault::kPersist, "SESSION_PERSIST_FAILED",
       "Remote Workbench persist created session: persist session "},
      {"registry unreadable", Fault::kRegistryUnreadable, "SESSION_PERSIST_FAILED",
       "Remote Workbench restore sessions before create: decode Remote session registry"},
      {"stale host epoch", Fault::kHost, "STALE_HOST_EPOCH", ""},
      {"other workspace", Fault::kWorkspace, "WORKSPACE_NOT_FOUND", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto builds = recordBuilds(ts);
    const std::string path = ts.sessionDir + "/built-1.jsonl";
    std::optional<control::SessionLeaseKeeper> other;
    auto p = createParams(ts);
    p.Profile.Model = "acme/m1";
    switch (c.fault) {
      case Fault::kBuild:
        ts.SetBuild([](const base::Context&, std::string_view, const std::optional<std::string>&,
                       std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
          return base::Fail(base::NewError("no such model"));
        });
        break;
      case Fault::kNil:
        ts.SetBuild([](const base::Context&, std::string_view, const std::optional<std::string>&,
                       std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
          return SessionControllerPtr();
        });
        break;
      case Fault::kLease:
        other.emplace();
        ASSERT_FALSE(other->Rebind(path));
        break;
      case Fault::kPersist: {
        // A transcript outside the session folder cannot be registered.
        const std::string outside = ts.dir / "elsewhere";
        fs::create_directories(outside);
        ts.SetBuild(
            [builds, outside](const base::Context&, std::string_view model,
                              const std::optional<std::string>&,
                              std::shared_ptr<event::Sink>) -> base::Result<SessionControllerPtr> {
              auto f = std::make_shared<FakeController>(std::string(model));
              f->SetEnsurePath(outside + "/x.jsonl");
              builds->made.push_back(f);
              return SessionControllerPtr(f);
            });
        break;
      }
      case Fault::kRegistryUnreadable:
        fs::create_directories(fs::path(ts.registryPath).parent_path());
        std::ofstream(ts.registryPath) << "not json";
        break;
      case Fault::kHost:
        p.ExpectedHostEpoch = protocol::HostEpoch("host_000000000000000000000000");
        break;
      case Fault::kWorkspace:
        p.WorkspaceID = protocol::WorkspaceID("workspace_0000000000000000");
        break;
    }
    auto r = ts.server->create(base::Background(), p);
    ASSERT_FALSE(r);
    if (c.wantCode.empty()) {
      EXPECT_EQ(remoteOf(r.error()), nullptr);
      EXPECT_EQ(r.error().Message(), "controller builder returned nil");
    } else {
      EXPECT_EQ(codeOf(r.error()), c.wantCode) << r.error().Message();
    }
    if (!c.wantLog.empty()) {
      EXPECT_TRUE(logged(ts, c.wantLog)) << ::testing::PrintToString(ts.logs());
    }
    EXPECT_TRUE(ts.server->sessions.empty());
    if (c.fault == Fault::kRegistryUnreadable) {
      std::ifstream in(ts.registryPath);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not json");
    } else {
      EXPECT_TRUE(registered(ts).empty());
    }
    const bool built = c.fault == Fault::kLease || c.fault == Fault::kPersist;
    ASSERT_EQ(builds->made.size(), built ? 1u : 0u);
    for (const auto& f : builds->made) {
      EXPECT_EQ(f->Closes(), 1);
      // The lease is free again, or still the other holder's.
      EXPECT_EQ(leaseFree(f->SessionPath()), c.fault != Fault::kLease);
    }
  }
}

// ---- close

TEST(SessionClose, ReleasesOnceThenNotFound) {
  TestServer ts;
  auto s = ts.AddSession();
  auto other = ts.AddSession();
  ts.AddSubscription(s, nullptr, false);
  auto kept = ts.AddSubscription(other, nullptr, true);
  ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
  const std::string path = s->ctrl->SessionPath();
  auto p = mutation<protocol::SessionCloseParams>(ts, s);

  auto r = ts.server->closeSession(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Disposition, "released");
  EXPECT_FALSE(live(ts, s->id));
  EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
  EXPECT_TRUE(leaseFree(path));
  EXPECT_EQ(registered(ts).count(s->id), 0u);
  EXPECT_EQ(registered(ts).count(other->id), 1u);
  {
    std::lock_guard l(ts.server->mu);
    ASSERT_EQ(ts.server->subs.size(), 1u);
    EXPECT_EQ(ts.server->subs.begin()->second, kept);
  }

  auto again = ts.server->closeSession(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(codeOf(again.error()), "SESSION_NOT_FOUND");
  EXPECT_EQ(TestServer::Fake(s)->Closes(), 1);
}

// Active work keeps the session running: a turn, an operation, or what the controller reports.
TEST(SessionClose, RetainedWhileWorkIsActive) {
  struct Case {
    std::string name;
    std::function<void(session&, FakeController&)> arrange;
  };
  const Case cases[] = {
      {"turn", [](session& s, FakeController&) { s.currentTurn = protocol::TurnID("turn_1"); }},
      {"operation",
       [](session& s, FakeController&) {
         s.currentOp = protocol::OperationState{.OperationID = protocol::OperationID("operation_1"),
                                                .Kind = protocol::OperationKind("summarize"),
                                                .CancelRequested = false};
       }},
      {"running", [](session&, FakeController& f) { f.SetRunning(true); }},
      {"pending prompt",
       [](session&, FakeController& f) {
         f.SetRuntimeStatus(control::RuntimeStatus{.PendingPrompt = true});
       }},
      {"background job",
       [](session&, FakeController& f) {
         f.SetRuntimeStatus(control::RuntimeStatus{.BackgroundJobs = 2});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer ts;
    auto s = ts.AddSession();
    {
      std::lock_guard l(ts.server->mu);
      c.arrange(*s, *TestServer::Fake(s));
    }
    auto r = ts.server->closeSession(mutation<protocol::SessionCloseParams>(ts, s));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->Disposition, "retained_active");
    EXPECT_EQ(live(ts, s->id), s);
    EXPECT_EQ(TestServer::Fake(s)->Closes(), 0);
    EXPECT_FALSE(leaseFree(s->ctrl->SessionPath()));
  }
}

// A controller whose transcript path is asked for by the registry write: onPath runs first.
class pathWatchingController : public FakeController {
 public:
  std::string SessionPath() override {
    if (onPath) onPath();
    return FakeController::SessionPath();
  }
  std::function<void()> onPath;  // set before the write, not changed during it
};

// A close whose registry write fails puts the record and its subscriptions back and keeps the
// session open; the subscription of a connection that ended while the write ran stays gone.
TEST(SessionClose, RegistryFailureRestoresTheSession) {
  TestServer ts;
  WirePair kept, ended;
  {
    std::lock_guard l(ts.server->mu);
    ts.server->wires[1] = kept.conn;
    ts.server->wires[2] = ended.conn;
  }
  auto s = ts.AddSession();
  auto sub = ts.AddSubscription(s, kept.conn, true, 1);
  auto gone = ts.AddSubscription(s, ended.conn, true, 2);
  auto watching = std::make_shared<pathWatchingController>();
  watching->SetEnsurePath(ts.sessionDir + "/watching.jsonl");
  auto broken = ts.AddSession(watching);
  ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
  // Another live session whose transcript has left the session folder fails every write; the
  // connection of generation 2 ends while that write runs.
  fs::create_directories(ts.dir / "elsewhere");
  broken->ctrl->SetSessionPath(ts.dir / "elsewhere/x.jsonl");
  watching->onPath = [&] { ts.server->tearDownConnection(2, std::make_shared<connectionGate>()); };

  auto r = ts.server->closeSession(mutation<protocol::SessionCloseParams>(ts, s));
  watching->onPath = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "SESSION_PERSIST_FAILED");
  EXPECT_TRUE(logged(ts, "Remote Workbench persist closed session: ")) << ts.logs().size();
  EXPECT_EQ(live(ts, s->id), s);
  {
    std::lock_guard l(ts.server->mu);
    ASSERT_EQ(ts.server->subs.count(sub->id), 1u);
    EXPECT_EQ(ts.server->subs[sub->id], sub);
    EXPECT_EQ(ts.server->subs.count(gone->id), 0u);
    ts.server->wires.clear();
    ts.server->subs.clear();
  }
  EXPECT_EQ(TestServer::Fake(s)->Closes(), 0);
  EXPECT_FALSE(leaseFree(s->ctrl->SessionPath()));
}

// ---- rotation

enum class Rotation { kNew, kClear };

base::Result<std::pair<protocol::RuntimeTarget, protocol::RuntimeEpoch>> rotate(
    TestServer& ts, const sessionPtr& s, Rotation kind, std::string epoch = "") {
  auto fill = [&](auto p) {
    if (!epoch.empty()) p.ExpectedRuntimeEpoch = protocol::RuntimeEpoch(epoch);
    return p;
  };
  if (kind == Rotation::kNew) {
    auto r = ts.server->newSession(fill(mutation<protocol::SessionNewParams>(ts, s)));
    if (!r) return base::Fail(r.error());
    EXPECT_EQ(r->SourceTarget, r->Target);
    EXPECT_EQ(r->Disposition, "created");
    EXPECT_TRUE(r->SnapshotRequired);
    EXPECT_TRUE(protocol::Encode(*r));
    return std::make_pair(r->Target, r->RuntimeEpoch);
  }
  auto r = ts.server->clearSession(fill(mutation<protocol::SessionClearParams>(ts, s)));
  if (!r) return base::Fail(r.error());
  EXPECT_EQ(r->PreviousTarget, r->Target);
  EXPECT_EQ(r->Disposition, "cleared");
  EXPECT_TRUE(r->SnapshotRequired);
  EXPECT_TRUE(protocol::Encode(*r));
  return std::make_pair(r->Target, r->RuntimeEpoch);
}

// The controller's operation of kind: on success it moves to a fresh transcript (next), as the
// agent's controller does.
void scriptRotation(FakeController& f, Rotation kind, std::function<base::Error()> fn) {
  f.ScriptAbilities([&](FakeController::Abilities& a) {
    (kind == Rotation::kNew ? a.newSession : a.clearSession) = std::move(fn);
  });
}

const Rotation kRotations[] = {Rotation::kNew, Rotation::kClear};
std::string nameOf(Rotation kind) { return kind == Rotation::kNew ? "new" : "clear"; }

// A rotation keeps the session and its profile, gives it a new epoch, empties its activity, moves
// the lease to the new transcript and registers it; the old epoch is stale afterwards.
TEST(SessionRotation, NewEpochFreshStateAndLease) {
  for (Rotation kind : kRotations) {
    SCOPED_TRACE(nameOf(kind));
    TestServer ts;
    auto s = ts.AddSession();
    ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
    auto fake = TestServer::Fake(s);
    const std::string oldPath = fake->SessionPath();
    const std::string newPath = ts.sessionDir + "/rotated.jsonl";
    scriptRotation(*fake, kind, [f = fake.get(), newPath] {
      f->SetSessionPath(newPath);
      return base::Error();
    });
    const protocol::RuntimeEpoch oldEpoch = s->runtimeEpoch;
    bool stopped = false;
    {
      std::lock_guard l(ts.server->mu);
      s->currentTurn = protocol::TurnID("turn_left");
      s->operationStop = [&stopped] { stopped = true; };
      s->lastOutcome = protocol::SessionOutcome("failed");
      s->lastError = "boom";
      s->pendingPrompt = protocol::PendingPrompt{};
      s->liveEvents = {"{}"};
    }
    ts.clock.Advance(std::chrono::seconds(5));

    auto r = rotate(ts, s, kind);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->first, ts.Target(s));
    EXPECT_NE(r->second, oldEpoch);
    EXPECT_TRUE(std::regex_match(std::string(r->second), std::regex("runtime_[0-9a-f]{24}")));
    EXPECT_EQ(live(ts, s->id), s);
    {
      std::lock_guard l(ts.server->mu);
      EXPECT_EQ(s->runtimeEpoch, r->second);
      EXPECT_TRUE(s->currentTurn.empty());
      EXPECT_FALSE(s->operationStop || s->pendingPrompt || s->currentOp);
      EXPECT_TRUE(s->lastOutcome.empty() && s->lastError.empty() && s->liveEvents.empty());
      EXPECT_EQ(s->updatedAt, ts.server->nowMillis());
      EXPECT_EQ(s->title, "New session");
    }
    EXPECT_FALSE(stopped);
    EXPECT_TRUE(leaseFree(oldPath));
    EXPECT_FALSE(leaseFree(newPath));
    EXPECT_EQ(registered(ts), (std::map<std::string, std::string>{{s->id, newPath}}));

    auto stale = ts.server->closeSession([&] {
      auto p = mutation<protocol::SessionCloseParams>(ts, s);
      p.ExpectedRuntimeEpoch = oldEpoch;
      return p;
    }());
    ASSERT_FALSE(stale);
    EXPECT_EQ(codeOf(stale.error()), "STALE_RUNTIME_EPOCH");
    EXPECT_EQ(live(ts, s->id), s);
  }
}

// Without the ability: CAPABILITY_UNAVAILABLE. A refusal (a turn is running):
// SESSION_PERSIST_FAILED with the target, epoch, lease and registry unchanged.
TEST(SessionRotation, UnavailableOrRefused) {
  for (Rotation kind : kRotations) {
    SCOPED_TRACE(nameOf(kind));
    TestServer ts;
    auto bare = ts.AddSession(std::make_shared<BareController>());
    auto none = rotate(ts, bare, kind);
    ASSERT_FALSE(none);
    EXPECT_EQ(codeOf(none.error()), "CAPABILITY_UNAVAILABLE");

    auto s = ts.AddSession();
    auto fake = TestServer::Fake(s);
    const std::string path = fake->SessionPath();
    scriptRotation(*fake, kind, [] {
      return base::NewError("cannot start a new session while a turn is running");
    });
    const protocol::RuntimeEpoch epoch = s->runtimeEpoch;
    auto r = rotate(ts, s, kind);
    ASSERT_FALSE(r);
    const auto* re = remoteOf(r.error());
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Code, "SESSION_PERSIST_FAILED");
    EXPECT_EQ(re->Data.Target, ts.Target(s));
    EXPECT_TRUE(re->Data.Retryable);
    EXPECT_EQ(fake->Count(kind == Rotation::kNew ? "NewSession" : "ClearSession"), 1);
    EXPECT_EQ(s->runtimeEpoch, epoch);
    EXPECT_EQ(fake->SessionPath(), path);
    EXPECT_FALSE(leaseFree(path));
    EXPECT_EQ(live(ts, s->id), s);
  }
}

// The new transcript's lease is held elsewhere: the session is retired (unregistered with its
// subscriptions, closed, logged, the registry written without it).
TEST(SessionRotation, LeaseFailureRetiresTheSession) {
  for (Rotation kind : kRotations) {
    SCOPED_TRACE(nameOf(kind));
    TestServer ts;
    auto s = ts.AddSession();
    auto keep = ts.AddSession();
    ts.AddSubscription(s, nullptr, true);
    ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
    auto fake = TestServer::Fake(s);
    const std::string oldPath = fake->SessionPath();
    const std::string newPath = ts.sessionDir + "/taken.jsonl";
    control::SessionLeaseKeeper other;
    ASSERT_FALSE(other.Rebind(newPath));
    scriptRotation(*fake, kind, [f = fake.get(), newPath] {
      f->SetSessionPath(newPath);
      return base::Error();
    });

    auto r = rotate(ts, s, kind);
    ASSERT_FALSE(r);
    const auto* re = remoteOf(r.error());
    ASSERT_NE(re, nullptr) << r.error().Message();
    EXPECT_EQ(re->Code, "SESSION_PERSIST_FAILED");
    EXPECT_EQ(re->Data.Target, ts.Target(s));
    EXPECT_FALSE(live(ts, s->id));
    EXPECT_EQ(fake->Closes(), 1);
    EXPECT_TRUE(leaseFree(oldPath));
    EXPECT_FALSE(other.HeldPath().empty());
    EXPECT_TRUE(logged(ts, "Remote Workbench " + nameOf(kind) + " session lease: "))
        << ::testing::PrintToString(ts.logs());
    EXPECT_EQ(registered(ts),
              (std::map<std::string, std::string>{{keep->id, keep->ctrl->SessionPath()}}));
    std::lock_guard l(ts.server->mu);
    EXPECT_TRUE(ts.server->subs.empty());
  }
}

// A registry write failing after the rotation is only logged: the rotation stands.
TEST(SessionRotation, RegistryFailureIsOnlyLogged) {
  for (Rotation kind : kRotations) {
    SCOPED_TRACE(nameOf(kind));
    TestServer ts;
    auto s = ts.AddSession();
    auto broken = ts.AddSession();
    ASSERT_FALSE(ts.server->ensureSessionsRestored(base::Background()));
    fs::create_directories(ts.dir / "elsewhere");
    broken->ctrl->SetSessionPath(ts.dir / "elsewhere/x.jsonl");
    const protocol::RuntimeEpoch epoch = s->runtimeEpoch;
    auto r = rotate(ts, s, kind);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_NE(r->second, epoch);
    EXPECT_EQ(s->runtimeEpoch, r->second);
    const std::string label = kind == Rotation::kNew ? "persist committed new session"
                                                     : "persist committed cleared session";
    EXPECT_TRUE(logged(ts, "Remote Workbench " + label + ": persist session "))
        << ::testing::PrintToString(ts.logs());
  }
}

// ---- over the socket

// Session params as the client sends them.
base::Json createJSON(const Server& s, const std::string& request_id, base::Json profile) {
  return {{"requestId", request_id},      {"expectedHostEpoch", s.hostEpoch},
          {"workspaceId", s.workspaceID}, {"additionalDirectoryRefs", base::Json::array()},
          {"topic", {{"kind", "new"}}},   {"profile", std::move(profile)}};
}

// A resent "session/create" (the same request id and params) is answered from the ledger: one
// session, one controller. The catalogue comes from the admitted client's lent models.
TEST(SessionCreateOverSocket, ResentCreateIsAnsweredFromTheLedger) {
  LiveServer srv({}, [](Server& s) { s.operations = WorkbenchOperations(); });
  srv.Start();
  Server& s = srv.server();
  LendingClient lender(nullptr, {LentModel("acme/m1", "m1", "high")});
  RemoteClient c(srv.socketPath, [&](rpcwire::Conn& conn) { lender.Install(conn); });
  broker::testing::StopLendingOnExit stop(lender);
  ASSERT_TRUE(c.Initialize(s));

  const base::Json params = createJSON(s, "req-create-1", base::Json::object());
  auto first = c.Call("session/create", params);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ((*first)["resolvedProfile"]["model"], "acme/m1");
  EXPECT_EQ((*first)["resolvedProfile"]["effort"], "high");
  auto again = c.Call("session/create", params);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(srv.ts.built().size(), 1u);
  {
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.sessions.size(), 1u);
  }

  auto conflict = c.Call("session/create", createJSON(s, "req-create-1", {{"model", "acme/m2"}}));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(testing::RemoteCode(conflict.error()), "REQUEST_ID_CONFLICT");
  EXPECT_EQ(srv.ts.built().size(), 1u);
}

// ---- a real controller

// The program's folders in a temporary home (configuration, state, the user's home).
class SessionRealController : public config::testenv::LoadEnvTest {};

// "session/create" without a builder option: runtime assembly builds the agent's controller with
// the lent model, whose turn streams the vendor's scripted replies through the broker and edits a
// file with a tool call; the session holds its transcript's lease and is registered, and the next
// runtime for the workspace restores it with its conversation.
TEST_F(SessionRealController, BuildsThroughRuntimeAssemblyAndStreamsThroughTheBroker) {
  testvendor::Vendor vendor;
  ASSERT_FALSE(vendor.Err());
  vendor.Enqueue(
      testvendor::kChatPath,
      testvendor::ChatStream()
          .ToolCall(0, "call_1", "write_file",
                    nlohmann::json{{"path", "notes.txt"}, {"content", "written\n"}}.dump())
          .Finish("tool_calls")
          .Done());
  vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("done writing"));
  auto local = broker::testing::VendorProvider(vendor.URL());
  ASSERT_TRUE(local) << local.error().Message();

  LiveServer srv([](Options& o) { o.BuildController = nullptr; },
                 [](Server& s) { s.operations = WorkbenchOperations(); });
  srv.Start();
  Server& s = srv.server();
  LendingClient lender(*local, {LentModel("acme/m1", "m1")});
  RemoteClient c(srv.socketPath, [&](rpcwire::Conn& conn) { lender.Install(conn); });
  broker::testing::StopLendingOnExit stop(lender);
  ASSERT_TRUE(c.Initialize(s));

  auto created =
      c.Call("session/create", createJSON(s, "req-real-1", {{"toolApprovalMode", "yolo"}}), 60s);
  ASSERT_TRUE(created) << created.error().Message() << " "
                       << ::testing::PrintToString(srv.ts.logs());
  EXPECT_EQ((*created)["resolvedProfile"]["model"], "acme/m1");
  EXPECT_EQ((*created)["resolvedProfile"]["effort"], "default");
  const protocol::SessionID id((*created)["target"]["sessionId"].get<std::string>());
  auto sess = live(srv.ts, id);
  ASSERT_TRUE(sess);
  auto agent = AdaptedController(sess->ctrl);
  ASSERT_TRUE(agent) << "not the agent's controller";
  EXPECT_EQ(agent->ToolApprovalMode(), "yolo");
  const std::string path = sess->ctrl->SessionPath();
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(srv.ts.sessionDir));
  EXPECT_FALSE(leaseFree(path));
  EXPECT_EQ(registered(srv.ts), (std::map<std::string, std::string>{{id, path}}));

  // The turn runs on the controller's own tasks; its model calls cross the broker.
  sess->ctrl->Submit("write the notes");
  const std::string target = srv.ts.workspace + "/notes.txt";
  EXPECT_TRUE(testing::Eventually(
      [&] {
        std::ifstream in(target);
        return in && std::string(std::istreambuf_iterator<char>(in), {}) == "written\n";
      },
      30s));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        auto h = sess->ctrl->History();
        return !sess->ctrl->Running() && !h.empty() && h.back().Content == "done writing";
      },
      30s));
  EXPECT_EQ(lender.Opened().size(), 2u);
  EXPECT_EQ(vendor.Requests(testvendor::kChatPath).size(), 2u);

  // The runtime stops (its sessions saved and closed); the next one for the workspace builds the
  // session's controller again the same way and takes the conversation back from its transcript.
  srv.Stop();
  s.Close();
  EXPECT_TRUE(leaseFree(path));
  LiveServer next(
      [&](Options& o) {
        o.Workspace = srv.ts.workspace;
        o.SessionDir = srv.ts.sessionDir;
        o.RegistryPath = srv.ts.registryPath;
        o.BuildController = nullptr;
      },
      [](Server& n) { n.operations = WorkbenchOperations(); });
  next.Start();
  Server& n = next.server();
  LendingClient lender2(*local, {LentModel("acme/m1", "m1")});
  RemoteClient c2(next.socketPath, [&](rpcwire::Conn& conn) { lender2.Install(conn); });
  broker::testing::StopLendingOnExit stop2(lender2);
  ASSERT_TRUE(c2.Initialize(n));
  ASSERT_FALSE(n.ensureSessionsRestored(base::Background()))
      << ::testing::PrintToString(next.ts.logs());
  auto back = live(next.ts, id);
  ASSERT_TRUE(back) << ::testing::PrintToString(next.ts.logs());
  ASSERT_TRUE(AdaptedController(back->ctrl));
  EXPECT_EQ(back->ctrl->SessionPath(), path);
  EXPECT_EQ(back->toolApproval, "yolo");
  EXPECT_FALSE(leaseFree(path));
  std::vector<std::string> contents;
  for (const auto& m : back->ctrl->History()) contents.push_back(m.Content);
  EXPECT_NE(std::find(contents.begin(), contents.end(), "write the notes"), contents.end())
      << ::testing::PrintToString(contents);
  EXPECT_NE(std::find(contents.begin(), contents.end(), "done writing"), contents.end());

  auto closed = c2.Call("session/close", {{"requestId", "req-real-close"},
                                          {"expectedHostEpoch", n.hostEpoch},
                                          {"target", (*created)["target"]},
                                          {"expectedRuntimeEpoch", back->runtimeEpoch}});
  ASSERT_TRUE(closed) << closed.error().Message();
  EXPECT_EQ((*closed)["disposition"], "released");
  EXPECT_TRUE(leaseFree(path));
  EXPECT_TRUE(registered(next.ts).empty());
}

}  // namespace sessions_test
}  // namespace kestovan::remote::workbench::runtime
