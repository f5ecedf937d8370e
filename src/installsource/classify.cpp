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

enum class encoding { path, pathSegment, host, zone, userPassword, fragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, encoding mode) {
  if (isAlnum(c)) return false;
  if (mode == encoding::host || mode == encoding::zone) {
    switch (c) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '[':
      case ']':
      case '<':
      case '>':
      case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case encoding::pathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case encoding::path:
          return c == '?';
        case encoding::userPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case encoding::fragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == encoding::fragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Decodes "%XX" escapes, refusing malformed ones and, in hosts, characters a host cannot hold.
std::optional<std::string> unescape(std::string_view s, encoding mode) {
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return std::nullopt;
      const std::string_view esc = s.substr(i, 3);
      if (mode == encoding::host && unhex(s[i + 1]) < 8 && esc != "%25") return std::nullopt;
      if (mode == encoding::zone) {
        const auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (esc != "%25" && v != ' ' && shouldEscape(v, encoding::host)) return std::nullopt;
      }
      i += 3;
      continue;
    }
    if ((mode == encoding::host || mode == encoding::zone) && c < 0x80 && shouldEscape(c, mode)) {
      return std::nullopt;
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      out += static_cast<char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      i += 3;
    } else {
      out += s[i++];
    }
  }
  return out;
}

std::string escape(std::string_view s, encoding mode) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

bool validEncoded(std::string_view s, encoding mode) {
  for (const char ch : s) {
    switch (ch) {
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case ':':
      case '@':
      case '[':
      case ']':
      case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Parsing.

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (const char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (isAlnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;  // non-ASCII included
    }
  }
  return true;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    // An IPv6 zone ("%25" then the zone) has escaping rules of its own.
    const size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = unescape(host.substr(0, zone), encoding::host);
      auto h2 = unescape(host.substr(zone, close - zone), encoding::zone);
      auto h3 = unescape(host.substr(close), encoding::host);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, encoding::host);
}

bool parseAuthority(std::string_view authority, parsedURL& u) {
  const size_t at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.Host = std::move(*host);
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) return false;
  u.HasUser = true;
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon), encoding::userPassword);
  if (!user) return false;
  u.Username = std::move(*user);
  if (colon != std::string_view::npos) {
    auto password = unescape(userinfo.substr(colon + 1), encoding::userPassword);
    if (!password) return false;
    u.Password = std::move(*password);
    u.HasPassword = true;
  }
  return true;
}

// The scheme before the first ":", when the text starts with one; false for a leading ":".
bool splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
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

bool parseWithoutFragment(std::string_view raw, parsedURL& u) {
  for (const char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (raw == "*") {
    u.Path = "*";
    return true;
  }
  std::string_view rest;
  if (!splitScheme(raw, u.Scheme, rest)) return false;

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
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
    if (!parseAuthority(authority, u)) return false;
  }

  auto path = unescape(rest, encoding::path);
  if (!path) return false;
  u.Path = std::move(*path);
  if (escape(u.Path, encoding::path) != rest) u.RawPath = std::string(rest);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Text helpers.

// Lower case rune by rune (Unicode simple case mapping), for texts compared with ASCII words.
std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t cp = base::DecodeRune(s, i, n);
    base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
  return out;
}

std::string lowerTrimmed(std::string_view s) { return lowerText(base::TrimUnicodeSpace(s)); }

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return base::ToLowerASCII(a) == base::ToLowerASCII(b);
}

bool isSep(char c) { return c == '/' || c == '\\'; }

bool isSafeNameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

std::string_view trimNameEdges(std::string_view s, bool leading) {
  const auto edge = [](char c) { return c == '.' || c == '_' || c == '-'; };
  while (leading && !s.empty() && edge(s.front())) s.remove_prefix(1);
  while (!s.empty() && edge(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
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

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// URLs.

std::optional<parsedURL> parseURL(std::string_view text) {
  const size_t hash = text.find('#');
  parsedURL u;
  if (!parseWithoutFragment(text.substr(0, hash), u)) return std::nullopt;
  if (hash == std::string_view::npos) return u;
  const std::string_view frag = text.substr(hash + 1);
  auto decoded = unescape(frag, encoding::fragment);
  if (!decoded) return std::nullopt;
  u.Fragment = std::move(*decoded);
  if (escape(u.Fragment, encoding::fragment) != frag) u.RawFragment = std::string(frag);
  return u;
}

std::optional<std::string> pathUnescape(std::string_view s) {
  return unescape(s, encoding::pathSegment);
}

std::string parsedURL::Hostname() const {
  std::string_view host = Host;
  if (const size_t colon = host.rfind(':');
      colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
    host = host.substr(0, colon);
  }
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  return std::string(host);
}

std::string parsedURL::Port() const {
  const std::string_view host = Host;
  const size_t colon = host.rfind(':');
  if (colon == std::string_view::npos || !validOptionalPort(host.substr(colon))) return "";
  return std::string(host.substr(colon + 1));
}

std::string parsedURL::EscapedPath() const {
  if (!RawPath.empty() && validEncoded(RawPath, encoding::path)) {
    if (auto p = unescape(RawPath, encoding::path); p && *p == Path) return RawPath;
  }
  if (Path == "*") return "*";
  return escape(Path, encoding::path);
}

std::string sourceBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && isSep(path.back())) path.remove_suffix(1);
  if (path.size() == 1 && isSep(path[0])) return std::string(path);
  size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  return std::string(path.substr(i));
}

std::string sourceExt(std::string_view path) {
  for (size_t i = path.size(); i > 0 && !isSep(path[i - 1]); --i) {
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
  return u && equalFoldASCII(sourceExt(u->Path), ".md");
}

bool looksLikeMCPJSONURL(std::string_view text) {
  auto u = parseURL(text);
  return u && equalFoldASCII(sourceBaseName(u->Path), ".mcp.json");
}

bool looksLikeRemoteMCPEndpoint(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return false;
  const std::string host = lowerText(u->Hostname());
  if (host.starts_with("mcp.") || host.starts_with("mcp-") ||
      host.find(".mcp.") != std::string::npos || host.find("-mcp.") != std::string::npos) {
    return true;
  }
  const std::string path = lowerText(u->Path);
  return path.find("mcp") != std::string::npos || path.find("sse") != std::string::npos;
}

std::string rawGitHubBlobURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u || !equalFoldASCII(u->Hostname(), gitHubWebHost)) return std::string(text);
  const std::vector<std::string_view> parts = splitOn(trimSlashes(u->Path), '/');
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
  const std::vector<std::string_view> parts = splitOn(text, '/');
  return parts.size() == 2 && matchesNamePattern(parts[0].substr(1)) &&
         matchesNamePattern(parts[1]);
}

bool isExecutable(std::string_view path, const struct stat& info) {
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
      !equalFoldASCII(u->Hostname(), gitHubWebHost)) {
    return {};
  }
  // A stray "?" or "#" counts as a query or fragment even with nothing after it.
  if (u->HasUser || !u->Port().empty() || !u->RawQuery.empty() || u->ForceQuery ||
      text.find('#') != std::string_view::npos || hasUnsafeGitHubSourceCharacters(text)) {
    return {};
  }
  std::string_view path;
  const std::string escaped = u->EscapedPath();
  path = escaped;
  if (!path.starts_with('/')) return {};
  path.remove_prefix(1);
  if (path.find("//") != std::string_view::npos) return {};
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.empty()) return {};

  std::vector<std::string> segments;
  for (const std::string_view raw : splitOn(path, '/')) {
    auto seg = pathUnescape(raw);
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
    const std::string_view p = trimSlashes(part);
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
  base.resize(base.size() - sourceExt(base).size());
  return sanitizeName(base);
}

std::string mcpNameFromURL(std::string_view text) {
  auto u = parseURL(text);
  if (!u) return "mcp";
  std::string host = lowerText(u->Hostname());
  if (host.empty()) return "mcp";
  if (host == "localhost" || host == "127.0.0.1" || host == "::1") {
    const std::string port = u->Port();
    return port.empty() ? "local" : sanitizeName("local-" + port);
  }
  std::string_view rest = host;
  for (const std::string_view prefix : {"mcp.", "api.", "www.", "mcp-", "mcp_"}) {
    if (rest.starts_with(prefix)) rest.remove_prefix(prefix.size());
  }
  const std::vector<std::string_view> parts = splitOn(rest, '.');
  const size_t n = parts.size();
  if (n == 1) return sanitizeName(rest);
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
    cp = static_cast<char32_t>(u_tolower(static_cast<UChar32>(cp)));
    if (cp == '/') cp = '-';
    if (isSafeNameChar(cp)) {
      out += static_cast<char>(cp);
    } else if (out.empty() || out.back() != '-') {
      out += '-';
    }
  }
  std::string_view name = trimNameEdges(out, true);
  if (name.empty()) return "mcp";
  if (name.size() > 64) name = trimNameEdges(name.substr(0, 64), false);
  return std::string(name);
}

// ---------------------------------------------------------------------------------------------
// Tidying.

StringMap cleanMap(const StringMap& m) {
  StringMap out;
  for (const auto& [key, value] : m) {
    const std::string_view k = base::TrimUnicodeSpace(key);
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
  std::string k = lowerTrimmed(kind);
  return k == "mcp" || k == "skill" || k == "plugin" ? k : "auto";
}

std::string normalizeMode(std::string_view mode) {
  std::string m = lowerTrimmed(mode);
  return m == "copy" || m == "link" || m == "register" ? m : "auto";
}

std::string normalizeTransport(std::string_view transport) {
  const std::string t = lowerTrimmed(transport);
  if (t == "stdio" || t == "sse") return t;
  if (t == "http" || t == "streamable-http") return "http";
  return "auto";
}

normalized normalizeTier(std::string_view tier) {
  const std::string t = lowerTrimmed(tier);
  if (t.empty() || t == "lazy" || t == "background") return {"background", true};
  if (t == "eager") return {"eager", true};
  return {"background", false};
}

normalized normalizeScope(std::string_view scope) {
  std::string s = lowerTrimmed(scope);
  if (s == "project" || s == "global") return {std::move(s), true};
  return {"", false};
}

}  // namespace kestovan::installsource
