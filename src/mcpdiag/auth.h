// Credentials in MCP server declarations: whether a declaration carries any, whether a server
// looks as if it needs (new) authorisation, and removal of the credential entries from the three
// places that can hold them (headers, environment, URL query).
//
// Everything here is a pure function of its arguments: no file, no network, no state, no logging.
// Values recognised as credentials are never put into a result meant for display: the
// authorisation URL of DiagnoseAuth is stripped of credential parameters and user information,
// and RedactAuthConfig masks what ClearAuthConfig would remove.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestovan::mcpdiag {

using StringMap = std::map<std::string, std::string>;

// Authentication states of a listed server.
inline constexpr std::string_view kAuthRequired = "required";  // last error reads like one
inline constexpr std::string_view kAuthPossible = "possible";  // remote, no credentials, not yet up
inline constexpr std::string_view kAuthNone = "none";

// The mask RedactAuthConfig puts in place of a credential value.
inline constexpr std::string_view kRedacted = "[redacted]";

// Whether the declaration carries credentials: a header with a non-blank name and value whose
// name is credential-like or whose value holds explicit credential material; a URL holding
// credential material ("${" or explicit material); an environment entry with a non-blank value
// whose name is credential-like or whose value holds credential material.
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

struct AuthDiagnosis {
  std::string state;  // kAuthRequired, kAuthPossible or kAuthNone
  // Where to authorise: the declared URL trimmed, without credential query parameters and user
  // information; empty when there is none (or the URL cannot be parsed).
  std::string url;

  bool operator==(const AuthDiagnosis&) const = default;
};

// Classifies a server from its declared transport, its status in the manager's list, its last
// error and whether credentials are configured (HasAuthConfig).
AuthDiagnosis DiagnoseAuth(std::string_view transport, std::string_view status,
                           std::string_view last_error, std::string_view url, bool has_auth_config);

// Whether the text reads like an authentication failure ("401", "unauthorized", ...).
bool IsAuthFailure(std::string_view text);

// "sse", "http" or "streamable-http" (trimmed, any letter case).
bool IsRemoteTransport(std::string_view transport);

struct ClearedAuth {
  StringMap headers;  // empty when nothing is left
  StringMap env;
  std::string url;
  bool changed = false;  // something was removed

  bool operator==(const ClearedAuth&) const = default;
};

// The declaration's headers, environment and URL with every credential entry removed. A header
// or variable goes when its name is credential-like or its value holds explicit credential
// material (a "${" reference alone keeps it); URL query parameters with credential-like keys
// (and the key "key") go, the rest of the query is encoded again in standard form. A URL that is
// not HTTP(S), does not parse or has no such parameter is returned exactly as passed.
ClearedAuth ClearAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

// For display: the same entries ClearAuthConfig removes keep their names but have their values
// replaced by kRedacted (a URL's credential parameters and password likewise); `changed` tells
// whether anything was masked.
ClearedAuth RedactAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

// The mask RedactArgs puts in place of a sensitive command-line argument.
inline constexpr std::string_view kRedactedArg = "<redacted>";

// For display: a server's command-line arguments with the sensitive ones masked by kRedactedArg.
// An argument holding explicit credential material is masked whole; "KEY=VALUE", "--flag=value"
// and a header line "Name: value" with a credential-like name keep "KEY=" ("Name: ") and mask the
// value; the argument after a credential-like flag ("--token", "-api-key") is masked unless it is
// itself a flag; a URL has its credential parameters and user information masked. A "${...}"
// reference stays as written (it names the secret, it is not one) while the literal text around
// it in such a value is masked; a blank value stays. Every other argument goes through
// secrets::RedactCredentials.
std::vector<std::string> RedactArgs(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

bool credentialLikeName(std::string_view name);
bool containsExplicitAuthMaterial(std::string_view value);
bool containsAuthMaterial(std::string_view value);
bool credentialQueryKey(std::string_view key);
bool isHTTPURL(std::string_view url);

// The parts of an absolute URL as written (only the scheme, the authority and the query are
// looked into). std::nullopt when the text does not parse as a URL.
struct URLParts {
  std::string scheme;
  bool has_authority = false;
  std::string userinfo;  // raw, without "@"
  bool has_userinfo = false;
  std::string host;  // raw, with the port
  std::string path;
  std::string raw_query;
  bool force_query = false;  // a lone "?" at the end
  std::string fragment;      // raw, without "#"
  bool has_fragment = false;

  std::string String() const;
};
std::optional<URLParts> parseURL(std::string_view text);

// Standard form encoding of one query component (space as "+", unreserved bytes kept, the rest
// percent-escaped in upper case) and its inverse (std::nullopt on a bad escape).
std::string queryEscape(std::string_view s);
std::optional<std::string> queryUnescape(std::string_view s);

// The pairs of a raw query (or of a form body), unescaped, in their order.
struct QueryPairs {
  std::vector<std::pair<std::string, std::string>> pairs;
  // False when a pair was left out: one holding ";" or a bad escape. Empty pairs ("a=1&&b=2")
  // are skipped without that.
  bool ok = true;

  // The first value of the key, or nullptr.
  const std::string* first(std::string_view key) const;
};
// A pair without "=" is a key with an empty value.
QueryPairs parseQuery(std::string_view query);
// The standard form encoding of the pairs: keys in sorted order, the values of one key in the
// order given, every component through queryEscape.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace kestovan::mcpdiag
