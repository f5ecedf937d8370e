// The legacy SSE transport: one long-lived GET whose response is a server-sent-event stream. The
// server first announces, in an "endpoint" event, where the client posts its JSON-RPC messages,
// then sends every response, notification and request of its own as "message" events on the
// stream. Responses are matched to waiting calls by id; server requests are answered by POSTs.
//
// Tasks per transport: the stream reader (opens the stream, decides the endpoint once, routes
// responses, progress and server requests) and the reply poster (answers server requests in order
// from a queue of 16; excess requests are dropped), both owned and joined by the transport.
// Replies are posted by the poster, never by the reader, so a slow POST does not stop reading.
// Locks: callSlot_ serialises calls; mu guards the shared fields and is never held over a network
// exchange. There is no reconnection: once the stream fails, a new transport is needed.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "mcp/client.h"
#include "mcp/inbound.h"
#include "mcp/server_spec.h"
#include "netclient/http.h"

namespace kestovan::mcp {

inline constexpr size_t kSSEReplyQueue = 16;
// Longest line of the event stream; the stream as a whole has no limit.
inline constexpr size_t kSSEMaxLine = 16 * 1024 * 1024;
// Bytes of a POST answer or an error body that are read.
inline constexpr size_t kSSEBodyPeek = 4096;
inline constexpr auto kSSEDefaultReplyTimeout = std::chrono::seconds(300);

class sseTransport final : public transport, public progressTransport {
 public:
  ~sseTransport() override;

  base::Result<std::string> call(const base::Context& ctx, std::string_view method,
                                 const Params& params) override;
  // Ends the lifetime context (aborting the stream and any reply in flight); acts once and does
  // not wait for the tasks.
  void close() override;
  base::Error notify(const base::Context& ctx, std::string_view method,
                     const Params& params) override;
  std::function<void()> registerProgress(const std::string& token, tool::ProgressFunc fn) override;

  // Waits until the endpoint is decided or ctx ends (then ctx's own error).
  base::Error waitEndpoint(const base::Context& ctx);
  // One message POSTed to the endpoint: success for a 2xx status.
  base::Error post(const base::Context& ctx, std::string body);
  // post under the caller's context, cut short when the transport closes (a server may leave a
  // message of a connection it dropped unanswered).
  base::Error postWhileOpen(const base::Context& call_ctx, std::string body);

 private:
  friend base::Result<std::unique_ptr<sseTransport>> newSSETransport(const base::Context&,
                                                                     const Spec&);
  sseTransport() = default;

  void readLoop();
  base::Error readStream(const netclient::Response& resp);
  void replyLoop();
  void handleEvent(std::string_view event, std::string_view data, const std::string& base);
  void setEndpoint(std::optional<std::string> url, base::Error err);
  void handleMessage(std::string_view data);
  void fail(base::Error err);
  void failPending(base::Error err);
  netclient::Request newRequest(std::string method, std::string url) const;

  std::string name;
  std::string getURL;
  std::map<std::string, std::string> headers;
  netclient::HTTPClient client;
  std::vector<mcpRoot> roots;
  progressRouter progress;
  base::Chan<inboundMessage> replies{kSSEReplyQueue};
  base::Duration replyTimeout{kSSEDefaultReplyTimeout};
  base::Context ctx;
  base::CancelFunc cancel;

  // One call at a time: a call holds the only place; a caller whose context ends while it waits
  // gives up.
  base::Chan<bool> callSlot_{1};
  std::mutex mu;
  int64_t nextID = 0;
  pendingCalls pending;
  // Cancels of the posts in flight, by sequence number; close cancels them all.
  std::map<uint64_t, base::CancelFunc> posting;
  uint64_t postSeq = 0;
  base::Error readErr;
  std::optional<std::string> endpoint;
  base::Error endpointErr;
  bool endpointDecided = false;  // the once-guard of the endpoint decision
  // Closed (never sent on) once the endpoint is decided, which wakes every waiter.
  base::Chan<bool> endpointReady{0};
  std::once_flag closeOnce;

  std::jthread replier_;
  std::jthread reader_;
};

// Validates the URL and starts both tasks; returns before the stream is open. lifetime bounds the
// stream and the replies for as long as the connection lives.
base::Result<std::unique_ptr<sseTransport>> newSSETransport(const base::Context& lifetime,
                                                            const Spec& spec);

}  // namespace kestovan::mcp
