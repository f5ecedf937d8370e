// The local control endpoint of the gateway (control.cpp): the exchange its route handlers see,
// the "/send" request and the helpers of its replies. The HTTP server itself stays inside
// control.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/gateway.h"
#include "bot/model.h"

namespace kestovan::bot {

// The most of a "/send" body that is read (1 MiB).
inline constexpr size_t kControlMaxBody = size_t{1} << 20;

struct controlRequest {
  std::string method;
  std::string authorization;  // the "Authorization" header as received
  base::Context ctx;          // ends when the endpoint's shutdown gives up on the request
  // The body, read once through limit: a longer body fails with the size message. Empty when
  // the request carries none.
  std::function<base::Result<std::string>(size_t limit)> readBody;
};

struct controlResponse {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The JSON body of "/send".
struct controlSendRequest {
  std::string ConnectionID;
  std::string Domain;
  std::string ChatID;
  bot::ChatType ChatType;
  std::string Text;
  std::vector<std::string> MediaURLs;
  std::string ReplyToMsgID;
};

// Fails unless addr is host:port with a loopback host ("localhost" in any case must resolve to
// loopback addresses only).
base::Error validateLoopbackAddr(std::string_view addr);
// value as JSON (<, > and & escaped, a final line feed) with that status.
void writeControlJSONStatus(controlResponse& res, int status, const base::Json& value);
// The plain-text error reply: message and a line feed.
void writeControlError(controlResponse& res, int status, std::string_view message);
// `id="…",platform="…",domain="…"` of the snapshot, escaped.
std::string adapterMetricLabels(const AdapterHealthSnapshot& h);
// s escaped for a Prometheus label value (backslash, line feed, double quote).
std::string prometheusLabelValue(std::string_view s);

}  // namespace kestovan::bot
