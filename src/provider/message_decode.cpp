// Reading transcript lines: sessions are read line by line in bulk, so this reader goes over a
// line once, reading each value straight into the message as it reaches it, without a tree.
//
// This is a fast path for the lines the writer writes. It reads the grammar of base/json.h with
// the same checks of strings (base::DecodeRune for UTF-8, no raw control characters), but takes on
// only part of it: integers of at most 18 digits and no other numbers, no surrogate escapes, no
// escapes in object keys, no repeated keys, nesting at most kMaxDepth deep. The walk reads or
// checks every value of the line (a member the message does not know is walked through too), so
// that it finishes only on a line that is valid throughout; a line it does not finish in any way is
// read again by the tree reader (ParseJson, then MessageFromJson), whose verdict and error are the
// ones of record. A line that passes reads the same in both.
#include <bit>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>

#include "base/format.h"
#include "provider/json_decode.h"
#include "provider/types.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kestovan::provider {

namespace {

using detail::DecodeFailure;
using detail::JsonType;

// The deepest nesting the fast path follows; deeper lines go to the tree reader.
constexpr int kMaxDepth = 128;
constexpr char32_t kRuneError = 0xFFFD;

// The keys of one object: the first few in place (left uninitialised), any more in a set.
class KeySet {
 public:
  KeySet() {}  // NOLINT: keys_ stays uninitialised on purpose
  // False when key was inserted before.
  bool Insert(std::string_view key) {
    for (size_t i = 0; i < count_; ++i) {
      if (std::string_view(keys_[i].data, keys_[i].size) == key) return false;
    }
    if (count_ < kInPlace) {
      keys_[count_++] = {key.data(), key.size()};
      return true;
    }
    if (!more_) more_.emplace();
    return more_->insert(key).second;
  }

 private:
  static constexpr size_t kInPlace = 32;
  struct Key {
    const char* data;
    size_t size;
  };
  Key keys_[kInPlace];
  size_t count_ = 0;
  std::optional<std::unordered_set<std::string_view>> more_;
};

// Whether byte b is copied as is inside a string literal: printable ASCII other than '"' and '\\'.
bool PlainByte(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

#if defined(__SSE2__)
// A bit for each of the 16 bytes of v that PlainByte does not keep.
unsigned SpecialBytes(__m128i v) {
  // As signed bytes, both the control characters and the bytes from 0x80 up are below 0x20.
  __m128i special = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  special = _mm_or_si128(special, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The number of leading bytes of p[0, n) that PlainByte keeps.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
#if defined(__SSE2__)
  for (; n - i >= 16; i += 16) {
    const unsigned mask = SpecialBytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
    if (mask != 0) return i + static_cast<size_t>(std::countr_zero(mask));
  }
#endif
  while (i < n && PlainByte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Writes the UTF-8 encoding of cp, below U+10000 and not a surrogate, at w; returns its end.
char* EncodeRune(char* w, unsigned cp) {
  if (cp < 0x80) {
    *w++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *w++ = static_cast<char>(0xC0 | (cp >> 6));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *w++ = static_cast<char>(0xE0 | (cp >> 12));
    *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *w++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return w;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A cursor over one line. Every method returns false (and marks the walk failed) on anything it
// does not take on; the caller then stops.
class LineScanner {
 public:
  // scratch must hold at least line.size() + 16 bytes.
  LineScanner(std::string_view line, std::string& scratch) : s_(line), scratch_(scratch) {}

  bool failed() const { return failed_; }
  bool Fail() {
    failed_ = true;
    return false;
  }

  // The byte at the cursor; NUL at the end (a NUL in the line is never valid where it is asked).
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool AtEnd() const { return pos_ == s_.size(); }

  void SkipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // The string literal at the cursor (at its opening quote). text is its value: in the line when
  // it has no escapes, else in the scratch buffer (valid until the next string). Without
  // `escapes`, a literal with escapes fails.
  bool String(std::string_view& text, bool escapes = true) {
    const char* p = s_.data();
    const size_t n = s_.size();
    const size_t start = pos_ + 1;
    size_t i = start + PlainRun(p + start, n - start);
    if (i < n && p[i] == '"') {
      text = s_.substr(start, i - start);
      pos_ = i + 1;
      return true;
    }
    if (!escapes) return Fail();
    // Unescape into the scratch buffer, which holds the line's length and a block more: the
    // value is never longer than its literal.
    char* const out = scratch_.data();
    std::memcpy(out, p + start, i - start);
    char* w = out + (i - start);
    for (;;) {
#if defined(__SSE2__)
      if (n - i >= 16) {
        // Copy a block as is, then keep the part up to its first special byte.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
        const unsigned mask = SpecialBytes(v);
        if (mask == 0) {
          i += 16;
          w += 16;
          continue;
        }
        const auto k = static_cast<size_t>(std::countr_zero(mask));
        i += k;
        w += k;
      } else
#endif
      {
        while (i < n && PlainByte(static_cast<unsigned char>(p[i]))) *w++ = p[i++];
        if (i >= n) return Fail();
      }
      const auto c = static_cast<unsigned char>(p[i]);
      if (c == '"') {
        text = std::string_view(out, static_cast<size_t>(w - out));
        pos_ = i + 1;
        return true;
      }
      if (c < 0x20) return Fail();
      if (c >= 0x80) {
        size_t size;
        if (base::DecodeRune(s_, i, size) == kRuneError && size == 1) return Fail();
        for (const size_t end = i + size; i < end;) *w++ = p[i++];
        continue;
      }
      // A backslash.
      if (n - i < 2) return Fail();
      const char e = p[i + 1];
      i += 2;
      switch (e) {
        case '"':
        case '\\':
        case '/':
          *w++ = e;
          break;
        case 'b':
          *w++ = '\b';
          break;
        case 'f':
          *w++ = '\f';
          break;
        case 'n':
          *w++ = '\n';
          break;
        case 'r':
          *w++ = '\r';
          break;
        case 't':
          *w++ = '\t';
          break;
        case 'u': {
          if (n - i < 4) return Fail();
          unsigned cp = 0;
          for (const size_t end = i + 4; i < end; ++i) {
            const int h = HexDigit(p[i]);
            if (h < 0) return Fail();
            cp = cp * 16 + static_cast<unsigned>(h);
          }
          // Surrogates come in pairs whose checks are the tree reader's.
          if (cp >= 0xD800 && cp < 0xE000) return Fail();
          w = EncodeRune(w, cp);
          break;
        }
        default:
          return Fail();
      }
    }
  }

  // An integer literal of at most 18 digits at the cursor; anything else fails.
  bool Integer(int64_t& out) {
    const bool negative = Peek() == '-';
    if (negative) ++pos_;
    const size_t start = pos_;
    int64_t v = 0;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      if (pos_ - start == 18) return Fail();
      v = v * 10 + (s_[pos_] - '0');
      ++pos_;
    }
    const size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && s_[start] == '0')) return Fail();
    const char next = Peek();
    if (next == '.' || next == 'e' || next == 'E') return Fail();
    out = negative ? -v : v;
    return true;
  }

  // The literal word at the cursor.
  bool Word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return Fail();
    pos_ += word.size();
    return true;
  }

  // After a member or element: at a comma, moves past it and the space after and sets `more`; at
  // `close`, moves past it and clears `more`; anything else fails.
  bool Next(char close, bool& more) {
    SkipSpace();
    const char c = Peek();
    more = c == ',';
    if (!more && c != close) return Fail();
    ++pos_;
    if (more) SkipSpace();
    return true;
  }

  // A member's key and its colon, up to the start of the value. Keys with escapes fail.
  bool Key(std::string_view& key) {
    if (Peek() != '"' || !String(key, false)) return Fail();
    SkipSpace();
    if (Peek() != ':') return Fail();
    ++pos_;
    SkipSpace();
    return true;
  }

  // Moves past the '[' or '{' at the cursor and the space after it; when `close` follows (an
  // empty container), moves past that too and returns false.
  bool Open(char close) {
    ++pos_;
    SkipSpace();
    if (Peek() != close) return true;
    ++pos_;
    return false;
  }

  // Checks the value at the cursor, which the message does not read.
  bool SkipValue(int depth) {
    if (depth > kMaxDepth) return Fail();
    switch (Peek()) {
      case '{':
        for (bool more = Open('}'); more;) {
          std::string_view key;
          if (!Key(key) || !SkipValue(depth + 1) || !Next('}', more)) return false;
        }
        return true;
      case '[':
        for (bool more = Open(']'); more;) {
          if (!SkipValue(depth + 1) || !Next(']', more)) return false;
        }
        return true;
      case '"': {
        std::string_view text;
        return String(text);
      }
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default: {
        int64_t v;
        return Integer(v);
      }
    }
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
  std::string& scratch_;
  bool failed_ = false;
};

// A value of the line for the readers of json_decode.h, read where the cursor stands. Type()
// reads a scalar whole; an array or object the reader leaves unwalked is checked by Finish once
// the reader is done with it. A value is read at most once, in the order of the line.
class LineValue {
 public:
  LineValue(LineScanner& scanner, int depth) : scanner_(&scanner), depth_(depth) {}

  JsonType Type() const {
    if (scanner_->failed()) return JsonType::Null;
    if (!type_) type_ = ReadType();
    return *type_;
  }
  // The accessors are called only after Type() matched.
  bool Bool() const { return bool_; }
  int64_t Int() const { return int_; }
  uint64_t Uint() const { return 0; }  // never a type of this reader
  double Double() const { return 0; }  // never a type of this reader
  std::string_view String() const { return string_; }

  template <class F>
  bool Elements(F f) const {
    walked_ = true;
    size_t i = 0;
    for (bool more = scanner_->Open(']'); more;) {
      LineValue element(*scanner_, depth_ + 1);
      if (!f(i++, element) || !element.Finish() || !scanner_->Next(']', more)) return false;
    }
    return true;
  }
  template <class F>
  bool Members(F f) const {
    walked_ = true;
    // A repeated key fails: a parsed tree keeps such a key at its first place with its last
    // value, which a reader in one pass cannot.
    KeySet seen;
    for (bool more = scanner_->Open('}'); more;) {
      std::string_view key;
      if (!scanner_->Key(key)) return false;
      if (!seen.Insert(key)) return scanner_->Fail();
      LineValue member(*scanner_, depth_ + 1);
      if (!f(key, member) || !member.Finish() || !scanner_->Next('}', more)) return false;
    }
    return true;
  }

  // Reads or checks what the reader left of the value; false when the walk has failed.
  bool Finish() const {
    const JsonType type = Type();
    if (!walked_ && (type == JsonType::Array || type == JsonType::Object)) {
      scanner_->SkipValue(depth_);
    }
    return !scanner_->failed();
  }

 private:
  JsonType ReadType() const {
    if (depth_ > kMaxDepth) return Failed();
    switch (scanner_->Peek()) {
      case '{':
        return JsonType::Object;
      case '[':
        return JsonType::Array;
      case '"':
        return scanner_->String(string_) ? JsonType::String : Failed();
      case 't':
        bool_ = true;
        return scanner_->Word("true") ? JsonType::Bool : Failed();
      case 'f':
        return scanner_->Word("false") ? JsonType::Bool : Failed();
      case 'n':
        return scanner_->Word("null") ? JsonType::Null : Failed();
      default:
        return scanner_->Integer(int_) ? JsonType::Int : Failed();
    }
  }

  JsonType Failed() const {
    scanner_->Fail();
    return JsonType::Null;
  }

  LineScanner* scanner_;
  int depth_;
  mutable std::optional<JsonType> type_;
  // The scalar read by Type().
  mutable std::string_view string_;
  mutable bool bool_ = false;
  mutable int64_t int_ = 0;
  // Whether Elements or Members walked the value.
  mutable bool walked_ = false;
};

}  // namespace

base::Result<Message> UnmarshalMessage(std::string_view line) {
  // Unescaped strings go through one buffer per thread, reused from line to line (unless large).
  constexpr size_t kKeptScratch = 1 << 20;
  thread_local std::string scratch;
  if (scratch.size() < line.size() + 16) scratch.resize(line.size() + 16);
  LineScanner scanner(line, scratch);
  scanner.SkipSpace();
  Message m;
  DecodeFailure f;
  const LineValue root(scanner, 0);
  if (detail::ReadMessage(root, m, f) && root.Finish()) {
    // Past the value the line must end.
    scanner.SkipSpace();
    if (scanner.AtEnd()) {
      if (scratch.size() > kKeptScratch) std::string().swap(scratch);
      return m;
    }
  }
  if (scratch.size() > kKeptScratch) std::string().swap(scratch);
  // Any failure is the tree reader's to report: its verdict is the one of record.
  return detail::UnmarshalMessageTree(line);
}

}  // namespace kestovan::provider
