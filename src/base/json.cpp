// The JSON writer, the raw-JSON helpers and the readers of JSON text.
//
// Raw JSON (RawJson) is stored inside a Json value as a binary value whose subtype is
// kRawJsonSubtype and whose bytes are the JSON text as received. Binary values without that
// subtype are written like a Go []byte: a base64 string. WriteJson re-emits raw text compactly
// (and, in indented mode, indented like the rest of the document, as Go's MarshalIndent does with
// a json.RawMessage); raw text that is not valid JSON is written as null, so that the output is
// always valid JSON.
#include "base/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/format.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestovan::base {

namespace {

// The binary subtype that marks a raw JSON value ('J').
constexpr std::uint64_t kRawJsonSubtype = 0x4A;
// The deepest nesting of arrays and objects accepted when parsing (as Go's decoder).
constexpr size_t kMaxDepth = 10000;
constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;

// Bytes that are copied into a JSON string literal unchanged: printable ASCII other than
// '"' and '\\' (and, in the HTML-safe table, other than '<', '>' and '&'). Control characters
// and non-ASCII bytes take the slow path.
constexpr std::array<bool, 256> MakeSafeTable(bool html) {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  if (html) {
    t['<'] = false;
    t['>'] = false;
    t['&'] = false;
  }
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable(false);

// The escape of each ASCII byte that is not copied unchanged, padded to 8 bytes so that it is
// stored with one fixed-size copy.
struct AsciiEscape {
  char text[8];
  unsigned char size;
};
constexpr std::array<AsciiEscape, 128> MakeAsciiEscapes() {
  std::array<AsciiEscape, 128> t{};
  for (int b = 0; b < 128; ++b) {
    AsciiEscape& e = t[b];
    char named = 0;
    switch (b) {
      case '"':
      case '\\':
        named = static_cast<char>(b);
        break;
      case '\b':
        named = 'b';
        break;
      case '\f':
        named = 'f';
        break;
      case '\n':
        named = 'n';
        break;
      case '\r':
        named = 'r';
        break;
      case '\t':
        named = 't';
        break;
      default:
        break;
    }
    e.text[0] = '\\';
    if (named != 0) {
      e.text[1] = named;
      e.size = 2;
    } else {
      // Other control characters, and '<', '>', '&' when escaping HTML.
      e.text[1] = 'u';
      e.text[2] = '0';
      e.text[3] = '0';
      e.text[4] = kHex[b >> 4];
      e.text[5] = kHex[b & 0xF];
      e.size = 6;
    }
  }
  return t;
}
constexpr std::array<AsciiEscape, 128> kAsciiEscapes = MakeAsciiEscapes();

// The escaper reads its input in chunks of kChunk bytes. It finds every byte of a chunk that is
// not copied unchanged at once (a bit mask), then copies the runs between them and writes their
// escapes. Copies move whole pieces of kPiece bytes, so they read up to kPiece bytes past the end
// of a chunk and write as far past the end of the output; the last bytes of the input are escaped
// from a padded copy.
constexpr size_t kChunk = 64;
constexpr size_t kPiece = 16;

// The room in the output that escaping a chunk of len bytes needs: up to 6 bytes for each input
// byte, 6 for a character that runs on past the chunk, and the overwrite of the copies.
constexpr size_t ChunkRoom(size_t len) { return 6 * len + 6 + kPiece; }

// A bit for each of the kChunk bytes at p that is not copied unchanged (bit k for p[k]).
template <bool kHtml>
uint64_t SpecialMask(const unsigned char* p) {
#if defined(__SSE2__)
  uint64_t mask = 0;
  for (size_t k = 0; k < kChunk; k += kPiece) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + k));
    // As signed bytes, both the control characters and the bytes from 0x80 up are below 0x20.
    __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (kHtml) {
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
      special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    }
    mask |= static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(special))) << k;
  }
  return mask;
#else
  static constexpr std::array<bool, 256> kHtmlSafe = MakeSafeTable(true);
  const auto& safe = kHtml ? kHtmlSafe : kSafe;
  uint64_t mask = 0;
  for (size_t k = 0; k < kChunk; ++k) mask |= static_cast<uint64_t>(!safe[p[k]]) << k;
  return mask;
#endif
}

// Copies len bytes (at least one piece, even for none) from src to dst in pieces of kPiece bytes.
inline void CopyPieces(char* dst, const unsigned char* src, size_t len) {
  size_t k = 0;
  do {
    std::memcpy(dst + k, src + k, kPiece);
    k += kPiece;
  } while (k < len);
}

// Escapes the len <= kChunk bytes of s from i on into w. src holds the same bytes, and readable
// bytes after them up to kChunk + kPiece in all; those before kChunk (padding, when len is short)
// must be bytes copied unchanged. Returns the bytes read: len, or more when a character runs on
// past the chunk.
template <bool kHtml>
size_t EscapeChunk(std::string_view s, size_t i, const unsigned char* src, size_t len, char*& w) {
  uint64_t mask = SpecialMask<kHtml>(src);
  size_t pos = 0;
  while (mask != 0) {
    const auto k = static_cast<size_t>(std::countr_zero(mask));
    CopyPieces(w, src + pos, k - pos);
    w += k - pos;
    const unsigned char b = src[k];
    if (b < 0x80) {
      const AsciiEscape& e = kAsciiEscapes[b];
      std::memcpy(w, e.text, sizeof e.text);
      w += e.size;
      pos = k + 1;
      mask &= mask - 1;
      continue;
    }
    size_t size;
    const char32_t r = DecodeRune(s, i + k, size);
    if (r == kRuneError && size == 1) {
      std::memcpy(w, "\\ufffd", 6);
      w += 6;
    } else if (r == 0x2028 || r == 0x2029) {
      std::memcpy(w, "\\u202", 5);
      w[5] = kHex[r & 0xF];
      w += 6;
    } else {
      std::memcpy(w, s.data() + i + k, size);
      w += size;
    }
    pos = k + size;
    mask = pos >= kChunk ? 0 : mask & (~uint64_t{0} << pos);
  }
  if (pos < len) {
    CopyPieces(w, src + pos, len - pos);
    w += len - pos;
    pos = len;
  }
  return pos;
}

// Escapes s from `from` on into [out, end) until the input ends or the room left is too small
// for the next chunk. Returns where reading stopped and moves `out` to where writing did.
template <bool kHtml>
size_t EscapeInto(std::string_view s, size_t from, char*& out, char* const end) {
  // Locals, so that stores through w (a char pointer, which may alias anything) leave them in
  // registers.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = from;
  char* w = out;
  while (n - i >= kChunk + kPiece && static_cast<size_t>(end - w) >= ChunkRoom(kChunk)) {
    i += EscapeChunk<kHtml>(s, i, p + i, kChunk, w);
  }
  while (i < n && n - i < kChunk + kPiece) {
    const size_t len = std::min(n - i, kChunk);
    if (static_cast<size_t>(end - w) < ChunkRoom(len)) break;
    // The rest is shorter than a chunk and its overread: pad it with bytes copied unchanged.
    unsigned char padded[kChunk + kPiece];
    std::memset(padded, ' ', sizeof padded);
    std::memcpy(padded, p + i, n - i);
    i += EscapeChunk<kHtml>(s, i, padded, len, w);
  }
  out = w;
  return i;
}

void AppendStringBody(std::string& out, std::string_view s, bool escape_html) {
  size_t i = 0;
  while (i < s.size()) {
    // Room for the rest copied unchanged and a chunk more; escapes grow the string further
    // (geometrically) when they need it.
    const size_t rest = s.size() - i;
    if (out.capacity() - out.size() < ChunkRoom(std::min(rest, kChunk))) {
      out.reserve(out.size() + rest + ChunkRoom(kChunk));
    }
    const size_t written = out.size();
    out.resize_and_overwrite(out.capacity(), [&](char* buf, size_t cap) {
      char* w = buf + written;
      i = escape_html ? EscapeInto<true>(s, i, w, buf + cap)
                      : EscapeInto<false>(s, i, w, buf + cap);
      return static_cast<size_t>(w - buf);
    });
  }
}

// Go's float64 encoding: the shortest digits that read back as d, laid out without exponent
// when 1e-6 <= |d| < 1e21 (or d is zero), else as d.ddde±XX with "e-0X" shortened to "e-X".
void AppendDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  size_t n = static_cast<size_t>(res.ptr - buf);
  const double a = std::fabs(d);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
      buf[n - 2] = buf[n - 1];
      --n;
    }
    out.append(buf, n);
    return;
  }
  // Lay the shortest digits out in fixed notation ourselves: std::to_chars in fixed format
  // would print the exact decimal expansion of large values instead of padding with zeros.
  const char* p = buf;
  const char* end = buf + n;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[32];
  int nd = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[nd++] = *p;
    ++p;
  }
  int exp = 0;
  if (p < end) std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  const int point = exp + 1;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(nd));
  } else if (point >= nd) {
    out.append(digits, static_cast<size_t>(nd));
    out.append(static_cast<size_t>(point - nd), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out += '.';
    out.append(digits + point, static_cast<size_t>(nd - point));
  }
}

template <typename Int>
void AppendInt(std::string& out, Int v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void AppendBase64(std::string& out, const std::vector<std::uint8_t>& data) {
  out += '"';
  out += Base64Encode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  out += '"';
}

// Indentation of the output: none when both strings are empty.
struct Layout {
  const std::string* prefix = nullptr;
  const std::string* indent = nullptr;
  bool indented() const { return prefix != nullptr; }
  void Newline(std::string& out, int depth) const {
    out += '\n';
    out += *prefix;
    for (int i = 0; i < depth; ++i) out += *indent;
  }
};

// ---- Reading: the one grammar of json.h, shared by every reader below ----

bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }

bool IsIntegerLiteral(std::string_view lit) {
  return lit.find_first_of(".eE") == std::string_view::npos;
}

// The decimal exponent of the first non-zero digit of a number literal of the grammar (the value
// is d.ddd times ten to it); none when every digit is zero. Saturates far beyond double range.
std::optional<int64_t> LeadingExponent(std::string_view lit) {
  size_t i = lit.front() == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < lit.size() && IsDigitChar(lit[i])) ++i;
  const size_t int_end = i;
  std::optional<int64_t> lead;
  for (size_t k = int_start; k < int_end && !lead; ++k) {
    if (lit[k] != '0') lead = static_cast<int64_t>(int_end - 1 - k);
  }
  if (i < lit.size() && lit[i] == '.') {
    const size_t frac_start = ++i;
    for (; i < lit.size() && IsDigitChar(lit[i]); ++i) {
      if (!lead && lit[i] != '0') lead = -static_cast<int64_t>(i - frac_start + 1);
    }
  }
  if (!lead) return std::nullopt;
  int64_t exp = 0;
  if (i < lit.size()) {  // 'e' or 'E'
    ++i;
    const bool negative = lit[i] == '-';
    if (lit[i] == '+' || lit[i] == '-') ++i;
    constexpr int64_t kCap = int64_t{1} << 40;
    for (; i < lit.size(); ++i) exp = std::min(exp * 10 + (lit[i] - '0'), kCap);
    if (negative) exp = -exp;
  }
  return *lead + exp;
}

// The value of a number literal of the grammar as the nearest double: false when it is beyond
// the range of a double; a value too small for one reads as a zero of its sign.
bool LiteralDouble(std::string_view lit, double& out) {
  if (std::from_chars(lit.data(), lit.data() + lit.size(), out).ec == std::errc()) return true;
  // Out of range, one way or the other.
  const auto lead = LeadingExponent(lit);
  if (lead && *lead >= 0) return false;
  out = lit.front() == '-' ? -0.0 : 0.0;
  return true;
}

bool LiteralInRange(std::string_view lit) {
  // Integers of up to 308 digits stay below the largest double: most literals end here.
  const size_t digits = lit.size() - (lit.front() == '-' ? 1 : 0);
  if (digits <= 308 && IsIntegerLiteral(lit)) return true;
  double unused;
  return LiteralDouble(lit, unused);
}

// The native value of a number literal of the grammar: an integer when it is written as one and
// fits 64 bits (unsigned when not negative, as nlohmann reads it), else a double. "-0" is the
// double -0, so that it is written back as -0.
Json LiteralValue(std::string_view lit) {
  const char* first = lit.data();
  const char* last = lit.data() + lit.size();
  if (IsIntegerLiteral(lit) && lit != "-0") {
    if (lit.front() == '-') {
      int64_t i = 0;
      if (std::from_chars(first, last, i).ec == std::errc()) return Json(i);
    } else {
      uint64_t u = 0;
      if (std::from_chars(first, last, u).ec == std::errc()) return Json(u);
    }
  }
  double d = 0;
  LiteralDouble(lit, d);
  return Json(d);
}

// Position, white space, errors in Go's wording, and the scalars of the grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  const std::string& error() const { return error_; }

 protected:
  bool AtEnd() const { return pos_ >= s_.size(); }
  // The byte at pos_; NUL at the end (a NUL byte in the text is no end: AtEnd tells them apart).
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Records the first syntax error at the current position; always returns false.
  bool Fail(std::string_view context) {
    if (!error_.empty()) return false;
    if (AtEnd()) {
      error_ = "unexpected end of JSON input";
      return false;
    }
    const char c = s_[pos_];
    std::string quoted;
    if (c == '"') {
      quoted = "'\"'";
    } else if (c == '\'') {
      quoted = "'\\''";
    } else {
      // Like Go, show the byte as the character of that number.
      std::string one;
      AppendRune(one, static_cast<unsigned char>(c));
      const std::string q = Quote(one);
      quoted = "'" + q.substr(1, q.size() - 2) + "'";
    }
    error_ = "invalid character " + quoted + " " + std::string(context);
    return false;
  }

  // Records a failure that is not about one character; always returns false.
  bool FailWith(std::string_view what) {
    if (error_.empty()) error_ = what;
    return false;
  }

  // Checks the number at pos_, moves past it and sets lit to its text.
  bool ScanNumber(std::string_view& lit) {
    const size_t start = pos_;
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigitChar(Peek())) {
      while (IsDigitChar(Peek())) ++pos_;
    } else {
      return Fail("in numeric literal");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigitChar(Peek())) return Fail("after decimal point in numeric literal");
      while (IsDigitChar(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigitChar(Peek())) return Fail("in exponent of numeric literal");
      while (IsDigitChar(Peek())) ++pos_;
    }
    lit = s_.substr(start, pos_ - start);
    return LiteralInRange(lit) || FailWith("number out of range");
  }

  // Checks the literal true, false or null at pos_ and moves past it.
  bool ScanLiteral(std::string_view word) {
    ++pos_;
    for (size_t k = 1; k < word.size(); ++k, ++pos_) {
      if (Peek() != word[k])
        return Fail("in literal " + std::string(word) + " (expecting '" + word[k] + "')");
    }
    return true;
  }

  // Checks the string literal at pos_ (its opening quote) and moves past it; with out, appends
  // the decoded text to it.
  bool ScanString(std::string* out) {
    ++pos_;
    const size_t n = s_.size();
    size_t start = pos_;
    for (;;) {
      while (pos_ < n && kSafe[static_cast<unsigned char>(s_[pos_])]) ++pos_;
      if (pos_ >= n) return Fail("");
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        if (out != nullptr) out->append(s_.data() + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c >= 0x80) {
        size_t size;
        if (DecodeRune(s_, pos_, size) == kRuneError && size == 1) {
          return FailWith("invalid UTF-8 in string literal");
        }
        pos_ += size;
        continue;
      }
      // A backslash.
      if (out != nullptr) out->append(s_.data() + start, pos_ - start);
      ++pos_;
      if (!ScanEscape(out)) return false;
      start = pos_;
    }
  }

  // An object key and its colon, up to the start of the value.
  bool ScanKey(std::string* key) {
    if (Peek() != '"') return Fail("looking for beginning of object key string");
    if (!ScanString(key)) return false;
    SkipSpace();
    if (Peek() != ':') return Fail("after object key");
    ++pos_;
    SkipSpace();
    return true;
  }

  // A value other than an array or object, stored into out when given: numbers as raw JSON
  // with raw_numbers, else as native values.
  bool ScanScalar(char c, Json* out, bool raw_numbers) {
    switch (c) {
      case '"': {
        if (out == nullptr) return ScanString(nullptr);
        std::string str;
        if (!ScanString(&str)) return false;
        *out = std::move(str);
        return true;
      }
      case 't':
        if (out != nullptr) *out = true;
        return ScanLiteral("true");
      case 'f':
        if (out != nullptr) *out = false;
        return ScanLiteral("false");
      case 'n':
        if (out != nullptr) *out = nullptr;
        return ScanLiteral("null");
      default:
        if (c == '-' || IsDigitChar(c)) {
          std::string_view lit;
          if (!ScanNumber(lit)) return false;
          if (out != nullptr) *out = raw_numbers ? RawJson(lit) : LiteralValue(lit);
          return true;
        }
        return Fail("looking for beginning of value");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;

 private:
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The escape after a backslash, at pos_.
  bool ScanEscape(std::string* out) {
    char decoded;
    switch (const char e = Peek()) {
      case '"':
      case '\\':
      case '/':
        decoded = e;
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        ++pos_;
        return ScanUnicodeEscape(out);
      default:
        return Fail("in string escape code");
    }
    ++pos_;
    if (out != nullptr) *out += decoded;
    return true;
  }

  // The four hex digits after "\u"; a surrogate must be the high half of a pair whose low half
  // is the next escape.
  bool ScanUnicodeEscape(std::string* out) {
    int hi = Hex4();
    if (hi < 0) return false;
    char32_t cp = static_cast<char32_t>(hi);
    if (cp >= 0xD800 && cp < 0xE000) {
      if (cp >= 0xDC00 || Peek() != '\\' || pos_ + 1 >= s_.size() || s_[pos_ + 1] != 'u') {
        return FailWith("unpaired surrogate in \\u escape");
      }
      pos_ += 2;
      const int lo = Hex4();
      if (lo < 0) return false;
      if (lo < 0xDC00 || lo >= 0xE000) return FailWith("unpaired surrogate in \\u escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(lo - 0xDC00);
    }
    if (out != nullptr) AppendRune(*out, cp);
    return true;
  }

  // Four hex digits at pos_, moved past; -1 after failing at the first that is not one.
  int Hex4() {
    int v = 0;
    for (int k = 0; k < 4; ++k, ++pos_) {
      const int h = HexValue(Peek());
      if (h < 0) {
        Fail("in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + h;
    }
    return v;
  }
};

// The walk over JSON text shared by the readers below: it checks the structure (brackets,
// commas, nesting depth) and leaves each step to Self:
//   Open(c)                          '{' or '[' was read
//   Element(depth, in_object, first) an element of the innermost open container starts at pos_
//                                    (at its key in an object); false on a syntax error
//   Close(close, depth, empty)       '}' or ']' was read; depth counts the containers still open
//   Scalar(c)                        reads the value other than an array or object at pos_
template <typename Self>
class Walker : public Scanner {
 public:
  using Scanner::Scanner;

 protected:
  bool Walk() {
    Self& self = static_cast<Self&>(*this);
    // The open containers, outermost first: true for an object.
    std::vector<bool> stack;
    SkipSpace();
    for (;;) {
      // A value starts at pos_.
      if (AtEnd()) return Fail("");
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return FailWith("exceeded max depth");
        const char close = c == '{' ? '}' : ']';
        ++pos_;
        self.Open(c);
        SkipSpace();
        if (Peek() != close) {
          stack.push_back(c == '{');
          if (!self.Element(stack.size(), stack.back(), true)) return false;
          continue;
        }
        ++pos_;
        self.Close(close, stack.size(), true);
      } else if (!self.Scalar(c)) {
        return false;
      }
      // After a value: close containers until one continues with a comma.
      for (;;) {
        SkipSpace();
        if (stack.empty()) return AtEnd() || Fail("after top-level value");
        const bool in_object = stack.back();
        if (Peek() == ',') {
          ++pos_;
          SkipSpace();
          if (!self.Element(stack.size(), in_object, false)) return false;
          break;
        }
        if (Peek() == (in_object ? '}' : ']')) {
          ++pos_;
          stack.pop_back();
          self.Close(in_object ? '}' : ']', stack.size(), false);
          continue;
        }
        return Fail(in_object ? "after object key:value pair" : "after array element");
      }
    }
  }
};

// Validates JSON text and writes it compactly (or indented per layout) to out: white space
// outside strings dropped, numbers and strings copied byte for byte except for the HTML
// escapes in strings.
class TextEmitter : public Walker<TextEmitter> {
 public:
  TextEmitter(std::string_view text, std::string& out, bool escape_html, Layout layout,
              int base_depth)
      : Walker(text),
        out_(out),
        escape_html_(escape_html),
        layout_(layout),
        base_depth_(base_depth) {}

  bool Run() { return Walk(); }

 private:
  friend class Walker<TextEmitter>;

  void Open(char c) { out_ += c; }

  bool Element(size_t depth, bool in_object, bool first) {
    if (!first) out_ += ',';
    Newline(depth);
    if (!in_object) return true;
    if (Peek() != '"') return Fail("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (Peek() != ':') return Fail("after object key");
    ++pos_;
    out_ += layout_.indented() ? ": " : ":";
    SkipSpace();
    return true;
  }

  void Close(char close, size_t depth, bool empty) {
    if (!empty) Newline(depth);
    out_ += close;
  }

  bool Scalar(char c) {
    if (c == '"') return String();
    const size_t start = pos_;
    if (!ScanScalar(c, nullptr, true)) return false;
    out_.append(s_.data() + start, pos_ - start);
    return true;
  }

  void Newline(size_t depth) {
    if (layout_.indented()) layout_.Newline(out_, base_depth_ + static_cast<int>(depth));
  }

  // Copies the string literal at pos_, with the HTML escapes when asked for.
  bool String() {
    const size_t start = pos_;
    if (!ScanString(nullptr)) return false;
    const std::string_view lit = s_.substr(start, pos_ - start);
    if (!escape_html_) {
      out_ += lit;
      return true;
    }
    size_t from = 0;
    for (size_t i = 0; i < lit.size(); ++i) {
      const auto c = static_cast<unsigned char>(lit[i]);
      if (c == '<' || c == '>' || c == '&') {
        out_.append(lit.data() + from, i - from);
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(esc, 6);
        from = i + 1;
      } else if (c == 0xE2 && i + 2 < lit.size() &&
                 static_cast<unsigned char>(lit[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(lit[i + 2]) & ~1u) == 0xA8) {
        // U+2028 and U+2029.
        out_.append(lit.data() + from, i - from);
        out_ += "\\u202";
        out_ += kHex[static_cast<unsigned char>(lit[i + 2]) & 0xF];
        i += 2;
        from = i + 1;
      }
    }
    out_.append(lit.data() + from, lit.size() - from);
    return true;
  }

  std::string& out_;
  bool escape_html_;
  Layout layout_;
  int base_depth_;
};

// Parses JSON text into a Json value (or, without one, only checks it). Numbers become native
// values, or raw JSON with their literal text.
class TreeParser : public Walker<TreeParser> {
 public:
  TreeParser(std::string_view text, bool raw_numbers) : Walker(text), raw_numbers_(raw_numbers) {}

  bool Run(Json* root) {
    build_ = root != nullptr;
    slot_ = root;
    return Walk();
  }

 private:
  friend class Walker<TreeParser>;

  void Open(char c) {
    if (slot_ != nullptr) *slot_ = c == '{' ? Json::object() : Json::array();
  }

  bool Element(size_t /*depth*/, bool in_object, bool first) {
    if (!build_) return !in_object || ScanKey(nullptr);
    if (first) stack_.push_back(slot_);
    // The next value goes into a new array element, or into the member named by its key (a
    // repeated key keeps its first place and its last value).
    Json& container = *stack_.back();
    if (!in_object) {
      container.push_back(nullptr);
      slot_ = &container.back();
      return true;
    }
    std::string key;
    if (!ScanKey(&key)) return false;
    slot_ = &container[key];
    return true;
  }

  void Close(char /*close*/, size_t /*depth*/, bool empty) {
    if (build_ && !empty) stack_.pop_back();
  }

  bool Scalar(char c) { return ScanScalar(c, slot_, raw_numbers_); }

  bool raw_numbers_;
  bool build_ = false;
  // The open containers, outermost first, and where the next value goes.
  std::vector<Json*> stack_;
  Json* slot_ = nullptr;
};

// Writes values depth first with an explicit stack, so that nesting is bounded by memory rather
// than by the thread's stack.
class Writer {
 public:
  Writer(std::string& out, const JsonWriteOptions& opts) : out_(out), opts_(opts) {
    if (!opts.indent.empty() || !opts.prefix.empty()) layout_ = Layout{&opts.prefix, &opts.indent};
  }

  void Write(const Json& root) {
    struct Frame {
      const Json* container;
      size_t next = 0;
      // The members of an object in sorted order (sort_keys only).
      std::vector<const Json::object_t::value_type*> sorted;
    };
    std::vector<Frame> stack;
    const Json* v = &root;
    while (v != nullptr) {
      const bool open = (v->is_array() || v->is_object()) && !v->empty();
      if (open) {
        out_ += v->is_object() ? '{' : '[';
        Frame frame{v, 0, {}};
        if (v->is_object() && opts_.sort_keys) {
          const auto& obj = v->get_ref<const Json::object_t&>();
          frame.sorted.reserve(obj.size());
          for (const auto& kv : obj) frame.sorted.push_back(&kv);
          std::sort(frame.sorted.begin(), frame.sorted.end(),
                    [](const auto* a, const auto* b) { return a->first < b->first; });
        }
        stack.push_back(std::move(frame));
      } else {
        Scalar(*v, stack.size());
      }
      // Move to the next value, closing the containers that are done.
      v = nullptr;
      while (!stack.empty()) {
        Frame& f = stack.back();
        const bool is_object = f.container->is_object();
        if (f.next < f.container->size()) {
          if (f.next > 0) out_ += ',';
          Newline(stack.size());
          if (is_object) {
            const auto& obj = f.container->get_ref<const Json::object_t&>();
            const auto& kv = opts_.sort_keys ? *f.sorted[f.next] : *(obj.begin() + f.next);
            out_ += '"';
            AppendStringBody(out_, kv.first, opts_.escape_html);
            out_ += layout_.indented() ? "\": " : "\":";
            v = &kv.second;
          } else {
            v = &f.container->get_ref<const Json::array_t&>()[f.next];
          }
          ++f.next;
          break;
        }
        stack.pop_back();
        Newline(stack.size());
        out_ += is_object ? '}' : ']';
      }
    }
  }

 private:
  void Newline(size_t depth) {
    if (layout_.indented()) layout_.Newline(out_, static_cast<int>(depth));
  }

  // Everything but non-empty arrays and objects; depth is the nesting level of v.
  void Scalar(const Json& v, size_t depth) {
    switch (v.type()) {
      case Json::value_t::null:
      case Json::value_t::discarded:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        AppendInt(out_, v.get<Json::number_integer_t>());
        return;
      case Json::value_t::number_unsigned:
        AppendInt(out_, v.get<Json::number_unsigned_t>());
        return;
      case Json::value_t::number_float:
        AppendDouble(out_, v.get<Json::number_float_t>());
        return;
      case Json::value_t::string:
        out_ += '"';
        AppendStringBody(out_, v.get_ref<const Json::string_t&>(), opts_.escape_html);
        out_ += '"';
        return;
      case Json::value_t::binary:
        Binary(v.get_binary(), depth);
        return;
      case Json::value_t::array:
        out_ += "[]";
        return;
      case Json::value_t::object:
        out_ += "{}";
        return;
    }
    out_ += "null";
  }

  void Binary(const Json::binary_t& bin, size_t depth) {
    if (!bin.has_subtype() || bin.subtype() != kRawJsonSubtype) {
      AppendBase64(out_, bin);
      return;
    }
    const size_t mark = out_.size();
    const std::string_view text(reinterpret_cast<const char*>(bin.data()), bin.size());
    TextEmitter emitter(text, out_, opts_.escape_html, layout_, static_cast<int>(depth));
    if (!emitter.Run()) {
      out_.resize(mark);
      out_ += "null";
    }
  }

  std::string& out_;
  const JsonWriteOptions& opts_;
  Layout layout_;
};

}  // namespace

std::string WriteJson(const Json& v, const JsonWriteOptions& opts) {
  std::string out;
  out.reserve(256);
  Writer(out, opts).Write(v);
  if (opts.trailing_newline) out += '\n';
  return out;
}

std::string CompactJson(const Json& v) { return WriteJson(v); }

std::string IndentJson(const Json& v, std::string_view indent) {
  JsonWriteOptions opts;
  opts.indent = std::string(indent);
  return WriteJson(v, opts);
}

void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  AppendStringBody(out, s, escape_html);
  out += '"';
}

Json RawJson(std::string_view text) {
  return Json::binary(Json::binary_t::container_type(text.begin(), text.end()), kRawJsonSubtype);
}

bool IsRawJson(const Json& v) {
  if (!v.is_binary()) return false;
  const auto& bin = v.get_binary();
  return bin.has_subtype() && bin.subtype() == kRawJsonSubtype;
}

std::string RawJsonText(const Json& v) {
  if (!IsRawJson(v)) return {};
  const auto& bin = v.get_binary();
  return std::string(bin.begin(), bin.end());
}

Result<std::string> CompactJsonText(std::string_view text, bool escape_html) {
  std::string out;
  out.reserve(text.size());
  TextEmitter emitter(text, out, escape_html, Layout{}, 0);
  if (!emitter.Run()) return Fail(NewError("json: " + emitter.error()));
  return out;
}

Result<Json> ParseJson(std::string_view text) {
  Json out;
  TreeParser parser(text, false);
  if (!parser.Run(&out)) return Fail(NewError("json: " + parser.error()));
  return out;
}

Result<Json> ParseJsonKeepNumbers(std::string_view text) {
  Json out;
  TreeParser parser(text, true);
  if (!parser.Run(&out)) return Fail(NewError("json: " + parser.error()));
  return out;
}

bool ValidJson(std::string_view text) { return TreeParser(text, false).Run(nullptr); }

std::string FormatJsonNumber(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

std::string_view JsonTypeName(JsonKind kind, JsonTypeWords words) {
  switch (kind) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return words == JsonTypeWords::Go ? "bool" : "boolean";
    case JsonKind::Integer:
      return words == JsonTypeWords::Go ? "number" : "integer";
    case JsonKind::Number:
      return "number";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "array";
    case JsonKind::Object:
      return "object";
  }
  return "value";
}

JsonKind JsonKindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return JsonKind::Null;
    case Json::value_t::boolean:
      return JsonKind::Boolean;
    case Json::value_t::string:
      return JsonKind::String;
    case Json::value_t::array:
      return JsonKind::Array;
    case Json::value_t::object:
      return JsonKind::Object;
    default:
      return JsonKind::Number;
  }
}

}  // namespace kestovan::base
