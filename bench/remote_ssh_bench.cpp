// The supervised SSH client against OpenSSH on loopback: time from New to connected (directly
// and through one jump host), SFTP upload and download through the client (target: 100 MB/s each
// way) and the throughput of a local forward to a loopback echo server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "fileutil/fd.h"
#include "remote/client.h"
#include "remote/forward/forward.h"
#include "remote/forward/tcp_connection_testing.h"
#include "remote/sftpfs/fs.h"
#include "testsupport/sshd.h"
#include "testsupport/temp_dir.h"

namespace {

namespace base = kestovan::base;
namespace remote = kestovan::remote;
namespace testsupport = kestovan::testsupport;
namespace fileutil = kestovan::fileutil;

// Two servers, a private HOME and a host-key policy that trusts what it meets.
struct benchWorld {
  // Members are initialised in declaration order before this body runs, so both sshd fixtures
  // already exist when HOME changes, and policy is non-null when it is filled in.
  benchWorld() : home("ssh-bench-home-") {
    base::env::Set("HOME", home.path());
    base::env::Set("KESTOVAN_HOME", home / "kestovan");
    base::env::Unset("SSH_AUTH_SOCK");
    // Creates the empty file that the policy reads as the system's known hosts, so no key is known
    // from there and the machine's real file plays no part.
    std::ofstream(home / "empty").close();
    policy->SystemKnownHosts = {home / "empty"};
    policy->ManagedPath = home / "known_hosts";
    policy->Prompt = [](const base::Context&, remote::HostKeyQuestion) {
      return base::Result<bool>(true);
    };
  }
  remote::ResolvedHost hostOf(const testsupport::Sshd& sshd, std::string name) const {
    remote::ResolvedHost h;
    h.Name = std::move(name);
    h.HostName = "127.0.0.1";
    h.Port = sshd.Port();
    h.User = sshd.User();
    h.IdentityFiles = {sshd.ClientKeyPath()};
    return h;
  }
  // With jump set, the "jump" entry in ProxyJump and the host of the same name in JumpHosts are
  // filled in together; keep the two names equal. The policy is shared by pointer, so every client
  // built here uses the same one.
  remote::Options options(bool jump) const {
    remote::Options o;
    o.Host = hostOf(target, "target");
    o.Auth.DisableAgent = true;
    o.HostKeys = policy;
    if (jump) {
      o.Host.ProxyJump = {"jump"};
      remote::JumpHostOptions j;
      j.Host = hostOf(jumpHost, "jump");
      j.Auth.DisableAgent = true;
      o.JumpHosts = {j};
    }
    return o;
  }

  testsupport::TempDir home;
  testsupport::Sshd target;
  testsupport::Sshd jumpHost;
  std::shared_ptr<remote::HostKeyPolicy> policy = std::make_shared<remote::HostKeyPolicy>();
};

// Built on the first call and shared by all benchmarks in the process, so the two servers start
// once. The object is never deleted, so its destructor does not run at exit.
benchWorld& world() {
  static benchWorld* w = new benchWorld();
  return *w;
}

// Returns null only after marking the benchmark as skipped with the error, so callers just return
// on null.
std::shared_ptr<remote::Client> connect(benchmark::State& state, bool jump) {
  auto client = remote::Client::New(world().options(jump));
  if (!client) {
    state.SkipWithError(client.error().Message().c_str());
    return nullptr;
  }
  if (auto err = (*client)->Start(base::Background())) {
    state.SkipWithError(err.Message().c_str());
    return nullptr;
  }
  return *client;
}

void BM_DialToConnected(benchmark::State& state) {
  const bool jump = state.range(0) != 0;
  for (auto _ : state) {
    // Building, starting and closing the client are all inside the timed loop, so each iteration
    // pays for a fresh connection.
    auto client = connect(state, jump);
    if (!client) return;
    client->Close();
  }
}
// Registers two runs, reported as jump:0 for the direct connection and jump:1 for the one through
// the jump host.
BENCHMARK(BM_DialToConnected)->Arg(0)->Arg(1)->ArgName("jump")->Unit(benchmark::kMillisecond);

constexpr size_t kFileBytes = 64 << 20;

void BM_SFTPUpload(benchmark::State& state) {
  auto client = connect(state, false);
  if (!client) return;
  auto fs = client->SFTP();
  if (!fs) return state.SkipWithError(fs.error().Message().c_str());
  const std::string path = world().home / "upload.bin";
  std::string block(1 << 20, 'x');
  for (auto _ : state) {
    size_t left = kFileBytes;
    auto n = (*fs)->UploadAtomic(
        base::Background(), path,
        [&](char* buf, size_t cap) -> base::Result<size_t> {
          // Limited by the buffer, the bytes left and the 1 MiB block; once left is 0 the callback
          // returns 0, which ends the upload.
          size_t k = std::min({cap, left, block.size()});
          std::memcpy(buf, block.data(), k);
          left -= k;
          return k;
        },
        0600);
    if (!n) return state.SkipWithError(n.error().Message().c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  client->Close();
}
BENCHMARK(BM_SFTPUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SFTPDownload(benchmark::State& state) {
  auto client = connect(state, false);
  if (!client) return;
  auto fs = client->SFTP();
  if (!fs) return state.SkipWithError(fs.error().Message().c_str());
  const std::string path = world().home / "download.bin";
  {
    // The stream's scope ends before the timing starts, so the complete 64 MiB file is written by
    // then.
    std::ofstream out(path, std::ios::binary);
    std::string block(1 << 20, 'y');
    for (size_t i = 0; i < kFileBytes / block.size(); ++i) out << block;
  }
  for (auto _ : state) {
    int64_t got = 0;
    auto n = (*fs)->Download(base::Background(), path, [&](std::string_view data) {
      got += static_cast<int64_t>(data.size());
      return base::Error();
    });
    if (!n) return state.SkipWithError(n.error().Message().c_str());
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileBytes));
  client->Close();
}
BENCHMARK(BM_SFTPDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LocalForwardThroughput(benchmark::State& state) {
  // Declared before the client, so the echo server is destroyed after it and stays up for as long
  // as the forward may use it.
  kestovan::remote::forward::testing::EchoServer echo;
  auto client = connect(state, false);
  if (!client) return;
  // Port 0 lets the system choose a free port, so the address to dial is known only from the
  // result of Add.
  auto bound = client->Forwards().Add(remote::forward::Spec{
      "bench", remote::forward::Direction::Local, "127.0.0.1:0", echo.Addr()});
  if (!bound) return state.SkipWithError(bound.error().Message().c_str());
  const int port = std::stoi(bound->substr(bound->rfind(':') + 1));
  fileutil::Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // This is the socket call, not the helper above: the helper hides the global name in ordinary
  // lookup, but the sockaddr argument brings ::connect in through argument-dependent lookup.
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return state.SkipWithError("connect to the forward");
  }
  constexpr size_t kChunk = 4 << 20;
  std::string block(kChunk, 'z');
  std::vector<char> buf(1 << 16);
  for (auto _ : state) {
    // The writer runs beside the reader so neither direction's buffers fill up.
    std::jthread writer([&] { fileutil::WriteAll(fd.get(), block); });
    size_t got = 0;
    // A TCP read may return any part of the stream, so it loops until the whole 4 MiB is back,
    // which takes at least 64 reads of the 64 KiB buffer. The jthread then joins at the end of the
    // iteration, before the next one writes.
    while (got < kChunk) {
      ssize_t n = read(fd.get(), buf.data(), buf.size());
      if (n <= 0) return state.SkipWithError("forward closed");
      got += static_cast<size_t>(n);
    }
  }
  // Counts each chunk once, although its bytes cross the forward twice, out and back.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
  fd.Reset();
  client->Close();
}
BENCHMARK(BM_LocalForwardThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
