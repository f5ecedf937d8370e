// "session list --json" and "task list --json" of the built program over a session folder of
// 10,000 sessions (each with a ".meta" that keeps its turns, as a live session leaves it; one in
// ten with a background task job and one in ten with a subagent task run), the whole process run
// included, output to /dev/null. The target is under one second per call.
//
// The first session, its job and its run are written by their stores; the rest are copies of
// those files under other names, which keeps the fixture's set-up short.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/subagentstore.h"
#include "jobs/artifacts.h"
#include "session/meta.h"
#include "session/save.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;
using namespace kestovan;

// Times a whole child process, from spawn to exit, for two listing commands over one large
// generated session folder. The fixture is a function-local static, built when a benchmark first
// asks for its path and removed at normal process exit, so both benchmarks read the same files.
// Each benchmark takes the path before its timed loop, which keeps the set-up out of the figures;
// the loop then calls runProgram, which starts the program in a fixed environment and hands back
// its exit code. A nonzero code ends that benchmark with an error.
constexpr int kSessions = 10000;

struct machineBenchTree {
  fs::path root;
  fs::path sessions;

  machineBenchTree() {
    root = fs::temp_directory_path() / ("kestovan-machine-bench-" + std::to_string(::getpid()));
    sessions = root / "sessions";
    fs::create_directories(root / "home");
    fs::create_directories(root / "state");
    // The copies below start at "20260101-000000.100000000-s", so this name never collides with
    // one; copy_file throws when its target exists.
    const fs::path first = sessions / "20260101-000000.000000000-s0.jsonl";
    session::Session s;
    provider::Message user, answer;
    user.Role = "user";
    user.Content = "look at the build";
    answer.Role = "assistant";
    answer.Content = "it passes";
    s.Add(user);
    s.Add(answer);
    if (session::Save(s, first.string()) ||
        session::UpdateSessionMeta(first.string(), "m1", "look at the build", 1, true)) {
      std::abort();
    }
    jobs::ArtifactMeta job;
    job.ID = "task-1";
    job.Kind = "task";
    job.Status = "done";
    job.StartedAt = 1767225600000;
    job.FinishedAt = 1767225660000;
    job.ArtifactComplete = true;
    // A bare file name holds no session folder, so the same JSON can be copied unchanged next to
    // each copied log.
    job.LogPath = "task-1.log";
    const std::string job_dir = jobs::ArtifactDir(first.string());
    if (jobs::EnsurePrivateArtifactDir(job_dir) || jobs::WriteMeta(job_dir + "/task-1.json", job)) {
      std::abort();
    }
    std::ofstream(job_dir + "/task-1.log") << "output\n";
    auto store = agent::NewSubagentStore((sessions / "subagents").string());

    for (int i = 0; i < kSessions; ++i) {
      // The offset keeps the last number at nine digits: i = 0 gives 100000000 and i = 9999 gives
      // 100009999, so the names sort in the order of i.
      const std::string stem = "20260101-000000." + std::to_string(100000000 + i) + "-s";
      const fs::path path = sessions / (stem + ".jsonl");
      fs::copy_file(first, path);
      fs::copy_file(first.string() + ".meta", path.string() + ".meta");
      // Remainders 1 and 2 put jobs and runs in different sessions, 1,000 of each: session 11 gets
      // a job, session 12 a run.
      if (i % 10 == 1) {
        const std::string dir = jobs::ArtifactDir(path.string());
        fs::create_directories(dir);
        fs::copy_file(job_dir + "/task-1.json", dir + "/task-1.json");
        fs::copy_file(job_dir + "/task-1.log", dir + "/task-1.log");
      }
      if (i % 10 == 2) {
        agent::SubagentMeta run;
        // Runs are written one by one instead of copied, because each needs its own Ref, parent
        // and times. For i = 2 the Ref is "sa_20260101_000000_100000002_0123456789ab".
        run.Ref = "sa_20260101_000000_" + std::to_string(100000000 + i) + "_0123456789ab";
        run.Kind = "task";
        run.Status = "completed";
        run.ParentSession = stem;
        run.CreatedAt = base::Time(std::chrono::seconds(1767225600 + i));
        run.UpdatedAt = run.CreatedAt + std::chrono::seconds(30);
        if (agent::saveMeta(*store, run)) std::abort();
      }
    }
    // The templates can go only after the loop that copies from them; removing them leaves exactly
    // kSessions sessions.
    fs::remove(first);
    fs::remove(first.string() + ".meta");
    fs::remove_all(job_dir);
  }
  ~machineBenchTree() { fs::remove_all(root); }
};

machineBenchTree& machineTree() {
  static machineBenchTree tree;
  return tree;
}

// Returns the exit code, or -1 when the spawn failed or the program did not exit normally. Exit
// codes are never negative, so the two cannot be confused.
int runProgram(const std::vector<std::string>& args) {
  const machineBenchTree& tree = machineTree();
  // This list replaces the caller's environment entirely, so the user's own settings and language
  // do not reach the measured program.
  std::vector<std::string> env = {"KESTOVAN_HOME=" + (tree.root / "home").string(),
                                  "KESTOVAN_STATE_HOME=" + (tree.root / "state").string(),
                                  "HOME=" + tree.root.string(),
                                  "KESTOVAN_LANG=en",
                                  "LANG=C",
                                  "PATH=/usr/bin:/bin"};
  std::vector<std::string> argv_text{KESTOVAN_CLI_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only once argv_text is complete, since a later insert could move the
  // strings. Both string vectors must outlive the spawn call.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, tree.root.c_str());
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SessionList10k(benchmark::State& state) {
  const std::string dir = machineTree().sessions.string();
  for (auto _ : state) {
    if (runProgram({"session", "list", "--json", "--dir", dir}) != 0) {
      state.SkipWithError("session list failed");
      break;
    }
  }
}
// The work happens in a child process, which the default CPU time of the benchmark thread would
// leave out; wall time covers it.
BENCHMARK(BM_SessionList10k)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TaskList10k(benchmark::State& state) {
  const std::string dir = machineTree().sessions.string();
  for (auto _ : state) {
    if (runProgram({"task", "list", "--json", "--dir", dir}) != 0) {
      state.SkipWithError("task list failed");
      break;
    }
  }
}
BENCHMARK(BM_TaskList10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
