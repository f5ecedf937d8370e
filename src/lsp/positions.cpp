/*
 * Turns language-server JSON into locations, hover text and diagnostics, and converts between file
 * paths, URIs and line/column positions. A raw answer goes through parseAnswer and then the decode
 * helpers, which fill plain structs; an answer that does not decode becomes an empty result, or
 * nullopt for published diagnostics. The formatters then render those structs as text, with
 * formatLocations calling uriToPath, relPath and a lineCache to show each source line. Decoded
 * positions count from zero, while the text output and the line given to locate count from one.
 * Apart from lineCache, which keeps file contents between calls, the functions hold no state.
 */
#include "lsp/positions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "fileutil/fd.h"
#include "paths/paths.h"

namespace kestovan::lsp {

namespace positions_detail {

namespace jd = base::jsondecode;

// ---- decoding answers -----------------------------------------------------------------------
// As a record decoder reads them: keys without regard to ASCII letter case, null leaves a field
// as it was, other keys ignored, a value of another type fails the whole decode.

bool decodePosition(const base::Json* v, Position& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  // The jd decoders give a true result on failure, hence the negations here and in the other
  // decode helpers. The && stops at the first failure, so out may be half filled when false comes
  // back; callers drop it then.
  return !jd::DecodeInt(jd::Field(*v, "line"), out.Line, "line") &&
         !jd::DecodeInt(jd::Field(*v, "character"), out.Character, "character");
}

bool decodeRange(const base::Json* v, Range& out) {
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_object()) return false;
  return decodePosition(jd::Field(*v, "start"), out.Start) &&
         decodePosition(jd::Field(*v, "end"), out.End);
}

bool decodeLocation(const base::Json& v, Location& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return !jd::DecodeString(jd::Field(v, "uri"), out.URI, "uri") &&
         decodeRange(jd::Field(v, "range"), out.Range);
}

// Fills the same Location struct from the link form of an answer, taking the target's URI and
// range, so code after parsing need not know which form the server sent.
bool decodeLocationLink(const base::Json& v, Location& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return !jd::DecodeString(jd::Field(v, "targetUri"), out.URI, "targetUri") &&
         decodeRange(jd::Field(v, "targetRange"), out.Range);
}

// Every element of a list (null: no elements), or false.
template <typename Decode>
bool decodeList(const base::Json& v, std::vector<Location>& out, Decode decode) {
  // Clearing first lets parseLocations run a second decoder into the same vector after the first
  // attempt left elements in it.
  out.clear();
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  for (const base::Json& elem : v) {
    Location loc;
    // One bad element fails the whole list. A null element passes the decoder and is added as an
    // untouched Location.
    if (!decode(elem, loc)) return false;
    out.push_back(std::move(loc));
  }
  return true;
}

bool decodeDiagnostic(const base::Json& v, Diagnostic& out) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return decodeRange(jd::Field(v, "range"), out.Range) &&
         !jd::DecodeInt(jd::Field(v, "severity"), out.Severity, "severity") &&
         !jd::DecodeString(jd::Field(v, "message"), out.Message, "message") &&
         !jd::DecodeString(jd::Field(v, "source"), out.Source, "source");
}

std::optional<base::Json> parseAnswer(std::string_view raw) {
  auto v = base::ParseJsonKeepNumbers(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

// Flattens hover content to text by recursion: a string is itself, an array is its non-empty parts
// joined with newlines, an object gives its "value". Anything else, such as a number, gives an
// empty string.
std::string markedText(const base::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    std::string out;
    for (const base::Json& elem : v) {
      std::string part = markedText(elem);
      if (part.empty()) continue;
      if (!out.empty()) out.push_back('\n');
      out += part;
    }
    return out;
  }
  if (!v.is_object()) return {};
  // Markup content first; a language-tagged string shows its value without a fence.
  std::string kind, value;
  if (!jd::DecodeString(jd::Field(v, "kind"), kind, "kind") &&
      !jd::DecodeString(jd::Field(v, "value"), value, "value") && !value.empty()) {
    return value;
  }
  std::string language;
  // Reached when the first attempt failed or found no text. The value is read again from scratch,
  // so a "kind" of the wrong type does not lose it as long as "language" decodes.
  value.clear();
  if (jd::DecodeString(jd::Field(v, "language"), language, "language") ||
      jd::DecodeString(jd::Field(v, "value"), value, "value")) {
    return {};
  }
  return value;
}

// ---- URIs -----------------------------------------------------------------------------------

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The caller must have checked c with isHex; any character outside the digits and a-f is treated
// as an uppercase letter.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decodes s; false on a "%" without two hexadecimal digits. In a host, an escape of an
// ASCII byte other than "%25" is refused too, and so are the characters a host cannot hold.
bool unescapeURIPart(std::string_view s, bool host, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must lie inside s: for "%4", i + 2 is 2 and the size is 2, so the escape is
      // refused.
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      // A first digit below 8 means a byte below 0x80, so "%41" is refused in a host while "%C3"
      // passes.
      if (host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return false;
      // For "%2F" this is 2 * 16 + 15 = 47, the character "/".
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    // Bytes from 0x80 up pass unescaped. strchr would also match a NUL byte against the end of its
    // list, but uriPathOf has refused control bytes before a host gets here.
    if (host && static_cast<unsigned char>(c) < 0x80 &&
        !std::isalnum(static_cast<unsigned char>(c)) &&
        std::strchr("!$&'()*+,;=:[]<>\"-_.~", c) == nullptr) {
      return false;
    }
    out.push_back(c);
  }
  return true;
}

// Accepts nothing at all, a lone ":" or ":" followed by digits; the number's size is not checked.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    if (std::strchr("-._:~!$&'()*+,;=%@", c) == nullptr) return false;
  }
  return true;
}

bool validAuthority(std::string_view authority) {
  std::string_view host = authority;
  // The last "@" ends the user part, so earlier ones belong to it, which is why validUserinfo
  // allows "@".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return false;
    std::string ignored;
    if (!unescapeURIPart(authority.substr(0, at), false, ignored)) return false;
    host = authority.substr(at + 1);
  }
  std::string decoded;
  if (!host.empty() && host[0] == '[') {
    // In a bracketed host the colons inside the brackets are part of the address, so a port is
    // looked for only after the closing bracket.
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!validOptionalPort(host.substr(close + 1))) return false;
    return unescapeURIPart(host.substr(0, close + 1), true, decoded);
  }
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !validOptionalPort(host.substr(colon))) return false;
  return unescapeURIPart(host, true, decoded);
}

// The decoded path of a URI reference as a URL parser reads it; empty when it does not parse.
std::optional<std::string> uriPathOf(std::string_view raw) {
  for (char c : raw) {
    // Control bytes are refused before anything is split off, so the later steps never see a raw
    // NUL.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  std::string decoded;
  const size_t hash = raw.find('#');
  if (hash != std::string_view::npos) {
    // The fragment is decoded just to check its escapes; the result is overwritten when the path
    // is decoded at the end.
    if (!unescapeURIPart(raw.substr(hash + 1), false, decoded)) return std::nullopt;
    raw = raw.substr(0, hash);
  }
  if (raw == "*") return std::string("*");
  // The scheme: a letter, then letters, digits, "+", "-" or "."; a colon first is an error.
  std::string_view rest = raw;
  bool hasScheme = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (std::isalpha(static_cast<unsigned char>(c))) continue;
    if (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.') {
      // A digit, "+", "-" or "." in first place rules out a scheme, and the whole text is then
      // read as a relative reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      hasScheme = true;
      rest = raw.substr(i + 1);
    }
    break;
  }
  const size_t query = rest.find('?');
  if (query != std::string_view::npos) rest = rest.substr(0, query);
  if (!rest.starts_with('/')) {
    // "scheme:opaque" has no path; a relative reference may not have a colon in its first segment.
    if (hasScheme) return std::string();
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((hasScheme || !rest.starts_with("///")) && rest.starts_with("//")) {
    const size_t slash = rest.find('/', 2);
    const std::string_view authority =
        rest.substr(2, slash == std::string_view::npos ? std::string_view::npos : slash - 2);
    if (!validAuthority(authority)) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!unescapeURIPart(rest, false, decoded)) return std::nullopt;
  return decoded;
}

// UTF-16 code units of s: two for a character above U+FFFF, one for any other character and for
// each byte that is not valid UTF-8.
int64_t utf16Units(std::string_view s) {
  int64_t units = 0;
  for (size_t i = 0; i < s.size();) {
    size_t size = 1;
    const char32_t cp = base::DecodeRune(s, i, size);
    units += cp > 0xFFFF ? 2 : 1;
    i += size;
  }
  return units;
}

// The whole file in one buffer sized from its length (a large file is not copied while it grows).
std::optional<std::string> readWholeFile(const std::string& path) {
  fileutil::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  std::string out(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), '\0');
  size_t got = 0;
  for (;;) {
    // Also runs once the expected size has been read, because a read into zero bytes returns 0 and
    // would look like end of file. The extra room lets the next read tell the real end from more
    // data, and the final resize cuts it off. Files that report size 0 are read the same way.
    if (got == out.size()) out.resize(out.size() + 65536);  // grew since fstat
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      // A signal interrupted the read before any data came, so it is simply tried again.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace positions_detail

using namespace positions_detail;

// Severity 1 and every value outside 2 to 4 come out as "error".
std::string_view severityName(int64_t severity) {
  switch (severity) {
    case 2:
      return "warning";
    case 3:
      return "info";
    case 4:
      return "hint";
    default:
      return "error";
  }
}

std::string pathToURI(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.size() >= 2 && p[1] == ':') p.insert(p.begin(), '/');
  std::string out = "file://";
  out.reserve(out.size() + p.size());
  for (const char c : p) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 && u < 0x80) {
      // The separate NUL test is needed because strchr finds the list's own terminator; with it, a
      // NUL is escaped as "%00".
      out.push_back(c);
    } else if (std::strchr("-_.~$&+,/:;=@", c) != nullptr && c != '\0') {
      out.push_back(c);
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

// Text that does not parse as a URI comes back unchanged, whereas a URI with a scheme but no path,
// such as "a:b", gives an empty string.
std::string uriToPath(std::string_view uri) {
  std::optional<std::string> path = uriPathOf(uri);
  if (!path) return std::string(uri);
  if (path->size() > 2 && (*path)[0] == '/' && (*path)[2] == ':') path->erase(0, 1);
  // "/" is this platform's separator already.
  return std::move(*path);
}

// Finds the first occurrence of symbol on a line counted from one and returns a zero-based line
// and column. The column counts bytes when encoding is "utf-8" and UTF-16 units for any other
// value.
base::Result<std::pair<int64_t, int64_t>> locate(std::string_view text, int64_t line,
                                                 std::string_view symbol,
                                                 std::string_view encoding) {
  // Text ending in a newline has a last, empty line: "a\n" counts as 2 lines.
  const int64_t lines = static_cast<int64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (line < 1 || line > lines) {
    return base::Fail(
        base::NewError(fmt::format("line {} out of range (file has {} lines)", line, lines)));
  }
  size_t start = 0;
  // The range check above guarantees that each of these searches finds a newline; otherwise npos +
  // 1 would wrap to 0.
  for (int64_t n = 1; n < line; ++n) start = text.find('\n', start) + 1;
  // On the last line find gives npos; the length is then larger than what remains, and substr
  // stops at the end of the text.
  std::string_view lineText = text.substr(start, text.find('\n', start) - start);
  if (lineText.ends_with('\r')) lineText.remove_suffix(1);
  const size_t at = lineText.find(symbol);
  if (at == std::string_view::npos) {
    return base::Fail(
        base::NewError(fmt::format("symbol {} not found on line {}", base::Quote(symbol), line)));
  }
  const int64_t column =
      encoding == "utf-8" ? static_cast<int64_t>(at) : utf16Units(lineText.substr(0, at));
  return std::pair<int64_t, int64_t>{line - 1, column};
}

// Accepts null, a single location, a list of locations or a list of links. Failures give an empty
// vector, so a caller cannot tell them from an answer without locations.
std::vector<Location> parseLocations(std::string_view raw) {
  raw = base::TrimUnicodeSpace(raw);
  if (raw.empty() || raw == "null") return {};
  auto v = parseAnswer(raw);
  if (!v) return {};
  std::vector<Location> out;
  if (raw.front() == '[') {
    // Unknown keys are ignored, so a list of links also decodes as locations, but with empty URIs.
    // The first element's URI therefore decides whether the list is decoded again as links.
    if (decodeList(*v, out, decodeLocation) && !out.empty() && !out.front().URI.empty()) {
      return out;
    }
    if (!decodeList(*v, out, decodeLocationLink)) return {};
    std::erase_if(out, [](const Location& l) { return l.URI.empty(); });
    return out;
  }
  Location loc;
  if (!decodeLocation(*v, loc) || loc.URI.empty()) return {};
  out.push_back(std::move(loc));
  return out;
}

std::string parseHover(std::string_view raw) {
  auto v = parseAnswer(base::TrimUnicodeSpace(raw));
  if (!v || !(v->is_object() || v->is_null())) return {};
  const base::Json* contents = jd::Field(*v, "contents");
  if (contents == nullptr) return {};
  return std::string(base::TrimUnicodeSpace(markedText(*contents)));
}

std::string markedToText(std::string_view raw) {
  raw = base::TrimUnicodeSpace(raw);
  if (raw.empty()) return {};
  auto v = parseAnswer(raw);
  return v ? markedText(*v) : std::string();
}

std::optional<publishedDiagnostics> parsePublishDiagnostics(std::string_view params) {
  auto v = parseAnswer(params);
  if (!v || !(v->is_object() || v->is_null())) return std::nullopt;
  publishedDiagnostics out;
  if (jd::DecodeString(jd::Field(*v, "uri"), out.URI, "uri")) return std::nullopt;
  // A missing or null version leaves out.Version as it was constructed, while one of the wrong
  // type rejects the whole message.
  if (const base::Json* ver = jd::Field(*v, "version"); ver != nullptr && !ver->is_null()) {
    int64_t n = 0;
    if (jd::DecodeInt(ver, n, "version")) return std::nullopt;
    out.Version = n;
  }
  if (const base::Json* list = jd::Field(*v, "diagnostics"); list != nullptr && !list->is_null()) {
    if (!list->is_array()) return std::nullopt;
    for (const base::Json& elem : *list) {
      Diagnostic d;
      // A single malformed diagnostic discards all of them, so a caller never gets a partial list.
      if (!decodeDiagnostic(elem, d)) return std::nullopt;
      out.Diagnostics.push_back(std::move(d));
    }
  }
  return out;
}

std::string formatDiagnostics(std::string_view path, const std::vector<Diagnostic>& diags) {
  if (diags.empty()) return fmt::format("no diagnostics for {}", path);
  std::string out = fmt::format("{} diagnostic(s) in {}:\n", diags.size(), path);
  for (const Diagnostic& d : diags) {
    const std::string source = d.Source.empty() ? std::string() : " [" + d.Source + "]";
    fmt::format_to(std::back_inserter(out), "{}:{} {}{} {}\n", d.Range.Start.Line + 1,
                   d.Range.Start.Character + 1, severityName(d.Severity), source,
                   base::TrimUnicodeSpace(d.Message));
  }
  // Drops the newline after the last entry; the early return for an empty list means there is one
  // to drop.
  out.pop_back();
  return out;
}

// Returns one zero-based line, trimmed, reading each file at most once per cache. Later changes on
// disk are not seen, and an index out of range gives an empty string.
std::string lineCache::readLine(const std::string& path, int64_t index) {
  auto it = files_.find(path);
  if (it == files_.end()) {
    std::unique_ptr<file> f;
    if (auto text = readWholeFile(path)) {
      f = std::make_unique<file>();
      f->text = std::move(*text);
      f->starts.push_back(0);
      const char* data = f->text.data();
      const size_t size = f->text.size();
      for (const char* p = data; (p = static_cast<const char*>(
                                      std::memchr(p, '\n', size - static_cast<size_t>(p - data))));
           ++p) {
        f->starts.push_back(static_cast<size_t>(p - data) + 1);
      }
    }
    // A file that could not be read is stored as a null pointer, so it is not opened again for
    // every location in it.
    it = files_.emplace(path, std::move(f)).first;
  }
  const file* f = it->second.get();
  if (f == nullptr || index < 0 || static_cast<size_t>(index) >= f->starts.size()) return {};
  const size_t from = f->starts[static_cast<size_t>(index)];
  const size_t to = static_cast<size_t>(index) + 1 < f->starts.size()
                        ? f->starts[static_cast<size_t>(index) + 1] - 1
                        : f->text.size();
  return std::string(base::TrimUnicodeSpace(std::string_view(f->text).substr(from, to - from)));
}

// Shortens path when it lies under root; if the relative form would climb out with "..", or there
// is none, the full path is kept.
std::string relPath(std::string_view root, std::string_view path) {
  auto rel = paths::Rel(root, path);
  if (!rel || rel->starts_with("..")) return std::string(path);
  return std::move(*rel);
}

// Takes locs by value because it sorts them, leaving the caller's order alone. Entries with the
// same URI and line keep the order they came in.
std::string formatLocations(std::string_view root, std::string_view kind,
                            std::vector<Location> locs) {
  if (locs.empty()) return fmt::format("no {} found", kind);
  std::stable_sort(locs.begin(), locs.end(), [](const Location& a, const Location& b) {
    if (a.URI != b.URI) return a.URI < b.URI;
    return a.Range.Start.Line < b.Range.Start.Line;
  });
  std::string out = fmt::format("{} {}(s):\n", locs.size(), kind);
  lineCache lines;
  // Sorted, so the locations of one file follow each other.
  const std::string* lastURI = nullptr;
  std::string path, shown;
  for (const Location& loc : locs) {
    if (lastURI == nullptr || loc.URI != *lastURI) {
      // Pointing into locs is fine because the vector does not change after the sort. The path is
      // worked out again only when the URI changes.
      lastURI = &loc.URI;
      path = uriToPath(loc.URI);
      shown = relPath(root, path);
    }
    fmt::format_to(std::back_inserter(out), "{}:{}", shown, loc.Range.Start.Line + 1);
    const std::string text = lines.readLine(path, loc.Range.Start.Line);
    // A location whose line is blank or cannot be read is still listed, just without source text.
    if (!text.empty()) fmt::format_to(std::back_inserter(out), "  {}", text);
    out.push_back('\n');
  }
  out.pop_back();
  return out;
}

}  // namespace kestovan::lsp
