// The JSON writer and the raw-JSON helpers.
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
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json_scan.h"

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
constexpr std::array<bool, 256> kHtmlSafe = MakeSafeTable(true);

void AppendStringBody(std::string& out, std::string_view s, bool escape_html) {
  const auto& safe = escape_html ? kHtmlSafe : kSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  while (i < n) {
    while (i < n && safe[p[i]]) ++i;
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.append(s.data() + start, i - start);
      switch (b) {
        case '"':
        case '\\':
          out += '\\';
          out += static_cast<char>(b);
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default: {
          // Other control characters, and '<', '>', '&' when escaping HTML.
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
          out.append(esc, 6);
        }
      }
      ++i;
      start = i;
      continue;
    }
    size_t size;
    const char32_t r = DecodeRune(s, i, size);
    if (r == kRuneError && size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      ++i;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out.append(s.data() + start, i - start);
      out += "\\u202";
      out += kHex[r & 0xF];
      i += size;
      start = i;
      continue;
    }
    i += size;
  }
  out.append(s.data() + start, n - start);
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
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out += '"';
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const size_t rest = data.size() - i; rest > 0) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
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

// The shared parts of the two text scanners below: position, white space, errors in Go's
// wording, and the checks of the number and literal grammar.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  const std::string& error() const { return error_; }

 protected:
  bool AtEnd() const { return pos_ >= s_.size(); }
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

  bool FailDepth() {
    if (error_.empty()) error_ = "exceeded max depth";
    return false;
  }

  // Checks the number at pos_ and moves past it.
  bool ScanNumber() {
    if (Peek() == '-') ++pos_;
    if (Peek() == '0') {
      ++pos_;
    } else if (IsDigit(Peek())) {
      while (IsDigit(Peek())) ++pos_;
    } else {
      return Fail("in numeric literal");
    }
    if (Peek() == '.') {
      ++pos_;
      if (!IsDigit(Peek())) return Fail("after decimal point in numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!IsDigit(Peek())) return Fail("in exponent of numeric literal");
      while (IsDigit(Peek())) ++pos_;
    }
    return true;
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

  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

// The walk over JSON text shared by the two scanners below: it checks the structure (brackets,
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
        if (stack.size() >= kMaxDepth) return FailDepth();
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
    return !in_object || Key();
  }

  void Close(char close, size_t depth, bool empty) {
    if (!empty) Newline(depth);
    out_ += close;
  }

  bool Scalar(char c) {
    switch (c) {
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        if (c == '-' || IsDigit(c)) {
          const size_t start = pos_;
          if (!ScanNumber()) return false;
          out_.append(s_.data() + start, pos_ - start);
          return true;
        }
        return Fail("looking for beginning of value");
    }
  }

  bool Literal(std::string_view word) {
    if (!ScanLiteral(word)) return false;
    out_ += word;
    return true;
  }

  void Newline(size_t depth) {
    if (layout_.indented()) layout_.Newline(out_, base_depth_ + static_cast<int>(depth));
  }

  // An object key and its colon, up to the start of the value.
  bool Key() {
    if (Peek() != '"') return Fail("looking for beginning of object key string");
    if (!String()) return false;
    SkipSpace();
    if (Peek() != ':') return Fail("after object key");
    ++pos_;
    out_ += layout_.indented() ? ": " : ":";
    SkipSpace();
    return true;
  }

  bool String() {
    size_t start = pos_;
    ++pos_;
    const size_t n = s_.size();
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(s_.data() + start, pos_ - start);
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c == '\\') {
        ++pos_;
        const char e = Peek();
        if (e == 'u') {
          ++pos_;
          for (int k = 0; k < 4; ++k, ++pos_) {
            if (HexValue(Peek()) < 0) return Fail("in \\u hexadecimal character escape");
          }
          continue;
        }
        if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return Fail("in string escape code");
        }
        ++pos_;
        continue;
      }
      if (escape_html_) {
        if (c == '<' || c == '>' || c == '&') {
          out_.append(s_.data() + start, pos_ - start);
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out_.append(esc, 6);
          ++pos_;
          start = pos_;
          continue;
        }
        if (c == 0xE2 && pos_ + 2 < n && static_cast<unsigned char>(s_[pos_ + 1]) == 0x80 &&
            (static_cast<unsigned char>(s_[pos_ + 2]) & ~1u) == 0xA8) {
          out_.append(s_.data() + start, pos_ - start);
          out_ += "\\u202";
          out_ += kHex[static_cast<unsigned char>(s_[pos_ + 2]) & 0xF];
          pos_ += 3;
          start = pos_;
          continue;
        }
      }
      ++pos_;
    }
    return Fail("");
  }

  std::string& out_;
  bool escape_html_;
  Layout layout_;
  int base_depth_;
};

// Parses JSON text into a Json value, keeping every number as raw JSON with its literal text.
// Strings are decoded as Go's decoder does: invalid UTF-8 and lone surrogate escapes become
// U+FFFD.
class KeepNumbersParser : public Walker<KeepNumbersParser> {
 public:
  using Walker::Walker;

  bool Run(Json& root) {
    slot_ = &root;
    return Walk();
  }

 private:
  friend class Walker<KeepNumbersParser>;

  void Open(char c) { *slot_ = c == '{' ? Json::object() : Json::array(); }

  bool Element(size_t /*depth*/, bool /*in_object*/, bool first) {
    if (first) stack_.push_back(slot_);
    slot_ = NextSlot(*stack_.back());
    return slot_ != nullptr;
  }

  void Close(char /*close*/, size_t /*depth*/, bool empty) {
    if (!empty) stack_.pop_back();
  }

  bool Scalar(char c) { return Scalar(c, *slot_); }

  // The place for the next value of container: a new array element, or the member named by
  // the key read at pos_ (a repeated key keeps its last value). Null on a syntax error.
  Json* NextSlot(Json& container) {
    if (container.is_array()) {
      container.push_back(nullptr);
      return &container.back();
    }
    if (Peek() != '"') {
      Fail("looking for beginning of object key string");
      return nullptr;
    }
    std::string key;
    if (!String(key)) return nullptr;
    SkipSpace();
    if (Peek() != ':') {
      Fail("after object key");
      return nullptr;
    }
    ++pos_;
    SkipSpace();
    return &container[key];
  }

  bool Scalar(char c, Json& out) {
    switch (c) {
      case '"': {
        std::string str;
        if (!String(str)) return false;
        out = std::move(str);
        return true;
      }
      case 't':
        out = true;
        return ScanLiteral("true");
      case 'f':
        out = false;
        return ScanLiteral("false");
      case 'n':
        out = nullptr;
        return ScanLiteral("null");
      default:
        if (c == '-' || IsDigit(c)) {
          const size_t start = pos_;
          if (!ScanNumber()) return false;
          out = RawJson(s_.substr(start, pos_ - start));
          return true;
        }
        return Fail("looking for beginning of value");
    }
  }

  // Reads four hex digits after "\u"; -1 when they are not hex.
  int Hex4() {
    if (pos_ + 4 > s_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = HexValue(s_[pos_ + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  bool String(std::string& out) {
    ++pos_;
    const size_t n = s_.size();
    size_t start = pos_;
    while (pos_ < n) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        out.append(s_.data() + start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c < 0x20) return Fail("in string literal");
      if (c >= 0x80) {
        size_t size;
        const char32_t r = DecodeRune(s_, pos_, size);
        if (r == kRuneError && size == 1) {
          out.append(s_.data() + start, pos_ - start);
          AppendRune(out, kRuneError);
          ++pos_;
          start = pos_;
        } else {
          pos_ += size;
        }
        continue;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      out.append(s_.data() + start, pos_ - start);
      ++pos_;
      const char e = Peek();
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          ++pos_;
          int r = Hex4();
          if (r < 0) {
            while (HexValue(Peek()) >= 0) ++pos_;
            return Fail("in \\u hexadecimal character escape");
          }
          pos_ += 4;
          char32_t cp = static_cast<char32_t>(r);
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate combines with a following low surrogate escape.
            int low = -1;
            if (pos_ + 1 < n && s_[pos_] == '\\' && s_[pos_ + 1] == 'u') {
              pos_ += 2;
              low = Hex4();
              if (low < 0) {
                while (HexValue(Peek()) >= 0) ++pos_;
                return Fail("in \\u hexadecimal character escape");
              }
              if (low >= 0xDC00 && low < 0xE000) {
                pos_ += 4;
                cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<char32_t>(low - 0xDC00);
              } else {
                pos_ -= 2;  // not a pair: decode the second escape on its own
                cp = kRuneError;
              }
            } else {
              cp = kRuneError;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = kRuneError;
          }
          AppendRune(out, cp);
          start = pos_;
          continue;
        }
        default:
          return Fail("in string escape code");
      }
      ++pos_;
      start = pos_;
    }
    return Fail("");
  }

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

// True when arrays and objects in text nest at most max deep (strings skipped).
bool NestingWithin(std::string_view text, size_t max) {
  size_t depth = 0;
  const size_t deepest = ScanJsonBrackets(text, 0, [&](char c) {
    if (c == '[' || c == '{') return ++depth > max;
    if (c != '"' && depth > 0) --depth;
    return false;
  });
  return deepest == std::string_view::npos;
}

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
  if (!NestingWithin(text, kMaxDepth)) return Fail(NewError("json: exceeded max depth"));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    // nlohmann's messages start with "[json.exception.parse_error.101] ".
    std::string_view what = e.what();
    if (!what.empty() && what.front() == '[') {
      if (const size_t end = what.find("] "); end != std::string_view::npos) {
        what.remove_prefix(end + 2);
      }
    }
    return Fail(NewError("json: " + std::string(what)));
  }
}

Result<Json> ParseJsonKeepNumbers(std::string_view text) {
  Json out;
  KeepNumbersParser parser(text);
  if (!parser.Run(out)) return Fail(NewError("json: " + parser.error()));
  return out;
}

std::string FormatJsonNumber(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

}  // namespace kestovan::base
