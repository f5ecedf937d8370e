// Entry of kestovan-cli: the termination and window-size signals are blocked before any thread
// exists (the dispatcher gives them back to every command but the one-shot run and the chat,
// whose signal threads take them), the developer diagnostics become the "diag" command, the
// one-shot run the "run" command and the full-screen chat the chat handler, then the process runs
// the command dispatcher inside the crash capture and exits with its result.
#include <string>
#include <vector>

#include "cli/chat_repl.h"
#include "cli/crash.h"
#include "cli/dispatch.h"
#include "cli/run.h"
#include "cli/run_signals.h"
#include "diag.h"

int main(int argc, char** argv) {
  namespace cli = kestovan::cli;
  cli::blockRunSignals();
  cli::handlers().diag = kestovan::app::diagCommand;
  cli::handlers().run = cli::runAgent;
  cli::handlers().chat = cli::chatREPL;
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::runWithCrashCapture(args, cli::kVersion, cli::runFunc());
}
