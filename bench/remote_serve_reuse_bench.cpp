// Adopting a running remote serve through the supervised SSH client against OpenSSH on loopback:
// EnsureServe of a workspace whose recorded serve (a stand-in process named like it) is alive.
// Target: at most 4 SSH round trips (the home's real path, the state file, one shell command, the
// token file) and under 100 ms a call. The "commands" counter is the shell commands per call.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>  // the complete base::Json that ToJson returns
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/json.h"
#include "proc/command.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/bootstrap/bootstrap_testing.h"
#include "remote/client.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace bootstrap = kestovan::remote::bootstrap;
namespace remote = kestovan::remote;
namespace testsupport = kestovan::testsupport;

// The client's connection, counting the shell commands it runs.
class countingConn final : public bootstrap::Conn {
 public:
  explicit countingConn(std::shared_ptr<remote::Client> client) : inner_(std::move(client)) {}
  base::Result<std::shared_ptr<kestovan::remote::sftpfs::FS>> SFTP() override {
    return inner_.SFTP();
  }
  base::Result<bootstrap::ExecResult> Exec(const base::Context& ctx,
                                           const std::string& cmd) override {
    commands.fetch_add(1);
    return inner_.Exec(ctx, cmd);
  }
  std::atomic<int64_t> commands{0};

 private:
  bootstrap::ClientConn inner_;
};

// A remote home whose workspace records a live stand-in serve, and sshd serving that home.
struct reuseWorld {
  reuseWorld()
      : local("serve-bench-local-"),
        home("serve-bench-home-"),
        sshd(testsupport::SshdOptions{.ForceHome = home.path(),
                                      .ForceEnv = {"PATH=/usr/bin:/bin", "LANG=C"}}) {
    base::env::Unset("SSH_AUTH_SOCK");
    paths = bootstrap::pathsFor(home.path(), home.path());
    std::filesystem::create_directories(paths.Dir);
    serve = std::make_unique<kestovan::proc::Command>(
        base::Background(), "/bin/sh",
        std::vector<std::string>{"-c", "sleep 3600; :", "kestovan", "serve", paths.TokenFile,
                                 paths.PortFile});
    if (base::Error err = serve->Start()) failure = err.Message();
    const bootstrap::ServeState state{.PID = serve->Pid(),
                                      .Addr = "127.0.0.1:4242",
                                      .Workspace = home.path(),
                                      .TokenFile = paths.TokenFile,
                                      .LogFile = paths.LogFile};
    std::ofstream(paths.StateJSON) << base::IndentJson(bootstrap::ToJson(state));
    std::ofstream(paths.TokenFile) << std::string(64, 'a') << "\n";
  }
  ~reuseWorld() {
    if (serve->Proc()) serve->Proc()->SignalGroup(SIGKILL);
    (void)serve->Wait();
  }

  std::shared_ptr<remote::Client> connect() {
    return remote::bootstrap::bootstraptest::StartClient(sshd, local.path());
  }

  testsupport::TempDir local;
  testsupport::TempDir home;
  testsupport::Sshd sshd;
  bootstrap::StatePaths paths;
  std::unique_ptr<kestovan::proc::Command> serve;
  std::string failure;
};

void BM_ReuseRunningServe(benchmark::State& state) {
  reuseWorld world;
  if (!world.failure.empty()) return state.SkipWithError(world.failure.c_str());
  auto client = world.connect();
  if (!client) return state.SkipWithError("the client did not connect");
  countingConn conn(client);
  const bootstrap::Options options{.Workspace = "~"};
  // The file layer is made once per connection: its start is not part of a call.
  if (auto fs = conn.SFTP(); !fs) return state.SkipWithError(fs.error().Message().c_str());
  for (auto _ : state) {
    auto r = bootstrap::EnsureServe(base::Background(), conn, options);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    if (!r->Reused) return state.SkipWithError("the recorded serve was not adopted");
  }
  state.counters["commands"] = benchmark::Counter(static_cast<double>(conn.commands.load()),
                                                  benchmark::Counter::kAvgIterations);
  client->Close();
}
BENCHMARK(BM_ReuseRunningServe)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
