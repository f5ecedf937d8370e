/*
 * Exercises the lease keeper, the in-use texts, and a controller's binding, history adoption and
 * closing, against real session files and leases. Conflicts come either from a child process that
 * holds a lease or from a second lease taken in this process. Controllers are built from the parts
 * of a ControllerDriver, which also supplies the session folder, path and agent. The closing tests
 * put recorders into the cleanup callback, which shows how often and in which order controllers
 * are closed. An Error converts to true when it holds a failure, so EXPECT_FALSE on a call means
 * that it succeeded.
 */
#include "control/binding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "control/controller.h"
#include "control/controller_testing.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/pathkey.h"
#include "session/session_testing.h"
#include "testsupport/child.h"

namespace kestovan::control {
namespace {

namespace fs = std::filesystem;

// A second process that holds a session lease until its input ends.
KESTOVAN_TEST_CHILD(binding_hold_lease) { return session::testutil::HoldSessionLeaseChild(args); }

// Follows one conflict from refusal to takeover: the text names the child as holder, a recovery
// rebind is refused with the same text plus advice, and the lease can be taken once the child is
// dead.
TEST(SessionLeaseKeeperTest, LeaseHeldByAnotherProcessNamesItsHolder) {
  ControllerDriver d;
  const std::string path = d.SessionPath();
  session::testutil::SessionLockHolder other("binding_hold_lease", path);
  ASSERT_TRUE(other.locked());

  SessionLeaseKeeper keeper;
  base::Error err = keeper.Rebind(path);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, session::ErrSessionLeaseHeld));
  const std::string text = SessionInUseMessage(err);
  // Zero-filled and passed with one byte less, so the name stays terminated even if gethostname
  // cuts it short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  // The expected text stops after the pid; host and time depend on the machine and are checked
  // separately.
  const std::string want =
      "this session is in use by another Kestovan process (pid " + std::to_string(other.pid());
  EXPECT_TRUE(text.starts_with(want)) << text;
  if (host[0] != '\0') {
    EXPECT_NE(text.find(std::string(" on ") + host), std::string::npos) << text;
  }
  // Only the presence of a time is checked, since the child sets the moment. The exact format is
  // covered by HolderDetails.
  EXPECT_NE(text.find(", since "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(")")) << text;
  // The keeper held nothing before, so a refused rebind must leave it empty.
  EXPECT_EQ(keeper.HeldPath(), "");

  // A recovery copy the other process holds is refused with the in-use text.
  SessionRecoveryInfo info{.RecoveryPath = "  " + path + "  "};
  // The padded path must be trimmed first to reach the same session.
  base::Error rec = keeper.HandleSessionRecovered(info);
  ASSERT_TRUE(rec);
  // Equality with the earlier text also shows that the holder's pid, host and time are carried
  // over unchanged.
  EXPECT_EQ(rec.Message(), "bind recovery session: " + text +
                               "; close the other Kestovan window or process first");

  // Once the holder is gone the lease is free.
  other.Kill();
  // The same keeper can try again after a refusal; no state of the failed attempt remains.
  EXPECT_FALSE(keeper.Rebind(path));
  EXPECT_EQ(keeper.HeldPath(), session::CanonicalSessionPath(path));
  keeper.Release();
}

TEST(SessionLeaseKeeperTest, RebindKeepsReplacesAndReleases) {
  ControllerDriver d;
  const std::string a = d.SessionPath();
  const std::string b = (fs::path(d.SessionDir()) / "b.jsonl").string();
  // Another spelling of abc.jsonl in the session folder; only the canonical form equals that of
  // the first path.
  const std::string a_other_spelling = d.SessionDir() + "/./sub/../abc.jsonl";
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(a));
  const std::string held = keeper.HeldPath();
  EXPECT_EQ(held, session::CanonicalSessionPath(a));
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));

  // The same canonical path keeps the very lease.
  ASSERT_FALSE(keeper.Rebind(a_other_spelling));
  EXPECT_EQ(keeper.HeldPath(), held);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));

  // A path whose lease cannot be taken keeps the old lease.
  auto taken = session::TryAcquireSessionLease(b);
  ASSERT_TRUE(taken);
  // A failure is expected here; the next two checks show that the old lease survived it.
  EXPECT_TRUE(keeper.Rebind(b));
  EXPECT_EQ(keeper.HeldPath(), held);
  EXPECT_TRUE(session::SessionLeaseHeldByCurrentRuntime(a));
  (*taken)->Release();

  // Moving on releases the old one; a blank path releases everything.
  ASSERT_FALSE(keeper.Rebind(b));
  EXPECT_EQ(keeper.HeldPath(), session::CanonicalSessionPath(b));
  EXPECT_FALSE(session::SessionLeaseHeld(a));
  // A blank recovery path is no request to let go: the lease on b stays, whereas the blank Rebind
  // below releases it.
  EXPECT_FALSE(keeper.HandleSessionRecovered(SessionRecoveryInfo{.RecoveryPath = " "}));
  EXPECT_EQ(keeper.HeldPath(), session::CanonicalSessionPath(b));
  ASSERT_FALSE(keeper.Rebind("  "));
  EXPECT_EQ(keeper.HeldPath(), "");
  EXPECT_FALSE(session::SessionLeaseHeld(b));
  // Releasing with nothing held must be harmless.
  keeper.Release();
}

TEST(SessionInUseMessageTest, HolderDetails) {
  const base::Time at = std::chrono::system_clock::now();
  // The expected text is computed from the same instant as the record, so a minute passing during
  // the test cannot matter.
  std::time_t secs = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&secs, &local);
  char hhmm[8];
  std::snprintf(hhmm, sizeof hhmm, "%02d:%02d", local.tm_hour, local.tm_min);
  // Builds the lease error with an optional holder record; nullopt stands for a holder that left
  // none.
  auto held = [](std::optional<session::SessionLeaseInfo> info) {
    return base::Error(std::make_shared<session::SessionLeaseError>("/s.jsonl", std::move(info)));
  };
  const std::string other = "this session is in use by another Kestovan window or process";
  // The rows drop one detail at a time. Pid 0 must give the general text although host and time
  // are present, a wrapped lease error must still be recognised, and an unrelated error also gets
  // the general text.
  struct tc {
    base::Error err;
    std::string want;
  } cases[] = {
      {held(session::SessionLeaseInfo{.PID = 42, .Hostname = " box ", .AcquiredAt = at}),
       std::string("this session is in use by another Kestovan process (pid 42 on box, since ") +
           hhmm + ")"},
      {held(session::SessionLeaseInfo{.PID = 42, .AcquiredAt = at}),
       std::string("this session is in use by another Kestovan process (pid 42, since ") + hhmm +
           ")"},
      {held(session::SessionLeaseInfo{.PID = 42, .Hostname = "box"}),
       "this session is in use by another Kestovan process (pid 42 on box)"},
      {held(session::SessionLeaseInfo{.PID = 0, .Hostname = "box", .AcquiredAt = at}), other},
      {held(std::nullopt), other},
      {base::Errorf("open: {}", held(session::SessionLeaseInfo{.PID = 7})),
       "this session is in use by another Kestovan process (pid 7)"},
      {base::NewError("disk full"), other},
  };
  for (const tc& c : cases) EXPECT_EQ(SessionInUseMessage(c.err), c.want) << c.err.Message();
}

TEST(ControllerBindingTest, PathsDerivedFromTheBoundPath) {
  ControllerDriver d;
  Parts p = d.Base();
  // Starts unbound, so that every path below comes from the calls under test.
  p.SessionPath = "";
  p.Label = "lbl";
  auto c = d.Build(std::move(p));
  EXPECT_EQ(c->SessionDir(), d.SessionDir());
  EXPECT_EQ(c->WorkspaceRoot(), d.Workspace());
  // A name without the .jsonl ending keeps its full text before the suffix, giving
  // "notes.guardian.jsonl"; "abc.jsonl" below loses its ending first and gives
  // "abc.guardian.jsonl".
  const std::string plain = d.SessionDir() + "/notes";
  c->SetSessionPath(plain);
  EXPECT_EQ(c->SideFiles().Guardian, plain + ".guardian.jsonl");
  EXPECT_EQ(c->SideFiles().CheckpointDir, plain + ".ckpt");
  c->SetFreshSessionPath(d.SessionPath());
  EXPECT_EQ(c->SideFiles().Guardian, d.SessionDir() + "/abc.guardian.jsonl");
  c->EnsureSessionPath();  // bound already
  EXPECT_EQ(c->SessionPath(), d.SessionPath());
  c->SetSessionPath("");
  // Unbinding clears the side paths too, and lets the next EnsureSessionPath make a new path.
  EXPECT_EQ(c->SideFiles(), SessionSideFiles{});
  c->EnsureSessionPath();
  const std::string fresh = c->SessionPath();
  EXPECT_EQ(fs::path(fresh).parent_path().string(), d.SessionDir());
  // The label from the parts ends the generated name; what precedes it is left open.
  EXPECT_TRUE(fresh.ends_with("-lbl.jsonl")) << fresh;

  // Without jobs: nothing to tear down.
  SessionDestroyHandle h = c->BeginDestroySession(fresh);
  EXPECT_FALSE(h.Async);
  // The handle's default functions can be called and report that nothing timed out.
  EXPECT_FALSE(h.Wait().HasTimedOut());
  EXPECT_FALSE(c->IsDestroyingSession(fresh));
  EXPECT_TRUE(c->Jobs().empty());
  EXPECT_FALSE(c->CancelJob("job-1"));
}

TEST(ControllerBindingTest, AdoptHistory) {
  ControllerDriver d;
  const std::string path = d.SessionPath();
  auto msg = [](std::string role, std::string text) {
    return provider::Message{.Role = std::move(role), .Content = std::move(text)};
  };
  const std::vector<provider::Message> stored = {msg("system", "sys"), msg("user", "u1"),
                                                 msg("assistant", "a1")};
  // The stored file is written by a real controller's snapshot, so it has a genuine save baseline
  // for the first case.
  for (const auto& m : stored) d.sess->Add(m);
  auto writer = d.Build();
  ASSERT_FALSE(writer->Snapshot());
  writer->Close();

  // The order of the rows matters: the first saves four messages, the second is not saved, and the
  // third loads those four from the file.
  struct tc {
    std::vector<provider::Message> msgs;
    std::string path;
    size_t want_len;
  } cases[] = {
      // Compatible with the file: one more message, saved on the file's baseline.
      {{msg("system", "sys"), msg("user", "u1"), msg("assistant", "a1"), msg("user", "u2")},
       path,
       4},
      // Not compatible: only the given messages, still bound to the path.
      {{msg("system", "sys"), msg("user", "other")}, path, 2},
      // No messages: the file itself (as the first case saved it).
      {{}, path, 4},
      // No messages and nothing to load: the path alone is bound.
      {{}, d.SessionDir() + "/missing.jsonl", 0},
  };
  for (const tc& t : cases) {
    // An empty conversation for each row, so the length measured afterwards comes from
    // AdoptHistory alone.
    d.sess = std::make_shared<session::Session>();
    auto c = New(d.Base());
    c->AdoptHistory(t.msgs, t.path);
    EXPECT_EQ(c->SessionPath(), t.path);
    EXPECT_EQ(d.agent->Session()->Len(), t.want_len) << t.path;
    // True for the first row only. Its snapshot must be accepted, and the reloaded file must hold
    // the added message.
    if (!t.msgs.empty() && t.want_len == 4) {
      ASSERT_FALSE(c->Snapshot());
      auto saved = session::LoadSession(path);
      ASSERT_TRUE(saved && *saved);
      EXPECT_EQ((*saved)->Len(), 4u);
    }
    c->Close();
  }
}

// All three ways of closing share one guard, so the cleanup runs once, for the first of them.
TEST(ControllerBindingTest, FirstCloseDecides) {
  ControllerDriver d;
  int cleanups = 0;
  Parts p = d.Base();
  p.Cleanup = [&] { cleanups++; };
  auto old = d.Build(std::move(p));
  old->ReleaseResources();
  old->Close();
  old->CloseAfterDestroy();
  EXPECT_EQ(cleanups, 1);
  // A closed controller refuses new work instead of starting or parking it.
  EXPECT_EQ(old->admit([](const base::Context&) { return base::Error(); }, false),
            Admission::kRefusedClosed);
}

TEST(ControllerBindingTest, ShutdownClosesOlderThenBoundThenReleasesTheLease) {
  ControllerDriver d;
  SessionLeaseKeeper keeper;
  ASSERT_FALSE(keeper.Rebind(d.SessionPath()));
  std::vector<std::string> order;
  auto make = [&](std::string name) {
    Parts p = d.Base();
    // The name is captured by value because the parameter is gone when the cleanup runs; order and
    // keeper outlive the controllers. Asking for the held path inside the cleanup records whether
    // the lease was still there at that moment.
    p.Cleanup = [&order, &keeper, name] {
      order.push_back(name + (keeper.HeldPath().empty() ? " unleased" : " leased"));
    };
    return New(std::move(p));
  };
  auto first = make("first"), second = make("second"), bound = make("bound");
  ShutdownSession({first, second}, bound, &keeper);
  // Both replaced controllers go first, in the order given, and even the bound one's cleanup still
  // runs under the lease.
  EXPECT_EQ(order, (std::vector<std::string>{"first leased", "second leased", "bound leased"}));
  EXPECT_EQ(keeper.HeldPath(), "");
  EXPECT_FALSE(session::SessionLeaseHeld(d.SessionPath()));
}

}  // namespace
}  // namespace kestovan::control
