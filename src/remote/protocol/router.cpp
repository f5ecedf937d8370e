/*
 * Guards one connection's handshake and carries each bound client request from raw params to a
 * response. The two hooks move a small state machine under a mutex, and invoke decodes the params,
 * runs the handler, checks its result and hands the wire a value that is encoded later. Creation
 * refuses a handler set that does not fit the registry, so the request path can look handlers up
 * without checking again. Hooks belong in the options before the connection is built, and Bind
 * comes before it serves. An initialize request that fails at any stage leaves the handshake
 * failed for good.
 */
#include "remote/protocol/router.h"

#include <cxxabi.h>

#include <any>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "rpcwire/conn.h"
#include "rpcwire/errors.h"
#include "rpcwire/value.h"

namespace kestovan::remote::protocol {

namespace {

constexpr std::string_view kInitialize = "remote/initialize";

base::Error invalidRequest(std::string message) {
  return rpcwire::NewRPCError(rpcwire::kInvalidRequest, std::move(message));
}
base::Error invalidParams() {
  return rpcwire::NewRPCError(rpcwire::kInvalidParams, "invalid params");
}
base::Error internalErrorResponse() {
  return rpcwire::NewRPCError(rpcwire::kInternalError, "internal error");
}

// The demangler returns a malloc'd buffer, hence the free after the text is copied. When
// demangling fails the raw type name is used, and free accepts the null pointer.
std::string typeName(const std::type_info& t) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && demangled != nullptr ? demangled : t.name();
  std::free(demangled);
  return out;
}

// Rethrows the stored exception because its type can only be recovered in a catch clause. The
// pointer must not be null.
std::string exceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The HandlerResponse a result holds (by value or by reference), or nullptr; *null_ref is set
// for an empty reference.
const HandlerResponse* heldResponse(const std::any& v, bool* null_ref) {
  *null_ref = false;
  const HandlerResponse* p = nullptr;
  // The pointer form of any_cast matches one exact type and yields null for others, so each way of
  // holding a response needs its own test.
  if (const auto* direct = std::any_cast<HandlerResponse>(&v)) return direct;
  if (const auto* ptr = std::any_cast<HandlerResponse*>(&v)) {
    p = *ptr;
  } else if (const auto* cptr = std::any_cast<const HandlerResponse*>(&v)) {
    p = *cptr;
  } else if (const auto* sp = std::any_cast<std::shared_ptr<HandlerResponse>>(&v)) {
    p = sp->get();
  } else if (const auto* csp = std::any_cast<std::shared_ptr<const HandlerResponse>>(&v)) {
    p = csp->get();
  } else {
    // No response form matched, so null_ref stays false and the caller treats the value as a plain
    // result, not as an empty reference.
    return nullptr;
  }
  *null_ref = p == nullptr;
  return p;
}

}  // namespace

HandlerResponse RespondThen(std::any result, std::function<void(const base::Error&)> after) {
  return HandlerResponse{std::move(result), std::move(after)};
}

bool responseOrderedMethod(std::string_view method) {
  return method == kInitialize || method == "remote/detach" || method == "session/subscribe";
}

// Works from the outside in: presence, wrapper, whether the method allows a wrapper, record type,
// then record contents. The first failure decides the error text.
base::Result<std::any> validateHandlerResult(std::any result, const RecordType& result_type,
                                             bool response_ordered,
                                             std::function<void(const base::Error&)>* after_write) {
  auto fail = [](std::string text) { return base::Fail(base::NewError(std::move(text))); };
  if (!result.has_value()) return fail("nil handler result");
  bool null_ref = false;
  const HandlerResponse* resp = heldResponse(result, &null_ref);
  if (null_ref) return fail("nil handler response");
  // The wire's own response carries no record, so the type check refuses it; its action is
  // taken all the same, so that it runs once with that refusal.
  HandlerResponse from_wire;
  // resp is pointed at the local from_wire, which therefore has to live at function scope until
  // the end.
  if (const auto* wire = std::any_cast<rpcwire::HandlerResponse>(&result)) {
    from_wire = HandlerResponse{std::any(wire->Result), wire->AfterWrite};
    resp = &from_wire;
  }
  const std::any* inner = &result;
  if (resp != nullptr) {
    inner = &resp->Result;
    // Handed out before the checks below, so a caller that gets an error still holds the action
    // and can run it.
    if (after_write != nullptr) *after_write = resp->AfterWrite;
  }
  // A wrapper with an empty action is refused just like a plain result.
  if (response_ordered && (resp == nullptr || !resp->AfterWrite)) {
    return fail("handler must return rpcwire.RespondThen");
  }
  if (!response_ordered && resp != nullptr) {
    return fail("after-write handler response is only valid for response-ordered methods");
  }
  if (!inner->has_value()) return fail("nil wrapped handler result");
  const void* record = nullptr;
  switch (result_type.Find(*inner, &record)) {
    case RecordType::Held::Other:
      return fail("handler result type " + typeName(inner->type()) + ", want " +
                  typeName(*result_type.Info));
    case RecordType::Held::NullReference:
      return fail("nil handler result pointer");
    case RecordType::Held::Value:
      break;
  }
  if (base::Error err = validateDecoded(result_type.Schema(), record)) {
    return base::Fail(base::Errorf("invalid handler result: {}", err));
  }
  // A record held by value moves on; one behind a pointer is the handler's and is copied.
  std::any out;
  auto* own = std::any_cast<HandlerResponse>(&result);
  // Find accepted the value although its type is not the record itself, so it is held through a
  // reference and has to be copied.
  if (inner->type() != *result_type.Info) {
    out = result_type.Copy(record);
  } else if (resp == nullptr) {
    out = std::move(result);
  } else if (own != nullptr && own == resp) {
    // Only Result is moved out of the wrapper; resp->AfterWrite is still intact for the return
    // below.
    out = std::move(own->Result);
  } else {
    out = result_type.Copy(record);
  }
  if (resp != nullptr) return std::any(HandlerResponse{std::move(out), resp->AfterWrite});
  return out;
}

// Looks only for gaps. Entries that do not belong in the set are left for NewRouter to refuse.
base::Error ValidateHandlerCoverage(const HandlerSet& handlers) {
  for (const MethodSpec& spec : Registry()) {
    if (spec.Direction != kClientToHostRequest) continue;
    auto it = handlers.find(spec.Name);
    if (it == handlers.end() || !it->second) {
      return base::NewError("protocol: missing handler for " + base::Quote(spec.Name));
    }
  }
  return {};
}

base::Result<std::shared_ptr<Router>> NewRouter(HandlerSet handlers, RouterOptions options) {
  if (base::Error err = ValidateRegistry()) return base::Fail(err);
  for (const auto& [method, handler] : handlers) {
    const MethodSpec* spec = LookupMethod(method);
    if (spec == nullptr) {
      return base::Fail(
          base::NewError("protocol: handler for unregistered method " + base::Quote(method)));
    }
    if (spec->Direction != kClientToHostRequest) {
      return base::Fail(base::NewError("protocol: notification " + base::Quote(method) +
                                       " cannot have a request handler"));
    }
    if (!handler)
      return base::Fail(base::NewError("protocol: nil handler for " + base::Quote(method)));
  }
  // The map's transparent comparator lets a string_view be looked up directly.
  if (!handlers.contains(kInitialize)) {
    return base::Fail(base::NewError("protocol: remote/initialize handler is required"));
  }
  // Shared ownership is required, since Bind and InstallHooks call shared_from_this.
  return std::make_shared<Router>(Router::token{}, std::move(handlers), std::move(options));
}

base::Result<std::shared_ptr<Router>> NewCompleteRouter(HandlerSet handlers,
                                                        RouterOptions options) {
  if (base::Error err = ValidateHandlerCoverage(handlers)) return base::Fail(err);
  return NewRouter(std::move(handlers), std::move(options));
}

Router::Router(token, HandlerSet handlers, RouterOptions options)
    : handlers_(std::move(handlers)), options_(std::move(options)) {}

// Each registered closure holds a shared_ptr to the router, which keeps it alive for as long as
// the connection keeps the closure.
void Router::Bind(rpcwire::Conn& conn) {
  std::shared_ptr<Router> self = shared_from_this();
  for (const MethodSpec& entry : Registry()) {
    if (entry.Direction != kClientToHostRequest || !handlers_.contains(entry.Name)) continue;
    const MethodSpec* spec = LookupMethod(entry.Name);  // the table's own entry, never freed
    conn.Handle(entry.Name, [self, spec](const base::Context& ctx, std::string_view params) {
      return self->invoke(ctx, *spec, params);
    });
  }
}

void Router::InstallHooks(rpcwire::Options& opts) {
  std::shared_ptr<Router> self = shared_from_this();
  opts.BeforeRequest = [self](std::string_view method, std::string_view params) {
    return self->BeforeRequest(method, params);
  };
  opts.BeforeNotification = [self](std::string_view method, std::string_view params) {
    return self->BeforeNotification(method, params);
  };
}

// The state changes here, before the params are decoded or the handler starts, so a request
// arriving right behind initialize already finds initializing.
base::Error Router::BeforeRequest(std::string_view method, std::string_view) {
  std::lock_guard lock(mu_);
  switch (state_) {
    case handshakeState::awaiting:
      if (method == kInitialize) {
        state_ = handshakeState::initializing;
        return {};
      }
      state_ = handshakeState::failed;
      return invalidRequest("remote/initialize must be the first request");
    case handshakeState::initializing:
      // This refusal leaves the state alone, so the running initialize can still end in ready.
      return invalidRequest("remote initialization is not complete");
    case handshakeState::ready:
      if (method == kInitialize) return invalidRequest("remote/initialize has already completed");
      return {};
    case handshakeState::failed:
      break;
  }
  return invalidRequest("remote handshake has failed");
}

// A notification outside ready fails the handshake, even while the initialize handler is still
// running. In ready, the params are decoded just to check them and the record is dropped.
base::Error Router::BeforeNotification(std::string_view method, std::string_view params) {
  std::lock_guard lock(mu_);
  if (state_ == handshakeState::ready) {
    if (DecodeBrokerNotificationParams(method, params)) return {};
    state_ = handshakeState::failed;
    return invalidRequest("invalid Broker notification");
  }
  state_ = handshakeState::failed;
  return invalidRequest("Remote initialization must complete before notifications");
}

void Router::finishInitialization(std::string_view method, bool ok) {
  if (method != kInitialize) return;
  std::lock_guard lock(mu_);
  // A notification may have failed the handshake while the handler ran. Acting only from
  // initializing keeps that failure from being overwritten with ready.
  if (state_ == handshakeState::initializing) {
    state_ = ok ? handshakeState::ready : handshakeState::failed;
  }
}

void Router::internalError(std::string_view method, const base::Error& err) {
  if (options_.OnInternalError) options_.OnInternalError(method, err);
}

base::Error Router::mapHandlerError(std::string_view method, const base::Error& err) {
  // A RemoteError is also found inside a wrapping error. If its data fails validation, it falls
  // through to the generic answer and is reported.
  if (const RemoteError* remote = base::As<RemoteError>(err)) {
    if (!validateDecoded(remote->Data))
      return base::MakeError<rpcwire::RPCError>(remote->RPCError());
  }
  internalError(method, err);
  return internalErrorResponse();
}

// Every early return first calls finishInitialization with false, otherwise a failed initialize
// would leave the state at initializing and block the connection's later requests.
base::Result<rpcwire::HandlerResponse> Router::invoke(const base::Context& ctx,
                                                      const MethodSpec& spec,
                                                      std::string_view raw) {
  const std::string_view method = spec.Name;
  base::Result<std::any> params = spec.ParamsType->Decode(raw);
  if (!params) {
    finishInitialization(method, false);
    return base::Fail(invalidParams());
  }

  // A handler that throws fails like one that returns its error, so the handshake never stays
  // half done.
  base::Result<std::any> result = base::Fail(base::Error());
  try {
    // The lookup needs no end check: Bind registers only methods found in handlers_, which is
    // const, and NewRouter refused empty handlers.
    result = handlers_.find(method)->second(ctx, *params);
  } catch (...) {
    result = base::Fail(
        base::NewError("protocol: handler panic: " + exceptionText(std::current_exception())));
  }
  if (!result) {
    finishInitialization(method, false);
    return base::Fail(mapHandlerError(method, result.error()));
  }

  std::function<void(const base::Error&)> after;
  base::Result<std::any> checked = validateHandlerResult(std::move(*result), *spec.ResultType,
                                                         responseOrderedMethod(method), &after);
  if (!checked) {
    // What the action was to complete is released as when a response cannot be written.
    if (after) {
      // An exception from the action is reported and swallowed, so the steps below still settle
      // the handshake and answer the client.
      try {
        after(checked.error());
      } catch (...) {
        internalError(method, base::NewError("protocol: after-response callback panic: " +
                                             exceptionText(std::current_exception())));
      }
    }
    finishInitialization(method, false);
    internalError(method, checked.error());
    return base::Fail(internalErrorResponse());
  }
  // Must precede the return: the client may send its next request as soon as it reads the
  // response, and that request has to find ready.
  finishInitialization(method, true);

  rpcwire::HandlerResponse out;
  std::any record = std::move(*checked);
  if (auto* wrapped = std::any_cast<HandlerResponse>(&record)) {
    out.AfterWrite = std::move(wrapped->AfterWrite);
    // wrapped points into record, so its content is moved to a local first; assigning it straight
    // to record would destroy the source during the assignment.
    std::any inner = std::move(wrapped->Result);
    record = std::move(inner);
  }
  const RecordType* type = spec.ResultType;
  // Encoding waits until the value is asked for, so the closure owns the record. Find runs again
  // inside because moving the std::any can change the record's address.
  out.Result =
      rpcwire::Value::Lazy([type, record = std::move(record)]() -> base::Result<std::string> {
        const void* p = nullptr;
        type->Find(record, &p);
        return Encode(type->Schema(), p);
      });
  return out;
}

}  // namespace kestovan::remote::protocol
