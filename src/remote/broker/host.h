// The runtime's end of the provider broker: the workbench runtime has no model providers of its
// own and borrows the attached client's over the Remote V1 connection. The host asks the client
// for its catalogue ("broker/catalog"), opens one stream per model call ("broker/stream/open"),
// puts the numbered "broker/stream/chunk" notifications back in order until "broker/stream/end",
// and cancels a stream its caller gave up on ("broker/stream/cancel").
//
//   auto host = std::make_shared<broker::Host>();
//   host->Bind(conn, generation, gate);     // before conn serves
//   host->Activate(conn, generation);       // once the connection won initialisation
//   auto p = host->Resolve({.Ref = "vendor/model"});   // a provider::Provider that streams
//   host->Detach(generation);               // when the connection ends
//
// Concurrency: one lock (the host's) guards the connection, the generation, the cached catalogue,
// the stream table and every stream's fields except its queues and signals. It is never held
// while a request is sent or while a chunk waits for room on a caller's queue. Per stream: a
// delivery task (until the caller's queue closes), a watcher (after acceptance, until the queue
// closes or the caller's context ends), at most one gap timer and short cancel requests. The
// host owns every task and joins them when it is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ready_signal.h"
#include "provider/types.h"
#include "remote/protocol/records_broker.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::broker {

// A signal raised once (the server's connection gate): notification handlers wait on it so that
// notifications of a connection that has not finished initialising are held back.
using ReadySignal = base::ReadySignal;

struct HostOptions {
  // Drives the gap timer (1 s), the catalogue's time limit (10 s) and the cancel requests' (2 s).
  base::Clock* Clock = nullptr;  // null: the real clock
};

// Limits of one stream.
inline constexpr size_t kStreamOutCapacity = 64;     // the caller's queue
inline constexpr size_t kStreamDeliveryLimit = 255;  // in-order chunks waiting for the queue
// Chunks held ahead of a missing one; one more ends the stream with the overflow error, so a
// client cannot grow the runtime's memory without limit.
inline constexpr size_t kStreamPendingLimit = 1024;

struct hostState;

// The provider broker's runtime side; one per runtime server, for its whole life. Providers it
// resolves stay usable across connections: each stream uses the connection active when it opens.
class Host final : public provider::Resolver {
 public:
  explicit Host(HostOptions opts = {});
  // Finishes every stream, stops every task and joins them.
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Registers the handlers of the three client notifications on conn, bound to generation; each
  // waits for ready (none: no wait) or the end of its context. Before conn serves.
  // "broker host: connection required" without a connection.
  base::Error Bind(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation,
                   std::shared_ptr<const ReadySignal> ready);
  // Makes conn the active connection. "broker host: stale generation %d" when generation is not
  // newer than the current one (nothing changes then); streams of other generations end with a
  // "provider broker connection replaced" interruption; the cached catalogue is dropped.
  base::Error Activate(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation);
  // Bind with no ready signal, then Activate.
  base::Error Attach(const std::shared_ptr<rpcwire::Conn>& conn, uint64_t generation);
  // Detaches the connection of generation (nothing for another one): its streams end with a
  // "provider broker disconnected" interruption. The generation is kept, so only a newer
  // connection can be activated afterwards.
  void Detach(uint64_t generation);

  // The client's catalogue (cached per connection) under a 10 s limit; empty on any failure. A
  // caller inside a connection handler passes the handler's context (a request waiting on
  // another context would keep that connection's Serve from returning).
  std::vector<provider::Descriptor> Catalog() const override;
  std::vector<provider::Descriptor> Catalog(const base::Context& ctx) const;
  // The provider whose descriptor matches selection.Ref by ref, display name, model or
  // "<ref>/" prefix, in catalogue order.
  base::Result<std::shared_ptr<provider::Provider>> Resolve(
      const provider::Selection& selection) override;
  base::Result<std::shared_ptr<provider::Provider>> Resolve(const base::Context& ctx,
                                                            const provider::Selection& selection);

  // The host's state, shared with its providers (which hold it weakly) and its handlers.
  const std::shared_ptr<hostState>& state() const { return state_; }

 private:
  std::shared_ptr<hostState> state_;
};

// "bs_" and 2*n lower-case hex digits from the cryptographic source; "bs_" and the time in
// nanoseconds since the Unix epoch when that source fails.
std::string randomID(size_t n);

// The provider descriptor of a catalogue entry: fields copied, Vision from supportsVision, Tools
// always true, Reasoning when the entry names efforts or a reasoning policy.
provider::Descriptor DescriptorFromBroker(const protocol::BrokerProviderDescriptor& d);

// Test access to a stream's internals, by stream id; -1 when the stream is unknown.
struct HostTestPeer {
  static int64_t DeliveryWaiting(const Host& host, std::string_view stream_id);
  static int64_t PendingWaiting(const Host& host, std::string_view stream_id);
  static size_t OpenStreams(const Host& host);
  // Notifications the handlers have taken (handled or dropped).
  static uint64_t NotificationsHandled(const Host& host);
  // Tasks of the host still running (delivery, watchers, gap timers, cancel requests).
  static size_t RunningTasks(const Host& host);
};

}  // namespace kestovan::remote::broker
