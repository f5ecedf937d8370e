// The desktop program as its own ask-pass helper, run the way the system ssh client runs it.
// Refusals (the flag with no argument; an expired capability) must end quickly, since ssh waits
// for them: target 50 ms of wall time per run or less. One authentic round trip (spawn, request,
// sealed answer, print) through an in-process broker is measured beside them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "desktop/remote_askpass.h"

namespace {

using namespace std::chrono_literals;
namespace desktop = kestovan::desktop;
namespace base = kestovan::base;

// Runs the program with args and exactly env, standard output to a pipe; returns its exit code
// and what it printed.
int runHelper(const std::vector<std::string>& args, std::vector<std::string> env,
              std::string& out) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (auto v = base::env::Lookup(name)) env.push_back(std::string(name) + "=" + *v);
  }
  std::vector<std::string> argv = {KESTOVAN_DESKTOP_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argv_ptrs, env_ptrs;
  for (std::string& a : argv) argv_ptrs.push_back(a.data());
  argv_ptrs.push_back(nullptr);
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc =
      posix_spawn(&pid, argv_ptrs[0], &actions, nullptr, argv_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  out.clear();
  char buf[4096];
  ssize_t n = 0;
  while (rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct Broker {
  std::shared_ptr<desktop::RemoteAskPassBroker> broker;
  std::vector<std::string> env;

  Broker() {
    auto b = desktop::StartRemoteAskPassBroker(
        base::Background(), 600s, [](const base::Context&, const desktop::RemoteAskPassPrompt&) {
          return base::Result<desktop::RemoteAskPassAnswer>(
              desktop::RemoteAskPassAnswer{true, "s3cret"});
        });
    if (!b) {
      std::fprintf(stderr, "desktop_askpass_bench: %s\n", b.error().Message().c_str());
      std::exit(1);
    }
    broker = *b;
    env = broker->SSHEnvironment(KESTOVAN_DESKTOP_PATH).value();
  }
};

void expectRun(benchmark::State& state, const std::vector<std::string>& args,
               const std::vector<std::string>& env, int want_code, const std::string& want_out) {
  std::string out;
  for (auto _ : state) {
    const int code = runHelper(args, env, out);
    if (code != want_code || out != want_out) {
      state.SkipWithError("the helper did not end as expected");
      return;
    }
  }
}

void BM_RefusalWithoutArgument(benchmark::State& state) {
  expectRun(state, {}, {"KESTOVAN_REMOTE_ASKPASS=1"}, 1, "");
}
BENCHMARK(BM_RefusalWithoutArgument)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RefusalExpiredCapability(benchmark::State& state) {
  Broker b;
  std::vector<std::string> env = b.env;
  for (std::string& e : env) {
    if (e.starts_with("KESTOVAN_REMOTE_ASKPASS_DEADLINE_UNIX_MS=")) {
      e = "KESTOVAN_REMOTE_ASKPASS_DEADLINE_UNIX_MS=1000";
    }
  }
  expectRun(state, {"Password:"}, env, 1, "");
}
BENCHMARK(BM_RefusalExpiredCapability)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuthenticRoundTrip(benchmark::State& state) {
  Broker b;
  expectRun(state, {"dev@devbox's password:"}, b.env, 0, "s3cret\n");
}
BENCHMARK(BM_AuthenticRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
