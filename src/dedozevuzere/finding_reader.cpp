/*
 * Turns one line of JSON text into a Finding by trying three readers in turn. Read first makes
 * sure that the text is plain UTF-8, then offers it to a hand-written scanner for the compact
 * shape, then to simdjson's DOM, and last to the value-tree parser, whose result or error goes
 * back to the caller. The first two just decline a line without saying why, so error texts have a
 * single source. Each attempt fills a Finding of its own, so values set before a reader gave up do
 * not reach the next one. What lasts between calls is the simdjson parser, which each DOM parse
 * overwrites.
 */
#include <simdjson.h>
#include <utf8proc.h>

#include <array>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json_decode.h"
#include "dedozevuzere/files.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::dedozevuzere::detail {
namespace {
namespace dom = simdjson::dom;
namespace jd = base::jsondecode;

// Text that DecodeToUTF8 leaves as it is: valid UTF-8 without a byte-order mark and without NUL
// bytes (which may be UTF-16).
bool readerUnchangedByDecode(std::string_view s) {
  // ASCII text in UTF-16 passes UTF-8 validation, because 0x00 is a valid byte there ("{" is 7B
  // 00); the search for NUL is what sends such text to the decoder.
  return std::memchr(s.data(), 0, s.size()) == nullptr && !s.starts_with("\xEF\xBB\xBF") &&
         simdjson::validate_utf8(s.data(), s.size());
}

// An absent member and a null both succeed and leave out as it was; only a value of another type
// fails. The text is copied because the view points into the parser's memory.
bool readerString(const std::optional<dom::element>& v, std::string& out) {
  if (!v || v->is_null()) return true;
  std::string_view s;
  if (v->get_string().get(s) != simdjson::SUCCESS) return false;
  out.assign(s);
  return true;
}

// ---- The store's own compact lines ----
//
// The lines the store writes are compact objects whose values are strings, booleans, null or
// lists of strings. This reader takes exactly that shape (no white space, no numbers, no nesting
// beyond a list of strings) and checks every byte of it as the strict grammar does; any other
// line, valid or not, is left to the general readers. The text is already valid UTF-8.

struct CompactCursor {
  // p is the next unread byte and end is one past the last. Every read of *p follows a test
  // against end, so the text needs no terminating NUL.
  const char* p;
  const char* end;
};

int compactHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digits are taken from the high end: for 00e9 out goes 0, 0, 14, then 14 * 16 + 9 = 233. Too
// few digits or a wrong one leave the cursor where it was.
bool compactHex4(CompactCursor& c, uint32_t& out) {
  if (c.end - c.p < 4) return false;
  out = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = compactHex(c.p[i]);
    if (h < 0) return false;
    out = out * 16 + static_cast<uint32_t>(h);
  }
  c.p += 4;
  return true;
}

// Four bytes are enough because the caller passes at most 0x10FFFF and has already joined or
// refused surrogates.
void compactAppendUTF8(std::string& out, uint32_t cp) {
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// A string at c.p (its opening quote); out may be null to skip it.
bool compactString(CompactCursor& c, std::string* out) {
  if (c.p == c.end || *c.p != '"') return false;
  ++c.p;
  if (out != nullptr) out->clear();
  for (;;) {
    const char* run = c.p;
    // The cast matters where char is signed: bytes from 0x80 up would be negative, compare below
    // 0x20 and end the run as if they were control characters.
    while (c.p < c.end && *c.p != '"' && *c.p != '\\' && static_cast<unsigned char>(*c.p) >= 0x20) {
      ++c.p;
    }
    if (out != nullptr) out->append(run, static_cast<size_t>(c.p - run));
    if (c.p == c.end) return false;
    const char ch = *c.p++;
    if (ch == '"') return true;
    if (ch != '\\') return false;  // a raw control character
    if (c.p == c.end) return false;
    const char esc = *c.p++;
    char plain = 0;
    switch (esc) {
      case '"':
        plain = '"';
        break;
      case '\\':
        plain = '\\';
        break;
      case '/':
        plain = '/';
        break;
      case 'b':
        plain = '\b';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 't':
        plain = '\t';
        break;
      case 'u': {
        uint32_t cp = 0;
        if (!compactHex4(c, cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          uint32_t lo = 0;
          if (cp >= 0xDC00 || c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return false;
          c.p += 2;
          if (!compactHex4(c, lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        if (out != nullptr) compactAppendUTF8(*out, cp);
        continue;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(plain);
  }
}

// The cursor moves only on a full match, so after a failure another shape can be tried at the same
// place. What follows the word is left to the caller's separator check, which declines "nullx".
bool compactLiteral(CompactCursor& c, std::string_view word) {
  if (static_cast<size_t>(c.end - c.p) < word.size() ||
      std::memcmp(c.p, word.data(), word.size()) != 0) {
    return false;
  }
  c.p += word.size();
  return true;
}

// true when the value is null (the field keeps its value).
bool compactNull(CompactCursor& c) {
  return c.p < c.end && *c.p == 'n' && compactLiteral(c, "null");
}

// On false, f may be partly filled and must be thrown away.
bool compactFinding(std::string_view text, Finding& f) {
  CompactCursor c{text.data(), text.data() + text.size()};
  if (c.p == c.end || *c.p++ != '{') return false;
  if (c.p < c.end && *c.p == '}') return ++c.p == c.end;
  std::string key;
  std::string time_text;
  bool have_time = false;
  for (;;) {
    if (!compactString(c, &key) || c.p == c.end || *c.p++ != ':') return false;
    std::string* str = nullptr;
    int which = -1;  // 0 string, 1 paths, 2 accepted, 3 created_at, -1 unknown
    const auto is = [&](std::string_view name) {
      return key.size() == name.size() && (key == name || jd::KeyMatches(key, name));
    };
    if (is("id")) {
      str = &f.ID, which = 0;
    } else if (is("kind")) {
      str = &f.Kind, which = 0;
    } else if (is("summary")) {
      str = &f.Summary, which = 0;
    } else if (is("source")) {
      str = &f.Source, which = 0;
    } else if (is("command")) {
      str = &f.Command, which = 0;
    } else if (is("paths")) {
      which = 1;
    } else if (is("accepted")) {
      which = 2;
    } else if (is("created_at")) {
      which = 3;
    }
    if (c.p == c.end) return false;
    if (compactNull(c)) {
      if (which == 1) f.Paths.reset();
    } else if (which == 0) {
      if (!compactString(c, str)) return false;
    } else if (which == 3) {
      if (!compactString(c, &time_text)) return false;
      have_time = true;
    } else if (which == 2 || (which == -1 && (*c.p == 't' || *c.p == 'f'))) {
      // Whatever does not begin with "t" is tested against "false", so a string or list given for
      // accepted is declined by compactLiteral.
      bool b = *c.p == 't';
      if (!compactLiteral(c, b ? "true" : "false")) return false;
      if (which == 2) f.Accepted = b;
    } else if (*c.p == '[' && (which == 1 || which == -1)) {
      ++c.p;
      std::vector<std::string> list;
      if (c.p < c.end && *c.p == ']') {
        ++c.p;
      } else {
        for (;;) {
          std::string item;
          // Items under an unknown key are checked as strictly as paths but not stored. A null
          // item is no string and so declines the whole line.
          if (!compactString(c, which == 1 ? &item : nullptr)) return false;
          if (which == 1) list.push_back(std::move(item));
          if (c.p == c.end) return false;
          const char sep = *c.p++;
          if (sep == ']') break;
          if (sep != ',') return false;
        }
      }
      // "[]" gives a Paths that is present and empty, which differs from the absent Paths that
      // null leaves.
      if (which == 1) f.Paths = std::move(list);
    } else if (which == -1 && *c.p == '"') {
      if (!compactString(c, nullptr)) return false;
    } else {
      return false;  // another shape, or a value of the wrong type: the general readers decide
    }
    if (c.p == c.end) return false;
    const char sep = *c.p++;
    if (sep == '}') break;
    if (sep != ',') return false;
  }
  if (c.p != c.end) return false;
  // The time is parsed once the whole object has been accepted; a time that does not parse
  // declines the line so that the tree reader words the error.
  if (have_time) {
    base::Result<Time> t = base::ParseRfc3339OrZero(time_text);
    if (!t) return false;
    f.CreatedAt = *t;
  }
  return true;
}

// The finding, or none where the tree reader must decide.
std::optional<Finding> readerFast(dom::parser& parser, std::string_view text, bool padded) {
  dom::element root;
  // simdjson loads wide blocks and may read past the end of the text. Without the caller's promise
  // of padding it is allowed to copy the text into a buffer of its own.
  if (parser.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  Finding f;
  // The document "null" counts as a Finding with its default values.
  if (root.is_null()) return f;
  dom::object obj;
  if (root.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  static constexpr std::array<std::string_view, 8> kNames = {
      "id", "kind", "summary", "source", "command", "paths", "accepted", "created_at"};
  // These elements refer to the parser's memory and hold until its next parse, so everything kept
  // in f is copied out before returning.
  std::array<std::optional<dom::element>, kNames.size()> fields;
  for (dom::key_value_pair member : obj) {
    for (size_t i = 0; i < kNames.size(); ++i) {
      if (member.key.size() == kNames[i].size() && jd::KeyMatches(member.key, kNames[i])) {
        fields[i] = member.value;
      }
    }
  }
  if (!readerString(fields[0], f.ID) || !readerString(fields[1], f.Kind) ||
      !readerString(fields[2], f.Summary) || !readerString(fields[3], f.Source) ||
      !readerString(fields[4], f.Command)) {
    return std::nullopt;
  }
  if (fields[5] && !fields[5]->is_null()) {
    dom::array arr;
    if (fields[5]->get_array().get(arr) != simdjson::SUCCESS) return std::nullopt;
    std::vector<std::string> paths;
    for (dom::element e : arr) {
      std::string p;
      // A null item becomes an empty string: ["a",null] gives "a" and "".
      if (!readerString(e, p)) return std::nullopt;
      paths.push_back(std::move(p));
    }
    f.Paths = std::move(paths);
  }
  if (fields[6] && !fields[6]->is_null()) {
    if (fields[6]->get_bool().get(f.Accepted) != simdjson::SUCCESS) return std::nullopt;
  }
  if (fields[7] && !fields[7]->is_null()) {
    std::string_view t;
    if (fields[7]->get_string().get(t) != simdjson::SUCCESS) return std::nullopt;
    base::Result<Time> parsed = base::ParseRfc3339OrZero(t);
    if (!parsed) return std::nullopt;
    f.CreatedAt = *parsed;
  }
  return f;
}

}  // namespace

struct FindingLineReader::Impl {
  dom::parser parser;
};

FindingLineReader::FindingLineReader() : impl_(std::make_unique<Impl>()) {}
FindingLineReader::~FindingLineReader() = default;

base::Result<Finding> FindingLineReader::Read(std::string_view line, bool padded) {
  std::string decoded;
  if (!readerUnchangedByDecode(line)) {
    // decoded is declared outside this block because line refers to it until the end of the
    // function. The caller's padding belonged to the old buffer, so padded is cleared.
    decoded = fileutil::encoding::DecodeToUTF8(line);
    line = decoded;
    padded = false;
  }
  Finding compact;
  if (compactFinding(line, compact)) return compact;
  if (std::optional<Finding> fast = readerFast(impl_->parser, line, padded)) {
    return std::move(*fast);
  }
  base::Result<base::Json> v = base::ParseJsonKeepNumbers(line);
  if (!v) return base::Fail(v.error());
  return FindingFromJson(*v);
}

}  // namespace kestovan::dedozevuzere::detail
