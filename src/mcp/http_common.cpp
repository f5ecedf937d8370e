/*
 * Sends HTTP requests for the MCP transports and follows redirects by hand, so that a request
 * moves on only to URLs of the origin it was first addressed to. doSameOrigin loops: it sends
 * through a client, resolves the Location against the URL just requested with resolveHTTPURL, and
 * lets sameHTTPOrigin compare the result with the first URL. The loop needs a client that hands
 * redirects back, which newMCPHTTPClient builds with a redirect limit of 0.
 */
#include "mcp/http_common.h"

#include <curl/curl.h>

#include "base/format.h"
#include "netclient/curl_api.h"
#include "netclient/netclient.h"
#include "netclient/url.h"
#include "provider/client_support.h"

namespace kestovan::mcp {

namespace http_common_detail {

constexpr int kMaxRedirects = 10;

bool isRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string defaultPort(std::string_view lower_scheme) {
  if (lower_scheme == "http") return "80";
  if (lower_scheme == "https") return "443";
  return "";
}

// Bytes allowed in a header name (RFC 7230 token characters).
bool isTokenByte(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// "POST" as "Post": how HTTPClient errors name the operation.
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  return base::ToUpperASCII(method.substr(0, 1)) + base::ToLowerASCII(method.substr(1));
}

}  // namespace http_common_detail

bool sameHTTPOrigin(std::string_view a, std::string_view b) {
  using namespace http_common_detail;
  auto ua = netclient::ParseURL(a);
  auto ub = netclient::ParseURL(b);
  if (!ua || !ub || ua->scheme.empty() || ub->scheme.empty()) return false;
  const std::string sa = base::ToLowerASCII(ua->scheme);
  const std::string sb = base::ToLowerASCII(ub->scheme);
  if (sa != sb) return false;
  if (base::ToLowerASCII(ua->host) != base::ToLowerASCII(ub->host)) return false;
  const std::string pa = ua->port.empty() ? defaultPort(sa) : ua->port;
  const std::string pb = ub->port.empty() ? defaultPort(sb) : ub->port;
  return pa == pb;
}

base::Result<std::string> resolveHTTPURL(std::string_view base_url, std::string_view ref) {
  if (base::Error err = netclient::LoadCurl()) return base::Fail(err);
  CURLU* h = curl_url();
  if (!h) return base::Fail(base::NewError("out of memory"));
  const std::string base_text(base_url);
  const std::string ref_text(ref);
  std::string out;
  CURLUcode rc = curl_url_set(h, CURLUPART_URL, base_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) {
    rc = curl_url_set(h, CURLUPART_URL, ref_text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  }
  char* s = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(h, CURLUPART_URL, &s, 0);
  if (rc == CURLUE_OK) {
    out = s;
    // libcurl allocates the text, so it is copied to out first and then released with curl_free.
    curl_free(s);
  }
  curl_url_cleanup(h);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Errorf("parse {}: {}", base::Quote(netclient::RedactURL(ref_text)),
                                   curl_url_strerror(rc)));
  }
  return out;
}

netclient::HTTPClient newMCPHTTPClient() {
  // Mode "env" never fails: only a custom proxy can be invalid.
  auto client = netclient::NewHTTPClient({}, netclient::ProxySpec{.Mode = "env"});
  return client->WithMaxRedirects(0);
}

base::Result<netclient::Response> doSameOrigin(const netclient::HTTPClient& client,
                                               const base::Context& ctx, netclient::Request req) {
  using namespace http_common_detail;
  // Kept apart because req.url changes with each hop; a chain is measured against its start, not
  // against the previous hop.
  const std::string first_url = req.url;
  for (int hop = 0;; ++hop) {
    const std::string method = req.method;
    const std::string url = req.url;
    auto resp = client.Do(ctx, req);
    if (!resp) return resp;
    const std::string location = resp->headers.Get("Location");
    if (!isRedirectStatus(resp->status) || location.empty()) return resp;
    auto next = resolveHTTPURL(url, location);
    if (!next) {
      resp->body->Close();
      return base::Fail(base::Errorf("{} {}: failed to parse Location header {}: {}",
                                     opName(method), base::Quote(netclient::RedactURL(url)),
                                     base::Quote(location), next.error()));
    }
    // The body is still open here, so closing it falls to the caller.
    if (!sameHTTPOrigin(first_url, *next)) return resp;
    resp->body->Close();
    // hop starts at 0, so the tenth redirect answer arrives with hop 9 and ends the loop: at most
    // ten requests go out.
    if (hop + 1 >= kMaxRedirects) {
      return base::Fail(base::Errorf("{} {}: stopped after {} redirects", opName(method),
                                     base::Quote(netclient::RedactURL(*next)), kMaxRedirects));
    }
    // Only 301, 302, 303, 307 and 308 get this far, so the comparison picks the first three. The
    // content headers go with the body they describe; other headers stay.
    if (resp->status <= 303) {
      if (req.method != "HEAD") req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
      req.headers.Del("Content-Length");
    }
    req.url = std::move(*next);
  }
}

std::string canonicalHeaderKey(std::string_view name) { return provider::CanonicalHeaderKey(name); }

void setSpecHeaders(netclient::Header& h, const std::map<std::string, std::string>& headers) {
  // Names that differ only in case fall on one field, and the later in map order wins: "Accept"
  // sorts before "accept", so the value of "accept" stays.
  for (const auto& [name, value] : headers) h.Set(canonicalHeaderKey(name), value);
}

}  // namespace kestovan::mcp
