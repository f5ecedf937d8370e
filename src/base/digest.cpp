/*
 * Wraps OpenSSL's one-shot and incremental SHA-256, its HMAC and its fixed-time compare, and adds
 * a hex codec. The one-shot functions report failure as an empty string, which Sha256Hex passes on
 * as empty text. Sha256Hasher keeps two OpenSSL contexts: Write feeds the running one, and Sum
 * copies it to the scratch one and finishes the copy, because a finished context takes no more
 * data.
 */
#include "base/digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <climits>

namespace kestovan::base {

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
  return std::string(reinterpret_cast<const char*>(digest), len);
}

std::string Sha256Hex(std::string_view data, size_t bytes) {
  const std::string digest = Sha256(data);
  // The clamp lets bytes exceed the digest length: asking for 100 still gives 64 digits, and
  // asking for 4 gives 8.
  return HexEncode(std::string_view(digest).substr(0, std::min(bytes, digest.size())));
}

std::string HmacSha256(std::string_view key, std::string_view data) {
  // HMAC takes the key length as an int, so a longer key would be cut or turned negative by the
  // cast below.
  if (key.size() > static_cast<size_t>(INT_MAX)) return {};
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac,
           &len) == nullptr) {
    return {};
  }
  std::string out(reinterpret_cast<const char*>(mac), len);
  OPENSSL_cleanse(mac, sizeof mac);  // a MAC may be a key of its own (derived keys)
  return out;
}

struct Sha256Hasher::Ctx {
  EVP_MD_CTX* running = nullptr;
  EVP_MD_CTX* scratch = nullptr;  // Sum finishes a copy here, so the running state goes on

  Ctx() : running(EVP_MD_CTX_new()), scratch(EVP_MD_CTX_new()) {}
  ~Ctx() {
    EVP_MD_CTX_free(running);
    EVP_MD_CTX_free(scratch);
  }
};

Sha256Hasher::Sha256Hasher() : ctx_(new Ctx) { Reset(); }

Sha256Hasher::~Sha256Hasher() { delete ctx_; }

// Only the running state is copied; scratch holds nothing between calls, as Sum overwrites it. No
// Reset is needed, since the copy brings the digest type with it.
Sha256Hasher::Sha256Hasher(const Sha256Hasher& other) : ctx_(new Ctx) {
  EVP_MD_CTX_copy_ex(ctx_->running, other.ctx_->running);
}

Sha256Hasher& Sha256Hasher::operator=(const Sha256Hasher& other) {
  if (this != &other) EVP_MD_CTX_copy_ex(ctx_->running, other.ctx_->running);
  return *this;
}

void Sha256Hasher::Write(std::string_view data) {
  EVP_DigestUpdate(ctx_->running, data.data(), data.size());
}

Sha256Hasher::Sum256 Sha256Hasher::Sum() const {
  Sum256 out{};
  unsigned int len = 0;
  if (EVP_MD_CTX_copy_ex(ctx_->scratch, ctx_->running) == 1) {
    EVP_DigestFinal_ex(ctx_->scratch, out.data(), &len);
  }
  return out;
}

void Sha256Hasher::Reset() { EVP_DigestInit_ex(ctx_->running, EVP_sha256(), nullptr); }

// The sizes must be compared first: CRYPTO_memcmp reads a.size() bytes from both sides.
bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast a byte from 0x80 up could be negative and index before the start of kHex.
    const auto b = static_cast<unsigned char>(c);
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4a" gives hi 4 and lo 10, so 4 << 4 | 10 = 0x4A.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace kestovan::base
