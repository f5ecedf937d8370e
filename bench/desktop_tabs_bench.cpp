// The desktop's tabs in the real window (GTK shell, WebKit web view, bundled front end) under Xvfb
// with openbox. Each measurement runs in a child process of its own (this program started again
// with a role), since GTK and the App are made once per process.
//
// BM_DesktopStartToAgentReady: exec to the active tab's "agent:ready" (target: under 2 s). The
// child is the desktop's own entry (RunDesktop with the GTK shell and the bundled front end) whose
// shell context is observed on its way to the App: it reports when the App emits "agent:ready"
// for the active tab once that tab is ready, and when the page subscribed to events (DOM ready),
// since the page has the event only after both. The private home names a scripted model server
// on 127.0.0.1 as the only provider and configures no MCP server; the first start makes the
// "Global" tab, later ones restore it.
//
// BM_DesktopFourTabsFrames: four tabs' sinks bound to an App each emit 500 events/s (a turn's mix
// of reasoning, text and tool events) into the real GTK shell for 10 s
// (KESTOVAN_BENCH_FRAMES_SECONDS changes it) while the page renders the active tab's transcript.
// The GTK thread's busy time is read from the main context's poll function (everything between
// two polls is dispatch): the longest dispatch, and per 16.67 ms frame slot the busy time, mean
// and worst (target: under 16 ms a frame); a 16 ms timeout's worst lateness as a second probe.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/entry.h"
#include "desktop/frontend/bundle.h"
#include "desktop/gtkshell/gtk_shell.h"
#include "desktop/shell.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop_bench.h"
#include "event/event.h"
#include "testsupport/child.h"
#include "testsupport/spawn.h"
#include "testsupport/xvfb.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;
using Clock = std::chrono::steady_clock;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// One line on standard output, for the parent.
void report(const std::string& line) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// The shell as the App sees it: every call goes to the real one; emits are shown to onEmit first.
class observedShell final : public desktop::Shell {
 public:
  using EmitHook = std::function<void(const std::string&, const base::Json&)>;
  observedShell(desktop::ShellContext inner, EmitHook onEmit)
      : inner_(std::move(inner)), onEmit_(std::move(onEmit)) {}

  base::Context Context() const override { return inner_->Context(); }
  void Show() override { inner_->Show(); }
  void Hide() override { inner_->Hide(); }
  void Minimise() override { inner_->Minimise(); }
  void Unminimise() override { inner_->Unminimise(); }
  void Maximise() override { inner_->Maximise(); }
  void ToggleMaximise() override { inner_->ToggleMaximise(); }
  bool IsMaximised() override { return inner_->IsMaximised(); }
  void Centre() override { inner_->Centre(); }
  void SetPosition(int x, int y) override { inner_->SetPosition(x, y); }
  base::Result<std::vector<desktop::Screen>> Screens() override { return inner_->Screens(); }
  base::Result<std::string> MessageDialog(const desktop::DialogOptions& options) override {
    return inner_->MessageDialog(options);
  }
  base::Result<bool> ConfirmDialog(const desktop::ConfirmDialogOptions& options) override {
    return inner_->ConfirmDialog(options);
  }
  base::Result<std::string> FolderDialog(const desktop::FolderDialogOptions& options) override {
    return inner_->FolderDialog(options);
  }
  void Quit() override { inner_->Quit(); }
  void Emit(std::string name, base::Json payload) override {
    onEmit_(name, payload);
    inner_->Emit(std::move(name), std::move(payload));
  }

 private:
  desktop::ShellContext inner_;
  EmitHook onEmit_;
};

// ---- the start-up child ----

// Whether id is the App's active tab and has its controller.
bool activeAndReady(desktop::App& app, const std::string& id) {
  std::unique_lock lock(app.mu);
  const auto it = app.tabs.find(id);
  return it != app.tabs.end() && app.activeTabID == id && it->second->Ready && it->second->Ctrl;
}

int startupChild() {
  const desktop::ShellRunner runner = [](desktop::ShellOptions options) {
    std::shared_ptr<desktop::App> app = options.app;
    // Made by the first hook (the start-up hook, on the GTK thread) and read by the later ones.
    auto observed = std::make_shared<desktop::ShellContext>();
    auto once = std::make_shared<std::once_flag>();
    const auto wrap = [app, observed, once](desktop::ShellContext ctx) {
      std::call_once(*once, [&] {
        *observed = std::make_shared<observedShell>(
            ctx, [app](const std::string& name, const base::Json& payload) {
              if (name != "agent:ready" || !payload.is_array() || payload.size() != 1) return;
              const std::string id = payload[0].is_string() ? payload[0].get<std::string>() : "";
              if (activeAndReady(*app, id)) report("ready " + std::to_string(nowNs()));
            });
      });
      return *observed;
    };
    auto startup = std::move(options.onStartup);
    auto domReady = std::move(options.onDomReady);
    auto beforeClose = std::move(options.onBeforeClose);
    auto shutdown = std::move(options.onShutdown);
    options.onStartup = [startup, wrap](desktop::ShellContext ctx) { startup(wrap(ctx)); };
    options.onDomReady = [domReady, wrap](desktop::ShellContext ctx) {
      report("page " + std::to_string(nowNs()));
      domReady(wrap(ctx));
    };
    options.onBeforeClose = [beforeClose, wrap](desktop::ShellContext ctx) {
      return beforeClose(wrap(ctx));
    };
    options.onShutdown = [shutdown, wrap](desktop::ShellContext ctx) { shutdown(wrap(ctx)); };
    return desktop::RunGtkShell(std::move(options));
  };
  return desktop::RunDesktop({}, runner, desktop::BundleAssetHandler());
}

// ---- the frames child ----

// The GTK thread's dispatch intervals: from one poll's return to the next poll.
struct busySpan {
  int64_t from, to;
};
std::atomic<bool> measuring{false};
int64_t lastPollReturn = 0;      // the GTK thread's alone
std::vector<busySpan> spans;     // the GTK thread's alone
int64_t worstTimerLateness = 0;  // the GTK thread's alone
int64_t timerDue = 0;

gint timedPoll(GPollFD* fds, guint n, gint timeout) {
  const int64_t enter = nowNs();
  if (measuring.load(std::memory_order_relaxed) && lastPollReturn != 0) {
    spans.push_back({lastPollReturn, enter});
  }
  const gint r = g_poll(fds, n, timeout);
  lastPollReturn = nowNs();
  return r;
}

constexpr int kTimerMs = 16;

gboolean timerProbe(gpointer) {
  const int64_t now = nowNs();
  if (measuring.load(std::memory_order_relaxed) && timerDue != 0) {
    worstTimerLateness = std::max(worstTimerLateness, now - timerDue);
  }
  timerDue = now + int64_t{kTimerMs} * 1'000'000;
  return G_SOURCE_CONTINUE;
}

constexpr int kTabs = 4;
constexpr int kRate = 500;  // events per second and tab
constexpr int64_t kFrameNs = 16'666'667;

// Busy time per frame slot between from and to, every span cut at the slot boundaries.
std::vector<int64_t> busyPerFrame(int64_t from, int64_t to) {
  std::vector<int64_t> frames(static_cast<size_t>((to - from) / kFrameNs + 1), 0);
  for (const busySpan& s : spans) {
    for (int64_t a = std::max(s.from, from); a < std::min(s.to, to);) {
      const int64_t slot = (a - from) / kFrameNs;
      const int64_t end = std::min(std::min(s.to, to), from + (slot + 1) * kFrameNs);
      frames[static_cast<size_t>(slot)] += end - a;
      a = end;
    }
  }
  return frames;
}

int framesChild(int seconds) {
  g_main_context_set_poll_func(nullptr, timedPoll);
  std::shared_ptr<desktop::App> app = desktop::NewApp();
  auto bridge = std::make_shared<desktop::Bridge>();
  app->BindOperations(*bridge);
  bridge->SetAllowedOrigin("kestovan://app");

  // Counted by the shell the sinks emit into (their drain tasks may outlive this frame).
  auto emitted = std::make_shared<std::atomic<uint64_t>>(0);
  std::vector<std::shared_ptr<desktop::WorkspaceTab>> tabs;
  std::jthread driver;
  int64_t from = 0, to = 0;

  desktop::ShellOptions options;
  options.title = "Kestovan";
  options.programName = "Kestovan";
  options.startHidden = false;
  options.bridge = bridge;
  options.app = app;
  options.assets = desktop::BundleAssetHandler();
  // The tabs are registered before the page loads, so its first listing has them.
  options.onStartup = [&](desktop::ShellContext ctx) {
    g_timeout_add(kTimerMs, timerProbe, nullptr);
    auto shell = std::make_shared<observedShell>(
        ctx, [emitted](const std::string&, const base::Json&) { emitted->fetch_add(1); });
    std::unique_lock lock(app->mu);
    for (int t = 0; t < kTabs; ++t) {
      auto tab = std::make_shared<desktop::WorkspaceTab>("tab_bench_" + std::to_string(t));
      tab->TopicTitle = "Tab " + std::to_string(t + 1);
      tab->sink = std::make_shared<desktop::tabEventSink>(tab->ID, app.get(), shell);
      app->tabs[tab->ID] = tab;
      app->tabOrder.push_back(tab->ID);
      tabs.push_back(tab);
    }
    app->activeTabID = tabs[0]->ID;
  };
  // Once the page listens, each tab emits at its rate on a task of its own; then the window
  // closes.
  options.onDomReady = [&](desktop::ShellContext ctx) {
    driver = std::jthread([&, ctx] {
      // The page's first listing and paint settle first.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      from = nowNs();
      measuring = true;
      const auto start = Clock::now();
      const auto gap = std::chrono::nanoseconds(1'000'000'000 / kRate);
      {
        std::vector<std::jthread> emitters;
        for (const auto& tab : tabs) {
          emitters.emplace_back([&, tab] {
            event::Event begin;
            begin.Kind = event::Kind::TurnStarted;
            tab->sink->Emit(std::move(begin));
            for (uint64_t i = 0; i < static_cast<uint64_t>(seconds) * kRate; ++i) {
              std::this_thread::sleep_until(start + gap * i);
              tab->sink->Emit(desktopbench::TurnStreamEvent(i));
            }
          });
        }
      }
      // The last batches reach the page.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      measuring = false;
      to = nowNs();
      ctx->Quit();
    });
  };
  const base::Error err = desktop::RunGtkShell(std::move(options));
  if (driver.joinable()) driver.join();
  bridge->Close();
  if (err || to == 0) {
    report("error " + (err ? err.Message() : std::string("the page never became ready")));
    return 1;
  }
  int64_t longest = 0;
  for (const busySpan& s : spans) longest = std::max(longest, s.to - s.from);
  const std::vector<int64_t> frames = busyPerFrame(from, to);
  int64_t total = 0, worst = 0;
  for (int64_t f : frames) {
    total += f;
    worst = std::max(worst, f);
  }
  std::vector<int64_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  const nlohmann::json out = {
      {"longest_dispatch_ms", static_cast<double>(longest) / 1e6},
      {"frame_busy_mean_ms", static_cast<double>(total) / static_cast<double>(frames.size()) / 1e6},
      {"frame_busy_p99_ms", static_cast<double>(sorted[sorted.size() * 99 / 100]) / 1e6},
      {"frame_busy_max_ms", static_cast<double>(worst) / 1e6},
      {"timer_late_max_ms", static_cast<double>(worstTimerLateness) / 1e6},
      {"events", emitted->load()},
      {"dispatches", spans.size()},
  };
  report("frames " + out.dump());
  return 0;
}

// ---- the parent ----

struct Session {
  std::unique_ptr<testsupport::Xvfb> x;
  std::string why;
  std::unique_ptr<testvendor::Vendor> vendor;
  std::string home;
};

Session& session() {
  static Session s = [] {
    Session s;
    s.x = desktopbench::StartDesktop(&s.why);
    s.vendor = std::make_unique<testvendor::Vendor>();
    s.vendor->Handle(testvendor::kChatPath, [](const testvendor::RecordedRequest&) {
      return testvendor::ChatText("Ok.");
    });
    char tmpl[] = "/tmp/kestovan-tabs-bench-XXXXXX";
    s.home = ::mkdtemp(tmpl);
    fs::create_directories(s.home + "/.kestovan");
    std::ofstream(s.home + "/.kestovan/config.toml")
        << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
        << "base_url = \"" << s.vendor->URL() << "/v1\"\nmodel = \"m1\"\n"
        << "api_key = \"bench-key\"\n";
    return s;
  }();
  return s;
}

// A child in role, its standard output on a pipe.
struct Child {
  pid_t pid = -1;
  int out = -1;
  std::string buffer;

  Child(const Session& s, std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    std::vector<std::string> argv = {"/proc/self/exe"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = testsupport::SpawnProgram(
        argv, desktopbench::Environ(*s.x, s.home), s.home,
        [&](posix_spawn_file_actions_t* a) {
          posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
          posix_spawn_file_actions_adddup2(a, fds[1], 1);
          posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
        },
        false);
    ::close(fds[1]);
    out = fds[0];
  }
  ~Child() {
    if (pid > 0) desktopbench::Stop(pid);
    if (out >= 0) ::close(out);
  }

  // The next line the child printed, waiting at most until deadline.
  std::optional<std::string> Line(Clock::time_point deadline) {
    for (;;) {
      if (const size_t nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || out < 0) return std::nullopt;
      pollfd p{out, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<size_t>(n));
    }
  }
};

int64_t valueOf(const std::string& line) { return std::atoll(line.c_str() + line.find(' ') + 1); }

void BM_DesktopStartToAgentReady(benchmark::State& state) {
  Session& s = session();
  if (!s.x) {
    state.SkipWithError(("no virtual desktop: " + s.why).c_str());
    return;
  }
  double readyMs = 0, pageMs = 0;
  for (auto _ : state) {
    const int64_t start = nowNs();
    Child child(s, {"--startup-child"});
    std::optional<int64_t> ready, page;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!ready || !page) {
      const auto line = child.Line(deadline);
      if (!line) break;
      if (line->starts_with("ready ") && !ready) ready = valueOf(*line);
      if (line->starts_with("page ") && !page) page = valueOf(*line);
    }
    if (!ready || !page) {
      state.SkipWithError("the active tab never became ready");
      return;
    }
    readyMs += static_cast<double>(*ready - start) / 1e6;
    pageMs += static_cast<double>(*page - start) / 1e6;
    state.SetIterationTime(static_cast<double>(std::max(*ready, *page) - start) / 1e9);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["agent_ready_ms"] = readyMs / n;
  state.counters["page_ready_ms"] = pageMs / n;
}
BENCHMARK(BM_DesktopStartToAgentReady)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_DesktopFourTabsFrames(benchmark::State& state) {
  Session& s = session();
  if (!s.x) {
    state.SkipWithError(("no virtual desktop: " + s.why).c_str());
    return;
  }
  const std::string given = base::env::Get("KESTOVAN_BENCH_FRAMES_SECONDS");
  const int seconds = given.empty() ? 10 : std::atoi(given.c_str());
  for (auto _ : state) {
    Child child(s, {"--frames-child", std::to_string(seconds)});
    const auto line = child.Line(Clock::now() + std::chrono::seconds(seconds + 60));
    if (!line || !line->starts_with("frames ")) {
      state.SkipWithError(("no figures from the window: " + line.value_or("")).c_str());
      return;
    }
    const auto figures = nlohmann::json::parse(line->substr(7), nullptr, false);
    if (!figures.is_object()) {
      state.SkipWithError("unreadable figures");
      return;
    }
    for (const auto& [name, value] : figures.items()) {
      state.counters[name] = value.get<double>();
    }
    state.SetIterationTime(figures["frame_busy_max_ms"].get<double>() / 1e3);
  }
}
BENCHMARK(BM_DesktopFourTabsFrames)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--startup-child") return startupChild();
  if (argc >= 3 && std::string_view(argv[1]) == "--frames-child") {
    return framesChild(std::max(1, std::atoi(argv[2])));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
