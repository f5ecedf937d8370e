// Text encodings of user files: detection, decoding to UTF-8, encoding back, streaming GB18030.
//
// Properties: a file decoded in its detected kind and encoded back in that kind gives back its
// bytes exactly (UTF-16 only when it is well formed: even length, surrogates paired); the decoded
// text is valid UTF-8; UTF-8 text encoded in any kind decodes back to itself, and a byte-order
// mark makes Detect find that kind; the streaming GB18030 decoder, fed in pieces, gives what the
// whole-buffer decode gives.
#include "fileutil/encoding/encoding.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "fuzz_support.h"

namespace enc = kestovan::fileutil::encoding;
using enc::Kind;
using kestovan::fuzz::Escaped;

namespace {

// Well-formed UTF-16 in the given byte order: even length, every surrogate paired.
bool wellFormedUTF16(std::string_view s, bool big_endian) {
  if (s.size() % 2 != 0) return false;
  for (size_t i = 0; i < s.size(); i += 2) {
    auto a = static_cast<uint8_t>(s[i]), b = static_cast<uint8_t>(s[i + 1]);
    uint16_t u = big_endian ? (a << 8 | b) : (b << 8 | a);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= s.size()) return false;
      auto c = static_cast<uint8_t>(s[i + 2]), d = static_cast<uint8_t>(s[i + 3]);
      uint16_t next = big_endian ? (c << 8 | d) : (d << 8 | c);
      if (next < 0xDC00 || next > 0xDFFF) return false;
      i += 2;
    }
  }
  return true;
}

// Whether Decode(Encode(bytes)) must give the bytes back for this detected kind.
bool exactKind(Kind kind, std::string_view data) {
  switch (kind) {
    case Kind::UTF16LEBOM:
      return wellFormedUTF16(data.substr(2), false);
    case Kind::UTF16BEBOM:
      return wellFormedUTF16(data.substr(2), true);
    case Kind::UTF16LE:
      return wellFormedUTF16(data, false);
    case Kind::UTF16BE:
      return wellFormedUTF16(data, true);
    default:
      return true;
  }
}

// Whether the UTF-8 text holds a code point of the escape range U+10FF80..U+10FFFF.
bool holdsEscapeRange(std::string_view text) {
  for (size_t i = 0, n; i < text.size(); i += n) {
    if (kestovan::base::DecodeRune(text, i, n) >= 0x10FF80) return true;
  }
  return false;
}

void checkFile(std::string_view data) {
  auto [kind, bytes] = enc::Detect(data);
  FUZZ_CHECK(kind != Kind::Unknown, "Detect gave Unknown for \"{}\"", Escaped(data));
  FUZZ_CHECK(bytes == data, "Detect changed the data");
  const std::string text = enc::Decode(data, kind);
  FUZZ_CHECK(enc::DecodeToUTF8(data) == text, "DecodeToUTF8 differs from Decode(Detect)");
  if (kind != Kind::UTF8BOM) {
    FUZZ_CHECK(kestovan::base::ValidUTF8(text), "kind {}: \"{}\" decodes to invalid UTF-8 \"{}\"",
               static_cast<int>(kind), Escaped(data), Escaped(text));
  }
  const std::string back = enc::Encode(text, kind);
  if (exactKind(kind, data)) {
    FUZZ_CHECK(back == data, "kind {}: \"{}\" decodes to \"{}\" and encodes back to \"{}\"",
               static_cast<int>(kind), Escaped(data), Escaped(text), Escaped(back));
  } else {
    FUZZ_CHECK(enc::Decode(back, kind) == text,
               "kind {}: \"{}\" decodes to \"{}\", which does not survive a round trip",
               static_cast<int>(kind), Escaped(data), Escaped(text));
  }
}

void checkText(std::string_view text) {
  if (!kestovan::base::ValidUTF8(text)) return;
  for (int k = 0; k <= 8; ++k) {
    auto kind = static_cast<Kind>(k);
    if (kind == Kind::Unknown) continue;
    if (kind == Kind::UTF8Escaped && holdsEscapeRange(text)) continue;
    const std::string bytes = enc::Encode(text, kind);
    const std::string back = enc::Decode(bytes, kind);
    FUZZ_CHECK(back == text, "kind {}: \"{}\" encodes to \"{}\" and decodes to \"{}\"", k,
               Escaped(text), Escaped(bytes), Escaped(back));
    if (kind == Kind::UTF8BOM || kind == Kind::UTF16LEBOM || kind == Kind::UTF16BEBOM) {
      FUZZ_CHECK(enc::Detect(bytes).first == kind, "kind {}: \"{}\" is detected as {}", k,
                 Escaped(bytes), static_cast<int>(enc::Detect(bytes).first));
    }
  }
}

void checkStream(std::string_view data) {
  auto dec = enc::Decoder(Kind::GB18030);
  FUZZ_CHECK(dec != nullptr, "no GB18030 stream decoder");
  // Three pieces, cut at places the input chooses with its first byte.
  const size_t cut = data.empty() ? 0 : static_cast<uint8_t>(data[0]) % (data.size() + 1);
  const size_t cut2 = cut + (data.size() - cut) / 2;
  std::string out = dec->Transform(data.substr(0, cut), false);
  out += dec->Transform(data.substr(cut, cut2 - cut), false);
  out += dec->Transform(data.substr(cut2), true);
  const std::string whole = enc::Decode(data, Kind::GB18030);
  FUZZ_CHECK(out == whole, "GB18030 \"{}\" cut at {} and {}: streamed \"{}\", whole \"{}\"",
             Escaped(data), cut, cut2, Escaped(out), Escaped(whole));
}

void run(std::string_view bytes) {
  checkFile(bytes);
  checkText(bytes);
  checkStream(bytes);
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
