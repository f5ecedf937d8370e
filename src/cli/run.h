// The one-shot run: "kestovan run <task>" and "kestovan -p <task>" (the dispatcher turns "-p" and
// "--print" at the front into "run --print"). One task against one freshly built controller,
// without the chat screen; output as text, the final answer only, or one of the machine forms
// (run_output.h); optionally a metrics file (run_metrics.h). Exit codes: 0 success (a recovery
// pause included), 1 a failure of the work, 2 a usage error.
//
// On every way out, in this order: the controller is closed, the signal-bound context released,
// the session lease released.
#pragma once

#include <cstdio>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// The standard streams of a run (a test runs the command over its own).
struct runStreams {
  int in_fd = 0;
  int out_fd = 1;
  std::FILE* err = stderr;
  // The telemetry consent question's streams.
  std::istream* in = nullptr;    // null: std::cin
  std::ostream* out = nullptr;   // null: std::cout
  std::ostream* errs = nullptr;  // null: std::cerr
};

// The "run" handler: the arguments after "run".
int runAgent(const std::vector<std::string>& args, std::string_view version);
int runAgentWith(const runStreams& io, const std::vector<std::string>& args,
                 std::string_view version);

}  // namespace kestovan::cli
