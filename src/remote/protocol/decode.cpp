// The strict decoder of the validation engine. The first JSON value of the input is checked once
// (rpcwire::ValidJSON); one walk over that valid text then does both the required-key check and
// the decode into the record, keeping raw values as received and numbers as their literals. The
// required-key failures take precedence over decoding failures, so the walk goes on after a
// decoding failure and reports, per object, the first failure in declaration order.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/error.h"
#include "base/format.h"
#include "base/json_scan.h"
#include "remote/protocol/engine_plan.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"
#include "rpcwire/json_check.h"

namespace kestovan::remote::protocol {

namespace {
namespace decode_detail {

constexpr std::string_view kNotObject = " must be a JSON object";
constexpr std::string_view kMismatch = "params do not match the registered type";
constexpr std::string_view kTrailing = "params contain trailing JSON";
// Nesting beyond this depth (only a record type that holds itself can reach it) is refused as a
// mismatch instead of recursing further.
constexpr int kMaxDepth = 512;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether text starts with the bytes of s (short keys: eight bytes at a time beat a call).
bool sameBytes(const char* text, const std::string& s) {
  const char* k = s.data();
  size_t n = s.size();
  for (; n >= 8; n -= 8, text += 8, k += 8) {
    uint64_t a = 0, b = 0;
    std::memcpy(&a, text, 8);
    std::memcpy(&b, k, 8);
    if (a != b) return false;
  }
  for (size_t i = 0; i < n; ++i) {
    if (text[i] != k[i]) return false;
  }
  return true;
}

// The first '"' or '\\' at or after q inside a string (end when there is none), sixteen bytes at
// a time where the machine has SSE2: most bytes of a large frame are inside strings.
const char* stringStop(const char* q, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (end - q >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    const int hits =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (hits != 0) return q + __builtin_ctz(static_cast<unsigned>(hits));
    q += 16;
  }
#endif
  while (q < end && *q != '"' && *q != '\\') ++q;
  return q;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// An integer literal (no fraction, no exponent) in the range of int64 or uint64.
bool parseInt(std::string_view lit, bool is_unsigned, uint64_t& magnitude, bool& negative) {
  negative = !lit.empty() && lit.front() == '-';
  if (negative) {
    if (is_unsigned) return false;
    lit.remove_prefix(1);
  }
  if (lit.empty()) return false;
  uint64_t v = 0;
  for (char c : lit) {
    if (c < '0' || c > '9') return false;  // a fraction or an exponent: no integer
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  const uint64_t limit = is_unsigned ? std::numeric_limits<uint64_t>::max()
                         : negative  ? uint64_t{1} << 63
                                     : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  magnitude = v;
  return true;
}

struct FieldState {
  bool present = false;
  bool null = false;
  std::string fail;  // the first required-key failure inside the value
};

// Walks one valid JSON value. Each call returns the first required-key failure of the value
// (empty: none) as a text after the value's path (".target.sessionId is required"), the path
// built only as a failure travels up; with need false a failure is only marked ("!").
class Walker {
 public:
  Walker(std::string_view text, size_t pos)
      : p_(text.data() + pos), end_(text.data() + text.size()) {}

  bool decode_failed = false;

  // The value at the cursor as a record of rec's type (out nullptr: the required-key check
  // alone).
  std::string Record(const engine::Plan& plan, void* out, bool need) {
    space();
    const char c = *p_;
    if (c == '{') return object(plan, out, need);
    if (c == 'n') {
      p_ += 4;
      return missing(plan, need);
    }
    decode_failed = true;
    skipValue();
    return need ? std::string(kNotObject) : std::string("!");
  }

  std::string Value(const Type& t, void* out, bool need) {
    space();
    const char c = *p_;
    switch (t.kind) {
      case Kind::Optional:
        if (c == 'n') {
          p_ += 4;
          if (out != nullptr) t.reset(out);
          // A null list element of a record type still counts as an object without keys for the
          // required-key check (a member's null is judged by its markers before this).
          if (t.elem->kind == Kind::Record) return missing(engine::PlanOf(*t.elem), need);
          return {};
        }
        return Value(*t.elem, out != nullptr ? t.emplace(out) : nullptr, need);
      case Kind::Record:
        return Record(engine::PlanOf(t), out, need);
      case Kind::List:
        if (c == '[') return list(t, out, need);
        if (c == 'n') {
          p_ += 4;
          if (out != nullptr) t.clear(out);
          return {};
        }
        mismatch();
        return {};
      case Kind::Text:
        if (c == '"') {
          if (out != nullptr) {
            readString(*t.text(out));
          } else {
            skipString();
          }
        } else if (c == 'n') {
          p_ += 4;
        } else {
          mismatch();
        }
        return {};
      case Kind::Bool:
        if (c == 't' || c == 'f') {
          if (out != nullptr) *static_cast<bool*>(out) = c == 't';
          p_ += c == 't' ? 4 : 5;
        } else if (c == 'n') {
          p_ += 4;
        } else {
          mismatch();
        }
        return {};
      case Kind::Int:
      case Kind::Uint:
      case Kind::Float:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number(t.kind, out);
        } else if (c == 'n') {
          p_ += 4;
        } else {
          mismatch();
        }
        return {};
      case Kind::Raw: {
        const char* start = p_;
        skipValue();
        if (out != nullptr) static_cast<RawJSON*>(out)->text.assign(start, p_);
        return {};
      }
    }
    return {};
  }

  const char* Position() const { return p_; }

 private:
  // The hot loops work on locals: p_ is a member that any char store could alias.
  void space() {
    const char* p = p_;
    while (p < end_ && isJsonSpace(*p)) ++p;
    p_ = p;
  }

  void mismatch() {
    decode_failed = true;
    skipValue();
  }

  // The cursor is on the opening quote; leaves it after the closing one.
  void skipString() {
    const char* q = p_ + 1;
    for (;;) {
      q = stringStop(q, end_);
      if (q >= end_ || *q == '"') break;
      q += 2;
    }
    p_ = q < end_ ? q + 1 : end_;
  }

  void readString(std::string& out) {
    const char* q = p_ + 1;
    const char* run = q;
    q = stringStop(q, end_);
    out.assign(run, q);
    while (q < end_ && *q != '"') {
      // *q is a backslash.
      const char e = q[1];
      q += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t cp = 0;
          for (int i = 0; i < 4; ++i) cp = cp * 16 + static_cast<uint32_t>(hexDigit(q[i]));
          q += 4;
          if (cp >= 0xD800 && cp <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') {
            uint32_t lo = 0;
            for (int i = 0; i < 4; ++i) lo = lo * 16 + static_cast<uint32_t>(hexDigit(q[2 + i]));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              q += 6;
            }
          }
          // The reader's grammar refuses unpaired surrogates; should one come, it is no text.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          appendUtf8(out, cp);
          break;
        }
        default:  // '"', '\\', '/'
          out.push_back(e);
          break;
      }
      run = q;
      q = stringStop(q, end_);
      out.append(run, q);
    }
    p_ = q < end_ ? q + 1 : end_;
  }

  // The key at the cursor: a view of the input, or of scratch_ when it holds escapes.
  std::string_view readKey() {
    const char* start = p_ + 1;
    const char* q = start;
    q = stringStop(q, end_);
    if (q < end_ && *q == '"') {
      p_ = q + 1;
      return {start, static_cast<size_t>(q - start)};
    }
    readString(scratch_);
    return scratch_;
  }

  // Skips one value of any kind (iteratively: unknown members may nest deeply).
  void skipValue() {
    space();
    const char c = *p_;
    if (c == '"') {
      skipString();
      return;
    }
    const char* p = p_;
    if (c == '{' || c == '[') {
      int depth = 0;
      while (p < end_) {
        const char d = *p++;
        if (d == '"') {
          while (p < end_ && *p != '"') p += *p == '\\' ? 2 : 1;
          ++p;
        } else if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && --depth == 0) {
          break;
        }
      }
      p_ = p < end_ ? p : end_;
      return;
    }
    while (p < end_) {
      const char d = *p;
      if (isJsonSpace(d) || d == ',' || d == '}' || d == ']' || d == ':') break;
      ++p;
    }
    p_ = p;
  }

  void number(Kind kind, void* out) {
    const char* start = p_;
    const char* p = start;
    while (p < end_) {
      const char c = *p;
      if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E') {
        ++p;
      } else {
        break;
      }
    }
    p_ = p;
    const std::string_view lit(start, static_cast<size_t>(p - start));
    if (kind == Kind::Float) {
      double d = 0;
      const auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), d);
      if (ec == std::errc::result_out_of_range) {
        // The text was read as valid JSON, where a number beyond a double's range is refused:
        // what is left is one too small for a double, which reads as zero.
        d = lit.front() == '-' ? -0.0 : 0.0;
      } else if (ec != std::errc() || end != lit.data() + lit.size()) {
        decode_failed = true;
        return;
      }
      if (out != nullptr) *static_cast<double*>(out) = d;
      return;
    }
    uint64_t magnitude = 0;
    bool negative = false;
    if (!parseInt(lit, kind == Kind::Uint, magnitude, negative)) {
      decode_failed = true;
      return;
    }
    if (out == nullptr) return;
    if (kind == Kind::Uint) {
      *static_cast<uint64_t*>(out) = magnitude;
    } else {
      *static_cast<int64_t*>(out) =
          negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    }
  }

  // A null, or a value of the wrong kind, into a field: what each kind keeps of it.
  static void nullInto(const Type& t, void* out) {
    switch (t.kind) {
      case Kind::Optional:
        t.reset(out);
        break;
      case Kind::List:
        t.clear(out);
        break;
      case Kind::Raw:
        static_cast<RawJSON*>(out)->text = "null";
        break;
      default:
        break;  // the value stays as it was
    }
  }

  static std::string fieldFailure(std::string_view key, std::string_view suffix, bool need) {
    if (!need) return "!";
    std::string text = ".";
    text += key;
    text += suffix;
    return text;
  }

  // An object without keys (null): the first required key.
  std::string missing(const engine::Plan& plan, bool need) {
    for (const engine::FlatField& f : plan.flat) {
      if (!f.field->optional) return fieldFailure(f.key, " is required", need);
    }
    return {};
  }

  std::string object(const engine::Plan& plan, void* out, bool need) {
    if (depth_ >= kMaxDepth) {
      mismatch();
      return {};
    }
    const size_t d = static_cast<size_t>(depth_++);
    while (states_.size() <= d) states_.emplace_back();
    std::vector<FieldState>& states = states_[d];  // deque: stays in place as it grows
    states.resize(plan.flat.size());
    for (FieldState& s : states) {
      s.present = false;
      s.null = false;
      s.fail.clear();
    }
    ++p_;  // '{'
    space();
    size_t hint = 0;
    if (*p_ != '}') {
      for (;;) {
        space();
        // Keys mostly come in declaration order: the one after the last match is compared first,
        // as the JSON text of the key (its quotes included), without reading the key.
        int i = -1;
        if (hint < plan.flat.size()) {
          const std::string& quoted = plan.flat[hint].quoted;
          if (static_cast<size_t>(end_ - p_) >= quoted.size() && sameBytes(p_, quoted)) {
            i = static_cast<int>(hint);
            p_ += quoted.size();
          }
        }
        if (i < 0) i = plan.Find(readKey());
        if (i >= 0) hint = static_cast<size_t>(i) + 1;
        space();
        ++p_;  // ':'
        space();
        if (i < 0) {
          // A key that names no field (also one that differs only in letter case).
          mismatch();
        } else {
          const engine::FlatField& ff = plan.flat[static_cast<size_t>(i)];
          const Type& t = *ff.field->type;
          void* fv = out != nullptr ? static_cast<char*>(out) + ff.offset : nullptr;
          FieldState& st = states[static_cast<size_t>(i)];
          // A repeated key: the last one wins, decoded afresh.
          if (st.present && fv != nullptr) t.zero(fv);
          st.present = true;
          if (*p_ == 'n') {
            st.null = true;
            st.fail.clear();
            p_ += 4;
            if (fv != nullptr) nullInto(t, fv);
          } else {
            st.null = false;
            std::string fail = Value(t, fv, need);
            if (need && !fail.empty()) fail = engine::Concat({".", ff.key, fail});
            st.fail = std::move(fail);
          }
        }
        space();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        break;
      }
    }
    ++p_;  // '}'
    std::string first;
    for (size_t i = 0; i < plan.flat.size(); ++i) {
      const engine::FlatField& f = plan.flat[i];
      FieldState& st = states[i];
      if (!st.present) {
        if (!f.field->optional) {
          first = fieldFailure(f.key, " is required", need);
          break;
        }
      } else if (st.null) {
        if (!f.field->nullable && !f.field->externalizable) {
          first = fieldFailure(f.key, " must not be null", need);
          break;
        }
      } else if (!st.fail.empty()) {
        first = std::move(st.fail);
        break;
      }
    }
    --depth_;
    return first;
  }

  std::string list(const Type& t, void* out, bool need) {
    if (depth_ >= kMaxDepth) {
      mismatch();
      return {};
    }
    ++depth_;
    if (out != nullptr) t.clear(out);
    ++p_;  // '['
    space();
    std::string first;
    if (*p_ != ']') {
      for (size_t i = 0;; ++i) {
        void* e = out != nullptr ? t.append(out) : nullptr;
        std::string fail = Value(*t.elem, e, need && first.empty());
        if (first.empty() && !fail.empty()) {
          first = need ? engine::Concat({"[", std::to_string(i), "]", fail}) : std::move(fail);
        }
        space();
        if (p_ < end_ && *p_ == ',') {
          ++p_;
          continue;
        }
        break;
      }
    }
    ++p_;  // ']'
    --depth_;
    return first;
  }

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::deque<std::vector<FieldState>> states_;
  std::string scratch_;
};

// Where the first JSON value of text ends when it is valid JSON; npos when it is not.
size_t firstValueEnd(std::string_view text) {
  // Valid text is exactly one value: it ends at the last byte that is not white space. Only
  // text that is not valid as a whole needs its first value found and checked on its own.
  if (rpcwire::ValidJSON(text)) {
    size_t end = text.size();
    while (end > 0 && isJsonSpace(text[end - 1])) --end;
    return end;
  }
  size_t start = 0;
  while (start < text.size() && isJsonSpace(text[start])) ++start;
  if (start >= text.size()) return std::string_view::npos;
  base::JsonValueEnd scan(start);
  size_t end = scan.Feed(text);
  if (end == std::string_view::npos) {
    if (!scan.Scalar()) return std::string_view::npos;
    end = text.size();
  }
  if (!rpcwire::ValidJSON(text.substr(0, end))) return std::string_view::npos;
  return end;
}

size_t firstNonSpace(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && isJsonSpace(text[i])) ++i;
  return i;
}

// Nothing but white space after the first value.
base::Error ensureJSONEOF(std::string_view rest) {
  for (char c : rest) {
    if (!isJsonSpace(c)) return validationError(std::string(kTrailing));
  }
  return {};
}

// The required-key check over a valid JSON value at a path (validateRequiredObject and
// validateNestedRequired in one walk).
base::Error requiredIn(std::string_view value, const Record& rec, std::string_view path) {
  Walker walk(value, firstNonSpace(value));
  std::string fail = walk.Record(engine::PlanOf(rec), nullptr, true);
  if (!fail.empty()) return validationError(engine::Concat({path, fail}));
  return {};
}

}  // namespace decode_detail
}  // namespace

base::Error validateRequiredJSON(std::string_view raw, const Record& rec, std::string_view path) {
  if (!rpcwire::ValidJSON(raw)) {
    return validationError(engine::Concat({path, decode_detail::kNotObject}));
  }
  return decode_detail::requiredIn(raw, rec, path);
}

base::Error decodeAndValidate(std::string_view raw, const Record& rec, void* out) {
  using namespace decode_detail;
  std::string_view text = raw;
  if (base::TrimSpace(text).empty()) text = "{}";
  const size_t end = firstValueEnd(text);
  if (end == std::string_view::npos) {
    return validationError(engine::Concat({"params", kNotObject}));
  }
  const std::string_view first = text.substr(0, end);
  Walker walk(first, firstNonSpace(first));
  std::string fail = walk.Record(engine::PlanOf(rec), out, true);
  if (!fail.empty()) return validationError(engine::Concat({"params", fail}));
  if (walk.decode_failed) return validationError(std::string(kMismatch));
  if (base::Error err = ensureJSONEOF(text.substr(end))) return err;
  return validateDecoded(rec, out);
}

}  // namespace kestovan::remote::protocol
