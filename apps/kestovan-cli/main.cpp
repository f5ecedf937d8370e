// Entry of kestovan-cli: the termination and window-size signals are blocked before any thread
// exists (the dispatcher gives them back to every command but the one-shot run, the chat, serve
// and acp, whose signal threads take them), the developer diagnostics become the "diag" command,
// the one-shot run the "run" command, the full-screen chat the chat handler, "serve", "setup",
// "init", "config", "acp", "doctor", "remote", "mcp", "bot", "plugin", "subagent", "review",
// "report", "upgrade" and the machine-readable "session", "task" and "hook" theirs (the resume
// picker and the setup retry of the chat among them), then the process runs the command dispatcher
// inside the crash capture and exits with its result.
#include <string>
#include <vector>

#include "cli/acp.h"
#include "cli/bot.h"
#include "cli/chat_repl.h"
#include "cli/crash.h"
#include "cli/dispatch.h"
#include "cli/doctor.h"
#include "cli/machine.h"
#include "cli/mcp.h"
#include "cli/plugin.h"
#include "cli/remote.h"
#include "cli/report.h"
#include "cli/review.h"
#include "cli/run.h"
#include "cli/run_signals.h"
#include "cli/serve.h"
#include "cli/setup.h"
#include "cli/subagent.h"
#include "cli/upgrade.h"
#include "diag.h"

int main(int argc, char** argv) {
  namespace cli = kestovan::cli;
  cli::blockRunSignals();
  cli::handlers().diag = kestovan::app::diagCommand;
  cli::handlers().run = cli::runAgent;
  cli::handlers().chat = cli::chatREPL;
  cli::handlers().serve = cli::runServe;
  cli::handlers().setup = cli::setupConfig;
  cli::handlers().init = cli::initHint;
  cli::handlers().config = cli::configCommand;
  cli::handlers().acp = cli::acpCommand;
  cli::handlers().doctor = cli::doctorCommand;
  cli::handlers().remote = cli::remoteCommand;
  cli::handlers().mcp = cli::mcpCommand;
  cli::handlers().bot = cli::botCommand;
  cli::handlers().plugin = cli::pluginCommand;
  cli::handlers().subagent = cli::subagentCommand;
  cli::handlers().review = cli::reviewCommand;
  cli::handlers().report = cli::reportCommand;
  cli::handlers().upgrade = cli::upgradeCommand;
  cli::handlers().session = cli::runSessionCommand;
  cli::handlers().task = cli::runTaskCommand;
  cli::handlers().hook = cli::runHookCommand;
  cli::pickSessionToResume() = [] { return cli::selectSessionToResume(cli::setupIO::Console()); };
  cli::interactiveSetup() = [](const std::string& config_path, const std::string& credentials) {
    return cli::interactiveSetupWith(cli::setupIO::Console(), config_path, credentials);
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  return cli::runWithCrashCapture(args, cli::kVersion, cli::runFunc());
}
