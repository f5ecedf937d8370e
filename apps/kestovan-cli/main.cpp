// Entry of kestovan-cli: the developer diagnostics become the "diag" command, then the process
// runs the command dispatcher inside the crash capture and exits with its result.
#include <string>
#include <vector>

#include "cli/crash.h"
#include "cli/dispatch.h"
#include "diag.h"

int main(int argc, char** argv) {
  namespace cli = kestovan::cli;
  cli::handlers().diag = kestovan::app::diagCommand;
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::runWithCrashCapture(args, cli::kVersion, cli::runFunc());
}
