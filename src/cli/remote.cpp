#include "cli/remote.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"
#include "cli/remote_attach_workspace.h"
#include "cli/run_signals.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/validate.h"

namespace kestovan::cli {

namespace {

constexpr std::string_view kRemoteHelp =
    "Remote workbench processes of this host.\n"
    "\n"
    "Usage:\n"
    "  kestovan remote attach-workspace --stdio [--workspace <path>]\n"
    "  kestovan remote runtime-workbench --workspace <path> --socket <path>\n"
    "  kestovan remote workbench-build-id\n";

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
  // The workbench processes end on an interrupt, termination or hang-up through their signal
  // thread; every other subcommand keeps the signals' default actions.
  if (word == "attach-workspace") return remoteAttachWorkspaceCLI(rest, version);
  if (word == "runtime-workbench") return remoteRuntimeWorkbenchCLI(rest, version);
  unblockRunSignals();
  if (args.empty()) {
    printHelp(out);
    return 2;
  }
  if (word == "help" || word == "-h" || word == "--help") {
    printHelp(out);
    return 0;
  }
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
