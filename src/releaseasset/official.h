// Where the official releases of the command-line program live, and how their downloads are
// trusted: the build's endpoint settings, the host rule every release redirect is held to, and
// the release key that signs each release's checksum list. The remote-host download and the
// self-upgrade share these, so the two can never disagree about which hosts are official.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::releaseasset {

// The vendor's release gateway (scheme and host): it serves a pointer to the newest release.
inline constexpr std::string_view kReleaseGatewayBase = "https://releases.kestovan.dev";
// The code-hosting service's API base, its project, and its web host, from which release files
// are served ("/<owner>/<repository>/releases/download/<tag>/<name>").
inline constexpr std::string_view kReleaseAPIBase = "https://api.github.com";
inline constexpr std::string_view kReleaseOwner = "kestovan";
inline constexpr std::string_view kReleaseRepository = "kestovan";
inline constexpr std::string_view kReleaseHost = "github.com";
// The service redirects downloads to hosts under this domain (at any depth).
inline constexpr std::string_view kReleaseDownloadDomain = "githubusercontent.com";

// Where release files live: one folder per version tag below this base.
inline std::string releaseDownloadBase() {
  return "https://" + std::string(kReleaseHost) + "/" + std::string(kReleaseOwner) + "/" +
         std::string(kReleaseRepository) + "/releases/download";
}

// The minisign public key (the base64 line of its ".pub" file) that signs each release's
// SHA256SUMS, or empty while releases are not signed. With a key, a release's signature is
// checked whenever the release has one; kReleaseSignatureRequired makes a missing one fatal.
inline constexpr std::string_view kReleasePublicKey = "";
inline constexpr bool kReleaseSignatureRequired = false;
static_assert(!kReleaseSignatureRequired || !kReleasePublicKey.empty(),
              "a required release signature needs the release key");

inline constexpr std::string_view kChecksumListName = "SHA256SUMS";
inline constexpr std::string_view kSignatureName = "SHA256SUMS.minisig";
// The largest checksum list and signature file a release download accepts.
inline constexpr size_t kChecksumListLimit = size_t{1} << 20;
inline constexpr size_t kSignatureLimit = size_t{64} << 10;

// How a download trusts the checksum list: the release key (empty: no signature check) and
// whether a release without a signature is refused.
struct ReleaseTrust {
  std::string public_key;
  bool signature_required = false;
};

// The trust this build carries.
inline ReleaseTrust BuildTrust() {
  return {std::string(kReleasePublicKey), kReleaseSignatureRequired};
}

// Whether a release download may be sent to host (a host name without port): the web host, or
// any host under the download domain. The name is trimmed, one trailing dot dropped and letter
// case ignored. The gateway and the API host are not download hosts.
bool isOfficialDownloadHost(std::string_view host);

// Checks a minisign signature file over message against public_key (the base64 key line).
// The reason on failure, without prefix.
base::Error verifyMinisign(std::string_view public_key, std::string_view signature_file,
                           std::string_view message);

// The checksum list's signature under trust: nothing to check without a key; a release without
// a signature (none given) passes unless trust requires one; a given one must verify over list.
base::Error checkChecksumListSignature(const ReleaseTrust& trust, std::string_view list,
                                       const std::optional<std::string>& signature);

}  // namespace kestovan::releaseasset
