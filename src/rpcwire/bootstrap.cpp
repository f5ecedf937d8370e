/*
 * Reads one line from a stream, takes the JSON-RPC envelope out of it and checks it against the
 * strict frame rules. The line goes through ValidJSON first, because the scanner that follows
 * indexes characters and counts brackets without checking the grammar. decodeInbound then fills an
 * inbound record, mostly with views into the text, so that text has to stay in place while the
 * record is in use. The members are copied to the caller's frame before checkStrictRules runs, so
 * a frame that breaks a rule still yields its id. ResponseIDForError shares the id check with
 * those rules.
 */
#include "rpcwire/bootstrap.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "rpcwire/errors.h"
#include "rpcwire/framing.h"
#include "rpcwire/json_check.h"

namespace kestovan::rpcwire {

namespace detail {

namespace {

// The scanner below reads text that ValidJSON accepted: it finds where members and values end by
// their first byte, quotes and brackets alone and checks nothing else. One pass over the frame,
// no value tree: an 8 MiB params value is stepped over, not parsed.

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  return i;
}

// One past the closing quote of the string that opens at s[i].
size_t stringEnd(std::string_view s, size_t i) {
  const char* p = s.data();
  size_t pos = i + 1;
  for (;;) {
    const void* q = std::memchr(p + pos, '"', s.size() - pos);
    if (q == nullptr) return s.size();  // not reached on valid JSON
    const size_t at = static_cast<size_t>(static_cast<const char*>(q) - p);
    // Counts the backslashes directly before the quote, never going back past the opening quote.
    // In "a\"b" the quote at index 3 has one before it, so the search goes on; in "a\\" the quote
    // at index 4 has two, so it closes the string and the result is 5.
    size_t b = at;
    while (b > i + 1 && p[b - 1] == '\\') --b;
    pos = at + 1;
    if ((at - b) % 2 == 0) return pos;  // an even run of backslashes escapes nothing
  }
}

// One past the end of the value that starts at s[i].
size_t valueEnd(std::string_view s, size_t i) {
  // Needs i to be inside s, at the first character of a value and not at white space before it.
  const char c = s[i];
  if (c == '"') return stringEnd(s, i);
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket: valid JSON nests them properly, so the bracket
    // that brings it back to 0 is the partner of the first.
    int depth = 0;
    size_t j = i;
    while (j < s.size()) {
      switch (s[j]) {
        case '"':
          // Strings are stepped over whole, so a bracket inside one is not counted. The continue
          // skips the ++j below, as stringEnd already points past the closing quote.
          j = stringEnd(s, j);
          continue;
        case '{':
        case '[':
          ++depth;
          break;
        case '}':
        case ']':
          if (--depth == 0) return j + 1;
          break;
        default:
          break;
      }
      ++j;
    }
    return s.size();
  }
  // A number, true, false or null has no end mark of its own; it runs up to the next comma,
  // closing bracket, white space or the end of the text.
  size_t j = i;
  while (j < s.size() && s[j] != ',' && s[j] != '}' && s[j] != ']' && !IsJSONSpace(s[j])) ++j;
  return j;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;  // valid JSON: a hex digit
}

// Reads four digits, the highest first: "00e9" goes 0, 0, 14, 14 * 16 + 9 = 233. All four must lie
// within s.
char32_t hex4(std::string_view s, size_t i) {
  char32_t v = 0;
  for (size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<char32_t>(hexValue(s[i + k]));
  return v;
}

// The text of a valid string literal (quotes included). The JSON reader has checked it: every
// escape is complete, and a surrogate escape is a high half followed by its low half.
std::string stringText(std::string_view literal) {
  const std::string_view inner = literal.substr(1, literal.size() - 2);
  size_t bs = inner.find('\\');
  if (bs == std::string_view::npos) return std::string(inner);
  // The part before the first backslash is copied in one step; the loop starts at that backslash.
  std::string out(inner.substr(0, bs));
  for (size_t i = bs; i < inner.size(); ++i) {
    const char c = inner[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = inner[++i];
    switch (e) {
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
        char32_t cp = hex4(inner, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          const char32_t low = hex4(inner, i + 3);  // past the "\\u" of the low half
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        base::AppendRune(out, cp);
        break;
      }
      default:  // '"', '\\', '/'
        out += e;
        break;
    }
  }
  return out;
}

// The raw members of an object that a record with fields `names` would take.
template <size_t N>
struct members {
  std::array<std::string_view, N> raw{};  // empty: absent
  std::array<bool, N> exact{};            // the member's key was the name exactly
};

// Goes through the members once and compares each key with every name. The exact flag settles
// which value stays: an exact key overwrites whatever is there, a letter-case variant only while
// no exact key has been seen. Nested objects are stepped over by valueEnd, so their keys are not
// compared.
template <size_t N>
void scanMembers(std::string_view s, const std::array<std::string_view, N>& names,
                 members<N>& out) {
  size_t i = skipSpace(s, 1);  // s[0] == '{'
  if (i < s.size() && s[i] == '}') return;
  while (i < s.size()) {
    const size_t key_end = stringEnd(s, i);
    const std::string_view key_literal = s.substr(i, key_end - i);
    // Declared outside the if because key may become a view of it and is used until the end of the
    // loop body.
    std::string unescaped;
    std::string_view key = key_literal.substr(1, key_literal.size() - 2);
    if (key.find('\\') != std::string_view::npos) {
      unescaped = stringText(key_literal);
      key = unescaped;
    }
    i = skipSpace(s, key_end) + 1;  // past ':'
    i = skipSpace(s, i);
    const size_t vend = valueEnd(s, i);
    const std::string_view value = s.substr(i, vend - i);
    for (size_t n = 0; n < N; ++n) {
      if (key == names[n]) {
        out.raw[n] = value;
        out.exact[n] = true;
      } else if (!out.exact[n] && base::jsondecode::KeyMatches(key, names[n])) {
        out.raw[n] = value;
      }
    }
    i = skipSpace(s, vend);
    if (i >= s.size() || s[i] != ',') return;
    i = skipSpace(s, i + 1);
  }
}

// In valid JSON the first character settles the kind; what remains for the default is a digit or a
// minus sign.
std::string_view kindWord(char first) {
  switch (first) {
    case '"':
      return "string";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "bool";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

// raw must not be empty, since its first character is read; the callers deal with empty text
// before they get here.
base::Error typeError(std::string_view raw, std::string_view field, std::string_view type) {
  return base::Errorf("json: cannot unmarshal {} into {} of type {}", kindWord(raw.front()), field,
                      type);
}

// A string member: absent or null leaves it empty.
base::Error decodeString(std::string_view raw, std::string& out, std::string_view field) {
  // Among valid JSON values only null starts with n, so one character is enough to tell.
  if (raw.empty() || raw.front() == 'n') return {};
  if (raw.front() != '"') return typeError(raw, field, "string");
  out = stringText(raw);
  return {};
}

// An integer member: only an integer literal within 64 bits (1.0 and 1e3 are no integers).
base::Error decodeInt(std::string_view raw, int64_t& out, std::string_view field) {
  if (raw.empty() || raw.front() == 'n') return {};
  const char* end = raw.data() + raw.size();
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(raw.data(), end, v);
  // Both tests are needed: 9223372036854775808 sets ec as out of range, while 1.0 parses as 1 and
  // leaves ptr at the point, short of end.
  if (ec != std::errc() || ptr != end) return typeError(raw, field, "int64");
  out = v;
  return {};
}

// The order is fixed: position n is the index into members.raw and also bit n of ExactKeys, so it
// has to match inbound::Key. "method" is at 2 and kMethod is 1u << 2.
constexpr std::array<std::string_view, 6> kFrameKeys = {"jsonrpc", "id",     "method",
                                                        "params",  "result", "error"};
constexpr std::array<std::string_view, 3> kErrorKeys = {"code", "message", "data"};

const base::Error ErrJSONRPCVersion = base::NewError("jsonrpc must be 2.0");
const base::Error ErrInvalidID = base::NewError("id must be a string, integer, or null");
const base::Error ErrRequestShape = base::NewError("invalid request shape");
const base::Error ErrParamsShape = base::NewError("params must be object or array");
const base::Error ErrResponseShape = base::NewError("invalid response shape");
const base::Error ErrErrorObject = base::NewError("invalid error object");
const base::Error ErrErrorCode = base::NewError("error code is required");
const base::Error ErrErrorMessage = base::NewError("error message is required");
const base::Error ErrNotARequest = base::NewError("rpcwire: bootstrap frame must be a request");

}  // namespace

base::Error decodeInbound(std::string_view text, inbound& frame) {
  // Clears what an earlier call left, so a record can be reused. The members are then decoded in a
  // fixed order, so with several wrong types the first in that order is reported, whatever their
  // order in the text.
  frame = inbound{};
  text = TrimJSONSpace(text);
  if (text.empty()) return base::NewError("unexpected end of JSON input");
  if (text == "null") return {};
  if (text.front() != '{') return typeError(text, "frame", "object");
  members<6> m;
  scanMembers(text, kFrameKeys, m);
  for (size_t n = 0; n < m.exact.size(); ++n) {
    if (m.exact[n]) frame.ExactKeys |= 1u << n;
  }
  if (base::Error err = decodeString(m.raw[0], frame.JSONRPC, "frame.jsonrpc")) return err;
  // The id is taken without a type check; whether it is usable is left to checkStrictRules.
  frame.ID = m.raw[1];
  if (base::Error err = decodeString(m.raw[2], frame.Method, "frame.method")) return err;
  frame.Params = m.raw[3];
  frame.Result = m.raw[4];
  const std::string_view error = m.raw[5];
  // A null error leaves HasError false although its key bit may be set; the strict rules tell
  // "error":null from a missing error by that difference.
  if (!error.empty() && error.front() != 'n') {
    if (error.front() != '{') return typeError(error, "frame.error", "object");
    members<3> e;
    scanMembers(error, kErrorKeys, e);
    if (base::Error err = decodeInt(e.raw[0], frame.ErrorCode, "frame.error.code")) return err;
    if (base::Error err = decodeString(e.raw[1], frame.ErrorMessage, "frame.error.message")) {
      return err;
    }
    frame.ErrorData = e.raw[2];
    frame.HasError = true;
    // The exact "error" member is the one decoded whenever there is one.
    if (frame.Has(inbound::kError)) {
      frame.ErrorHasCode = e.exact[0];
      frame.ErrorHasMessage = e.exact[1];
    }
  }
  return {};
}

bool validID(std::string_view raw) {
  if (raw == "null") return true;
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') return true;
  std::string_view digits = raw;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  // A single digit may be 0, so "0" and "-0" pass, while "01" and "-01" fail. The digits are not
  // converted, so their number has no limit.
  return digits.size() == 1 || digits.front() != '0';
}

base::Error checkStrictRules(const inbound& f) {
  using K = inbound::Key;
  // The order of the checks decides which error a frame with several faults gets.
  if (!f.Has(K::kJSONRPC) || f.JSONRPC != "2.0") return ErrJSONRPCVersion;
  if (f.Has(K::kID) && !validID(TrimJSONSpace(f.ID))) return ErrInvalidID;
  // Has goes by the key alone, so "result":null counts as a result here. A null method was decoded
  // as an empty one and fails like "".
  if (f.Has(K::kMethod) && (f.Method.empty() || f.Has(K::kResult) || f.Has(K::kError))) {
    return ErrRequestShape;
  }
  if (f.Has(K::kMethod) && f.Has(K::kParams)) {
    const std::string_view p = TrimJSONSpace(f.Params);
    if (p.empty() || (p.front() != '{' && p.front() != '[')) return ErrParamsShape;
  }
  // Without an exact "method" the frame has to be a response: an id, no params, and one of result
  // and error. The == is true when both or neither are there.
  if (!f.Has(K::kMethod) &&
      (!f.Has(K::kID) || f.Has(K::kParams) || f.Has(K::kResult) == f.Has(K::kError))) {
    return ErrResponseShape;
  }
  if (f.Has(K::kError)) {
    if (!f.HasError) return ErrErrorObject;
    if (!f.ErrorHasCode) return ErrErrorCode;
    if (!f.ErrorHasMessage) return ErrErrorMessage;
  }
  return {};
}

}  // namespace detail

std::string ResponseIDForError(std::string_view raw_id) {
  const std::string_view id = TrimJSONSpace(raw_id);
  if (detail::validID(id)) return std::string(id);
  return "null";
}

base::Error ReadStrictRequestFrame(BufferedReader& r, int64_t limit, BootstrapFrame& frame) {
  frame = BootstrapFrame{};
  std::string line;
  bool eof = false;
  if (base::Error err = r.ReadLine(line, limit, eof)) {
    if (base::As<FrameTooLargeError>(err) != nullptr) frame.Raw = std::move(line);
    return err;
  }
  if (eof && line.empty()) return ErrEOF;
  frame.Raw = std::move(line);
  // The view is taken from frame.Raw because line has been moved from; the views in the envelope
  // below point there too.
  std::string_view text = frame.Raw;
  text = TrimJSONSpace(text);
  if (!ValidJSON(text)) {
    // The reader's own text for what is wrong ("json: ...").
    auto checked = base::CompactJsonText(text);
    return checked ? base::NewError("json: invalid frame") : checked.error();
  }
  detail::inbound in;
  if (base::Error err = detail::decodeInbound(text, in)) return err;
  frame.ID = std::string(in.ID);
  frame.Method = in.Method;
  frame.Params = std::string(in.Params);
  if (base::Error err = detail::checkStrictRules(in)) return err;
  // Stops frames that pass the strict rules but are no request with an id: a response has no
  // method, a notification no id. An id of null is the text "null", not empty, and passes.
  if (frame.Method.empty() || frame.ID.empty()) return detail::ErrNotARequest;
  return {};
}

}  // namespace kestovan::rpcwire
