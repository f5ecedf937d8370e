// Uploading one crash report, only ever on the user's request.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "base/endpoints.h"
#include "base/error.h"
#include "base/json.h"
#include "crashreport/crashreport.h"
#include "netclient/http.h"
#include "netclient/netclient.h"

namespace kestovan::crashreport {

base::Error sendWithClient(const base::Context& ctx, const netclient::HTTPClient& client,
                           const std::string& endpoint, const Report& report) {
  netclient::Request req;
  req.method = "POST";
  req.url = endpoint;
  req.headers.Set("Content-Type", "application/json");
  req.body = base::CompactJson(sanitizeReport(report).ToJson());
  auto resp = client.Do(ctx, std::move(req));
  if (!resp) return resp.error();
  // A little of the reply is read so the connection can be reused; the rest is not wanted.
  (void)resp->body->ReadAtMost(ctx, 1024);
  resp->body->Close();
  if (resp->status < 200 || resp->status > 299) {
    return base::Errorf("crash endpoint returned {}", resp->status_text);
  }
  return {};
}

base::Error Send(const base::Context& ctx, const Report& report,
                 const netclient::ProxySpec& proxy) {
  using std::chrono::seconds;
  netclient::TransportOptions opts;
  opts.DialTimeout = seconds(3);
  opts.TLSHandshakeTimeout = seconds(3);
  opts.ResponseHeaderTimeout = seconds(5);
  auto client = netclient::NewHTTPClient(opts, proxy);
  if (!client) return client.error();
  return sendWithClient(ctx, client->WithTimeout(seconds(10)),
                        base::CollectionServiceBase() + "/report", report);
}

}  // namespace kestovan::crashreport
