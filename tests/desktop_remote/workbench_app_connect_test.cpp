// The desktop's workbench connect as the window drives it, all real: an App started on a private
// home, state and configuration, the scripted vendor as its model provider, the remote-host
// manager's built-in connection to an OpenSSH server of the test's own on 127.0.0.1 (host key
// confirmed in the window), the built kestovan-cli uploaded by provisioning, the system ssh
// client (through the test's wrapper, with an empty known_hosts) answered by the built
// kestovan-desktop as its ask-pass helper, and the provider trust answered from another thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/load_testenv.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/remote_app.h"
#include "desktop/tab.h"
#include "desktop/workbench.h"
#include "desktop/workbench_ssh.h"
#include "openssh_testing.h"
#include "remote/workbench/trust/trust.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::desktop {
namespace {

namespace fs = std::filesystem;
using base::Json;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 90s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A call of WorkbenchConnectRemote on a task of its own.
class pendingConnect {
 public:
  pendingConnect(App& app, std::string host, std::string workspace)
      : task_([this, &app, host, workspace] {
          err_ = app.WorkbenchConnectRemote(host, workspace);
          done_ = true;
        }) {}
  ~pendingConnect() {
    if (task_.joinable()) task_.join();
  }
  bool done() const { return done_; }
  // The result, waiting up to three minutes (a never-ending call fails the test).
  std::optional<base::Error> result() {
    if (!eventually([&] { return done_.load(); }, 180s)) return std::nullopt;
    task_.join();
    return err_;
  }

 private:
  std::atomic<bool> done_{false};
  base::Error err_;
  std::thread task_;
};

class WorkbenchAppConnect : public config::testenv::LoadEnvTest {
 protected:
  void SetUp() override {
    LoadEnvTest::SetUp();
    // The private folders, with the test's ssh wrapper first on PATH (the override above holds
    // only the folders).
    env_.reset();
    env_.emplace(
        std::map<std::string, std::string>{{"KESTOVAN_HOME", home_},
                                           {"KESTOVAN_STATE_HOME", state_},
                                           {"HOME", user_home_},
                                           {"LANG", "C.UTF-8"},
                                           {"SSH_AUTH_SOCK", ""},
                                           {"PATH", (ssh_.Dir() / "bin") + ":/usr/bin:/bin"}});
    setAskPassHelperPathLookup([] { return base::Result<std::string>(KESTOVAN_DESKTOP_PATH); });
    fs::create_directories(workspace_);
    Write(home_ + "/.env", "WB_VENDOR_KEY=sk-desktop-test\n");
    Write(UserFile(),
          "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\n"
          "kind = \"openai\"\nbase_url = \"" +
              vendor_.URL() +
              "/v1\"\nmodel = \"m1\"\napi_key_env = \"WB_VENDOR_KEY\"\n\n"
              "[[remote.hosts]]\nname = \"devbox\"\nhost = \"127.0.0.1\"\nport = " +
              std::to_string(sshd_.Port()) + "\nuser = \"" + sshd_.User() +
              "\"\nidentity_file = \"" + sshd_.ClientKeyPath() +
              "\"\nserve_install = \"upload\"\n");
    app_ = NewApp();
    app_->startup(shell_);
    ASSERT_TRUE(app_->tabsRestoredSignal()->Wait(base::WithTimeout(base::Background(), 60s).first));
    std::shared_ptr<desktopRemoteManager> m = app_->remoteRT();
    m->localBinary = [] { return std::string(KESTOVAN_CLI_PATH); };
    m->promptTimeout = 60s;
  }
  void TearDown() override {
    if (app_) app_->shutdown(shell_);
    shell_->End();
    app_.reset();
    setAskPassHelperPathLookup({});
    LoadEnvTest::TearDown();
  }

  // The built-in connection to the host, its key confirmed as the window would.
  void ConnectHost() {
    ASSERT_FALSE(app_->ConnectRemoteHost("devbox"));
    ASSERT_TRUE(eventually([&] { return hostState() == "pending_hostkey"; })) << hostState();
    ASSERT_FALSE(app_->ConfirmRemoteHostKey("devbox", true));
    ASSERT_TRUE(eventually([&] { return hostState() == "connected"; })) << hostState();
  }
  std::string hostState() {
    for (const auto& s : app_->RemoteConnectionStatuses()) {
      if (s.HostID == "devbox") return s.State;
    }
    return "";
  }

  std::vector<std::pair<std::string, Json>> events(std::string_view prefix = "") {
    std::vector<std::pair<std::string, Json>> out;
    for (auto& [name, payload] : shell_->Events()) {
      // Events carry their arguments as an array: the first one.
      if (name.starts_with(prefix)) {
        out.emplace_back(name, payload.is_array() && !payload.empty() ? payload[0] : payload);
      }
    }
    return out;
  }
  std::vector<Json> targetEvents() {
    std::vector<Json> out;
    for (auto& [name, payload] : events("remote:workbench-target")) out.push_back(payload);
    return out;
  }
  bool trustAsked(size_t n = 1) { return events("remote:provider-trust").size() >= n; }

  std::string trustFile() const {
    return state_ + "/" + std::string(remote::workbench::trust::kFileName);
  }
  // The mirror's transcript of the session and the host's own, once both exist.
  std::optional<fs::path> find(const fs::path& root, const std::string& sessionID) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "session.jsonl" &&
          it->path().parent_path().filename() == sessionID) {
        return it->path();
      }
    }
    return std::nullopt;
  }

  // The host's transcript of its one session: the ".jsonl" file of its session folder.
  std::optional<fs::path> hostTranscript() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(remoteHome_) / "state/sessions", ec)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.ends_with(".jsonl") && !name.ends_with(".events.jsonl")) {
        return e.path();
      }
    }
    return std::nullopt;
  }
  // The files under root whose path names the session (for failure messages).
  static std::string listing(const fs::path& root, const std::string& sessionID) {
    std::string out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().string().find(sessionID) != std::string::npos) {
        out += it->path().string() + "\n";
      }
    }
    return out;
  }

  testing::OpenSSHClientFiles ssh_;
  testsupport::TempDir remote_{"kestovan-wbapp-"};
  const std::string remoteHome_ = remote_ / "home";
  const std::string workspace_ = remoteHome_ + "/srv/app";
  testsupport::Sshd sshd_{testing::WorkbenchHostOptions(remoteHome_)};
  testvendor::Vendor vendor_;
  std::shared_ptr<testing::FakeShell> shell_ = std::make_shared<testing::FakeShell>();
  std::shared_ptr<App> app_;
};

TEST_F(WorkbenchAppConnect, TrustThenConnectedThenATurnThenLocalAndBack) {
  for (int i = 0; i < 4; ++i) {
    vendor_.Enqueue(testvendor::kChatPath,
                    testvendor::ChatStream().Text("Hello from the vendor.").Finish("stop").Done());
  }
  ConnectHost();
  shell_->ClearEvents();

  pendingConnect first(*app_, "devbox", workspace_);
  ASSERT_TRUE(eventually([&] { return trustAsked() || first.done(); }));
  ASSERT_FALSE(first.done()) << first.result()->Message();
  const Json prompt = events("remote:provider-trust").front().second;
  EXPECT_EQ(prompt["hostId"], "devbox") << prompt.dump();
  EXPECT_EQ(prompt["warning"], std::string(kProviderTrustWarning));
  EXPECT_EQ(prompt["providerRefs"], Json::array({"local/m1"})) << prompt.dump();
  EXPECT_EQ(prompt["workspace"], workspace_);
  EXPECT_TRUE(prompt.value("fingerprint", "").starts_with("SHA256:")) << prompt.dump();

  // A second connect meanwhile waits for the first (and then finds it connected).
  pendingConnect second(*app_, "devbox", workspace_);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second.done());
  ASSERT_FALSE(app_->WorkbenchResolveProviderTrust(true));
  std::optional<base::Error> err = first.result();
  ASSERT_TRUE(err);
  ASSERT_FALSE(*err) << err->Message() << "\n" << sshd_.Output();
  err = second.result();
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err) << err->Message();

  // The approval is on disk for this host key.
  const Json stored = Json::parse(readFile(trustFile()), nullptr, false);
  ASSERT_FALSE(stored.is_discarded()) << readFile(trustFile());
  EXPECT_NE(stored.dump().find("\"devbox\""), std::string::npos) << stored.dump();
  EXPECT_NE(stored.dump().find(prompt["fingerprint"].get<std::string>()), std::string::npos);
  EXPECT_NE(stored.dump().find("local/m1"), std::string::npos);

  // connecting (the local target still active), connected, and the ready signals of the tab.
  workbenchKernel& k = app_->workbench();
  std::string tab;
  {
    std::lock_guard lock(k.mu);
    tab = k.remoteTabID;
  }
  ASSERT_FALSE(tab.empty());
  ASSERT_TRUE(eventually([&] { return targetEvents().size() >= 2; }));
  const std::vector<Json> targets = targetEvents();
  EXPECT_EQ(targets[0]["state"], "connecting");
  EXPECT_EQ(targets[0]["kind"], "local");
  EXPECT_EQ(targets[1]["state"], "connected");
  EXPECT_EQ(targets[1]["kind"], "ssh");
  EXPECT_EQ(targets[1]["hostId"], "devbox");
  EXPECT_EQ(targets[1]["workspace"], workspace_);
  EXPECT_TRUE(eventually([&] {
    for (auto& [name, payload] : events()) {
      if (name == "runtime:rebuilt") return true;
    }
    return false;
  }));
  EXPECT_FALSE(events("agent:ready").empty());
  EXPECT_TRUE(app_->activeWorkbenchTargetIsRemote());

  // A turn on the remote session, answered by the vendor through the desktop's broker.
  ASSERT_FALSE(app_->SubmitToTab(tab, "say hello"));
  const auto replied = [&] {
    for (auto& [name, payload] : events("agent:event")) {
      if (payload.value("tabId", "") == tab &&
          payload.dump().find("Hello from the vendor.") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(eventually(replied)) << events("agent:event").size() << " agent events";
  ASSERT_FALSE(vendor_.Requests(testvendor::kChatPath).empty());
  ASSERT_TRUE(eventually([&] {
    for (auto& [name, payload] : events("agent:event")) {
      if (payload.value("tabId", "") == tab && payload.value("kind", "") == "turn_done")
        return true;
    }
    return false;
  }));

  // Saved-session management stays local-only while the remote target is active.
  const base::Error del = app_->DeleteSession(state_ + "/sessions/whatever");
  ASSERT_TRUE(del);
  EXPECT_EQ(del.Message(),
            "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1");

  // Back to local: the client stays; the same host and workspace bring it back without a new
  // connection.
  std::shared_ptr<wbclient::Client> client;
  {
    std::lock_guard lock(k.mu);
    client = k.remote;
  }
  const uint64_t gen = k.targets.Remote()->Generation;
  app_->WorkbenchSwitchLocal();
  EXPECT_FALSE(app_->activeWorkbenchTargetIsRemote());
  {
    std::lock_guard lock(k.mu);
    EXPECT_EQ(k.remote, client);
  }
  ASSERT_TRUE(eventually([&] {
    const std::vector<Json> t = targetEvents();
    return !t.empty() && t.back()["kind"] == "local";
  }));
  shell_->ClearEvents();
  ASSERT_FALSE(app_->WorkbenchConnectRemote(" devbox ", workspace_));
  EXPECT_TRUE(app_->activeWorkbenchTargetIsRemote());
  {
    std::lock_guard lock(k.mu);
    EXPECT_EQ(k.remote, client);
  }
  EXPECT_EQ(k.targets.Remote()->Generation, gen);
  ASSERT_TRUE(eventually([&] { return !targetEvents().empty(); }));
  const std::vector<Json> again = targetEvents();
  ASSERT_EQ(again.size(), 1u) << again.back().dump();
  EXPECT_EQ(again[0]["state"], "connected");
  EXPECT_FALSE(trustAsked());

  // The local mirror of the transcript follows the host's (last: the rest of the road is
  // checked even when it does not).
  std::string sessionID;
  {
    std::lock_guard lock(k.mu);
    sessionID = k.snapshot->Target.SessionID;
  }
  ASSERT_FALSE(sessionID.empty());
  const fs::path mirrors = fs::path(state_) / "remote-mirrors";
  EXPECT_TRUE(eventually([&] {
    auto mine = find(mirrors, sessionID);
    auto theirs = hostTranscript();
    return mine && theirs && readFile(*mine) == readFile(*theirs) && !readFile(*mine).empty();
  })) << "mirror of "
      << sessionID << "\n"
      << listing(mirrors, sessionID) << "host transcript: " << hostTranscript().value_or("none")
      << "\nexternalized: " << [&] {
           std::lock_guard lock(k.mu);
           return Json::parse(k.snapshot->MarshalJSON().value_or("{}"), nullptr, false)
               .value("externalized", Json())
               .dump();
         }();
  if (auto mine = find(mirrors, sessionID)) {
    const fs::path rel = fs::relative(*mine, mirrors);
    auto part = rel.begin();
    EXPECT_EQ(part->string().size(), 16u) << rel;
    EXPECT_EQ((++part)->string().size(), 16u) << rel;
    EXPECT_EQ((++part)->string(), "sessions") << rel;
  }
}

TEST_F(WorkbenchAppConnect, DeclinedTrustThenACorruptTrustFile) {
  ConnectHost();
  shell_->ClearEvents();
  {
    pendingConnect c(*app_, "devbox", workspace_);
    ASSERT_TRUE(eventually([&] { return trustAsked() || c.done(); }));
    ASSERT_FALSE(app_->WorkbenchResolveProviderTrust(false));
    std::optional<base::Error> err = c.result();
    ASSERT_TRUE(err);
    ASSERT_TRUE(*err);
    EXPECT_EQ(err->Message(), "provider trust declined for host \"devbox\"");
  }
  ASSERT_TRUE(eventually([&] { return targetEvents().size() >= 2; }));
  std::vector<Json> targets = targetEvents();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1]["state"], "disconnected");
  EXPECT_EQ(targets[1]["error"], "provider trust declined for host \"devbox\"");
  EXPECT_FALSE(app_->workbench().targets.Connecting());
  EXPECT_FALSE(fs::exists(trustFile()) &&
               readFile(trustFile()).find("local/m1") != std::string::npos);

  // A trust file that does not read fails the connect and is left exactly as it was.
  const std::string corrupt = "{\"records\": [ this is not JSON";
  Write(trustFile(), corrupt);
  shell_->ClearEvents();
  pendingConnect c(*app_, "devbox", workspace_);
  std::optional<base::Error> err = c.result();
  ASSERT_TRUE(err);
  ASSERT_TRUE(*err);
  EXPECT_FALSE(trustAsked());
  EXPECT_EQ(readFile(trustFile()), corrupt);
  ASSERT_TRUE(eventually([&] { return targetEvents().size() >= 2; }));
  targets = targetEvents();
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[1]["error"], err->Message());
  EXPECT_FALSE(app_->activeWorkbenchTargetIsRemote());
}

}  // namespace
}  // namespace kestovan::desktop
