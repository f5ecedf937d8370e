// Minisign signatures (Ed25519 over libsodium). A public key is the base64 of "Ed", an 8-byte key
// id and the 32-byte key. A signature file has four lines: an untrusted comment, the base64 of the
// algorithm ("Ed": the message itself is signed; "ED": its BLAKE2b-512 digest), the key id and the
// 64-byte signature, the trusted comment, and the base64 of a global signature over the signature
// followed by the trusted comment's text. Both signatures must hold for the key whose id the
// signature names.
#include <fmt/format.h>
#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "releaseasset/releaseasset_testing.h"

namespace kestovan::releaseasset {

namespace {

constexpr size_t kKeyIDSize = 8;
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A key id as minisign shows it: the eight bytes as one little-endian number in upper-case hex,
// without leading zeros.
std::string keyIDText(std::string_view id) {
  uint64_t v = 0;
  for (size_t i = id.size(); i-- > 0;) v = (v << 8) | static_cast<unsigned char>(id[i]);
  return fmt::format("{:X}", v);
}

// The lines of text without their line ends ("\r\n" or "\n"); a final line feed ends the last.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

}  // namespace

base::Error verifyMinisign(std::string_view public_key, std::string_view signature_file,
                           std::string_view message) {
  if (sodium_init() < 0) return base::NewError("libsodium cannot start");
  auto key = base::Base64Decode(public_key);
  if (!key || key->size() != 2 + kKeyIDSize + crypto_sign_PUBLICKEYBYTES ||
      !key->starts_with("Ed")) {
    return base::NewError("the release key is malformed");
  }
  std::string_view key_id = std::string_view(*key).substr(2, kKeyIDSize);
  std::string_view pk = std::string_view(*key).substr(2 + kKeyIDSize);

  auto l = lines(signature_file);
  if (l.size() < 4 || !l[0].starts_with(kUntrustedPrefix) || !l[2].starts_with(kTrustedPrefix)) {
    return base::NewError("malformed signature file");
  }
  auto sig = base::Base64Decode(l[1]);
  auto global = base::Base64Decode(l[3]);
  if (!sig || sig->size() != 2 + kKeyIDSize + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return base::NewError("malformed signature file");
  }
  std::string_view algorithm = std::string_view(*sig).substr(0, 2);
  std::string_view sig_key_id = std::string_view(*sig).substr(2, kKeyIDSize);
  std::string_view signature = std::string_view(*sig).substr(2 + kKeyIDSize);
  if (algorithm != "Ed" && algorithm != "ED") {
    return base::NewError("unsupported signature algorithm");
  }
  if (sig_key_id != key_id) {
    return base::NewError(fmt::format("signed with key {}, not with the release key {}",
                                      keyIDText(sig_key_id), keyIDText(key_id)));
  }

  std::string digest;
  std::string_view signed_bytes = message;
  if (algorithm == "ED") {
    digest.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(reinterpret_cast<unsigned char*>(digest.data()), digest.size(),
                       bytes(message), message.size(), nullptr, 0);
    signed_bytes = digest;
  }
  if (crypto_sign_verify_detached(bytes(signature), bytes(signed_bytes), signed_bytes.size(),
                                  bytes(pk)) != 0) {
    return base::NewError("the signature does not match SHA256SUMS");
  }
  std::string trusted(signature);
  trusted += l[2].substr(kTrustedPrefix.size());
  if (crypto_sign_verify_detached(bytes(*global), bytes(trusted), trusted.size(), bytes(pk)) != 0) {
    return base::NewError("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace kestovan::releaseasset
