#include "mcp/lazy.h"

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "mcp/authorization.h"
#include "mcp/client.h"
#include "mcp/tools.h"
#include "provider/schema.h"

namespace kestovan::mcp {

namespace lazy_detail {

// The schema of the connect placeholder: 17 bytes.
constexpr std::string_view kConnectSchema = R"({"type":"object"})";

enum class spawnState { idle = 0, inFlight = 1, ready = 2, failed = 3 };

// Runs fn when it goes out of scope.
template <typename F>
class atExit {
 public:
  explicit atExit(F fn) : fn_(std::move(fn)) {}
  ~atExit() { fn_(); }
  atExit(const atExit&) = delete;
  atExit& operator=(const atExit&) = delete;

 private:
  F fn_;
};

// The visible name of a raw tool name: StripRawPrefix removed when the name starts with it.
std::string_view visibleToolName(std::string_view raw, std::string_view strip) {
  if (!strip.empty() && raw.starts_with(strip)) raw.remove_prefix(strip.size());
  return raw;
}

}  // namespace lazy_detail

// The start shared by all placeholders of one server.
class lazySpawn : public std::enable_shared_from_this<lazySpawn> {
 public:
  using spawnState = lazy_detail::spawnState;

  lazySpawn(Spec spec, std::weak_ptr<Host> host, std::weak_ptr<tool::Registry> reg,
            base::Context ctx, base::Duration budget)
      : spec(std::move(spec)),
        host(std::move(host)),
        reg(std::move(reg)),
        ctx(std::move(ctx)),
        waitBudget(budget) {}

  // Starts the server unless a start has begun already.
  void kick();
  // In flight with a new ready signal when the host counts a new start; else failed. Needs mu.
  bool beginInFlightLocked(const std::shared_ptr<Host>& h);
  // Runs the start on a task of h. Needs mu and a successful beginInFlightLocked.
  void startRunLocked(const std::shared_ptr<Host>& h);
  // Puts the live tools in place of the connect placeholder once. Needs mu.
  void trySwapLocked();
  // Wakes every waiter. Needs mu.
  void broadcastReadyLocked();
  // The start; h lives as long as the start is counted by it.
  void run(Host& h);

  base::Error failedError() const {
    return base::Errorf("MCP server {} failed to start: {}", base::Quote(spec.Name), spawnErr);
  }

  // Set before the spawn is shared; never changed afterwards.
  const Spec spec;
  const std::weak_ptr<Host> host;
  // Weak: the registry holds the placeholders, which hold this.
  const std::weak_ptr<tool::Registry> reg;
  const base::Context ctx;
  uint64_t generation = 0;
  const base::Duration waitBudget;
  std::string removePrefix;

  std::mutex mu;
  spawnState state = spawnState::idle;
  std::map<std::string, tool::ToolPtr> real;
  base::Error spawnErr;
  bool swapped = false;
  std::shared_ptr<spawnAttempt> ready;
};

void lazySpawn::kick() {
  std::shared_ptr<Host> h = host.lock();
  std::lock_guard lock(mu);
  if (state != spawnState::idle) return;
  if (beginInFlightLocked(h)) startRunLocked(h);
}

bool lazySpawn::beginInFlightLocked(const std::shared_ptr<Host>& h) {
  if (h && h->beginDeferredSpawn()) {
    state = spawnState::inFlight;
    ready = std::make_shared<spawnAttempt>();
    return true;
  }
  state = spawnState::failed;
  spawnErr = errHostClosed;
  broadcastReadyLocked();
  return false;
}

void lazySpawn::startRunLocked(const std::shared_ptr<Host>& h) {
  // A task of the host: the host joins it, and Close waits for it as a deferred spawn.
  h->queueBackgroundWrite([self = shared_from_this(), raw = h.get()] {
    lazy_detail::atExit done([raw] { raw->endDeferredSpawn(); });
    self->run(*raw);
  });
}

void lazySpawn::broadcastReadyLocked() {
  if (!ready) return;
  ready->raise();
  ready.reset();
}

void lazySpawn::trySwapLocked() {
  if (swapped || state != spawnState::ready) return;
  if (!removePrefix.empty()) {
    if (std::shared_ptr<tool::Registry> r = reg.lock()) {
      r->RemovePrefix(removePrefix);
      for (const auto& [name, t] : real) r->Add(t);
    }
  }
  swapped = true;
}

void lazySpawn::run(Host& h) {
  const auto started = std::chrono::steady_clock::now();
  auto [call, release] = base::WithTimeout(ctx, startupTimeout(spec));
  auto tools = h.EnsureConnectedWithLifecycle(ctx, call, generation, spec);
  release();
  if (!tools) {
    base::Error err = newStartupFailure("connect", started, "", tools.error());
    // Recorded before the waiters wake (they read the failure) but outside mu: recording tells
    // the surface sink, which can wait on a full chat queue.
    if (!base::Is(err, errDeferredSpawnCancelled) && !base::Is(err, base::Canceled)) {
      h.RecordFailure(err, spec);
    }
    std::lock_guard lock(mu);
    state = spawnState::failed;
    spawnErr = err;
    broadcastReadyLocked();
    return;
  }
  std::lock_guard lock(mu);
  for (const auto& t : *tools) real.insert_or_assign(t->Name(), t);
  state = spawnState::ready;
  trySwapLocked();
  broadcastReadyLocked();
  h.queueBackgroundWrite(
      [live = std::move(*tools), spec = spec] { saveLazyCachedSchema(live, spec); });
}

// ---- Module functions -----------------------------------------------------------------------

base::Error waitForLazyStartup(const base::Context& call, const base::Context& spawn,
                               const std::shared_ptr<spawnAttempt>& ready, base::Duration budget,
                               std::string_view server, base::Duration limit) {
  if (budget <= base::Duration::zero()) budget = kLazyStartWaitBudget;
  // The timer is a child of the call, so one context stands for both; released on every way out.
  auto [timer, stop] = base::WithTimeout(call, budget);
  lazy_detail::atExit stopTimer([stop = stop] { stop(); });
  if (ready && ready->wait(timer, spawn)) return {};
  if (base::Error err = spawn.Err()) return err;
  if (base::Error err = call.Err()) return err;
  return base::Errorf(
      "MCP server {} is still initializing after {}; startup continues in background (limit {}) "
      "— retry this tool on a later turn",
      base::Quote(server), formatTimeout(budget), formatTimeout(limit));
}

void saveLazyCachedSchema(const ToolPtrs& live, const Spec& spec) {
  std::vector<ListedTool> listed;
  listed.reserve(live.size());
  for (const auto& t : live) {
    if (const auto* remote = dynamic_cast<const remoteTool*>(t.get())) {
      listed.push_back(remote->listed());
    }
  }
  CachedSchema schema;
  schema.CacheKey = SchemaCacheKey(spec);
  schema.Capabilities = {{"tools", !live.empty()}};
  schema.Tools = cacheableToolsOf(listed);
  // Failures are logged by the cache and reach no caller.
  (void)SaveCachedSchema(spec.Name, std::move(schema));
}

ToolPtrs LazyToolset(const CachedSchema* schema, const std::shared_ptr<Host>& host,
                     const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx,
                     bool start_now, const Spec& spec) {
  return lazyToolsetWithBudget(schema, host, reg, ctx, start_now, spec, kLazyStartWaitBudget);
}

ToolPtrs lazyToolsetWithBudget(const CachedSchema* schema, const std::shared_ptr<Host>& host,
                               const std::shared_ptr<tool::Registry>& reg, const base::Context& ctx,
                               bool start_now, const Spec& spec, base::Duration budget) {
  Spec resolved = ResolveStoredAuthorization(ctx, spec);
  auto [child, cancel] = base::WithCancel(ctx);
  if (budget <= base::Duration::zero()) budget = kLazyStartWaitBudget;
  auto shared = std::make_shared<lazySpawn>(std::move(resolved), host, reg, child, budget);
  if (host) {
    shared->generation = host->registerDeferredCancel(shared->spec.Name, cancel);
  } else {
    cancel();
  }
  const Spec& s = shared->spec;

  ToolPtrs out;
  if (schema && !schema->Tools.empty()) {
    out.reserve(schema->Tools.size());
    for (const CachedTool& t : schema->Tools) {
      lazyTool::fields f;
      f.rawName = t.Name;
      f.visibleName = std::string(lazy_detail::visibleToolName(t.Name, s.StripRawPrefix));
      f.name = toolName(s.Name, f.visibleName);
      f.desc = t.Description;
      f.schema = t.Schema;
      f.readOnly = t.ReadOnly;
      f.destructive = t.Destructive;
      f.hasCache = true;
      out.push_back(std::make_shared<lazyTool>(shared, std::move(f)));
    }
  } else {
    shared->removePrefix = ToolPrefix(s.Name);
    lazyTool::fields f;
    f.name = shared->removePrefix + "connect";
    f.desc = fmt::format(
        "Connect MCP server {}. Call this once to drive the handshake; the server's real tools "
        "become available on the next turn.",
        base::Quote(s.Name));
    out.push_back(std::make_shared<lazyTool>(shared, std::move(f)));
  }
  if (start_now) shared->kick();
  return out;
}

// ---- Placeholders ---------------------------------------------------------------------------

lazyTool::lazyTool(std::shared_ptr<lazySpawn> shared, fields f)
    : shared_(std::move(shared)),
      f_(std::move(f)),
      readOnly_(f_.readOnly),
      destructive_(f_.destructive) {}

bool lazyTool::ReadOnly() const {
  std::lock_guard lock(flagsMu_);
  return readOnly_;
}

bool lazyTool::MCPDestructiveHint() const {
  std::lock_guard lock(flagsMu_);
  return destructive_;
}

std::string lazyTool::Schema() const {
  if (f_.schema.empty()) return std::string(lazy_detail::kConnectSchema);
  return provider::CanonicalizeSchema(f_.schema);
}

std::string lazyTool::MCPServerName() const { return shared_ ? shared_->spec.Name : ""; }
std::string lazyTool::MCPPackageName() const { return shared_ ? shared_->spec.Package : ""; }
bool lazyTool::MCPServerAuthorized() const { return shared_ && shared_->spec.ServerAuthorized(); }
const Spec* lazyTool::spawnSpec() const { return shared_ ? &shared_->spec : nullptr; }

base::Error lazyTool::reconcileLiveSafety(const tool::ToolPtr& live) {
  if (!live) return {};
  bool cached_read_only = false;
  bool cached_destructive = false;
  {
    std::lock_guard lock(flagsMu_);
    cached_read_only = readOnly_;
    cached_destructive = destructive_;
  }
  // The live flags are read outside flagsMu_ (they take the client's lock); the spawn's mutex,
  // held by the caller, keeps reconciliations of this placeholder apart.
  auto [now, err] = ReconcileCachedToolSafety(shared_->spec.Name, f_.rawName, cached_read_only,
                                              cached_destructive, live.get());
  std::lock_guard lock(flagsMu_);
  readOnly_ = now.readOnly;
  destructive_ = now.destructive;
  return err;
}

base::Result<lazyTool::target> lazyTool::resolve(const base::Context& ctx) {
  using spawnState = lazy_detail::spawnState;
  lazySpawn& s = *shared_;
  const std::string& server = s.spec.Name;
  for (;;) {
    std::shared_ptr<spawnAttempt> ready;
    {
      // Taken outside the mutex: dropping the last reference closes the host.
      std::shared_ptr<Host> h = s.host.lock();
      std::unique_lock lock(s.mu);
      if (s.state == spawnState::ready && !s.swapped) s.trySwapLocked();
      switch (s.state) {
        case spawnState::idle:
          if (!s.beginInFlightLocked(h)) return base::Fail(s.failedError());
          ready = s.ready;
          s.startRunLocked(h);
          if (!f_.hasCache) {
            return base::Fail(base::Errorf(
                "MCP server {} is initializing on first use — call again on the next turn for "
                "its real tools",
                base::Quote(server)));
          }
          break;
        case spawnState::inFlight:
          ready = s.ready;
          break;
        case spawnState::ready: {
          if (!f_.hasCache) {
            return target{nullptr, fmt::format("MCP server {} is connected; its real tools are now "
                                               "available on the next turn",
                                               base::Quote(server))};
          }
          auto it = s.real.find(f_.name);
          tool::ToolPtr live = it == s.real.end() ? nullptr : it->second;
          base::Error unsafe = reconcileLiveSafety(live);
          lock.unlock();
          if (!live) {
            return base::Fail(base::Errorf(
                "MCP server {} did not expose tool {} (the cached schema may be stale)",
                base::Quote(server), base::Quote(f_.name)));
          }
          if (unsafe) return base::Fail(unsafe);
          return target{std::move(live), ""};
        }
        case spawnState::failed:
          return base::Fail(s.failedError());
        default:
          return base::Fail(
              base::Errorf("deferred plugin {} in unexpected state", base::Quote(server)));
      }
    }
    if (base::Error err =
            waitForLazyStartup(ctx, s.ctx, ready, s.waitBudget, server, startupTimeout(s.spec))) {
      return base::Fail(err);
    }
  }
}

base::Result<std::string> lazyTool::Execute(const base::Context& ctx, std::string_view args) {
  auto t = resolve(ctx);
  if (!t) return base::Fail(t.error());
  if (!t->live) return std::move(t->text);
  return t->live->Execute(ctx, args);
}

base::Result<tool::ImageResult> lazyTool::ExecuteWithImages(const base::Context& ctx,
                                                            std::string_view args) {
  auto t = resolve(ctx);
  if (!t) return base::Fail(t.error());
  if (!t->live) return tool::ImageResult{std::move(t->text), {}};
  if (auto* images = dynamic_cast<tool::ImageTool*>(t->live.get())) {
    return images->ExecuteWithImages(ctx, args);
  }
  auto text = t->live->Execute(ctx, args);
  if (!text) return base::Fail(text.error());
  return tool::ImageResult{std::move(*text), {}};
}

}  // namespace kestovan::mcp
