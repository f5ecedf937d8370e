#include "remote/knownhosts.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/digest.h"
#include "base/error.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"

namespace kestovan::remote {
namespace {

constexpr std::string_view kSpaces = " \t";
constexpr std::string_view kCertSuffix = "-cert-v01@openssh.com";
constexpr size_t kMaxRecordLine = 64 * 1024;

std::string_view trimSpaces(std::string_view s) {
  size_t b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// The next space- or tab-separated field of s, consumed.
std::string_view nextField(std::string_view& s) {
  s = trimSpaces(s);
  size_t end = s.find_first_of(kSpaces);
  std::string_view field = s.substr(0, end);
  s = end == std::string_view::npos ? std::string_view{} : s.substr(end);
  return field;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The algorithm name a wire encoding starts with, or nullopt when it is malformed.
std::optional<std::string> blobType(std::string_view blob) {
  if (blob.size() < 4) return std::nullopt;
  uint32_t n = (uint32_t(uint8_t(blob[0])) << 24) | (uint32_t(uint8_t(blob[1])) << 16) |
               (uint32_t(uint8_t(blob[2])) << 8) | uint32_t(uint8_t(blob[3]));
  if (n == 0 || n > blob.size() - 4) return std::nullopt;
  return std::string(blob.substr(4, n));
}

// Glob match with "*" and "?" over already lower-cased texts.
bool globMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "|1|<salt>|<hash>": the decoded salt and hash, or nullopt when the text is not that form.
std::optional<std::pair<std::string, std::string>> splitHashed(std::string_view pattern) {
  if (!pattern.starts_with("|1|")) return std::nullopt;
  std::string_view rest = pattern.substr(3);
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  auto salt = base::Base64Decode(rest.substr(0, bar));
  auto hash = base::Base64Decode(rest.substr(bar + 1));
  if (!salt || !hash || hash->size() != 20) return std::nullopt;
  return std::make_pair(std::move(*salt), std::move(*hash));
}

bool hashedMatch(const std::string& salt, const std::string& hash, std::string_view host) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
           reinterpret_cast<const unsigned char*>(host.data()), host.size(), out,
           &len) == nullptr) {
    return false;
  }
  return base::ConstantTimeEqual(std::string_view(reinterpret_cast<const char*>(out), len), hash);
}

bool matchOne(std::string_view pattern, std::string_view host) {
  if (pattern.starts_with("|")) {
    auto hashed = splitHashed(pattern);
    return hashed && hashedMatch(hashed->first, hashed->second, host);
  }
  return globMatch(lower(pattern), host);
}

std::vector<std::string> splitPatterns(std::string_view field) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= field.size()) {
    size_t comma = field.find(',', start);
    if (comma == std::string_view::npos) comma = field.size();
    if (comma > start) out.emplace_back(field.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string lookupName(const HostPort& hp) {
  std::string host = lower(hp.Host);
  if (hp.Port == "22") return host;
  return "[" + host + "]:" + hp.Port;
}

}  // namespace

std::string KeyFingerprint(std::string_view blob) {
  std::string b64 = base::Base64Encode(base::Sha256(blob));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

bool IsCertificateType(std::string_view type) { return type.ends_with(kCertSuffix); }

base::Result<std::optional<KnownHostRecord>> ParseKnownHostsLine(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::string_view rest = trimSpaces(line);
  if (rest.empty() || rest.front() == '#') return std::optional<KnownHostRecord>{};
  KnownHostRecord rec;
  if (rest.front() == '@') {
    std::string_view marker = nextField(rest);
    if (marker != "@cert-authority" && marker != "@revoked") {
      return base::Fail(base::Errorf("unknown marker {}", marker));
    }
    rec.Marker = std::string(marker);
  }
  std::string_view patterns = nextField(rest);
  std::string_view type = nextField(rest);
  std::string_view b64 = nextField(rest);
  if (patterns.empty()) return base::Fail(base::NewError("missing host pattern"));
  if (type.empty()) return base::Fail(base::NewError("missing key type"));
  if (b64.empty()) return base::Fail(base::NewError("missing key"));
  rec.Patterns = splitPatterns(patterns);
  if (rec.Patterns.empty()) return base::Fail(base::NewError("missing host pattern"));
  for (const std::string& p : rec.Patterns) {
    std::string_view body = p;
    if (body.starts_with('!')) body.remove_prefix(1);
    if (body.starts_with('|') && !splitHashed(body)) {
      return base::Fail(base::Errorf("malformed hashed host {}", p));
    }
  }
  auto blob = base::Base64Decode(b64);
  if (!blob) return base::Fail(blob.error());
  auto inner = blobType(*blob);
  if (!inner) return base::Fail(base::NewError("malformed key"));
  if (*inner != type) {
    return base::Fail(base::Errorf("key type {} does not match the key's {}", type, *inner));
  }
  rec.Key = HostKey{std::string(type), std::move(*blob)};
  return std::optional<KnownHostRecord>(std::move(rec));
}

bool MatchHostPatterns(const std::vector<std::string>& patterns, std::string_view host) {
  bool matched = false;
  for (const std::string& p : patterns) {
    std::string_view body = p;
    bool negated = body.starts_with('!');
    if (negated) body.remove_prefix(1);
    if (!matchOne(body, host)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

base::Result<HostPort> SplitHostPort(std::string_view addr) {
  auto fail = [&](std::string_view why) {
    return base::Fail(base::Errorf("address {}: {}", addr, why));
  };
  std::string_view host, port;
  if (addr.starts_with('[')) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == addr.size()) return fail("missing port in address");
    if (addr[close + 1] != ':') return fail("missing port in address");
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return fail("missing port in address");
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    port = addr.substr(colon + 1);
  }
  return HostPort{std::string(host), std::string(port)};
}

std::string NormalizeKnownHostsAddress(std::string_view addr) {
  HostPort hp;
  if (auto split = SplitHostPort(addr)) {
    hp = std::move(*split);
  } else {
    std::string_view host = addr;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    hp = HostPort{std::string(host), "22"};
  }
  if (hp.Port == "22") return hp.Host;
  return "[" + hp.Host + "]:" + hp.Port;
}

std::string FormatKnownHostsLine(const std::vector<std::string>& patterns, const HostKey& key) {
  std::string out;
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += ',';
    out += patterns[i];
  }
  out += ' ';
  out += key.Type;
  out += ' ';
  out += base::Base64Encode(key.Blob);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  out += '\n';
  return out;
}

std::string KnownHostsKeyError::Message() const {
  return want_.empty() ? "knownhosts: key is unknown" : "knownhosts: key mismatch";
}

base::Result<KnownHostsChecker> KnownHostsChecker::Load(const std::vector<std::string>& files) {
  KnownHostsChecker checker;
  for (const std::string& file : files) {
    auto data = fileutil::ReadFile(file);
    if (!data) return base::Fail(data.error());
    std::string_view rest = *data;
    int line_no = 0;
    while (!rest.empty()) {
      ++line_no;
      size_t nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      auto rec = ParseKnownHostsLine(line);
      if (!rec)
        return base::Fail(base::Errorf("knownhosts: {}:{}: {}", file, line_no, rec.error()));
      if (!*rec) continue;
      (*rec)->Filename = file;
      (*rec)->Line = line_no;
      checker.records_.push_back(std::move(**rec));
    }
  }
  return checker;
}

base::Error KnownHostsChecker::Check(std::string_view dial_addr, std::string_view remote_addr,
                                     const HostKey& key) const {
  std::string_view addr = dial_addr.empty() ? remote_addr : dial_addr;
  auto hp = SplitHostPort(addr);
  if (!hp) return base::Errorf("knownhosts: {}", hp.error());
  std::string host = lookupName(*hp);
  // A revoked key is refused for every host, whatever patterns its record names.
  for (const KnownHostRecord& rec : records_) {
    if (rec.Marker == "@revoked" && rec.Key.Blob == key.Blob) {
      return base::Errorf("knownhosts: key is revoked ({}:{})", rec.Filename, rec.Line);
    }
  }
  // Certificates are only ever trusted through a verified authority signature, which this
  // reader cannot check: refuse them rather than fall back to a question.
  if (IsCertificateType(key.Type)) {
    return base::Errorf(
        "knownhosts: host certificate for {} cannot be verified against "
        "@cert-authority",
        host);
  }
  std::vector<KnownKey> want;
  for (const KnownHostRecord& rec : records_) {
    if (rec.Marker == "@revoked" || !MatchHostPatterns(rec.Patterns, host)) continue;
    if (rec.Key.Blob == key.Blob) return {};
    want.push_back(KnownKey{rec.Key, rec.Filename, rec.Line});
  }
  return base::MakeError<KnownHostsKeyError>(std::move(want));
}

base::Result<std::string> knownHostMarker(const HostKey& known, const std::string& filename,
                                          int line) {
  if (filename.empty() || line < 1) {
    return base::Fail(base::NewError("known_hosts record has no source location"));
  }
  fileutil::Fd fd(::open(filename.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    base::Error err = base::ErrnoError("open " + filename);
    return base::Fail(base::Errorf("open known_hosts record {}:{}: {}", filename, line, err));
  }
  std::string buf;
  int current = 0;
  bool eof = false;
  char chunk[8192];
  std::optional<std::string> found;
  while (!found) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos || (eof && !buf.empty())) {
      size_t len = nl == std::string::npos ? buf.size() : nl;
      if (len > kMaxRecordLine) break;
      ++current;
      if (current == line) {
        found = buf.substr(0, len);
        break;
      }
      buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
      continue;
    }
    if (eof) {
      return base::Fail(base::Errorf("known_hosts record no longer exists: {}:{}", filename, line));
    }
    if (buf.size() > kMaxRecordLine) break;
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::Error err = base::ErrnoError("read " + filename);
      return base::Fail(base::Errorf("read known_hosts record {}:{}: {}", filename, line, err));
    }
    if (n == 0) eof = true;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (!found) {
    base::Error err = base::Errorf("line {} longer than {} bytes", current + 1, kMaxRecordLine);
    return base::Fail(base::Errorf("read known_hosts record {}:{}: {}", filename, line, err));
  }
  auto rec = ParseKnownHostsLine(*found);
  if (!rec) {
    return base::Fail(
        base::Errorf("parse known_hosts record {}:{}: {}", filename, line, rec.error()));
  }
  if (!*rec || !known.Present() || (*rec)->Key.Blob != known.Blob) {
    return base::Fail(
        base::Errorf("known_hosts record changed while connecting: {}:{}", filename, line));
  }
  return (*rec)->Marker;
}

}  // namespace kestovan::remote
