// The desktop's start-up ping: once per start an anonymous installation identifier with the
// version and the platform goes to the collection service's "/v1/ping". The identifier lives in
// "install-id" of the state folder and also labels the metrics upload.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "netclient/http.h"

namespace kestovan::desktop {

inline constexpr std::string_view kInstallIDFile = "install-id";

// The ping body. JSON, in this order: {"installId", "version", "os", "arch", "osVersion"
// (omitted when empty)}.
struct startupPing {
  std::string InstallID;
  std::string Version;
  std::string OS;
  std::string Arch;
  std::string OSVersion;
};
base::Json ToJson(const startupPing& p);

// The installation identifier (32 lower-case hex digits) of "install-id" in the state folder,
// created on first use (exclusively, so the ping and the metrics upload agree on one) and
// replacing a malformed or unreadable file (the replacement's error when that cannot be done).
// Callers in this process take turns.
base::Result<std::string> installID();

// The configuration that decides the ping and the metrics and labels the settings snapshot: the
// user's own file (read-only), never a workspace's, so no project can switch them on against the
// user's choice or aim their proxy elsewhere. Errors: the file's.
base::Result<config::Config> telemetryConfig();

// The collection service's address for path ("/ping", "/metrics").
std::string collectionEndpoint(std::string_view path);

// An HTTP client for the collection service: telemetryConfig's proxy, redirects not followed.
base::Result<netclient::HTTPClient> collectionHTTPClient();

// The "osVersion" of the ping: "Linux " + the version numbers of the kernel release, then the
// os-release NAME and VERSION_ID in parentheses when known: "Linux 6.1.0 (Debian GNU/Linux 12)".
// "" without a kernel version.
std::string linuxOSVersion(std::string_view kernelRelease, std::string_view osRelease);
// linuxOSVersion of this machine (uname(2), "/etc/os-release" else "/usr/lib/os-release").
std::string hostOSVersion();

// Encodes and sends one ping with client under ctx; the reply's status is not looked at. Errors:
// the request's or the transport's.
base::Error postStartupPing(const base::Context& ctx, netclient::HTTPClient& client,
                            std::string_view endpoint, const startupPing& ping);

}  // namespace kestovan::desktop
