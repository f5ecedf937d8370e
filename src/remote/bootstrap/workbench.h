// The command-line program a remote workbench runs on a host: found on the host's search path or
// in the bootstrap's per-build folder, or installed there, and used only when the build identity it
// reports equals the desktop's own in all four fields.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/bootstrap.h"
#include "remote/protocol/buildid.h"

namespace kestovan::remote::bootstrap {

// The official release program of a platform: (version, os, arch) -> its bytes.
using FetchBinaryFunc = std::function<base::Result<std::string>(
    const base::Context&, std::string_view version, std::string_view os, std::string_view arch)>;

// How EnsureWorkbenchCLI finds or installs the program.
struct WorkbenchOptions {
  // "auto" (also ""), "npm", "upload" or "never"; letter case and surrounding space are ignored.
  std::string Install;
  // The packaged local program ("" when none) and the platform it was built for.
  std::string LocalBinary;
  std::string LocalGOOS;
  std::string LocalGOARCH;
  // The identity the remote program must report.
  protocol::BuildID ExpectedBuild;
  // The official release downloader; may be absent.
  FetchBinaryFunc FetchBinary;
  // Stages "detect" (no detail), "reuse" (the path found), "install" (the strategy); may be absent.
  std::function<void(std::string_view stage, std::string_view detail)> Progress;
};

// The compatible program on the host.
struct WorkbenchCLI {
  std::string Path;        // absolute remote path
  bool Installed = false;  // this call installed it
};

// Finds (installing when needed) a program on the connection's host whose build identity is
// options.ExpectedBuild. Every installed program is probed before it is accepted.
base::Result<WorkbenchCLI> EnsureWorkbenchCLI(const base::Context& ctx, Conn& conn,
                                              const WorkbenchOptions& options);

// The shell text that prints the program's path (the search path's "kestovan" for an empty path,
// else the given path when it is executable; an empty line when none) and then its build identity
// line.
std::string WorkbenchProbeCommand(std::string_view path);

}  // namespace kestovan::remote::bootstrap
