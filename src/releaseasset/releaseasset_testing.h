// The steps of DownloadCLI and its limits, for tests and benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"
#include "releaseasset/official.h"
#include "releaseasset/releaseasset.h"

namespace kestovan::releaseasset {

inline constexpr size_t kArchiveLimit = size_t{256} << 20;
inline constexpr size_t kBinaryLimit = size_t{128} << 20;

// The requests one download may make, its redirects included.
inline constexpr int kMaxRequests = 10;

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

}  // namespace kestovan::releaseasset
