/*
 * Carries provider streams from a connected client to callers in this process. Opening a stream
 * registers it under a fresh id, starts a delivery task and then sends the open request; chunk and
 * end notifications find it by id, are put in sequence and pass through two queues, `pending` then
 * `delivery`, before the task sends them to the caller's channel. Shared state sits behind one
 * mutex, which is released around requests and channel sends because both can block. Each
 * connection carries a generation number, and notifications or streams of another generation are
 * ignored or finished. A connection has its handlers bound before it is activated, and closing the
 * host finishes the open streams before it stops the tasks.
 */
#include "remote/broker/host.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/chan.h"
#include "base/format.h"
#include "base/random.h"
#include "remote/broker/internal.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "rpcwire/value.h"

namespace kestovan::remote::broker {

namespace protocol = kestovan::remote::protocol;

namespace {

// Bounds a catalogue lookup, including one made with a background context, so an unresponsive
// client cannot hold Resolve or Catalog forever.
constexpr auto kCatalogLimit = std::chrono::seconds(10);
// Bounds the wait for the client's answer to a cancel request; the answer itself is ignored.
constexpr auto kCancelLimit = std::chrono::seconds(2);
// How long an ended stream waits for chunks that its end notification counted but that have not
// arrived.
constexpr auto kGapLimit = std::chrono::seconds(1);

// Wraps the text in StreamInterruptedError, so a reader can tell a broken stream by its type from
// a plain provider failure.
base::Error interruptedError(std::string text) {
  return base::MakeError<provider::StreamInterruptedError>(base::NewError(std::move(text)));
}

provider::Chunk errorChunk(base::Error err) {
  provider::Chunk c;
  c.Type = provider::ChunkError;
  c.Err = std::move(err);
  return c;
}

// The result of a host-to-client request, checked by the registry against the method's result
// record; its failure names the method.
template <class T>
base::Result<T> decodeBrokerResult(std::string_view method, std::string_view raw) {
  // The registry returns a type-erased value. The pointer form of any_cast gives null on a wrong
  // type instead of throwing, so a mismatch between method and T becomes an ordinary error.
  auto v = protocol::DecodeBrokerResult(method, raw);
  if (!v) return base::Fail(base::Errorf("provider broker {} result: {}", method, v.error()));
  if (auto* t = std::any_cast<T>(&*v)) return std::move(*t);
  return base::Fail(base::Errorf("provider broker {} result: not a {}", method, T::Schema().name));
}

// The params of a client-to-host notification, decoded strictly and checked by the registry;
// none when invalid.
template <class T>
std::optional<T> decodeBrokerNotificationParams(std::string_view method, std::string_view raw) {
  // Both an invalid payload and an unexpected record type give nullopt, and the handlers then drop
  // the notification without touching any stream.
  auto v = protocol::DecodeBrokerNotificationParams(method, raw);
  if (!v) return std::nullopt;
  if (auto* t = std::any_cast<T>(&*v)) return std::move(*t);
  return std::nullopt;
}

}  // namespace

// ---- State

struct hostStream {
  // The generation and connection active when the stream was opened. A cancel request goes to this
  // connection even if another has become active since.
  uint64_t generation = 0;
  std::shared_ptr<rpcwire::Conn> conn;
  // The caller's bounded queue. Once the delivery task runs, that task alone sends to it and
  // closes it, so a slow reader blocks the task and not the notification handlers.
  std::shared_ptr<base::Chan<provider::Chunk>> out =
      base::MakeChan<provider::Chunk>(kStreamOutCapacity);
  // Raised once the stream is finished.
  base::Context done;
  base::CancelFunc raiseDone;
  // Raised when delivery must stop at once (the caller gave up, or the host closes).
  base::Context abortDelivery;
  base::CancelFunc raiseAbort;
  // Raised when the delivery task has stopped and closed `out`.
  base::Context delivered;
  base::CancelFunc raiseDelivered;

  // The lowest sequence number not yet moved to `delivery`; numbering starts at 1. This and the
  // fields below are guarded by hostState::mu, except deliveryWake, which the delivery task waits
  // on without the lock.
  int64_t nextSeq = 1;
  // Chunks that arrived ahead of their turn, by sequence number. If 1 and 3 arrive, 1 moves on and
  // 3 waits here; when 2 arrives, both 2 and 3 move and nextSeq becomes 4.
  std::map<int64_t, provider::Chunk> pending;
  bool ended = false;
  // The last sequence number the client says it sent. The stream is complete once nextSeq has
  // passed it, so an end with 0 completes a stream that had no chunks.
  int64_t endSeq = 0;
  std::string endError;
  bool interrupted = false;
  // Set when the gap wait has been started, so repeated end notifications do not start a second
  // one.
  bool gapTimer = false;
  bool closed = false;  // finishing happened
  // Chunks in final order, waiting for the delivery task to send them to `out`.
  std::deque<provider::Chunk> delivery;
  // Holds one wake-up token. A failed TrySend is harmless: a token is already waiting, and the
  // task looks at `delivery` again after taking it.
  base::Chan<int> deliveryWake{1};
  // Nothing more will be queued. The delivery task still drains `delivery` before it acts on this,
  // so a closing error chunk comes after the data before it.
  bool deliveryFinal = false;
};

struct hostState {
  explicit hostState(base::Clock& clock) : clock(clock) {
    auto life = base::WithCancel(base::Background());
    lifeCtx = life.first;
    endLife = life.second;
  }

  // Held by reference, so a clock passed in the options must outlive this state and its tasks.
  base::Clock& clock;
  base::Context lifeCtx;  // ends when the host closes: deliveries and cancel requests stop
  base::CancelFunc endLife;
  // The tasks capture this state as a raw pointer, so close() has to shut the set down before the
  // state is released.
  taskSet tasks;

  // Guards the members below and the sequencing fields of each stream; notificationsHandled is
  // atomic and can be read without it.
  mutable std::mutex mu;
  bool closing = false;
  std::shared_ptr<rpcwire::Conn> conn;
  // Generation of the latest activated connection, 0 before the first. It stays after Detach, so a
  // detached generation cannot be activated again.
  uint64_t generation = 0;
  std::vector<provider::Descriptor> catalog;
  // Bumped whenever the cache is dropped, so that an answer asked for before the drop is not
  // cached after it.
  uint64_t catalogEpoch = 0;
  // Streams that are open and not yet finished. The shared pointer lets the delivery task go on
  // draining a stream after its entry is erased.
  std::unordered_map<std::string, std::shared_ptr<hostStream>> streams;
  // Notifications taken by the handlers so far, dropped ones included (for tests).
  std::atomic<uint64_t> notificationsHandled{0};

  base::Result<std::vector<provider::Descriptor>> catalogFor(const base::Context& ctx);
  base::Result<std::shared_ptr<provider::Provider>> resolve(const base::Context& ctx,
                                                            const std::shared_ptr<hostState>& self,
                                                            const provider::Selection& selection);
  base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> open(
      const base::Context& ctx, const std::string& ref, const std::optional<std::string>& effort,
      const provider::Request& req);

  void handleChunk(uint64_t bound, std::string_view params);
  void handleEnd(uint64_t bound, std::string_view params);
  void handleCatalogChanged(uint64_t bound, std::string_view params);

  // Methods ending in Locked expect the caller to hold mu. The mutex is not recursive, so they
  // must not call anything that takes it again, such as removeStream.
  void flushLocked(const std::string& id, const std::shared_ptr<hostStream>& s);
  void finishLocked(const std::string& id, const std::shared_ptr<hostStream>& s,
                    std::optional<provider::Chunk> final_chunk);
  void removeStream(const std::string& id, const std::shared_ptr<hostStream>& s);
  void deliverStream(const std::shared_ptr<hostStream>& s);
  void expireGap(const std::string& id, const std::shared_ptr<hostStream>& s);
  void watch(const base::Context& ctx, const std::string& id, const std::shared_ptr<hostStream>& s);
  void requestStreamCancel(const std::shared_ptr<rpcwire::Conn>& conn, const std::string& id);
  void cancelInBackground(const std::shared_ptr<rpcwire::Conn>& conn, const std::string& id);

  // The registered stream of a notification for bound, or null.
  std::shared_ptr<hostStream> boundStreamLocked(uint64_t bound, const std::string& id) const;
  void dropCatalogLocked() {
    catalog.clear();
    ++catalogEpoch;
  }
  void finishAllLocked(const std::function<bool(const hostStream&)>& which, std::string_view text);
  void close();
};

namespace {

// The Provider that Resolve hands out: streams through the host that resolved it, on whatever
// connection is active when a stream opens.
class hostProvider final : public provider::Provider,
                           public provider::ToolCallReasoningPolicy,
                           public provider::ReasoningRoundTripPolicy,
                           public provider::MissingToolCallReasoningWarningPolicy,
                           public provider::MissingToolCallReasoningWarningIdentityPolicy {
 public:
  // Keeps a weak reference, so a provider that outlives its host fails on Stream instead of
  // keeping the host's state alive. The descriptor is a copy from the time of resolving; later
  // catalogue changes do not alter its policies.
  hostProvider(std::weak_ptr<hostState> host, std::string ref, std::optional<std::string> effort,
               provider::Descriptor descriptor)
      : host_(std::move(host)),
        ref_(std::move(ref)),
        effort_(std::move(effort)),
        descriptor_(std::move(descriptor)) {}

  // The part before the first slash: "acme/m1" gives "acme". A ref with no slash, or one starting
  // with a slash, is returned whole.
  std::string Name() const override {
    const size_t slash = ref_.find('/');
    if (slash != std::string::npos && slash > 0) return ref_.substr(0, slash);
    return ref_;
  }
  std::string TypeName() const override { return "remote-broker"; }

  bool RequiresToolCallReasoning() const override { return descriptor_.ToolCallReasoning; }
  bool RequiresReasoningRoundTrip() const override { return descriptor_.ReasoningRoundTrip; }
  bool WarnOnMissingToolCallReasoning() const override {
    return descriptor_.WarnOnMissingToolCallReasoning;
  }
  // Joins type, ref, model and effort with NUL characters, so that neighbouring fields cannot run
  // together: "ab" and "c" differ from "a" and "bc". The NUL is appended as a char because a "\0"
  // literal would append nothing. An unset effort and a blank one give the same identity.
  std::string MissingToolCallReasoningWarningIdentity() const override {
    std::string id = "remote-broker";
    id += '\0';
    id += base::TrimSpace(ref_);
    id += '\0';
    id += base::TrimSpace(descriptor_.Model);
    id += '\0';
    if (effort_) id += base::TrimSpace(*effort_);
    return id;
  }

  base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> Stream(
      const base::Context& ctx, const provider::Request& req) override {
    // The strong reference keeps the state alive until open returns, even if the Host is destroyed
    // meanwhile.
    std::shared_ptr<hostState> host = host_.lock();
    if (!host) return base::Fail(base::NewError("provider broker is unavailable"));
    return host->open(ctx, ref_, effort_, req);
  }

 private:
  std::weak_ptr<hostState> host_;
  std::string ref_;
  std::optional<std::string> effort_;
  provider::Descriptor descriptor_;
};

}  // namespace

provider::Descriptor DescriptorFromBroker(const protocol::BrokerProviderDescriptor& d) {
  provider::Descriptor out;
  out.Ref = d.Ref;
  out.DisplayName = d.DisplayName;
  out.Model = d.Model;
  out.ContextWindow = d.ContextWindow;
  out.PricingCurrency = d.PricingCurrency;
  out.CacheHitPerMillion = d.CacheHitPerMillion;
  out.InputPerMillion = d.InputPerMillion;
  out.OutputPerMillion = d.OutputPerMillion;
  out.Vision = d.SupportsVision;
  // The wire descriptor is not consulted for tool support; each brokered provider is taken to
  // support tools.
  out.Tools = true;
  // Derived: listed efforts or either reasoning policy is enough. A model with no efforts but with
  // ToolCallReasoning set still counts as a reasoning model.
  out.Reasoning = !d.SupportedEfforts.empty() || d.ToolCallReasoning || d.ReasoningRoundTrip;
  out.Efforts = d.SupportedEfforts;
  out.DefaultEffort = d.DefaultEffort;
  out.ToolCallReasoning = d.ToolCallReasoning;
  out.ReasoningRoundTrip = d.ReasoningRoundTrip;
  out.WarnOnMissingToolCallReasoning = d.WarnOnMissingToolCallReasoning;
  return out;
}

// Falls back to the wall clock in nanoseconds when random bytes are unavailable. Neither form is
// checked for uniqueness here; open() repeats the call until the id is unused.
std::string randomID(size_t n) {
  if (auto hex = base::RandomHex(n)) return "bs_" + *hex;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return "bs_" + std::to_string(ns.count());
}

// ---- Catalogue and resolving

base::Result<std::vector<provider::Descriptor>> hostState::catalogFor(const base::Context& ctx) {
  std::shared_ptr<rpcwire::Conn> asked;
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu);
    // An empty cache means "not known", so a client that offers no providers is asked again on
    // each call.
    if (!catalog.empty()) return catalog;
    asked = conn;
    epoch = catalogEpoch;
  }
  if (!asked) return base::Fail(base::NewError("provider broker is not attached"));
  // Sent without the lock, since handlers need it while the answer is awaited. Two callers that
  // both find the cache empty may therefore both ask.
  auto raw = asked->Request(ctx, kMethodCatalog, rpcwire::Value::Raw("{}"));
  if (!raw) return base::Fail(base::Errorf("provider broker catalog: {}", raw.error()));
  auto result = decodeBrokerResult<protocol::BrokerCatalogResult>(kMethodCatalog, *raw);
  if (!result) return base::Fail(result.error());
  std::vector<provider::Descriptor> list;
  list.reserve(result->Providers.size());
  for (const auto& d : result->Providers) list.push_back(DescriptorFromBroker(d));
  std::lock_guard lock(mu);
  // Caches the answer only if nothing changed while it was under way. If the epoch was 4 when
  // asking and a change notification made it 5, this caller still gets the list but the next one
  // asks again.
  if (!list.empty() && conn == asked && catalogEpoch == epoch) catalog = list;
  return list;
}

base::Result<std::shared_ptr<provider::Provider>> hostState::resolve(
    const base::Context& ctx, const std::shared_ptr<hostState>& self,
    const provider::Selection& selection) {
  const std::string ref(base::TrimSpace(selection.Ref));
  if (ref.empty()) return base::Fail(base::NewError("provider selection ref is required"));
  // The limit covers the catalogue lookup alone; streams opened later through the provider run
  // under their own context.
  auto limited = base::WithTimeout(ctx, kCatalogLimit, clock);
  auto list = catalogFor(limited.first);
  limited.second();
  if (!list) return base::Fail(list.error());
  for (const auto& d : *list) {
    // Matches a whole first part of the ref: "acme" matches "acme/m1" because the character at
    // index 4 is a slash, but it does not match "acmex/m1".
    const bool prefix =
        d.Ref.size() > ref.size() && d.Ref.starts_with(ref) && d.Ref[ref.size()] == '/';
    // The first entry in catalogue order wins, whichever way it matches, so an earlier prefix
    // match beats a later exact one. The provider is built with the entry's full ref, not with the
    // text the caller gave.
    if (d.Ref == ref || d.DisplayName == ref || d.Model == ref || prefix) {
      return std::shared_ptr<provider::Provider>(
          std::make_shared<hostProvider>(self, d.Ref, selection.Effort, d));
    }
  }
  return base::Fail(base::NewError(
      fmt::format("provider {} is not authorized by the Desktop Broker", base::Quote(ref))));
}

// ---- Streams

base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> hostState::open(
    const base::Context& ctx, const std::string& ref, const std::optional<std::string>& effort,
    const provider::Request& req) {
  auto s = std::make_shared<hostStream>();
  std::string id;
  {
    std::lock_guard lock(mu);
    if (!conn || closing) return base::Fail(base::NewError("provider broker is not attached"));
    s->generation = generation;
    s->conn = conn;
    std::tie(s->done, s->raiseDone) = base::WithCancel(base::Background());
    // Derived from lifeCtx, so closing the host also releases a delivery blocked on a full queue.
    // The other two contexts hang on the background, because they report events of this stream
    // alone.
    std::tie(s->abortDelivery, s->raiseAbort) = base::WithCancel(lifeCtx);
    std::tie(s->delivered, s->raiseDelivered) = base::WithCancel(base::Background());
    do {
      id = randomID(12);
    } while (streams.contains(id));
    // Registered before the open request goes out, so chunks that beat its answer are kept.
    streams.emplace(id, s);
  }
  // Started before the request, so chunks that arrive early already drain towards `out`. If the
  // task set refuses, no task exists to close `out`, so it is closed here.
  if (!tasks.Go([this, s] { deliverStream(s); })) {
    removeStream(id, s);
    s->out->Close();
    return base::Fail(base::NewError("provider broker is unavailable"));
  }

  protocol::BrokerStreamOpenParams params;
  params.StreamID = id;
  params.ProviderRef = ref;
  params.Request = protocol::BrokerProviderRequestFromProvider(req);
  if (effort && !effort->empty()) params.Effort = *effort;
  auto text = protocol::Encode(params);
  if (!text) {
    // Nothing has been sent yet, so the client needs no cancel request, unlike in the failures
    // below.
    removeStream(id, s);
    return base::Fail(base::Errorf("provider broker open: {}", text.error()));
  }
  auto raw = s->conn->Request(ctx, kMethodOpen, rpcwire::Value::Raw(std::move(*text)));
  if (!raw) {
    removeStream(id, s);
    // A failed request does not prove that the client did not open the stream: the answer may have
    // been lost or the caller's context may have ended. The cancel tells it to stop either way.
    cancelInBackground(s->conn, id);
    return base::Fail(base::Errorf("provider broker open: {}", raw.error()));
  }
  auto answer = decodeBrokerResult<protocol::BrokerStreamOpenResult>(kMethodOpen, *raw);
  if (!answer) {
    removeStream(id, s);
    cancelInBackground(s->conn, id);
    return base::Fail(answer.error());
  }
  if (!answer->Accepted) {
    removeStream(id, s);
    cancelInBackground(s->conn, id);
    return base::Fail(base::NewError("provider broker declined stream"));
  }
  if (!tasks.Go([this, ctx, id, s] { watch(ctx, id, s); })) {
    // The host is closing: it has finished the stream already.
    removeStream(id, s);
  }
  // The caller reads until this channel closes. Failures after this point arrive as a final error
  // chunk instead of a returned error.
  return s->out;
}

void hostState::watch(const base::Context& ctx, const std::string& id,
                      const std::shared_ptr<hostStream>& s) {
  // Watches until delivery stops rather than until the stream finishes: a caller that gives up
  // after the end stops reading, and the chunks still waiting for its queue must be dropped.
  auto either = base::WithCancel(ctx);
  {
    // Wakes the wait when delivery ends, so the watch does not linger for as long as the caller's
    // context lives.
    auto reg = s->delivered.OnCancel([cancel = either.second] { cancel(); });
    either.first.Wait();
  }
  either.second();
  // The wait ends for either reason; only a caller that gave up needs the cleanup below.
  if (!ctx.Done()) return;
  std::shared_ptr<rpcwire::Conn> c;
  {
    std::lock_guard lock(mu);
    // Raised before the lookup because a finished stream is no longer registered but may still
    // have chunks queued. In that case the method returns without a cancel request, as there is no
    // open stream to cancel.
    s->raiseAbort();
    auto it = streams.find(id);
    if (it == streams.end() || it->second != s) return;
    finishLocked(id, s, errorChunk(base::MakeError<provider::StreamInterruptedError>(ctx.Err())));
    c = s->conn;
  }
  // Made after the lock is released, since the request can take up to kCancelLimit and the
  // notification handlers need the mutex.
  requestStreamCancel(c, id);
}

void hostState::requestStreamCancel(const std::shared_ptr<rpcwire::Conn>& c,
                                    const std::string& id) {
  if (!c) return;
  protocol::BrokerStreamCancelParams params;
  params.StreamID = id;
  auto text = protocol::Encode(params);
  if (!text) return;
  // Based on the host's lifetime and not on the caller's context, which has typically ended by the
  // time a cancel is sent.
  auto limited = base::WithTimeout(lifeCtx, kCancelLimit, clock);
  (void)c->Request(limited.first, kMethodCancel, rpcwire::Value::Raw(std::move(*text)));
  limited.second();
}

// Lets open() return its error without waiting for the cancel to be answered. When the task set no
// longer accepts work, no cancel is sent.
void hostState::cancelInBackground(const std::shared_ptr<rpcwire::Conn>& c, const std::string& id) {
  (void)tasks.Go([this, c, id] { requestStreamCancel(c, id); });
}

std::shared_ptr<hostStream> hostState::boundStreamLocked(uint64_t bound,
                                                         const std::string& id) const {
  // The handler's generation was fixed at Bind. After generation 2 is activated, a late
  // notification from connection 1 fails here and cannot reach a stream of the new connection.
  if (bound != generation) return nullptr;
  auto it = streams.find(id);
  if (it == streams.end() || it->second->generation != bound) return nullptr;
  return it->second;
}

void hostState::handleChunk(uint64_t bound, std::string_view params) {
  auto p = decodeBrokerNotificationParams<protocol::BrokerStreamChunkParams>(kMethodChunk, params);
  if (!p) return;
  std::lock_guard lock(mu);
  auto s = boundStreamLocked(bound, p->StreamID);
  // Numbers below nextSeq were already passed on, so a repeat is dropped; a repeat of a chunk
  // still pending replaces it.
  if (!s || p->Seq < s->nextSeq) return;
  auto it = s->pending.find(p->Seq);
  if (it != s->pending.end()) {
    it->second = p->Chunk.ProviderChunk();
  } else {
    // The limit applies to chunks that arrive early. The chunk that equals nextSeq is admitted
    // even when `pending` is full, because it is what lets the waiting ones drain.
    if (p->Seq != s->nextSeq && s->pending.size() >= kStreamPendingLimit) {
      finishLocked(p->StreamID, s,
                   errorChunk(interruptedError("provider broker stream output overflow")));
      return;
    }
    s->pending.emplace(p->Seq, p->Chunk.ProviderChunk());
  }
  flushLocked(p->StreamID, s);
}

void hostState::handleEnd(uint64_t bound, std::string_view params) {
  auto p = decodeBrokerNotificationParams<protocol::BrokerStreamEndParams>(kMethodEnd, params);
  if (!p) return;
  std::lock_guard lock(mu);
  auto s = boundStreamLocked(bound, p->StreamID);
  if (!s) return;
  s->ended = true;
  s->endSeq = p->LastSeq;
  s->endError = p->Error;
  s->interrupted = p->Interrupted;
  // Completes the stream at once if each chunk up to LastSeq has been moved on; otherwise the end
  // is remembered and later chunks trigger the finish.
  flushLocked(p->StreamID, s);
  auto it = streams.find(p->StreamID);
  if (it == streams.end() || it->second != s) return;
  // Still registered with chunks missing: with LastSeq 5 and nextSeq 4, chunks 4 and 5 get one
  // kGapLimit to arrive. Later chunks do not restart the wait.
  if (s->endSeq >= s->nextSeq && !s->gapTimer) {
    s->gapTimer = true;
    (void)tasks.Go([this, id = p->StreamID, s] { expireGap(id, s); });
  }
}

void hostState::handleCatalogChanged(uint64_t bound, std::string_view params) {
  auto p = decodeBrokerNotificationParams<protocol::BrokerCatalogChangedParams>(
      kMethodCatalogChanged, params);
  if (!p) return;
  std::lock_guard lock(mu);
  // Detach leaves the generation in place, so the connection is checked as well.
  if (bound == generation && conn) dropCatalogLocked();
}

void hostState::expireGap(const std::string& id, const std::shared_ptr<hostStream>& s) {
  // Finishing raises `done`, which ends the sleep early. The checks below are still needed, since
  // the stream can finish between the end of the sleep and taking the lock.
  if (clock.Sleep(s->done, kGapLimit)) return;  // finished first
  std::lock_guard lock(mu);
  auto it = streams.find(id);
  if (it == streams.end() || it->second != s) return;
  if (!s->ended || s->endSeq < s->nextSeq) return;
  finishLocked(id, s,
               errorChunk(interruptedError(fmt::format(
                   "provider broker stream missing chunk {} of {}", s->nextSeq, s->endSeq))));
}

// Moves the unbroken run that starts at nextSeq from `pending` to `delivery`, then finishes the
// stream if its end is known and reached. It may unregister the stream, so callers must look it up
// again before using it as open.
void hostState::flushLocked(const std::string& id, const std::shared_ptr<hostStream>& s) {
  bool woke = false;
  for (;;) {
    auto it = s->pending.find(s->nextSeq);
    if (it != s->pending.end()) {
      provider::Chunk c = std::move(it->second);
      s->pending.erase(it);
      ++s->nextSeq;
      // The reader is too far behind. This chunk is dropped and an error ends the stream, because
      // skipping a chunk silently would corrupt the reply.
      if (s->delivery.size() >= kStreamDeliveryLimit || s->deliveryFinal) {
        finishLocked(id, s, errorChunk(interruptedError("provider broker stream output overflow")));
        return;
      }
      s->delivery.push_back(std::move(c));
      // One token per flush is enough, as the delivery task empties the whole queue before it
      // waits again.
      if (!woke) {
        (void)s->deliveryWake.TrySend(1);
        woke = true;
      }
      continue;
    }
    if (!s->ended || s->endSeq >= s->nextSeq) return;
    // Interruption takes precedence over an error text. That text only selects the case; the
    // reader gets a fixed message.
    if (s->endError.empty() && !s->interrupted) {
      finishLocked(id, s, std::nullopt);
    } else if (s->interrupted) {
      finishLocked(id, s, errorChunk(interruptedError("local provider stream was interrupted")));
    } else {
      finishLocked(id, s, errorChunk(base::NewError("local provider stream failed")));
    }
    return;
  }
}

// The single way a stream is finished. Erasing the entry first makes later calls return early, so
// at most one final chunk is queued.
void hostState::finishLocked(const std::string& id, const std::shared_ptr<hostStream>& s,
                             std::optional<provider::Chunk> final_chunk) {
  auto it = streams.find(id);
  if (it == streams.end() || it->second != s) return;
  streams.erase(it);
  if (s->closed) return;
  s->closed = true;
  // An empty text chunk without an error carries nothing and is left out. The final chunk is
  // queued regardless of kStreamDeliveryLimit, so an overflow error still fits behind a full
  // queue.
  if (final_chunk && (final_chunk->Type != provider::ChunkText || !final_chunk->Text.empty() ||
                      final_chunk->Err)) {
    s->delivery.push_back(std::move(*final_chunk));
  }
  // Chunks beyond a gap are discarded: without the missing one they cannot be passed on in order.
  s->pending.clear();
  s->deliveryFinal = true;
  s->raiseDone();
  (void)s->deliveryWake.TrySend(1);
}

// The stream's queue is never handed out, so delivery stops at once even when the stream was
// already finished (a client may fill and end it before it answers the open request).
void hostState::removeStream(const std::string& id, const std::shared_ptr<hostStream>& s) {
  std::lock_guard lock(mu);
  s->raiseAbort();
  auto it = streams.find(id);
  if (it == streams.end() || it->second != s) return;
  finishLocked(id, s, std::nullopt);
}

void hostState::deliverStream(const std::shared_ptr<hostStream>& s) {
  for (;;) {
    std::unique_lock lock(mu);
    if (!s->delivery.empty()) {
      provider::Chunk c = std::move(s->delivery.front());
      s->delivery.pop_front();
      lock.unlock();
      // Blocks until the reader makes room or abortDelivery is raised, so the mutex is released
      // first; otherwise one slow reader would stall all streams.
      if (!s->out->Send(s->abortDelivery, std::move(c))) break;
      continue;
    }
    if (s->deliveryFinal) break;
    lock.unlock();
    if (!s->deliveryWake.Recv(s->abortDelivery)) break;
  }
  // Closed on each way out of the loop, so a reader does not wait forever. `delivered` follows and
  // releases watch().
  s->out->Close();
  s->raiseDelivered();
}

void hostState::finishAllLocked(const std::function<bool(const hostStream&)>& which,
                                std::string_view text) {
  // finishLocked erases from the map, which would invalidate a running iteration and destroy the
  // key passed as the id. The copies keep both the id and the stream valid.
  std::vector<std::pair<std::string, std::shared_ptr<hostStream>>> chosen;
  for (const auto& [id, s] : streams) {
    if (which(*s)) chosen.emplace_back(id, s);
  }
  for (const auto& [id, s] : chosen)
    finishLocked(id, s, errorChunk(interruptedError(std::string(text))));
}

void hostState::close() {
  {
    std::lock_guard lock(mu);
    // Set under the same lock that open() takes, so no stream can be registered after the ones
    // below are finished.
    closing = true;
    finishAllLocked([](const hostStream&) { return true; }, "provider broker disconnected");
    conn.reset();
    dropCatalogLocked();
  }
  // Ending the lifetime releases blocked deliveries and cancel requests before the task set is
  // closed. The mutex is free by now because the tasks still need it to wind down.
  endLife();
  tasks.Close();
}

// ---- Host

Host::Host(HostOptions opts)
    : state_(std::make_shared<hostState>(opts.Clock ? *opts.Clock : base::RealClock())) {}

Host::~Host() { state_->close(); }

base::Error Host::Bind(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation,
                       std::shared_ptr<const ReadySignal> ready) {
  if (!conn) return base::NewError("broker host: connection required");
  using handlerFn = void (hostState::*)(uint64_t, std::string_view);
  const std::pair<std::string_view, handlerFn> table[] = {
      {kMethodChunk, &hostState::handleChunk},
      {kMethodEnd, &hostState::handleEnd},
      {kMethodCatalogChanged, &hostState::handleCatalogChanged},
  };
  // A weak reference, so a connection that outlives the host does not keep its state alive; its
  // handlers then do nothing.
  std::weak_ptr<hostState> weak = state_;
  for (const auto& [method, fn] : table) {
    conn->HandleNotify(std::string(method), [weak, ready, generation, fn = fn](
                                                const base::Context& ctx, std::string_view params) {
      auto host = weak.lock();
      if (!host) return;
      // With a ready signal, notifications wait until it allows them, so handlers can be bound
      // before Activate makes the generation current. A null signal means no wait.
      if (!ready || ready->Wait(ctx)) ((*host).*fn)(generation, params);
      host->notificationsHandled.fetch_add(1);
    });
  }
  return {};
}

base::Error Host::Activate(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation) {
  if (!conn) return base::NewError("broker host: connection required");
  hostState& h = *state_;
  std::lock_guard lock(h.mu);
  // Generations must rise strictly: with 3 active, 2 and 3 are refused and 4 is accepted. As the
  // count starts at 0, the first usable generation is 1.
  if (generation <= h.generation) {
    return base::NewError(fmt::format("broker host: stale generation {}", generation));
  }
  h.finishAllLocked([generation](const hostStream& s) { return s.generation != generation; },
                    "provider broker connection replaced");
  h.conn = conn;
  h.generation = generation;
  h.dropCatalogLocked();
  return {};
}

// Binds without a ready signal, then activates. A refused generation leaves the handlers on the
// connection, where boundStreamLocked and the catalogue check ignore notifications of a generation
// that is not current.
base::Error Host::Attach(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation) {
  if (base::Error err = Bind(conn, generation, nullptr)) return err;
  return Activate(conn, generation);
}

void Host::Detach(uint64_t generation) {
  hostState& h = *state_;
  std::lock_guard lock(h.mu);
  // A late Detach for a replaced connection is ignored: with 2 active, Detach(1) leaves its
  // streams alone.
  if (generation != h.generation) return;
  h.finishAllLocked([](const hostStream&) { return true; }, "provider broker disconnected");
  h.conn.reset();
  h.dropCatalogLocked();
}

std::vector<provider::Descriptor> Host::Catalog() const { return Catalog(base::Background()); }

std::vector<provider::Descriptor> Host::Catalog(const base::Context& ctx) const {
  auto limited = base::WithTimeout(ctx, kCatalogLimit, state_->clock);
  auto list = state_->catalogFor(limited.first);
  limited.second();
  // A failed lookup and an empty catalogue look the same to the caller; Resolve reports the error.
  if (!list) return {};
  return std::move(*list);
}

base::Result<std::shared_ptr<provider::Provider>> Host::Resolve(
    const provider::Selection& selection) {
  return Resolve(base::Background(), selection);
}

base::Result<std::shared_ptr<provider::Provider>> Host::Resolve(
    const base::Context& ctx, const provider::Selection& selection) {
  return state_->resolve(ctx, state_, selection);
}

// ---- Test access

namespace {
// Runs f under the state's mutex, so f must not take it again. Returns -1 for an id that is not
// registered, which includes a finished stream whose chunks are still being delivered.
template <class F>
int64_t withStream(const Host& host, std::string_view id, F f) {
  hostState& h = *host.state();
  std::lock_guard lock(h.mu);
  auto it = h.streams.find(std::string(id));
  if (it == h.streams.end()) return -1;
  return f(*it->second);
}
}  // namespace

// Leaves out chunks already in the caller's queue and the one the delivery task may be holding
// while it sends.
int64_t HostTestPeer::DeliveryWaiting(const Host& host, std::string_view stream_id) {
  return withStream(host, stream_id,
                    [](const hostStream& s) { return static_cast<int64_t>(s.delivery.size()); });
}

int64_t HostTestPeer::PendingWaiting(const Host& host, std::string_view stream_id) {
  return withStream(host, stream_id,
                    [](const hostStream& s) { return static_cast<int64_t>(s.pending.size()); });
}

uint64_t HostTestPeer::NotificationsHandled(const Host& host) {
  return host.state()->notificationsHandled.load();
}

size_t HostTestPeer::RunningTasks(const Host& host) { return host.state()->tasks.Running(); }

// Counts registered streams, so it can be 0 while delivery tasks are still draining; RunningTasks
// shows those.
size_t HostTestPeer::OpenStreams(const Host& host) {
  hostState& h = *host.state();
  std::lock_guard lock(h.mu);
  return h.streams.size();
}

}  // namespace kestovan::remote::broker
