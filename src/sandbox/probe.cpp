/*
 * Runs a short command under a deadline and reduces its outcome to yes or no, so that callers can
 * try out a program before relying on it.
 */
#include "sandbox/probe.h"

#include <csignal>

#include "base/context.h"
#include "proc/command.h"

namespace kestovan::sandbox {

bool ProbeExitsZero(const base::Context& ctx, const std::vector<std::string>& argv,
                    base::Duration timeout) {
  if (argv.empty()) return false;
  auto [probe_ctx, cancel] = base::WithTimeout(ctx, timeout);
  proc::Command cmd(probe_ctx, argv.front(),
                    std::vector<std::string>(argv.begin() + 1, argv.end()));
  // The whole group: a probe that started children must not leave them behind.
  cmd.Cancel = [&cmd]() -> base::Error {
    if (auto p = cmd.Proc()) p->SignalGroup(SIGKILL);
    return base::Error();
  };
  cmd.WaitDelay = std::chrono::seconds(1);
  base::Error err = cmd.Run();
  // Read before cancel(), which ends the context itself and would make a finished probe look late.
  bool in_time = !probe_ctx.Err();
  cancel();
  return !err && in_time;
}

}  // namespace kestovan::sandbox
