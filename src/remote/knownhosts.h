// known_hosts files: the reader and matcher the host-key policy checks presented keys with, and
// the pieces of the managed file's records (address normalisation, record formatting, the
// re-check of one record's marker).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::remote {

// A public host key as the SSH layer presents it: its algorithm name and its wire encoding.
struct HostKey {
  std::string Type;
  std::string Blob;

  bool Present() const { return !Type.empty() && !Blob.empty(); }
};

// "SHA256:" followed by the unpadded standard Base64 of the SHA-256 digest of blob.
std::string KeyFingerprint(std::string_view blob);

// Whether a key type names an OpenSSH host certificate ("...-cert-v01@openssh.com").
bool IsCertificateType(std::string_view type);

// One record of a known_hosts file.
struct KnownHostRecord {
  std::string Marker;                 // "", "@cert-authority" or "@revoked"
  std::vector<std::string> Patterns;  // as written, comma-separated in the file
  HostKey Key;
  std::string Filename;
  int Line = 0;  // 1-based physical line
};

// Parses one line. Blank lines and "#" comments (after trimming spaces and tabs) give nullopt.
// Errors name what is wrong with the line ("missing key", "illegal base64 data ...").
base::Result<std::optional<KnownHostRecord>> ParseKnownHostsLine(std::string_view line);

// Whether a host (the lookup form: "host", or "[host]:port" for a port other than 22) matches a
// comma-free list of patterns: plain, "*"/"?" wildcards, "!" negation, "|1|salt|hash" hashed.
bool MatchHostPatterns(const std::vector<std::string>& patterns, std::string_view host);

// Splits "host:port" / "[host]:port". Errors: "address <addr>: missing port in address" and
// similar, as the dial layer reports them.
struct HostPort {
  std::string Host;
  std::string Port;
};
base::Result<HostPort> SplitHostPort(std::string_view addr);

// The lookup and record form of an address: a missing port counts as 22; brackets dropped; port
// 22 gives the bare host, any other port "[host]:port".
std::string NormalizeKnownHostsAddress(std::string_view addr);

// One record line of the managed file: "<patterns> <type> <base64>\n".
std::string FormatKnownHostsLine(const std::vector<std::string>& patterns, const HostKey& key);

// A key a matching record lists, with where it stands.
struct KnownKey {
  HostKey Key;
  std::string Filename;
  int Line = 0;
};

// The checker's answer when no matching record holds the presented key: the keys of all matching
// records (empty: the host is unknown).
class KnownHostsKeyError final : public base::ErrorObject {
 public:
  explicit KnownHostsKeyError(std::vector<KnownKey> want) : want_(std::move(want)) {}
  std::string Message() const override;
  const std::vector<KnownKey>& Want() const { return want_; }

 private:
  std::vector<KnownKey> want_;
};

// The records of known_hosts files, read once. Build a new one for every dial: nothing is cached.
class KnownHostsChecker {
 public:
  // Reads the files in order. A file that cannot be opened fails; a malformed record fails with
  // "knownhosts: <file>:<line>: <what>".
  static base::Result<KnownHostsChecker> Load(const std::vector<std::string>& files);

  // Checks a presented key for the dial address (or the remote address when that is empty).
  // No error: a matching record holds the key. A KnownHostsKeyError: no matching record holds it.
  // Other errors: a revoked key, a host certificate, an address that cannot be split.
  base::Error Check(std::string_view dial_addr, std::string_view remote_addr,
                    const HostKey& key) const;

  const std::vector<KnownHostRecord>& Records() const { return records_; }

 private:
  std::vector<KnownHostRecord> records_;
};

// Re-reads the record at file:line and returns its marker after checking it still holds `known`.
// Lines longer than 64 KiB fail with a read error.
base::Result<std::string> knownHostMarker(const HostKey& known, const std::string& filename,
                                          int line);

}  // namespace kestovan::remote
