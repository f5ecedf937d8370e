// `kestovan-cli serve` from process start until its port file is in place (the controller built,
// the listener bound), with a warm configuration: the user file names a provider with a key, the
// files were read by a first start. Every iteration is a new process, stopped with SIGTERM
// outside the timing.
//   serve_start_bench [--benchmark_...] (KESTOVAN_CLI_PATH names the program)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct serveBenchDirs {
  fs::path root, home, work, run;
};

// Starts serve; the port file appears in dirs.run by rename, which the inotify descriptor sees.
pid_t serveBenchStart(const serveBenchDirs& dirs) {
  std::string home_var = "KESTOVAN_HOME=" + dirs.home.string();
  std::string user_var = "HOME=" + dirs.home.string();
  std::vector<char*> envp{home_var.data(),
                          user_var.data(),
                          const_cast<char*>("KESTOVAN_LANG=en"),
                          const_cast<char*>("LANG=C"),
                          const_cast<char*>("PATH=/usr/bin:/bin"),
                          nullptr};
  std::string port_file = (dirs.run / "port").string();
  std::vector<std::string> args{KESTOVAN_CLI_PATH, "serve",       "--addr",
                                "127.0.0.1:0",     "--port-file", port_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, dirs.work.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits (at most 60 s) for the port file's rename into the folder.
bool serveBenchWaitForPortFile(int inotify_fd) {
  alignas(inotify_event) char buf[4096];
  pollfd p{inotify_fd, POLLIN, 0};
  while (poll(&p, 1, 60000) > 0) {
    const ssize_t n = read(inotify_fd, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && std::string(ev->name) == "port") return true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return false;
}

bool serveBenchStop(pid_t pid) {
  kill(pid, SIGTERM);
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ServeStartToPortFile(benchmark::State& state) {
  serveBenchDirs dirs;
  dirs.root = fs::temp_directory_path() / ("kestovan-serve-start-" + std::to_string(getpid()));
  dirs.home = dirs.root / "home";
  dirs.work = dirs.root / "work";
  dirs.run = dirs.root / "run";
  for (const auto& d : {dirs.home, dirs.work / ".git", dirs.run}) fs::create_directories(d);
  std::ofstream(dirs.home / "config.toml")
      << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
         "base_url = \"http://127.0.0.1:9/v1\"\nmodel = \"m1\"\napi_key = \"bench-key\"\n";
  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (in < 0 || inotify_add_watch(in, dirs.run.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    state.SkipWithError("inotify unavailable");
    return;
  }
  // A first start warms the files and any migration.
  pid_t warm = serveBenchStart(dirs);
  if (warm <= 0 || !serveBenchWaitForPortFile(in) || !serveBenchStop(warm)) {
    state.SkipWithError("serve did not start");
  }
  for (auto _ : state) {
    const pid_t pid = serveBenchStart(dirs);
    const bool up = pid > 0 && serveBenchWaitForPortFile(in);
    state.PauseTiming();
    const bool stopped = pid > 0 && serveBenchStop(pid);
    while (read(in, std::vector<char>(4096).data(), 4096) > 0) {
    }
    state.ResumeTiming();
    if (!up || !stopped) {
      state.SkipWithError("serve did not start or stop cleanly");
      break;
    }
  }
  close(in);
  fs::remove_all(dirs.root);
}

BENCHMARK(BM_ServeStartToPortFile)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
