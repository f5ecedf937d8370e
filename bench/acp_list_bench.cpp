// "session/list" of the editor protocol server over a session folder of 10,000 stored sessions
// (each a transcript and its ".acp.json"), from the request written to the answer read, on Serve
// over pipes; and the folder reading alone (listACPMetas). Target: well under a second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "acp/acp.h"
#include "acp/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace {

namespace acp = kestovan::acp;
namespace base = kestovan::base;

// Names the session folder; builds no session.
class listFactory final : public acp::Factory, public acp::SessionDirProvider {
 public:
  // The folder is all that listing needs from the factory. NewSession fails on purpose, so a
  // benchmark that came to need a live session would get an error.
  explicit listFactory(std::string dir) : dir_(std::move(dir)) {}
  base::Result<std::shared_ptr<kestovan::control::Controller>> NewSession(
      const base::Context&, acp::SessionParams) override {
    return base::Fail(base::NewError("not here"));
  }
  std::string SessionDir() override { return dir_; }

 private:
  std::string dir_;
};

// A folder of n stored sessions with the metadata a session has after some turns; its path.
std::string storedSessions(int n) {
  // The process id keeps runs in parallel apart. Callers delete the parent of the returned path,
  // which removes this root together with "sessions".
  const auto root = std::filesystem::temp_directory_path() /
                    ("kestovan-acp-list-bench-" + std::to_string(::getpid()));
  const std::string dir = (root / "sessions").string();
  std::filesystem::create_directories(dir);
  const base::Time start = base::RealClock().Now();
  for (int i = 0; i < n; ++i) {
    // The large base keeps the last group at twelve digits: 0 gives 100000000000 and 9999 gives
    // 100000009999.
    const std::string id = "0b1c2d3e-4f50-4617-8829-" + std::to_string(100000000000 + i);
    acp::acpSessionMeta m;
    m.SessionID = id;
    m.Cwd = "/home/dev/projects/app-" + std::to_string(i % 20);
    m.Model = "acme/m1";
    m.RuntimeProfile = "balanced";
    m.ToolApprovalMode = "ask";
    m.CollaborationMode = "normal";
    m.Title = "fix the flaky integration test of the billing export, number " + std::to_string(i);
    // Later sessions are newer and no two share a time. With n = 10000 the first was created 10000
    // minutes and updated 10000 seconds before start, the last one minute and one second, so no
    // update precedes its creation.
    m.CreatedAt = start - std::chrono::minutes(n - i);
    m.UpdatedAt = start - std::chrono::seconds(n - i);
    // The temporary streams close at the end of their statements, so both files are complete
    // before the folder is used.
    std::ofstream(dir + "/" + id + ".jsonl") << "{\"role\":\"system\",\"content\":\"s\"}\n";
    std::ofstream(dir + "/" + id + ".acp.json") << acp::encodeACPMeta(m);
  }
  return dir;
}

// Creating the sessions and starting the server happen outside the timed loop. An iteration sends
// one request and waits for its answer before the next, so the answers cannot mix.
void BM_SessionListOverServe(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = storedSessions(static_cast<int>(state.range(0)));
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
    state.SkipWithError("pipe");
    return;
  }
  // The thread uses in, out and dir by reference and must be joined before this function returns.
  // Closing the write end after Serve is what lets the final read loop below see the end.
  std::jthread server([&] {
    (void)acp::Serve(base::Background(), in[0], out[1], std::make_shared<listFactory>(dir),
                     "kestovan", "bench");
    ::close(out[1]);
  });
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"session/list","params":{}})"
                              "\n";
  std::string buf;
  char chunk[1 << 16];
  size_t answer_bytes = 0;
  for (auto _ : state) {
    (void)!::write(in[1], request.data(), request.size());
    buf.clear();
    for (;;) {
      const ssize_t n = ::read(out[0], chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      // An answer is one line, so a newline ends it; only the new chunk has to be searched.
      if (std::memchr(chunk, '\n', static_cast<size_t>(n)) != nullptr) break;
    }
    answer_bytes = buf.size();
  }
  ::close(in[1]);
  // Reads away anything still being sent, so the server cannot block on a full pipe while join
  // waits for it.
  while (::read(out[0], chunk, sizeof chunk) > 0) {
  }
  server.join();
  ::close(in[0]);
  ::close(out[0]);
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
  // buf still holds the last answer, as the loop above reads into chunk alone. An empty list or an
  // error would otherwise pass as a very fast result.
  if (buf.find("\"sessions\":[{") == std::string::npos) state.SkipWithError("no sessions listed");
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}
BENCHMARK(BM_SessionListOverServe)->Arg(10000)->Unit(benchmark::kMillisecond);

// Measures the folder reading without pipes or protocol, for comparison with the benchmark above.
// A failed reading shows as 0 in the "listed" counter, which should equal the number of stored
// sessions.
void BM_ListACPMetas(benchmark::State& state) {
  const std::string dir = storedSessions(static_cast<int>(state.range(0)));
  size_t listed = 0;
  for (auto _ : state) {
    auto metas = acp::listACPMetas(dir);
    listed = metas ? metas->size() : 0;
    // Keeps the compiler from dropping the result as unused.
    benchmark::DoNotOptimize(listed);
  }
  state.counters["listed"] = static_cast<double>(listed);
  std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
}
BENCHMARK(BM_ListACPMetas)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
