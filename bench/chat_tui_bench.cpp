// The full-screen chat under load, on a pseudo-terminal.
// BM_ChatKeystrokeEcho: a chat whose transcript holds a resumed conversation of range(0)
// messages runs on the terminal runtime over a pty; each iteration types one character and waits
// for the frame that echoes it, 40 ms after the previous one (a typing pace below the frame
// limit). Reports the latency (manual time; counters p50_ms, p99_ms) and the bytes the frame
// wrote (bytes_per_key).
// BM_ChatEnterToBubble: the same chat; Enter on a typed prompt until the frame shows its bubble
// (latency, and frames_to_bubble: how many frames it took).
// BM_ChatStreamFrame: the chat's update and frame while answers stream at about 2,000 chunks a
// second (33 chunks per 60 Hz frame; an answer of 2,000 chunks, then the next turn) over a
// transcript of 1,000 messages: each iteration queues 33 text events, applies them as the
// runtime would (one update draining the queue) and draws the frame.
// BM_ChatResize: a resumed conversation of range(0) turns; each iteration changes the width
// (100 <-> 120 columns) and draws the frame.
// BM_ChatIdlePss: the built program started on a pty with a fresh session against a local
// model server; once the frame shows, the proportional set size of the process (counter pss_mb).
//   chat_tui_bench [--benchmark_...] (KESTOVAN_CLI_PATH, KESTOVAN_TESTVENDOR_PATH name the
//   programs)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chat_bench.h"
#include "cli/chat_tui.h"
#include "event/event.h"
#include "session/session.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace {

using namespace kestovan;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFrameEnd = "\x1b[?2026l";

std::shared_ptr<session::Session> conversation(int messages) {
  auto sess = std::make_shared<session::Session>();
  for (int i = 0; i < messages; ++i) {
    provider::Message m;
    if (i % 2 == 0) {
      m.Role = "user";
      m.Content = "please look at module " + std::to_string(i) + " and explain what it does";
    } else {
      m.Role = "assistant";
      m.Content = "Module " + std::to_string(i) +
                  " parses the configuration.\n\nIt reads the file, merges the defaults and "
                  "reports every key it does not know. The tests cover the error paths.";
      if (i % 4 == 1) {
        m.ToolCalls = {{.ID = "call_" + std::to_string(i),
                        .Name = "read_file",
                        .Arguments = R"({"path":"src/m)" + std::to_string(i) + R"(.cpp"})"}};
      }
    }
    sess->Add(std::move(m));
  }
  return sess;
}

struct Pty {
  int master = -1;
  int slave = -1;
  bool open(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    return openpty(&master, &slave, nullptr, nullptr, &ws) == 0;
  }
  ~Pty() {
    if (master >= 0) ::close(master);
    if (slave >= 0) ::close(slave);
  }
};

// Reads from fd until the output since the call contains `until` (appended to *out); false after
// the bound.
bool readUntil(int fd, std::string_view until, std::string* out, int timeout_ms = 5000) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  const size_t start = out->size();
  char buf[65536];
  while (out->find(until, start) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
  }
  return true;
}

void drain(int fd) {
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) return;
    if (::read(fd, buf, sizeof buf) <= 0) return;
  }
}

using bench::newBenchChat;
using bench::percentile;

void BM_ChatKeystrokeEcho(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(static_cast<int>(state.range(0))), false);
  if (!chat) return;
  auto& model = chat->model;
  Pty pty;
  if (!pty.open(120, 40)) {
    state.SkipWithError("openpty failed");
    return;
  }
  tui::Program program(*model, {.input_fd = pty.slave, .output_fd = pty.slave});
  std::thread runner([&] { (void)program.Run(); });
  std::string out;
  if (!readUntil(pty.master, "❯", &out, 20000)) {
    state.SkipWithError("the chat frame never showed");
  }
  drain(pty.master);
  std::vector<double> latencies;
  double bytes = 0;
  for (auto _ : state) {
    out.clear();
    // A person types about ten keys a second: the pause lets the frame limit (60 a second) pass,
    // so the latency is the chat's own work, not the wait for the next frame slot.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    const auto t0 = Clock::now();
    if (::write(pty.master, "x", 1) != 1) break;
    if (!readUntil(pty.master, kFrameEnd, &out)) {
      state.SkipWithError("no frame after a keystroke");
      break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    latencies.push_back(secs * 1000);
    bytes += static_cast<double>(out.size());
    if (latencies.size() % 200 == 0) {
      // Keep the composer short: clear it (ctrl+u) and let that frame pass.
      (void)::write(pty.master, "\x15", 1);
      std::string rest;
      (void)readUntil(pty.master, kFrameEnd, &rest);
    }
  }
  program.Kill();
  runner.join();
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["bytes_per_key"] =
      latencies.empty() ? 0 : bytes / static_cast<double>(latencies.size());
}
BENCHMARK(BM_ChatKeystrokeEcho)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// Enter on a typed prompt over a transcript of range(0) messages: the time from the key to the
// frame that shows the user's bubble, and how many frames that took (frames_to_bubble; 1 is the
// target). The turn that starts is cancelled (Esc) before the next prompt.
void BM_ChatEnterToBubble(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(static_cast<int>(state.range(0))), false);
  if (!chat) return;
  Pty pty;
  if (!pty.open(120, 40)) {
    state.SkipWithError("openpty failed");
    return;
  }
  tui::Program program(*chat->model, {.input_fd = pty.slave, .output_fd = pty.slave});
  std::thread runner([&] { (void)program.Run(); });
  std::string out;
  if (!readUntil(pty.master, "❯", &out, 20000)) state.SkipWithError("the chat frame never showed");
  drain(pty.master);
  std::vector<double> latencies;
  double frames = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string prompt = "prompt" + std::to_string(n++);
    out.clear();
    if (::write(pty.master, prompt.data(), prompt.size()) != static_cast<ssize_t>(prompt.size())) {
      break;
    }
    (void)readUntil(pty.master, prompt, &out);
    drain(pty.master);
    out.clear();
    const auto t0 = Clock::now();
    if (::write(pty.master, "\r", 1) != 1) break;
    int seen = 0;
    bool shown = false;
    while (!shown && seen < 20) {
      const size_t from = out.size();
      if (!readUntil(pty.master, kFrameEnd, &out)) break;
      ++seen;
      // The composer is emptied by Enter: the prompt's text in a later frame is its bubble (the
      // marker and the text are styled apart).
      shown = out.find(prompt, from) != std::string::npos;
    }
    if (!shown) {
      state.SkipWithError("no bubble after Enter");
      break;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(secs);
    latencies.push_back(secs * 1000);
    frames += seen;
    // Withdraw the turn. The bench's controller reports to no chat, so the turn's end is
    // delivered here; the chat is idle again once its status line says so.
    (void)::write(pty.master, "\x1b", 1);
    event::Event done;
    done.Kind = event::Kind::TurnDone;
    std::string rest;
    (void)readUntil(pty.master, kFrameEnd, &rest);
    program.Send(cli::agentEventMsg{done});
    (void)readUntil(pty.master, "ready", &rest);
    // The withdrawn prompt came back into the composer: Esc clears it.
    (void)::write(pty.master, "\x1b", 1);
    (void)readUntil(pty.master, kFrameEnd, &rest);
    drain(pty.master);
  }
  program.Kill();
  runner.join();
  state.counters["p50_ms"] = percentile(latencies, 0.50);
  state.counters["p99_ms"] = percentile(latencies, 0.99);
  state.counters["frames_to_bubble"] =
      latencies.empty() ? 0 : frames / static_cast<double>(latencies.size());
}
BENCHMARK(BM_ChatEnterToBubble)
    ->Arg(10000)
    ->Iterations(40)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ChatStreamFrame(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(1000), true);
  if (!chat) return;
  auto& model = chat->model;
  auto& ch = chat->ch;
  event::Event start;
  start.Kind = event::Kind::TurnStarted;
  (void)model->Update(cli::agentEventMsg{start});
  int chunk = 0;
  for (auto _ : state) {
    std::vector<event::Event> batch;
    for (int i = 0; i < 33; ++i, ++chunk) {
      event::Event e;
      e.Kind = event::Kind::Text;
      e.Text = (chunk % 40 == 39) ? "\n\n" : "word" + std::to_string(chunk) + " ";
      batch.push_back(std::move(e));
      if (chunk % 2000 == 1999) {
        // One answer of 2,000 chunks (about 12 KB), then the next turn.
        event::Event message, done, next;
        message.Kind = event::Kind::Message;
        done.Kind = event::Kind::TurnDone;
        next.Kind = event::Kind::TurnStarted;
        batch.push_back(std::move(message));
        batch.push_back(std::move(done));
        batch.push_back(std::move(next));
      }
    }
    auto first = std::move(batch.front());
    for (size_t i = 1; i < batch.size(); ++i) (void)ch->TrySend(std::move(batch[i]));
    (void)model->Update(cli::agentEventMsg{std::move(first)});
    auto frame = model->View();
    benchmark::DoNotOptimize(frame.content.data());
  }
  state.counters["chunks_per_s"] =
      benchmark::Counter(static_cast<double>(chunk), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChatStreamFrame)->Unit(benchmark::kMicrosecond);

void BM_ChatResize(benchmark::State& state) {
  auto chat = newBenchChat(state, conversation(2 * static_cast<int>(state.range(0))), true);
  if (!chat) return;
  auto& model = chat->model;
  bool wide = false;
  for (auto _ : state) {
    (void)model->Update(tui::WindowSizeMsg{wide ? 120 : 100, 40});
    auto frame = model->View();
    benchmark::DoNotOptimize(frame.content.data());
    wide = !wide;
  }
}
BENCHMARK(BM_ChatResize)->Arg(1000)->Unit(benchmark::kMillisecond);

#if defined(KESTOVAN_CLI_PATH) && defined(KESTOVAN_TESTVENDOR_PATH)

// The proportional set size of pid in kB, from /proc/<pid>/smaps_rollup.
long pssKB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long value = 0;
  std::string unit;
  while (in >> key) {
    if (key == "Pss:") {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return -1;
}

void BM_ChatIdlePss(benchmark::State& state) {
  const fs::path home = fs::temp_directory_path() / ("chat-tui-bench-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home / "work");
  // The model server: the scripted vendor with an empty script, never asked (the chat stays idle).
  std::ofstream(home / "script.json") << "{\"/v1/chat/completions\": []}";
  int vendor_out[2];
  if (pipe(vendor_out) != 0) return;
  const pid_t vendor = fork();
  if (vendor == 0) {
    dup2(vendor_out[1], 1);
    execl(KESTOVAN_TESTVENDOR_PATH, KESTOVAN_TESTVENDOR_PATH, (home / "script.json").c_str(),
          nullptr);
    _exit(127);
  }
  ::close(vendor_out[1]);
  std::string port;
  (void)readUntil(vendor_out[0], "\n", &port, 10000);
  while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
  std::ofstream(home / "config.toml")
      << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      << "base_url = \"http://127.0.0.1:" << port << "/v1\"\nmodel = \"m1\"\n"
      << "api_key = \"test-key\"\n";
  for (auto _ : state) {
    int master = -1;
    winsize ws{};
    ws.ws_col = 120;
    ws.ws_row = 40;
    const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      chdir((home / "work").c_str());
      setenv("KESTOVAN_HOME", home.c_str(), 1);
      setenv("HOME", home.c_str(), 1);
      setenv("KESTOVAN_LANG", "en", 1);
      setenv("LANG", "C", 1);
      setenv("KESTOVAN_TELEMETRY", "off", 1);
      setenv("TERM", "xterm-256color", 1);
      execl(KESTOVAN_CLI_PATH, KESTOVAN_CLI_PATH, nullptr);
      _exit(127);
    }
    std::string out;
    if (!readUntil(master, "❯", &out, 20000)) {
      state.SkipWithError("the chat frame never showed");
    } else {
      drain(master);
      state.counters["pss_mb"] = static_cast<double>(pssKB(pid)) / 1024.0;
    }
    kill(pid, SIGTERM);
    drain(master);
    int status = 0;
    waitpid(pid, &status, 0);
    ::close(master);
  }
  kill(vendor, SIGTERM);
  waitpid(vendor, nullptr, 0);
  ::close(vendor_out[0]);
  fs::remove_all(home);
}
BENCHMARK(BM_ChatIdlePss)->Iterations(3)->Unit(benchmark::kMillisecond);

#endif

}  // namespace

BENCHMARK_MAIN();
