#include "cli/remote.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "cli/remote_attach_workspace.h"
#include "cli/remote_connect.h"
#include "cli/remote_hosts.h"
#include "cli/run_signals.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/validate.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kRemoteHelp =
    "Manage remote SSH hosts and their persistent serve (user-global config).\n"
    "\n"
    "Usage:\n"
    "  kestovan remote add <name> [user@]host[:port] [--identity F] [--jump SPEC]\n"
    "                     [--workspace PATH] [--use-ssh-config] [--serve-install "
    "auto|npm|upload|never]\n"
    "                     [--passphrase-env NAME] [--password-env NAME]\n"
    "  kestovan remote list\n"
    "  kestovan remote remove <name>\n"
    "  kestovan remote import [alias...|--all]      # from ~/.ssh/config\n"
    "  kestovan remote test <name|user@host>        # dial + auth + host-key check\n"
    "  kestovan remote connect <name> [--workspace PATH] [--local-port N] [--no-serve] [--open] "
    "[--forward-only]\n"
    "  kestovan remote open <name>                  # connect --open\n"
    "  kestovan remote status [<name>]\n"
    "  kestovan remote restart [--workspace PATH]   # end this host's workspace runtime\n"
    "  kestovan remote forward add <host> (-L|-R) <spec> | forward rm <host> <name> | forward ls "
    "<host>\n"
    "  kestovan remote serve start|stop|status|logs <name> [--workspace PATH] [-n N]\n"
    "  kestovan remote fs ls <name>:<path> | fs get <name>:<remote> [local] | fs put <local> "
    "<name>:<remote>\n";

void printHelp(std::FILE* out) {
  std::fwrite(kRemoteHelp.data(), 1, kRemoteHelp.size(), out);
  std::fflush(out);
}

}  // namespace

int remoteWorkbenchBuildIDCLI(const ArgList& args, std::string_view version, std::FILE* out,
                              std::FILE* err) {
  if (!args.empty()) {
    std::fputs("usage: kestovan remote workbench-build-id\n", err);
    return 2;
  }
  auto text = remote::protocol::Encode(remote::protocol::CurrentBuildID(version));
  std::string failure;
  if (!text) {
    failure = text.error().Message();
  } else {
    *text += "\n";
    if (std::fwrite(text->data(), 1, text->size(), out) != text->size() || std::fflush(out) != 0) {
      failure = base::ErrnoError("write standard output", errno).Message();
    }
  }
  if (!failure.empty()) {
    std::fprintf(err, "workbench-build-id: %s\n", failure.c_str());
    return 1;
  }
  return 0;
}

int remoteCommandWith(const ArgList& args, std::string_view version, std::FILE* out,
                      std::FILE* err) {
  const std::string word = args.empty() ? "" : args[0];
  const ArgList rest(args.empty() ? args.end() : args.begin() + 1, args.end());
  // The workbench processes and connect/open end on an interrupt, termination or hang-up through
  // their signal thread, so the signals stay blocked for them; every other subcommand gets the
  // signals' default actions back (a prompt's terminal mode guard restores echo on them).
  if (word == "attach-workspace") return remoteAttachWorkspaceCLI(rest, version);
  if (word == "runtime-workbench") return remoteRuntimeWorkbenchCLI(rest, version);
  if (word == "connect" || word == "open") return remoteConnectCLI(args, version, out, err);
  unblockRunSignals();
  if (args.empty()) {
    printHelp(out);
    return 2;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    printHelp(out);
    return 0;
  }
  if (word == "add") return remoteAddCLI(rest, out, err);
  if (word == "list" || word == "ls") return remoteListCLI(out, err);
  if (word == "remove" || word == "rm") return remoteRemoveCLI(rest, out, err);
  if (word == "import") return remoteImportCLI(rest, out, err);
  if (word == "test") return remoteTestCLI(rest, out, err);
  if (word == "serve") return remoteServeCLI(rest, version, out, err);
  if (word == "status") return remoteStatusCLI(rest, out, err);
  if (word == "restart") return remoteRestartCLI(rest, out, err);
  if (word == "forward") return remoteForwardCLI(rest, out, err);
  if (word == "fs") return remoteFSCLI(rest, out, err);
  if (word == "workbench-build-id") return remoteWorkbenchBuildIDCLI(rest, version, out, err);
  std::fprintf(err, "unknown remote subcommand %s\n\n", base::Quote(word).c_str());
  std::fflush(err);
  printHelp(out);
  return 2;
}

int remoteCommand(const ArgList& args, std::string_view version) {
  return remoteCommandWith(args, version, stdout, stderr);
}

}  // namespace kestovan::cli
