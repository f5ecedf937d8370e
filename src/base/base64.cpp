#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestovan::base {
namespace {

constexpr uint8_t kBase64Invalid = 0xff;

constexpr std::array<uint8_t, 256> base64DecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBase64Invalid;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kBase64Table = base64DecodeTable();

Error base64IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in slices of whole 3-byte groups.
  constexpr size_t kSlice = size_t{3} << 28;
  out.resize(4 * ((bytes.size() + 2) / 3));
  size_t written = 0;
  for (size_t off = 0; off < bytes.size(); off += kSlice) {
    const size_t n = std::min(kSlice, bytes.size() - off);
    written += static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(out.data() + written),
        reinterpret_cast<const unsigned char*>(bytes.data() + off), static_cast<int>(n)));
  }
  out.resize(written);
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int held = 0;        // sextets in acc of the current quantum
  int padding = 0;     // "=" seen in the current quantum
  bool ended = false;  // a padded quantum was completed: nothing may follow
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (ended) return Fail(base64IllegalAt(i));
    if (c == '=') {
      // Padding is only allowed as the third or fourth character of a quantum.
      if (held + padding < 2) return Fail(base64IllegalAt(i));
      ++padding;
    } else {
      const uint8_t v = kBase64Table[static_cast<unsigned char>(c)];
      if (v == kBase64Invalid || padding > 0) return Fail(base64IllegalAt(i));
      acc = (acc << 6) | v;
      ++held;
    }
    if (held + padding == 4) {
      if (padding == 0) {
        out += static_cast<char>(acc >> 16);
        out += static_cast<char>(acc >> 8);
        out += static_cast<char>(acc);
      } else {
        acc <<= 6 * padding;
        out += static_cast<char>(acc >> 16);
        if (padding == 1) out += static_cast<char>(acc >> 8);
        ended = true;
      }
      acc = 0;
      held = 0;
      padding = 0;
    }
  }
  if (held + padding != 0) return Fail(base64IllegalAt(text.size()));
  return out;
}

}  // namespace kestovan::base
