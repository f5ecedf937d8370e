#include "bot/gateway.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "bot/model.h"
#include "bot/pairing.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"

namespace kestovan::bot {

// ---- waitGroup ----

waitGroup::~waitGroup() {
  Wait();
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
  }
  for (auto& t : done) t.join();
}

void waitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  n_ += n;
  if (n_ <= 0) cv_.notify_all();
}

void waitGroup::Done() { Add(-1); }

void waitGroup::Wait() {
  std::vector<std::thread> done;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_ <= 0; });
    reapLocked(done);
  }
  for (auto& t : done) t.join();
}

void waitGroup::reapLocked(std::vector<std::thread>& out) {
  for (uint64_t id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void waitGroup::Go(std::function<void()> fn) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    reapLocked(done);
    uint64_t id = ++nextID_;
    // The thread is stored before it can finish: it marks itself finished under mu_, which is
    // held here until the map holds it. The task is counted only once its thread exists, so a
    // thread that cannot be made (the exception goes to the caller) leaves Wait nothing to wait
    // for.
    auto slot = threads_.emplace(id, std::thread()).first;
    try {
      slot->second = std::thread([this, id, fn = std::move(fn)] {
        try {
          fn();
        } catch (const std::exception& e) {
          base::log::Error("bot: task failed", {{"err", e.what()}});
        } catch (...) {
          base::log::Error("bot: task failed", {{"err", "unknown exception"}});
        }
        std::lock_guard l(mu_);
        finished_.push_back(id);
        if (--n_ <= 0) cv_.notify_all();
      });
    } catch (...) {
      threads_.erase(slot);
      throw;
    }
    ++n_;
  }
  // Threads that finished earlier have left their bodies; joining them is brief.
  for (auto& t : done) t.join();
}

// ---- default seams ----

namespace {

// The gateway's own access control and pairing (access.cpp).
class gatewayAccess final : public accessPolicy {
 public:
  bool checkAllowlist(BotGateway& gw, const InboundMessage& msg) override {
    return gw.checkAllowlist(msg.Platform, msg);
  }
  bool offerPairing(BotGateway& gw, const base::Context& ctx, const AdapterBinding& binding,
                    const InboundMessage& msg) override {
    return gw.offerPairing(ctx, binding.Adapter, msg);
  }
};

// The gateway's own chat command interpreter (commands.cpp).
class gatewayCommands final : public chatCommands {
 public:
  void handleSlashCommand(BotGateway& gw, const base::Context& ctx, const AdapterBinding& binding,
                          const std::string& key, const InboundMessage& msg) override {
    gw.handleSlashCommand(ctx, binding.Adapter, key, msg);
  }
};

constexpr base::Duration kDefaultDebounce = std::chrono::milliseconds(1500);

GatewayConfig withGatewayDefaults(GatewayConfig cfg) {
  if (cfg.Debounce <= base::Duration::zero()) cfg.Debounce = kDefaultDebounce;
  cfg.QueueMode = NormalizeQueueMode(cfg.QueueMode);
  if (cfg.QueueCap <= 0) cfg.QueueCap = kDefaultQueueCap;
  cfg.QueueDrop = NormalizeQueueDrop(cfg.QueueDrop);
  if (cfg.PairingTTL <= base::Duration::zero()) cfg.PairingTTL = kDefaultPairingTTL;
  if (cfg.PairingMaxPending <= 0) cfg.PairingMaxPending = kDefaultPairingMaxPending;
  return cfg;
}

std::vector<AdapterBinding> normalizeAdapterBindings(std::vector<AdapterBinding> in) {
  std::vector<AdapterBinding> out;
  out.reserve(in.size());
  for (auto& b : in) {
    if (!b.Adapter) continue;
    if (b.Platform.empty()) b.Platform = b.Adapter->Platform();
    if (botBlank(b.ID)) b.ID = b.Platform;
    b.ID = botTrimmed(b.ID);
    b.Domain = botTrimmed(b.Domain);
    out.push_back(std::move(b));
  }
  return out;
}

std::string healthTime(base::Time t) {
  if (t == base::Time{}) return std::string(base::kZeroTimeText);
  return base::FormatRfc3339Local(t);
}

}  // namespace

base::Json ToJson(const AdapterHealthSnapshot& h) {
  base::Json j = base::Json::object();
  j["id"] = h.ID;
  j["platform"] = h.Platform;
  if (!h.Domain.empty()) j["domain"] = h.Domain;
  if (!h.Name.empty()) j["name"] = h.Name;
  j["status"] = h.Status;
  j["started_at"] = healthTime(h.StartedAt);
  j["last_message_at"] = healthTime(h.LastMessageAt);
  j["last_send_at"] = healthTime(h.LastSendAt);
  j["last_error_at"] = healthTime(h.LastErrorAt);
  if (!h.LastError.empty()) j["last_error"] = h.LastError;
  j["messages"] = h.Messages;
  j["sends"] = h.Sends;
  j["send_errors"] = h.SendErrors;
  j["closed"] = h.Closed;
  return j;
}

// ---- construction ----

BotGateway::BotGateway(GatewayConfig cfg_in, std::vector<AdapterBinding> bindings, Logger logger_in,
                       base::Clock* clock_in)
    : cfg(withGatewayDefaults(std::move(cfg_in))),
      logger(logger_in.With("component", "bot_gateway")),
      clock(clock_in ? clock_in : &base::RealClock()),
      sessions(cfg.Debounce, clock),
      access_(std::make_shared<gatewayAccess>()),
      commands_(std::make_shared<gatewayCommands>()) {
  adapters = normalizeAdapterBindings(std::move(bindings));

  accessState = buildAccessSettings(cfg);
  for (std::string_view p : kBotPlatforms) {
    selfUserIDs[Platform(p)] = stringSet(platformEntries(cfg.SelfUserIDs, p));
  }

  for (const auto& b : adapters) setAdapterConfigured(b.ID, b.Domain, b.Platform, b.Adapter.get());
}

BotGateway::~BotGateway() {
  // The gateway's tasks point back at it: none may outlive it.
  Stop();
}

std::shared_ptr<BotGateway> NewGatewayWithAdapterBindings(GatewayConfig cfg,
                                                          std::vector<AdapterBinding> bindings,
                                                          const Logger* logger,
                                                          base::Clock* clock) {
  return std::make_shared<BotGateway>(std::move(cfg), std::move(bindings),
                                      logger ? *logger : Logger(), clock);
}

// ---- lifecycle ----

base::Error BotGateway::Start(const base::Context& ctx) {
  base::Context run;
  base::CancelFunc cancel;
  std::shared_ptr<base::Chan<bool>> done;
  {
    std::lock_guard lock(lifecycleMu);
    if (stopped) return base::NewError("bot gateway already stopped");
    if (started) return base::NewError("bot gateway already started");
    started = true;
    std::tie(run, cancel) = base::WithCancel(ctx);
    runCtx = run;
    runCancel = cancel;
    startDone = base::MakeChan<bool>();
    done = startDone;
  }

  base::Error err;
  try {
    err = startAdapters(run);
  } catch (const std::exception& e) {
    err = base::NewError(std::string("bot gateway: internal error: ") + e.what());
  } catch (...) {
    // startDone must close whatever happens, or Stop would wait for it forever.
    err = base::NewError("bot gateway: internal error: unknown exception");
  }
  if (err) {
    {
      std::lock_guard lock(lifecycleMu);
      runCancel = base::CancelFunc();
    }
    cancel();
  }
  done->Close();
  return err;
}

base::Error BotGateway::startAdapters(const base::Context& run) {
  std::vector<AdapterBinding> configured;
  {
    std::lock_guard lock(mu);
    configured = adapters;
  }

  std::vector<AdapterBinding> kept;
  std::vector<base::Error> errs;
  for (const auto& b : configured) {
    Adapter* a = b.Adapter.get();
    auto enabled = cfg.Enabled.find(b.Platform);
    if (enabled == cfg.Enabled.end() || !enabled->second) {
      logger.Info("platform disabled, skipping", {{"platform", b.Platform}, {"connection", b.ID}});
      markAdapterDisabled(b.ID, b.Domain, b.Platform, a);
      continue;
    }
    logger.Info("starting adapter",
                {{"platform", b.Platform}, {"connection", b.ID}, {"domain", b.Domain}});
    // What an adapter throws is its own failure: the other adapters still start.
    if (base::Error err = callCatching([&] { return a->Start(run); })) {
      errs.push_back(base::Errorf("start adapter {}: {}", b.ID, err));
      markAdapterStartFailed(b.ID, b.Domain, b.Platform, a, err);
      logger.Warn(
          "adapter start failed",
          {{"platform", b.Platform}, {"connection", b.ID}, {"domain", b.Domain}, {"err", err}});
      continue;
    }
    markAdapterStarted(b.ID, b.Domain, b.Platform, a);
    kept.push_back(b);
  }

  {
    std::lock_guard lock(mu);
    adapters = kept;
    startErr = errs;
  }

  if (kept.empty() && !errs.empty()) {
    return base::Join(errs);
  }

  if (base::Error err = startControlServer(run)) {
    for (const auto& b : kept) (void)callCatching([&] { return b.Adapter->Stop(); });
    return err;
  }

  for (const auto& b : kept) {
    gatewayWG.Go([this, run, b] { dispatchLoop(run, b); });
  }
  return base::Error();
}

void BotGateway::dispatchLoop(const base::Context& run_ctx, const AdapterBinding& binding) {
  Adapter* a = binding.Adapter.get();
  while (!run_ctx.Done()) {
    auto ch = a->Messages();
    if (!ch) break;
    std::optional<InboundMessage> msg = ch->Recv(run_ctx);
    if (!msg) break;
    markAdapterMessage(binding.ID, binding.Domain, binding.Platform, a);
    try {
      handleMessage(run_ctx, binding, std::move(*msg));
    } catch (const std::exception& e) {
      // One broken message must not end the binding's dispatch.
      logger.Error("handle message failed",
                   {{"platform", binding.Platform}, {"connection", binding.ID}, {"err", e.what()}});
    } catch (...) {
      logger.Error("handle message failed", {{"platform", binding.Platform},
                                             {"connection", binding.ID},
                                             {"err", "unknown exception"}});
    }
  }
  markAdapterClosed(binding.ID, binding.Domain, binding.Platform, a);
}

void BotGateway::Stop() {
  std::shared_ptr<base::Chan<bool>> earlier;
  std::shared_ptr<base::Chan<bool>> mine;
  std::shared_ptr<base::Chan<bool>> startedSignal;
  base::CancelFunc cancel;  // empty before Start and after a failed one: cancelling does nothing
  {
    std::lock_guard lock(lifecycleMu);
    if (stopped) {
      earlier = stopDone;
    } else {
      stopped = true;
      stopDone = base::MakeChan<bool>();
      mine = stopDone;
      cancel = runCancel;
      runCancel = base::CancelFunc();
      startedSignal = startDone;
    }
  }
  if (earlier) {
    // A second Stop returns only once the first has finished.
    earlier->Recv();
    return;
  }
  struct closeAtEnd {
    std::shared_ptr<base::Chan<bool>> done;
    ~closeAtEnd() { done->Close(); }
  } closer{mine};

  cancel();
  if (startedSignal) startedSignal->Recv();

  closeSessions();

  std::vector<AdapterBinding> bindings;
  {
    std::lock_guard lock(mu);
    bindings = adapters;
  }
  for (const auto& b : bindings) {
    if (base::Error err = callCatching([&] { return b.Adapter->Stop(); })) {
      logger.Warn("error stopping adapter",
                  {{"platform", b.Platform}, {"connection", b.ID}, {"err", err}});
    }
    markAdapterClosed(b.ID, b.Domain, b.Platform, b.Adapter.get());
  }
  stopControlServer();

  gatewayWG.Wait();
  closeSessions();  // sessions made by messages that were still in flight
  turnWG.Wait();
  closeSessions();
}

std::vector<base::Error> BotGateway::StartErrors() {
  std::lock_guard lock(mu);
  return startErr;
}

size_t BotGateway::AdapterCount() {
  std::lock_guard lock(mu);
  return adapters.size();
}

// ---- sessions ----

void BotGateway::closeSessions() {
  std::vector<std::shared_ptr<sessionState>> states;
  {
    std::lock_guard lock(mu);
    states.reserve(controllers.size());
    for (auto& [key, st] : controllers) states.push_back(std::move(st));
    controllers.clear();
  }
  for (const auto& st : states) closeSessionState(st);
}

void BotGateway::closeSessionState(const std::shared_ptr<sessionState>& st) {
  if (!st) return;
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu);
    cancel = std::move(st->cancel);
    st->cancel = nullptr;
  }
  if (cancel) cancel();
  if (st->ctrl) st->ctrl->Close();
  if (st->leases) st->leases->Release();
}

void BotGateway::unlinkAndCloseSessionState(const std::string& key,
                                            const std::shared_ptr<sessionState>& st) {
  if (!st) return;
  {
    std::lock_guard lock(mu);
    auto it = controllers.find(key);
    if (it != controllers.end() && it->second == st) controllers.erase(it);
  }
  closeSessionState(st);
}

// ---- adapter health ----

AdapterHealthSnapshot& BotGateway::ensureAdapterHealthLocked(
    std::string_view id, std::string_view domain, const Platform& platform,
    const std::optional<std::string>& name) {
  std::string key = botTrimmed(id);
  if (key.empty() && name) key = *name;
  if (key.empty()) key = platform;
  auto [it, fresh] = adapterHealth.try_emplace(key);
  AdapterHealthSnapshot& h = it->second;
  if (fresh) h.ID = key;
  h.Platform = platform;
  h.Domain = botTrimmed(domain);
  if (name) h.Name = *name;
  if (botBlank(h.Status)) h.Status = "configured";
  return h;
}

namespace {

// Applies one health event to the binding's record. The adapter's name is read before mu is
// taken: no adapter call runs under it.
template <typename Apply>
void updateHealth(BotGateway& gw, std::string_view id, std::string_view domain,
                  const Platform& platform, Adapter* adapter, Apply apply) {
  std::optional<std::string> name;
  if (adapter) name = adapter->Name();
  const base::Time now = gw.clock->Now();
  std::lock_guard lock(gw.mu);
  apply(gw.ensureAdapterHealthLocked(id, domain, platform, name), now);
}

}  // namespace

void BotGateway::setAdapterConfigured(std::string_view id, std::string_view domain,
                                      const Platform& platform, Adapter* adapter) {
  updateHealth(*this, id, domain, platform, adapter,
               [](AdapterHealthSnapshot& h, base::Time) { h.Status = "configured"; });
}

void BotGateway::markAdapterDisabled(std::string_view id, std::string_view domain,
                                     const Platform& platform, Adapter* adapter) {
  updateHealth(*this, id, domain, platform, adapter, [](AdapterHealthSnapshot& h, base::Time) {
    h.Status = "disabled";
    h.Closed = true;
  });
}

void BotGateway::markAdapterStarted(std::string_view id, std::string_view domain,
                                    const Platform& platform, Adapter* adapter) {
  updateHealth(*this, id, domain, platform, adapter, [](AdapterHealthSnapshot& h, base::Time now) {
    h.Status = "running";
    h.StartedAt = now;
    h.LastError.clear();  // LastErrorAt stays: when the last failure was
    h.Closed = false;
  });
}

void BotGateway::markAdapterStartFailed(std::string_view id, std::string_view domain,
                                        const Platform& platform, Adapter* adapter,
                                        const base::Error& err) {
  updateHealth(*this, id, domain, platform, adapter, [&](AdapterHealthSnapshot& h, base::Time now) {
    h.Status = "error";
    h.Closed = true;
    h.LastErrorAt = now;
    h.LastError = err.Message();
  });
}

void BotGateway::markAdapterMessage(std::string_view id, std::string_view domain,
                                    const Platform& platform, Adapter* adapter) {
  updateHealth(*this, id, domain, platform, adapter, [](AdapterHealthSnapshot& h, base::Time now) {
    h.Status = "running";
    h.LastMessageAt = now;
    ++h.Messages;
    h.Closed = false;
  });
}

void BotGateway::markAdapterClosed(std::string_view id, std::string_view domain,
                                   const Platform& platform, Adapter* adapter) {
  updateHealth(*this, id, domain, platform, adapter, [](AdapterHealthSnapshot& h, base::Time) {
    if (h.Status == "running") h.Status = "closed";
    h.Closed = true;
  });
}

void BotGateway::markAdapterSend(std::string_view id, std::string_view domain,
                                 const Platform& platform, Adapter* adapter,
                                 const base::Error& err) {
  updateHealth(*this, id, domain, platform, adapter, [&](AdapterHealthSnapshot& h, base::Time now) {
    if (err) {
      ++h.SendErrors;
      h.LastErrorAt = now;
      h.LastError = err.Message();
      if (h.Status == "running") h.Status = "degraded";
    } else {
      ++h.Sends;
      h.LastSendAt = now;
      if (h.Status == "degraded") h.Status = "running";
    }
  });
}

std::vector<AdapterHealthSnapshot> BotGateway::AdapterHealth() {
  std::vector<AdapterHealthSnapshot> out;
  {
    std::lock_guard lock(mu);
    out.reserve(adapterHealth.size());
    for (const auto& [key, h] : adapterHealth) out.push_back(h);
  }
  std::sort(
      out.begin(), out.end(),
      [](const AdapterHealthSnapshot& a, const AdapterHealthSnapshot& b) { return a.ID < b.ID; });
  return out;
}

}  // namespace kestovan::bot
