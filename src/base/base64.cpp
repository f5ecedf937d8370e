/*
 * Turns bytes into Base64 text and back, in a padded standard form and an unpadded URL-safe form.
 * Padded encoding is handed to OpenSSL; the other three directions are written out here. Both
 * decoders look each character up in a table built at compile time, gather 6-bit values in an
 * accumulator and emit up to three bytes per four characters. They stop at the first bad input and
 * report its position through one shared helper.
 */
#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace kestovan::base {
namespace {

// Cannot clash with a real entry, since alphabet positions end at 63.
constexpr uint8_t kBase64Invalid = 0xff;

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> base64DecodeTable(std::string_view alphabet) {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kBase64Invalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    // The cast keeps the index in 0..255 where char is signed.
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return t;
}

constexpr std::array<uint8_t, 256> kBase64Table = base64DecodeTable(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLTable = base64DecodeTable(kURLAlphabet);

Error base64IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte {}", pos); }

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length: encode in slices of whole 3-byte groups.
  constexpr size_t kSlice = size_t{3} << 28;
  out.resize(4 * ((bytes.size() + 2) / 3));
  size_t written = 0;
  // Each slice but the last is a multiple of three bytes, so padding appears only at the very end.
  // EVP_EncodeBlock also writes a NUL after its text: the next slice overwrites it, and the last
  // one lands on the string's own terminator.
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
  // Written through a pointer into a buffer of the largest size, cut to the real one at the end.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* w = out.data();
  uint32_t acc = 0;
  int held = 0;        // sextets in acc of the current quantum
  int padding = 0;     // "=" seen in the current quantum
  bool ended = false;  // a padded quantum was completed: nothing may follow
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    // Tested after the line break skip, so "Zg==" may be followed by a newline but not by another
    // "=".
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
        *w++ = static_cast<char>(acc >> 16);
        *w++ = static_cast<char>(acc >> 8);
        *w++ = static_cast<char>(acc);
      } else {
        // Moves the sextets to where a full quantum would have them: "Zg==" holds 25 and 32, so
        // acc is 1632, and shifted by 12 its top byte is 102, "f".
        acc <<= 6 * padding;
        *w++ = static_cast<char>(acc >> 16);
        if (padding == 1) *w++ = static_cast<char>(acc >> 8);
        ended = true;
      }
      acc = 0;
      held = 0;
      padding = 0;
    }
  }
  // The position is one past the last byte, as no single character is at fault.
  if (held + padding != 0) return Fail(base64IllegalAt(text.size()));
  out.resize(static_cast<size_t>(w - out.data()));
  return out;
}

std::string Base64RawURLEncode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Without the unsigned step, bytes from 0x80 up could sign-extend and spoil the neighbouring
  // sextets.
  const auto at = [&](size_t k) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kURLAlphabet[v >> 18 & 63];
    out += kURLAlphabet[v >> 12 & 63];
    out += kURLAlphabet[v >> 6 & 63];
    out += kURLAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three; the missing low bits are zero.
  if (const size_t rest = bytes.size() - i; rest > 0) {
    const uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += kURLAlphabet[v >> 18 & 63];
    out += kURLAlphabet[v >> 12 & 63];
    if (rest == 2) out += kURLAlphabet[v >> 6 & 63];
  }
  return out;
}

Result<std::string> Base64RawURLDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int held = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const uint8_t v = kURLTable[static_cast<unsigned char>(text[i])];
    if (v == kBase64Invalid) return Fail(base64IllegalAt(i));
    acc = (acc << 6) | v;
    if (++held == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      held = 0;
    }
  }
  // A last quantum of one character carries fewer than 8 bits.
  if (held == 1) return Fail(base64IllegalAt(text.size() - 1));
  // Two sextets hold 12 bits, of which the low 4 are dropped: "Zg" is 1632, and 1632 >> 4 is 102,
  // "f". Three hold 18 bits and drop 2.
  if (held == 2) {
    out += static_cast<char>(acc >> 4);
  } else if (held == 3) {
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

}  // namespace kestovan::base
