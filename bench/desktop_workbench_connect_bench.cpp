// The desktop's workbench connect as a user meets it, on loopback: WorkbenchConnectRemote of a
// host whose built-in connection is up, whose provider trust is on record and whose kestovan-cli
// is already provisioned, until the target is "connected" (the system ssh client started through
// a wrapper with the bench's own known_hosts and answered by kestovan-desktop as its ask-pass
// helper, the remote workbench server started, the handshake, the session chosen, subscribed and
// its snapshot committed). Each iteration disconnects first, so every connect is a new SSH
// connection. Target: under 2 s.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/env.h"
#include "config/load_testenv.h"
#include "desktop/app.h"
#include "desktop/fake_shell_test.h"
#include "desktop/remote_app.h"
#include "desktop/workbench.h"
#include "desktop/workbench_ssh.h"
#include "desktop_tab_bench.h"
#include "openssh_testing.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"
#include "testvendor/testvendor.h"

namespace {

using namespace kestovan;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool within(std::chrono::milliseconds limit, const std::function<bool()>& cond) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return cond();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// An App on private folders with "devbox" (the loopback sshd) configured, its built-in connection
// up and its host key confirmed; the first workbench connect trusts the provider and uploads the
// CLI.
struct connectBench {
  connectBench() {
    for (const std::string& d : {home, state, userHome, remoteHome + "/srv/app"}) {
      fs::create_directories(d);
    }
    env.emplace(std::map<std::string, std::string>{{"KESTOVAN_HOME", home},
                                                   {"KESTOVAN_STATE_HOME", state},
                                                   {"HOME", userHome},
                                                   {"LANG", "C.UTF-8"},
                                                   {"SSH_AUTH_SOCK", ""},
                                                   {"PATH", (ssh.Dir() / "bin") + ":/usr/bin:/bin"}});
    user.emplace(userHome);
    desktop::setAskPassHelperPathLookup(
        [] { return base::Result<std::string>(KESTOVAN_DESKTOP_PATH); });
    std::ofstream(home + "/.env") << "WB_VENDOR_KEY=sk-bench\n";
    std::ofstream(home + "/config.toml")
        << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        << "base_url = \"" << vendor.URL() << "/v1\"\nmodel = \"m1\"\n"
        << "api_key_env = \"WB_VENDOR_KEY\"\n\n[[remote.hosts]]\nname = \"devbox\"\n"
        << "host = \"127.0.0.1\"\nport = " << sshd.Port() << "\nuser = \"" << sshd.User()
        << "\"\nidentity_file = \"" << sshd.ClientKeyPath() << "\"\nserve_install = \"upload\"\n";
    app = desktop::NewApp();
    desktopbench::StartApp(*app, shell);
    std::shared_ptr<desktop::desktopRemoteManager> m = app->remoteRT();
    m->localBinary = [] { return std::string(KESTOVAN_CLI_PATH); };
    m->promptTimeout = 60s;
    if (base::Error err = app->ConnectRemoteHost("devbox")) {
      why = err.Message();
      return;
    }
    if (!within(60s, [&] { return hostState() == "pending_hostkey"; })) {
      why = "no host-key prompt: " + hostState();
      return;
    }
    (void)app->ConfirmRemoteHostKey("devbox", true);
    if (!within(60s, [&] { return hostState() == "connected"; })) {
      why = "the built-in connection did not come up: " + hostState();
      return;
    }
    // The first connect asks for the provider trust, answered here, and provisions the CLI.
    std::atomic<bool> done{false};
    base::Error first;
    std::thread asker([&] {
      first = app->WorkbenchConnectRemote("devbox", workspace());
      done = true;
    });
    const bool asked = within(120s, [&] {
      return done || app->WorkbenchPendingProviderTrust().has_value();
    });
    if (asked && !done) (void)app->WorkbenchResolveProviderTrust(true);
    asker.join();
    if (first) why = "first connect: " + first.Message();
  }
  ~connectBench() {
    if (app) app->shutdown(shell);
    shell->End();
    app.reset();
    desktop::setAskPassHelperPathLookup({});
  }

  std::string workspace() const { return remoteHome + "/srv/app"; }
  std::string hostState() {
    for (const auto& s : app->RemoteConnectionStatuses()) {
      if (s.HostID == "devbox") return s.State;
    }
    return "";
  }

  testsupport::TempDir dir{"kestovan-wbconnect-bench-"};
  const std::string home = dir / "home";
  const std::string state = dir / "state";
  const std::string userHome = dir / "userhome";
  const std::string remoteHome = dir / "remote";
  desktop::testing::OpenSSHClientFiles ssh;
  std::optional<base::env::ScopedOverride> env;
  std::optional<config::testenv::FakeUser> user;
  testsupport::Sshd sshd{desktop::testing::WorkbenchHostOptions(remoteHome)};
  testvendor::Vendor vendor;
  std::shared_ptr<desktop::testing::FakeShell> shell =
      std::make_shared<desktop::testing::FakeShell>();
  std::shared_ptr<desktop::App> app;
  std::string why;
};

void BM_WorkbenchConnectToConnected(benchmark::State& state) {
  connectBench b;
  if (!b.why.empty()) return state.SkipWithError(b.why.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (base::Error err = b.app->WorkbenchDisconnectRemote()) {
      return state.SkipWithError(("disconnect: " + err.Message()).c_str());
    }
    state.ResumeTiming();
    if (base::Error err = b.app->WorkbenchConnectRemote("devbox", b.workspace())) {
      return state.SkipWithError(("connect: " + err.Message()).c_str());
    }
    if (!b.app->activeWorkbenchTargetIsRemote()) {
      return state.SkipWithError("the connect returned without the remote target active");
    }
  }
}
BENCHMARK(BM_WorkbenchConnectToConnected)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
