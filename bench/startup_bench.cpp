// Start-up cost of kestovan-cli: spawns `kestovan-cli version` N times (default 300) and reports
// the mean wall time from spawn to exit, the mean CPU time of the child (user + system, less
// sensitive than wall time to a busy machine) and the largest resident set (ru_maxrss) of a run,
// next to /bin/true measured the same way in the same run.
//   startup_bench [N] [path-to-kestovan-cli]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct StartupFigures {
  double mean_ms = 0;
  double min_ms = 0;
  double cpu_ms = 0;
  long max_rss_kb = 0;
};

double millis(const timeval& tv) { return static_cast<double>(tv.tv_sec) * 1e3 + tv.tv_usec / 1e3; }

// One run: spawn, wait, wall time in ms; the child's CPU time in cpu_ms and its resident set in
// rss_kb. Exits on failure.
double spawnOnce(const std::vector<const char*>& argv, double& cpu_ms, long& rss_kb) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "startup_bench: cannot start %s: %s\n", argv[0], std::strerror(rc));
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: %s did not exit cleanly\n", argv[0]);
    std::exit(1);
  }
  auto end = std::chrono::steady_clock::now();
  rss_kb = usage.ru_maxrss;
  cpu_ms = millis(usage.ru_utime) + millis(usage.ru_stime);
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// A program the linker has just written sits in the page cache in the large pieces it was written
// in, and a fault maps a whole piece: its resident set comes out up to 1.5 MB larger than that of
// the same file read back from disk, as an installed program is. Dropping the file's cached pages
// first measures the latter.
void dropCachedPages(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  close(fd);
}

StartupFigures measure(std::vector<const char*> argv, int runs) {
  argv.push_back(nullptr);
  long rss = 0;
  double cpu = 0;
  for (int i = 0; i < 10; ++i) spawnOnce(argv, cpu, rss);  // warm the page cache
  StartupFigures f;
  f.min_ms = 1e9;
  double total = 0;
  for (int i = 0; i < runs; ++i) {
    double ms = spawnOnce(argv, cpu, rss);
    total += ms;
    f.cpu_ms += cpu / runs;
    f.min_ms = std::min(f.min_ms, ms);
    f.max_rss_kb = std::max(f.max_rss_kb, rss);
  }
  f.mean_ms = total / runs;
  return f;
}

void report(const char* name, const StartupFigures& f) {
  std::printf("%-22s wall mean %6.2f ms  min %6.2f ms  CPU mean %6.2f ms  max RSS %5.2f MB\n", name,
              f.mean_ms, f.min_ms, f.cpu_ms, static_cast<double>(f.max_rss_kb) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const char* cli = argc > 2 ? argv[2] : KESTOVAN_CLI_PATH;
  if (runs <= 0) {
    std::fprintf(stderr, "usage: startup_bench [N] [path-to-kestovan-cli]\n");
    return 2;
  }
  dropCachedPages(cli);
  // Interleaved rounds, so that a busy moment of the machine weighs on both alike.
  StartupFigures base{0, 1e9, 0, 0};
  StartupFigures cli_figures{0, 1e9, 0, 0};
  constexpr int kRounds = 5;
  for (int r = 0; r < kRounds; ++r) {
    for (auto [fig, args] : {std::pair{&base, std::vector<const char*>{"/bin/true"}},
                             std::pair{&cli_figures, std::vector<const char*>{cli, "version"}}}) {
      StartupFigures f = measure(args, std::max(1, runs / kRounds));
      fig->mean_ms += f.mean_ms / kRounds;
      fig->cpu_ms += f.cpu_ms / kRounds;
      fig->min_ms = std::min(fig->min_ms, f.min_ms);
      fig->max_rss_kb = std::max(fig->max_rss_kb, f.max_rss_kb);
    }
  }
  std::printf("%d runs each\n", std::max(1, runs / kRounds) * kRounds);
  report("/bin/true", base);
  report("kestovan-cli version", cli_figures);
  return 0;
}
