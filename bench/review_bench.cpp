// "review" of the built program over a working tree whose diff is 1 GiB (64 tracked files of
// one short line each, every one grown to 16 MiB of new lines), against a scripted model service
// on 127.0.0.1 that answers at once. The figure is wait4's ru_maxrss of the program: the largest
// resident set of the program and of the git runs it waited for; a peak of 64 MiB or more fails
// the benchmark, since the command keeps only the start of git's output and drains the rest.
// The repository (1 GiB of files) is built under KESTOVAN_BENCH_SCRATCH when set, else in the
// temporary folder (which may be held in memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/spawn.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

constexpr int kFiles = 64;
constexpr size_t kFileBytes = size_t{16} << 20;

// Runs args (a path first) in dir with exactly env, standard output into out_path; the exit
// status (-1 when it did not start or end normally) and the child's peak RSS in KiB.
int reviewBenchRun(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const fs::path& dir, const fs::path& out_path, long* max_rss_kib) {
  const pid_t pid = testsupport::SpawnProgram(
      args, env, dir.string(),
      [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
      },
      false);
  if (pid < 0) return -1;
  int status = 0;
  struct rusage ru {};
  if (wait4(pid, &status, 0, &ru) != pid) return -1;
  if (max_rss_kib != nullptr) *max_rss_kib = ru.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

constexpr long kPeakLimitKiB = 64 * 1024;

// The bytes git writes on standard output for args (a path first) in dir, -1 on a failure.
long long reviewBenchOutputBytes(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env, const fs::path& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = testsupport::SpawnProgram(
      args, env, dir.string(),
      [&](posix_spawn_file_actions_t* actions) {
        posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(actions, fds[1], 1);
      },
      false);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return -1;
  }
  long long total = 0;
  std::vector<char> buf(size_t{1} << 20);
  for (;;) {
    const ssize_t n = read(fds[0], buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += n;
  }
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return total;
}

fs::path reviewBenchScratch() {
  const char* dir = std::getenv("KESTOVAN_BENCH_SCRATCH");
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::temp_directory_path();
}

struct reviewBenchWorld {
  fs::path root, work, home;
  long long diff_bytes = -1;  // what the review's first git diff prints
  bool ok = false;

  reviewBenchWorld() {
    root = reviewBenchScratch() / ("kestovan-review-bench-" + std::to_string(::getpid()));
    work = root / "work";
    home = root / "home";
    fs::create_directories(work);
    fs::create_directories(home);
    fs::create_directories(root / "user");
    if (git({"init", "-q"}) != 0) return;
    for (int i = 0; i < kFiles; ++i) std::ofstream(file(i)) << "seed\n";
    if (git({"add", "-A"}) != 0 || git({"commit", "-q", "-m", "seed"}) != 0) return;
    std::string line(63, 'x');
    line += '\n';
    std::string block;
    while (block.size() + line.size() <= (size_t{1} << 20)) block += line;
    for (int i = 0; i < kFiles; ++i) {
      std::ofstream out(file(i), std::ios::binary | std::ios::trunc);
      for (size_t n = 0; n + block.size() <= kFileBytes; n += block.size()) out << block;
    }
    diff_bytes = reviewBenchOutputBytes(
        {"/usr/bin/git", "diff", "--no-ext-diff", "--no-textconv", "--no-color", "HEAD", "--"},
        {"PATH=/usr/bin:/bin", "HOME=" + (root / "user").string()}, work);
    ok = diff_bytes > 0;
  }
  ~reviewBenchWorld() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  fs::path file(int i) const { return work / ("f" + std::to_string(i) + ".txt"); }
  int git(std::vector<std::string> args) const {
    args.insert(args.begin(),
                {"/usr/bin/git", "-c", "user.name=b", "-c", "user.email=b@example.test"});
    return reviewBenchRun(args, {"PATH=/usr/bin:/bin", "HOME=" + (root / "user").string()}, work,
                          root / "git.out", nullptr);
  }
  std::vector<std::string> env() const {
    return {"KESTOVAN_HOME=" + home.string(), "HOME=" + (root / "user").string(),
            "KESTOVAN_LANG=en", "LANG=C", "PATH=/usr/bin:/bin"};
  }
};

void BM_ReviewOfAGigabyteDiff(benchmark::State& state) {
  static reviewBenchWorld world;
  if (!world.ok) {
    state.SkipWithError("could not build the repository");
    return;
  }
  testvendor::Vendor vendor;
  std::ofstream(world.home / "config.toml")
      << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      << "base_url = \"" << vendor.URL() << "/v1\"\nmodel = \"m1\"\napi_key = \"k\"\n";
  long peak = 0;
  for (auto _ : state) {
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("reviewed"));
    long rss = 0;
    const int code = reviewBenchRun({KESTOVAN_CLI_PATH, "review"}, world.env(), world.work,
                                    world.root / "review.out", &rss);
    std::ifstream in(world.root / "review.out");
    const std::string out((std::istreambuf_iterator<char>(in)), {});
    if (code != 0 || out != "reviewed") {
      state.SkipWithError("the review failed");
      return;
    }
    peak = std::max(peak, rss);
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
  state.counters["diff_MiB"] = static_cast<double>(world.diff_bytes) / (1024.0 * 1024.0);
  if (peak >= kPeakLimitKiB) state.SkipWithError("peak resident set of 64 MiB or more");
}
BENCHMARK(BM_ReviewOfAGigabyteDiff)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
