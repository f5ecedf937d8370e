// Display forms of the capability report: the path rules and the sanitising of error texts.
#include "capdiag/display.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "installsource/classify.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "secrets/redact.h"

namespace kestovan::capdiag {

namespace {

constexpr std::string_view kBuiltinPrefix = "(builtin";
constexpr size_t kMaxErrBytes = 400;
constexpr std::string_view kEllipsis = "\u2026";

// The relative path of target inside base, when target lies inside it (no ".." climbing out).
bool inside(std::string_view base, std::string_view target, std::string& rel) {
  auto r = paths::Rel(base, target);
  if (!r) return false;
  if (*r == ".." || r->starts_with("../")) return false;
  rel = std::move(*r);
  return true;
}

bool endsKeyValue(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';' || c == ',';
}

bool endsBearerToken(char c) { return endsKeyValue(c) || c == '"' || c == '\''; }

bool endsPathToken(char c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '"':
    case '\'':
    case ')':
    case ',':
    case ';':
    case ']':
      return true;
    default:
      return false;
  }
}

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isASCIIAlnum(char c) { return isASCIILetter(c) || (c >= '0' && c <= '9'); }

// A byte of a URL's scheme: letters, digits, "+", "-" and ".".
bool isSchemeByte(char c) { return isASCIIAlnum(c) || c == '+' || c == '-' || c == '.'; }

// Whether a run of scheme bytes that could be a URL's scheme starts at text[i]: a letter that
// does not continue such a run.
bool startsSchemeRun(std::string_view text, size_t i) {
  return isASCIILetter(text[i]) && (i == 0 || !isSchemeByte(text[i - 1]));
}

// When a URL (scheme://...) starts at text[i]: appends its scheme, "://" and its host with the
// port ("<url>" without a host), moves i past it and returns true. A URL shows no more: its path,
// credentials and query carry tokens and user names. Positions before tried_scheme_to belong to a
// run of scheme bytes tried already (so that a long run is read once); the call moves it on.
bool appendURLToken(std::string_view text, size_t& i, size_t& tried_scheme_to, std::string& out) {
  if (i < tried_scheme_to || !startsSchemeRun(text, i)) return false;
  size_t scheme_end = i;
  while (scheme_end < text.size() && isSchemeByte(text[scheme_end])) ++scheme_end;
  tried_scheme_to = scheme_end;
  if (!text.substr(scheme_end).starts_with("://")) return false;
  size_t end = scheme_end;
  while (end < text.size() && !endsPathToken(text[end])) ++end;
  // A colon or full stop that ends the URL belongs to the sentence ("GET http://h/x: ...").
  size_t url_end = end;
  while (url_end > scheme_end + 3 && (text[url_end - 1] == ':' || text[url_end - 1] == '.')) {
    --url_end;
  }
  out.append(text.substr(i, scheme_end - i));
  out.append("://");
  out.append(urlHostOnly(text.substr(i, url_end - i)));
  out.append(text.substr(url_end, end - url_end));
  i = end;
  return true;
}

// Every URL of the text by its scheme and host (appendURLToken), the rest unchanged.
std::string hostOnlyURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t tried_scheme_to = 0;
  for (size_t i = 0; i < text.size();) {
    if (!appendURLToken(text, i, tried_scheme_to, out)) out.push_back(text[i++]);
  }
  return out;
}

// Whether a path token starts at text[i]: a "/" or a drive prefix ("C:\", "C:/"). A drive
// letter starts a word: the last letter of a URL's scheme ("https://") is none.
bool startsPathToken(std::string_view text, size_t i) {
  if (text[i] == '/') return true;
  if (i > 0 && isASCIIAlnum(text[i - 1])) return false;
  return isASCIILetter(text[i]) && i + 2 < text.size() && text[i + 1] == ':' &&
         (text[i + 2] == '\\' || text[i + 2] == '/');
}

// Whether word is an environment assignment NAME=VALUE, NAME a shell variable name
// ([A-Za-z_][A-Za-z0-9_]*) and VALUE anything, also nothing.
bool isEnvAssignment(std::string_view word) {
  const size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (size_t i = 0; i < eq; ++i) {
    if (!isASCIIAlnum(word[i]) && word[i] != '_') return false;
  }
  return true;
}

// A path with a drive prefix ("C:\Users\alice\proj\x") where the platform has no drives: the
// platform's path rules would take it as one relative name, separators and user name included,
// so only its last element is shown, as an external path's base name.
std::string foreignDrivePathDisplay(std::string_view path) {
  std::string_view rest = path.substr(2);
  while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.remove_suffix(1);
  const size_t sep = rest.find_last_of("/\\");
  const std::string_view name = sep == std::string_view::npos ? rest : rest.substr(sep + 1);
  if (name.empty() || name == "." || name == "..") return "<external>";
  return "<external>/" + std::string(name);
}

// One element of a path token in display form; shorter than 2 bytes or without any "/" or "\"
// it stays as it is.
void appendPathElement(std::string& out, std::string_view element, std::string_view root,
                       std::string_view home) {
  if (element.size() < 2 || element.find_first_of("/\\") == std::string_view::npos) {
    out.append(element);
  } else if (base::HostOS() != "windows" && isASCIILetter(element[0]) && element[1] == ':') {
    out.append(foreignDrivePathDisplay(element));
  } else {
    out.append(displayPath(element, root, home));
  }
}

// A path token in display form. A search-path list ("/a/bin:/b/bin") is shown element by
// element: a ":" right before a "/" ends an element and stays between the display forms (the
// colon of a drive prefix at the token's start excepted).
void appendPathToken(std::string& out, std::string_view token, std::string_view root,
                     std::string_view home) {
  size_t from = 0;
  for (size_t at = token.find(":/"); at != std::string_view::npos; at = token.find(":/", at + 1)) {
    if (at == 1 && isASCIILetter(token[0])) continue;  // "C:/..."
    appendPathElement(out, token.substr(from, at - from), root, home);
    out.push_back(':');
    from = at + 1;
  }
  appendPathElement(out, token.substr(from), root, home);
}

// Every run of Unicode white space as one space (the text is trimmed already).
std::string collapseSpace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_space = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    const char32_t cp = base::DecodeRune(text, i, n);
    // An invalid byte decodes as U+FFFD with size 1 and is kept as it is.
    if (base::IsUnicodeSpace(cp)) {
      if (!in_space) out.push_back(' ');
      in_space = true;
    } else {
      out.append(text.substr(i, n));
      in_space = false;
    }
    i += n;
  }
  return out;
}

// Query strings and fragments of URLs never show: the text is cut at the first "?" or "#" when
// what comes before it looks like a URL.
std::string_view cutURLTail(std::string_view text) {
  const size_t at = text.find_first_of("?#");
  if (at == std::string_view::npos) return text;
  const std::string_view before = text.substr(0, at);
  if (before.find("://") != std::string_view::npos ||
      base::ToLowerASCII(before).find("http") != std::string::npos) {
    return before;
  }
  return text;
}

}  // namespace

std::string displayPath(std::string_view path, std::string_view root, std::string_view home) {
  const std::string_view trimmed = base::TrimUnicodeSpace(path);
  if (trimmed.empty()) return "";
  if (trimmed.size() >= kBuiltinPrefix.size() && trimmed.starts_with(kBuiltinPrefix)) {
    return std::string(trimmed);
  }
  std::string p = paths::CleanPath(trimmed);
  if (auto abs = paths::Abs(p)) p = std::move(*abs);

  std::string rel;
  if (!base::TrimUnicodeSpace(root).empty()) {
    std::string r(root);
    if (auto abs = paths::Abs(root)) r = std::move(*abs);
    if (p == r) return "<workspace>";
    if (inside(r, p, rel)) return "<workspace>/" + rel;
  }

  std::string h(home);
  if (base::TrimUnicodeSpace(h).empty()) h = paths::userHomeDir();
  if (!base::TrimUnicodeSpace(h).empty()) {
    h = paths::CleanPath(h);
    if (p == h) return "~";
    if (inside(h, p, rel)) return "~/" + rel;
  }

  const std::string name = paths::Base(p);
  if (name.empty() || name == "." || name == "/") return "<external>";
  return "<external>/" + name;
}

std::string sanitizeErrTextWithPaths(std::string_view text, std::string_view root,
                                     std::string_view home) {
  const std::string_view trimmed = base::TrimUnicodeSpace(text);
  if (trimmed.empty()) return "";
  std::string s = collapseSpace(trimmed);
  s = std::string(cutURLTail(s));
  // Before the secret masking, which would split a URL's credentials off into a token of its own.
  s = hostOnlyURLs(s);
  s = redactKeyValue(s, "PATH=");
  s = redactKeyValue(s, "path=");
  s = secrets::Redact(s);
  s = redactBearer(s);
  s = redactAbsolutePaths(s, root, home);
  if (s.size() > kMaxErrBytes) {
    s.resize(kMaxErrBytes);
    s.append(kEllipsis);
  }
  return s;
}

std::string sanitizeErrText(std::string_view text) {
  return sanitizeErrTextWithPaths(text, "", "");
}

std::string sanitizeErr(const base::Error& err) {
  if (!err) return "";
  return sanitizeErrText(err.Message());
}

std::string redactKeyValue(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, pos)) {
    out.append(text.substr(pos, at + key.size() - pos));
    out.append("<redacted>");
    size_t end = at + key.size();
    while (end < text.size() && !endsKeyValue(text[end])) ++end;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redactBearer(std::string_view text) {
  constexpr std::string_view kBearer = "bearer ";
  const std::string lower = base::ToLowerASCII(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (size_t at = lower.find(kBearer); at != std::string::npos; at = lower.find(kBearer, pos)) {
    out.append(text.substr(pos, at - pos));
    out.append("Bearer <redacted>");
    size_t end = at + kBearer.size();
    while (end < text.size() && !endsBearerToken(text[end])) ++end;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

std::string redactAbsolutePaths(std::string_view text, std::string_view root,
                                std::string_view home) {
  std::string out;
  out.reserve(text.size());
  size_t tried_scheme_to = 0;
  for (size_t i = 0; i < text.size();) {
    if (appendURLToken(text, i, tried_scheme_to, out)) continue;
    if (!startsPathToken(text, i)) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !endsPathToken(text[end])) ++end;
    appendPathToken(out, text.substr(i, end - i), root, home);
    i = end;
  }
  return out;
}

std::string redactCommandDisplay(std::string_view command, std::string_view root,
                                 std::string_view home) {
  // Leading environment assignments ("TOKEN=... ./check.sh") are never shown: their values are
  // what a command line most often carries as a secret.
  for (const std::string& word : base::UnicodeFields(command)) {
    if (isEnvAssignment(word)) continue;
    const std::string shown =
        word.find("://") != std::string::npos ? urlHostOnly(word) : displayPath(word, root, home);
    return secrets::Redact(shown);
  }
  return "";
}

std::string urlHostOnly(std::string_view url) {
  const std::string_view trimmed = base::TrimUnicodeSpace(url);
  if (trimmed.empty()) return "";
  auto u = installsource::parseURL(trimmed);
  if (!u || u->Host.empty()) return "<url>";
  return u->Host;
}

}  // namespace kestovan::capdiag
