// The steps of DownloadCLI and the constants of the official releases, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "releaseasset/releaseasset.h"

namespace kestovan::releaseasset {

// Where releases live: one folder per version tag below the base.
inline constexpr std::string_view kReleaseBaseURL =
    "https://github.com/kestovan/kestovan/releases/download";
// The hosts a download may be redirected to: the code-hosting service itself, and any subdomain
// of its download domain.
inline constexpr std::string_view kReleaseHost = "github.com";
inline constexpr std::string_view kReleaseDownloadDomain = "githubusercontent.com";

// The minisign public key (the base64 line of its ".pub" file) that signs each release's
// SHA256SUMS, or empty while releases are not signed. With a key, a release's signature is
// checked whenever the release has one; kReleaseSignatureRequired makes a missing one fatal.
inline constexpr std::string_view kReleasePublicKey = "";
inline constexpr bool kReleaseSignatureRequired = false;
static_assert(!kReleaseSignatureRequired || !kReleasePublicKey.empty(),
              "a required release signature needs the release key");

inline constexpr size_t kArchiveLimit = size_t{256} << 20;
inline constexpr size_t kChecksumListLimit = size_t{1} << 20;
inline constexpr size_t kSignatureLimit = size_t{64} << 10;
inline constexpr size_t kBinaryLimit = size_t{128} << 20;

// The requests one download may make, its redirects included.
inline constexpr int kMaxRequests = 10;

inline constexpr std::string_view kChecksumListName = "SHA256SUMS";
inline constexpr std::string_view kSignatureName = "SHA256SUMS.minisig";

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

// "kestovan-<os>-<arch>.tar.gz".
std::string archiveName(std::string_view os, std::string_view arch);

// The download and verification below base (no trailing slash needed): archive, checksum list,
// signature (as trust says), checksum, extraction. version, os and arch are used as given.
base::Result<std::string> downloadCLIFromBase(const base::Context& ctx,
                                              const netclient::HTTPClient& client,
                                              std::string_view base, std::string_view version,
                                              std::string_view os, std::string_view arch,
                                              const ReleaseTrust& trust = BuildTrust());

// A reply whose status is not 200 ("GET <url>: <status line>").
class StatusError : public base::ErrorObject {
 public:
  StatusError(int status, std::string message) : status_(status), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int status() const { return status_; }

 private:
  int status_;
  std::string message_;
};

// One GET of url with the download headers; the body when the status is 200 and it holds at most
// limit bytes (a declared length above limit is refused before anything is read).
base::Result<std::string> fetchBounded(const base::Context& ctx,
                                       const netclient::HTTPClient& client, const std::string& url,
                                       size_t limit);

// Checks archive against its entry for archive_name in the checksum list.
base::Error verifyChecksum(std::string_view archive, std::string_view archive_name,
                           std::string_view list);

// The kestovan binary inside a gzip-compressed tar archive.
base::Result<std::string> extractCLI(std::string_view archive);

// The redirect policy of the downloads: https only, no user information or port, the official
// hosts only, and at most nine redirects.
base::Error validateOfficialRedirect(const netclient::Request& next, int requests_made);

// Checks a minisign signature file over message against public_key (the base64 key line).
// The reason on failure, without prefix.
base::Error verifyMinisign(std::string_view public_key, std::string_view signature_file,
                           std::string_view message);

}  // namespace kestovan::releaseasset
