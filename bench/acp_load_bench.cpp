// "session/load" of a long stored session on the editor protocol server: from the moment the
// session's controller is built to the answer, which follows the whole replay (the transcript
// read, handed to the controller, the metadata written and every message sent as updates).
// Target: well under a second for 5,000 messages with 8,000-byte tool results.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "acp/acp.h"
#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "control/controller.h"
#include "provider/openai/openai.h"
#include "session/session.h"
#include "session_transcripts.h"
#include "tool/registry.h"

namespace {

namespace acp = kestovan::acp;
namespace base = kestovan::base;
using Clock = std::chrono::steady_clock;

// Controllers over a provider that is never asked; records when each build is done.
class benchFactory final : public acp::Factory, public acp::SessionDirProvider {
 public:
  explicit benchFactory(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::shared_ptr<kestovan::control::Controller>> NewSession(
      const base::Context&, acp::SessionParams params) override {
    kestovan::provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = "http://127.0.0.1:9/v1";
    cfg.Model = "m1";
    auto prov = kestovan::provider::openai::New(cfg);
    if (!prov) return base::Fail(prov.error());
    auto ag = kestovan::agent::New(*prov, kestovan::tool::NewRegistry(),
                                   std::make_shared<kestovan::session::Session>(), params.Sink,
                                   kestovan::agent::Options{});
    kestovan::control::Parts p;
    p.Runner = ag;
    p.Executor = ag;
    p.Sink = params.Sink;
    p.SessionDir = dir_;
    p.WorkspaceRoot = params.Cwd;
    auto ctl = kestovan::control::New(std::move(p));
    built = Clock::now();
    return ctl;
  }
  std::string SessionDir() override { return dir_; }

  std::atomic<Clock::time_point> built{};

 private:
  std::string dir_;
};

void BM_LoadLongSession(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const auto root = std::filesystem::temp_directory_path() /
                    ("kestovan-acp-load-bench-" + std::to_string(::getpid()));
  const std::string dir = (root / "sessions").string();
  std::filesystem::create_directories(dir);
  std::filesystem::create_directories(root / "ws");
  std::ofstream(dir + "/long.jsonl")
      << kestovan::bench::SessionTranscript(0, static_cast<int>(state.range(0)), 8000);
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"session/load","params":)"
                              R"({"sessionId":"long","cwd":")" +
                              (root / "ws").string() + "\"}}\n";
  for (auto _ : state) {
    auto factory = std::make_shared<benchFactory>(dir);
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("pipe");
      break;
    }
    std::jthread server([&] {
      (void)acp::Serve(base::Background(), in[0], out[1], factory, "kestovan", "bench");
      ::close(out[1]);
    });
    (void)!::write(in[1], request.data(), request.size());
    // Reads every line until the answer (the one line that is not an update).
    std::string buf;
    char chunk[1 << 16];
    bool answered = false;
    while (!answered) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (buf.compare(start, 40, R"({"jsonrpc":"2.0","method":"session/upda)") != 0) {
          answered = true;
        }
      }
      buf.erase(0, start);
    }
    const auto done = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(done - factory->built.load()).count());
    ::close(in[1]);
    // Drains what follows the answer until the server ends.
    while (::read(out[0], chunk, sizeof chunk) > 0) {
    }
    server.join();
    ::close(in[0]);
    ::close(out[0]);
    if (!answered) {
      state.SkipWithError("no answer to session/load");
      break;
    }
    // The next round opens the stored session again, not a live one.
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_LoadLongSession)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
