// Connecting, authorising requests and applying their results to the projection. Delivery,
// the lease and the serving task are in delivery.cpp.
#include "remote/workbench/client/client.h"

#include <fmt/format.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "remote/protocol/registry.h"
#include "remote/protocol/validate.h"
#include "remote/workbench/client/internal.h"

namespace kestovan::remote::workbench::client {

namespace {

using base::Json;

// SelectSession also returns this before the initialise exchange has finished, not just after a
// close.
const base::Error ErrClientClosed = base::NewError("client closed");

// Two things hang on these classes: authorize gives such a request a "requestId", and applyResult
// takes projectionMu_ and moves authorityRev_ on for its answer. A mutation class missing here
// would go out without an id, and its answer could leave an older snapshot counted as current.
bool isMutationClass(std::string_view cls) {
  return cls == "host_mutation" || cls == "session_mutation" || cls == "session_record_mutation";
}

// 20 lower-case hex digits from the kernel's random source; the nanoseconds since the epoch when
// that source fails.
std::string randomID() {
  if (auto hex = base::RandomHex(10)) return *hex;
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

Json targetJson(const protocol::RuntimeTarget& t) {
  return Json{{"workspaceId", std::string(t.WorkspaceID)}, {"sessionId", std::string(t.SessionID)}};
}

// A record's JSON as a value to embed (its text kept as the encoder wrote it).
base::Result<Json> recordJson(const protocol::Record& rec, const void* v) {
  base::Result<std::string> text = protocol::Encode(rec, v);
  if (!text) return base::Fail(text.error());
  return base::RawJson(*text);
}

// The projection's current turn in a snapshot: empty when none runs.
std::string snapshotTurn(const protocol::SessionSnapshot& s) {
  return s.Runtime.CurrentTurn ? std::string(s.Runtime.CurrentTurn->TurnID) : std::string();
}

// Trailing slashes off, backslashes as slashes, after trimming.
std::string normalisePath(std::string_view p) {
  std::string out(base::TrimSpace(p));
  for (char& c : out) {
    // Done before the trailing slashes are cut, so that a trailing backslash goes too: "C:\work\"
    // becomes "C:/work/" and then "C:/work". Letter case is left alone.
    if (c == '\\') c = '/';
  }
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

bool FilepathEquivalent(std::string_view a, std::string_view b) {
  return normalisePath(a) == normalisePath(b);
}

// The two nested records go through the protocol encoder and are embedded as raw text, so they
// read here as they do on the wire. If either fails to encode, the whole call fails and no partial
// object is returned.
base::Result<std::string> State::MarshalJSON() const {
  auto caps = recordJson(protocol::Capabilities::Schema(), &Capabilities);
  if (!caps) return base::Fail(caps.error());
  auto profile = recordJson(protocol::ResolvedProfile::Schema(), &ResolvedProfile);
  if (!profile) return base::Fail(profile.error());
  Json j = Json::object();
  j["initialized"] = Initialized;
  j["generation"] = Generation;
  j["hostEpoch"] = std::string(HostEpoch);
  j["leaseId"] = std::string(LeaseID);
  j["workspaceId"] = std::string(WorkspaceID);
  j["target"] = targetJson(Target);
  j["runtimeEpoch"] = std::string(RuntimeEpoch);
  j["subscriptionId"] = std::string(SubscriptionID);
  j["snapshotId"] = std::string(SnapshotID);
  j["currentTurnId"] = std::string(CurrentTurnID);
  j["capabilities"] = std::move(*caps);
  j["resolvedProfile"] = std::move(*profile);
  return base::CompactJson(j);
}

// ---- Connect

Client::Client(uint64_t generation, const Tuning& tuning)
    : gen_(generation),
      tuning_(tuning),
      clock_(tuning.Clock != nullptr ? tuning.Clock : &base::RealClock()),
      notifyCh_(std::make_unique<base::Chan<notification>>(kNotifyQueue)) {
  // The rest of the projection stays empty until connector::run fills it from the host's answers.
  // The stream, the connection and the broker are set there as well.
  state_.Generation = generation;
}

namespace {

// Joins t, unless t is the calling task: a serving or lease task whose OnDisconnected dropped the
// last reference runs this destructor itself, and touches nothing of the client after that call,
// so it is left to end on its own rather than ending the process in a self-join.
void joinUnlessSelf(std::jthread& t) {
  // A client whose connect failed early has tasks that were not started; a default-made jthread is
  // not joinable and is skipped.
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    // Without the detach the jthread's own destructor would try to join the thread it is running
    // on.
    t.detach();
    return;
  }
  t.join();
}

}  // namespace

Client::~Client() {
  Close();
  // The serving task first: once Serve has returned no handler runs, so no overflow task starts.
  joinUnlessSelf(serveTask_);
  joinUnlessSelf(deliveryTask_);
  joinUnlessSelf(leaseTask_);
  std::jthread overflow;
  {
    // Moved out under the lock and joined after it is released, so that tasksMu_ is not held while
    // waiting for the task to end.
    std::lock_guard lock(tasksMu_);
    overflow = std::move(overflowTask_);
  }
  joinUnlessSelf(overflow);
  broker_.reset();  // after the stream closed, before the connection
  conn_.reset();
  reader_.reset();
  stream_.reset();
}

// A friend of Client, so that connecting can use the private constructor and fields. run goes
// through fixed stages: check the arguments, open the stream, build connection and broker, start
// the delivery and serving tasks, initialise, activate the broker, find the workspace, start the
// lease. How a failure is undone depends on the stage: before the tasks start there is little to
// close, and afterwards it goes through the failed helper.
struct connector {
  static base::Result<std::shared_ptr<Client>> run(
      const base::Context& ctx, transport::Factory* factory, uint64_t generation,
      broker::CatalogSource catalog, broker::StreamOpener open, broker::Authorizer authorize,
      int max_broker_streams, const std::map<std::string, std::string>& build_id,
      std::string_view workspace, std::optional<Callbacks> callbacks, const Tuning& tuning) {
    // This check and the Build ID check come before the factory is used, so a bad argument opens
    // no stream.
    if (factory == nullptr) return base::Fail(base::NewError("transport factory required"));
    // The four keys and nothing else make the identity; a missing one is empty and fails.
    protocol::BuildID local;
    const auto key = [&](const char* k) {
      auto it = build_id.find(k);
      return it == build_id.end() ? std::string() : it->second;
    };
    local.ProductVersion = key("productVersion");
    local.SourceRevision = key("sourceRevision");
    local.ProtocolVersion = key("protocolVersion");
    local.SchemaHash = key("schemaHash");
    // An Error tests true when it holds a failure, so this branch is the invalid identity. Its own
    // text is replaced by the fixed one.
    if (local.Validate()) return base::Fail(base::NewError("invalid Remote Build ID"));

    base::Result<std::unique_ptr<transport::Stream>> opened = factory->Open(ctx);
    if (!opened) return base::Fail(opened.error());
    if (*opened == nullptr) return base::Fail(base::NewError("transport factory opened no stream"));

    // The constructor is private, so std::make_shared could not reach it. From here on every
    // return path that drops c runs ~Client.
    std::shared_ptr<Client> c(new Client(generation, tuning));
    Client& cl = *c;
    cl.stream_ = std::move(*opened);
    // The reader and the connection keep this plain pointer in their callbacks. It stays valid
    // because ~Client resets stream_ last, after both of them.
    transport::Stream* raw = cl.stream_.get();
    cl.reader_ = std::make_shared<rpcwire::BufferedReader>(
        [raw](std::span<char> buf) { return raw->Read(buf); }, [raw] { raw->Close(); });
    cl.conn_ = std::make_unique<rpcwire::Conn>(
        cl.reader_, [raw](std::string_view frame) { return raw->Write(frame); },
        rpcwire::Options{.MaxInboundBytes = 8 << 20,
                         .MaxOutboundBytes = 8 << 20,
                         .Name = std::string(kConnName),
                         .StrictJSONRPC = true,
                         .MaxConcurrentHandlers = 64,
                         .MaxQueuedNotifications = 256});
    // Attached before any task runs, so a failure here has no serving loop to wait for and needs
    // nothing more than markClosedQuietly.
    auto attached = broker::Desktop::Attach(cl.conn_.get(), std::move(catalog), std::move(open),
                                            std::move(authorize), max_broker_streams);
    if (!attached) {
      cl.markClosedQuietly();
      return base::Fail(attached.error());
    }
    cl.broker_ = std::move(*attached);

    // Must be set before the tasks below start, since the serving task passes life_ to Serve. It
    // is derived from ctx, so ending ctx ends it too.
    auto [life, cancel] = base::WithCancel(ctx);
    cl.life_ = life;
    cl.cancel_ = cancel;
    // No lock is needed: no other task knows the client yet.
    if (callbacks) cl.callbacks_ = std::move(*callbacks);
    // Registered before Serve starts, so that a notification among the first frames from the host
    // finds its handler.
    cl.registerNotifications();
    // The tasks hold a plain reference, not a shared_ptr, so they do not keep the client alive;
    // the destructor has to join them before the fields go.
    cl.deliveryTask_ = std::jthread([&cl] { cl.deliveryLoop(); });
    // Set before the thread is created, so that the close at the end of the serving task already
    // sees it.
    cl.serving_ = true;
    cl.serveTask_ = std::jthread([&cl] {
      (void)cl.conn_->Serve(cl.life_);
      {
        // served_ is set and announced before close(false) below, because a close waits for it: in
        // the other order this task would wait for itself.
        std::lock_guard lock(cl.servedMu_);
        cl.served_ = true;
      }
      cl.servedCv_.notify_all();
      cl.close(false);
    });

    // Failures from here on close the client as a transport loss, without "remote/detach".
    const auto failed = [&cl](base::Error err) -> base::Result<std::shared_ptr<Client>> {
      // When run then returns the error, c drops its reference and the destructor joins the tasks
      // already started.
      cl.close(false);
      return base::Fail(std::move(err));
    };

    protocol::InitializeParams params;
    params.BuildID = local;
    // Generation 3 gives "desktop_3".
    params.ClientInstanceID = fmt::format("desktop_{}", generation);
    params.Workspace = std::string(base::TrimSpace(workspace));
    base::Result<std::string> params_text = protocol::Encode(params);
    if (!params_text) return failed(base::Errorf("initialize: {}", params_text.error()));
    // A placeholder, so that the result outlives the inner block; the request below overwrites it
    // in every case.
    base::Result<std::string> answer = base::Fail(base::Error());
    {
      // A passphrase and a password prompt may come before the answer: a limit of its own.
      auto [init_ctx, init_cancel] = base::WithTimeout(ctx, tuning.InitializeLimit, *cl.clock_);
      // Sent on the connection directly rather than through requestDecoded: applyResult has no
      // branch for this answer, and its fields are put into the projection by hand below.
      answer = cl.conn_->Request(init_ctx, "remote/initialize", rpcwire::Value::Raw(*params_text));
      init_cancel();
    }
    if (!answer) return failed(base::Errorf("initialize: {}", answer.error()));
    base::Result<std::any> init_any = protocol::DecodeResult("remote/initialize", *answer);
    if (!init_any) return failed(base::Errorf("initialize result: {}", init_any.error()));
    const auto& init = std::any_cast<const protocol::InitializeResult&>(*init_any);
    // Compared before the projection is touched: on a mismatch Initialized stays false and the
    // broker is not activated.
    if (base::Error err = protocol::CompareBuildID(local, init.BuildID)) {
      return failed(base::Errorf("initialize build compatibility: {}", err));
    }
    {
      // Has to come before the first requestDecoded call: authorize copies HostEpoch and LeaseID
      // from the projection into the requests that need them.
      std::lock_guard lock(cl.mu_);
      cl.state_.Initialized = true;
      cl.state_.HostEpoch = init.HostEpoch;
      cl.state_.LeaseID = init.Lease.LeaseID;
      cl.state_.Capabilities = init.Capabilities;
    }
    if (base::Error err = cl.broker_->Activate()) {
      return failed(base::Errorf("activate provider broker: {}", err));
    }

    base::Result<Client::decoded> listed = cl.requestDecoded(ctx, "workspace/list", "{}");
    if (!listed) return failed(base::Errorf("workspace list: {}", listed.error()));
    const auto& list = std::any_cast<const protocol::WorkspaceListResult&>(listed->value);
    const protocol::WorkspaceSummary* chosen = nullptr;
    for (const auto& item : list.Items) {
      // The first match in the host's order wins. The comparison is of normalised text, so
      // "/home/me/proj/" finds "/home/me/proj".
      if (FilepathEquivalent(item.DisplayPath, workspace)) {
        chosen = &item;
        break;
      }
    }
    // With exactly one workspace on the host that one is taken even if its path differs: asking
    // for "/home/me/proj" when the list holds just "/srv/proj" connects to "/srv/proj". With two
    // or more and no match the connect fails.
    if (chosen == nullptr && list.Items.size() == 1) chosen = &list.Items.front();
    if (chosen == nullptr) {
      return failed(base::NewError(
          fmt::format("workspace {} is not open on the Host", base::Quote(workspace))));
    }
    {
      // This id is fixed for the life of the client: SelectSession refuses any other, and
      // authorize writes it into the create, list and catalogue requests.
      std::lock_guard lock(cl.mu_);
      cl.state_.WorkspaceID = chosen->WorkspaceID;
    }

    // The test is whether a value is present, not whether it is positive, so a tuned 0 stays 0 and
    // turns the pings off instead of falling back to the host's interval.
    const std::chrono::milliseconds interval =
        tuning.PingInterval ? *tuning.PingInterval
                            : std::chrono::milliseconds(init.Lease.PingIntervalMs);
    // Started last, when the projection holds the lease id that "remote/ping" needs; a connect
    // that failed earlier has no lease task to end.
    cl.leaseTask_ = std::jthread([&cl, interval] { cl.leaseLoop(interval); });
    return c;
  }
};

base::Result<std::shared_ptr<Client>> ConnectTuned(
    const base::Context& ctx, transport::Factory* factory, uint64_t generation,
    broker::CatalogSource catalog, broker::StreamOpener open, broker::Authorizer authorize,
    int max_broker_streams, const std::map<std::string, std::string>& build_id,
    std::string_view workspace, std::optional<Callbacks> callbacks, const Tuning& tuning) {
  return connector::run(ctx, factory, generation, std::move(catalog), std::move(open),
                        std::move(authorize), max_broker_streams, build_id, workspace,
                        std::move(callbacks), tuning);
}

base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx, transport::Factory* factory,
                                              uint64_t generation, broker::CatalogSource catalog,
                                              broker::StreamOpener open,
                                              broker::Authorizer authorize, int max_broker_streams,
                                              const std::map<std::string, std::string>& build_id,
                                              std::string_view workspace,
                                              std::optional<Callbacks> callbacks) {
  // The temporary Tuning may end with this statement: the client keeps its own copy. A Clock given
  // through ConnectTuned is kept as a plain pointer, though, and must outlive the client.
  return ConnectTuned(ctx, factory, generation, std::move(catalog), std::move(open),
                      std::move(authorize), max_broker_streams, build_id, workspace,
                      std::move(callbacks), Tuning{});
}

// ---- small operations

client::State Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

void Client::SetCallbacks(Callbacks cb) {
  std::lock_guard lock(mu_);
  callbacks_ = std::move(cb);
}

base::Error Client::NotifyProviderCatalogChanged() {
  std::shared_ptr<broker::Desktop> b;
  {
    // The pointer is copied under mu_ and used after the lock is released, since mu_ is not held
    // while calling out. The copy keeps the broker alive for the length of the call.
    std::lock_guard lock(mu_);
    if (!closed_) b = broker_;
  }
  if (b == nullptr) return base::NewError("Remote provider broker is unavailable");
  return b->NotifyCatalogChanged();
}

// Changes the projection locally and sends nothing to the host. The new session has no
// subscription until the caller subscribes.
base::Error Client::SelectSession(std::string_view workspace_id, std::string_view session_id,
                                  std::string_view runtime_epoch) {
  protocol::RuntimeTarget target;
  target.WorkspaceID = std::string(workspace_id);
  target.SessionID = std::string(session_id);
  if (target.Validate() || runtime_epoch.empty()) {
    return base::NewError("invalid Remote session selection");
  }
  // Waits for an event being delivered to finish, so that a callback does not see the session
  // change under it. This is also why a callback that runs with projectionMu_ held must not call
  // here.
  std::lock_guard projection(projectionMu_);
  std::lock_guard lock(mu_);
  if (closed_ || !state_.Initialized) return ErrClientClosed;
  if (target.WorkspaceID != state_.WorkspaceID) {
    return base::NewError("Remote session belongs to a different workspace");
  }
  state_.Target = std::move(target);
  state_.RuntimeEpoch = std::string(runtime_epoch);
  // These ids belong to the session being left. If they stayed, an unsubscribe, a history page or
  // a cancel would name them together with the new target. ResolvedProfile is kept until a later
  // result replaces it.
  state_.SubscriptionID.clear();
  state_.SnapshotID.clear();
  state_.CurrentTurnID.clear();
  // Makes a subscription still in flight stale. If it was authorised at revision 4 and this moves
  // the count to 5, applyResult refuses its answer and requestDecoded asks again for the new
  // target.
  ++authorityRev_;
  return {};
}

bool Client::IsCurrentSnapshot(const protocol::SessionSubscribeResult& r) const {
  std::lock_guard lock(mu_);
  const protocol::SessionSnapshot& s = r.Snapshot;
  // The revisions tell whether anything moved the authority since the last subscription: after a
  // Submit authorityRev_ may be 6 while snapshotRev_ is still 5, and the answer is false. Both
  // start at 0, so they are equal before the first subscription as well; the field comparisons
  // then decide, and they also tell r apart from another subscription's result.
  return snapshotRev_ == authorityRev_ && r.SubscriptionID == state_.SubscriptionID &&
         s.Target == state_.Target && s.RuntimeEpoch == state_.RuntimeEpoch &&
         s.Meta.ResolvedProfile == state_.ResolvedProfile &&
         snapshotTurn(s) == state_.CurrentTurnID;
}

void Client::Close() { close(true); }

// Before anything runs: the client is closed without a word to the host.
void Client::markClosedQuietly() {
  {
    // closed_ is set under the lock, and the reader and stream are closed after it is released.
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  if (reader_) reader_->Close();
  if (stream_) (void)stream_->Close();
}

// ---- requests

base::Result<std::string> Client::Request(const base::Context& ctx, std::string_view method,
                                          const base::Json& params) {
  // Null params become empty text, which authorize reads as an empty object.
  return requestText(ctx, method, params.is_null() ? std::string() : base::CompactJson(params));
}

base::Result<std::string> Client::requestText(const base::Context& ctx, std::string_view method,
                                              std::string_view params_json) {
  base::Result<decoded> d = requestDecoded(ctx, method, params_json);
  if (!d) return base::Fail(d.error());
  return std::move(d->raw);
}

template <class T>
base::Result<T> Client::requestTyped(const base::Context& ctx, std::string_view method,
                                     std::string_view params_json) {
  base::Result<decoded> d = requestDecoded(ctx, method, params_json);
  if (!d) return base::Fail(d.error());
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong T
  // comes back as an ordinary error.
  T* v = std::any_cast<T>(&d->value);
  if (v == nullptr) return base::Fail(unexpectedResultType(method));
  return std::move(*v);
}

base::Error Client::unexpectedResultType(std::string_view method) {
  return base::NewError(fmt::format("{} result: unexpected result type", method));
}

base::Result<std::any> Client::requestValue(const base::Context& ctx, std::string_view method,
                                            std::string_view params_json) {
  base::Result<decoded> d = requestDecoded(ctx, method, params_json);
  if (!d) return base::Fail(d.error());
  return std::move(d->value);
}

// The path shared by Request, RequestRecord, RequestResult and the typed operations: authorize
// fills in the params, the connection carries them, the answer is decoded, and applyResult puts it
// into the projection before the caller sees it. No lock on the projection is taken here across
// the network call; a subscription alone holds subscribeMu_ throughout.
base::Result<Client::decoded> Client::requestDecoded(const base::Context& ctx,
                                                     std::string_view method,
                                                     std::string_view params_json) {
  if (conn_ == nullptr) return base::Fail(ErrClientClosed);
  std::unique_lock<std::mutex> subscribing;
  // One subscription at a time, retries included. Each names the subscription it replaces, read
  // from the projection, so two running together would both name the same old one and one of the
  // new ones would go unreplaced.
  if (method == "session/subscribe") subscribing = std::unique_lock(subscribeMu_);
  // A second round happens just for a stale subscription, as applyResult returns false in no other
  // case. The params are authorised afresh each time, so the retry carries the target and epochs
  // that made the first answer stale.
  for (;;) {
    base::Result<authorized> a = authorize(method, params_json);
    if (!a) return base::Fail(a.error());
    base::Result<std::string> raw = conn_->Request(ctx, method, rpcwire::Value::Raw(a->params));
    if (!raw) return base::Fail(raw.error());
    base::Result<std::any> value = protocol::DecodeResult(method, *raw);
    if (!value) return base::Fail(base::Errorf("{} result: {}", method, value.error()));
    // The release below goes straight to the connection: authorize would overwrite
    // "subscriptionId" with the projection's own, which is not the one being given up. Its answer
    // is ignored, as the retry does not depend on it.
    if (applyResult(method, *value, a->rev)) return decoded{std::move(*raw), std::move(*value)};
    // A subscription answered for an authority that moved on meanwhile: released and asked again.
    const auto& stale = std::any_cast<const protocol::SessionSubscribeResult&>(*value);
    (void)conn_->Request(ctx, "session/unsubscribe",
                         Json{{"subscriptionId", std::string(stale.SubscriptionID)}});
    // Ends the retries once the caller's context is over.
    if (base::Error err = ctx.Err()) return base::Fail(err);
  }
}

// Builds the params as sent. Fields owned by the projection overwrite whatever the caller supplied
// under the same key; "requestId" and "cursor" are filled in just when the caller left them out.
base::Result<Client::authorized> Client::authorize(std::string_view method,
                                                   std::string_view params_json) {
  Json p = Json::object();
  const std::string_view trimmed = base::TrimSpace(params_json);
  if (!trimmed.empty() && trimmed != "null") {
    base::Result<Json> parsed = base::ParseJson(trimmed);
    if (!parsed) return base::Fail(parsed.error());
    if (!parsed->is_object()) {
      return base::Fail(base::NewError(fmt::format("{} params must be an object", method)));
    }
    p = std::move(*parsed);
  }
  client::State s;
  uint64_t rev = 0;
  {
    // State and revision are copied under one lock, so that rev describes exactly the fields
    // written below. Read separately, a change between the two could let a subscription for the
    // old target pass as current.
    std::lock_guard lock(mu_);
    s = state_;
    rev = authorityRev_;
  }
  const protocol::MethodSpec* spec = protocol::LookupMethod(method);
  if (spec == nullptr) {
    return base::Fail(
        base::NewError(fmt::format("unregistered Remote method {}", base::Quote(method))));
  }
  const std::string_view cls = spec->Class;
  // These are bound to the lease alone and get no host epoch, target or request id.
  if (method == "remote/ping" || method == "remote/detach") {
    p["leaseId"] = std::string(s.LeaseID);
  } else if (method == "session/unsubscribe") {
    p["subscriptionId"] = std::string(s.SubscriptionID);
  } else {
    if (cls != "connection") p["expectedHostEpoch"] = std::string(s.HostEpoch);
    if (isMutationClass(cls)) {
      // A caller's own non-blank string is kept, so the same request can be sent twice under one
      // id. A missing, blank or non-string value is replaced by "request_" and a random id.
      auto it = p.find("requestId");
      if (it == p.end() || !it->is_string() ||
          protocol::isBlank(it->get_ref<const std::string&>())) {
        p["requestId"] = "request_" + randomID();
      }
    }
    if (cls == "session_query" || cls == "session_mutation" || cls == "session_record_mutation") {
      p["target"] = targetJson(s.Target);
    }
    // Narrower than the target rule above: a "session_record_mutation" names its session but
    // expects no runtime epoch. Subscribing is exempt because its answer is what brings the epoch
    // into the projection.
    if ((cls == "session_query" || cls == "session_mutation") && method != "session/subscribe") {
      p["expectedRuntimeEpoch"] = std::string(s.RuntimeEpoch);
    }
    // Empty for the first subscription, and otherwise the one the new subscription takes over
    // from.
    if (method == "session/subscribe") p["replaceSubscriptionId"] = std::string(s.SubscriptionID);
    if (method == "session/create" || method == "session/list" || method == "catalog/workspace") {
      p["workspaceId"] = std::string(s.WorkspaceID);
    }
    if (method == "session/history") {
      // Pages are asked for against the snapshot last subscribed to. The empty cursor stands for a
      // request without a starting turn, which is what History sends.
      p["snapshotId"] = std::string(s.SnapshotID);
      if (!p.contains("cursor")) p["cursor"] = "";
    }
    // Names the turn the projection believes is running.
    if (method == "turn/cancel") p["expectedTurnId"] = std::string(s.CurrentTurnID);
  }
  // The assembled object is decoded into the method's params record and encoded again, so bad
  // params fail here before anything is sent, and what goes out is the record's own encoding and
  // not the caller's text.
  base::Result<std::any> typed = protocol::DecodeRequestParams(method, base::CompactJson(p));
  if (!typed) return base::Fail(base::Errorf("{} params: {}", method, typed.error()));
  const void* rec = nullptr;
  // rec points into typed, which therefore has to live until the encoding below is done.
  if (spec->ParamsType->Find(*typed, &rec) != protocol::RecordType::Held::Value) {
    return base::Fail(base::NewError(fmt::format("{} params: unexpected params type", method)));
  }
  base::Result<std::string> text = protocol::Encode(spec->ParamsType->Schema(), rec);
  if (!text) return base::Fail(base::Errorf("{} params: {}", method, text.error()));
  return authorized{std::move(*text), rev};
}

// Puts one answer into the projection, chosen by the type of the decoded record and not by the
// method name. Returns false for a stale subscription alone, and then nothing has been changed;
// results of other types leave the fields as they are and return true.
bool Client::applyResult(std::string_view method, const std::any& result, uint64_t rev) {
  const protocol::MethodSpec* spec = protocol::LookupMethod(method);
  const bool mutation_class = spec != nullptr && isMutationClass(spec->Class);
  const auto* profile = std::any_cast<protocol::SessionProfileSetResult>(&result);
  const auto* subscribe = std::any_cast<protocol::SessionSubscribeResult>(&result);
  const auto* created = std::any_cast<protocol::SessionCreateResult>(&result);
  const auto* made_new = std::any_cast<protocol::SessionNewResult>(&result);
  const auto* cleared = std::any_cast<protocol::SessionClearResult>(&result);
  const auto* closed = std::any_cast<protocol::SessionCloseResult>(&result);
  const auto* submitted = std::any_cast<protocol::SessionSubmitResult>(&result);
  // A subscription is left out on purpose: SubscribeCommitted already holds projectionMu_ when its
  // answer arrives here, and taking it again on the same thread would deadlock.
  const bool mutation = mutation_class || profile != nullptr || submitted != nullptr ||
                        made_new != nullptr || cleared != nullptr || closed != nullptr ||
                        created != nullptr;
  // No session event is delivered in the middle of a mutation's change.
  std::unique_lock<std::mutex> projection;
  if (mutation) projection = std::unique_lock(projectionMu_);
  std::lock_guard lock(mu_);
  // Under the same lock as the writes below, so the authority cannot move between this check and
  // the change.
  if (subscribe != nullptr && rev != authorityRev_) return false;
  // Moves on for every mutation, even one that changes no field below, so that snapshots taken
  // before it stop being current and subscriptions in flight are asked again.
  if (mutation) ++authorityRev_;
  client::State& s = state_;
  if (profile != nullptr) {
    s.RuntimeEpoch = profile->RuntimeEpoch;
    s.ResolvedProfile = profile->ResolvedProfile;
  } else if (subscribe != nullptr) {
    s.SubscriptionID = subscribe->SubscriptionID;
    s.SnapshotID = subscribe->Snapshot.SnapshotID;
    s.Target = subscribe->Snapshot.Target;
    s.RuntimeEpoch = subscribe->Snapshot.RuntimeEpoch;
    s.ResolvedProfile = subscribe->Snapshot.Meta.ResolvedProfile;
    s.CurrentTurnID = snapshotTurn(subscribe->Snapshot);
    // Ties the snapshot to this revision; IsCurrentSnapshot holds until the next mutation or
    // SelectSession moves authorityRev_ past it.
    snapshotRev_ = authorityRev_;
  } else if (created != nullptr) {
    s.Target = created->Target;
    s.RuntimeEpoch = created->RuntimeEpoch;
    s.ResolvedProfile = created->ResolvedProfile;
  } else if (made_new != nullptr || cleared != nullptr) {
    s.Target = made_new != nullptr ? made_new->Target : cleared->Target;
    s.RuntimeEpoch = made_new != nullptr ? made_new->RuntimeEpoch : cleared->RuntimeEpoch;
    // The snapshot and turn of the earlier conversation are dropped. SubscriptionID is kept, so
    // that the next subscription can name it as the one to replace.
    s.SnapshotID.clear();
    s.CurrentTurnID.clear();
  } else if (closed != nullptr) {
    // With "retained_active" the projection goes on pointing at the session. With any other
    // disposition it points at none until one is created, selected or subscribed to.
    if (closed->Disposition != "retained_active") {
      s.Target = {};
      s.RuntimeEpoch.clear();
      s.SubscriptionID.clear();
      s.CurrentTurnID.clear();
    }
  } else if (submitted != nullptr) {
    s.Target = submitted->Target;
    s.RuntimeEpoch = submitted->RuntimeEpoch;
    // A turn whose "turn_done" came before this answer is not running any more.
    if (completedTurns_.count(submitted->TurnID) == 0) s.CurrentTurnID = submitted->TurnID;
  }
  return true;
}

// ---- typed operations

base::Result<protocol::SessionCreateResult> Client::CreateSession(const base::Context& ctx,
                                                                  std::string_view model,
                                                                  std::string_view effort) {
  Json profile = Json::object();
  // Blank values are left out of the profile rather than sent as empty strings.
  if (auto m = base::TrimSpace(model); !m.empty()) profile["model"] = std::string(m);
  if (auto e = base::TrimSpace(effort); !e.empty()) profile["effort"] = std::string(e);
  const Json params{{"additionalDirectoryRefs", Json::array()},
                    {"topic", Json{{"kind", "new"}}},
                    {"profile", std::move(profile)}};
  return requestTyped<protocol::SessionCreateResult>(ctx, "session/create",
                                                     base::CompactJson(params));
}

base::Result<protocol::SessionSubscribeResult> Client::Subscribe(const base::Context& ctx,
                                                                 int page_turns) {
  // Anything below 1 means 200 turns, so the 0 in the header's example asks for 200.
  const Json params{{"pageTurns", page_turns < 1 ? 200 : page_turns}};
  return requestTyped<protocol::SessionSubscribeResult>(ctx, "session/subscribe",
                                                        base::CompactJson(params));
}

base::Result<protocol::SessionSubscribeResult> Client::SubscribeCommitted(
    const base::Context& ctx, int page_turns,
    const std::function<base::Error(const protocol::SessionSubscribeResult&)>& commit) {
  // Checked first, so that a missing commit does not leave a new subscription behind.
  if (!commit) return base::Fail(base::NewError("snapshot commit required"));
  // Held from the subscription to the end of the commit: no event of the new subscription is
  // delivered before the commit has taken the snapshot.
  std::lock_guard projection(projectionMu_);
  base::Result<protocol::SessionSubscribeResult> r = Subscribe(ctx, page_turns);
  if (!r) return r;
  // Holding projectionMu_ keeps SelectSession and mutations out, but not another plain Subscribe:
  // it can replace the subscription as soon as the call above has let go of subscribeMu_.
  if (!IsCurrentSnapshot(*r)) return base::Fail(base::NewError("stale Remote snapshot"));
  // A failed commit does not undo the subscription; the projection still holds it.
  if (base::Error err = commit(*r)) return base::Fail(err);
  return r;
}

base::Result<protocol::SessionSubmitResult> Client::Submit(const base::Context& ctx,
                                                           std::string_view text) {
  const Json params{{"input", std::string(text)}, {"displayText", std::string(text)}};
  return requestTyped<protocol::SessionSubmitResult>(ctx, "session/submit",
                                                     base::CompactJson(params));
}

base::Result<protocol::TurnCancelResult> Client::Cancel(const base::Context& ctx) {
  // No params of its own: authorize adds the target, the epochs and the current turn's id.
  return requestTyped<protocol::TurnCancelResult>(ctx, "turn/cancel", "{}");
}

base::Result<protocol::SessionProfileSetResult> Client::SetProfile(
    const base::Context& ctx, const protocol::ProfilePatch& patch) {
  // The patch is encoded by its own schema and embedded as it stands, so the fields present are
  // those the encoder wrote.
  base::Result<std::string> text = protocol::Encode(patch);
  if (!text) return base::Fail(base::Errorf("session/profile/set params: {}", text.error()));
  const Json params{{"patch", base::RawJson(*text)}};
  return requestTyped<protocol::SessionProfileSetResult>(ctx, "session/profile/set",
                                                         base::CompactJson(params));
}

base::Result<protocol::HistoryPage> Client::History(const base::Context& ctx, int page_turns) {
  return HistoryBefore(ctx, 0, page_turns);
}

base::Result<protocol::HistoryPage> Client::HistoryBefore(const base::Context& ctx,
                                                          int64_t before_turn, int page_turns) {
  Json params{{"pageTurns", page_turns <= 0 ? 200 : page_turns}};
  // A before_turn of 40 gives the cursor "turn:40". With 0 or less the key is left out and
  // authorize fills in an empty one.
  if (before_turn > 0) params["cursor"] = fmt::format("turn:{}", before_turn);
  return requestTyped<protocol::HistoryPage>(ctx, "session/history", base::CompactJson(params));
}

}  // namespace kestovan::remote::workbench::client
