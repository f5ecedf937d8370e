// Helpers of the job manager's tests: a recording event sink, a gate that job functions wait on,
// a job that runs a real command in a guarded process group, and a child program's first line.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "event/event_testing.h"
#include "jobs/jobs.h"
#include "proc/command.h"
#include "proc/tree.h"
#include "testsupport/child.h"

namespace kestovan::jobs::jobtest {

using RecordingSink = event::testing::RecordingSink;

// Job functions that block until the gate opens, or, when they obey it, until their context ends.
struct JobGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  JobFunc Func(std::string before = "", std::string result = "", bool obey = true) {
    return [this, before, result, obey](const base::Context& ctx,
                                        Writer& w) -> base::Result<std::string> {
      if (!before.empty()) w.Write(before);
      auto reg = ctx.OnCancel([this] {
        std::lock_guard l(mu);
        cv.notify_all();
      });
      std::unique_lock l(mu);
      cv.wait(l, [&] { return open || (obey && ctx.Done()); });
      return result;
    };
  }
};

// Runs argv, its output going to the job; with a manager its process group is guarded by the
// manager's supervisor. *pid (when given) is set once it runs.
inline JobFunc GuardedCommandJob(Manager* m, std::vector<std::string> argv,
                                 std::atomic<int>* pid = nullptr) {
  return [m, argv, pid](const base::Context& ctx, Writer& w) -> base::Result<std::string> {
    proc::Command cmd(ctx, argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
    cmd.Stdout = proc::Stdio::Writer([&w](std::string_view d) { w.Write(d); });
    cmd.Stderr = proc::Stdio::SameAsStdout();
    auto tracked = proc::StartTracked(&cmd);
    if (!tracked) return tl::unexpected(tracked.error());
    GroupGuard guard;
    if (m != nullptr) {
      auto g = m->GuardProcessGroup(cmd.Pid());
      if (!g) return tl::unexpected(g.error());
      guard = std::move(*g);
    }
    if (pid != nullptr) pid->store(cmd.Pid());
    if (base::Error err = cmd.Wait()) return tl::unexpected(err);
    return std::string();
  };
}

// Starts a child role and reads the first line it writes; the caller ends and waits for it.
inline pid_t SpawnChildReadLine(std::string_view role, const std::vector<std::string>& args,
                                std::string* line) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t child = testsupport::SpawnChild(role, args, {-1, fds[1]});
  ::close(fds[1]);
  char c;
  while (child > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') line->push_back(c);
  ::close(fds[0]);
  return child;
}

}  // namespace kestovan::jobs::jobtest
