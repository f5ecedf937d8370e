// The desktop's end of one Remote V1 connection to the workbench runtime of one workspace on a
// remote host. Connect opens a byte stream through a transport factory, runs a line connection
// over it, performs the initialise exchange with its build check, attaches and activates the
// desktop side of the provider broker and finds the workspace on the host; the client then
// carries every request of the desktop. It keeps a projection of the authority of the session it
// drives (State), writes those fields into each outgoing request so that callers never supply
// them, and applies each result back to the projection. Host notifications are put back into
// sequence order and handed to the Callbacks; the lease is renewed by a task of its own. One
// Client serves one connection: reconnecting makes a new one.
//
//   auto c = client::Connect(app_ctx, &factory, gen, catalog, open, authorize, 0, build,
//                            "/home/me/proj", callbacks);
//   (*c)->Subscribe(ctx, 0);  (*c)->Submit(ctx, "hello");  (*c)->Close();
//
// Lock order: projectionMu, then subscribeMu, then mu. mu is held only for short reads and
// writes, never while calling out. OnSessionEvent and OnResyncRequired run with projectionMu
// held: a callback must not call SelectSession, SubscribeCommitted or a mutation Request of the
// same client on its own task. The last reference should not be dropped on one of its
// callbacks: the destructor joins the client's tasks (all but the one it runs on).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "remote/broker/desktop.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/envelopes.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/transport/transport.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::workbench::client {

namespace protocol = remote::protocol;

// The connection's name in its error texts.
inline constexpr std::string_view kConnName = "workbench-desktop";
// Capacity of the client's queue of decoded host notifications.
inline constexpr size_t kNotifyQueue = 128;
// Undelivered events the reorder buffer holds; one more clears it and resyncs.
inline constexpr size_t kReorderLimit = 1024;

// What the desktop is told; each may be empty (skipped). When and where each runs: OnSessionEvent
// and OnResyncRequired on the delivery task (a queue-overflow resync on its own task) with
// projectionMu held; OnCatalogChanged on the delivery task; OnDisconnected on the task that
// closed the client because the transport was lost (never after Close).
struct Callbacks {
  std::function<void(const protocol::SessionEvent&)> OnSessionEvent;
  std::function<void(const protocol::SessionResyncRequired&)> OnResyncRequired;
  std::function<void(const protocol::CatalogChanged&)> OnCatalogChanged;
  std::function<void()> OnDisconnected;
};

// The projection of the session's authority, as the client knows it.
struct State {
  bool Initialized = false;
  uint64_t Generation = 0;
  protocol::HostEpoch HostEpoch;
  protocol::LeaseID LeaseID;
  protocol::WorkspaceID WorkspaceID;
  protocol::RuntimeTarget Target;
  protocol::RuntimeEpoch RuntimeEpoch;
  protocol::SubscriptionID SubscriptionID;
  protocol::SnapshotID SnapshotID;
  protocol::TurnID CurrentTurnID;
  protocol::Capabilities Capabilities;
  protocol::ResolvedProfile ResolvedProfile;

  // {"initialized", "generation", "hostEpoch", "leaseId", "workspaceId", "target",
  // "runtimeEpoch", "subscriptionId", "snapshotId", "currentTurnId", "capabilities",
  // "resolvedProfile"}, every key written, compact.
  base::Result<std::string> MarshalJSON() const;
  bool operator==(const State&) const = default;
};

// Limits and the clock of a client; Connect uses the defaults.
struct Tuning {
  // How long "remote/initialize" may take (a passphrase and a password prompt may come first);
  // on expiry the client closes as a transport loss.
  std::chrono::milliseconds InitializeLimit{300'000};
  // How long Close waits for the answer to "remote/detach".
  std::chrono::milliseconds DetachLimit{2'000};
  // The lease's ping interval in place of the host's (tests); 0 or less: no pings.
  std::optional<std::chrono::milliseconds> PingInterval;
  // Timers of the limits above and of the lease; null: the real clock.
  base::Clock* Clock = nullptr;
  // Tests: run on the connection's notification task after each decoded notification was queued
  // (true) or lost to a full queue (false).
  std::function<void(bool queued)> OnEnqueued;
};

class Client {
 public:
  // Closes (as the user would) and joins the client's tasks, those that run the callbacks
  // included: so the last reference must not be dropped while holding a lock a callback takes,
  // nor from a session-event, resync or catalogue callback (OnDisconnected may drop it).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  uint64_t Generation() const { return gen_; }
  // A copy of the projection.
  client::State State() const;
  // Replaces all four callbacks.
  void SetCallbacks(Callbacks cb);
  // Tells the host that the desktop's provider catalogue changed.
  base::Error NotifyProviderCatalogChanged();
  // Points the projection at another session of the same workspace.
  base::Error SelectSession(std::string_view workspace_id, std::string_view session_id,
                            std::string_view runtime_epoch);

  // One Remote V1 request: params must serialise to a JSON object (or be null); the projection's
  // fields are written into them, the result is decoded with the method's result type and applied
  // to the projection. The raw result JSON.
  base::Result<std::string> Request(const base::Context& ctx, std::string_view method,
                                    const base::Json& params);
  // The same with a protocol record as params.
  template <class T>
  base::Result<std::string> RequestRecord(const base::Context& ctx, std::string_view method,
                                          const T& params) {
    base::Result<std::string> text = protocol::Encode(params);
    if (!text) return base::Fail(text.error());
    return requestText(ctx, method, *text);
  }

  // The same, with the result decoded once into R (the method's result record).
  template <class R, class T>
  base::Result<R> RequestResult(const base::Context& ctx, std::string_view method,
                                const T& params) {
    base::Result<std::string> text = protocol::Encode(params);
    if (!text) return base::Fail(text.error());
    base::Result<std::any> value = requestValue(ctx, method, *text);
    if (!value) return base::Fail(value.error());
    R* v = std::any_cast<R>(&*value);
    if (v == nullptr) return base::Fail(unexpectedResultType(method));
    return std::move(*v);
  }

  base::Result<protocol::SessionCreateResult> CreateSession(const base::Context& ctx,
                                                            std::string_view model,
                                                            std::string_view effort);
  base::Result<protocol::SessionSubscribeResult> Subscribe(const base::Context& ctx,
                                                           int page_turns);
  // Subscribes and hands the result to commit while no event of the new subscription can be
  // delivered; "stale Remote snapshot" when the projection moved on meanwhile.
  base::Result<protocol::SessionSubscribeResult> SubscribeCommitted(
      const base::Context& ctx, int page_turns,
      const std::function<base::Error(const protocol::SessionSubscribeResult&)>& commit);
  base::Result<protocol::SessionSubmitResult> Submit(const base::Context& ctx,
                                                     std::string_view text);
  // "status" and "turnId" of the answer.
  base::Result<protocol::TurnCancelResult> Cancel(const base::Context& ctx);
  base::Result<protocol::SessionProfileSetResult> SetProfile(const base::Context& ctx,
                                                             const protocol::ProfilePatch& patch);
  base::Result<protocol::HistoryPage> History(const base::Context& ctx, int page_turns);
  base::Result<protocol::HistoryPage> HistoryBefore(const base::Context& ctx, int64_t before_turn,
                                                    int page_turns);
  // Whether result is the snapshot the projection holds now.
  bool IsCurrentSnapshot(const protocol::SessionSubscribeResult& result) const;

  // Closes on the user's request: "remote/detach" (bounded), then the tasks end, the broker and
  // the stream close; returns once the connection has ended. Never calls OnDisconnected.
  // Idempotent. Not from the broker's catalogue source or stream opener (the connection's end
  // waits for them).
  void Close();

 private:
  friend struct connector;
  struct notification;
  struct authorized;
  struct decoded;

  explicit Client(uint64_t generation, const Tuning& tuning);

  base::Result<std::string> requestText(const base::Context& ctx, std::string_view method,
                                        std::string_view params_json);
  // The decoded result record of a request.
  base::Result<std::any> requestValue(const base::Context& ctx, std::string_view method,
                                      std::string_view params_json);
  static base::Error unexpectedResultType(std::string_view method);
  // The raw result and its decoded record.
  base::Result<decoded> requestDecoded(const base::Context& ctx, std::string_view method,
                                       std::string_view params_json);
  template <class T>
  base::Result<T> requestTyped(const base::Context& ctx, std::string_view method,
                               std::string_view params_json);
  base::Result<authorized> authorize(std::string_view method, std::string_view params_json);
  bool applyResult(std::string_view method, const std::any& result, uint64_t rev);
  void close(bool by_user);
  void markClosedQuietly();

  // Delivery, lease and serving (delivery.cpp).
  void enqueue(notification n);
  void lost();
  void overflowResync();
  void tellOverflowResync();
  void deliveryLoop();
  void deliverEvent(const protocol::SessionEvent& ev);
  void leaseLoop(std::chrono::milliseconds interval);
  void registerNotifications();

  // Field order matters for destruction: the broker goes after the stream was closed and before
  // the connection.
  std::unique_ptr<transport::Stream> stream_;
  std::shared_ptr<rpcwire::BufferedReader> reader_;  // its Close closes the stream
  std::unique_ptr<rpcwire::Conn> conn_;
  std::shared_ptr<broker::Desktop> broker_;
  const uint64_t gen_;
  const Tuning tuning_;
  base::Clock* clock_;
  base::Context life_;
  base::CancelFunc cancel_;

  std::mutex projectionMu_;
  std::mutex subscribeMu_;
  mutable std::mutex mu_;
  bool closed_ = false;
  client::State state_;
  uint64_t authorityRev_ = 0;
  uint64_t snapshotRev_ = 0;
  Callbacks callbacks_;
  std::set<std::string> completedTurns_;

  std::unique_ptr<base::Chan<notification>> notifyCh_;
  std::atomic<bool> overflowed_{false};

  // The delivery task's own state.
  protocol::SubscriptionID lastSub_;
  std::map<uint64_t, protocol::SessionEvent> reorder_;
  uint64_t nextSeq_ = 1;

  // Whether the serving task was started, and whether its serve loop has returned: a close waits
  // for that, so that once it returns every request fails with the connection's closed error.
  bool serving_ = false;
  std::mutex servedMu_;
  std::condition_variable servedCv_;
  bool served_ = false;

  std::mutex tasksMu_;  // guards overflowTask_ only
  std::jthread overflowTask_;
  std::jthread serveTask_;
  std::jthread deliveryTask_;
  std::jthread leaseTask_;
};

// Connects to the workbench runtime of workspace through factory. build_id holds the keys
// "productVersion", "sourceRevision", "protocolVersion", "schemaHash". ctx is the parent of the
// client's lifecycle (its end also ends the delivery and lease tasks).
base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx, transport::Factory* factory,
                                              uint64_t generation, broker::CatalogSource catalog,
                                              broker::StreamOpener open,
                                              broker::Authorizer authorize, int max_broker_streams,
                                              const std::map<std::string, std::string>& build_id,
                                              std::string_view workspace,
                                              std::optional<Callbacks> callbacks = std::nullopt);
// The same with limits and a clock of the caller's.
base::Result<std::shared_ptr<Client>> ConnectTuned(
    const base::Context& ctx, transport::Factory* factory, uint64_t generation,
    broker::CatalogSource catalog, broker::StreamOpener open, broker::Authorizer authorize,
    int max_broker_streams, const std::map<std::string, std::string>& build_id,
    std::string_view workspace, std::optional<Callbacks> callbacks, const Tuning& tuning);

// Whether two workspace paths name the same folder: trimmed, backslashes as slashes, trailing
// slashes removed, then equal byte for byte.
bool FilepathEquivalent(std::string_view a, std::string_view b);

}  // namespace kestovan::remote::workbench::client
