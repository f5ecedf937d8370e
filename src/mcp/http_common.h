// What the two HTTP transports of the MCP client share: the HTTP client they send through (proxy
// from the standard proxy variables, no overall limit, no redirects followed by the client itself),
// the origin test and the redirect following confined to the first request's origin, URL
// references resolved against a base, and header names in their canonical form.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "netclient/http.h"

namespace kestovan::mcp {

// Whether both URLs parse with a scheme and have the same scheme (ignoring case), the same host
// name without port (ignoring case) and the same port; an absent port counts as "80" for http and
// "443" for https, as empty for other schemes. Ports compare exactly.
bool sameHTTPOrigin(std::string_view a, std::string_view b);

// ref resolved against the absolute URL base (an absolute ref stands as it is).
base::Result<std::string> resolveHTTPURL(std::string_view base, std::string_view ref);

// The HTTP client of one MCP HTTP connection: the libcurl transport with the proxy chosen from
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY on every transfer, no overall time limit (the call's
// context bounds each exchange) and no redirect following of its own (doSameOrigin follows).
netclient::HTTPClient newMCPHTTPClient();

// Sends req through client (which must not follow redirects itself) and follows redirects (301,
// 302, 303, 307, 308 with a Location) only while their target has the same origin as req.url:
// 301-303 turn the request into a GET without body (HEAD stays HEAD), 307 and 308 send it again
// with its body. A redirect to another origin is handed back as the response (body unread). Errors
// are those of HTTPClient::Do ("Post \"<url>\": <cause>"), or "stopped after 10 redirects".
base::Result<netclient::Response> doSameOrigin(const netclient::HTTPClient& client,
                                               const base::Context& ctx, netclient::Request req);

// A header name in canonical form: the first letter and each letter after "-" upper case, the
// rest lower case. A name holding a byte that is not allowed in header names stays as it is.
std::string canonicalHeaderKey(std::string_view name);

// Sets each entry of headers on h under its canonical name, replacing a field of that name.
void setSpecHeaders(netclient::Header& h, const std::map<std::string, std::string>& headers);

}  // namespace kestovan::mcp
