/*
 * Finds credentials with lower-cased substring tests on names and values, and rewrites headers,
 * environment, URLs and command-line arguments without them. ClearAuthConfig and RedactAuthConfig
 * both run scrub, which sends the two maps through scrubMap and the address through scrubURL; a
 * URLAction chooses between dropping and masking. scrubURL takes the address apart with parseURL,
 * filters its query between parseQuery and encodeQuery, and joins it again with URLParts::String.
 * RedactArgs puts each argument into one case and shares the same name tests, but edits a URL
 * holding a "${...}" reference in place. DiagnoseAuth matches failure phrases first, then
 * transport and status, and gets its address from scrubURL.
 */
#include "mcpdiag/auth.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/format.h"
#include "secrets/redact.h"

namespace kestovan::mcpdiag {

namespace {

// Matched as substrings, so "auth" covers "Authorization" and also "author", and "token" covers
// "GITHUB_TOKEN". Entries must be lower case because the text is lower-cased before the search.
constexpr std::array<std::string_view, 8> kCredentialNames = {
    "auth", "token", "secret", "credential", "api_key", "api-key", "apikey", "cookie"};
// Looked for in values, where a bare "token" would hit too much ordinary text. The space in
// "bearer " requires the scheme form, so a value that is just "bearer" does not match.
constexpr std::array<std::string_view, 7> kExplicitMaterial = {
    "access_token", "id_token", "refresh_token", "api_key", "api-key", "apikey", "bearer "};
constexpr std::array<std::string_view, 8> kFailurePhrases = {"401",
                                                             "403",
                                                             "unauthorized",
                                                             "forbidden",
                                                             "invalid token",
                                                             "login required",
                                                             "authentication",
                                                             "not authenticated"};

// The caller lower-cases the text first; the search itself is case-sensitive. N is deduced, so
// lists of different lengths share this code.
template <size_t N>
bool containsAny(std::string_view lower, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before they
// combine two digits.
int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether s holds only valid percent escapes ("%" and two hex digits).
bool validEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more characters: for "%4", i is 0 and i + 2 equals the size, so it is
    // refused before the digits are read.
    if (i + 2 >= s.size()) return false;
    if (unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) return false;
    // Skips the two digits; the loop's own increment then moves past the last of them.
    i += 2;
  }
  return true;
}

bool oneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Letters, digits and -._~ (unreserved) or !$&'()*+,;= (sub-delimiters): allowed unescaped in
// both userinfo and host.
bool unreservedOrSubDelim(unsigned char c) { return isAlnum(c) || oneOf(c, "-._~!$&'()*+,;="); }

// Characters a host may hold unescaped.
bool hostByteAllowed(unsigned char c) {
  // Bytes from 0x80 up pass, so a raw UTF-8 host name is accepted. "%" is admitted here just as a
  // character; validHost checks what follows it.
  return c >= 0x80 || unreservedOrSubDelim(c) || oneOf(c, ":[]<>\"%");
}

bool validHost(std::string_view host) {
  for (size_t i = 0; i < host.size(); ++i) {
    const auto c = static_cast<unsigned char>(host[i]);
    if (!hostByteAllowed(c)) return false;
    if (c == '%') {
      // Escapes in a host name stand only for bytes of non-ASCII characters ("%25" aside).
      if (i + 2 >= host.size() || unhex(host[i + 1]) < 0 || unhex(host[i + 2]) < 0) return false;
      // A first digit below 8 means a byte below 0x80, which is ASCII. "%41" (4 < 8) is refused,
      // "%C3" (12) passes, and "%25" is the one ASCII escape let through.
      if (unhex(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
    }
  }
  return true;
}

bool validPort(std::string_view port) {  // ":" and digits, or nothing
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  // The text includes the colon, so a lone ":" passes with no digits after it. The number's range
  // is not checked.
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    // "@" is accepted because parseURL ends the user information at the last "@", so earlier ones
    // belong to it. Unlike in a host, bytes from 0x80 up must be escaped.
    if (!unreservedOrSubDelim(c) && !oneOf(c, ":%@")) return false;
  }
  return validEscapes(s);
}

// What to do with the credential parameters of a URL.
enum class URLAction { kRemove, kMask };

// The URL with its credential query parameters removed or masked (and, when masking, its user
// information masked). std::nullopt when it is not an HTTP URL or does not parse; the second
// value tells whether anything was touched.
std::optional<std::pair<std::string, bool>> scrubURL(std::string_view url, URLAction action) {
  const std::string trimmed(base::TrimSpace(url));
  // A null result means "not ours to rewrite", which callers must tell apart from a parsed URL
  // with nothing to scrub (flag false).
  if (!isHTTPURL(trimmed)) return std::nullopt;
  auto parts = parseURL(trimmed);
  if (!parts) return std::nullopt;
  bool touched = false;
  if (action == URLAction::kMask && parts->has_userinfo) {
    // String() writes this part raw, so the mask appears unescaped as "[redacted]@". parseURL
    // refuses "[" in user information, so such a result is for display and cannot be parsed again.
    // With kRemove the user information stays, and DiagnoseAuth drops it itself.
    parts->userinfo = std::string(kRedacted);
    touched = true;
  }
  std::vector<std::pair<std::string, std::string>> kept;
  bool query_touched = false;
  // The loop binds to a member of the returned temporary, which keeps the whole QueryPairs alive
  // until the loop ends. The references are non-const so that the strings can be overwritten and
  // moved out.
  for (auto& [key, value] : parseQuery(parts->raw_query).pairs) {
    if (credentialQueryKey(key)) {
      query_touched = true;
      if (action == URLAction::kRemove) continue;
      value = std::string(kRedacted);
    }
    kept.emplace_back(std::move(key), std::move(value));
  }
  // The query is encoded again only after a credential was found, because encodeQuery sorts the
  // keys and normalises escapes: "b=2&api_key=x&a=1" becomes "a=1&b=2". Otherwise the query keeps
  // its order and spelling.
  if (query_touched) {
    parts->raw_query = encodeQuery(kept);
    touched = true;
  }
  return std::make_pair(touched ? parts->String() : trimmed, touched);
}

// For display, an address that is not an HTTP URL: one without a scheme
// ("h.example/mcp?token=x") masked as the same address over HTTP would be; one that does not
// parse masked whole when it reads like a secret ("Bearer x"). The flag tells whether it was.
std::pair<std::string, bool> maskOtherURL(std::string_view url) {
  const std::string trimmed(base::TrimSpace(url));
  if (trimmed.empty()) return {std::string(url), false};
  constexpr std::string_view kAssumed = "http://";
  // The missing scheme is supplied for parsing and cut off again afterwards:
  // "h.example/mcp?token=abc&b=1" comes back as "h.example/mcp?b=1&token=%5Bredacted%5D". Text
  // with a space, such as "Bearer abc at host", fails to parse and goes on to the whole-text test
  // below.
  if (trimmed.find("://") == std::string::npos) {
    auto scrubbed = scrubURL(std::string(kAssumed) + trimmed, URLAction::kMask);
    if (scrubbed && scrubbed->first.starts_with(kAssumed)) {
      // An untouched address is returned from the argument, not from the trimmed copy, so its
      // surrounding blanks survive.
      if (!scrubbed->second) return {std::string(url), false};
      return {scrubbed->first.substr(kAssumed.size()), true};
    }
  } else if (parseURL(trimmed)) {
    return {std::string(url), false};
  }
  if (containsExplicitAuthMaterial(trimmed)) return {std::string(kRedacted), true};
  return {std::string(url), false};
}

// The map without (or with masked) credential entries; the flag tells whether one was found.
std::pair<StringMap, bool> scrubMap(const StringMap& m, URLAction action) {
  StringMap out;
  bool touched = false;
  for (const auto& [name, value] : m) {
    // Either test is enough: "OPTS" with the value "--header=Bearer abc" goes by its value, and
    // "Authorization" goes by its name even when the value is blank. A "${...}" reference under an
    // ordinary name stays.
    if (credentialLikeName(name) || containsExplicitAuthMaterial(value)) {
      touched = true;
      if (action == URLAction::kMask) out.emplace(name, kRedacted);
      continue;
    }
    out.emplace(name, value);
  }
  return {std::move(out), touched};
}

ClearedAuth scrub(const StringMap& headers, const StringMap& env, std::string_view url,
                  URLAction action) {
  ClearedAuth out;
  bool h_changed = false, e_changed = false;
  std::tie(out.headers, h_changed) = scrubMap(headers, action);
  std::tie(out.env, e_changed) = scrubMap(env, action);
  // Starts from the address exactly as passed, so each path that changes nothing gives back the
  // same text, blanks included.
  out.url = std::string(url);
  bool u_changed = false;
  // The variable declared in this condition is also in scope in the else branch, which uses it to
  // tell "not parsed" (null) from "parsed but untouched" (flag false). The latter leaves the
  // address alone.
  if (auto scrubbed = scrubURL(url, action); scrubbed && scrubbed->second) {
    out.url = std::move(scrubbed->first);
    u_changed = true;
  } else if (action == URLAction::kMask && !scrubbed) {
    std::tie(out.url, u_changed) = maskOtherURL(url);
  }
  out.changed = h_changed || e_changed || u_changed;
  return out;
}

}  // namespace

namespace {

// Looks just for the opening "${"; whether it is closed matters later, in maskKeepingReferences.
bool holdsReference(std::string_view value) { return value.find("${") != std::string_view::npos; }

// The name part of a flag or key: leading dashes dropped.
std::string_view argKeyName(std::string_view key) {
  while (!key.empty() && key.front() == '-') key.remove_prefix(1);
  return key;
}

// A key of "KEY=VALUE": letters, digits, "_", "-" and "." only.
bool plainArgKey(std::string_view key) {
  // The strict alphabet keeps free text and URLs from being read as named values: in "Cookie: a=b"
  // the part before "=" is "Cookie: a", which has a colon and a space and is therefore no key.
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A lone "-" is not a flag, so after a credential flag it counts as the value and is masked.
bool isFlagArg(std::string_view arg) { return arg.size() > 1 && arg.front() == '-'; }

}  // namespace

namespace {

bool hasLetterOrDigit(std::string_view s) {
  for (unsigned char c : s) {
    // Bytes from 0x80 up count as letters so that non-ASCII text is masked too. Pure punctuation
    // is not, which keeps the ":" in "${A}:${B}".
    if (isAlnum(c) || c >= 0x80) return true;
  }
  return false;
}

// The value with every literal run that holds a letter or digit replaced by mask and its "${...}"
// references kept: the reference names a secret, the text around it may be one. A leading
// authentication scheme word ("Bearer ", "Basic ") stays too.
std::string maskKeepingReferences(std::string_view value, std::string_view mask) {
  std::string out;
  // The scheme word is compared in lower case but copied as written. It is looked for before the
  // first space, so the caller must pass the value without leading spaces.
  if (const size_t space = value.find(' '); space != std::string_view::npos) {
    const std::string scheme = base::ToLowerASCII(value.substr(0, space));
    if (scheme == "bearer" || scheme == "basic" || scheme == "token" || scheme == "digest") {
      out.append(value.substr(0, space + 1));
      value.remove_prefix(space + 1);
    }
  }
  while (!value.empty()) {
    // For "sk-${X}-live" the first round finds ref 3 and close 6, masks "sk-" and copies "${X}";
    // the second finds no reference and masks "-live". The result is mask, "${X}", mask.
    const size_t ref = value.find("${");
    const size_t close = ref == std::string_view::npos ? ref : value.find('}', ref);
    // A "${" without a closing "}" is no reference, so all the remaining text is one literal:
    // "${T}${abc" keeps "${T}" and masks "${abc".
    const size_t literalEnd = close == std::string_view::npos ? value.size() : ref;
    const std::string_view literal = value.substr(0, literalEnd);
    if (hasLetterOrDigit(literal)) {
      out.append(mask);
    } else {
      out.append(literal);
    }
    // Reaching the end here means no complete reference was found. With one, literalEnd is ref,
    // which is below the size, so ref and close are valid in the lines that follow.
    if (literalEnd == value.size()) break;
    out.append(value.substr(ref, close + 1 - ref));
    value.remove_prefix(close + 1);
  }
  return out;
}

// A credential value for display: masked whole, or around its references when it holds any.
std::string maskArgValue(std::string_view value) {
  // Without a reference the scheme word goes as well: "Basic abc" becomes just the mask, while
  // "Bearer abc${T}" becomes "Bearer ", the mask and "${T}".
  if (!holdsReference(value)) return std::string(kRedactedArg);
  return maskKeepingReferences(value, kRedactedArg);
}

// An HTTP(S) URL holding a "${...}" reference, scrubbed in place: its user information and the
// values of its credential query parameters masked around their references, everything else as
// written (a reference would not survive parsing and encoding the URL again).
std::string maskURLKeepingReferences(std::string_view url) {
  std::string out;
  const size_t authority = url.find("://");
  if (authority == std::string_view::npos) return std::string(url);
  const size_t start = authority + 3;
  // The authority ends at the first "/", "?" or "#". find_first_of gives npos when there is none,
  // and min turns that into the end of the text.
  const size_t pathAt = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view host = url.substr(start, pathAt - start);
  out.append(url.substr(0, start));
  // Splits at the last "@", as parseURL does, so an "@" inside a password stays on the masked
  // side.
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) {
    out += maskKeepingReferences(host.substr(0, at), kRedacted);
    out.append(host.substr(at));
  } else {
    out.append(host);
  }
  std::string_view rest = url.substr(pathAt);
  const size_t query = rest.find('?');
  if (query == std::string_view::npos) return out.append(rest);
  out.append(rest.substr(0, query + 1));
  rest.remove_prefix(query + 1);
  const size_t hash = std::min(rest.find('#'), rest.size());
  // Escaped, so that a masked parameter looks the same ("%5Bredacted%5D") as one that went through
  // encodeQuery.
  const std::string mask = queryEscape(kRedacted);
  std::string_view params = rest.substr(0, hash);
  bool first = true;
  // Walks the raw pairs and puts each back in its place, without sorting:
  // "page=${P}&api_key=k${K}" becomes "page=${P}&api_key=%5Bredacted%5D${K}". Encoding would have
  // turned "${P}" into "%24%7BP%7D".
  while (true) {
    const size_t amp = params.find('&');
    const std::string_view pair = params.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && credentialQueryKey(pair.substr(0, eq)) &&
        !blank(pair.substr(eq + 1))) {
      out.append(pair.substr(0, eq + 1));
      out += maskKeepingReferences(pair.substr(eq + 1), mask);
    } else {
      out.append(pair);
    }
    // The last pair has no "&" after it. The test comes after the pair was written, so an empty
    // query makes one harmless round and ends.
    if (amp == std::string_view::npos) break;
    params.remove_prefix(amp + 1);
  }
  return out.append(rest.substr(hash));
}

// "NAME=value" (separator '=') or a header line "Name: value" (separator ':') whose name is
// credential-like, with its value masked; std::nullopt for any other argument.
std::optional<std::string> maskNamedValue(std::string_view arg, char separator) {
  const size_t at = arg.find(separator);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view key = argKeyName(arg.substr(0, at));
  if (!plainArgKey(key) || !credentialLikeName(key)) return std::nullopt;
  std::string_view value = arg.substr(at + 1);
  // Must come before the search for the first non-space: a value that is not blank has one, so
  // lead cannot be npos below.
  if (blank(value)) return std::string(arg);
  const size_t lead = value.find_first_not_of(' ');
  // In "Authorization: Bearer ${T}" the colon is at 13 and lead is 1, so the first 15 characters
  // are kept and the value starts at "Bearer". Left in place, the leading space would hide the
  // scheme word from maskKeepingReferences.
  return std::string(arg.substr(0, at + 1 + lead)) + maskArgValue(value.substr(lead));
}

}  // namespace

// The first matching case wins, so the order of the branches carries meaning. The output has one
// entry for each argument, in the same order.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  bool afterSensitiveFlag = false;
  for (const std::string& arg : args) {
    // The flag is read and then cleared in every round, so it reaches just the next argument. A
    // blank one uses it up, and a next argument that is itself a flag is handled on its own.
    const bool valueOfFlag = afterSensitiveFlag && !isFlagArg(arg);
    afterSensitiveFlag = false;
    if (blank(arg)) {
      out.push_back(arg);
    } else if (valueOfFlag) {
      out.push_back(maskArgValue(arg));
    } else if (isHTTPURL(arg)) {
      out.push_back(holdsReference(arg) ? maskURLKeepingReferences(arg)
                                        : RedactAuthConfig({}, {}, arg).url);
    } else if (std::optional<std::string> masked = maskNamedValue(arg, '=')) {
      out.push_back(std::move(*masked));
    } else if (std::optional<std::string> header = maskNamedValue(arg, ':')) {
      // A header whose value holds "=" still gets here: "Cookie: a=b" has no plain key before its
      // "=", so the first attempt returns nothing.
      out.push_back(std::move(*header));
    } else if (arg.find('=') == std::string::npos && isFlagArg(arg) &&
               credentialLikeName(argKeyName(arg))) {
      // Set just for a flag without "=". "--token=abc" was masked above, and "--auth=" comes back
      // from maskNamedValue unchanged, so neither affects the next argument.
      afterSensitiveFlag = true;
      out.push_back(arg);
    } else if (containsExplicitAuthMaterial(arg)) {
      out.push_back(maskArgValue(arg));
    } else {
      out.push_back(secrets::RedactCredentials(arg));
    }
  }
  return out;
}

bool credentialLikeName(std::string_view name) {
  return containsAny(base::ToLowerASCII(base::TrimSpace(name)), kCredentialNames);
}

bool containsExplicitAuthMaterial(std::string_view value) {
  // The value is not trimmed, because the trailing space in "bearer " is part of the match.
  return containsAny(base::ToLowerASCII(value), kExplicitMaterial);
}

bool containsAuthMaterial(std::string_view value) {
  // Counts any "${" as well, which the removal code does not: scrubMap uses the explicit test
  // alone.
  return value.find("${") != std::string_view::npos || containsExplicitAuthMaterial(value);
}

bool credentialQueryKey(std::string_view key) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(key));
  // "key" must match in full, since as a substring it would also take "monkey". It is left out of
  // credentialLikeName, so a header or variable called "key" is not affected.
  return lower == "key" || containsAny(lower, kCredentialNames);
}

bool isHTTPURL(std::string_view url) {
  const std::string lower = base::ToLowerASCII(base::TrimSpace(url));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [name, value] : headers) {
    if (blank(name) || blank(value)) continue;
    // A reference in a header with an ordinary name does not count, while in the environment loop
    // below it does. PATH="${HOME}/bin" therefore gives true, even though ClearAuthConfig would
    // keep that entry.
    if (credentialLikeName(name) || containsExplicitAuthMaterial(value)) return true;
  }
  if (containsAuthMaterial(url)) return true;
  for (const auto& [name, value] : env) {
    if (blank(value)) continue;
    if (credentialLikeName(name) || containsAuthMaterial(value)) return true;
  }
  return false;
}

bool IsAuthFailure(std::string_view text) {
  return containsAny(base::ToLowerASCII(text), kFailurePhrases);
}

bool IsRemoteTransport(std::string_view transport) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(transport));
  return t == "sse" || t == "http" || t == "streamable-http";
}

AuthDiagnosis DiagnoseAuth(std::string_view transport, std::string_view status,
                           std::string_view last_error, std::string_view url,
                           bool has_auth_config) {
  // The URL is shown to the user and opened in a browser: never with credentials in it.
  auto safeURL = [&]() -> std::string {
    auto scrubbed = scrubURL(url, URLAction::kRemove);
    if (!scrubbed) return "";
    auto parts = parseURL(scrubbed->first);
    if (!parts) return "";
    parts->has_userinfo = false;
    parts->userinfo.clear();
    return parts->String();
  };
  const bool remote_http = IsRemoteTransport(transport) && isHTTPURL(url);
  // Comes first because configured credentials can be refused too: "Forbidden" gives kAuthRequired
  // even when has_auth_config is true. For a local transport the state is the same but the address
  // is empty.
  if (IsAuthFailure(last_error)) {
    return {std::string(kAuthRequired), remote_http ? safeURL() : std::string()};
  }
  // Any other error text rules out kAuthPossible: after "connection refused" nothing points to
  // missing credentials.
  if (has_auth_config || !remote_http || !blank(last_error)) return {std::string(kAuthNone), ""};
  const std::string s = base::ToLowerASCII(base::TrimSpace(status));
  if (s == "deferred" || s == "disabled" || s == "initializing") {
    return {std::string(kAuthPossible), safeURL()};
  }
  return {std::string(kAuthNone), ""};
}

ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  return scrub(headers, env, url, URLAction::kRemove);
}

ClearedAuth RedactAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  return scrub(headers, env, url, URLAction::kMask);
}

// ---------------------------------------------------------------------------------------------
// URLs.

std::string URLParts::String() const {
  std::string out = scheme;
  out += ':';
  if (has_authority) {
    out += "//";
    if (has_userinfo) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  out += path;
  if (force_query || !raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  if (has_fragment) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::optional<URLParts> parseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  // The fragment is cut off first, because it may hold "?", "/" or "@", which would mislead the
  // searches below.
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(text.substr(hash + 1));
    u.has_fragment = true;
    if (!validEscapes(u.fragment)) return std::nullopt;
    text = text.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-", ".", up to ":".
  size_t colon = 0;
  for (; colon < text.size(); ++colon) {
    const auto c = static_cast<unsigned char>(text[colon]);
    if (c == ':') break;
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    // The colon > 0 condition forbids a digit or sign as the first character of the scheme.
    if (colon > 0 && (isAlnum(c) || c == '+' || c == '-' || c == '.')) continue;
    return std::nullopt;
  }
  if (colon == 0 || colon == text.size()) return std::nullopt;
  u.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    u.force_query = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    u.has_authority = true;
    std::string_view authority = rest;
    rest = {};
    if (const size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      if (!validUserinfo(u.userinfo)) return std::nullopt;
      authority = authority.substr(at + 1);
    }
    u.host = std::string(authority);
    if (authority.starts_with('[')) {
      // The colons inside an address such as "[::1]:80" are not port separators, so the port is
      // what follows the closing bracket.
      const size_t close = authority.rfind(']');
      if (close == std::string_view::npos || !validPort(authority.substr(close + 1))) {
        return std::nullopt;
      }
    } else if (const size_t pc = authority.rfind(':'); pc != std::string_view::npos) {
      if (!validPort(authority.substr(pc))) return std::nullopt;
    }
    if (!validHost(authority)) return std::nullopt;
  }
  // The query's escapes are not checked here; parseQuery leaves out the pairs it cannot decode. A
  // bad escape in the path refuses the whole URL.
  if (!validEscapes(rest)) return std::nullopt;
  u.path = std::string(rest);
  return u;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The unsigned type matters: c >> 4 indexes kHex, and a negative char would give an index
  // outside it. "/" is 0x2F, so it becomes "%2F".
  for (unsigned char c : s) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2f" gives 2 * 16 + 15 = 47, which is "/". The output is not scanned again, so "%2B"
      // yields a literal "+" and not a space.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const std::string* QueryPairs::first(std::string_view key) const {
  for (const auto& [k, v] : pairs) {
    // The pointer refers into pairs, so it holds just as long as this object lives and its pairs
    // are not changed. Keys are compared with their letter case.
    if (k == key) return &v;
  }
  return nullptr;
}

QueryPairs parseQuery(std::string_view query) {
  QueryPairs out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Advances before the pair is examined, so that the continue statements below cannot repeat
    // the same pair.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos) {
      out.ok = false;
      continue;
    }
    const size_t eq = pair.find('=');
    // Splits at the first "=", so "k=1=2" has the value "1=2". Without one, eq is npos and the
    // whole pair becomes the key.
    auto key = queryUnescape(pair.substr(0, eq));
    auto value = queryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (!key || !value) {
      out.ok = false;
      continue;
    }
    out.pairs.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(pairs.size());
  for (const auto& p : pairs) sorted.push_back(&p);
  // Stability keeps repeated keys in their given order: "b=2&a=1&b=1" becomes "a=1&b=2&b=1".
  // Pointers are sorted to avoid copying the strings, so pairs must not change meanwhile.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out;
  for (const auto* p : sorted) {
    // Each pair writes at least "=", so an empty output can only mean the first one, even when
    // that pair has an empty key and value.
    if (!out.empty()) out += '&';
    out += queryEscape(p->first);
    out += '=';
    out += queryEscape(p->second);
  }
  return out;
}

}  // namespace kestovan::mcpdiag
