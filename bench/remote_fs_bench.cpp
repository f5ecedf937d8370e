// "remote fs get" and "remote fs put" of the built program against OpenSSH on loopback, the
// whole road of the commands: the process start, the configuration, the connection, the SFTP
// transfer into a local file (a temporary sibling renamed over the target) or from one, and the
// close. The bare client's SFTP throughput is in remote_ssh_bench and remote_sftp_bench; this one
// shows what a user meets (target: at least 100 MB/s each way, so that a 1 GiB get fits in the
// commands' 60-second deadline).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace testsupport = kestovan::testsupport;

constexpr size_t kFileBytes = size_t{256} << 20;

// One server, a private home that registers it as "box", and a 256 MiB file on each side.
struct fsBenchWorld {
  fsBenchWorld() : dir("remote-fs-bench-") {
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "user/.ssh");
    std::ofstream(dir / "user/.ssh/known_hosts")
        << sshd.KnownHostsName() << " " << sshd.HostKeyLine() << "\n";
    std::ofstream(dir / "home/config.toml")
        << "[[remote.hosts]]\nname = \"box\"\nhost = \"127.0.0.1\"\nport = " << sshd.Port()
        << "\nuser = \"" << sshd.User() << "\"\nidentity_file = \"" << sshd.ClientKeyPath()
        << "\"\n";
    std::ofstream out(dir / "source.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
  }
  std::vector<std::string> env() const {
    return {"KESTOVAN_HOME=" + (dir / "home"), "HOME=" + (dir / "user"),
            "SSH_AUTH_SOCK=", "KESTOVAN_LANG=en"};
  }
  bool run(benchmark::State& state, const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {KESTOVAN_CLI_PATH, "remote", "fs"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testsupport::RunCommand(argv, env());
    if (result.Status != 0) {
      state.SkipWithError(result.Output.c_str());
      return false;
    }
    return true;
  }

  testsupport::TempDir dir;
  testsupport::Sshd sshd;
};

// Made by the first benchmark that needs it and destroyed (sshd stopped, its folder and the
// large files removed) once the benchmarks have run.
std::unique_ptr<fsBenchWorld>& worldHolder() {
  static std::unique_ptr<fsBenchWorld> w;
  return w;
}

fsBenchWorld& world() {
  std::unique_ptr<fsBenchWorld>& w = worldHolder();
  if (!w) w = std::make_unique<fsBenchWorld>();
  return *w;
}

void BM_FSPut(benchmark::State& state) {
  const fsBenchWorld& w = world();
  for (auto _ : state) {
    if (!w.run(state, {"put", w.dir / "source.bin", "box:" + (w.dir / "uploaded.bin")})) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FSPut)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FSGet(benchmark::State& state) {
  const fsBenchWorld& w = world();
  for (auto _ : state) {
    if (!w.run(state, {"get", "box:" + (w.dir / "source.bin"), w.dir / "fetched.bin"})) return;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
}
BENCHMARK(BM_FSGet)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  worldHolder().reset();
  benchmark::Shutdown();
  return 0;
}
