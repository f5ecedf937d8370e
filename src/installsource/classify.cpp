// Source classification and naming. The URL reader follows Go's net/url step by step (scheme,
// query, authority, host, path, fragment, and the escaping modes of each), because the names and
// repository references derived here must match what other installations derive from the same
// text.
#include "installsource/classify.h"

#include <unicode/uchar.h>

#include <array>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::installsource {

namespace {

// ---------------------------------------------------------------------------------------------
// Escaping (the modes of Go's net/url).

enum class urlEncoding { path, pathSegment, host, zone, userPassword, fragment };

bool urlIsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool urlIsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Does no checking of its own: any byte that is not a hex digit gives a meaningless number, so
// callers test with urlIsHex first. "f" and "F" both give 15.
int urlUnhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Characters with a meaning of their own in the parts of a URL.
bool urlInSet(std::string_view set, unsigned char c) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}
constexpr std::string_view kURLHostExtra = "!$&'()*+,;=:[]<>\"";
constexpr std::string_view kURLUnreservedMarks = "-_.~";
constexpr std::string_view kURLReserved = "$&+,/:;=?@";

// The tests run from the general to the mode's own. A byte that none of them lets through, such as
// a space, a control character or any byte from 0x80 up, is escaped in every mode. "/" stays
// literal in path mode but becomes "%2F" in pathSegment mode.
bool urlShouldEscape(unsigned char c, urlEncoding mode) {
  if (urlIsAlnum(c)) return false;
  // Must come before the reserved set below, which shares characters such as ":" and "=" with this
  // one. Without the early return they would reach the default case and count as illegal in a
  // host.
  if ((mode == urlEncoding::host || mode == urlEncoding::zone) && urlInSet(kURLHostExtra, c))
    return false;
  if (urlInSet(kURLUnreservedMarks, c)) return false;
  if (urlInSet(kURLReserved, c)) {
    switch (mode) {
      case urlEncoding::pathSegment:
        return urlInSet("/;,?", c);
      case urlEncoding::path:
        return c == '?';
      case urlEncoding::userPassword:
        return urlInSet("@/?:", c);
      case urlEncoding::fragment:
        return false;
      // Only host and zone get here, and only for "/", "?" and "@", since the other reserved
      // characters were accepted above.
      default:
        return true;
    }
  }
  // What is left is neither alphanumeric, an unreserved mark nor reserved. Fragments still keep
  // "!", "(", ")" and "*" literal; the other modes escape them.
  return !(mode == urlEncoding::fragment && urlInSet("!()*", c));
}

// Decodes "%XX" escapes, refusing malformed ones and, in hosts, characters a host cannot hold.
std::optional<std::string> urlUnescape(std::string_view s, urlEncoding mode) {
  // The first pass only validates, so the second can read two characters past each "%" without
  // bounds checks. Any new rule for refusing input belongs in this loop.
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !urlIsHex(s[i + 1]) || !urlIsHex(s[i + 2])) return std::nullopt;
      const std::string_view esc = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, whose first hex digit is 8 or more, and the
      // percent sign itself. "%C3" passes, while "%41" is refused although it decodes to a plain
      // "A".
      if (mode == urlEncoding::host && urlUnhex(s[i + 1]) < 8 && esc != "%25") return std::nullopt;
      if (mode == urlEncoding::zone) {
        // Zones are judged by the decoded byte: it must be a space, a percent sign or a character
        // that could stand unescaped in a host. "%20" passes; "%2F" and "%C3" do not.
        const auto v = static_cast<unsigned char>(urlUnhex(s[i + 1]) << 4 | urlUnhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && urlShouldEscape(v, urlEncoding::host)) return std::nullopt;
      }
      i += 3;
      continue;
    }
    // Unescaped ASCII must be legal in the host as it stands. Raw bytes from 0x80 up are let
    // through, so a host written directly in UTF-8 parses.
    if ((mode == urlEncoding::host || mode == urlEncoding::zone) && c < 0x80 &&
        urlShouldEscape(c, mode)) {
      return std::nullopt;
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(urlUnhex(s[i + 1]) << 4 | urlUnhex(s[i + 2]));
      i += 3;
    } else {
      // A "+" is copied as it is and not turned into a space, because no mode here is for query
      // strings.
      out += s[i++];
    }
  }
  return out;
}

std::string urlEscape(std::string_view s, urlEncoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Hex digits come out in upper case. The parser compares this output with the input text, so a
    // path written with "%c3" differs from its default form "%C3" and is kept in RawPath.
    if (urlShouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool urlValidEncoded(std::string_view s, urlEncoding mode) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is accepted without looking at the digits after it, so this alone does not prove the
    // text decodes. EscapedPath therefore runs urlUnescape on it as well.
    if (!urlInSet("!$&'()*+,;=:@[]%", c) && urlShouldEscape(c, mode)) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

// "" or ":" followed by digits only.
bool urlValidPort(std::string_view port) {
  // Only the form is checked, not the range: ":" alone and ":99999" both pass. Hostname and Port
  // use the same test to tell a port from the last group of an IPv6 address.
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Non-ASCII bytes are refused too.
bool urlValidUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // "@" is allowed because the authority is split at its last "@", so earlier ones belong to the
    // user information. "%" is allowed too, and urlUnescape checks the escapes afterwards.
    if (!urlIsAlnum(c) && !urlInSet("-._:~!$&'()*+,;=%@", c)) return false;
  }
  return true;
}

std::optional<std::string> urlParseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!urlValidPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("%25" then the zone) has escaping rules of its own.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      // The three pieces follow different rules and are decoded apart. "[fe80::1%25en0]:80" splits
      // into "[fe80::1", "%25en0" and "]:80", giving the host "[fe80::1%en0]:80". Brackets and
      // port stay in Host; Hostname and Port take them off later.
      auto h1 = urlUnescape(host.substr(0, zone), urlEncoding::host);
      auto h2 = urlUnescape(host.substr(zone, close - zone), urlEncoding::zone);
      auto h3 = urlUnescape(host.substr(close), urlEncoding::host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!urlValidPort(host.substr(colon))) return std::nullopt;
  }
  return urlUnescape(host, urlEncoding::host);
}

bool urlParseAuthority(std::string_view authority, parsedURL& u) {
  // The last "@" separates user information from host, so "a@b@host" has the host "host". Below,
  // the first ":" separates user from password, so "u:p:q" has the password "p:q".
  const size_t at = authority.rfind('@');
  auto host = urlParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!urlValidUserinfo(userinfo)) return false;
  u.HasUser = true;
  const size_t colon = userinfo.find(':');
  auto user = urlUnescape(userinfo.substr(0, colon), urlEncoding::userPassword);
  if (!user) return false;
  u.Username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = urlUnescape(userinfo.substr(colon + 1), urlEncoding::userPassword);
    if (!password) return false;
    u.Password = std::move(*password);
    u.HasPassword = true;
  }
  return true;
}

// The scheme before the first ":", when the text starts with one; false for a leading ":".
bool urlSplitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  // Leaving the loop by break means there is no scheme: the scheme stays empty and the whole text
  // becomes the rest, which is still a success. "1a:b" goes that way, and the caller then refuses
  // it for the colon in its first segment.
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  rest = raw;
  return true;
}

bool urlParseNoFragment(std::string_view raw, parsedURL& u) {
  for (const char ch : raw) {
    // Refuses raw control characters before anything is split. Spaces and non-ASCII bytes pass.
    // The fragment was cut off by parseURL, so it is not covered here.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (raw == "*") {
    u.Path = "*";
    return true;
  }
  std::string_view rest;
  if (!urlSplitScheme(raw, u.Scheme, rest)) return false;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    // With a scheme but no slash after it, as in "mailto:x", the rest goes to Opaque and parsing
    // ends here. Host and Path stay empty, though a query has already been taken off.
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return true;
    }
    // A colon in the first segment of a relative reference reads as a malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) return false;
  }

  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!urlParseAuthority(authority, u)) return false;
  }

  auto path = urlUnescape(rest, urlEncoding::path);
  if (!path) return false;
  u.Path = std::move(*path);
  // RawPath is filled only when escaping the decoded path does not reproduce the input. "/a%20b"
  // round-trips and leaves it empty; "/a%2Fb" decodes to "/a/b", so the original text has to be
  // kept to preserve the difference.
  if (urlEscape(u.Path, urlEncoding::path) != rest) u.RawPath = std::string(rest);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Lower case rune by rune (Unicode simple case mapping), for texts compared with ASCII words.
std::string lowerSourceText(std::string_view s) {
  return base::ToLowerUnicode(s, base::InvalidUTF8::kReplace);
}

std::string lowerTrimmedSourceText(std::string_view s) {
  return lowerSourceText(base::TrimUnicodeSpace(s));
}

bool equalFoldSourceText(std::string_view a, std::string_view b) {
  // Folds only ASCII letters; other characters must match byte for byte. That is enough for the
  // fixed ASCII words it is compared with here.
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

bool isSourcePathSep(char c) { return c == '/' || c == '\\'; }

bool isSafeNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string_view trimSafeNameEdges(std::string_view s, bool leading) {
  // Callers pass leading as false when the start of the text is already known to be a letter or
  // digit.
  const auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (leading && !s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

// Returns at least one piece, even for empty text, and keeps empty pieces: "a//b" gives "a", ""
// and "b". The pieces are views into s, so the text behind s must outlive them.
std::vector<std::string_view> splitSourceText(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

std::string_view trimURLSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs.

std::optional<parsedURL> parseURL(std::string_view text) {
  // The first "#" ends everything else, so a "?" after it belongs to the fragment. A bare trailing
  // "#" leaves Fragment empty, just as if there were none; a caller that cares has to search the
  // text itself.
  const size_t hash = text.find('#');
  parsedURL u;
  if (!urlParseNoFragment(text.substr(0, hash), u)) return std::nullopt;
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = text.substr(hash + 1);
  auto decoded = urlUnescape(frag, urlEncoding::fragment);
  if (!decoded) return std::nullopt;
  u.Fragment = std::move(*decoded);
  if (urlEscape(u.Fragment, urlEncoding::fragment) != frag) u.RawFragment = std::string(frag);
  return u;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  return urlUnescape(s, urlEncoding::pathSegment);
}

std::string parsedURL::Hostname() const {
  // "[::1]:8080" loses ":8080" and then the brackets, giving "::1". For "[::1]" the last colon
  // starts ":1]", which is not a valid port, so nothing is cut before the brackets come off.
  std::string_view host = Host;
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && urlValidPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string parsedURL::Port() const {
  const std::string_view host = Host;
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || !urlValidPort(host.substr(colon))) return "";
  return std::string(host.substr(colon + 1));
}

std::string parsedURL::EscapedPath() const {
  // The fields are public, so RawPath may no longer belong to Path. It is returned only if it is
  // well formed and still decodes to Path; otherwise the path is escaped anew.
  if (!RawPath.empty() && urlValidEncoded(RawPath, urlEncoding::path)) {
    if (auto p = urlUnescape(RawPath, urlEncoding::path); p && *p == Path) return RawPath;
  }
  // Path mode would turn "*" into "%2A", so the special path that the parser accepts whole is
  // returned as it is.
  if (Path == "*") return "*";
  return urlEscape(Path, urlEncoding::path);
}

std::string sourceBaseName(std::string_view path) {
  // Trailing separators are dropped but one character is always left, so "a/b/" gives "b" and "//"
  // gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && isSourcePathSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSourcePathSep(path[0])) return std::string(path);
  size_t i = path.size();
  while (i > 0 && !isSourcePathSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string sourceExt(std::string_view path) {
  // Scans backwards and stops at a separator, so "a.b/c" has no extension. A leading dot counts:
  // ".md" is all extension, and ".mcp.json" has ".json".
  for (size_t i = path.size(); i > 0 && !isSourcePathSep(path[i - 1]); --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Recognition.

bool isURL(std::string_view text) {
  auto u = parseURL(text);
  return u && (u->Scheme == "http" || u->Scheme == "https") && !u->Host.empty();
}

bool looksLikeMarkdownURL(std::string_view text) {
  auto u = parseURL(text);
  return u && equalFoldSourceText(sourceExt(u->Path), ".md");
}

bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = parseURL(text);
  return u && equalFoldSourceText(sourceBaseName(u->Path), ".mcp.json");
}

bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return false;
  const std::string host = lowerSourceText(u->Hostname());
  if (host.starts_with("mcp.") || host.starts_with("mcp-") ||
      host.find(".mcp.") != std::string::npos || host.find("-mcp.") != std::string::npos) {
    return true;
  }
  const std::string path = lowerSourceText(u->Path);
  // Plain substring tests with no segment boundary, so "/v1/sse" and "/my-mcp-server" both match.
  return path.find("mcp") != std::string::npos || path.find("sse") != std::string::npos;
}

std::string rawGitHubBlobURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || !equalFoldSourceText(u->Hostname(), gitHubWebHost)) return std::string(text);
  const std::vector<std::string_view> parts = splitSourceText(trimURLSlashes(u->Path), '/');
  // Five parts are the least a file page has: owner, repository, "blob" or "raw", ref and one path
  // element. "/o/r/blob/main/a.md" becomes "/o/r/main/a.md" on the raw host; query and fragment
  // are dropped.
  if (parts.size() < 5 || (parts[2] != "blob" && parts[2] != "raw")) return std::string(text);
  std::string out = "https://" + std::string(gitHubRawHost);
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i == 2) continue;
    out += '/';
    out += parts[i];
  }
  return out;
}

bool looksLikePackage(std::string_view text) {
  if (text.find_first_of(" \t\n\\") != std::string_view::npos) return false;
  if (text.starts_with('.') || text.starts_with('/')) return false;
  if (!text.starts_with('@')) return matchesNamePattern(text);
  const std::vector<std::string_view> parts = splitSourceText(text, '/');
  // substr(1) cannot go out of range, since the text starts with "@" and so does its first part.
  // "@a/b/c" fails on the part count.
  return parts.size() == 2 && matchesNamePattern(parts[0].substr(1)) &&
         matchesNamePattern(parts[1]);
}

bool isExecutable(std::string_view path, const struct stat& info) {
  // Comes first because directories usually carry execute bits too. With lstat information a
  // symbolic link is not a regular file, so it is refused whatever it points to.
  if (!S_ISREG(info.st_mode)) return false;
  const std::string ext = base::ToLowerASCII(sourceExt(path));
  if (ext == ".exe" || ext == ".bat" || ext == ".cmd" || ext == ".ps1") return true;
  return (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool hasUnsafeGitHubSourceCharacters(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(text, i, n);
    if (base::IsUnicodeSpace(cp) || cp <= 31 || (cp >= 127 && cp <= 159)) return true;
    i += n;
  }
  return false;
}

gitHubRepoRef parseGitHubRepoSource(std::string_view text) {
  auto u = parseURL(text);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") ||
      !equalFoldSourceText(u->Hostname(), gitHubWebHost)) {
    return {};
  }
  // A stray "?" or "#" counts as a query or fragment even with nothing after it.
  if (u->HasUser || !u->Port().empty() || !u->RawQuery.empty() || u->ForceQuery ||
      text.find('#') != std::string_view::npos || hasUnsafeGitHubSourceCharacters(text)) {
    return {};
  }
  std::string_view path;
  // Needs a named variable because path is a view into it. Splitting the escaped form keeps an
  // encoded slash inside its segment: "a%2Fb" is not read as two segments but decoded below and
  // refused.
  const std::string escaped = u->EscapedPath();
  path = escaped;
  if (!path.starts_with('/')) return {};
  path.remove_prefix(1);
  // Checked before the trailing slash is removed, so "/o/r/" is accepted and "/o/r//" is refused.
  // A path starting with "//" is caught later by its empty first segment.
  if (path.find("//") != std::string_view::npos) return {};
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return {};

  std::vector<std::string> segments;
  for (const std::string_view raw : splitSourceText(path, '/')) {
    auto seg = pathUnescape(raw);
    // The whole text was checked for unsafe characters already, but escapes can hide them: "%0A"
    // becomes a line break and "%2E%2E" becomes ".." only once decoded.
    if (!seg || seg->empty() || *seg == "." || *seg == ".." ||
        seg->find_first_of("/\\") != std::string::npos || hasUnsafeGitHubSourceCharacters(*seg)) {
      return {};
    }
    segments.push_back(std::move(*seg));
  }
  if (segments.size() < 2) return {};
  std::string_view repo = segments[1];
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  if (!matchesNamePattern(segments[0]) || !matchesNamePattern(repo)) return {};

  gitHubRepoRef ref;
  if (segments.size() == 2) {
    // owner and repository only
  } else if (segments.size() >= 4 && segments[2] == "tree") {
    ref.Ref = segments[3];
    for (size_t i = 4; i < segments.size(); ++i) {
      if (i > 4) ref.SubPath += '/';
      ref.SubPath += segments[i];
    }
  } else {
    return {};
  }
  ref.Owner = segments[0];
  ref.Repo = std::string(repo);
  ref.OK = true;
  return ref;
}

std::string joinURLPath(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    // Only the outer slashes of each part go; inner ones stay. "a/", "/" and "/b/c" give "a/b/c".
    const std::string_view p = trimURLSlashes(part);
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Naming.

std::string nameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return "skill";
  std::string base = sourceBaseName(u->Path);
  // The extension is a suffix of the base name, so the subtraction cannot underflow. "SKILL.md"
  // becomes "SKILL", which sanitizeName then lower-cases.
  base.resize(base.size() - sourceExt(base).size());
  return sanitizeName(base);
}

std::string mcpNameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return "mcp";
  std::string host = lowerSourceText(u->Hostname());
  if (host.empty()) return "mcp";
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    const std::string port = u->Port();
    return port.empty() ? "local" : sanitizeName("local-" + port);
  }
  std::string_view rest = host;
  // Each prefix is tried once, in this order, on what the earlier ones left, so several can go:
  // "mcp.api.example.com" becomes "example.com". Reordering the list changes the names derived.
  for (const std::string_view prefix : {"mcp.", "api.", "www.", "mcp-", "mcp_"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  const std::vector<std::string_view> parts = splitSourceText(rest, '.');
  const size_t n = parts.size();
  if (n == 1) return sanitizeName(rest);
  // From here on there are at least three labels, so both indexes below are valid. "a.example.com"
  // gives "example"; "shop.example.co.uk" ends in two characters and gives its third label from
  // the end, also "example".
  if (n == 2) return sanitizeName(parts[0]);
  // A two-character last label is taken as a country ending under a second-level label.
  return sanitizeName(parts.back().size() == 2 ? parts[n - 3] : parts[n - 2]);
}

std::string sanitizeName(std::string_view text) {
  std::string_view s = base::TrimUnicodeSpace(text);
  if (s.starts_with('@')) s.remove_prefix(1);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(s, i, n);
    i += n;
    // Lower-casing comes before the test, so upper-case letters are kept rather than replaced,
    // including the few non-ASCII ones whose lower case is ASCII, such as the Kelvin sign.
    cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    // The "-" made from a slash passes as a safe character and is not merged with its neighbours:
    // "a//b" gives "a--b", while two spaces in "a  b" give a single "-".
    if (cp == '/') cp = '-';
    if (isSafeNameChar(cp)) {
      out += static_cast<char>(cp);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  std::string_view name = trimSafeNameEdges(out, true);
  if (name.empty()) return "mcp";
  // The text is pure ASCII by now, so cutting at 64 bytes splits no character. The cut can land
  // just after a "-", hence the second trim; it cannot empty the name, which starts with a letter
  // or digit.
  if (name.size() > 64) name = trimSafeNameEdges(name.substr(0, 64), false);
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Tidying.

StringMap cleanMap(const StringMap& m) {
  StringMap out;
  for (const auto& [key, value] : m) {
    const std::string_view k = base::TrimUnicodeSpace(key);
    // Keys that differ only in surrounding white space fall together, and the one met later in the
    // iteration replaces the earlier value.
    if (!k.empty()) out[std::string(k)] = value;
  }
  return out;
}

std::string collapseSpaces(std::string_view text) {
  std::string out;
  for (const std::string& word : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::string firstNonEmpty(const std::vector<std::string>& texts) {
  for (const std::string& t : texts) {
    const std::string_view v = base::TrimUnicodeSpace(t);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Request vocabularies.

std::string normalizeKind(std::string_view kind) {
  std::string k = lowerTrimmedSourceText(kind);
  return k == "mcp" || k == "skill" || k == "plugin" ? k : "auto";
}

std::string normalizeMode(std::string_view mode) {
  std::string m = lowerTrimmedSourceText(mode);
  return m == "copy" || m == "link" || m == "register" ? m : "auto";
}

std::string normalizeTransport(std::string_view transport) {
  const std::string t = lowerTrimmedSourceText(transport);
  if (t == "stdio" || t == "sse") return t;
  if (t == "http" || t == "streamable-http") return "http";
  return "auto";
}

normalized normalizeTier(std::string_view tier) {
  const std::string t = lowerTrimmedSourceText(tier);
  // Empty text counts as accepted. Refused text gives the same value "background", so only the
  // accepted flag tells the two apart.
  if (t.empty() || t == "lazy" || t == "background") return {"background", true};
  if (t == "eager") return {"eager", true};
  return {"background", false};
}

normalized normalizeScope(std::string_view scope) {
  std::string s = lowerTrimmedSourceText(scope);
  if (s == "project" || s == "global") return {std::move(s), true};
  return {"", false};
}

}  // namespace kestovan::installsource
