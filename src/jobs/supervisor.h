// The watcher that takes background job processes down with this program.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>

#include "base/error.h"
#include "proc/command.h"

namespace kestovan::jobs {

// A small child program (a bash loop) that reads "+<pgid>" and "-<pgid>" lines on its standard
// input and keeps the set of registered process groups. When its input ends, because this program
// closed it or because this program died (the kernel closes our end of the pipe even on SIGKILL),
// it sends SIGKILL to every group still registered and exits. So no background job outlives us.
class Supervisor {
 public:
  static base::Result<std::shared_ptr<Supervisor>> Start();
  ~Supervisor();

  base::Error Add(pid_t pgid);
  void Remove(pid_t pgid);
  // Closes the input (the registered groups are killed) and waits for the watcher to end.
  void Stop();
  int Pid() const;

  Supervisor() = default;

 private:
  base::Error send(char op, pid_t pgid);
  std::mutex mu_;
  std::unique_ptr<proc::Command> cmd_;
  fileutil::Fd in_;
  bool stopped_ = false;
};

}  // namespace kestovan::jobs
