// The remote-host manager's connections and prompts, against a real sshd (and the password test
// server) on 127.0.0.1, with a private home, configuration and state folder per test.
#include "desktop/remote_app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "config/load_testenv.h"
#include "desktop/app_fixture_test.h"
#include "desktop/bridge.h"
#include "paths/locations.h"
#include "remote/auth.h"
#include "remote/client.h"
#include "remote/forward/forward.h"
#include "remote/hostkey.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testsupport/text.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using testing::eventually;

// Records what the manager sends, for reading from the test's thread.
class recordingSink final : public remoteEventSink {
 public:
  // The manager may call the sink from threads other than the test's, so both lists are guarded by
  // mu_.
  void onForwards(const std::string& hostID, const std::vector<RemoteForwardView>& views) override {
    std::lock_guard lock(mu_);
    forwards_.emplace_back(hostID, views);
  }
  void onServer(const RemoteServerView&) override {}
  void onStatus(const RemoteConnectionStatusView& view) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(view);
  }

  // Returns a copy, so a caller can walk it while the manager keeps sending.
  std::vector<RemoteConnectionStatusView> Statuses() const {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<std::pair<std::string, std::vector<RemoteForwardView>>> Forwards() const {
    std::lock_guard lock(mu_);
    return forwards_;
  }
  // The statuses of host in state.
  std::vector<RemoteConnectionStatusView> Of(const std::string& host,
                                             const std::string& state) const {
    std::vector<RemoteConnectionStatusView> out;
    // Statuses() takes mu_ itself, so this function must not hold it: std::mutex cannot be locked
    // twice by one thread.
    for (const auto& s : Statuses()) {
      if (s.HostID == host && s.State == state) out.push_back(s);
    }
    return out;
  }
  // The n-th (from 1) status of host in state, waiting up to 30 seconds.
  std::optional<RemoteConnectionStatusView> Wait(const std::string& host, const std::string& state,
                                                 size_t n = 1) const {
    // Counting from the start of the test lets a caller ask for a repeated state: Wait("box",
    // "connected", 2) passes over the first connection and waits for the next. The result is empty
    // when the time runs out.
    std::optional<RemoteConnectionStatusView> got;
    eventually(
        [&] {
          auto all = Of(host, state);
          if (all.size() >= n) got = all[n - 1];
          return got.has_value();
        },
        std::chrono::seconds(30));
    return got;
  }
  // Every status sent, one JSON line each (for failure messages).
  std::string Dump() const {
    std::string out;
    for (const auto& s : Statuses()) out += ToJson(s).dump() + "\n";
    return out;
  }
  std::optional<RemoteConnectionStatusView> Last() const {
    std::lock_guard lock(mu_);
    if (statuses_.empty()) return std::nullopt;
    return statuses_.back();
  }

 private:
  mutable std::mutex mu_;
  std::vector<RemoteConnectionStatusView> statuses_;
  std::vector<std::pair<std::string, std::vector<RemoteForwardView>>> forwards_;
};

// The manager over a private home (no ~/.ssh/config, no agent), configuration and state folder.
class RemoteConnTest : public config::testenv::LoadEnvTest {
 protected:
  // The environment is set before the manager is made, so that no path or agent it looks up can be
  // the real user's.
  void SetUp() override {
    LoadEnvTest::SetUp();
    SetEnv({});
    manager_ = std::make_shared<desktopRemoteManager>(sink_);
    // A failed assertion leaves no test waiting two minutes for a prompt.
    manager_->promptTimeout = std::chrono::seconds(30);
  }
  // Close ends connections and waiting prompts before the base class runs its teardown. Dropping
  // the reference alone would not be enough if a client or prompt still held the manager.
  void TearDown() override {
    manager_->Close();
    manager_.reset();
    LoadEnvTest::TearDown();
  }

  // The private folders' environment (no SSH agent) plus extra.
  void SetEnv(std::map<std::string, std::string> extra) {
    env_.reset();
    // std::map::insert leaves keys that are already there, so a value in extra wins over the
    // default given here for the same name.
    extra.insert({{"KESTOVAN_HOME", home_},
                  {"KESTOVAN_STATE_HOME", state_},
                  {"HOME", user_home_},
                  {"SSH_AUTH_SOCK", ""}});
    env_.emplace(std::move(extra));
  }

  struct hostEntry {
    std::string name;
    int port = 0;
    std::string user;
    std::string identity;  // empty: none
    std::string passwordEnv;
    std::string extra;  // further TOML lines of the table
  };
  // Replaces the whole user file. Values go in without escaping, so they must not contain quotes
  // or backslashes.
  void WriteHosts(const std::vector<hostEntry>& entries) {
    std::string toml;
    for (const hostEntry& e : entries) {
      toml += "[[remote.hosts]]\nname = \"" + e.name +
              "\"\nhost = \"127.0.0.1\"\nport = " + std::to_string(e.port) + "\nuser = \"" +
              e.user + "\"\n";
      if (!e.identity.empty()) toml += "identity_file = \"" + e.identity + "\"\n";
      if (!e.passwordEnv.empty()) toml += "password_env = \"" + e.passwordEnv + "\"\n";
      // Must stay last: extra may open a nested table such as [[remote.hosts.forwards]], and any
      // key written after that would belong to the nested table and not to the host.
      toml += e.extra + "\n";
    }
    Write(UserFile(), toml);
  }
  // ~/.ssh/known_hosts of the private home.
  void WriteUserKnownHosts(const std::string& text) {
    Write(user_home_ + "/.ssh/known_hosts", text);
  }
  static std::string KnownHostsLine(int port, const std::string& keyLine) {
    return "[127.0.0.1]:" + std::to_string(port) + " " + keyLine + "\n";
  }
  // What ssh-keygen -lf prints as the fingerprint of a public key file.
  static std::string KeygenFingerprint(const std::string& pubPath) {
    // OpenSSH's own tool serves as an independent reference for the manager's fingerprint. Its
    // output starts with the key length and the fingerprint, so the second word is the one wanted.
    auto r = testsupport::RunCommand({"/usr/bin/ssh-keygen", "-lf", pubPath});
    EXPECT_EQ(r.Status, 0) << r.Output;
    std::istringstream in(r.Output);
    std::string bits, fp;
    in >> bits >> fp;
    return fp;
  }
  // A record of the test's own, current under id, without a client.
  std::shared_ptr<managedHost> AddRecord(const std::string& id, const std::string& state) {
    // Puts the record straight into the manager's map and sends no status, so the sink stays empty
    // until the code under test sends something. It locks the manager's mutex, so the caller must
    // not hold it.
    auto rec = std::make_shared<managedHost>();
    rec->status = RemoteConnectionStatusView{.HostID = id, .State = state};
    std::lock_guard lock(manager_->mu);
    manager_->hosts[id] = rec;
    return rec;
  }
  // An empty string means that no record is current under the id, as after Disconnect.
  std::string StateOf(const std::string& id) {
    for (const auto& s : manager_->Statuses()) {
      if (s.HostID == id) return s.State;
    }
    return "";
  }

  std::shared_ptr<recordingSink> sink_ = std::make_shared<recordingSink>();
  std::shared_ptr<desktopRemoteManager> manager_;
};

// ---------------------------------------------------------------------------------------------
// Against sshd.

TEST_F(RemoteConnTest, UnknownHostKeyIsAskedOnceAndRemembered) {
  testsupport::Sshd sshd;
  WriteHosts({{.name = "box",
               .port = sshd.Port(),
               .user = sshd.User(),
               .identity = sshd.ClientKeyPath()}});
  // The test means nothing if the key is already known, so the manager's own known-hosts file must
  // be missing or empty at the start.
  ASSERT_FALSE(fs::exists(paths::RemoteKnownHostsPath()) &&
               fs::file_size(paths::RemoteKnownHostsPath()) > 0);

  // Connect returns without error before the host key is settled. What becomes of the attempt
  // arrives later as statuses.
  ASSERT_FALSE(manager_->Connect("box"));
  auto pending = sink_->Wait("box", "pending_hostkey");
  ASSERT_TRUE(pending) << sink_->Dump();
  ASSERT_TRUE(pending->Fingerprint);
  // The fingerprint shown to the user must be the one ssh-keygen prints for the server's key,
  // since that is what a user would compare it with.
  EXPECT_EQ(pending->Fingerprint->SHA256, KeygenFingerprint(sshd.Dir() / "host_ed25519.pub"));
  EXPECT_EQ(pending->Fingerprint->KeyType, sshd.HostKeyType());
  EXPECT_EQ(pending->Fingerprint->HostID, "box");
  EXPECT_EQ(StateOf("box"), "pending_hostkey");
  // The second value says whether a verified peer is available. It stays false while the question
  // is open.
  EXPECT_FALSE(manager_->workbenchPeerIdentity("box").second);

  // The client's own "connecting" during the question leaves the question in place.
  const size_t before = sink_->Statuses().size();
  // Called by hand to stand in for a late client report. Passing it on would replace the question
  // on screen while the prompt still waits for its answer.
  manager_->onClientStatus("box", manager_->managed("box"),
                           {.Host = "box", .Status = remote::Status::kConnecting});
  EXPECT_EQ(StateOf("box"), "pending_hostkey");
  EXPECT_EQ(sink_->Statuses().size(), before);

  ASSERT_FALSE(manager_->ResolveHostKey("box", true));
  ASSERT_TRUE(sink_->Wait("box", "connected"));
  const std::string managedFile = testsupport::FileText(paths::RemoteKnownHostsPath());
  // Accepting the key writes it to the manager's own file, which is what makes the second
  // connection below go through without a question.
  EXPECT_NE(managedFile.find(sshd.HostKeyBase64()), std::string::npos) << managedFile;
  auto [peer, ok] = manager_->workbenchPeerIdentity("box");
  EXPECT_TRUE(ok);
  EXPECT_EQ(peer.SHA256, pending->Fingerprint->SHA256);

  // Connected: a second Connect keeps the record and starts nothing.
  auto record = manager_->managed("box");
  ASSERT_FALSE(manager_->Connect("box"));
  // Comparing the pointers shows that the live record was kept and not replaced by an equal one.
  EXPECT_EQ(manager_->managed("box"), record);
  EXPECT_EQ(sink_->Of("box", "connecting").size(), 1u);

  // Disconnected and connected again: the remembered key is not asked about.
  manager_->Disconnect("box");
  EXPECT_TRUE(manager_->Statuses().empty());
  ASSERT_FALSE(manager_->Connect("box"));
  // The count of 2 matters: the "connected" of the first connection is still in the sink and would
  // satisfy a plain wait at once.
  ASSERT_TRUE(sink_->Wait("box", "connected", 2));
  EXPECT_EQ(sink_->Of("box", "pending_hostkey").size(), 1u);
}

TEST_F(RemoteConnTest, EncryptedKeyAsksForItsPassphrase) {
  testsupport::Sshd sshd;
  const std::string key = sshd.Dir() / "locked_key";
  testsupport::MakeKey(key, "ed25519", "open sesame");
  // The server has to accept the locked key, so that after the right passphrase nothing else can
  // stop the login.
  std::ofstream(sshd.Dir() / "authorized_keys", std::ios::app)
      << testsupport::FileText(key + ".pub");
  // With the host key known beforehand, the passphrase is the only question this connection can
  // raise.
  WriteUserKnownHosts(KnownHostsLine(sshd.Port(), sshd.HostKeyLine()));
  WriteHosts({{.name = "box", .port = sshd.Port(), .user = sshd.User(), .identity = key}});

  ASSERT_FALSE(manager_->Connect("box"));
  auto pending = sink_->Wait("box", "pending_secret");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->SecretPrompt);
  // The prompt shows the key's file name and not its path, and names the server as user, address
  // and port. Prompt ids come from a counter that starts at 1.
  const RemoteSecretPromptView want{
      .PromptID = "ssh-secret-1",
      .HostID = "box",
      .Host = sshd.User() + "@127.0.0.1:" + std::to_string(sshd.Port()),
      .Kind = "passphrase",
      .Identity = "locked_key"};
  EXPECT_EQ(*pending->SecretPrompt, want);

  // An answer to another prompt id changes nothing.
  auto stale = manager_->ResolveSecret("box", "ssh-secret-0", "open sesame", true);
  // ResolveSecret compares the prompt id as well as the host, so an answer meant for an earlier
  // prompt cannot be used for the current one.
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale.Message(), "no pending SSH credential prompt for \"box\"");
  EXPECT_EQ(StateOf("box"), "pending_secret");

  ASSERT_FALSE(manager_->ResolveSecret("box", "ssh-secret-1", "open sesame", true));
  ASSERT_TRUE(sink_->Wait("box", "connected"));
  EXPECT_TRUE(manager_->workbenchPeerIdentity("box").second);
}

TEST_F(RemoteConnTest, FailedFirstAttemptStopsWithItsCode) {
  testsupport::Sshd sshd;
  testsupport::SshTestServer pwServer;  // user "tester", password "secret"
  const std::string otherKey = sshd.Dir() / "other_host_key";
  testsupport::MakeKey(otherKey);
  std::string otherLine = testsupport::FileText(otherKey + ".pub");
  // Cuts the key's comment and the line feed after it, because KnownHostsLine appends its own line
  // feed.
  otherLine = otherLine.substr(0, otherLine.find(" test"));
  const std::string userKnownHosts = user_home_ + "/.ssh/known_hosts";

  struct Case {
    std::string name;
    std::string knownHosts;  // ~/.ssh/known_hosts
    hostEntry host;
    bool rejectKey = false;  // answer the host-key question with no
    std::string code;
    // Where the conflicting key is recorded, as file and line. Empty for failures that do not come
    // from a known-hosts entry.
    std::vector<RemoteKnownHostLocationView> records;
  };
  const std::vector<Case> cases = {
      {"changed host key",
       KnownHostsLine(sshd.Port(), otherLine),
       {.name = "box", .port = sshd.Port(), .user = sshd.User(), .identity = sshd.ClientKeyPath()},
       false,
       "host_key_mismatch",
       {{.Path = userKnownHosts, .Line = 1}}},
      {"rejected host key",
       "",
       {.name = "box", .port = sshd.Port(), .user = sshd.User(), .identity = sshd.ClientKeyPath()},
       true,
       "host_key_rejected",
       {}},
      {"wrong password",
       KnownHostsLine(pwServer.Port(), pwServer.HostKeyLine()),
       {.name = "box", .port = pwServer.Port(), .user = "tester", .passwordEnv = "BOX_PASSWORD"},
       false,
       "auth_failed",
       {}},
  };
  SetEnv({{"BOX_PASSWORD", "not the secret"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The manager's own file is removed too, so a key remembered by one case cannot answer the
    // question of the next.
    fs::remove(paths::RemoteKnownHostsPath());
    WriteUserKnownHosts(c.knownHosts);
    WriteHosts({c.host});
    manager_->Disconnect("box");
    // Counted after Disconnect, which can send a "stopped" of its own. That one must not be taken
    // for the outcome of the attempt below.
    const size_t stoppedBefore = sink_->Of("box", "stopped").size();

    ASSERT_FALSE(manager_->Connect("box"));  // the failure comes as a status
    if (c.rejectKey) {
      ASSERT_TRUE(sink_->Wait("box", "pending_hostkey"));
      ASSERT_FALSE(manager_->ResolveHostKey("box", false));
    }
    auto stopped = sink_->Wait("box", "stopped", stoppedBefore + 1);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(stopped->ErrorDetails);
    EXPECT_EQ(stopped->ErrorDetails->Code, c.code) << stopped->Error;
    EXPECT_EQ(stopped->ErrorDetails->KnownHostRecords, c.records);
    if (c.code == "host_key_mismatch") {
      // The details give the fingerprint the server presented, not the recorded one.
      EXPECT_EQ(stopped->ErrorDetails->PresentedSHA256,
                KeygenFingerprint(sshd.Dir() / "host_ed25519.pub"));
      EXPECT_NE(stopped->Error.find("remote: host key mismatch"), std::string::npos);
    }
    EXPECT_EQ(StateOf("box"), "stopped");
    // A first attempt that fails ends the connection. Nothing is retried, so a wrong password is
    // not sent again.
    EXPECT_TRUE(sink_->Of("box", "reconnecting").empty());
    EXPECT_FALSE(manager_->workbenchPeerIdentity("box").second);
  }
  // One login try with the configured password, never a second connection.
  EXPECT_EQ(sink_->Of("box", "connecting").size(), cases.size());

  // A stopped record is replaced by the next Connect.
  auto stoppedRecord = manager_->managed("box");
  ASSERT_FALSE(manager_->Connect("box"));
  // Unlike a connected record, which a second Connect keeps, a stopped one gives way to a new
  // record.
  EXPECT_NE(manager_->managed("box"), stoppedRecord);
}

TEST_F(RemoteConnTest, PromptsOfTwoHostsTakeTurnsAndShareOneCounter) {
  testsupport::Sshd sshd;
  const std::string key = sshd.Dir() / "locked_key";
  testsupport::MakeKey(key, "ed25519", "pw");
  std::ofstream(sshd.Dir() / "authorized_keys", std::ios::app)
      << testsupport::FileText(key + ".pub");
  WriteUserKnownHosts(KnownHostsLine(sshd.Port(), sshd.HostKeyLine()));
  // Both hosts point to the same server and the same locked key, so each connection needs a
  // passphrase of its own and the two compete for the prompt.
  WriteHosts({{.name = "a", .port = sshd.Port(), .user = sshd.User(), .identity = key},
              {.name = "b", .port = sshd.Port(), .user = sshd.User(), .identity = key}});

  ASSERT_FALSE(manager_->Connect("a"));
  ASSERT_FALSE(manager_->Connect("b"));
  std::string first, second;
  // Either connection may reach its prompt first, so the test finds out which one did instead of
  // assuming an order.
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& s : sink_->Statuses()) {
          if (s.State == "pending_secret") first = s.HostID;
        }
        return !first.empty();
      },
      std::chrono::seconds(30)));
  second = first == "a" ? "b" : "a";
  auto firstPrompt = sink_->Of(first, "pending_secret").at(0).SecretPrompt;
  EXPECT_EQ(firstPrompt->PromptID, "ssh-secret-1");
  // While the first prompt is open the second host sends no prompt and still shows "connecting":
  // it waits at the gate. Its id is given out only when its turn comes, hence ssh-secret-2 below.
  EXPECT_TRUE(sink_->Of(second, "pending_secret").empty());
  EXPECT_EQ(StateOf(second), "connecting");

  // The answer ends the first prompt and frees the gate, which is what lets the second host ask.
  ASSERT_FALSE(manager_->ResolveSecret(first, "ssh-secret-1", "pw", true));
  auto next = sink_->Wait(second, "pending_secret");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->SecretPrompt->PromptID, "ssh-secret-2");
  // The first host's answer is used up: a second answer to it finds nothing pending.
  auto again = manager_->ResolveSecret(first, "ssh-secret-1", "pw", true);
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "no pending SSH credential prompt for \"" + first + "\"");
  ASSERT_FALSE(manager_->ResolveSecret(second, "ssh-secret-2", "pw", true));
  EXPECT_TRUE(sink_->Wait("a", "connected"));
  EXPECT_TRUE(sink_->Wait("b", "connected"));
}

TEST_F(RemoteConnTest, DisconnectDuringAPromptStopsOnce) {
  testsupport::Sshd sshd;
  WriteHosts({{.name = "box",
               .port = sshd.Port(),
               .user = sshd.User(),
               .identity = sshd.ClientKeyPath()}});
  ASSERT_FALSE(manager_->Connect("box"));
  ASSERT_TRUE(sink_->Wait("box", "pending_hostkey"));

  manager_->Disconnect("box");
  // The client is closed when Disconnect returns: its own "stopped" is not passed on.
  EXPECT_EQ(sink_->Of("box", "stopped").size(), 1u);
  EXPECT_EQ(sink_->Last()->State, "stopped");
  // A stop the user asked for carries no error text, which tells it apart from a failed
  // connection.
  EXPECT_TRUE(sink_->Last()->Error.empty());
  EXPECT_TRUE(manager_->Statuses().empty());
  // The record is gone, so an answer that arrives late finds no question to settle and is refused.
  auto late = manager_->ResolveHostKey("box", true);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.Message(), "no pending host key confirmation for \"box\"");
  // The question went unanswered: nothing was added to the managed file.
  EXPECT_EQ(testsupport::FileText(paths::RemoteKnownHostsPath()).find(sshd.HostKeyBase64()),
            std::string::npos);
  // The prompt released the gate: the next connection can ask.
  ASSERT_FALSE(manager_->Connect("box"));
  // Asks for the second question: the first one is still recorded in the sink.
  EXPECT_TRUE(sink_->Wait("box", "pending_hostkey", 2));
}

TEST_F(RemoteConnTest, ConfiguredForwardsStartAfterTheConnection) {
  testsupport::Sshd sshd;
  WriteUserKnownHosts(KnownHostsLine(sshd.Port(), sshd.HostKeyLine()));
  WriteHosts({{.name = "box",
               .port = sshd.Port(),
               .user = sshd.User(),
               .identity = sshd.ClientKeyPath(),
               .extra = "[[remote.hosts.forwards]]\ntype = \"local\"\nbind = \"0\"\n"
                        "target = \"127.0.0.1:9\"\n"}});
  ASSERT_FALSE(manager_->Connect("box"));
  ASSERT_TRUE(sink_->Wait("box", "connected"));
  // The forwards are reported separately and can come after "connected", so they need a wait of
  // their own.
  ASSERT_TRUE(eventually([&] { return !sink_->Forwards().empty(); }));
  auto [host, views] = sink_->Forwards().at(0);
  EXPECT_EQ(host, "box");
  ASSERT_EQ(views.size(), 1u);
  // A forward without a name is identified by its direction, bind address and target, and the
  // label repeats that id.
  EXPECT_EQ(views[0].ID, "L:127.0.0.1:0->127.0.0.1:9");
  EXPECT_EQ(views[0].Label, views[0].ID);
  EXPECT_EQ(views[0].State, "active");
  EXPECT_EQ(views[0].LocalPort, 0);
}

// ---------------------------------------------------------------------------------------------
// Prompts on records of the test's own (no client).

TEST_F(RemoteConnTest, PromptOnAnUpConnectionPutsBackWhatItReplaced) {
  struct Case {
    std::string name;
    // Decides what comes back after the prompt. With no report in between it is the status the
    // prompt covered; a report that arrived meanwhile is newer and takes its place.
    bool clientReportsMeanwhile;  // a "degraded" status while the prompt waits
    bool accept;
    std::string wantState;
  };
  for (const Case& c : std::vector<Case>{
           {"answered", false, true, "connected"},
           {"refused", false, false, "connected"},
           {"client reported meanwhile", true, true, "degraded"},
       }) {
    SCOPED_TRACE(c.name);
    manager_->Disconnect("box");
    auto rec = AddRecord("box", "connected");
    // Gives the record a verified peer, so the identity checks below depend on the status alone:
    // withheld during the prompt, available again after it.
    rec->verifiedPeer = RemoteFingerprintView{.HostID = "box", .SHA256 = "SHA256:x"};
    const size_t n = sink_->Of("box", "pending_secret").size();
    // Stays empty until the prompt returns. The prompt's thread writes it, so it is read only
    // after the join.
    std::optional<base::Result<std::string>> got;
    // The prompt blocks until it is answered, so it needs its own thread while the test's thread
    // plays the user.
    std::jthread prompt([&] {
      got = manager_->secretPrompt("box", rec)(base::Background(), remote::SecretKind::kPassword,
                                               "me@box", "");
    });
    // Earlier cases leave their prompts in the sink, so this one waits for one more than were
    // there.
    auto pending = sink_->Wait("box", "pending_secret", n + 1);
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->SecretPrompt->Kind, "password");
    EXPECT_EQ(pending->SecretPrompt->Identity, "");
    EXPECT_FALSE(manager_->workbenchPeerIdentity("box").second);
    if (c.clientReportsMeanwhile) {
      // The report arrives while the question is open and is held back: the question must stay on
      // screen, and "degraded" shows only once it is over.
      manager_->onClientStatus("box", rec,
                               {.Status = remote::Status::kDegraded,
                                .Err = base::NewError("forward: bind address in use")});
    }
    // A refusal is a valid answer, so ResolveSecret succeeds for both values of accept. Only the
    // waiting prompt turns it into an error.
    ASSERT_FALSE(
        manager_->ResolveSecret("box", pending->SecretPrompt->PromptID, "hunter2", c.accept));
    prompt.join();
    ASSERT_TRUE(got);
    if (c.accept) {
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, "hunter2");
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().Message(), "remote: password prompt canceled");
    }
    EXPECT_EQ(sink_->Last()->State, c.wantState);
    EXPECT_EQ(StateOf("box"), c.wantState);
    // A degraded connection still counts as verified, so the identity is back in all three cases.
    EXPECT_TRUE(manager_->workbenchPeerIdentity("box").second);
  }
}

TEST_F(RemoteConnTest, PromptsEndOnTimeOutContextAndReplacement) {
  // Shortens the fixture's 30 seconds so that the two timeout cases end quickly.
  manager_->promptTimeout = std::chrono::milliseconds(50);
  auto rec = AddRecord("box", "connecting");
  const remote::HostKeyQuestion q{.Host = "box",
                                  .Address = "127.0.0.1:22",
                                  .KeyType = "ssh-ed25519",
                                  .Fingerprint = "SHA256:abc"};
  // Canceled before use, so the prompt that gets this context must end for that reason and not by
  // the timeout.
  auto [ended, cancel] = base::WithCancel(base::Background());
  cancel();
  // Never entered in the manager's map, so for "box" it is a record that another one has replaced.
  auto stranger = std::make_shared<managedHost>();

  struct Case {
    std::string name;
    std::function<base::Error()> run;
    std::string want;
  };
  // secretPrompt returns a function bound to the host and record, and the second call asks the
  // question. Only the error matters here, so a success becomes an empty one.
  auto secretErr = [&](const std::shared_ptr<managedHost>& r, const base::Context& ctx) {
    auto got = manager_->secretPrompt("box", r)(ctx, remote::SecretKind::kPassphrase, "box",
                                                "/keys/id_ed25519");
    return got ? base::Error() : got.error();
  };
  auto keyErr = [&](const std::shared_ptr<managedHost>& r, const base::Context& ctx) {
    auto got = manager_->hostKeyPrompt(ctx, "box", r, q);
    return got ? base::Error() : got.error();
  };
  // The prompts are wrapped in functions so that each runs inside the loop, where the state it
  // leaves behind can be checked before the next one starts.
  const std::vector<Case> cases = {
      {"host key timed out", [&] { return keyErr(rec, base::Background()); },
       "host key confirmation timed out"},
      {"secret timed out", [&] { return secretErr(rec, base::Background()); },
       "remote: passphrase prompt timed out"},
      {"host key, context ended", [&] { return keyErr(rec, ended); }, "context canceled"},
      {"secret of a replaced record", [&] { return secretErr(stranger, base::Background()); },
       "host \"box\" connection was replaced"},
      {"host key of a replaced record", [&] { return keyErr(stranger, base::Background()); },
       "host \"box\" connection was replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.run();
    ASSERT_TRUE(err);
    if (c.want == "context canceled") {
      // A cancellation is recognised by its kind, whatever text has been put around it. The other
      // errors are compared word for word.
      EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    // Every way out gives the gate back and drops the answer queues.
    EXPECT_EQ(manager_->promptGate->Size(), 0u);
    // The answer queues and the prompt id are shared with the manager's threads, so they are read
    // under its mutex. The guard ends with the loop body, before the next prompt runs.
    std::lock_guard lock(manager_->mu);
    EXPECT_FALSE(rec->fpAnswer);
    EXPECT_FALSE(rec->secretAnswer);
    EXPECT_EQ(rec->secretPromptID, "");
  }
  // The pending views the timed-out prompts sent.
  auto key = sink_->Of("box", "pending_hostkey").at(0);
  EXPECT_EQ(key.Fingerprint, (RemoteFingerprintView{.HostID = "box",
                                                    .Address = "127.0.0.1:22",
                                                    .KeyType = "ssh-ed25519",
                                                    .SHA256 = "SHA256:abc"}));
  auto secret = sink_->Of("box", "pending_secret").at(0);
  // The path "/keys/id_ed25519" is cut down to its file name.
  EXPECT_EQ(secret.SecretPrompt->Identity, "id_ed25519");
  // A host key question came and went before this prompt, yet it has number 1: only secret prompts
  // use the counter.
  EXPECT_EQ(secret.SecretPrompt->PromptID, "ssh-secret-1");
}

TEST_F(RemoteConnTest, AnswersWithoutAWaitingPromptFailAndChangeNothing) {
  auto rec = AddRecord("box", "pending_secret");
  // A queue for one answer, filled at once. This is the state after the user has answered and
  // before the prompt has picked the answer up, so a second answer finds no room.
  rec->fpAnswer = std::make_shared<base::Chan<bool>>(1);
  rec->fpAnswer->TrySend(true);
  // Left empty, so that the first matching answer fits and the next one does not.
  rec->secretAnswer = std::make_shared<base::Chan<remoteSecretAnswer>>(1);
  rec->secretPromptID = "ssh-secret-4";
  AddRecord("idle", "connected");

  struct Case {
    std::string name;
    base::Error err;
    std::string want;
  };
  // A braced list is evaluated from left to right, so the answers are given in the order written.
  // "first answer" has to come before "secret answered twice", because it fills the queue that the
  // latter finds full.
  const std::vector<Case> cases = {
      {"host key answered twice", manager_->ResolveHostKey("box", false),
       "host key confirmation already resolved for \"box\""},
      {"no host key question", manager_->ResolveHostKey("idle", true),
       "no pending host key confirmation for \"idle\""},
      {"unknown host", manager_->ResolveHostKey("nope", true),
       "no pending host key confirmation for \"nope\""},
      {"stale prompt id", manager_->ResolveSecret("box", "ssh-secret-3", "x", true),
       "no pending SSH credential prompt for \"box\""},
      {"no secret prompt", manager_->ResolveSecret("idle", "", "x", true),
       "no pending SSH credential prompt for \"idle\""},
      {"first answer", manager_->ResolveSecret("box", "ssh-secret-4", "x", true), ""},
      {"secret answered twice", manager_->ResolveSecret("box", "ssh-secret-4", "y", false),
       "SSH credential prompt already resolved for \"box\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err ? c.err.Message() : "", c.want);
  }
  // The refused second answer was false. The queue still holds true, so the first answer stands.
  EXPECT_EQ(rec->fpAnswer->TryRecv(), std::optional<bool>(true));
  auto answer = rec->secretAnswer->TryRecv();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->secret, "x");
  EXPECT_TRUE(answer->accept);
  EXPECT_TRUE(sink_->Statuses().empty());
}

TEST_F(RemoteConnTest, CloseRefusesWaitingPromptsWithoutEvents) {
  auto rec = AddRecord("box", "connecting");
  // Written by the prompt's thread and read after the join, as in the test above with an open
  // connection.
  std::optional<base::Result<std::string>> got;
  std::jthread prompt([&] {
    got = manager_->secretPrompt("box", rec)(base::Background(), remote::SecretKind::kPassphrase,
                                             "box", "");
  });
  // Makes sure the prompt is really waiting before Close runs. Otherwise it could meet a manager
  // already closed and fail with another error.
  ASSERT_TRUE(sink_->Wait("box", "pending_secret"));
  const size_t sent = sink_->Statuses().size();
  manager_->Close();
  prompt.join();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  // Close counts as a refusal for a prompt that is already waiting, so the text is the same as
  // when the user cancels.
  EXPECT_EQ(got->error().Message(), "remote: passphrase prompt canceled");
  EXPECT_EQ(sink_->Statuses().size(), sent);
  EXPECT_TRUE(manager_->Statuses().empty());
}

// A prompt ended while it waits for its answer (its context, or an answer on a record that was
// not up): the gate is free again, the answer queues are gone, and no status is sent again (the
// status a prompt replaced is put back only over "connected" and "degraded").
TEST_F(RemoteConnTest, PromptsEndingWhileTheyWaitLeaveNothingBehind) {
  const remote::HostKeyQuestion q{.Host = "box",
                                  .Address = "127.0.0.1:22",
                                  .KeyType = "ssh-ed25519",
                                  .Fingerprint = "SHA256:abc"};
  // The starting states are ones in which the connection is not up, so the prompt has no status to
  // put back when it ends.
  struct Case {
    std::string name;
    bool hostKey;
    std::string state;  // the record's status before the prompt
    bool answer;        // ended by an answer instead of the context
  };
  for (const Case& c : std::vector<Case>{
           {"host key, context ended", true, "connecting", false},
           {"secret, context ended", false, "connecting", false},
           {"secret while reconnecting, context ended", false, "reconnecting", false},
           {"secret while reconnecting, answered", false, "reconnecting", true},
       }) {
    SCOPED_TRACE(c.name);
    manager_->Disconnect("box");
    auto rec = AddRecord("box", c.state);
    const std::string pendingState = c.hostKey ? "pending_hostkey" : "pending_secret";
    const size_t n = sink_->Of("box", pendingState).size();
    auto [ctx, cancel] = base::WithCancel(base::Background());
    base::Error err;
    std::string secret;
    // The context is copied into the closure, so the thread has its own, while cancel stays with
    // the test's thread.
    std::jthread prompt([&, ctx = ctx] {
      if (c.hostKey) {
        auto got = manager_->hostKeyPrompt(ctx, "box", rec, q);
        if (!got) err = got.error();
        return;
      }
      auto got = manager_->secretPrompt("box", rec)(ctx, remote::SecretKind::kPassword, "me@box",
                                                    "");
      if (got) secret = *got;
      if (!got) err = got.error();
    });
    auto pending = sink_->Wait("box", pendingState, n + 1);
    ASSERT_TRUE(pending) << sink_->Dump();
    // Taken after the pending status has arrived, so that status is included and anything sent by
    // the end of the prompt would show as a higher count.
    const size_t sent = sink_->Statuses().size();
    if (c.answer) {
      ASSERT_FALSE(
          manager_->ResolveSecret("box", pending->SecretPrompt->PromptID, "hunter2", true));
    } else {
      cancel();
    }
    prompt.join();
    if (c.answer) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(secret, "hunter2");
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(base::Is(err, base::Canceled)) << err.Message();
    }
    EXPECT_EQ(manager_->promptGate->Size(), 0u);
    // Holds for the answered case too: "reconnecting" is not put back by the prompt, and the
    // client's next report is what moves the status on.
    EXPECT_EQ(sink_->Statuses().size(), sent) << sink_->Dump();
    std::lock_guard lock(manager_->mu);
    EXPECT_FALSE(rec->fpAnswer);
    EXPECT_FALSE(rec->secretAnswer);
    EXPECT_EQ(rec->secretPromptID, "");
  }
}

// Once Close has run, the manager starts nothing: a Connect (also one that got the manager
// before Close ran) closes its new client and fails, and both prompts fail at once, even with the
// gate taken.
TEST_F(RemoteConnTest, ClosedManagerRefusesConnectsAndPrompts) {
  WriteUserKnownHosts("");
  // Nothing has to listen on port 1, since the manager refuses before the client is started.
  WriteHosts({{.name = "box", .port = 1, .user = "me"}});
  for (bool closeDuringConnect : {false, true}) {
    SCOPED_TRACE(closeDuringConnect ? "closed during Connect" : "closed before Connect");
    // Each round closes its manager for good, so it makes its own and leaves the fixture's alone.
    // Both report to the same sink, which has to stay empty.
    auto m = std::make_shared<desktopRemoteManager>(sink_);
    std::shared_ptr<remote::Client> made;
    // The function below is stored in the manager itself, so capturing a shared pointer by value
    // would make the manager keep itself alive.
    desktopRemoteManager* raw = m.get();
    // Replaces the way Connect makes its client, which lets the test keep the client and choose
    // the moment of closing.
    m->newClient = [&, raw](remote::Options o) -> base::Result<std::shared_ptr<desktopSSHClient>> {
      auto c = remote::Client::New(std::move(o));
      if (!c) return base::Fail(c.error());
      made = *c;
      // Closes the manager in the middle of Connect, with the client made but not yet handed back.
      // Connect therefore has to look again after this call whether the manager is closed.
      if (closeDuringConnect) raw->Close();
      return newBuiltinSSHClient(std::move(*c));
    };
    if (!closeDuringConnect) m->Close();
    base::Error err = m->Connect("box");
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "remote host manager is closed");
    EXPECT_TRUE(m->Statuses().empty());
    ASSERT_TRUE(made);
    // A client that refuses to start because it is closed shows that Connect closed it instead of
    // leaving it behind.
    EXPECT_EQ(made->Start(base::Background()).Message(), "remote: client closed");

    // A prompt after Close does not queue at the gate (the bound only keeps a regression from
    // hanging the test).
    ASSERT_TRUE(m->promptGate->TrySend(true));
    auto rec = std::make_shared<managedHost>();
    auto [bounded, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
    auto key = m->hostKeyPrompt(bounded, "box", rec, remote::HostKeyQuestion{});
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().Message(), "remote host manager is closed");
    auto secret = m->secretPrompt("box", rec)(bounded, remote::SecretKind::kPassword, "box", "");
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().Message(), "remote host manager is closed");
    cancel();
    // Empties the gate again, undoing the place taken above.
    m->promptGate->TryRecv();
    EXPECT_TRUE(sink_->Statuses().empty()) << sink_->Dump();
  }
}

// ---------------------------------------------------------------------------------------------
// Pure helpers.

TEST(RemoteConnectionErrorTest, CodesFromTheErrorChain) {
  // The typed error sits inside a formatted one, as it would after passing through a dial. Finding
  // the code means searching the chain, since the text alone starts with "dial box".
  const base::Error mismatch =
      base::Errorf("dial box: {}", base::MakeError<remote::HostKeyMismatchError>(
                                       "[127.0.0.1]:2222", "SHA256:new",
                                       std::vector<remote::KnownHostLocation>{
                                           {"/h/.ssh/known_hosts", 3}, {"/k/known_hosts", 1}}));
  struct Case {
    std::string state;
    base::Error err;
    std::optional<RemoteConnectionErrorDetailsView> want;
  };
  // An error of no known kind becomes connection_failed. The last case repeats the mismatch with
  // state "degraded" and expects no details: only a stopped connection gets a code.
  const std::vector<Case> cases = {
      {"stopped", base::NewError("dial box: connection refused"),
       RemoteConnectionErrorDetailsView{.Code = "connection_failed"}},
      {"stopped", mismatch,
       RemoteConnectionErrorDetailsView{
           .Code = "host_key_mismatch",
           .PresentedSHA256 = "SHA256:new",
           .KnownHostRecords = {{"/h/.ssh/known_hosts", 3}, {"/k/known_hosts", 1}}}},
      {"stopped", base::Errorf("ssh: {}", remote::ErrAuthenticationFailed),
       RemoteConnectionErrorDetailsView{.Code = "auth_failed"}},
      {"stopped", base::Errorf("{} for box", remote::ErrHostKeyRejected),
       RemoteConnectionErrorDetailsView{.Code = "host_key_rejected"}},
      {"degraded", mismatch, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err.Message());
    RemoteConnectionStatusView view{.HostID = "box", .State = c.state};
    applyRemoteConnectionError(view, c.err);
    // The text is the complete message with its outer wording, whatever code is found inside it.
    EXPECT_EQ(view.Error, c.err.Message());
    EXPECT_EQ(view.ErrorDetails, c.want);
    // Absent details leave the key out of the JSON, so the window can test for its presence.
    EXPECT_EQ(ToJson(view).contains("errorDetails"), c.want.has_value());
  }
}

TEST(RemoteForwardHelpersTest, BindsViewsAndPeerLabels) {
  // Spaces are trimmed and a bare port gets the loopback host, which keeps a forward local unless
  // the user says otherwise. Text that already has a colon is kept, so ":80" stays without a host.
  EXPECT_EQ(desktopNormalizeBind(" 8080 "), "127.0.0.1:8080");
  EXPECT_EQ(desktopNormalizeBind("0.0.0.0:80"), "0.0.0.0:80");
  EXPECT_EQ(desktopNormalizeBind(":80"), ":80");

  // One entry is up and one has failed. The view's state comes from these fields: Up gives
  // "active", and an entry that is down with an error gives "error" and the error's text.
  std::vector<remote::forward::Entry> entries(2);
  entries[0].Spec.Name = "web";
  entries[0].Up = true;
  entries[0].BoundAddr = "127.0.0.1:8080";
  entries[1].Spec.Name = "db";
  entries[1].LastErr = base::NewError("forward: bind address in use");
  auto views = forwardEntriesToViews("box", entries);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0],
            (RemoteForwardView{.ID = "web", .HostID = "box", .Label = "web", .State = "active"}));
  EXPECT_EQ(views[1], (RemoteForwardView{.ID = "db",
                                         .HostID = "box",
                                         .Label = "db",
                                         .State = "error",
                                         .Error = "forward: bind address in use"}));

  config::RemoteHostEntry entry{.name = "box", .host = "example.com", .user = "dev"};
  // The address that was actually verified is preferred. A blank one, or no fingerprint at all,
  // falls back to the configured user and host, and to the host alone when there is no user.
  EXPECT_EQ(peerLabel(RemoteFingerprintView{.Address = "10.0.0.5:22"}, entry), "10.0.0.5:22");
  EXPECT_EQ(peerLabel(RemoteFingerprintView{.Address = "  "}, entry), "dev@example.com");
  entry.user.clear();
  EXPECT_EQ(peerLabel(std::nullopt, entry), "example.com");
}

}  // namespace
}  // namespace kestovan::desktop

namespace kestovan::desktop {
namespace {

// The bound operations, through the bridge as the window calls them.
class RemoteConnAppTest : public testing::AppTest {
 protected:
  // Arguments are passed as a JSON array and packed with the operation's name into the message
  // that Dispatch expects. The bridge is made on the first call and reused.
  base::Result<std::string> Call(const std::string& op, base::Json args) {
    if (!bridge_) {
      bridge_ = std::make_unique<Bridge>(1);
      bridge_->SetAllowedOrigin("kestovan://app");
      app_->BindOperations(*bridge_);
    }
    base::Json msg = {{"op", op}, {"args", std::move(args)}};
    return bridge_->Dispatch("kestovan://app", base::CompactJson(msg));
  }
  // The bound operations hold a plain pointer to the app, so the bridge is dropped before the base
  // class takes the app down.
  void TearDown() override {
    bridge_.reset();
    AppTest::TearDown();
  }
  std::unique_ptr<Bridge> bridge_;
};

TEST_F(RemoteConnAppTest, FailedConnectIsAlsoSentAsStopped) {
  // An empty host makes Connect fail while it works out the address, so the test needs no server
  // and the failure is returned by the call itself.
  WriteUserConfig("[[remote.hosts]]\nname = \"blank\"\nhost = \"\"\n");
  app_->startup(shell_);
  // Startup sends events of its own. Waiting for the tabs to be restored lets it get that far
  // before the events are cleared.
  ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(
      base::WithTimeout(base::Background(), std::chrono::seconds(10)).first));
  shell_->ClearEvents();

  auto r = Call("ConnectRemoteHost", {"blank"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "remote host \"blank\": empty hostname after resolution");
  // The same message reaches the window twice, as the call's error and in a status event, so a
  // view that only follows events also learns of the failure.
  const base::Json want = {{"hostId", "blank"},
                           {"state", "stopped"},
                           {"error", r.error().Message()},
                           {"errorDetails", {{"code", "connection_failed"}}}};
  auto statusEvents = [&] {
    std::vector<base::Json> out;
    for (const auto& [name, payload] : shell_->Events()) {
      if (name == "remote:status") out.push_back(payload);
    }
    return out;
  };
  // The event need not have arrived when the call returns, so the test waits for it.
  ASSERT_TRUE(eventually([&] { return !statusEvents().empty(); }));
  // An event's payload is the array of its arguments, here the single view. Comparing the whole
  // list also rules out a second status event.
  EXPECT_EQ(statusEvents(), std::vector<base::Json>{base::Json::array({want})});

  r = Call("RemoteConnectionStatuses", base::Json::array());
  ASSERT_TRUE(r) << r.error().Message();
  // The failed attempt leaves no record behind, which is why both confirmations below find nothing
  // to answer.
  EXPECT_EQ(*r, "[]");
  r = Call("ConfirmRemoteHostKey", {"blank", true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no pending host key confirmation for \"blank\"");
  r = Call("ConfirmRemoteSecret", {"blank", "ssh-secret-1", "pw", true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "no pending SSH credential prompt for \"blank\"");
  r = Call("DisconnectRemoteHost", {"blank"});
  // Disconnecting a host that has no connection is not an error.
  EXPECT_TRUE(r) << r.error().Message();
}

}  // namespace
}  // namespace kestovan::desktop
