// Running a short helper program (a clipboard tool, a paste-buffer reader) under a time limit:
// whatever happens, the caller gets an answer within the limit and the program with everything
// it started is killed when it has not finished by then. The command runs with the process
// environment for children (childenv::ProcessEnv) and a tracked process tree.
//
// A program that leaves a server behind after a clean exit (xclip and wl-copy fork a child that
// keeps serving the selection) must run with its output on the null device: that child holds any
// pipe it inherited, and the wait for the output would last as long as the selection. After a
// clean exit nothing it left running is killed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace kestovan::proc {

struct BoundedRun {
  std::string Program;  // looked up in PATH unless it contains a "/"
  std::vector<std::string> Args;
  base::Duration Timeout{0};     // must be positive
  base::Clock* Clock = nullptr;  // the clock of the limit; null: the real clock
  // Written to the program's standard input, which is then closed; none: the null device.
  std::optional<std::string> Input;
  // Standard output and error captured (the first OutputLimit and ErrorLimit bytes); otherwise
  // both go to the null device.
  bool CaptureOutput = true;
  size_t OutputLimit = SIZE_MAX;
  size_t ErrorLimit = 4096;
  std::string Source;  // who runs it, for the diagnostics
};

struct BoundedRunResult {
  std::string Output;
  uint64_t OutputTotal = 0;  // bytes written to standard output, kept or not
  bool OutputTruncated = false;
  std::string ErrorOutput;  // trimmed
  // The start's failure (ErrNotFound for a missing program), the exit status, or, after the limit,
  // the context's deadline.
  base::Error Err;
  bool TimedOut = false;  // the limit passed (not the caller's context ending)
};

BoundedRunResult RunBounded(const base::Context& ctx, const BoundedRun& run);

}  // namespace kestovan::proc
