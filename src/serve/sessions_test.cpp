// The session routes over a real controller, a real lease keeper and real files: where the lease
// goes, what each refusal leaves alone, and the removal of deleted sessions now or after their
// jobs.
#include "serve/sessions.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "control/controller_testing.h"
#include "session/lease.h"
#include "session/save.h"
#include "session/sidefiles.h"
#include "testvendor/chat.h"

namespace kestovan::serve {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A teardown whose jobs end when the test says so; the handle holds it, so a removal given up
// and let go can still finish with it.
struct fakeTeardown : std::enable_shared_from_this<fakeTeardown> {
  // Guards calls: a delayed removal notes its steps on its own thread while the test reads them.
  std::mutex mu;
  std::vector<std::string> calls;
  bool timed_out = false;
  // Keeps WaitAll blocked until a test opens it, so the test decides when the jobs have ended.
  control::ctlLatch jobs_ended;

  void note(std::string what) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(what));
  }
  // Returns a copy made under the lock, so the caller can search it while a removal thread still
  // appends.
  std::vector<std::string> noted() {
    std::lock_guard lock(mu);
    return calls;
  }
  control::SessionDestroyHandle handle() {
    // Needs an object already owned by a shared_ptr, hence make_shared in the tests. The three
    // callbacks capture self and keep the teardown alive as long as a copy of the handle exists.
    auto self = shared_from_this();
    return {.Wait =
                [self] {
                  self->note("wait");
                  jobs::TeardownResult r;
                  // One empty entry is enough for HasTimedOut to be true; what the entry says does
                  // not matter here.
                  if (self->timed_out) r.TimedOut.push_back({});
                  return r;
                },
            .WaitAll =
                [self] {
                  // Noted on both sides of the latch, so a test can tell a removal still waiting
                  // for its jobs from one that has got past them.
                  self->note("wait all");
                  self->jobs_ended.Wait();
                  self->note("jobs ended");
                },
            .Finish = [self] { self->note("finish"); },
            .Async = true};
  }
};

// The smallest host the routes can run over: one fixed controller, one bind lock and a lease
// keeper that is always there, so each rebind of the routes goes through Rebind and not through
// the success without a keeper.
class sessionHost : public handlerHost {
 public:
  explicit sessionHost(std::shared_ptr<control::SessionAPI> c) : c_(std::move(c)) {}
  std::shared_ptr<control::SessionAPI> ctl() override { return c_; }
  std::mutex& bindMu() override {
    // The hook runs on the request's own thread with the lock still free. In a resume that is
    // after the path checks and before everything done under the lock.
    if (onBind) onBind();
    return mu_;
  }
  control::SessionLeaseKeeper* leases() override { return &keeper; }

  control::SessionLeaseKeeper keeper;
  // Runs as a route asks for the bind lock, before it waits for it.
  std::function<void()> onBind;

 private:
  std::shared_ptr<control::SessionAPI> c_;
  std::mutex mu_;
};

class SessionRoutesTest : public ::testing::Test {
 protected:
  // The home variables point into the temporary folder before the controller is built, so that
  // what is built afterwards finds them there. The keeper then takes the lease of the first
  // session, which gives the routes a lease to move away from.
  void SetUp() override {
    home_ = d_.dir.path() + "/home";
    fs::create_directories(home_);
    env_.emplace(std::map<std::string, std::string>{
        {"KESTOVAN_HOME", home_}, {"KESTOVAN_STATE_HOME", home_}, {"HOME", home_}});
    d_.sess->Add({.Role = "system", .Content = "sys"});
    control::Parts p = d_.Base();
    p.SystemPrompt = "sys";
    d_.Build(std::move(p));
    host_ = std::make_unique<sessionHost>(d_.ctl);
    routes_ = std::make_unique<sessionHandlers>(*host_);
    // An Error is true when something failed, so ASSERT_FALSE reads as success here and in the
    // tests below.
    ASSERT_FALSE(host_->keeper.Rebind(d_.ctl->SessionPath()));
  }
  // The routes refer to the host and go first. The controller is closed before the lease is
  // released, so its session stays covered until it has stopped.
  void TearDown() override {
    routes_.reset();
    d_.ctl->Close();
    host_->keeper.Release();
  }

  using route = void (sessionHandlers::*)(const Request&, Response&);
  // Calls the route method directly on the test's thread, without a server: when Post returns, the
  // route has returned too, and only a delayed removal can still be at work.
  Response Post(route r, std::string body) {
    Request req;
    req.method = "POST";
    req.body = std::move(body);
    Response res;
    ((*routes_).*r)(req, res);
    return res;
  }
  // One finished turn on the current session (a checkpoint boundary, a saved transcript).
  void Turn(const std::string& text) {
    // The reply is queued before the message is sent, so the turn finds it. WaitTurnSettled takes
    // the running total of turns, which is why turns_ counts up across calls: 1 after the first
    // Turn, 2 after the second.
    d_.Enqueue(testvendor::ChatText("ok " + text));
    d_.ctl->Send(text);
    ASSERT_TRUE(d_.WaitTurnSettled(++turns_));
  }
  // A saved transcript of the session folder.
  std::string Saved(const std::string& name, const std::string& words) {
    // Two messages, system and user, so a resumed copy has a history of size 2 with the words at
    // index 1.
    session::Session s;
    s.Add({.Role = "system", .Content = "sys"});
    s.Add({.Role = "user", .Content = words});
    const std::string path = d_.SessionDir() + "/" + name + ".jsonl";
    EXPECT_FALSE(session::Save(s, path));
    return path;
  }
  std::string Held() { return host_->keeper.HeldPath(); }

  control::ControllerDriver d_;
  std::string home_;
  std::optional<base::env::ScopedOverride> env_;
  std::unique_ptr<sessionHost> host_;
  std::unique_ptr<sessionHandlers> routes_;
  size_t turns_ = 0;
};

TEST_F(SessionRoutesTest, NewAndForkMoveTheLeaseWithTheSession) {
  Turn("first");
  const std::string first = d_.ctl->SessionPath();
  const std::string first_lease = Held();
  ASSERT_FALSE(first_lease.empty());

  Response made = Post(&sessionHandlers::newSession, "");
  EXPECT_EQ(made.status, 204) << made.body;
  const std::string second = d_.ctl->SessionPath();
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_NE(Held(), first_lease);
  // Rebind has moved the keeper on, so the earlier session is free to be resumed or deleted.
  EXPECT_FALSE(session::SessionLeaseHeld(first));  // the old lease is given back

  Turn("second");
  // An empty body, an array, a negative turn, a turn given as text and a name given as a number
  // fail in one shared condition, hence the one text. That condition stands before the bind lock
  // and the controller call, so the session stays the second one.
  for (const char* bad :
       {"", "[0]", "{\"turn\":-1}", "{\"turn\":\"0\"}", "{\"turn\":0,\"name\":1}"}) {
    Response r = Post(&sessionHandlers::fork, bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "missing turn\n") << bad;
  }
  EXPECT_EQ(d_.ctl->SessionPath(), second);
  // Turn 0 exists because the new session has just finished one turn of its own.
  Response forked = Post(&sessionHandlers::fork, "{\"turn\":0,\"name\":\"\"}");
  ASSERT_EQ(forked.status, 200) << forked.body;
  auto answer = base::ParseJson(forked.body);
  ASSERT_TRUE(answer);
  const std::string fork = (*answer)["path"].get<std::string>();
  EXPECT_EQ(d_.ctl->SessionPath(), fork);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(fork));
  EXPECT_FALSE(session::SessionLeaseHeld(second));

  // A fork of a turn with no checkpoint fails with the controller's text.
  Response none = Post(&sessionHandlers::fork, "{\"turn\":7}");
  // The body has no name, and 500 instead of 400 shows that a missing name passes the body check;
  // the failure comes from ForkNamed.
  EXPECT_EQ(none.status, 500);
  EXPECT_EQ(none.body, "fork unavailable for turn 7 (resumed session)\n");
}

TEST_F(SessionRoutesTest, ResumeStaysInsideTheFolderAndMovesTheLease) {
  Turn("current");
  const std::string current = d_.ctl->SessionPath();
  const std::string dir = d_.SessionDir();
  const std::string target = Saved("20260101-target", "the saved words");
  const std::string outside_dir = d_.dir.path() + "/elsewhere";
  fs::create_directories(outside_dir);
  session::Session s;
  s.Add({.Role = "system", .Content = "sys"});
  // A transcript that saves without error, so only its place outside the folder can be the reason
  // for the refusal.
  ASSERT_FALSE(session::Save(s, outside_dir + "/far.jsonl"));
  // The link's own name and folder are fine. Only the resolved path shows that it leads outside,
  // which gives 403.
  fs::create_symlink(outside_dir + "/far.jsonl", dir + "/link.jsonl");
  std::ofstream(dir + "/x.events.jsonl") << "{}\n";
  // side.jsonl passes the first name check and lies inside the folder once resolved, but its
  // target is named x.events.jsonl and fails the second name check.
  fs::create_symlink(dir + "/x.events.jsonl", dir + "/side.jsonl");
  const std::string pending = Saved("20260102-pending", "going");
  ASSERT_FALSE(session::MarkCleanupPending(pending, "delete"));
  // Name and place are valid, so this file gets through every path check and fails only at
  // LoadSession, after the lease has already moved to it.
  std::ofstream(dir + "/broken.jsonl") << "this is not a transcript\n";

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The order of the checks decides the status. The folder itself gets 400 and not 403, because
  // its name is no transcript name and that is tested before the place; the missing file gets 400
  // because its path cannot be resolved.
  const std::vector<Case> cases = {
      {"", 400, "missing path"},
      {"{\"path\":\"  \"}", 400, "missing path"},
      {Json{{"path", dir + "/link.jsonl"}}.dump(), 403, "path outside session dir"},
      {Json{{"path", outside_dir + "/far.jsonl"}}.dump(), 403, "path outside session dir"},
      {Json{{"path", dir + "/x.events.jsonl"}}.dump(), 400, "invalid session path"},
      {Json{{"path", dir + "/side.jsonl"}}.dump(), 400, "invalid session path"},
      {Json{{"path", dir}}.dump(), 400, "invalid session path"},
      {Json{{"path", dir + "/missing.jsonl"}}.dump(), 400, "invalid session path"},
      {Json{{"path", pending}}.dump(), 400, "session is pending cleanup"},
  };
  for (const Case& c : cases) {
    Response r = Post(&sessionHandlers::resume, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  // Each of these refusals comes before the bind lock, so neither the controller nor the lease was
  // touched.
  EXPECT_EQ(d_.ctl->SessionPath(), current);

  // Held by another: refused, the session and its lease stay.
  auto other = session::TryAcquireSessionLease(target);
  ASSERT_TRUE(other);
  Response held = Post(&sessionHandlers::resume, Json{{"path", target}}.dump());
  EXPECT_EQ(held.status, 409);
  EXPECT_TRUE(held.body.ends_with("; close the other Kestovan window or process first\n"))
      << held.body;
  EXPECT_EQ(d_.ctl->SessionPath(), current);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(current));
  // Given back here because the last part of the test resumes the same target.
  session::ReleaseSessionLease(*other);

  // A file that does not load: the lease goes back to the current session.
  Response broken = Post(&sessionHandlers::resume, Json{{"path", dir + "/broken.jsonl"}}.dump());
  EXPECT_EQ(broken.status, 400);
  EXPECT_TRUE(broken.body.starts_with("load session: ")) << broken.body;
  EXPECT_EQ(d_.ctl->SessionPath(), current);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(current));
  // The failed load rebinds the keeper to the controller's path, which also frees the broken
  // file's lease.
  EXPECT_FALSE(session::SessionLeaseHeld(dir + "/broken.jsonl"));

  // Through a link to the folder, with blanks around: resumed at the resolved path.
  fs::create_symlink(dir, d_.dir.path() + "/dirlink");
  Response ok =
      Post(&sessionHandlers::resume,
           Json{{"path", " " + d_.dir.path() + "/dirlink/20260101-target.jsonl "}}.dump());
  EXPECT_EQ(ok.status, 204) << ok.body;
  // The request came through dirlink, yet the path equals target to the letter: the route joins
  // the folder's own spelling with the part below the resolved folder.
  EXPECT_EQ(d_.ctl->SessionPath(), target);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(target));
  EXPECT_FALSE(session::SessionLeaseHeld(current));
  auto history = d_.ctl->History().get();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[1].Content, "the saved words");
}

// Marked for removal while the resume waited for the bind lock: refused after all, the lease
// back on the current session.
TEST_F(SessionRoutesTest, ResumeRefusesASessionMarkedWhileItWaited) {
  Turn("current");
  const std::string current = d_.ctl->SessionPath();
  const std::string target = Saved("20260101-target", "words");
  // No marker exists at the first pending check. The hook writes it when the route asks for the
  // lock, so only the second check, made after the lease was rebound, can see it.
  host_->onBind = [&] { ASSERT_FALSE(session::MarkCleanupPending(target, "delete")); };
  Response r = Post(&sessionHandlers::resume, Json{{"path", target}}.dump());
  // The hook refers to the local target, so it must not outlive this test's body.
  host_->onBind = nullptr;
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "session is pending cleanup\n");
  EXPECT_EQ(d_.ctl->SessionPath(), current);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(current));
  EXPECT_FALSE(session::SessionLeaseHeld(target));
}

// A delayed removal keeps the deleted session's lease until its files are gone: no resume (here
// or in another process) opens the session in between.
TEST_F(SessionRoutesTest, ADelayedRemovalHoldsTheLeaseUntilTheFilesAreGone) {
  Turn("current");
  const std::string target = Saved("20260101-target", "words");
  // The same steps deleteSession takes when jobs time out: lease, marker, then the start of the
  // removal that takes over the lease.
  auto lease = session::TryAcquireSessionLease(target);
  ASSERT_TRUE(lease);
  ASSERT_FALSE(session::MarkCleanupPending(target, "delete"));
  auto t = std::make_shared<fakeTeardown>();
  routes_->deletes().start(target, t->handle(), std::move(*lease));
  EXPECT_TRUE(session::SessionLeaseHeld(target));
  EXPECT_FALSE(session::TryAcquireSessionLease(target));
  // Without the marker both pending checks of the resume pass, so the 409 below can come only from
  // the lease.
  ASSERT_FALSE(session::ClearCleanupPending(target));  // even with the marker gone
  Response r = Post(&sessionHandlers::resume, Json{{"path", target}}.dump());
  EXPECT_EQ(r.status, 409) << r.body;
  EXPECT_NE(d_.ctl->SessionPath(), target);
  t->jobs_ended.Open();
  // The lease is released after the removal on the same thread, so once wait returns true both the
  // files and the lease must be gone.
  EXPECT_TRUE(routes_->deletes().wait(std::chrono::seconds(10)));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(session::SessionLeaseHeld(target));
}

TEST_F(SessionRoutesTest, ResumeWaitsForNoRunningTurn) {
  const std::string target = Saved("20260101-target", "words");
  testvendor::Gate gate;
  // The reply stalls at the gate after its first text, which keeps the turn running for as long as
  // the test needs.
  d_.Enqueue(testvendor::ChatStream().Text("slow").Stall(gate));
  d_.ctl->Send("busy");
  // Without this wait the resume could arrive before the turn is under way and be accepted.
  ASSERT_TRUE(gate.WaitReached());
  Response r = Post(&sessionHandlers::resume, Json{{"path", target}}.dump());
  // The route answers at once and does not wait for the turn. It refuses before the snapshot and
  // the rebind, so the session and its lease stay.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, "cannot resume while a turn is running\n");
  EXPECT_NE(d_.ctl->SessionPath(), target);
  gate.Open();
  ASSERT_TRUE(d_.WaitTurnSettled(1));
  // The same request succeeds once the turn has settled, so the running turn was the only
  // obstacle.
  EXPECT_EQ(Post(&sessionHandlers::resume, Json{{"path", target}}.dump()).status, 204);
}

TEST_F(SessionRoutesTest, DeleteRefusalsAndRemovals) {
  Turn("current");
  const std::string current = d_.ctl->SessionPath();
  const std::string name = fs::path(current).stem().string();
  const std::string gone = Saved("20260101-gone", "delete me");
  // Gives the session its .meta side file, which has to go together with the transcript.
  ASSERT_FALSE(session::UpdateSessionMeta(gone, "acme/m1", "delete me", 1, false));
  // Shares only the beginning of its name with the transcript. A removal by prefix would take it
  // too; it has to survive.
  fs::create_directories(d_.SessionDir() + "/20260101-gone.jsonl.unrelated");

  struct Case {
    std::string body;
    int status;
    std::string text;
  };
  // The backslash case is escaped for C++ and for JSON, so the route sees a\b. The NUL case passes
  // the length 8 because the text would otherwise end after keepme. The last name is trimmed,
  // passes the name check and is refused as the current session.
  const std::vector<Case> cases = {
      {"[]", 400, "bad request"},
      {"{\"name\":3}", 400, "bad request"},
      {"{\"name\":\"  \"}", 400, "name required"},
      {"{\"name\":\"a/b\"}", 400, "invalid session name"},
      {"{\"name\":\"a\\\\b\"}", 400, "invalid session name"},
      {"{\"name\":\"..\"}", 400, "invalid session name"},
      // The side logs of a session are no session names: neither are control characters (a
      // NUL would cut the path at "keepme").
      {Json{{"name", name + ".events"}}.dump(), 400, "invalid session name"},
      {Json{{"name", name + ".conflicts"}}.dump(), 400, "invalid session name"},
      {Json{{"name", name + ".guardian"}}.dump(), 400, "invalid session name"},
      {Json{{"name", std::string("keepme\0x", 8)}}.dump(), 400, "invalid session name"},
      {Json{{"name", "a\nb"}}.dump(), 400, "invalid session name"},
      {Json{{"name", "a\x7f"}}.dump(), 400, "invalid session name"},
      {Json{{"name", " " + name + " "}}.dump(), 409, "cannot delete active session"},
  };
  // The current session bound through a link to its folder is still the current session.
  fs::create_symlink(d_.SessionDir(), d_.dir.path() + "/dirlink");
  // The two absolute spellings now differ, so sameSessionFile has to resolve the links to see that
  // they name one file.
  d_.ctl->SetSessionPath(d_.dir.path() + "/dirlink/" + name + ".jsonl");
  const std::string stem = d_.SessionDir() + "/" + name;
  const std::vector<std::string> kept = {stem + ".events.jsonl", stem + ".conflicts.jsonl",
                                         stem + ".guardian.jsonl", d_.SessionDir() + "/keepme"};
  // The files really exist, so a name wrongly let through would have something to remove; keepme
  // is what the name with the NUL would be cut to.
  for (const std::string& f : kept) std::ofstream(f) << "{}\n";
  for (const Case& c : cases) {
    Response r = Post(&sessionHandlers::deleteSession, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text + "\n") << c.body;
  }
  EXPECT_TRUE(fs::exists(current));
  for (const std::string& f : kept) EXPECT_TRUE(fs::exists(f)) << f;

  // Held by another runtime: refused with the in-use text, nothing removed.
  auto other = session::TryAcquireSessionLease(gone);
  ASSERT_TRUE(other);
  // The lease is tried before BeginDestroySession, so a refused deletion has not begun to stop any
  // jobs either.
  Response held = Post(&sessionHandlers::deleteSession, "{\"name\":\"20260101-gone\"}");
  EXPECT_EQ(held.status, 409);
  EXPECT_TRUE(held.body.starts_with("this session is in use by another Kestovan ")) << held.body;
  EXPECT_TRUE(fs::exists(gone));
  session::ReleaseSessionLease(*other);

  // No job holds this session up, so the files are removed within the request and can be checked
  // right after the answer.
  EXPECT_EQ(Post(&sessionHandlers::deleteSession, "{\"name\":\"20260101-gone\"}").status, 204);
  EXPECT_FALSE(fs::exists(gone));
  EXPECT_FALSE(fs::exists(gone + ".meta"));
  EXPECT_FALSE(session::SessionLeaseHeld(gone));
  EXPECT_TRUE(fs::exists(d_.SessionDir() + "/20260101-gone.jsonl.unrelated"));
  // A name without files is no failure.
  EXPECT_EQ(Post(&sessionHandlers::deleteSession, "{\"name\":\"never-was\"}").status, 204);
  EXPECT_TRUE(fs::exists(current));
}

// ---- The teardown of a deleted session's jobs --------------------------------------------------

TEST(SessionDestroy, FinishOnlyWhenNoJobTimedOut) {
  auto quick = std::make_shared<fakeTeardown>();
  EXPECT_FALSE(finishSessionDestroy(quick->handle()).HasTimedOut());
  EXPECT_EQ(quick->noted(), (std::vector<std::string>{"wait", "finish"}));
  auto slow = std::make_shared<fakeTeardown>();
  // Finish is withheld here, since the delayed removal calls it after the jobs have ended and the
  // files are gone.
  slow->timed_out = true;
  EXPECT_TRUE(finishSessionDestroy(slow->handle()).HasTimedOut());
  EXPECT_EQ(slow->noted(), std::vector<std::string>{"wait"});
  int finished = 0;
  // Without Wait there is nothing to time out: Finish runs once and an empty result comes back.
  EXPECT_FALSE(finishSessionDestroy({.Finish = [&] { ++finished; }}).HasTimedOut());
  EXPECT_EQ(finished, 1);
  // An empty handle is what deleteSession keeps when the host's session is not a
  // control::Controller. Neither callback is set, and both are tested before use.
  EXPECT_FALSE(finishSessionDestroy({}).HasTimedOut());
}

class DelayedDeleteTest : public ::testing::Test {
 protected:
  // A saved transcript marked for removal, with a job folder.
  std::string Marked(const std::string& name) {
    const std::string path = dir_.path() + "/" + name + ".jsonl";
    session::Session s;
    s.Add({.Role = "system", .Content = "sys"});
    EXPECT_FALSE(session::Save(s, path));
    EXPECT_FALSE(session::MarkCleanupPending(path, "delete"));
    // A nested folder, so the removal has to take a whole tree and not just single files.
    fs::create_directories(dir_.path() + "/" + name + ".jobs/j1");
    return path;
  }
  testsupport::TempDir dir_;
};

TEST_F(DelayedDeleteTest, TheFilesGoOnceTheJobsHaveEnded) {
  const std::string path = Marked("a");
  auto t = std::make_shared<fakeTeardown>();
  delayedDeletes deletes;
  // Started without a lease, so only the marker protects the session here.
  deletes.start(path, t->handle());
  // Cannot race with the removal: its thread does not get past WaitAll until the latch is opened
  // on the next line.
  EXPECT_TRUE(fs::exists(path));
  t->jobs_ended.Open();
  EXPECT_TRUE(deletes.wait(std::chrono::seconds(10)));
  // The delayed path uses WaitAll and never the bounded Wait, so no plain "wait" is noted.
  EXPECT_EQ(t->noted(), (std::vector<std::string>{"wait all", "jobs ended", "finish"}));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir_.path() + "/a.jobs"));
  EXPECT_FALSE(session::IsCleanupPending(path));
}

// A removal the server stopped waiting for touches nothing once its jobs end: its marker has
// the next start finish it.
TEST_F(DelayedDeleteTest, AGivenUpRemovalLeavesTheFilesAndTheMarker) {
  const std::string path = Marked("b");
  auto t = std::make_shared<fakeTeardown>();
  delayedDeleteGate gate;
  // Set by hand to get the given-up state without depending on timing.
  gate.abandoned = true;
  // Opened first because the removal runs on this very thread and would otherwise block forever in
  // WaitAll.
  t->jobs_ended.Open();
  delayedSessionDelete(path, t->handle(), &gate);
  EXPECT_EQ(t->noted(), (std::vector<std::string>{"wait all", "jobs ended"}));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(session::IsCleanupPending(path));

  // The server's wait gives one up when its jobs have not ended in time.
  auto slow = std::make_shared<fakeTeardown>();
  const std::string c = Marked("c");
  {
    // The inner scope destroys the removals while the job is still running. The thread that was
    // let go lives on with the teardown its handle shares.
    delayedDeletes deletes;
    deletes.start(c, slow->handle());
    // The latch is closed, so the wait must run out however slow or fast the machine is.
    EXPECT_FALSE(deletes.wait(std::chrono::milliseconds(1)));
  }
  slow->jobs_ended.Open();
  // Its jobs end after all: it still removes and finishes nothing.
  auto noted = [&](std::string_view what) {
    const auto calls = slow->noted();
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  };
  // Polls in steps of 5 ms for about 10 seconds at most, because a thread that was let go can no
  // longer be waited for.
  for (int waited = 0; waited < 10000 && !noted("jobs ended"); waited += 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(noted("jobs ended"));
  // "jobs ended" is noted before the gate is looked at, and there is no signal for a step that
  // does not happen. The pause gives a wrong removal time to show itself before the checks below.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(noted("finish"));
  EXPECT_TRUE(fs::exists(c));
  EXPECT_TRUE(session::IsCleanupPending(c));
}

}  // namespace
}  // namespace kestovan::serve
