// The desktop program's window under Xvfb with openbox: the time from exec to the window being
// listed by the window manager (target: under 1 s), and the proportional set size of the program
// and its WebKit processes once the page has been idle for a while after DOM ready (target: under
// 300 MB; the sum of Pss in /proc/<pid>/smaps_rollup). The idle wait is 60 s
// (KESTOVAN_BENCH_IDLE_SECONDS changes it).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/env.h"
#include "desktop_bench.h"
#include "testsupport/child.h"
#include "testsupport/spawn.h"
#include "testsupport/xvfb.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

// Shared by both benchmarks. A null x means there is no virtual desktop and why holds the reason,
// so each benchmark checks x before any helper dereferences it for the environment.
struct Session {
  std::unique_ptr<testsupport::Xvfb> x;
  std::string home;
  std::string why;
};

Session& session() {
  // The desktop and the home folder are set up once, on the first call, and every later start of
  // the program reuses them.
  static Session s = [] {
    Session s;
    s.x = desktopbench::StartDesktop(&s.why);
    char tmpl[] = "/tmp/kestovan-window-bench-XXXXXX";
    s.home = ::mkdtemp(tmpl);
    return s;
  }();
  return s;
}

std::vector<std::string> environment(const Session& s) {
  return desktopbench::Environ(*s.x, s.home);
}

pid_t startDesktop(const Session& s) {
  return testsupport::SpawnProgram(
      {KESTOVAN_DESKTOP_PATH}, environment(s), s.home,
      [](posix_spawn_file_actions_t* a) {
        posix_spawn_file_actions_addopen(a, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
      },
      false);
}

// True when the window manager lists a window titled "Kestovan" (wmctrl -l).
bool windowListed(const Session& s) {
  // Each poll truncates this file and reads it only once wmctrl has exited, so the list is
  // complete and holds nothing from an earlier poll.
  const std::string out = s.home + "/wmctrl.txt";
  const pid_t pid = testsupport::SpawnProgram(
      {"/usr/bin/wmctrl", "-l"}, environment(s), "/",
      [&](posix_spawn_file_actions_t* a) {
        posix_spawn_file_actions_addopen(a, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
      },
      false);
  if (pid <= 0 || testsupport::WaitChild(pid) != 0) return false;
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) {
    // The title ends a wmctrl line, so the last nine characters, a space and the eight letters,
    // are compared. The size test comes first because size() - 9 would wrap around on a shorter
    // line.
    if (line.size() >= 9 && line.compare(line.size() - 9, 9, " Kestovan") == 0) return true;
  }
  return false;
}

// Each poll runs wmctrl to its end, so the resolution is that run plus the 5 ms sleep. The
// deadline is checked between polls only, and the last one may overrun it.
bool waitForWindow(const Session& s, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (windowListed(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

void stopDesktop(pid_t pid) { desktopbench::Stop(pid); }

// The process and its descendants.
std::vector<pid_t> processTree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name may itself hold spaces and parentheses, so the last ')' ends it: "42 (a) b)
    // S 7" leaves "S 7", state and parent. A process that has exited gives no text and is skipped.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children[ppid].push_back(static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out = {root};
  // Breadth first: out grows while it is walked, which is why the loop uses an index and reads
  // size() again each time.
  for (size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

// Pss of one process in kB (smaps_rollup), 0 when it cannot be read.
long pssKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);) {
    // The colon keeps out lines such as "Pss_Anon:". atol skips the padding and stops before "kB".
    if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
  }
  return 0;
}

void BM_DesktopExecToWindowShown(benchmark::State& state) {
  Session& s = session();
  if (!s.x) {
    state.SkipWithError(("no virtual desktop: " + s.why).c_str());
    return;
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = startDesktop(s);
    const bool shown = waitForWindow(s, std::chrono::seconds(30));
    // Taken before the stop, so the shutdown is not part of the measured time.
    const auto took = std::chrono::steady_clock::now() - start;
    stopDesktop(pid);
    if (!shown) {
      state.SkipWithError("the window was not shown");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(took).count());
    // The next start begins with no window of this one left.
    const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A window left over would satisfy the next waitForWindow at once and give a far too short
    // time. This wait is outside the manual time.
    while (windowListed(s) && std::chrono::steady_clock::now() < gone) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}
BENCHMARK(BM_DesktopExecToWindowShown)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

void BM_DesktopIdlePss(benchmark::State& state) {
  Session& s = session();
  if (!s.x) {
    state.SkipWithError(("no virtual desktop: " + s.why).c_str());
    return;
  }
  const std::string idle = base::env::Get("KESTOVAN_BENCH_IDLE_SECONDS");
  // A value that is not a number becomes 0, which means no idle wait.
  const int seconds = idle.empty() ? 60 : std::atoi(idle.c_str());
  for (auto _ : state) {
    const pid_t pid = startDesktop(s);
    if (!waitForWindow(s, std::chrono::seconds(30))) {
      stopDesktop(pid);
      state.SkipWithError("the window was not shown");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long total = 0;
    const std::vector<pid_t> tree = processTree(pid);
    // Pss splits a shared page among its users, so the sum does not count it once per process. The
    // tree must be read while the program still runs.
    for (pid_t p : tree) total += pssKb(p);
    stopDesktop(pid);
    state.counters["pss_mb"] = static_cast<double>(total) / 1024.0;
    state.counters["processes"] = static_cast<double>(tree.size());
    // Manual timing needs a value; this one is a constant, and the results are in the counters.
    state.SetIterationTime(1);
  }
}
BENCHMARK(BM_DesktopIdlePss)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
