// The command-line program the desktop hands to a remote host: its own packaged program (to upload
// to hosts of the desktop's platform) and the official release program of another platform,
// downloaded through the user's configured network proxy.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/workbench.h"
#include "remote/protocol/buildid.h"

namespace kestovan::desktop {

// The verified release program for (version, os, arch), through the proxy of the user
// configuration (never a working folder's project file: the program runs on a host, not here),
// with a 30-second response-header limit and 120 seconds for the whole download. The bootstrap's
// FetchBinary.
base::Result<std::string> downloadRemoteCLIBinary(const base::Context& ctx,
                                                  std::string_view version, std::string_view os,
                                                  std::string_view arch);

// The packaged command-line program: "kestovan-cli" beside this program's resolved executable,
// else "kestovan" on the search path; "" when there is neither.
std::string desktopCLIBinaryPath();
// The same beside the given executable path.
std::string desktopCLIBinaryPathFor(std::string_view self_executable);

// The provisioning options of this desktop for a host: the packaged program, built for this
// desktop's platform, and the official release downloader.
remote::bootstrap::WorkbenchOptions desktopWorkbenchOptions(std::string_view install,
                                                            const remote::protocol::BuildID& expected);

}  // namespace kestovan::desktop
