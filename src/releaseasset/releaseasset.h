// Released command-line archives for remote hosts: the kestovan binary for another system,
// downloaded from the program's official release folder, checked against the release's checksum
// list (and its signature, when the build carries a release key) and taken out of its archive.
// Nothing is written to disk; uploading the binary is the caller's business.
//
// Threads: keeps no state; the caller's client is only copied.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::releaseasset {

// The bytes of the kestovan binary of release `version` (a tag such as "v1.19.3") for `os`
// ("linux", "darwin") and `arch` ("amd64", "arm64"). The downloads use a copy of client (its
// proxy and time limits) that follows only redirects to the official download hosts.
base::Result<std::string> DownloadCLI(const base::Context& ctx, const netclient::HTTPClient& client,
                                      std::string_view version, std::string_view os,
                                      std::string_view arch);

// Whether text is a release version tag: "v" and three numbers without leading zeros, optionally
// "-preview.N" or "-rc.N".
bool isReleaseTag(std::string_view text);

}  // namespace kestovan::releaseasset
