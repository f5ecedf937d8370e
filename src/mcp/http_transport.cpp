/*
 * Carries JSON-RPC messages to an MCP server, one POST each, and turns the answers into results or
 * errors naming the plugin. call and notify hold mu for the whole exchange and send through post,
 * which adds the headers and the session id; captureSession then takes a new id from the response.
 * A call's answer goes to readSSEResponse when it is an event stream and to decodeRPCResult
 * otherwise. While a stream is read, replyServerRequest posts answers from the same thread, so it
 * relies on the mu already held and must not lock it again.
 */
#include "mcp/http_transport.h"

#include <utility>

#include "base/format.h"
#include "mcp/http_common.h"

namespace kestovan::mcp {

namespace http_transport_detail {

bool is2xx(int status) { return status >= 200 && status <= 299; }

// Closes a response body on every way out of a scope.
class bodyCloser {
 public:
  // Holding a shared_ptr copy keeps the body alive until the closer has run, even if the response
  // is gone by then.
  explicit bodyCloser(const std::shared_ptr<netclient::ResponseBody>& body) : body_(body) {}
  ~bodyCloser() {
    if (body_) body_->Close();
  }
  bodyCloser(const bodyCloser&) = delete;
  bodyCloser& operator=(const bodyCloser&) = delete;

 private:
  std::shared_ptr<netclient::ResponseBody> body_;
};

// Reads and drops up to kHTTPBodyLimit bytes so that the connection can be used again; a failed
// read only ends the draining.
void drainBody(const base::Context& ctx, netclient::ResponseBody& body) {
  char buf[32768];
  size_t total = 0;
  while (total < kHTTPBodyLimit) {
    // The smaller of the buffer and the remaining allowance is asked for, so total can reach
    // kHTTPBodyLimit but not pass it.
    auto n = body.Read(ctx, buf, std::min(sizeof buf, kHTTPBodyLimit - total));
    if (!n || *n == 0) return;
    total += *n;
  }
}

// The cause of a body that does not decode as a JSON-RPC response.
base::Error decodeFailure(std::string_view trimmed) {
  if (trimmed.empty()) return base::NewError("unexpected end of JSON input");
  return base::NewError("not a JSON-RPC response");
}

}  // namespace http_transport_detail

using namespace http_transport_detail;

base::Result<std::unique_ptr<httpTransport>> newHTTPTransport(const Spec& spec) {
  if (spec.URL.empty()) {
    return base::Fail(base::Errorf("http plugin {}: url is required", base::Quote(spec.Name)));
  }
  // The constructor is private and open to this friend function, which std::make_unique could not
  // use.
  std::unique_ptr<httpTransport> t(new httpTransport());
  t->name = spec.Name;
  t->url = spec.URL;
  t->headers = spec.Headers;
  t->client = newMCPHTTPClient();
  t->roots = mcpRoots(spec.WorkspaceRoot);
  return t;
}

base::Result<netclient::Response> httpTransport::post(const base::Context& ctx, std::string body) {
  netclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json, text/event-stream");
  // The order decides who wins: configured headers replace the two defaults above, and a held
  // session id replaces a configured "Mcp-Session-Id".
  setSpecHeaders(req.headers, headers);
  if (!session.empty()) req.headers.Set("Mcp-Session-Id", session);
  req.body = std::move(body);
  netclient::HTTPClient c;
  {
    std::lock_guard lock(clientMu);
    if (!client) client = newMCPHTTPClient();
    // The handle is copied under clientMu and used after it is released, so close can drop the
    // shared one without waiting for a transfer.
    c = *client;
  }
  return doSameOrigin(c, ctx, std::move(req));
}

void httpTransport::captureSession(const netclient::Response& resp) {
  std::string id = resp.headers.Get("Mcp-Session-Id");
  if (!id.empty()) session = std::move(id);
}

base::Result<std::string> httpTransport::call(const base::Context& ctx, std::string_view method,
                                              const Params& params) {
  std::lock_guard lock(mu);
  // Ids start at 1. notify passes 0, which encodes a message without an id.
  const int64_t id = ++nextID;
  auto resp = post(ctx, encodeRequest({id, std::string(method), params}));
  if (!resp) {
    return base::Fail(base::Errorf("plugin {}: {}: {}", base::Quote(name), method, resp.error()));
  }
  // Runs before the status is examined, so an id sent along with an expired-session answer is
  // stored first and then cleared below.
  captureSession(*resp);
  bodyCloser closer(resp->body);
  if (is2xx(resp->status)) {
    // The prefix test lets parameters such as "; charset=utf-8" through but heeds letter case:
    // "Text/Event-Stream" is decoded as JSON.
    if (resp->headers.Get("Content-Type").starts_with("text/event-stream")) {
      return readSSEResponse(ctx, *resp->body, id);
    }
    return decodeRPCResult(ctx, *resp->body, name);
  }
  auto data = resp->body->ReadAtMost(ctx, kHTTPErrorBodyLimit);
  // If the error body cannot be read, the text is empty and the HTTP status is still reported.
  const std::string text(base::TrimSpace(data ? *data : std::string()));
  if (isHTTPSessionExpiredResponse(resp->status, text)) {
    // Without this the next initialize would send the stale id again.
    session.clear();
    return base::Fail(base::Errorf("plugin {}: {}: {}", base::Quote(name), method,
                                   base::MakeError<httpSessionExpiredError>(resp->status, text)));
  }
  return base::Fail(
      base::Errorf("plugin {}: {}: http {}: {}", base::Quote(name), method, resp->status, text));
}

base::Error httpTransport::notify(const base::Context& ctx, std::string_view method,
                                  const Params& params) {
  std::lock_guard lock(mu);
  auto resp = post(ctx, encodeRequest({0, std::string(method), params}));
  if (!resp) return base::Errorf("plugin {}: {}: {}", base::Quote(name), method, resp.error());
  captureSession(*resp);
  bodyCloser closer(resp->body);
  // Drained whatever the status, before the closer runs, so that the connection can be reused
  // after a refusal too.
  drainBody(ctx, *resp->body);
  if (!is2xx(resp->status)) {
    return base::Errorf("plugin {}: {}: http {}", base::Quote(name), method, resp->status);
  }
  return {};
}

void httpTransport::close() {
  std::optional<netclient::HTTPClient> old;
  {
    std::lock_guard lock(clientMu);
    // The handle moves into old, which outlives the lock, so tearing it down does not happen under
    // clientMu.
    old = std::exchange(client, std::nullopt);
  }
  // The transport (and its idle connections) goes with the last reference; a running call keeps
  // its own copy until it ends.
}

std::function<void()> httpTransport::registerProgress(const std::string& token,
                                                      tool::ProgressFunc fn) {
  return progress.registerProgress(token, std::move(fn));
}

std::string httpTransport::sessionID() {
  std::lock_guard lock(mu);
  return session;
}

base::Result<std::string> httpTransport::readSSEResponse(const base::Context& ctx,
                                                         netclient::ResponseBody& body,
                                                         int64_t id) {
  // One event's text; nullopt when it does not end the call.
  auto dispatch = [&](const std::string& text) -> std::optional<base::Result<std::string>> {
    inboundMessage msg;
    std::optional<rpcResponse> response;
    // An event that does not decode is skipped, and the stream goes on.
    if (!decodeInboundLine(text, msg, response)) return std::nullopt;
    if (!msg.method.empty()) {
      if (!isNotificationID(msg.id)) {
        if (base::Error err = replyServerRequest(ctx, msg.id, msg.method)) {
          // A reply that cannot be delivered ends the call, even if its response would have
          // followed in the stream.
          return base::Result<std::string>(base::Fail(err));
        }
      } else if (msg.method == "notifications/progress") {
        progress.dispatchProgress(msg.params);
      }
      return std::nullopt;
    }
    // Responses to other ids are ignored, so reading continues.
    if (!response || response->id != id) return std::nullopt;
    if (response->error) {
      return base::Result<std::string>(base::Fail(base::Errorf(
          "plugin {}: {}", base::Quote(name), base::MakeError<rpcError>(*response->error))));
    }
    return base::Result<std::string>(std::move(response->result));
  };

  std::string data;
  // The stream ends normally after kHTTPBodyLimit bytes (a line cut there is its last line).
  size_t left = kHTTPBodyLimit;
  while (left > 0) {
    auto line = body.ReadLine(ctx, kHTTPBodyLimit);
    if (!line) {
      return base::Fail(base::Errorf("plugin {}: read SSE: {}", base::Quote(name), line.error()));
    }
    if (!*line) break;
    std::string& l = **line;
    if (l.size() >= left) {
      l.resize(left);
      left = 0;
    } else {
      // The extra 1 counts the line end: with 10 bytes left, a line of 4 leaves 5, while a line of
      // 10 uses up the rest and is the last one.
      left -= l.size() + 1;
    }
    if (l.empty()) {
      if (data.empty()) continue;
      // data is emptied as it is handed over, so the next event starts afresh.
      if (auto done = dispatch(std::exchange(data, std::string()))) return std::move(*done);
      continue;
    }
    if (!l.starts_with("data:")) continue;
    size_t skip = 5;
    // At most one space after the colon is dropped: "data: x" and "data:x" both give "x".
    if (l.size() > skip && l[skip] == ' ') ++skip;
    if (data.empty()) {
      l.erase(0, skip);
      data = std::move(l);
    } else {
      // Several data lines of one event are joined with a newline, which JSON accepts between
      // tokens.
      data += '\n';
      data.append(l, skip);
    }
  }
  // A last event counts even without the empty line that normally closes it.
  if (!data.empty()) {
    if (auto done = dispatch(data)) return std::move(*done);
  }
  return base::Fail(base::Errorf("plugin {}: SSE stream ended without a response to id {}",
                                 base::Quote(name), id));
}

base::Error httpTransport::replyServerRequest(const base::Context& ctx, std::string_view id,
                                              std::string_view method) {
  auto resp = post(ctx, encodeReply(serverRequestReply(id, method, roots)));
  if (!resp) {
    return base::Errorf("plugin {}: reply to {}: {}", base::Quote(name), method, resp.error());
  }
  captureSession(*resp);
  bodyCloser closer(resp->body);
  drainBody(ctx, *resp->body);
  if (!is2xx(resp->status)) {
    return base::Errorf("plugin {}: reply to {}: http {}", base::Quote(name), method, resp->status);
  }
  return {};
}

base::Result<std::string> decodeRPCResult(const base::Context& ctx, netclient::ResponseBody& body,
                                          std::string_view name) {
  auto data = body.ReadAtMost(ctx, kHTTPBodyLimit);
  if (!data) {
    return base::Fail(
        base::Errorf("plugin {}: read response: {}", base::Quote(name), data.error()));
  }
  const std::string_view trimmed = base::TrimSpace(*data);
  rpcResponse resp;
  if (!decodeResponse(trimmed, resp)) {
    return base::Fail(
        base::Errorf("plugin {}: decode response: {}", base::Quote(name), decodeFailure(trimmed)));
  }
  if (resp.error) {
    return base::Fail(
        base::Errorf("plugin {}: {}", base::Quote(name), base::MakeError<rpcError>(*resp.error)));
  }
  return std::move(resp.result);
}

bool isHTTPSessionExpiredResponse(int status, std::string_view body) {
  if (status != 404) return false;
  rpcResponse resp;
  // A plain "not found" page does not decode as a JSON-RPC response and is therefore an ordinary
  // 404.
  if (!decodeResponse(base::TrimSpace(body), resp) || !resp.error) return false;
  return resp.error->code == -32001 &&
         base::ToLowerASCII(resp.error->message).find("session not found") != std::string::npos;
}

}  // namespace kestovan::mcp
