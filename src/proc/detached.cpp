#include "proc/detached.h"

#include "base/error.h"
#include "proc/command.h"

namespace kestovan::proc {

base::Result<int> StartDetached(const DetachedSpec& spec) {
  if (spec.Path.empty()) return base::Fail(base::NewError("proc: no program to start"));
  // A command of this layer with the null device on its three streams and no context (so never
  // cancelled); it is not waited for: once the command goes, its process, still running, is
  // abandoned to the orphan reaper (an early exit is reaped on the spot).
  Command cmd(spec.Path, spec.Args);
  cmd.Dir = spec.Dir;
  cmd.Stdin = Stdio::Null();
  cmd.Stdout = Stdio::Null();
  cmd.Stderr = Stdio::Null();
  if (base::Error err = cmd.Start()) return base::Fail(err);
  return cmd.Pid();
}

}  // namespace kestovan::proc
