// The check of JSON text held to the system's one grammar (base::ValidJson), fast on large frames.
//
// How it is built, and why (release build, this project's build machine, 8 MiB frames):
//
//   input                      base::ValidJson   simdjson DOM, parser kept   simdjson DOM, new
//   parser small objects              ~40 ms            ~18 ms                      ~34 ms one long
//   string            ~8.5 ms           ~5.3 ms                     ~5.5 ms
//
// simdjson's DOM parser writes a tape of 8 bytes a value and copies every string; a parser able to
// take an 8 MiB frame holds ~110 MiB of address space, ~40 MiB of it touched by a frame of small
// objects. Keeping such parsers between calls (up to 64 handler threads call this) is too much
// memory, and a new one per call spends its time faulting those pages in: barely faster than
// ValidJson. So the DOM parser is not used. What is used:
//
// - Checker below: one pass over the text in the order of base's reader (the same grammar, the
//   same decisions), without building anything: no allocation, a bit stack of 10000 bits for the
//   open containers, string bodies skipped 16 bytes at a time (SSE2) up to the next quote,
//   backslash or control byte. It leaves one decision to ValidJson: numbers whose range it cannot
//   settle cheaply (a fraction or exponent reaching 1e300, an integer of more than 308 digits).
//   Those go to base::ValidJson, which gives the answer.
// - UTF-8: outside strings every byte of valid text is ASCII, so the text is valid UTF-8 whenever
//   it is valid JSON. Checker notes whether any byte of a string is non-ASCII; only then is the
//   whole text checked with simdjson's UTF-8 validator (runtime-dispatched SIMD, ~5 GB/s), which
//   accepts exactly the well-formed UTF-8 that base::DecodeRune accepts (no overlong forms, no
//   surrogates, nothing above U+10FFFF).
//
// Measured with bench/json_check_bench.cpp (see there for the figures). Every input gets the
// answer of base::ValidJson: fuzz/json_check.cpp holds the two equal on every input.
#include "rpcwire/json_check.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestovan::rpcwire {

namespace {

// The deepest nesting of arrays and objects of the grammar.
constexpr size_t kMaxDepth = 10000;

// Bytes of a string body that need no look: not a quote, a backslash or a control byte.
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x100; ++b) t[b] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

enum class Verdict { kValid, kInvalid, kUndecided };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The check. The scanning helpers take the position and return the one after what they read,
// or nullptr where the text is not valid, so that positions stay in registers.
class Checker {
 public:
  explicit Checker(std::string_view text) : begin_(text.data()), end_(text.data() + text.size()) {}

  // Whether any string holds a byte above 0x7F (the text then needs a UTF-8 check).
  bool non_ascii() const { return high_ != 0; }

  // The walk of base's reader: a value, then the closing of containers until one goes on
  // with a comma.
  Verdict Run() {
    const char* p = SkipSpace(begin_);
    size_t depth = 0;
    // The open containers, outermost first: a set bit for an object.
    std::array<uint64_t, (kMaxDepth + 63) / 64> open{};
    for (;;) {
      // A value starts at p.
      if (p == end_) return Verdict::kInvalid;
      const char c = *p;
      if (c == '{' || c == '[') {
        if (depth >= kMaxDepth) return Verdict::kInvalid;
        const char close = c == '{' ? '}' : ']';
        p = SkipSpace(p + 1);
        if (p == end_ || *p != close) {
          const uint64_t bit = uint64_t{1} << (depth % 64);
          if (c == '{') {
            open[depth / 64] |= bit;
            if ((p = Key(p)) == nullptr) return Verdict::kInvalid;
          } else {
            open[depth / 64] &= ~bit;
          }
          ++depth;
          continue;
        }
        ++p;
      } else if (c == '"') {
        if ((p = String(p)) == nullptr) return Verdict::kInvalid;
      } else if (c == '-' || IsDigit(c)) {
        Verdict v;
        if ((p = Number(p, v)) == nullptr) return v;
      } else {
        if ((p = Word(p, c)) == nullptr) return Verdict::kInvalid;
      }
      // After a value.
      for (;;) {
        p = SkipSpace(p);
        if (depth == 0) return p == end_ ? Verdict::kValid : Verdict::kInvalid;
        if (p == end_) return Verdict::kInvalid;
        const bool in_object = (open[(depth - 1) / 64] >> ((depth - 1) % 64)) & 1;
        if (*p == ',') {
          p = SkipSpace(p + 1);
          if (in_object && (p = Key(p)) == nullptr) return Verdict::kInvalid;
          break;
        }
        if (*p != (in_object ? '}' : ']')) return Verdict::kInvalid;
        ++p;
        --depth;
      }
    }
  }

 private:
  const char* SkipSpace(const char* p) const {
    // Every white space byte is at most ' '.
    while (p != end_ && static_cast<unsigned char>(*p) <= ' ' &&
           (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) {
      ++p;
    }
    return p;
  }

  // An object key at p, its colon and the white space up to the value.
  const char* Key(const char* p) {
    if (p == end_ || *p != '"' || (p = String(p)) == nullptr) return nullptr;
    p = SkipSpace(p);
    if (p == end_ || *p != ':') return nullptr;
    return SkipSpace(p + 1);
  }

  // The literal true, false or null at p (c is its first byte).
  const char* Word(const char* p, char c) const {
    std::string_view word;
    switch (c) {
      case 't':
        word = "true";
        break;
      case 'f':
        word = "false";
        break;
      case 'n':
        word = "null";
        break;
      default:
        return nullptr;
    }
    if (static_cast<size_t>(end_ - p) < word.size() ||
        std::memcmp(p, word.data(), word.size()) != 0) {
      return nullptr;
    }
    return p + word.size();
  }

  // The string literal at p (its opening quote). Its UTF-8 is checked over the whole text.
  const char* String(const char* p) {
    ++p;
    for (;;) {
      p = SkipPlain(p);
      if (p == end_) return nullptr;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') return p + 1;
      if (c < 0x20) return nullptr;
      // A backslash.
      if ((p = Escape(p + 1)) == nullptr) return nullptr;
    }
  }

  // The next quote, backslash or control byte of a string body from p, or the end. The high bit
  // of every byte read goes into high_; bytes read past the end of the string do no harm there:
  // in valid text they are ASCII or part of another string.
  const char* SkipPlain(const char* p) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      high_ |= static_cast<unsigned>(_mm_movemask_epi8(v));
      // A byte is a control byte when it is its own minimum with 0x1F (unsigned).
      const __m128i special =
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                       _mm_cmpeq_epi8(_mm_min_epu8(v, control_max), v));
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
      if (mask != 0) return p + std::countr_zero(mask);
      p += 16;
    }
#endif
    unsigned high = 0;
    while (p != end_ && kPlain[static_cast<unsigned char>(*p)])
      high |= static_cast<unsigned char>(*p++);
    high_ |= high & 0x80;
    return p;
  }

  // The escape after a backslash, at p.
  const char* Escape(const char* p) const {
    if (p == end_) return nullptr;
    switch (*p) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        return p + 1;
      case 'u': {
        int hi;
        if ((p = Hex4(p + 1, hi)) == nullptr) return nullptr;
        if (hi < 0xD800 || hi >= 0xE000) return p;
        // A surrogate: the high half, then the escape of the low half.
        if (hi >= 0xDC00 || end_ - p < 2 || p[0] != '\\' || p[1] != 'u') return nullptr;
        int lo;
        if ((p = Hex4(p + 2, lo)) == nullptr) return nullptr;
        return lo >= 0xDC00 && lo < 0xE000 ? p : nullptr;
      }
      default:
        return nullptr;
    }
  }

  // Four hex digits at p, their value into v.
  const char* Hex4(const char* p, int& v) const {
    if (end_ - p < 4) return nullptr;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(p[k]);
      if (h < 0) return nullptr;
      v = v * 16 + h;
    }
    return p + 4;
  }

  const char* Digits(const char* p) const {
    while (p != end_ && IsDigit(*p)) ++p;
    return p;
  }

  // The number at p: its form exactly as base's reader checks it; its range where it is plain.
  // Returns nullptr with verdict kInvalid or kUndecided.
  const char* Number(const char* p, Verdict& verdict) const {
    verdict = Verdict::kInvalid;
    if (*p == '-') ++p;
    const char* int_start = p;
    if (p == end_ || !IsDigit(*p)) return nullptr;
    p = *p == '0' ? p + 1 : Digits(p);
    const auto int_digits = static_cast<int64_t>(p - int_start);
    const bool has_frac = p != end_ && *p == '.';
    const bool has_exp_next = !has_frac && p != end_ && (*p == 'e' || *p == 'E');
    if (!has_frac && !has_exp_next) {
      // base's reader takes every integer literal of up to 308 digits.
      if (int_digits <= 308) return p;
      verdict = Verdict::kUndecided;
      return nullptr;
    }
    // The decimal exponent of the leading non-zero digit, as base's reader computes it.
    bool has_lead = *int_start != '0';
    int64_t lead = int_digits - 1;
    if (has_frac) {
      const char* frac_start = ++p;
      if (p == end_ || !IsDigit(*p)) return nullptr;
      if (!has_lead) {
        while (p != end_ && *p == '0') ++p;
        if (p != end_ && IsDigit(*p)) {
          has_lead = true;
          lead = -static_cast<int64_t>(p - frac_start + 1);
        }
      }
      p = Digits(p);
    }
    int64_t exp = 0;
    if (p != end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      bool negative = false;
      if (p != end_ && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
      }
      if (p == end_ || !IsDigit(*p)) return nullptr;
      constexpr int64_t kCap = int64_t{1} << 40;
      for (; p != end_ && IsDigit(*p); ++p) exp = std::min(exp * 10 + (*p - '0'), kCap);
      if (negative) exp = -exp;
    }
    // base's reader also takes every literal whose value is zero or too small for a double (it
    // reads as zero), and every one a double holds: all below 1e301. Above, it decides.
    if (!has_lead || lead + exp <= 300) return p;
    verdict = Verdict::kUndecided;
    return nullptr;
  }

  const char* begin_;
  const char* end_;
  // Not zero once a byte above 0x7F was read: the high bits of the bytes read, or-ed together
  // (one bit a byte for the bytes read 16 at a time).
  unsigned high_ = 0;
};

}  // namespace

bool ValidJSON(std::string_view text) {
  Checker checker(text);
  switch (checker.Run()) {
    case Verdict::kInvalid:
      return false;
    case Verdict::kUndecided:
      return base::ValidJson(text);
    case Verdict::kValid:
      break;
  }
  return !checker.non_ascii() || simdjson::validate_utf8(text.data(), text.size());
}

}  // namespace kestovan::rpcwire
