#include "serve/auth.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"

namespace kestovan::serve {

namespace {

constexpr std::string_view kPlainHTTPWarning =
    "warning: authenticated serve is listening on non-loopback HTTP; use HTTPS via a trusted "
    "reverse proxy or bind to 127.0.0.1 for local-only access";

// crypt_data is about 32 KiB and holds the password while hashing: on the heap, wiped after.
struct cryptScratch {
  crypt_data data{};
  ~cryptScratch() { explicit_bzero(&data, sizeof data); }
};

}  // namespace

base::Result<std::string> NormalizeAuthMode(std::string_view mode) {
  std::string m = base::LowerTrimmed(mode);
  if (m.empty()) return std::string("none");
  if (m == "none" || m == "token" || m == "password") return m;
  return base::Fail(
      base::Errorf("auth mode must be none, token, or password, got {}", base::Quote(m)));
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view addr) {
  if (addr.empty()) return std::nullopt;
  std::string_view host, port;
  if (addr.front() == '[') {
    const size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return std::nullopt;
    }
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // a bare IPv6 address
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair<std::string, std::string>(host, port);
}

bool isLoopbackHost(std::string_view addr) {
  std::string host(base::TrimSpace(addr));
  if (host.empty()) return false;
  if (auto parts = splitHostPort(host)) host = parts->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::ToLowerASCII(host) == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string PlainHTTPAuthWarning(std::string_view mode, std::string_view, std::string_view, bool,
                                 std::string_view addr) {
  auto m = NormalizeAuthMode(mode);
  if (!m || *m == "none" || isLoopbackHost(addr)) return "";
  return std::string(kPlainHTTPWarning);
}

base::Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return base::Fail(base::NewError("bcrypt: password length exceeds 72 bytes"));
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::NewError("bcrypt: password contains a NUL byte"));
  }
  auto salt_bytes = base::RandomBytes(16);
  if (!salt_bytes) return base::Fail(base::Errorf("bcrypt: {}", salt_bytes.error()));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (::crypt_gensalt_rn("$2b$", 12, salt_bytes->data(), static_cast<int>(salt_bytes->size()),
                         setting, sizeof setting) == nullptr) {
    return base::Fail(base::ErrnoError("bcrypt: make salt"));
  }
  auto scratch = std::make_unique<cryptScratch>();
  const std::string phrase(password);
  const char* out =
      ::crypt_rn(phrase.c_str(), setting, &scratch->data, static_cast<int>(sizeof scratch->data));
  if (out == nullptr || out[0] == '*') return base::Fail(base::ErrnoError("bcrypt: hash"));
  return std::string(out);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (password.find('\0') != std::string_view::npos || !hash.starts_with("$2")) return false;
  auto scratch = std::make_unique<cryptScratch>();
  const std::string phrase(password);
  const std::string setting(hash);
  const char* out = ::crypt_rn(phrase.c_str(), setting.c_str(), &scratch->data,
                               static_cast<int>(sizeof scratch->data));
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  // Constant time over the hash's length: the comparison must not tell how much matched.
  if (n != setting.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(out[i] ^ setting[i]);
  return diff == 0;
}

base::Result<std::string> GenerateToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(base::Errorf("serve/auth: read random source: {}", bytes.error()));
  return base::Base64RawURLEncode(*bytes);
}

}  // namespace kestovan::serve
