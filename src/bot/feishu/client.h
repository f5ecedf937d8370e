// A small client of the Feishu/Lark open platform, as the Feishu/Lark adapter uses it: the tenant
// access token (obtained from the application ID and secret, cached until shortly before it
// expires, fetched again after the platform refused it), JSON REST calls with path parameters and
// a query, multipart uploads, resource downloads and a raw GET.
//
//   feishu::apiClient c({.appID = id, .appSecret = secret, .baseURL = feishu::OpenBase("lark")});
//   auto resp = c.Do(ctx, {.method = "POST", .path = "/open-apis/im/v1/messages",
//                          .query = {{"receive_id_type", "chat_id"}}, .body = body});
//   if (!resp) ...               // transport failure (a netclient::TransportError in the chain)
//   else if (resp->code != 0) ... // the platform's code and message
//
// Every request carries "Authorization: Bearer <tenant token>" and a User-Agent ending in the
// source tag. Safe for concurrent use: the token cache has its own lock, never held across a
// request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>  // the records below hold JSON values
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "netclient/netclient.h"

namespace kestovan::bot::feishu {

// The open-platform base URL of a domain key ("lark" or "feishu"; settings of the build
// KESTOVAN_FEISHU_OPEN_BASE and KESTOVAN_LARK_OPEN_BASE), and Lark's accounts base URL.
std::string OpenBase(std::string_view domain_key);
std::string LarkAccountsBase();

struct ClientSettings {
  std::string appID;
  std::string appSecret;
  std::string baseURL;       // the open-platform base (no trailing "/")
  std::string accountsBase;  // Lark's accounts base for the "lark" domain, else empty
  base::Duration timeout = std::chrono::seconds(15);  // per request
  std::string sourceTag = "kestovan";                  // appended to the User-Agent
  // How connections are made: the trusted authorities and, in test builds, ConnectTo.
  netclient::TransportOptions transport;
  base::Clock* clock = nullptr;  // token expiry; null: the system clock
};

// One part of a multipart form: a field (fileName empty) or a file.
struct FormPart {
  std::string name;
  std::string value;  // the field's text or the file's bytes
  std::string fileName;
  std::string contentType;  // files: "application/octet-stream" when empty
};

struct Request {
  std::string method = "GET";
  // With ":name" segments filled from pathParams (each escaped as one path segment).
  std::string path;
  std::map<std::string, std::string> pathParams;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<base::Json> body;  // sent as JSON
  std::vector<FormPart> form;      // sent as multipart/form-data when not empty (body unused)
};

// A platform answer. An empty body (no answer to decode) has empty set and nothing else.
struct Response {
  int status = 0;
  bool empty = false;
  int64_t code = 0;
  std::string msg;
  base::Json data;  // the answer's "data" member; null when absent
  std::string raw;  // the whole body
};

// A downloaded resource; code and msg are the platform's when it answered with JSON instead.
struct Download {
  int status = 0;
  int64_t code = 0;
  std::string msg;
  std::string bytes;
  std::string fileName;  // from the Content-Disposition of the answer; may be empty
  bool truncated = false;  // the body held more than the limit
};

class apiClient {
 public:
  explicit apiClient(ClientSettings s);
  ~apiClient();
  apiClient(const apiClient&) = delete;
  apiClient& operator=(const apiClient&) = delete;

  const ClientSettings& settings() const { return s_; }

  // The tenant access token (cached; fetched when missing or about to expire).
  base::Result<std::string> TenantToken(const base::Context& ctx);
  // One call. A transport failure is the error (netclient's error, testable for time-outs and
  // resets); an answer that is not JSON with an HTTP status of 400 or more fails with
  // "feishu http <status>: <body>"; any JSON answer is the response, whatever its code.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);
  // GET of a path with the tenant token: the whole body, whatever the status.
  base::Result<std::string> RawGet(const base::Context& ctx, std::string_view path);
  // A binary GET (a message resource): at most max_bytes + 1 bytes are read; a JSON answer gives
  // its code and message.
  base::Result<Download> Fetch(const base::Context& ctx, const Request& req, size_t max_bytes);

 private:
  struct impl;
  ClientSettings s_;
  std::unique_ptr<impl> impl_;
};

// The path of req with its ":name" segments filled (each value escaped as one segment) and its
// query appended.
std::string expandPath(const Request& req);

// The file name of a Content-Disposition value: the RFC 5987 filename* (UTF-8 or ISO-8859-1)
// when present, else filename (quoted or not); "" when it has neither.
std::string contentDispositionName(std::string_view header);

}  // namespace kestovan::bot::feishu
