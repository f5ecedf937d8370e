// The steps of the "upgrade" command, for its tests and benchmark: the syntax and the retired
// channel words, version rules, the release records of the gateway pointer and the releases API,
// the trust rules for releases, assets and redirects, and the download, verification and
// replacement of the executable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "releaseasset/official.h"

namespace kestovan::cli {

// The largest asset a release may declare, and the largest executable taken from an archive.
inline constexpr int64_t kCLIUpgradeMaxAssetSize = int64_t{1} << 30;
// The requests one chain may make, its redirects included.
inline constexpr int kCLIUpgradeMaxRequests = 10;
// The address of the gateway's pointer below its base: "%s/%s/latest.json" with the channel.
inline constexpr std::string_view kCLIReleasePointerPath = "/v1/cli/releases";

// One downloadable file of a release.
struct ghAsset {
  std::string name;
  std::string browser_download_url;
  int64_t size = 0;
};

// One release as the gateway pointer and the releases API describe it.
struct ghRelease {
  std::string tag_name;
  bool prerelease = false;
  std::vector<ghAsset> assets;
};

// ---- Syntax and channels ----

struct cliUpgradeSyntax {
  bool check = false;
  bool force = false;
  std::optional<std::string> positional;  // the deprecated positional channel
  std::optional<std::string> channel;     // the "--channel" value
};

// GNU-style options "--check", "--force", "--channel"; nothing printed, every error returned.
base::Result<cliUpgradeSyntax> parseCLIUpgradeSyntax(const ArgList& args);
// "stable" for every retired channel word (trimmed, letter case ignored), else the error.
base::Result<std::string> parseCLIReleaseChannel(std::string_view word);

struct cliUpgradeChannel {
  std::string channel;
  bool differs = false;  // differs from "stable"
};
base::Result<cliUpgradeChannel> resolveCLIUpgradeChannel(
    const std::optional<std::string>& positional, const std::optional<std::string>& flag);

// ---- Versions ----

// The canonical semantic version ("v" + major.minor.patch, pre-release kept, build dropped,
// missing minor or patch filled with 0); none for "", "dev" and anything that is no version.
std::optional<std::string> normalizeVersion(std::string_view version);
// Orders two semantic versions ("v" optional); none when either is no version.
std::optional<int> compareCLIVersions(std::string_view a, std::string_view b);
bool isCLITag(std::string_view tag);
// "stable" and exactly "v" + three numbers without leading zeros.
bool versionBelongsToCLIChannel(std::string_view version, std::string_view channel);
bool releaseBelongsToCLIChannel(const ghRelease& release, std::string_view channel);

// ---- Releases and assets ----

bool isHTTPSDownloadURL(std::string_view address);
bool isExpectedCLIAssetURL(std::string_view address, std::string_view tag, std::string_view name);
bool releaseHasCompleteCLIAssets(const ghRelease& release);
std::string cliPlatformAssetName(std::string_view os, std::string_view arch);
std::optional<ghAsset> findCLIReleaseAsset(const ghRelease* release, std::string_view name);
std::optional<ghAsset> findCLIPlatformAsset(const ghRelease& release, std::string_view os,
                                            std::string_view arch);
// The newest complete release of the channel (the first of equal tags), or none.
std::optional<ghRelease> pickCLIRelease(const std::vector<ghRelease>& releases,
                                        std::string_view channel);

// A release record decoded from JSON (unknown keys ignored, wrong types refused).
base::Result<ghRelease> decodeGHRelease(const base::Json& value);

base::Result<ghRelease> fetchCLIReleasePointer(const netclient::HTTPClient& client,
                                               const std::string& address,
                                               std::string_view channel);
base::Result<ghRelease> fetchLatestRelease(const netclient::HTTPClient& client,
                                           std::string_view channel);

bool isTrustedCLIUpgradeRedirectHost(std::string_view host);
base::Error validateCLIUpgradeRedirect(const netclient::Request& next, int requests_made);

// Clears cli.update_channel in the user configuration file ("stable" clears it) under the file's
// edit lock. Without a user configuration path there is nothing to clear.
base::Error persistCLIUpdateChannel(std::string_view channel);

// ---- Download, verification, replacement ----

// One GET of address whose body must be exactly expected bytes (1 B to limit, at most 1 GiB); at
// most expected + 1 bytes are read. An expected size out of range is refused before the request.
base::Result<std::string> fetchBytesSized(const netclient::HTTPClient& client,
                                          const std::string& address, int64_t expected,
                                          int64_t limit = kCLIUpgradeMaxAssetSize);
base::Error verifyChecksum(std::string_view archive, std::string_view asset_name,
                           std::string_view sums);
base::Result<std::string> extractBinary(std::string_view archive, std::string_view asset_name,
                                        std::string_view executable);
base::Result<std::string> extractFromZip(std::string_view archive, std::string_view executable);
base::Result<std::string> extractFromTarGz(std::string_view archive, std::string_view executable);

// The path of the running executable.
using executableLocator = std::function<base::Result<std::string>()>;
// Puts data in the place of the executable locate names (its links resolved): written beside it
// as ".<name>.new", then renamed over it in one step (removed again when that fails); a leftover
// ".<name>.old" of an earlier upgrade goes. On Windows, commitWindows does the swap.
base::Error replaceBinary(std::string_view data, const executableLocator& locate);
// The swap where a running program cannot be replaced: the program renamed aside to
// ".<name>.old", the new file renamed into its place, the old one put back when that fails.
base::Error commitWindows(const std::string& exe_path, const std::string& new_path,
                          const std::string& exe_name, const std::string& dir);
std::string resolveSymlinks(const std::string& path);
std::string humanSize(int64_t bytes);

// ---- The command ----

// What the command reaches outside itself; tests replace parts.
struct upgradeDeps {
  std::function<base::Result<config::Config>()> load_config;      // loadUserConfigAlone
  std::function<base::Error(std::string_view)> persist_channel;   // persistCLIUpdateChannel
  executableLocator locate_executable;                            // the running program
  releaseasset::ReleaseTrust trust = releaseasset::BuildTrust();  // of the checksum list
  netclient::TransportOptions transport;  // the base options of the client (test authorities)
  std::string os;                         // the build's words when empty
  std::string arch;
};

int upgradeCommandWith(const ArgList& args, std::string_view version, std::FILE* out,
                       std::FILE* err, const upgradeDeps& deps);

}  // namespace kestovan::cli
