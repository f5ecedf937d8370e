// The "remote" command: the dispatcher of its subcommands (the host registry and connection
// check in remote_hosts.h, connect/serve/status/fs in remote_connect.h, the remote workbench's
// two processes in remote_attach_workspace.h) and the build identity printer.
#pragma once

#include <cstdio>
#include <string_view>

#include "cli/dispatch.h"

namespace kestovan::cli {

// The subcommand named by the first argument, with the rest: 0 success (also for help), 1
// failure, 2 usage error (no argument or an unknown subcommand).
int remoteCommand(const ArgList& args, std::string_view version);
// The same with the streams of the dispatcher's own texts and of workbench-build-id.
int remoteCommandWith(const ArgList& args, std::string_view version, std::FILE* out,
                      std::FILE* err);

// "workbench-build-id": the running program's build identity as one JSON object and a line end
// on out; any argument is a usage error.
int remoteWorkbenchBuildIDCLI(const ArgList& args, std::string_view version, std::FILE* out,
                              std::FILE* err);

}  // namespace kestovan::cli
