// The streamable HTTP transport: every JSON-RPC message is its own POST to the server's URL; the
// answer to a call is a JSON body or an event stream on that POST, which may carry progress
// notifications and requests of the server before the response. Requests of the server are
// answered with a second POST from the calling thread while the stream is read (the stream is
// pulled line by line, never pushed from the transfer's thread). The server's session id
// ("Mcp-Session-Id") is taken from any response and sent back on later requests; a server that no
// longer knows the session makes a call fail with httpSessionExpiredError, on which the client
// session initialises again and repeats the call once.
//
// Locks: mu is held for the whole of each call and notification (replies to server requests are
// posted inside the running call, without it); clientMu guards only the HTTP client handle, which
// close drops so that its idle connections go and a later call opens new ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "mcp/inbound.h"
#include "mcp/server_spec.h"
#include "netclient/http.h"

namespace kestovan::mcp {

// Error bodies are read up to this many bytes.
inline constexpr size_t kHTTPErrorBodyLimit = 4096;
// A JSON response, an event stream in total, one event-stream line, and the drained bodies of
// notifications and replies are read up to this many bytes.
inline constexpr size_t kHTTPBodyLimit = 16u << 20;

class httpTransport final : public transport, public progressTransport {
 public:
  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 const Params& params) override;
  // Releases the idle connections; nothing is sent and the session id is kept.
  void close() override;
  base::Error notify(const base::Context& ctx, std::string_view method,
                     const Params& params) override;
  std::function<void()> registerProgress(const std::string& token, tool::ProgressFunc fn) override;

  // One POST of body with this transport's headers, redirects followed within the URL's origin.
  // Takes no lock (the session id is read under mu, held by the caller).
  base::Result<netclient::Response> post(const base::Context& ctx, std::string body);
  // Reads an event stream until the response to id; answers server requests and routes progress
  // on the way.
  base::Result<std::string> readSSEResponse(const base::Context& ctx, netclient::ResponseBody& body,
                                            int64_t id);
  // Posts the reply to one server request (id is the raw JSON id as received).
  base::Error replyServerRequest(const base::Context& ctx, std::string_view id,
                                 std::string_view method);

  // The held session id (empty when none); for tests.
  std::string sessionID();

 private:
  friend base::Result<std::unique_ptr<httpTransport>> newHTTPTransport(const Spec& spec);
  httpTransport() = default;
  // Takes a non-empty "Mcp-Session-Id" of resp as the session.
  void captureSession(const netclient::Response& resp);

  std::string name;
  std::string url;
  std::map<std::string, std::string> headers;
  std::mutex clientMu;
  std::optional<netclient::HTTPClient> client;  // guarded by clientMu; none after close
  std::vector<mcpRoot> roots;
  progressRouter progress;
  std::mutex mu;
  int64_t nextID = 0;   // guarded by mu
  std::string session;  // guarded by mu
};

// Fails with "http plugin %q: url is required" when the URL is empty; contacts nobody.
base::Result<std::unique_ptr<httpTransport>> newHTTPTransport(const Spec& spec);

// The "result" of a JSON-RPC response body read up to kHTTPBodyLimit bytes.
base::Result<std::string> decodeRPCResult(const base::Context& ctx, netclient::ResponseBody& body,
                                          std::string_view name);

// Whether a response says that the server does not know the session: 404 with a JSON-RPC error
// of code -32001 whose message contains "session not found" in any letter case.
bool isHTTPSessionExpiredResponse(int status, std::string_view body);

}  // namespace kestovan::mcp
