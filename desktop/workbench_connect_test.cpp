// The workbench connect's own pieces without an SSH server: the peer check of the stream
// factory, the ask-pass handler's answers for each kind of OpenSSH question, and the refusals of
// a connect before any connection is made. The whole road over a real sshd is in
// tests/desktop_remote/workbench_app_connect_test.cpp.
#include "desktop/workbench_connect.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "desktop/app_fixture_test.h"
#include "desktop/remote_app.h"
#include "desktop/workbench.h"
#include "desktop/workbench_client_fixture_test.h"
#include "desktop/workbench_ssh.h"
#include "remote/workbench/client/client_testing.h"
#include "remote/workbench/target/target.h"
#include "remote/workbench/transport/transport.h"

namespace kestovan::desktop {
namespace {

namespace transport = remote::workbench::transport;
using testing::eventually;

// A transport that is no peer identity source, for the check's "cannot report" answer. The check
// only casts the factory, so an Open that fails does not matter.
class plainFactory : public transport::Factory {
 public:
  base::Result<std::unique_ptr<transport::Stream>> Open(const base::Context&) override {
    return base::Fail(base::NewError("not opened in this test"));
  }
};

// The same transport with a fixed identity, so each case decides what the SSH connection claims to
// have seen.
class peerFactory final : public plainFactory, public workbenchPeerIdentitySource {
 public:
  explicit peerFactory(Identity id) : id_(std::move(id)) {}
  Identity PeerIdentity() const override { return id_; }

 private:
  Identity id_;
};

TEST(AuthorizeWorkbenchPeer, OnlyTheVerifiedFingerprintPasses) {
  const std::string changed = "authenticated workbench peer identity changed during connection";
  struct Case {
    const char* name;
    workbenchPeerIdentitySource::Identity seen;
    std::string expected;
    std::string err;  // "" for success
  };
  // The fields of seen are the key type, the fingerprint and Known. Apart from "match", each row
  // breaks one condition of the check; "known but not authenticated" has the right fingerprint, so
  // only the flag can refuse it.
  const std::vector<Case> cases = {
      {"match", {"ssh-ed25519", "SHA256:abc", true}, "SHA256:abc", ""},
      {"other key", {"ssh-ed25519", "SHA256:xyz", true}, "SHA256:abc", changed},
      {"case differs", {"ssh-ed25519", "SHA256:ABC", true}, "SHA256:abc", changed},
      {"unknown", {"", "", false}, "SHA256:abc", changed},
      {"known but not authenticated", {"ssh-ed25519", "SHA256:abc", false}, "SHA256:abc", changed},
      // A blank fingerprint never matches, not even a blank expectation.
      {"blank both", {"ssh-ed25519", "  ", true}, "  ", changed},
  };
  for (const Case& c : cases) {
    peerFactory f(c.seen);
    const base::Error err = authorizeWorkbenchPeer(&f, c.expected);
    EXPECT_EQ(err ? err.Message() : "", c.err) << c.name;
  }
  // Without an identity source the message differs from the "changed" one, which shows that the
  // check stopped before comparing anything.
  plainFactory plain;
  const base::Error err = authorizeWorkbenchPeer(&plain, "SHA256:abc");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "workbench transport cannot report its authenticated peer identity");
}

// Keeps the statuses the manager reports. The handler's thread adds to them while the test's
// thread polls, so each access takes the mutex.
class recordingRemoteSink final : public remoteEventSink {
 public:
  void onForwards(const std::string&, const std::vector<RemoteForwardView>&) override {}
  void onServer(const RemoteServerView&) override {}
  void onStatus(const RemoteConnectionStatusView& view) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(view);
  }
  // Searches from the newest status back, because statuses without a prompt may follow the one
  // that carried it. The view is returned as a copy and stays valid after the lock is released.
  std::optional<RemoteSecretPromptView> LastPrompt() const {
    std::lock_guard lock(mu_);
    for (auto it = statuses_.rbegin(); it != statuses_.rend(); ++it) {
      if (it->SecretPrompt) return it->SecretPrompt;
    }
    return std::nullopt;
  }
  // Counts statuses that carry a prompt, which need not be distinct prompts. ask relies only on
  // the number growing.
  size_t Prompts() const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : statuses_) n += s.SecretPrompt ? 1 : 0;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RemoteConnectionStatusView> statuses_;
};

// Used both in the devbox record and in the confirmation texts, so the handler's comparison has a
// true match to find.
constexpr std::string_view kVerified = "SHA256:Zm9vYmFyYmF6cXV4";

// Runs the handler against a real manager whose only host, "devbox", is written into its table by
// hand. No connection is made, and the user's side is played through the recording sink and
// ResolveSecret.
class WorkbenchAskPass : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    manager_ = std::make_shared<desktopRemoteManager>(sink_);
    // Longer than the 20 seconds that ask waits for a question to show up, so a prompt does not
    // expire while ask is still looking for it.
    manager_->promptTimeout = std::chrono::seconds(30);
    auto record = std::make_shared<managedHost>();
    record->status = RemoteConnectionStatusView{.HostID = "devbox", .State = "connected"};
    record->verifiedPeer = RemoteFingerprintView{.HostID = "devbox",
                                                 .Address = "127.0.0.1:2222",
                                                 .KeyType = "ssh-ed25519",
                                                 .SHA256 = std::string(kVerified)};
    // The handler reads hosts under this same mutex.
    std::lock_guard lock(manager_->mu);
    manager_->hosts["devbox"] = record;
  }
  void TearDown() override {
    manager_->Close();
    manager_.reset();
    LoadEnvTest::TearDown();
  }

  // Only the names of the variables are set here; a test that needs values sets them itself. The
  // host has no port here, while the verified peer's address has one, so a test can tell which of
  // the two a prompt shows.
  static config::RemoteHostEntry entry(bool stored) {
    config::RemoteHostEntry e;
    e.name = "devbox";
    e.host = "127.0.0.1";
    e.user = "dev";
    e.identity_file = "/keys/id_devbox";
    if (stored) {
      e.passphrase_env = "KESTOVAN_TEST_WB_PASSPHRASE";
      e.password_env = "KESTOVAN_TEST_WB_PASSWORD";
    }
    return e;
  }

  // Asks the handler on a task of its own; when the question reaches the user, answers it with
  // typed (accepted unless typed is empty) and records what the prompt showed.
  base::Result<RemoteAskPassAnswer> ask(const RemoteAskPassHandler& h, const std::string& kind,
                                        const std::string& message, const std::string& typed) {
    // Counted before the thread starts, so a prompt left over from an earlier ask is not taken for
    // this one.
    const size_t before = sink_->Prompts();
    std::optional<base::Result<RemoteAskPassAnswer>> got;
    std::atomic<bool> done{false};
    // The handler blocks while it waits for the user, so it needs a thread of its own for the test
    // to be able to answer.
    std::thread t([&] {
      got = h(base::Background(), RemoteAskPassPrompt{kind, message, ""});
      done = true;
    });
    // Ends on either outcome: the handler returned by itself, or a new prompt is waiting for an
    // answer.
    eventually([&] { return done.load() || sink_->Prompts() > before; }, std::chrono::seconds(20));
    shown_.reset();
    if (!done && sink_->Prompts() > before) {
      shown_ = sink_->LastPrompt();
      // An empty typed text is sent as a refusal. ResolveSecret returns an error, so false here
      // means that the prompt was found and resolved.
      EXPECT_FALSE(manager_->ResolveSecret("devbox", shown_->PromptID, typed, !typed.empty()));
    }
    // got is written by the thread and may be read only after this join.
    t.join();
    return *got;
  }

  std::shared_ptr<recordingRemoteSink> sink_ = std::make_shared<recordingRemoteSink>();
  std::shared_ptr<desktopRemoteManager> manager_;
  std::optional<RemoteSecretPromptView> shown_;  // the user's prompt of the last ask, if any
};

TEST_F(WorkbenchAskPass, EachKindOfQuestion) {
  // The values last for the whole test. Rows with stored false name no variables in their entry,
  // so they still reach the user.
  base::env::ScopedOverride creds({{"KESTOVAN_TEST_WB_PASSPHRASE", "stored-passphrase"},
                                   {"KESTOVAN_TEST_WB_PASSWORD", "stored-password"}});
  // The fingerprint is followed by a full stop, which is no token character, so it counts as a
  // whole token.
  const std::string confirm = std::string("ED25519 key fingerprint is ") + std::string(kVerified) +
                              ".\nAre you sure you want to continue connecting (yes/no)?";
  struct Case {
    const char* name;
    bool stored;
    std::string kind, message;
    std::string err;       // "" when answered
    std::string value;     // the answer when accepted
    std::string userKind;  // the user's prompt ("" for none)
    std::string userIdentity;
  };
  // The value column shows where an answer came from: "typed" is the user's, "stored-..." comes
  // from a variable, and "yes" is the handler's own. In the two code rows a password is stored,
  // yet "typed" is expected.
  const std::vector<Case> cases = {
      {"changed key", true, kAskPassHostKeyChanged,
       "WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED", "host key changed for \"devbox\"", "", "",
       ""},
      {"confirm verified key", true, kAskPassHostKeyConfirm, confirm, "", "yes", "", ""},
      {"confirm other key", true, kAskPassHostKeyConfirm,
       "ED25519 key fingerprint is SHA256:c29tZW90aGVya2V5. Continue (yes/no)?",
       "OpenSSH peer identity does not match the verified host \"devbox\"", "", "", ""},
      {"stored passphrase", true, kAskPassKeyPassphrase,
       "Enter passphrase for key '/keys/id_devbox':", "", "stored-passphrase", "", ""},
      {"passphrase from the user", false, kAskPassKeyPassphrase,
       "Enter passphrase for key '/keys/id_devbox':", "", "typed", "passphrase", "id_devbox"},
      {"stored password", true, kAskPassPassword, "dev@127.0.0.1's password:", "",
       "stored-password", "", ""},
      {"password from the user", false, kAskPassPassword, "dev@127.0.0.1's password:", "", "typed",
       "password", ""},
      // A stored password never answers a code or another question.
      {"verification code", true, kAskPassVerificationCode, "Verification code:", "", "typed",
       "password", ""},
      {"keyboard-interactive", true, kAskPassAuthentication, "Token:", "", "typed", "password", ""},
  };
  for (const Case& c : cases) {
    const RemoteAskPassHandler h = workbenchAskPassHandler(manager_, "devbox", entry(c.stored));
    base::Result<RemoteAskPassAnswer> got = ask(h, c.kind, c.message, "typed");
    if (!c.err.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.err) << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_TRUE(got->Accepted) << c.name;
      EXPECT_EQ(got->Value, c.value) << c.name;
    }
    // ask clears shown_ each time, so an empty kind proves that the user was not asked in this
    // row.
    EXPECT_EQ(shown_ ? shown_->Kind : "", c.userKind) << c.name;
    if (shown_) {
      // The entry's path "/keys/id_devbox" reaches the prompt as "id_devbox", without its folder.
      EXPECT_EQ(shown_->Identity, c.userIdentity) << c.name;
      // The label comes from the verified peer's address; the entry alone has no port 2222.
      EXPECT_EQ(shown_->Host, "127.0.0.1:2222") << c.name;
    }
  }
}

// With an empty text ask refuses the prompt. The prompt must have been shown, or the test would
// pass without any refusal.
TEST_F(WorkbenchAskPass, DeclinedPromptIsNotAccepted) {
  const RemoteAskPassHandler h = workbenchAskPassHandler(manager_, "devbox", entry(false));
  base::Result<RemoteAskPassAnswer> got = ask(h, kAskPassPassword, "password:", "");
  ASSERT_TRUE(shown_);
  // Holds for an error as well as for an answer that is not accepted; the test does not fix which
  // of the two it is.
  EXPECT_FALSE(got && got->Accepted);
}

TEST_F(WorkbenchAskPass, NoVerifiedPeerConfirmsNothing) {
  {
    std::lock_guard lock(manager_->mu);
    // Only the verified peer is removed and the host's record stays, so the mismatch error is
    // expected rather than "no longer connected".
    manager_->hosts["devbox"]->verifiedPeer.reset();
  }
  const RemoteAskPassHandler h = workbenchAskPassHandler(manager_, "devbox", entry(true));
  base::Result<RemoteAskPassAnswer> got =
      ask(h, kAskPassHostKeyConfirm, "fingerprint is SHA256:anything (yes/no)?", "typed");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "OpenSSH peer identity does not match the verified host \"devbox\"");
}

TEST_F(WorkbenchAskPass, HostNoLongerManaged) {
  // First road to this error: the manager is alive but has no record under this name.
  const RemoteAskPassHandler other = workbenchAskPassHandler(manager_, "other", entry(true));
  base::Result<RemoteAskPassAnswer> got = ask(other, kAskPassPassword, "password:", "typed");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "host \"other\" is no longer connected");

  const RemoteAskPassHandler h = workbenchAskPassHandler(manager_, "devbox", entry(true));
  manager_->Close();
  // Second road: replacing the pointer drops the test's last reference to the first manager, so
  // the handler's weak pointer no longer locks. The new manager also gives TearDown something to
  // close.
  manager_ = std::make_shared<desktopRemoteManager>(sink_);  // the first one is gone
  got = ask(h, kAskPassHostKeyConfirm, std::string(kVerified), "typed");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "host \"devbox\" is no longer connected");
}

// The refusals of a connect that never reaches a host.
class WorkbenchConnectRefusals : public testing::AppTest {
 protected:
  // A scripted host's client outlives the App: the App's refresh tasks may still hold it (and
  // its clock) until the App's tasks are joined.
  void TearDown() override {
    AppTest::TearDown();
    conn_.reset();
  }
  std::unique_ptr<wbclient::testing::Connected> conn_;

  // Returns the argument of each target event in the order sent, so tests can check whole
  // sequences of states.
  std::vector<base::Json> targetEvents() {
    std::vector<base::Json> out;
    for (const auto& [name, payload] : shell_->Events()) {
      // Events carry their arguments as an array.
      if (name == "remote:workbench-target")
        out.push_back(payload.is_array() ? payload[0] : payload);
    }
    return out;
  }
};

// The arguments are trimmed and refused before an attempt begins, so neither a "connecting" event
// nor a pending attempt may be left.
TEST_F(WorkbenchConnectRefusals, BlankHostOrWorkspaceEmitsNothing) {
  app_->startup(shell_);
  for (auto [host, ws] : {std::pair{"", "/srv/app"}, {"devbox", "  "}, {" \t", "\n"}}) {
    const base::Error err = app_->WorkbenchConnectRemote(host, ws);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "host and workspace are required");
  }
  EXPECT_TRUE(targetEvents().empty());
  EXPECT_FALSE(app_->workbench().targets.Connecting());
}

TEST_F(WorkbenchConnectRefusals, UnknownAndUnverifiedHostsAbortTheAttempt) {
  // Nothing is contacted at this address: the connect stops when it finds no verified connection
  // for the host.
  WriteUserConfig(
      "[[remote.hosts]]\nname = \"devbox\"\nhost = \"127.0.0.1\"\nport = 1\nuser = \"dev\"\n");
  app_->startup(shell_);
  for (int round = 0; round < 2; ++round) {  // the second finds no attempt left in progress
    base::Error err = app_->WorkbenchConnectRemote("nohost", "/srv/app");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "unknown remote host \"nohost\"");
    // Configured, but the manager holds no verified connection to it.
    err = app_->WorkbenchConnectRemote(" devbox ", "/srv/app");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "host \"devbox\" must be connected and host-key verified before opening a "
              "workbench");
    EXPECT_FALSE(app_->workbench().targets.Connecting());
    EXPECT_EQ(app_->workbench().targets.Active().Identity.Kind, "local");
  }
  // Two rounds of two connects, each with a "connecting" and a "disconnected" event, make 2 x 2 x
  // 2 = 8.
  ASSERT_TRUE(eventually([&] { return targetEvents().size() >= 8; }));
  const std::vector<base::Json> events = targetEvents();
  ASSERT_EQ(events.size(), 8u);
  // Events come in pairs, the start at an even index and its failure right after it. The start
  // names the local target, because that one is still active while the attempt runs.
  for (size_t i = 0; i < events.size(); i += 2) {
    EXPECT_EQ(events[i]["state"], "connecting") << events[i].dump();
    EXPECT_EQ(events[i]["kind"], "local") << events[i].dump();
    EXPECT_EQ(events[i + 1]["state"], "disconnected") << events[i + 1].dump();
    EXPECT_FALSE(events[i + 1].value("error", "").empty()) << events[i + 1].dump();
  }
  EXPECT_EQ(events[1]["error"], "unknown remote host \"nohost\"");
}

// The connected background remote of the same host and workspace comes back without a new
// connection, bound to the tab now active; without its client it cannot.
TEST_F(WorkbenchConnectRefusals, BackgroundRemoteIsActivatedAgain) {
  app_->startup(shell_);
  conn_ = std::make_unique<wbclient::testing::Connected>();  // attach generation 7
  wbclient::testing::Connected& conn = *conn_;
  ASSERT_FALSE(conn.err) << conn.err.Message();
  workbenchKernel& k = app_->workbench();
  uint64_t g = 0;
  // The fixture's client was attached with generation 7, and a client is activated again only if
  // its generation equals the remote's. Attempts are begun and aborted until number 7, which is
  // left pending for the next step.
  while (g < 7) {
    auto attempt = k.targets.BeginRemoteConnect("devbox", "/srv/app");
    ASSERT_TRUE(attempt);
    g = attempt->Generation;
    if (g < 7) k.targets.AbortRemoteConnect(g);
  }
  // MarkRemoteConnected returns an error, so false means that it succeeded. It has to come before
  // the activation, in the order the real commit uses.
  ASSERT_FALSE(k.targets.MarkRemoteConnected(7));
  ASSERT_TRUE(k.targets.ActivateRemote(7));
  // Leaves the remote connected in the background, which is the state the connect looks for.
  const wbtarget::ActiveTarget local = k.targets.SwitchLocal();
  {
    // Fills in by hand the kernel fields that a commit would have set, with an old tab id so that
    // the new binding shows.
    std::lock_guard lock(k.mu);
    k.remote = conn.client;
    k.remoteGen = 7;
    k.remoteTabID = "tab_before";
  }
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_now";
  }

  // The workspace matches the background remote once it is trimmed, so the connect takes the short
  // road.
  ASSERT_FALSE(app_->WorkbenchConnectRemote("devbox", " /srv/app "));
  const wbtarget::ActiveTarget active = k.targets.Active();
  EXPECT_EQ(active.Identity.String(), "ssh:devbox:/srv/app");
  // Activating again counts as a change of target, so both counters must pass those of the local
  // target before it.
  EXPECT_GT(active.IdentityGen, local.IdentityGen);
  EXPECT_GT(active.RequestSeq, local.RequestSeq);
  // Still the one stream opened by the fixture.
  EXPECT_EQ(conn.factory->opens.load(), 1);
  {
    std::lock_guard lock(k.mu);
    EXPECT_EQ(k.remote, conn.client);
    EXPECT_EQ(k.remoteTabID, "tab_now");
  }

  // The client gone (the kernel dropped it): refused, the tab id and the target left alone.
  k.targets.SwitchLocal();
  {
    std::lock_guard lock(k.mu);
    // The targets still list the remote as connected, so the connect takes the short road again
    // and fails there for want of a client.
    k.remote.reset();
    k.history.reset();
  }
  const base::Error err = app_->WorkbenchConnectRemote("devbox", "/srv/app");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Remote adapter is unavailable; reconnect the host");
  EXPECT_EQ(k.targets.Active().Identity.Kind, "local");
  std::lock_guard lock(k.mu);
  // Left from the first activation: the tab is rebound only when a matching client is found.
  EXPECT_EQ(k.remoteTabID, "tab_now");
}

TEST(WorkbenchPromptNamesFingerprint, WholeTokenOnly) {
  const std::string fp = "SHA256:Zm9vYmFy";
  struct Case {
    const char* name;
    std::string prompt, verified;
    bool want;
  };
  // The rows with a neighbouring character look at both ends of the token. The last four test the
  // guard instead: blanks, the bare prefix and "MD5:" are refused even where the prompt contains
  // that very text.
  const std::vector<Case> cases = {
      {"full stop after", "fingerprint is " + fp + ".\nContinue?", fp, true},
      {"end of text", "fingerprint is " + fp, fp, true},
      {"second mention is whole", fp + "x and " + fp + " ok", fp, true},
      {"longer key in the prompt", "fingerprint is " + fp + "YmF6.", fp, false},
      {"padding after", "fingerprint is " + fp + "=", fp, false},
      {"slash after", "fingerprint is " + fp + "/x", fp, false},
      {"glued before", "xx" + fp + ".", fp, false},
      {"blank verified", "fingerprint is " + fp, "", false},
      {"spaces verified", "fingerprint is " + fp, "  ", false},
      {"prefix only verified", "fingerprint is SHA256: yes", "SHA256:", false},
      {"other hash kind", "fingerprint is MD5:Zm9vYmFy", "MD5:Zm9vYmFy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(workbenchPromptNamesFingerprint(c.prompt, c.verified), c.want) << c.name;
  }
}

class WorkbenchHostIdentity : public testing::AppTest {};

TEST_F(WorkbenchHostIdentity, BlankFingerprintIsNotVerified) {
  const std::string refused =
      "host \"devbox\" must be connected and host-key verified before opening a workbench";
  // The record is "connected" each time and only the fingerprint varies, so a refusal can come
  // only from its being blank.
  for (const std::string sha : {"SHA256:abc", "", " \t"}) {
    {
      auto record = std::make_shared<managedHost>();
      record->status = RemoteConnectionStatusView{.HostID = "devbox", .State = "connected"};
      record->verifiedPeer = RemoteFingerprintView{
          .HostID = "devbox", .Address = "10.0.0.2:22", .KeyType = "ssh-ed25519", .SHA256 = sha};
      // Each round replaces the whole record under the manager's lock.
      std::lock_guard lock(app_->remoteRT()->mu);
      app_->remoteRT()->hosts["devbox"] = record;
    }
    auto got = app_->workbenchHostIdentity("devbox");
    if (sha == "SHA256:abc") {
      ASSERT_TRUE(got) << got.error().Message();
      EXPECT_EQ(got->fingerprint, sha);
    } else {
      ASSERT_FALSE(got) << "[" << sha << "]";
      EXPECT_EQ(got.error().Message(), refused);
    }
  }
}

namespace protocol = remote::protocol;

// A connect attempt's failure, commit and announcement over a real client, with the fixture's
// client as the remote already active (generation gen_, host "h1").
class WorkbenchConnectAttemptTest : public testing::WorkbenchClientTest {
 protected:
  // A second scripted host with its own client, ready for a commit. A session is selected and both
  // catalogue answers are set, because commit requests the two catalogues before it changes
  // anything. The revision "rev_next" lets a test tell these catalogues from the fixture's.
  std::unique_ptr<testing::wbhost::Connected> next() {
    auto c = std::make_unique<testing::wbhost::Connected>();
    EXPECT_FALSE(c->err) << c->err.Message();
    if (c->client) {
      EXPECT_FALSE(c->client->SelectSession("ws_1", "s_2", "rt_s_2"));
    }
    protocol::WorkspaceCatalogResult models;
    models.Revision = "rev_next";
    models.Models = {{.Ref = "local/m1", .Provider = "local", .Model = "m1"}};
    models.CollaborationModes = {"normal"};
    models.TokenModes = {"full"};
    models.ToolApprovalModes = {"ask"};
    models.DefaultProfile = testing::wbhost::Profile();
    protocol::SessionCatalogResult sessions;
    sessions.Revision = "rev_next";
    c->host.Set("catalog/workspace", testing::wbhost::RecordJson(models));
    c->host.Set("catalog/session", testing::wbhost::RecordJson(sessions));
    return c;
  }
  // Begins a real attempt for another workspace while the fixture's remote stays active. It
  // returns 0 if no attempt could be begun, and the expectation has then already failed.
  uint64_t begin() {
    auto attempt = app_->workbench().targets.BeginRemoteConnect("h1", "/srv/next");
    EXPECT_TRUE(attempt) << attempt.error().Message();
    return attempt ? attempt->Generation : 0;
  }
  // Calls commit directly, outside a subscription, with a result that is empty except for the
  // running flag.
  base::Error commit(workbenchConnectAttempt& run, bool running = false) {
    protocol::SessionSubscribeResult r;
    r.Snapshot.Runtime.Running = running;
    return run.commit(base::Background(), r, "tab_next", "SHA256:next",
                      std::make_shared<workbenchProviderAccess>());
  }
  // Reads the kernel's client under its lock, since the App's background tasks may use the kernel
  // at the same time.
  std::shared_ptr<wbclient::Client> installed() {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    return k.remote;
  }
  base::Json lastTarget() {
    std::vector<base::Json> events = Emitted("remote:workbench-target");
    return events.empty() ? base::Json() : Arg(events.back());
  }
  // Readiness shows as a "runtime:rebuilt" event whose argument is the tab id.
  bool readyFor(std::string_view tab) {
    for (const base::Json& p : Emitted("runtime:rebuilt")) {
      if (Arg(p) == tab) return true;
    }
    return false;
  }
};

TEST_F(WorkbenchConnectAttemptTest, FailureClosesTheNewClientAndAborts) {
  // The same clean-up is reached in two ways: by calling fail, and by leaving the scope with an
  // exception so that the destructor does it.
  for (const bool unwound : {false, true}) {
    auto c = next();
    const uint64_t g = begin();
    ASSERT_TRUE(app_->workbench().targets.Connecting());
    std::string want = "list Remote sessions: boom";
    if (!unwound) {
      workbenchConnectAttempt run(*app_, g);
      run.client = c->client;
      EXPECT_EQ(run.fail(base::NewError(want)).Message(), want);
    } else {
      want = "workbench connect was interrupted";
      // The attempt is destroyed during the unwinding, before the macro catches the exception, so
      // the clean-up is complete when the checks below run.
      EXPECT_THROW(
          {
            workbenchConnectAttempt run(*app_, g);
            run.client = c->client;
            throw std::runtime_error("bad answer");
          },
          std::runtime_error);
    }
    EXPECT_TRUE(c->host.Ended()) << unwound;
    EXPECT_FALSE(app_->workbench().targets.Connecting()) << unwound;
    // The remote already active stays, with its client.
    EXPECT_EQ(installed(), client_);
    const base::Json last = lastTarget();
    // "connected" describes the remote that was active before and remains so; the error beside it
    // belongs to the failed attempt.
    EXPECT_EQ(last["state"], "connected") << last.dump();
    EXPECT_EQ(last["workspace"], std::string(kWorkspace)) << last.dump();
    EXPECT_EQ(last["error"], want) << last.dump();
  }
}

TEST_F(WorkbenchConnectAttemptTest, CommitReplacesAndClosesThePreviousClient) {
  auto c = next();
  const uint64_t g = begin();
  {
    workbenchConnectAttempt run(*app_, g);
    run.client = c->client;
    // After the commit the new client is installed, but the old one is closed only by announce, so
    // its end is checked after the scope.
    ASSERT_FALSE(commit(run, /*running=*/true));
    EXPECT_EQ(installed(), c->client);
    // The busy mark comes from the running flag in the subscription's snapshot.
    EXPECT_TRUE(Busy());  // the new remote's running turn
    run.announce("h1", "/srv/next", "h1 label", "tab_next");
  }
  EXPECT_TRUE(conn_->host.Ended());  // the previous client was closed
  EXPECT_EQ(installed(), c->client);
  const base::Json last = lastTarget();
  EXPECT_EQ(last["state"], "connected") << last.dump();
  EXPECT_EQ(last["workspace"], "/srv/next") << last.dump();
  EXPECT_TRUE(readyFor("tab_next"));
  {
    workbenchKernel& k = app_->workbench();
    std::lock_guard lock(k.mu);
    EXPECT_EQ(k.remoteGen, g);
    EXPECT_EQ(k.remoteTabID, "tab_next");
    EXPECT_EQ(k.catalog->Revision, "rev_next");
  }
  // The attempt is gone by now, so the client that ends here is the one the kernel holds.
  app_->stopWorkbench();
  EXPECT_TRUE(c->host.Ended());
}

// The new client was lost between the commit and the announcement: its "disconnected" stands.
TEST_F(WorkbenchConnectAttemptTest, LostBeforeTheAnnouncementIsNotConnected) {
  auto c = next();
  const uint64_t g = begin();
  {
    workbenchConnectAttempt run(*app_, g);
    run.client = c->client;
    ASSERT_FALSE(commit(run));
    // Plays the loss of the new connection after the commit. The target that commit activated
    // becomes stale, so announce must leave out both "connected" and the ready event.
    ASSERT_TRUE(app_->workbench().targets.MarkRemoteDisconnected(g).Changed);
    run.announce("h1", "/srv/next", "h1 label", "tab_next");
  }
  for (const base::Json& p : Emitted("remote:workbench-target")) {
    EXPECT_FALSE(Arg(p)["state"] == "connected" && Arg(p)["workspace"] == "/srv/next") << p.dump();
  }
  EXPECT_FALSE(readyFor("tab_next"));
  app_->stopWorkbench();
}

TEST_F(WorkbenchConnectAttemptTest, NoCommitAfterShutdown) {
  auto c = next();
  const uint64_t g = begin();
  // The kernel stops after the attempt began but before its commit, as in a shutdown during a
  // connect.
  app_->stopWorkbench();
  {
    workbenchConnectAttempt run(*app_, g);
    run.client = c->client;
    // The catalogues still load from the scripted host; the refusal comes at the first stop check,
    // before this attempt touches the targets.
    const base::Error err = commit(run);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "application is shutting down");
    EXPECT_FALSE(run.committed());
    (void)run.fail(err);
  }
  EXPECT_TRUE(c->host.Ended());
  // The shutdown dropped the earlier remote, and the refused commit put nothing in its place.
  EXPECT_EQ(installed(), nullptr);
  EXPECT_FALSE(app_->workbench().targets.Connecting());
  EXPECT_NE(app_->workbench().targets.Active().Identity.Workspace, "/srv/next");
}

TEST_F(WorkbenchConnectAttemptTest, ActivatingAgainRollsBackWhenItCannot) {
  {
    std::unique_lock lock(app_->mu);
    app_->activeTabID = "tab_now";
  }
  workbenchKernel& k = app_->workbench();
  // The kernel's generation must match the client's, or the roll-back would leave the new tab id
  // in place.
  const uint64_t g = client_->Generation();
  {
    std::lock_guard lock(k.mu);
    k.remoteGen = g;  // the kernel's record of the client, as a connect leaves it
  }
  // Lost between the check for a connected background remote and the activation.
  ASSERT_TRUE(k.targets.MarkRemoteDisconnected(gen_).Changed);
  // Counted after the loss was marked, so that only events from the failed activation would raise
  // the number.
  const size_t before = Emitted("remote:workbench-target").size();
  // The client is still installed, so the call rebinds the tab and callbacks first and fails only
  // at the activation. That puts the roll-back itself to the test.
  const base::Error err = workbenchActivateRemoteAgain(*app_, g);
  ASSERT_TRUE(err);
  EXPECT_EQ(k.targets.Active().Identity.Kind, "local");
  EXPECT_EQ(Emitted("remote:workbench-target").size(), before);
  EXPECT_FALSE(readyFor("tab_now"));
  std::lock_guard lock(k.mu);
  // The tab binding is back at the fixture's tab although "tab_now" is the active one.
  EXPECT_EQ(k.remoteTabID, std::string(kRemoteTab));
  EXPECT_EQ(k.remote, client_);
}

}  // namespace
}  // namespace kestovan::desktop
