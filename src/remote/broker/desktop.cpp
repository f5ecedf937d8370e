#include "remote/broker/desktop.h"

#include <any>
#include <atomic>
#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "remote/broker/internal.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "rpcwire/errors.h"
#include "rpcwire/value.h"

namespace kestovan::remote::broker {

namespace protocol = kestovan::remote::protocol;

namespace {

constexpr int64_t kCodeNotReady = -32050;
constexpr int64_t kCodeUnavailable = -32051;
constexpr int64_t kCodeLimit = -32052;
constexpr int64_t kCodeInvalidParams = -32602;

base::Error rpcError(int64_t code, std::string message) {
  return base::MakeError<rpcwire::RPCError>(code, std::move(message));
}

base::Error unavailable() { return rpcError(kCodeUnavailable, "provider broker unavailable"); }

// The params of a broker request, decoded strictly by the registry; none when they do not decode.
template <class T>
std::optional<T> decodeParams(std::string_view method, std::string_view raw) {
  auto v = protocol::DecodeBrokerRequestParams(method, raw);
  if (!v) return std::nullopt;
  if (auto* t = std::any_cast<T>(&*v)) return std::move(*t);
  return std::nullopt;
}

template <class T>
base::Result<rpcwire::HandlerResponse> respond(const T& result) {
  auto text = protocol::Encode(result);
  if (!text) return base::Fail(text.error());
  return rpcwire::HandlerResponse(rpcwire::Value::Raw(std::move(*text)));
}

}  // namespace

struct streamState {
  base::CancelFunc cancel;
  std::atomic<int64_t> seq{0};  // chunks forwarded
  std::atomic<bool> cancelRequested{false};
};

struct desktopState : std::enable_shared_from_this<desktopState> {
  rpcwire::Conn* conn = nullptr;
  CatalogSource catalog;
  StreamOpener open;
  Authorizer authorize;

  std::mutex mu;  // guards streams; orders activation against closing
  std::map<std::string, std::shared_ptr<streamState>, std::less<>> streams;
  int maxConcurrent = kDesktopDefaultMaxStreams;
  std::atomic<int64_t> gen{0};
  std::atomic<bool> active{false};
  std::atomic<bool> closed{false};  // set once, under mu
  // Cancelled at Close: the parent of every stream and of every catalogue call.
  base::Context lifecycle;
  base::CancelFunc cancelLifecycle;
  taskSet pumps;

  // Once the connection's Serve has ended nothing more is written: later writes fail at once.
  // A write in progress is not waited for (the end is told on the task that cancels, which must
  // not block on a peer that stopped reading); so the owner closes the stream, then destroys the
  // broker (which joins its pumps), then the connection.
  std::atomic<bool> connEnded{false};
  std::once_flag watched;
  base::CancelRegistration serveEnd;  // under mu

  base::Error notify(std::string_view method, std::string text) {
    if (connEnded.load()) return base::NewError("broker: connection ended");
    return conn->Notify(method, rpcwire::Value::Raw(std::move(text)));
  }
  // Watches the connection's context (the one every handler gets), from the first request on.
  void watch(const base::Context& serve) {
    std::call_once(watched, [&] {
      std::weak_ptr<desktopState> weak = weak_from_this();
      base::CancelRegistration reg = serve.OnCancel([weak] {
        if (auto self = weak.lock()) self->connectionEnded();
      });
      std::lock_guard lock(mu);
      serveEnd = std::move(reg);
    });
  }
  void connectionEnded() {
    connEnded.store(true);
    close();
  }

  // The first step of every request handler, before its params are looked at.
  base::Error ready() const {
    if (closed.load()) return unavailable();
    if (!active.load()) return rpcError(kCodeNotReady, "provider broker not ready");
    return {};
  }

  base::Result<rpcwire::HandlerResponse> handleCatalog(const base::Context& ctx,
                                                       std::string_view raw);
  base::Result<rpcwire::HandlerResponse> handleOpen(const base::Context&, std::string_view raw);
  base::Result<rpcwire::HandlerResponse> handleCancel(const base::Context&, std::string_view raw);
  // The entry of every handler: a broker that is gone answers "unavailable".
  using handlerFn = base::Result<rpcwire::HandlerResponse> (desktopState::*)(const base::Context&,
                                                                             std::string_view);
  static rpcwire::RequestHandler handler(const std::weak_ptr<desktopState>& weak, handlerFn fn);
  void pump(const std::string& id, const std::shared_ptr<streamState>& s,
            const std::shared_ptr<base::Chan<provider::Chunk>>& ch);
  void finish(const std::string& id, const std::shared_ptr<streamState>& s);
  void sendEnd(const std::string& id, int64_t last_seq, bool interrupted);
  void close();
};

base::Result<rpcwire::HandlerResponse> desktopState::handleCatalog(const base::Context& ctx,
                                                                   std::string_view raw) {
  if (base::Error err = ready()) return base::Fail(err);
  auto params = decodeParams<protocol::BrokerCatalogParams>(kMethodCatalog, raw);
  if (!params) return base::Fail(rpcError(kCodeInvalidParams, "invalid catalog params"));
  std::set<std::string> allowed;
  for (const std::string& ref : params->AllowedRefs) {
    std::string_view trimmed = base::TrimSpace(ref);
    if (!trimmed.empty()) allowed.emplace(trimmed);
  }
  // The call ends with the request or with the broker, whichever ends first.
  auto [op, cancel] = base::WithCancel(ctx);
  base::Result<std::vector<protocol::BrokerProviderDescriptor>> providers;
  {
    base::CancelRegistration onClose = lifecycle.OnCancel(cancel);
    providers = catalog(op, allowed);
  }
  cancel();
  if (!providers) {
    base::log::Warn("broker: catalog source failed", {{"err", providers.error()}});
    return base::Fail(rpcError(kCodeUnavailable, "provider catalog unavailable"));
  }
  protocol::BrokerCatalogResult result;
  result.Providers = std::move(*providers);
  auto answer = respond(result);
  if (!answer) {
    // A catalogue the wire cannot carry (a price that is not a finite number, say): the host is
    // told the catalogue is unavailable, never the local text.
    base::log::Warn("broker: catalog not encodable", {{"err", answer.error()}});
    return base::Fail(rpcError(kCodeUnavailable, "provider catalog unavailable"));
  }
  return answer;
}

base::Result<rpcwire::HandlerResponse> desktopState::handleOpen(const base::Context&,
                                                                std::string_view raw) {
  if (base::Error err = ready()) return base::Fail(err);
  auto params = decodeParams<protocol::BrokerStreamOpenParams>(kMethodOpen, raw);
  if (!params) return base::Fail(rpcError(kCodeInvalidParams, "invalid stream open params"));
  const std::string& id = params->StreamID;
  auto s = std::make_shared<streamState>();
  base::Context sctx;
  {
    std::lock_guard lock(mu);
    if (closed.load()) return base::Fail(unavailable());
    if (streams.size() >= static_cast<size_t>(maxConcurrent)) {
      return base::Fail(rpcError(kCodeLimit, "provider stream limit reached"));
    }
    if (streams.contains(id)) {
      return base::Fail(rpcError(kCodeInvalidParams, "streamId already in use"));
    }
    // A child of the broker, not of the request: the stream outlives the open that started it.
    std::tie(sctx, s->cancel) = base::WithCancel(lifecycle);
    streams.emplace(id, s);
  }
  const provider::Request req = params->Request.ProviderRequest();
  // A Close that came meanwhile: no provider request is started for a broker that is gone.
  if (closed.load()) {
    finish(id, s);
    return base::Fail(unavailable());
  }
  auto ch = open(sctx, params->ProviderRef, params->Effort, req);
  if (!ch || !*ch) {
    finish(id, s);
    if (!ch) base::log::Warn("broker: stream opener failed", {{"err", ch.error()}});
    return base::Fail(rpcError(kCodeUnavailable, "provider stream unavailable"));
  }
  if (closed.load() ||
      !pumps.Go([self = shared_from_this(), id, s, queue = *ch] { self->pump(id, s, queue); })) {
    finish(id, s);
    return base::Fail(unavailable());
  }
  protocol::BrokerStreamOpenResult result;
  result.Accepted = true;
  return respond(result);
}

base::Result<rpcwire::HandlerResponse> desktopState::handleCancel(const base::Context&,
                                                                  std::string_view raw) {
  if (base::Error err = ready()) return base::Fail(err);
  auto params = decodeParams<protocol::BrokerStreamCancelParams>(kMethodCancel, raw);
  if (!params) return base::Fail(rpcError(kCodeInvalidParams, "invalid cancel params"));
  std::shared_ptr<streamState> s;
  {
    std::lock_guard lock(mu);
    auto it = streams.find(params->StreamID);
    if (it != streams.end()) s = it->second;
  }
  if (s) {
    s->cancelRequested.store(true);
    s->cancel();  // outside mu: the provider's own cancel hooks run here
  }
  protocol::BrokerStreamCancelResult result;
  result.Cancelled = s != nullptr;
  return respond(result);
}

void desktopState::pump(const std::string& id, const std::shared_ptr<streamState>& s,
                        const std::shared_ptr<base::Chan<provider::Chunk>>& ch) {
  for (;;) {
    std::optional<provider::Chunk> c = ch->Recv(lifecycle);
    if (closed.load() || lifecycle.Done()) break;  // the broker closed: no end
    if (!c) {
      // The id is free again before the host hears of the end, so an open that answers the end
      // at once is neither over the limit nor a duplicate.
      finish(id, s);
      sendEnd(id, s->seq.load(), s->cancelRequested.load());
      return;
    }
    protocol::BrokerStreamChunkParams params;
    params.StreamID = id;
    params.Seq = s->seq.load() + 1;
    params.Chunk = protocol::BrokerProviderChunkFromProvider(*c);
    auto text = protocol::Encode(params);
    base::Error err = text ? notify(kMethodChunk, std::move(*text)) : text.error();
    if (!err) {
      s->seq.store(params.Seq);
      continue;
    }
    // A chunk that cannot be sent on a connection that still works (too large for one frame,
    // or not encodable) ends the stream as interrupted, so the host does not wait for it; on a
    // failed connection nothing more is written.
    if (!text || base::As<rpcwire::FrameTooLargeError>(err) != nullptr) {
      base::log::Warn("broker: stream chunk not sent", {{"err", err}});
      finish(id, s);
      sendEnd(id, s->seq.load(), true);
      return;
    }
    break;
  }
  finish(id, s);
}

void desktopState::sendEnd(const std::string& id, int64_t last_seq, bool interrupted) {
  if (closed.load()) return;
  protocol::BrokerStreamEndParams end;
  end.StreamID = id;
  end.LastSeq = last_seq;
  end.Interrupted = interrupted;
  auto text = protocol::Encode(end);
  if (!text) return;
  (void)notify(kMethodEnd, std::move(*text));  // failure ignored
}

void desktopState::finish(const std::string& id, const std::shared_ptr<streamState>& s) {
  {
    std::lock_guard lock(mu);
    auto it = streams.find(id);
    if (it != streams.end() && it->second == s) streams.erase(it);
  }
  // The stream's own context in any case (idempotent): its provider stops.
  s->cancel();
}

void desktopState::close() {
  std::map<std::string, std::shared_ptr<streamState>, std::less<>> taken;
  {
    std::lock_guard lock(mu);
    if (closed.exchange(true)) return;
    active.store(false);
    taken.swap(streams);
  }
  // Outside mu: cancelling runs the providers' and catalogue calls' cancel hooks.
  cancelLifecycle();
  for (auto& [id, s] : taken) s->cancel();
}

rpcwire::RequestHandler desktopState::handler(const std::weak_ptr<desktopState>& weak,
                                              handlerFn fn) {
  return [weak, fn](const base::Context& ctx,
                    std::string_view raw) -> base::Result<rpcwire::HandlerResponse> {
    auto self = weak.lock();
    if (!self) return base::Fail(unavailable());
    self->watch(ctx);
    return ((*self).*fn)(ctx, raw);
  };
}

Desktop::Desktop(std::shared_ptr<desktopState> state) : state_(std::move(state)) {}

base::Result<std::shared_ptr<Desktop>> Desktop::Attach(rpcwire::Conn* conn, CatalogSource catalog,
                                                       StreamOpener open, Authorizer authorize,
                                                       int max_concurrent) {
  if (conn == nullptr) return base::Fail(base::NewError("broker: nil conn"));
  if (!catalog || !open) return base::Fail(base::NewError("broker: catalog and open are required"));
  auto state = std::make_shared<desktopState>();
  state->conn = conn;
  state->catalog = std::move(catalog);
  state->open = std::move(open);
  state->authorize = std::move(authorize);
  state->maxConcurrent = max_concurrent > 0 ? max_concurrent : kDesktopDefaultMaxStreams;
  std::tie(state->lifecycle, state->cancelLifecycle) = base::WithCancel(base::Background());

  // The handlers hold the state weakly: a connection that outlives its broker answers
  // "provider broker unavailable".
  std::weak_ptr<desktopState> weak = state;
  conn->Handle(std::string(kMethodCatalog),
               desktopState::handler(weak, &desktopState::handleCatalog));
  conn->Handle(std::string(kMethodOpen), desktopState::handler(weak, &desktopState::handleOpen));
  conn->Handle(std::string(kMethodCancel),
               desktopState::handler(weak, &desktopState::handleCancel));
  return std::make_shared<Desktop>(std::move(state));
}

base::Error Desktop::Activate() {
  if (state_->authorize) {
    if (base::Error err = state_->authorize()) {
      return base::Errorf("broker: authorization failed: {}", err);
    }
  }
  std::lock_guard lock(state_->mu);
  if (state_->closed.load()) return base::NewError("broker: endpoint closed");
  state_->active.store(true);
  return {};
}

base::Error Desktop::NotifyCatalogChanged() {
  if (base::Error err = state_->ready()) return err;
  protocol::BrokerCatalogChangedParams params;
  params.Generation = state_->gen.fetch_add(1) + 1;
  auto text = protocol::Encode(params);
  if (!text) return text.error();
  return state_->notify(kMethodCatalogChanged, std::move(*text));
}

void Desktop::Close() { state_->close(); }

Desktop::~Desktop() {
  state_->close();
  base::CancelRegistration serveEnd;
  {
    std::lock_guard lock(state_->mu);
    serveEnd = std::move(state_->serveEnd);
  }
  serveEnd.Reset();       // waits for a connection end in progress
  state_->pumps.Close();  // joins; the owner has closed the stream, so no write blocks for ever
}

protocol::BrokerProviderDescriptor DescriptorFromProvider(
    std::string ref, std::string display_name, std::string model,
    const std::shared_ptr<provider::Provider>& p, bool supports_vision,
    std::vector<std::string> supported_efforts, std::string default_effort, int64_t context_window,
    const std::optional<provider::Pricing>& pricing) {
  protocol::BrokerProviderDescriptor d;
  d.Ref = std::move(ref);
  d.DisplayName = std::move(display_name);
  d.Model = std::move(model);
  d.SupportsVision = supports_vision;
  d.SupportedEfforts = std::move(supported_efforts);
  d.DefaultEffort = std::move(default_effort);
  d.ContextWindow = context_window;
  d.ToolCallReasoning = provider::RequiresToolCallReasoning(p);
  d.ReasoningRoundTrip = provider::RequiresReasoningRoundTrip(p);
  d.WarnOnMissingToolCallReasoning = provider::WarnOnMissingToolCallReasoning(p);
  if (pricing) {
    d.PricingCurrency = pricing->Currency;
    d.CacheHitPerMillion = pricing->CacheHit;
    d.InputPerMillion = pricing->Input;
    d.OutputPerMillion = pricing->Output;
  }
  return d;
}

}  // namespace kestovan::remote::broker
