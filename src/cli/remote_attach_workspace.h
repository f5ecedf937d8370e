// The two processes of the remote workbench on a host, as subcommands of "remote":
// "attach-workspace --stdio", the bridge a desktop client runs over SSH for one connection, and
// "runtime-workbench", the long-lived runtime of one workspace that the bridge starts when none
// answers on the workspace's socket. Both read their arguments by hand: a two-part option takes
// the next argument whatever it looks like, and anything unknown is ignored.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/dispatch.h"

namespace kestovan::cli {

// Exit codes: 0 success, 1 failure, 2 usage error. Standard output of attach-workspace carries
// only Remote V1 frames; messages go to standard error.
int remoteAttachWorkspaceCLI(const ArgList& args, std::string_view version);
int remoteRuntimeWorkbenchCLI(const ArgList& args, std::string_view version);

// The arguments of the two commands as scanned.
struct attachWorkspaceArgs {
  bool stdio = false;
  std::string workspace;  // the last "--workspace" value
};
attachWorkspaceArgs scanAttachWorkspaceArgs(const ArgList& args);
// The attach target: the "--workspace" value when not empty, else KESTOVAN_ATTACH_WORKSPACE
// trimmed (may be empty: any workspace the client names).
std::string attachTarget(const attachWorkspaceArgs& a);

struct runtimeWorkbenchArgs {
  std::string workspace;
  std::string socket;
  std::string version;  // the program's unless "--version <v>" was given
};
runtimeWorkbenchArgs scanRuntimeWorkbenchArgs(const ArgList& args, std::string_view version);

// The path of the running program file (the bridge starts it as the runtime; connect uploads it).
base::Result<std::string> programPath();

}  // namespace kestovan::cli
