#include "fileutil/encoding/encoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <optional>

#include "base/format.h"
#include "fileutil/atomic.h"

namespace kestovan::fileutil::encoding {

namespace {

// First code point of the escapes of UTF8Escaped: byte b (0x80..0xFF) becomes kEscapeBase + b.
constexpr char32_t kEscapeBase = 0x10FF00;
constexpr char32_t kEscapeFirst = kEscapeBase + 0x80;
constexpr char32_t kRuneError = 0xFFFD;

uint8_t byteAt(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Every byte outside a valid sequence replaced by U+FFFD (one per byte).
std::string replaceInvalid(std::string_view s) {
  if (base::ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // DecodeRune gives the code point of a valid sequence and U+FFFD for each invalid byte.
  for (size_t i = 0, n; i < s.size(); i += n) base::AppendRune(out, base::DecodeRune(s, i, n));
  return out;
}

std::string escapeDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (size_t i = 0, n; i < s.size(); i += n) {
    const char32_t r = base::DecodeRune(s, i, n);
    // A byte outside a valid sequence (U+FFFD of size 1) is escaped; a genuine U+10FF80..U+10FFFF
    // is escaped byte by byte too, so escapes are unambiguous.
    if ((r == kRuneError && n == 1) || r >= kEscapeFirst) {
      for (size_t k = 0; k < n; ++k) base::AppendRune(out, kEscapeBase + byteAt(s, i + k));
    } else {
      out.append(s.substr(i, n));
    }
  }
  return out;
}

std::string escapeEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, n; i < s.size(); i += n) {
    const char32_t r = base::DecodeRune(s, i, n);
    if (r >= kEscapeFirst) {
      out += static_cast<char>(r - kEscapeBase);
    } else {
      out.append(s.substr(i, n));
    }
  }
  return out;
}

// UTF-16 units to UTF-8, an unpaired surrogate becoming U+FFFD.
std::string utf16ToUTF8(const std::u16string& units) {
  if (units.empty()) return {};
  std::string out(units.size() * 3, '\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, units.data(),
                     static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(len));
  return out;
}

// The 16-bit unit at byte offset i (i + 1 < data.size()).
char16_t unitAt(std::string_view data, size_t i, bool big_endian) {
  const uint8_t a = byteAt(data, i), b = byteAt(data, i + 1);
  return static_cast<char16_t>(big_endian ? (a << 8 | b) : (b << 8 | a));
}

// UTF-16 units (in the given byte order; a trailing odd byte ignored) to UTF-8, an unpaired
// surrogate becoming U+FFFD.
std::string decodeUTF16(std::string_view data, bool big_endian) {
  std::u16string units(data.size() / 2, u'\0');
  for (size_t k = 0; k < units.size(); ++k) units[k] = unitAt(data, 2 * k, big_endian);
  return utf16ToUTF8(units);
}

// True when data is whole 16-bit units in which every surrogate belongs to a pair: exactly the
// UTF-16 that decodeUTF16 and encodeUTF16 turn back into the same bytes.
bool wellFormedUTF16(std::string_view data, bool big_endian) {
  if (data.size() % 2 != 0) return false;
  bool want_low = false;
  for (size_t i = 0; i < data.size(); i += 2) {
    const char16_t u = unitAt(data, i, big_endian);
    const bool high = u >= 0xD800 && u <= 0xDBFF;
    const bool low = u >= 0xDC00 && u <= 0xDFFF;
    if (low != want_low) return false;
    want_low = high;
  }
  return !want_low;
}

// UTF-8 (invalid bytes as U+FFFD) to UTF-16 units.
std::u16string toUTF16(std::string_view text) {
  std::string clean = replaceInvalid(text);
  std::u16string units(clean.size(), u'\0');
  int32_t len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(units.data(), static_cast<int32_t>(units.size()), &len, clean.data(),
                static_cast<int32_t>(clean.size()), &status);
  if (U_FAILURE(status)) return {};
  units.resize(static_cast<size_t>(len));
  return units;
}

std::string encodeUTF16(std::string_view text, bool big_endian, std::string_view bom) {
  std::u16string units = toUTF16(text);
  std::string out(bom);
  out.reserve(bom.size() + units.size() * 2);
  for (char16_t u : units) {
    auto hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    out += big_endian ? hi : lo;
    out += big_endian ? lo : hi;
  }
  return out;
}

// Writes U+FFFD for undecodable or unmapped input.
void substituteFFFD(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                    UConverterCallbackReason reason, UErrorCode* err) {
  if (reason > UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  static const UChar kReplacement = 0xFFFD;
  ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using ConverterPtr = std::unique_ptr<UConverter, ConverterCloser>;

// A GB18030 converter whose decoding stops at the first invalid sequence (strict) or replaces it
// with U+FFFD. Encoding writes the GB18030 form of U+FFFD for a code point without a mapping, so
// one unmappable character never turns the rest of a file into other bytes.
ConverterPtr openGB18030(bool strict) {
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr cnv(ucnv_open("gb18030", &status));
  if (U_FAILURE(status)) return nullptr;
  if (strict) {
    ucnv_setToUCallBack(cnv.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  } else {
    ucnv_setToUCallBack(cnv.get(), substituteFFFD, nullptr, nullptr, nullptr, &status);
  }
  static const UChar kReplacement = 0xFFFD;
  ucnv_setSubstString(cnv.get(), &kReplacement, 1, &status);
  ucnv_setFromUCallBack(cnv.get(), UCNV_FROM_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) return nullptr;
  return cnv;
}

// Feeds one chunk through cnv into UTF-16; nullopt when the converter reports a failure.
std::optional<std::u16string> toUnicode(UConverter* cnv, std::string_view chunk, bool flush) {
  std::u16string out;
  const char* src = chunk.data();
  const char* src_end = chunk.data() + chunk.size();
  UChar buf[4096];
  for (;;) {
    UChar* target = buf;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &target, buf + std::size(buf), &src, src_end, nullptr, flush, &status);
    out.append(buf, static_cast<size_t>(target - buf));
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    if (U_FAILURE(status)) return std::nullopt;
    return out;
  }
}

std::string decodeGB18030(std::string_view data) {
  ConverterPtr cnv = openGB18030(false);
  if (!cnv) return std::string(data);
  auto units = toUnicode(cnv.get(), data, true);
  if (!units) return std::string(data);
  return utf16ToUTF8(*units);
}

// UTF-16 units to GB18030 bytes; nullopt when the converter fails.
std::optional<std::string> unitsToGB18030(UConverter* cnv, const std::u16string& units) {
  if (units.empty()) return std::string();
  // GB18030 takes at most four bytes per code point, and a code point takes at least one unit.
  std::string out(units.size() * 4, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t len = ucnv_fromUChars(cnv, out.data(), static_cast<int32_t>(out.size()), units.data(),
                                static_cast<int32_t>(units.size()), &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string encodeGB18030(std::string_view text) {
  ConverterPtr cnv = openGB18030(true);
  if (!cnv) return std::string(text);
  auto out = unitsToGB18030(cnv.get(), toUTF16(text));
  return out ? *std::move(out) : std::string(text);
}

// True when data decodes as GB18030 without an invalid sequence and encodes back to the same
// bytes. Both directions are per character, so every character of such data also keeps its bytes
// when the text around it is edited.
bool roundTripsGB18030(std::string_view data) {
  ConverterPtr cnv = openGB18030(true);
  if (!cnv) return false;
  auto units = toUnicode(cnv.get(), data, true);
  if (!units) return false;
  auto back = unitsToGB18030(cnv.get(), *units);
  return back && *back == data;
}

class GB18030StreamDecoder final : public StreamDecoder {
 public:
  explicit GB18030StreamDecoder(ConverterPtr cnv) : cnv_(std::move(cnv)) {}
  std::string Transform(std::string_view chunk, bool final) override {
    auto units = toUnicode(cnv_.get(), chunk, final);
    if (!units) return {};
    return utf16ToUTF8(*units);
  }

 private:
  ConverterPtr cnv_;
};

std::string_view dropPrefix(std::string_view data, size_t n) {
  return data.substr(std::min(n, data.size()));
}

}  // namespace

Kind DetectQuick(std::string_view data) {
  if (data.starts_with(kUTF8BOM)) return Kind::UTF8BOM;
  if (data.starts_with("\xFF\xFE")) return Kind::UTF16LEBOM;
  if (data.starts_with("\xFE\xFF")) return Kind::UTF16BEBOM;
  return Kind::UTF8;
}

std::pair<Kind, bool> DetectUTF16NoBOM(std::string_view data) {
  if (data.size() < 16) return {Kind::UTF8, false};
  uint64_t units = data.size() / 2;
  uint64_t even = 0, odd = 0;
  for (size_t i = 0; i < units * 2; i += 2) {
    if (data[i] == 0) ++even;
    if (data[i + 1] == 0) ++odd;
  }
  if (10 * odd >= 3 * units && units >= 20 * even && wellFormedUTF16(data, false)) {
    return {Kind::UTF16LE, true};
  }
  if (10 * even >= 3 * units && units >= 20 * odd && wellFormedUTF16(data, true)) {
    return {Kind::UTF16BE, true};
  }
  return {Kind::UTF8, false};
}

std::pair<Kind, std::string_view> Detect(std::string_view data) {
  // A kind is chosen only when Encode(Decode(data, kind), kind) gives back data exactly and the
  // decoded text is valid UTF-8; everything else is kept byte for byte (UTF8Escaped), so an edit
  // never rewrites bytes it did not change. Data whose byte-order mark is followed by something
  // the mark's encoding cannot hold is damaged and kept byte for byte as well.
  auto checked = [data](bool exact, Kind kind) {
    return std::pair{exact ? kind : Kind::UTF8Escaped, data};
  };
  switch (DetectQuick(data)) {
    case Kind::UTF8BOM:
      return checked(base::ValidUTF8(data.substr(kUTF8BOM.size())), Kind::UTF8BOM);
    case Kind::UTF16LEBOM:
      return checked(wellFormedUTF16(data.substr(2), false), Kind::UTF16LEBOM);
    case Kind::UTF16BEBOM:
      return checked(wellFormedUTF16(data.substr(2), true), Kind::UTF16BEBOM);
    default:
      break;
  }
  if (auto [kind, ok] = DetectUTF16NoBOM(data); ok) return {kind, data};
  if (base::ValidUTF8(data)) return {Kind::UTF8, data};
  return checked(roundTripsGB18030(data), Kind::GB18030);
}

std::string Decode(std::string_view data, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(dropPrefix(data, 3));
    case Kind::UTF16LEBOM:
      return decodeUTF16(dropPrefix(data, 2), false);
    case Kind::UTF16BEBOM:
      return decodeUTF16(dropPrefix(data, 2), true);
    case Kind::UTF16LE:
      return decodeUTF16(data, false);
    case Kind::UTF16BE:
      return decodeUTF16(data, true);
    case Kind::GB18030:
      return decodeGB18030(data);
    case Kind::UTF8Escaped:
      return escapeDecode(data);
    case Kind::UTF8:
    case Kind::Unknown:
      break;
  }
  return std::string(data);
}

std::string DecodeToUTF8(std::string_view data) {
  auto [kind, bytes] = Detect(data);
  return Decode(bytes, kind);
}

base::Result<std::string> ReadFileUTF8(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return base::Fail(data.error());
  return DecodeToUTF8(*data);
}

std::string Encode(std::string_view text, Kind kind) {
  switch (kind) {
    case Kind::UTF8BOM:
      return std::string(kUTF8BOM) + std::string(text);
    case Kind::UTF16LEBOM:
      return encodeUTF16(text, false, "\xFF\xFE");
    case Kind::UTF16BEBOM:
      return encodeUTF16(text, true, "\xFE\xFF");
    case Kind::UTF16LE:
      return encodeUTF16(text, false, "");
    case Kind::UTF16BE:
      return encodeUTF16(text, true, "");
    case Kind::GB18030:
      return encodeGB18030(text);
    case Kind::UTF8Escaped:
      return escapeEncode(text);
    case Kind::UTF8:
    case Kind::Unknown:
      break;
  }
  return std::string(text);
}

std::unique_ptr<StreamDecoder> Decoder(Kind kind) {
  if (kind != Kind::GB18030) return nullptr;
  ConverterPtr cnv = openGB18030(false);
  if (!cnv) return nullptr;
  return std::make_unique<GB18030StreamDecoder>(std::move(cnv));
}

}  // namespace kestovan::fileutil::encoding
