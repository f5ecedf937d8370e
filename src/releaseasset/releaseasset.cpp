#include "releaseasset/releaseasset.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "netclient/url.h"
#include "releaseasset/archive_reader.h"
#include "releaseasset/releaseasset_testing.h"

namespace kestovan::releaseasset {

namespace {

constexpr std::string_view kBinaryName = "kestovan";

// The last element of a tar entry's name once the name is cleaned: "." and ".." resolved,
// repeated and trailing slashes dropped ("." for a name that cleans to nothing).
std::string_view cleanBase(std::string_view name) {
  bool rooted = name.starts_with('/');
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    name = slash == std::string_view::npos ? std::string_view() : name.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return rooted ? "/" : ".";
  return parts.back();
}

}  // namespace

void ArchiveReadFree::operator()(::archive* a) const { archive_read_free(a); }

base::Error archiveReadError(::archive* a) {
  const char* why = archive_error_string(a);
  return base::NewError(why ? why : "unreadable archive");
}

base::Error checkChecksumListSignature(const ReleaseTrust& trust, std::string_view list,
                                       const std::optional<std::string>& signature) {
  if (trust.public_key.empty()) return {};
  if (!signature) {
    if (!trust.signature_required) return {};
    return base::NewError(
        fmt::format("SHA256SUMS signature is missing: the release has no {}", kSignatureName));
  }
  if (auto err = verifyMinisign(trust.public_key, *signature, list)) {
    return base::Errorf("SHA256SUMS signature is not valid: {}", err);
  }
  return {};
}

std::string archiveName(std::string_view os, std::string_view arch) {
  return fmt::format("kestovan-{}-{}.tar.gz", os, arch);
}

bool isReleaseTag(std::string_view text) {
  static const RE2 kTag(
      R"(^v(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)\.(?:0|[1-9][0-9]*)(?:-(?:preview|rc)\.(?:0|[1-9][0-9]*))?$)");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), kTag);
}

base::Result<std::string> DownloadCLI(const base::Context& ctx, const netclient::HTTPClient& client,
                                      std::string_view version, std::string_view os,
                                      std::string_view arch) {
  std::string_view tag = base::TrimSpace(version);
  if (!isReleaseTag(tag)) {
    return base::Fail(base::NewError(fmt::format(
        "remote CLI download requires a released version, got {}", base::Quote(version))));
  }
  if (os != "linux" && os != "darwin") {
    return base::Fail(
        base::NewError(fmt::format("remote CLI download does not support OS {}", base::Quote(os))));
  }
  if (arch != "amd64" && arch != "arm64") {
    return base::Fail(base::NewError(
        fmt::format("remote CLI download does not support architecture {}", base::Quote(arch))));
  }
  // The trimmed tag names the folder: a tag with surrounding blanks was accepted above.
  return downloadCLIFromBase(ctx, client, releaseDownloadBase(), tag, os, arch);
}

namespace {

// The checksum list's signature, as trust asks; a signature the release does not have (404) is
// a missing one.
base::Error checkSignature(const base::Context& ctx, const netclient::HTTPClient& client,
                           const std::string& folder, std::string_view list,
                           const ReleaseTrust& trust) {
  // Without a key nothing is checked: no request either.
  if (trust.public_key.empty()) return {};
  std::optional<std::string> signature;
  auto sig = fetchBounded(ctx, client, folder + std::string(kSignatureName), kSignatureLimit);
  if (sig) {
    signature = std::move(*sig);
  } else {
    const auto* status = base::As<StatusError>(sig.error());
    if (!status || status->status() != 404) {
      return base::Errorf("download {}: {}", kSignatureName, sig.error());
    }
  }
  return checkChecksumListSignature(trust, list, signature);
}

}  // namespace

base::Result<std::string> downloadCLIFromBase(const base::Context& ctx,
                                              const netclient::HTTPClient& client,
                                              std::string_view base, std::string_view version,
                                              std::string_view os, std::string_view arch,
                                              const ReleaseTrust& trust) {
  if (!client.transport()) {
    return base::Fail(base::NewError("remote CLI download requires an HTTP client"));
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string folder = fmt::format("{}/{}/", base, netclient::PathEscape(version));
  // The policy alone bounds the hops: the client's own limit is lifted to where the policy stops.
  netclient::HTTPClient official =
      client.WithMaxRedirects(kMaxRequests).WithRedirectCheck(validateOfficialRedirect);
  std::string name = archiveName(os, arch);

  auto archive = fetchBounded(ctx, official, folder + name, kArchiveLimit);
  if (!archive) return base::Fail(base::Errorf("download {}: {}", name, archive.error()));
  auto list =
      fetchBounded(ctx, official, folder + std::string(kChecksumListName), kChecksumListLimit);
  if (!list) return base::Fail(base::Errorf("download SHA256SUMS: {}", list.error()));
  if (auto err = checkSignature(ctx, official, folder, *list, trust)) return base::Fail(err);
  if (auto err = verifyChecksum(*archive, name, *list)) return base::Fail(err);
  auto binary = extractCLI(*archive);
  if (!binary) return base::Fail(base::Errorf("extract {}: {}", name, binary.error()));
  return binary;
}

base::Result<std::string> fetchBounded(const base::Context& ctx,
                                       const netclient::HTTPClient& client, const std::string& url,
                                       size_t limit) {
  netclient::Request req{.url = url};
  req.headers.Set("Accept", "application/octet-stream");
  req.headers.Set("User-Agent", "kestovan-remote-bootstrap");
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  // Closed on every path, the transfer with it.
  std::unique_ptr<netclient::ResponseBody, void (*)(netclient::ResponseBody*)> closer(
      resp->body.get(), [](netclient::ResponseBody* b) { b->Close(); });
  if (resp->status != 200) {
    return base::Fail(base::MakeError<StatusError>(
        resp->status, fmt::format("GET {}: {}", url, resp->status_text)));
  }
  auto too_large = [limit] {
    return base::Fail(base::NewError(fmt::format("asset exceeds {}-byte limit", limit)));
  };
  std::string out;
  std::string declared = resp->headers.Get("Content-Length");
  if (!declared.empty() &&
      std::all_of(declared.begin(), declared.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    if (declared.size() > 19 || std::stoull(declared) > limit) return too_large();
    // Room for exactly the declared length: no copy of a large archive while it grows.
    out.reserve(std::stoull(declared));
  }
  std::string chunk(size_t{64} << 10, '\0');
  while (true) {
    size_t want = std::min(chunk.size(), limit + 1 - out.size());
    auto n = resp->body->Read(ctx, chunk.data(), want);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(chunk.data(), *n);
    if (out.size() > limit) return too_large();
  }
}

base::Error verifyChecksum(std::string_view archive, std::string_view archive_name,
                           std::string_view list) {
  std::optional<std::string> digest;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    // Fields split at white space as common checksum tools write and read them.
    std::vector<std::string> f = base::UnicodeFields(line);
    if (f.size() != 2) continue;
    std::string_view file = f[1];
    if (file.starts_with('*')) file.remove_prefix(1);
    if (file != archive_name) continue;
    if (digest) {
      return base::NewError(
          fmt::format("SHA256SUMS contains duplicate entries for {}", archive_name));
    }
    digest = f[0];
  }
  if (!digest || digest->size() != 64) {
    return base::NewError(fmt::format("SHA256SUMS has no valid entry for {}", archive_name));
  }
  if (!base::HexDecode(*digest)) {
    return base::NewError(fmt::format("SHA256SUMS has an invalid digest for {}", archive_name));
  }
  if (base::Sha256Hex(archive) != base::ToLowerASCII(*digest)) {
    return base::NewError(fmt::format("SHA-256 mismatch for {}", archive_name));
  }
  return {};
}

base::Result<std::string> extractCLI(std::string_view bytes) {
  ArchiveReader a(archive_read_new());
  if (!a) return base::Fail(base::NewError("out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return base::Fail(archiveReadError(a.get()));
  }
  // libarchive reads uncompressed input as it is; a release archive is gzip or nothing.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return base::Fail(base::NewError("gzip: invalid header"));
  }
  std::optional<std::string> binary;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_RETRY is a damaged header that libarchive would step over to the next one.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return base::Fail(archiveReadError(a.get()));
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);
    if (!name || cleanBase(name) != kBinaryName) continue;
    int64_t size = archive_entry_size(entry);
    bool regular = archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry) &&
                   archive_entry_size_is_set(entry);
    if (!regular || size < 1 || size > static_cast<int64_t>(kBinaryLimit)) {
      return base::Fail(base::NewError("kestovan archive entry is not a bounded regular file"));
    }
    if (binary) return base::Fail(base::NewError("kestovan archive contains duplicate binaries"));
    std::string data(static_cast<size_t>(size), '\0');
    size_t got = 0;
    while (got < data.size()) {
      la_ssize_t n = archive_read_data(a.get(), data.data() + got, data.size() - got);
      if (n < 0) return base::Fail(archiveReadError(a.get()));
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    char extra = 0;
    la_ssize_t more = got == data.size() ? archive_read_data(a.get(), &extra, 1) : 0;
    if (more < 0) return base::Fail(archiveReadError(a.get()));
    if (got != data.size() || more > 0) {
      return base::Fail(base::NewError("kestovan archive entry size mismatch"));
    }
    binary = std::move(data);
  }
  if (!binary) return base::Fail(base::NewError("kestovan binary not found in archive"));
  return std::move(*binary);
}

bool isOfficialDownloadHost(std::string_view host) {
  std::string name = base::ToLowerASCII(base::TrimSpace(host));
  if (name.ends_with('.')) name.pop_back();
  return name == kReleaseHost || name.ends_with(fmt::format(".{}", kReleaseDownloadDomain));
}

base::Error validateOfficialRedirect(const netclient::Request& next, int requests_made) {
  if (requests_made >= kMaxRequests) {
    return base::NewError(
        fmt::format("remote CLI download stopped after {} redirects", kMaxRequests));
  }
  const base::Error unsafe = base::NewError("remote CLI download refused an unsafe redirect");
  auto url = netclient::ParseURL(next.url);
  if (!url || base::ToLowerASCII(url->scheme) != "https" || url->user || !url->port.empty()) {
    return unsafe;
  }
  if (isOfficialDownloadHost(url->host)) return {};
  return base::NewError(
      fmt::format("remote CLI download refused redirect host {}", base::Quote(url->host)));
}

}  // namespace kestovan::releaseasset
