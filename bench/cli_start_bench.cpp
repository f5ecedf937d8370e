// Cold starts of the built program, every iteration a new process.
// BM_CliVersion*: `kestovan-cli version` until it exits. The version command still runs the
// dispatcher's preparation (the language from the environment and from the loaded
// configuration), so the cases differ by the configuration the private home folder holds.
// BM_CliRunFirstRequestByte: `kestovan-cli -p <task>` in a git workspace until the first byte of
// its first model request reaches a listener of the benchmark on 127.0.0.1 (the whole runtime
// assembly: configuration, trust, prompt, memory, skills, tools, policy, session); the run is then
// killed.
//   cli_start_bench [--benchmark_...] (KESTOVAN_CLI_PATH names the program)
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Starts the program with `version` in home and waits; false when it did not exit with 0.
bool cliStartOnce(const std::string& home) {
  std::string home_var = "KESTOVAN_HOME=" + home;
  std::string user_var = "HOME=" + home;
  std::vector<char*> envp{home_var.data(), user_var.data(), const_cast<char*>("KESTOVAN_LANG=en"),
                          const_cast<char*>("LANG=C"), nullptr};
  std::vector<char*> argv{const_cast<char*>(KESTOVAN_CLI_PATH), const_cast<char*>("version"),
                          nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, home.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void runCliStart(benchmark::State& state, const std::string& config_text) {
  fs::path home = fs::temp_directory_path() / ("kestovan-cli-start-" + std::to_string(getpid()));
  fs::create_directories(home);
  if (!config_text.empty()) std::ofstream(home / "config.toml") << config_text;
  for (auto _ : state) {
    if (!cliStartOnce(home.string())) {
      state.SkipWithError("kestovan-cli version did not exit cleanly");
      break;
    }
  }
  fs::remove_all(home);
}

void BM_CliVersionNoConfig(benchmark::State& state) { runCliStart(state, ""); }

void BM_CliVersionUserConfig(benchmark::State& state) {
  runCliStart(state,
              "language = \"en\"\n"
              "default_model = \"local/m1\"\n"
              "\n"
              "[ui]\n"
              "theme = \"dark\"\n"
              "\n"
              "[[providers]]\n"
              "name = \"local\"\n"
              "kind = \"openai\"\n"
              "base_url = \"http://127.0.0.1:9/v1\"\n"
              "models = [\"m1\", \"m2\"]\n");
}

// A listening socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int cliRunListener(int& port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Starts `-p` in work and waits (at most 30 s) for the first byte of a connection to listener;
// the seconds that took, or a negative value on failure. The run is killed either way.
double cliRunToFirstByte(const std::string& home, const std::string& work, int listener) {
  std::string home_var = "KESTOVAN_HOME=" + home;
  std::string user_var = "HOME=" + home;
  std::vector<char*> envp{home_var.data(),
                          user_var.data(),
                          const_cast<char*>("KESTOVAN_LANG=en"),
                          const_cast<char*>("LANG=C"),
                          const_cast<char*>("PATH=/usr/bin:/bin"),
                          nullptr};
  std::vector<char*> argv{const_cast<char*>(KESTOVAN_CLI_PATH), const_cast<char*>("-p"),
                          const_cast<char*>("summarize this repository"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, work.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  double seconds = -1;
  pollfd p{listener, POLLIN, 0};
  if (poll(&p, 1, 30000) == 1) {
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) {
      pollfd q{conn, POLLIN, 0};
      char byte;
      if (poll(&q, 1, 30000) == 1 && recv(conn, &byte, 1, 0) == 1) {
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
      close(conn);
    }
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  return seconds;
}

void BM_CliRunFirstRequestByte(benchmark::State& state) {
  fs::path dir = fs::temp_directory_path() / ("kestovan-cli-run-" + std::to_string(getpid()));
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "work" / ".git");
  std::ofstream(dir / "work" / "main.go") << "package main\n\nfunc main() {}\n";
  int port = 0;
  int listener = cliRunListener(port);
  if (listener < 0) {
    state.SkipWithError("cannot listen on 127.0.0.1");
    return;
  }
  std::ofstream(dir / "home" / "config.toml")
      << "default_model = \"local/m1\"\n\n[[providers]]\nname = \"local\"\nkind = \"openai\"\n"
      << "base_url = \"http://127.0.0.1:" << port << "/v1\"\nmodel = \"m1\"\n"
      << "api_key = \"bench-key\"\n";
  for (auto _ : state) {
    double seconds = cliRunToFirstByte((dir / "home").string(), (dir / "work").string(), listener);
    if (seconds < 0) {
      state.SkipWithError("the run sent no request");
      break;
    }
    state.SetIterationTime(seconds);
    // The killed runs leave sessions behind: start every run from the same empty folder.
    fs::remove_all(dir / "home" / "projects");
  }
  close(listener);
  fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_CliRunFirstRequestByte)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CliVersionNoConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliVersionUserConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
