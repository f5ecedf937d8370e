// Cold start of `kestovan-cli version`: every iteration starts the built program as a new process
// and waits for it to exit. The version command still runs the dispatcher's preparation (the
// language from the environment and from the loaded configuration), so the cases differ by the
// configuration the private home folder holds.
//   cli_start_bench [--benchmark_...] (KESTOVAN_CLI_PATH names the program)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace

BENCHMARK(BM_CliVersionNoConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CliVersionUserConfig)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
