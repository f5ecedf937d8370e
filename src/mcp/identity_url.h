// The identity form of an MCP server's address: what launch identities and schema cache keys hold
// of a URL, so that spelling differences that do not change the endpoint (letter case of scheme
// and host, a default port, a fragment) do not change the identity, and credentials in the user
// information or the query never enter it.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::mcp {

// The trimmed text when it does not parse as a URL with scheme and host; otherwise the URL with
// scheme and host lower-cased, a default port (80 for http, 443 for https) and the fragment
// dropped, user information replaced by "__redacted__" (user and, when present, password), and
// the query re-encoded with keys ascending, the values of credential keys replaced by
// "__redacted__" and the values of other keys sorted.
std::string normalizeIdentityURL(std::string_view url);

// The form written by earlier versions: the same without touching user information and query.
// Only used to find schema cache files written under the older key.
std::string legacyNormalizeIdentityURL(std::string_view url);

// Whether a query key names a credential: trimmed, lower-cased and without "-" and "_", one of
// auth, authorization, bearer, credential(s), sig, key, accesskey, secretkey, privatekey, authkey,
// appkey, clientkey, subscriptionkey, sharedkey, or ending in token, secret, password, passwd,
// apikey or signature.
bool credentialURLQueryKey(std::string_view key);

}  // namespace kestovan::mcp
