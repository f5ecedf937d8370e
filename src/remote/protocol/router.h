// The host side of Remote V1 on a line connection: the handshake ("remote/initialize" first,
// nothing else served until it succeeded), params decoded and validated against the registry
// before a handler sees them, every result validated before it is sent, handler errors turned
// into Remote V1 errors.
//
//   auto router = NewCompleteRouter(handlers);           // or NewRouter for a partial set
//   rpcwire::Options opts{.Name = "remote", .StrictJSONRPC = true};
//   (*router)->InstallHooks(opts);                       // BeforeRequest, BeforeNotification
//   rpcwire::Conn conn(fd, fd, std::move(opts));
//   (*router)->Bind(conn);
//   conn.Serve(ctx);
//
// The hooks run on the connection's read loop, so the handshake follows the arrival order of the
// frames; handlers run on the request tasks. One router per connection.
#pragma once

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/protocol/registry.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::protocol {

// A result with an action to run once its response frame was written, or with the error that
// kept it from being written (marshal, size, write, or the router's refusal of the result). Only
// the response-ordered methods answer this way, and they must.
struct HandlerResponse {
  std::any Result;
  std::function<void(const base::Error&)> AfterWrite;
};
HandlerResponse RespondThen(std::any result, std::function<void(const base::Error&)> after);

// The handler of one client request: the decoded params record (by value in the std::any) in,
// the result out: the result record by value or by reference (T*, const T*, std::shared_ptr<T>),
// or a HandlerResponse (by value, by pointer or std::shared_ptr) around one.
using Handler =
    std::function<base::Result<std::any>(const base::Context& ctx, const std::any& params)>;
using HandlerSet = std::map<Method, Handler, std::less<>>;

struct RouterOptions {
  // Told about every failure the client sees only as "internal error".
  std::function<void(std::string_view method, const base::Error& err)> OnInternalError;
};

class Router;

// Checks the registry and the set (every entry a registered client request with a handler, a
// handler for "remote/initialize") and returns a router awaiting its handshake.
base::Result<std::shared_ptr<Router>> NewRouter(HandlerSet handlers, RouterOptions options = {});
// ValidateHandlerCoverage, then NewRouter.
base::Result<std::shared_ptr<Router>> NewCompleteRouter(HandlerSet handlers,
                                                        RouterOptions options = {});
// "protocol: missing handler for %q" naming the first client request (in name order) the set
// does not serve, or none.
base::Error ValidateHandlerCoverage(const HandlerSet& handlers);

// Whether a method answers through RespondThen ("remote/initialize", "remote/detach",
// "session/subscribe").
bool responseOrderedMethod(std::string_view method);

// A handler's result checked against the result record: the record by value, wrapped again in
// a HandlerResponse with the same action when it came in one. after_write receives the
// handler's action whenever one was unwrapped, also when the check fails.
base::Result<std::any> validateHandlerResult(std::any result, const RecordType& result_type,
                                             bool response_ordered,
                                             std::function<void(const base::Error&)>* after_write);

class Router : public std::enable_shared_from_this<Router> {
 public:
  // Registers on the connection one request handler for each client request that the set
  // serves; the others stay unregistered (answered -32601). Once, before the connection serves.
  void Bind(rpcwire::Conn& conn);
  // Sets the connection's BeforeRequest and BeforeNotification to this router's.
  void InstallHooks(rpcwire::Options& opts);

  // The connection's hooks, on its read loop.
  base::Error BeforeRequest(std::string_view method, std::string_view params);
  base::Error BeforeNotification(std::string_view method, std::string_view params);

  // Router(...) is reached through NewRouter only.
  struct token {};
  Router(token, HandlerSet handlers, RouterOptions options);

 private:
  enum class handshakeState { awaiting, initializing, ready, failed };

  base::Result<rpcwire::HandlerResponse> invoke(const base::Context& ctx, const MethodSpec& spec,
                                                std::string_view raw);
  base::Error mapHandlerError(std::string_view method, const base::Error& err);
  void finishInitialization(std::string_view method, bool ok);
  void internalError(std::string_view method, const base::Error& err);

  const HandlerSet handlers_;  // never changed after creation, read without the lock
  const RouterOptions options_;
  std::mutex mu_;
  handshakeState state_ = handshakeState::awaiting;
};

}  // namespace kestovan::remote::protocol
