/*
 * Settles the authentication mode, tests addresses for loopback, and makes and checks password
 * hashes and tokens. The warning runs the mode through normalisation and then the address through
 * the loopback test. Hashing and checking share the length and NUL refusals and the wiped buffers,
 * so a password refused for hashing is refused for checking too. No function keeps state between
 * calls.
 */
#include "serve/auth.h"

#include <crypt.h>

#include <memory>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/wipe.h"
#include "netclient/guard.h"
#include "netclient/url.h"

namespace kestovan::serve {

namespace {

constexpr std::string_view kPlainHTTPWarning =
    "warning: authenticated serve is listening on non-loopback HTTP; use HTTPS via a trusted "
    "reverse proxy or bind to 127.0.0.1 for local-only access";

// crypt_data is about 32 KiB and holds the password while hashing: on the heap, wiped after.
struct cryptScratch {
  crypt_data data{};
  // A plain memset just before the memory is freed could be optimised away; explicit_bzero is not.
  ~cryptScratch() { explicit_bzero(&data, sizeof data); }
};

// The NUL-terminated copy of a password that crypt_rn reads, wiped when it goes away.
struct phraseCopy {
  std::string text;
  explicit phraseCopy(std::string_view p) : text(p) {}
  ~phraseCopy() { base::WipeString(text); }
  phraseCopy(const phraseCopy&) = delete;
  phraseCopy& operator=(const phraseCopy&) = delete;
};

}  // namespace

base::Result<std::string> NormalizeAuthMode(std::string_view mode) {
  std::string m = base::LowerTrimmed(mode);
  if (m.empty()) return std::string("none");
  // authGate::New takes whatever is neither none nor token as password, so another name accepted
  // here would land in that branch until it gets its own.
  if (m == "none" || m == "token" || m == "password") return m;
  return base::Fail(
      base::Errorf("auth mode must be none, token, or password, got {}", base::Quote(m)));
}

bool isLoopbackHost(std::string_view addr) {
  std::string host(base::TrimSpace(addr));
  if (host.empty()) return false;
  // Text that does not split into host and port is kept whole, so brackets may still be there for
  // the next step to strip.
  if (auto parts = netclient::SplitHostPort(host)) host = parts->first;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (base::ToLowerASCII(host) == "localhost") return true;
  auto ip = netclient::ParseIP(host);
  if (!ip) return false;
  return netclient::IsLoopbackIP(*ip);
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
  // crypt_rn takes a C string, so "ab", a NUL and "cd" would be hashed as just "ab".
  if (password.find('\0') != std::string_view::npos) {
    return base::Fail(base::NewError("bcrypt: password contains a NUL byte"));
  }
  auto salt_bytes = base::RandomBytes(16);
  if (!salt_bytes) return base::Fail(base::Errorf("bcrypt: {}", salt_bytes.error()));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Cost 12 means 2^12 = 4096 rounds of key setup, and the 16 random bytes are a full 128-bit
  // bcrypt salt.
  if (::crypt_gensalt_rn("$2b$", 12, salt_bytes->data(), static_cast<int>(salt_bytes->size()),
                         setting, sizeof setting) == nullptr) {
    return base::Fail(base::ErrnoError("bcrypt: make salt"));
  }
  auto scratch = std::make_unique<cryptScratch>();
  const phraseCopy phrase(password);
  const char* out = ::crypt_rn(phrase.text.c_str(), setting, &scratch->data,
                               static_cast<int>(sizeof scratch->data));
  if (out == nullptr || out[0] == '*') return base::Fail(base::ErrnoError("bcrypt: hash"));
  // out points into scratch, so the text is copied before scratch is wiped and freed on return.
  return std::string(out);
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  // Only the bcrypt forms: the crypt library would verify other schemes (md5-crypt, ...) too.
  const bool bcrypt =
      hash.starts_with("$2a$") || hash.starts_with("$2b$") || hash.starts_with("$2y$");
  // bcrypt reads 72 bytes and stops at a NUL: a longer password, or one with a NUL, must not
  // match by its beginning.
  if (!bcrypt || password.size() > kMaxPasswordBytes ||
      password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto scratch = std::make_unique<cryptScratch>();
  const phraseCopy phrase(password);
  // The stored hash is also the setting: crypt_rn takes the variant, cost and salt from its start,
  // so the right password reproduces the whole text.
  const std::string setting(hash);
  const char* out = ::crypt_rn(phrase.text.c_str(), setting.c_str(), &scratch->data,
                               static_cast<int>(sizeof scratch->data));
  if (out == nullptr || out[0] == '*') return false;
  const size_t n = std::strlen(out);
  // Constant time over the hash's length: the comparison must not tell how much matched.
  if (n != setting.size()) return false;
  unsigned char diff = 0;
  // Differences pile up in diff without an early exit: 'a' against 'b' gives 0x61 ^ 0x62 = 0x03,
  // and later equal bytes cannot clear it.
  for (size_t i = 0; i < n; i++) diff |= static_cast<unsigned char>(out[i] ^ setting[i]);
  return diff == 0;
}

base::Result<std::string> GenerateToken() {
  auto bytes = base::RandomBytes(32);
  if (!bytes) return base::Fail(base::Errorf("serve/auth: read random source: {}", bytes.error()));
  return base::Base64RawURLEncode(*bytes);
}

}  // namespace kestovan::serve
