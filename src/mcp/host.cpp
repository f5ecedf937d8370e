/*
 * Keeps a set of MCP server connections: starts them, hands out their tools, prompts and
 * resources, and takes them down again. Start connects a whole list in parallel, while later
 * additions pass through addWithLifecycle, where one caller per key makes the connection and the
 * others wait for its result. A finished connection is registered under mu_ after a fresh check
 * that nothing closed, removed or overtook it. Prompts and resources follow in tasks of their own.
 * Slow work such as connecting, listing, cancelling and closing runs without mu_, so state read
 * earlier must be checked again before it is changed.
 */
#include "mcp/host.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "base/log.h"
#include "base/task.h"
#include "mcp/lazy.h"
#include "mcp/schema_cache.h"
#include "mcp/startup_stats.h"
#include "mcp/tools.h"
#include "mcplaunch/mcplaunch.h"

namespace kestovan::mcp {

namespace host_detail {

// Type trimmed and lower-cased, "stdio" when empty: how a Failure names the transport.
std::string failureTransport(std::string_view type) {
  std::string kind = base::LowerTrimmed(type);
  return kind.empty() ? "stdio" : kind;
}

// Generation 0 belongs to callers without a background registration and gives the bare name; "fs"
// with generation 2 gives "fs#2". An attempt begun before a Remove is therefore not shared with
// one registered after it.
std::string spawnKey(std::string_view name, uint64_t generation) {
  if (generation == 0) return std::string(name);
  return fmt::format("{}#{}", name, generation);
}

// The cancellation of a context, not a passed deadline.
bool isContextCancellation(const base::Error& err) { return base::Is(err, base::Canceled); }

// Runs fn when it goes out of scope.
template <typename F>
class onExit {
 public:
  // Copying is ruled out below, so the function runs exactly once, on early returns and exceptions
  // as well.
  explicit onExit(F fn) : fn_(std::move(fn)) {}
  ~onExit() { fn_(); }
  onExit(const onExit&) = delete;
  onExit& operator=(const onExit&) = delete;

 private:
  F fn_;
};

}  // namespace host_detail

// ---- Errors ---------------------------------------------------------------------------------

base::Error serverAlreadyConnectedError(std::string_view name) {
  // The sentinel goes in as an error argument, not as text, so that it stays in the chain for
  // IsServerAlreadyConnected to find.
  return base::Errorf("{}: {}", errServerAlreadyConnected, base::Quote(name));
}

bool IsServerAlreadyConnected(const base::Error& err) {
  return base::Is(err, errServerAlreadyConnected);
}

// ---- Attempts -------------------------------------------------------------------------------

void spawnAttempt::raise() {
  {
    // Set under the lock, or a waiter that has just tested done_ and is about to sleep would miss
    // the change.
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool spawnAttempt::wait(const base::Context& a, const base::Context& b) {
  // Takes the lock although it changes nothing: otherwise the signal could fall between a waiter's
  // test of the contexts and its sleep, and be lost.
  auto wake = [this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  };
  // Registered before the lock is taken and released after it is given up: the callbacks take it.
  base::CancelRegistration ra = a.OnCancel(wake);
  base::CancelRegistration rb = b.OnCancel(wake);
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || a.Done() || b.Done(); });
  // True means the attempt has ended and its tools and err may be read without a lock, even if a
  // context ended at the same time. After false they must be left alone, as the owner may still be
  // writing them.
  return done_;
}

// Must come before the counted work is started, or a wait() in between would see zero and return
// too early.
void Host::waitCounter::add() {
  std::lock_guard lock(mu_);
  ++n_;
}

void Host::waitCounter::done() {
  // Signalled while the lock is held, so a waiter cannot leave wait() and destroy the counter
  // before notify_all has returned.
  std::lock_guard lock(mu_);
  if (--n_ == 0) cv_.notify_all();
}

void Host::waitCounter::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return n_ == 0; });
}

// ---- Runtime identity -----------------------------------------------------------------------

std::string canonicalMCPRuntimeTransport(std::string_view type) {
  // Spellings of one transport must compare equal in the identity below: " HTTP " and
  // "streamable_http" both give "streamable-http". An unknown kind passes through in lower case.
  std::string kind = base::LowerTrimmed(type);
  if (kind.empty() || kind == "stdio") return "stdio";
  if (kind == "http" || kind == "streamable-http" || kind == "streamable_http") {
    return "streamable-http";
  }
  return kind;
}

mcpRuntimeSpecIdentity mcpRuntimeSpecIdentityOf(const Spec& spec) {
  // Empty lists and maps already equal absent ones: the settings record holds no separate "absent".
  mcpRuntimeSpecIdentity id;
  // A setting affects matching only if it is copied here; a new field of Spec that changes how a
  // server runs has to be added to this function too.
  id.Name = base::Trimmed(spec.Name);
  id.Package = base::Trimmed(spec.Package);
  id.Type = canonicalMCPRuntimeTransport(spec.Type);
  // Taken over as it stands, unlike the name: a blank more or less in the command or its arguments
  // makes a different server.
  id.Command = spec.Command;
  id.Args = spec.Args;
  id.Env = spec.Env;
  id.URL = spec.URL;
  id.Headers = spec.Headers;
  id.DefaultStartupTimeout = spec.DefaultStartupTimeout;
  id.StartupTimeout = spec.StartupTimeout;
  id.DefaultCallTimeout = spec.DefaultCallTimeout;
  id.CallTimeout = spec.CallTimeout;
  id.ToolTimeouts = spec.ToolTimeouts;
  id.Dir = spec.Dir;
  id.WorkspaceRoot = spec.WorkspaceRoot;
  // The manager is represented by its fingerprint, so two managers for the same workspace match.
  // Without a manager the field keeps its default.
  if (spec.LaunchManager) id.LaunchWorkspace = spec.LaunchManager->WorkspaceFingerprint();
  id.ConfigSource = base::Trimmed(spec.ConfigSource);
  id.RequireLaunchApproval = spec.RequireLaunchApproval;
  id.LaunchArgs = spec.LaunchArgs;
  id.LauncherIdentityArgs = spec.LauncherIdentityArgs;
  id.LauncherLocator = spec.LauncherLocator;
  id.LauncherResolvedVersion = spec.LauncherResolvedVersion;
  id.LauncherDigest = spec.LauncherDigest;
  // The resolved mode, so an unrecognised spelling equals the "host" it falls back to.
  id.ProcessMode = spec.ResolvedProcessMode();
  // Filled by position: the order here must follow the order of the members on the other side.
  id.Sandbox = {spec.Sandbox.Mode,           spec.Sandbox.DirectWrites,
                spec.Sandbox.Network,        spec.Sandbox.MinimalWrites,
                spec.Sandbox.Shell,          spec.Sandbox.WriteRoots,
                spec.Sandbox.ReadRoots,      spec.Sandbox.AppContainerWriteRoots,
                spec.Sandbox.ForbidReadRoots};
  id.StateDir = spec.StateDir;
  id.StripRawPrefix = spec.StripRawPrefix;
  id.LowPriority = spec.LowPriority;
  return id;
}

bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b) {
  return mcpRuntimeSpecIdentityOf(a) == mcpRuntimeSpecIdentityOf(b);
}

// A null tool fails both casts and ends in false, as does a remote tool without a client.
bool MCPToolMatchesSpec(const std::shared_ptr<tool::Tool>& t, const Spec& spec) {
  if (const auto* remote = dynamic_cast<const remoteTool*>(t.get())) {
    std::shared_ptr<Client> c = remote->client();
    return c && MCPRuntimeSpecMatches(c->spec, spec);
  }
  // A placeholder of lazy start matches through the server settings of its shared spawn.
  if (const auto* lazy = dynamic_cast<const lazyTool*>(t.get())) {
    const Spec* s = lazy->spawnSpec();
    return s && MCPRuntimeSpecMatches(*s, spec);
  }
  // Every other tool belongs to no server.
  return false;
}

// ---- Host: tasks ----------------------------------------------------------------------------

std::shared_ptr<Host> NewHost(HostOptions options) { return std::make_shared<Host>(options); }

Host::Host(HostOptions options) : options_(options) {}

// Close returns at once if it ran before, and it does not wait for prompt and resource fetches.
// Those tasks use this host, so they must be joined before its members go.
Host::~Host() {
  Close();
  joinTasks();
}

// Each start also sweeps out tasks that have ended, which keeps the list from growing for as long
// as the host lives.
void Host::spawnTask(std::function<void()> fn) {
  std::list<task> ended;
  {
    std::lock_guard lock(tasksMu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      // Taken before the splice, which moves the node into the other list; its successor would
      // then be looked up there.
      auto next = std::next(it);
      if (it->finished->load()) ended.splice(ended.end(), tasks_, it);
      it = next;
    }
    // Shared between thread and list entry, so the flag stays valid for whichever of the two lasts
    // longer.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{std::jthread([fn = std::move(fn), finished] {
                            // An exception that left the thread's function would end the whole
                            // process.
                            base::CatchAll([&] {
                              fn();
                              return base::Error();
                            });
                            // The last act of the thread, so joining an entry marked finished
                            // hardly waits.
                            finished->store(true);
                          }),
                          finished});
  }
  // Joined outside the lock (they have returned from their function already).
}

// Must not be called from one of the tasks, which would then join itself.
void Host::joinTasks() {
  // Tasks may start further tasks while earlier ones are joined.
  for (;;) {
    std::list<task> all;
    {
      // Swapped out under the lock but joined, by clear(), without it: a running task may call
      // spawnTask, which needs this lock. The loop ends when a pass finds no new tasks.
      std::lock_guard lock(tasksMu_);
      all.swap(tasks_);
    }
    if (all.empty()) return;
    all.clear();
  }
}

void Host::queueBackgroundWrite(std::function<void()> fn) {
  // Counted before the task exists, so that Close cannot see zero while a write is about to start.
  bgWrites_.add();
  spawnTask([this, fn = std::move(fn)] {
    // Counts down even if fn throws; otherwise Close would wait forever.
    host_detail::onExit done([this] { bgWrites_.done(); });
    fn();
  });
}

void Host::persistStartup(const Spec& spec, base::Duration elapsed,
                          const std::shared_ptr<Client>& c, const ToolPtrs* tools) {
  // Null tools mean that just the time is recorded. An empty but present list is different: it is
  // saved as the schema of a server without tools.
  if (options_.SkipPersistence) return;
  std::optional<CachedSchema> schema;
  if (c && tools) {
    std::vector<ListedTool> listed;
    listed.reserve(tools->size());
    for (const auto& t : *tools) {
      if (const auto* remote = dynamic_cast<const remoteTool*>(t.get())) {
        listed.push_back(remote->listed());
      }
    }
    schema.emplace();
    schema->CacheKey = SchemaCacheKey(spec);
    schema->Capabilities = {
        {"tools", c->hasTools}, {"prompts", c->hasPrompts}, {"resources", c->hasResources}};
    schema->Tools = cacheableToolsOf(listed);
  }
  // Both report their own failures (logged there); they never reach the caller.
  queueBackgroundWrite([name = spec.Name, elapsed, schema = std::move(schema)]() mutable {
    (void)RecordStartup(name, elapsed);
    if (schema) (void)SaveCachedSchema(name, std::move(*schema));
  });
}

// ---- Start-up -------------------------------------------------------------------------------

namespace host_detail {

// When a task is done, either err is set and client is null, or client is set and err is empty.
// The registration loop in Start relies on this.
struct startOutcome {
  std::shared_ptr<Client> client;
  ToolPtrs tools;
  base::Error err;
};

}  // namespace host_detail

base::Result<StartResult> Start(const base::Context& ctx, const std::vector<Spec>& specs,
                                StartPolicy policy) {
  // The outcome follows the order of specs, not the order in which servers answer. Prompts and
  // resources are not fetched here; StartPhaseB does that.
  auto host = NewHost(HostOptions{policy.SkipPersistence});
  if (specs.empty()) return StartResult{std::move(host), {}};
  const int n = static_cast<int>(specs.size());
  // Values outside 1 to n mean "all at once": with five servers a Concurrency of 2 gives 2, while
  // 0 or 9 gives 5.
  const int limit = policy.Concurrency >= 1 && policy.Concurrency <= n ? policy.Concurrency : n;

  // Each task files its outcome at its index; the group's Wait is the hand-over.
  std::vector<host_detail::startOutcome> outcomes(specs.size());
  {
    base::TaskGroup group(base::Background(), limit);
    for (size_t i = 0; i < specs.size(); ++i) {
      // The slot wait never ends early, so every server gets its outcome.
      (void)group.Go(base::Background(), [&, i, spec = specs[i]](const base::Context&) {
        base::Context startup = ctx;
        std::optional<base::CancelFunc> release;
        if (policy.PerPluginTimeout > base::Duration::zero()) {
          auto [c, cancel] = base::WithTimeout(ctx, policy.PerPluginTimeout);
          startup = c;
          release = cancel;
        }
        const auto started = std::chrono::steady_clock::now();
        host_detail::startOutcome& out = outcomes[i];
        // The two contexts differ on purpose: startup ends with the release below, and a
        // connection tied to it as its life context would not outlast its own start.
        auto connected = start(ctx, startup, spec);
        base::Error list_err;
        if (connected) {
          out.client = *connected;
          auto tools = out.client->listTools(startup);
          if (tools) {
            out.tools = std::move(*tools);
            out.client->toolCount = static_cast<int>(out.tools.size());
          } else {
            list_err = tools.error();
          }
        }
        base::Duration elapsed = std::chrono::steady_clock::now() - started;
        // An attempt cut off by its own limit took at least that long, whatever the clock says.
        if (release && base::Is(startup.Err(), base::DeadlineExceeded) &&
            elapsed < policy.PerPluginTimeout) {
          elapsed = policy.PerPluginTimeout;
        }
        if (release) (*release)();
        const bool listed = connected && !list_err;
        // Failed starts are timed as well. The schema goes along only after a complete listing, so
        // that a failed one does not replace the cached tools with an empty list.
        host->persistStartup(spec, elapsed, out.client, listed ? &out.tools : nullptr);
        if (!connected) {
          out.err = base::Errorf("start plugin {}: {}", base::Quote(spec.Name), connected.error());
        } else if (list_err) {
          out.client->close();
          out.err = base::Errorf(
              "list tools from {}: {}", base::Quote(spec.Name),
              newStartupFailure("tools/list", started, out.client->startupStderr(), list_err));
          // Dropped last, because the error above still reads the client's stderr. A null client
          // then marks the server as not started.
          out.client.reset();
        }
        return base::Error();
      });
    }
    (void)group.Wait();
  }

  // The host is not visible to anyone else yet; the lock only keeps the rules simple.
  StartResult result;
  // The earliest failure by position in specs, not by time, so the reported error does not depend
  // on which server was quickest.
  base::Error first;
  {
    std::unique_lock lock(host->mu_);
    for (size_t i = 0; i < specs.size(); ++i) {
      auto& out = outcomes[i];
      if (out.err) {
        if (policy.AbortOnError) {
          if (!first) first = out.err;
        } else {
          // Without AbortOnError a failed server is remembered for Failures() and the others carry
          // on.
          host->recordFailureLocked(out.err, specs[i]);
        }
        continue;
      }
      host->clients_.push_back(out.client);
      result.tools.insert(result.tools.end(), out.tools.begin(), out.tools.end());
    }
  }
  // Servers that did start were registered above, so Close reaches and stops them, and it waits
  // for the queued writes too.
  if (first) {
    host->Close();
    return base::Fail(first);
  }
  result.host = std::move(host);
  return result;
}

void Host::StartPhaseB(const base::Context& ctx) {
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    // Copied so that the lock is not held while tasks start; the shared pointers keep each client
    // alive if it is removed meanwhile.
    clients = clients_;
  }
  for (const auto& c : clients) startFetches(ctx, c);
}

void Host::SetSurfaceSink(std::shared_ptr<event::Sink> sink) {
  std::lock_guard lock(sinkMu_);
  surfaceSink_ = std::move(sink);
}

// Returns a copy of the pointer, so the caller can emit without holding sinkMu_ and the sink
// outlives a replacement.
std::shared_ptr<event::Sink> Host::surfaceSink() const {
  std::lock_guard lock(sinkMu_);
  return surfaceSink_;
}

void Host::startFetches(const base::Context& ctx, const std::shared_ptr<Client>& c) {
  // Read once for both tasks: a sink set later does not receive the results of fetches already
  // started.
  std::shared_ptr<event::Sink> sink = surfaceSink();
  if (c->hasPrompts) spawnTask([this, ctx, c, sink] { fetchPrompts(ctx, c, sink); });
  if (c->hasResources) spawnTask([this, ctx, c, sink] { fetchResources(ctx, c, sink); });
}

namespace host_detail {

// Each item once per key (the first listed wins). A fresh list of a server then replaces that
// server's earlier entries, so that repeated runs of phase B never add duplicates.
template <typename T, typename Key>
std::vector<T> dedupeByKey(std::vector<T> items, Key key) {
  std::set<std::string> seen;
  std::vector<T> out;
  out.reserve(items.size());
  for (auto& item : items) {
    // insert reports true only for a new key, so keys a, b, a leave a and b in their first order.
    if (seen.insert(key(item)).second) out.push_back(std::move(item));
  }
  return out;
}

void emitSurfaceChange(const std::shared_ptr<event::Sink>& sink, std::string text) {
  if (!sink) return;
  event::Event e;
  e.Kind = event::Kind::MCPSurfaceReady;
  e.Text = std::move(text);
  sink->Emit(std::move(e));
}

void emitSurfaceReady(const std::shared_ptr<event::Sink>& sink, std::string_view server,
                      std::string_view what, size_t count) {
  // Tested here as well to save formatting a text nobody receives, such as "fs: tools ready (3
  // items)".
  if (!sink) return;
  emitSurfaceChange(sink, fmt::format("{}: {} ready ({} items)", server, what, count));
}

}  // namespace host_detail

void Host::fetchPrompts(const base::Context& ctx, const std::shared_ptr<Client>& c,
                        const std::shared_ptr<event::Sink>& sink) {
  // The listing runs over a connection of its own, so a slow answer does not hold up requests on
  // the main one.
  auto aux = c->auxiliaryClient(ctx);
  if (!aux) {
    base::log::Warn("plugin: start auxiliary prompt client failed",
                    {{"server", c->name}, {"err", aux.error()}});
    return;
  }
  // Runs on every way out from here on. It refers to aux, which is declared earlier and so
  // destroyed later.
  host_detail::onExit release([&] {
    aux->client->close();
    aux->cancel();
  });
  auto listed = aux->client->listPrompts(aux->ctx);
  if (!listed) {
    base::log::Warn("plugin: listPrompts failed", {{"server", c->name}, {"err", listed.error()}});
    return;
  }
  auto prompts =
      host_detail::dedupeByKey(std::move(*listed), [](const Prompt& p) { return p.Raw; });
  for (auto& p : prompts) {
    p.Server = c->name;
    p.client = c;  // later requests go through the main connection
  }
  {
    std::unique_lock lock(mu_);
    // Late results of a server removed (or replaced) meanwhile are dropped.
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
    // The client's own list and the host's common one change under the same lock, so no reader
    // holding mu_ sees them differ.
    c->prompts = prompts;
    std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == c->name; });
    prompts_.insert(prompts_.end(), prompts.begin(), prompts.end());
  }
  // Sent after the lock is given up, so a sink may call back into the host, for instance
  // Prompts(), without a deadlock.
  host_detail::emitSurfaceReady(sink, c->name, "prompts", prompts.size());
}

void Host::fetchResources(const base::Context& ctx, const std::shared_ptr<Client>& c,
                          const std::shared_ptr<event::Sink>& sink) {
  auto aux = c->auxiliaryClient(ctx);
  if (!aux) {
    base::log::Warn("plugin: start auxiliary resource client failed",
                    {{"server", c->name}, {"err", aux.error()}});
    return;
  }
  host_detail::onExit release([&] {
    aux->client->close();
    aux->cancel();
  });
  auto listed = aux->client->listResources(aux->ctx);
  if (!listed) {
    base::log::Warn("plugin: listResources failed", {{"server", c->name}, {"err", listed.error()}});
    return;
  }
  auto resources =
      host_detail::dedupeByKey(std::move(*listed), [](const Resource& r) { return r.URI; });
  // A resource carries the server's name and no client; ReadResource finds the connection by that
  // name.
  for (auto& r : resources) r.Server = c->name;
  {
    std::unique_lock lock(mu_);
    // Compares the pointer, not the name: if the server was removed and added again under the same
    // name, the older connection's list is still dropped.
    if (std::find(clients_.begin(), clients_.end(), c) == clients_.end()) return;
    c->resources = resources;
    std::erase_if(resources_, [&](const Resource& r) { return r.Server == c->name; });
    resources_.insert(resources_.end(), resources.begin(), resources.end());
  }
  host_detail::emitSurfaceReady(sink, c->name, "resources", resources.size());
}

// The order matters: first bar new registrations, then cancel and wait for background attempts,
// then close the clients, and last wait for the writes.
void Host::Close() {
  std::vector<deferredCancel> cancels;
  {
    std::unique_lock lock(mu_);
    // A second call returns at once, even while the first is still closing.
    if (closed_) return;
    closed_ = true;
    for (auto& [name, list] : deferredCancels_) {
      cancels.insert(cancels.end(), list.begin(), list.end());
    }
    deferredCancels_.clear();
  }
  // Called without mu_, since an attempt that gives up needs this lock to drop its registration.
  for (const auto& d : cancels) d.cancel();
  deferredWG_.wait();
  std::vector<std::shared_ptr<Client>> clients;
  {
    std::shared_lock lock(mu_);
    // Final by now, because a connection that finishes later finds closed_ set and closes itself.
    // The list is copied, not emptied, so the closed servers still show up in ServerNames and
    // Servers.
    clients = clients_;
  }
  for (const auto& c : clients) c->close();
  // Comes last because the attempts awaited above may have queued writes of their own.
  bgWrites_.wait();
}

std::vector<Prompt> Host::Prompts() const {
  std::shared_lock lock(mu_);
  return prompts_;
}

std::vector<Resource> Host::Resources() const {
  std::shared_lock lock(mu_);
  return resources_;
}

std::vector<std::string> Host::ServerNames() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> names;
  names.reserve(clients_.size());
  for (const auto& c : clients_) names.push_back(c->name);
  return names;
}

base::Result<std::string> Host::ReadResource(const base::Context& ctx, std::string_view server,
                                             std::string_view uri) {
  // The shared pointer outlasts the lookup's lock, so the request runs unlocked, and a Remove at
  // the same time cannot free the client under it.
  std::shared_ptr<Client> c = client(server);
  if (!c) return base::Fail(base::Errorf("no MCP server named {}", base::Quote(server)));
  return c->readResource(ctx, uri);
}

// ---- Single servers -------------------------------------------------------------------------

bool Host::hasLocked(std::string_view name) const { return clientLocked(name) != nullptr; }

// The caller must hold mu_; shared is enough. With the lock held use this and hasLocked, not
// client() and has(), which would lock again.
std::shared_ptr<Client> Host::clientLocked(std::string_view name) const {
  for (const auto& c : clients_) {
    if (c->name == name) return c;
  }
  return nullptr;
}

bool Host::has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return hasLocked(name);
}

std::shared_ptr<Client> Host::client(std::string_view name) const {
  std::shared_lock lock(mu_);
  return clientLocked(name);
}

bool Host::isClosed() const {
  std::shared_lock lock(mu_);
  return closed_;
}

bool Host::HasClientForSpec(const Spec& spec) const {
  std::shared_ptr<Client> c = client(spec.Name);
  return c && MCPRuntimeSpecMatches(c->spec, spec);
}

namespace host_detail {

base::Result<ToolPtrs> toolsOf(const base::Context& ctx, Client& c) {
  auto [cached, listed] = c.cachedTools();
  // The flag decides, not the length of the list, so a server known to have no tools is not asked
  // again.
  if (listed) return std::move(cached);
  return c.listTools(ctx);
}

}  // namespace host_detail

// Goes by name alone. Where the settings may have changed since the server was connected,
// ToolsForSpec is the stricter choice.
base::Result<ToolPtrs> Host::ToolsFor(const base::Context& ctx, std::string_view name) {
  if (isClosed()) return base::Fail(errHostClosed);
  std::shared_ptr<Client> c = client(name);
  if (!c) {
    return base::Fail(base::Errorf("client {} not found on shared host", base::Quote(name)));
  }
  return host_detail::toolsOf(ctx, *c);
}

base::Result<ToolPtrs> Host::ToolsForSpec(const base::Context& ctx, const Spec& spec) {
  if (isClosed()) return base::Fail(errHostClosed);
  std::shared_ptr<Client> c = client(spec.Name);
  if (!c) {
    return base::Fail(base::Errorf("client {} not found on shared host", base::Quote(spec.Name)));
  }
  // A server of the same name may run with other settings; its tools are refused instead of being
  // passed off as those of spec.
  if (!MCPRuntimeSpecMatches(c->spec, spec)) {
    return base::Fail(base::Errorf(
        "connected MCP server {} identity does not match the current runtime configuration",
        base::Quote(spec.Name)));
  }
  return host_detail::toolsOf(ctx, *c);
}

base::Result<ToolPtrs> Host::Add(const base::Context& ctx, const Spec& spec) {
  // One context in both roles: the connection and its later fetches run under the same context as
  // this call. AddWithLifecycle separates the two.
  return addWithLifecycle(ctx, ctx, 0, spec);
}

base::Result<ToolPtrs> Host::AddWithLifecycle(const base::Context& life, const base::Context& call,
                                              const Spec& spec) {
  return addWithLifecycle(life, call, 0, spec);
}

base::Result<ToolPtrs> Host::EnsureConnected(const base::Context& ctx, const Spec& spec) {
  return EnsureConnectedWithLifecycle(ctx, ctx, 0, spec);
}

base::Result<ToolPtrs> Host::EnsureConnectedWithLifecycle(const base::Context& life,
                                                          const base::Context& call,
                                                          uint64_t generation, const Spec& spec) {
  // Generation 0 comes from direct calls and skips the check. Any other value must still be the
  // current one, or a Remove has overtaken this attempt.
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) {
    return base::Fail(errDeferredSpawnCancelled);
  }
  // Matches by name, so a server connected with other settings is returned as it is. Any error
  // here, even a failed listing, leads on to the attempt below.
  if (auto tools = ToolsFor(call, spec.Name)) return tools;
  auto tools = addWithLifecycle(life, call, generation, spec);
  // Someone else registered the server between the lookup and the attempt, so the existing
  // connection is used and this does not count as a failure.
  if (!tools && IsServerAlreadyConnected(tools.error())) return ToolsFor(call, spec.Name);
  return tools;
}

base::Result<ToolPtrs> Host::addWithLifecycle(const base::Context& life, const base::Context& call,
                                              uint64_t generation, const Spec& spec) {
  if (generation != 0 && !deferredGenerationCurrent(spec.Name, generation)) {
    return base::Fail(errDeferredSpawnCancelled);
  }
  // An early way out that saves starting a process in vain. The binding check is made under the
  // lock when the client is registered.
  if (has(spec.Name)) return base::Fail(serverAlreadyConnectedError(spec.Name));
  const std::string key = host_detail::spawnKey(spec.Name, generation);
  auto [attempt, owner] = beginSpawn(key, spec.Name);
  if (owner) {
    base::Result<ToolPtrs> result = base::Fail(serverAlreadyConnectedError(spec.Name));
    // Asked a second time because an earlier owner may have registered the server and ended its
    // attempt between the first check and beginSpawn.
    if (!has(spec.Name)) result = addConnectedWithLifecycle(life, call, generation, spec);
    // Both outcomes must reach endSpawn: otherwise waiters would hang until their contexts end,
    // and later callers with this key would join an attempt that is never finished.
    if (result) {
      endSpawn(key, *result, {});
    } else {
      endSpawn(key, {}, result.error());
    }
    return result;
  }
  // Either context ends the wait, with the call's error reported first. The owner's attempt runs
  // on regardless.
  if (!attempt->wait(call, life)) {
    if (base::Error err = call.Err()) return base::Fail(err);
    return base::Fail(life.Err());
  }
  // Waiters share the owner's outcome as it stands, errors included.
  if (attempt->err) return base::Fail(attempt->err);
  return attempt->tools;
}

base::Result<ToolPtrs> Host::addConnectedWithLifecycle(const base::Context& life,
                                                       const base::Context& call,
                                                       uint64_t generation, const Spec& spec) {
  // Connects and lists without any lock, so other servers can be used or started meanwhile;
  // everything checked before is checked again at registration.
  const auto started = std::chrono::steady_clock::now();
  if (isClosed()) return base::Fail(errHostClosed);
  auto connected = start(life, call, spec);
  if (!connected) {
    // A cancelled attempt (Remove, Close, a caller that gave up) says nothing about how long the
    // server takes to start; every other attempt is recorded, as in Start.
    if (!host_detail::isContextCancellation(connected.error())) {
      persistStartup(spec, std::chrono::steady_clock::now() - started, nullptr, nullptr);
    }
    return base::Fail(connected.error());
  }
  std::shared_ptr<Client> c = *connected;
  auto tools = c->listTools(call);
  const base::Duration elapsed = std::chrono::steady_clock::now() - started;
  if (!tools) {
    if (!host_detail::isContextCancellation(tools.error())) {
      persistStartup(spec, elapsed, c, nullptr);
    }
    c->close();
    return base::Fail(
        base::Errorf("list tools: {}",
                     newStartupFailure("tools/list", started, c->startupStderr(), tools.error())));
  }
  c->toolCount = static_cast<int>(tools->size());
  // Recorded before registration: a connection that then loses a race still measured how long
  // the server takes to start, and its listing is as current as the winner's.
  persistStartup(spec, elapsed, c, &*tools);

  base::Error lost;
  {
    // Checks and registration form one step under the exclusive lock. Close and Remove thus either
    // find the client in the list or make this attempt lose; no connection slips through between.
    std::unique_lock lock(mu_);
    if (closed_) {
      lost = errHostClosed;
    } else if (generation != 0 && [&] {
                 // Looked up directly, because deferredGenerationCurrent takes mu_ itself. An
                 // attempt holding generation 1 loses here once a Remove has raised the entry to
                 // 2.
                 auto it = deferredGenerations_.find(spec.Name);
                 return it == deferredGenerations_.end() || it->second != generation;
               }()) {
      lost = errDeferredSpawnCancelled;
    } else if (hasLocked(spec.Name)) {
      lost = serverAlreadyConnectedError(spec.Name);
    } else {
      clients_.push_back(c);
      // Cleared in the same step, so that no reader finds the new client next to the failure it
      // has overcome.
      clearFailureLocked(spec.Name);
    }
  }
  if (lost) {
    // Nobody else knows this client, so the losing attempt has to stop the server itself.
    c->close();
    return base::Fail(lost);
  }
  host_detail::emitSurfaceReady(surfaceSink(), spec.Name, "tools", tools->size());
  // Started under life, not call: a caller may release call as soon as this returns, and that
  // would cut the fetches short.
  startFetches(life, c);
  return tools;
}

base::ChanPtr<ConnectionResult> Host::EnsureConnectedInBackground(const base::Context& ctx,
                                                                  const Spec& spec) {
  // Room for the single result, so the task can leave it there and end even if nobody reads.
  auto results = base::MakeChan<ConnectionResult>(1);
  auto [child, cancel] = base::WithCancel(ctx);
  uint64_t id = 0;
  // On a closed host this cancels the child at once and returns 0; the next check then reports
  // errHostClosed.
  const uint64_t generation = registerDeferredCancel(spec.Name, cancel, &id);
  // Counted before the task starts, so Close waits for it. On refusal there is no task, and the
  // result is sent from here.
  if (!beginDeferredSpawn()) {
    cancel();
    (void)results->TrySend(ConnectionResult{{}, errHostClosed});
    return results;
  }
  spawnTask([this, ctx, child, cancel, generation, id, spec, results] {
    const auto started = std::chrono::steady_clock::now();
    // Derived from child, so both the startup limit and a cancel by Remove or Close end the
    // attempt.
    auto [call, release] = base::WithTimeout(child, startupTimeout(spec));
    // Gets ctx as its life, not child: child is cancelled at the end of every attempt, and a new
    // connection must survive that.
    auto tools = EnsureConnectedWithLifecycle(ctx, call, generation, spec);
    release();
    ConnectionResult result;
    if (tools) {
      result.Tools = std::move(*tools);
    } else {
      result.Err = newStartupFailure("connect", started, "", tools.error());
      // A cancelled or outdated attempt still delivers its error to the reader but does not appear
      // in Failures(). One that ran into its time limit is recorded.
      if (!host_detail::isContextCancellation(result.Err) &&
          !base::Is(result.Err, errDeferredSpawnCancelled)) {
        RecordFailure(result.Err, spec);
      }
    }
    // The registration goes before the result: whoever reads it finds nothing left to cancel.
    cancel();
    dropDeferredCancel(spec.Name, id);
    (void)results->TrySend(std::move(result));
    // Comes last, since Close moves on as soon as the count reaches zero.
    endDeferredSpawn();
  });
  return results;
}

// Returns the prefix of the server's tools and true if a connection or a pending start was found,
// else an empty string and false.
std::pair<std::string, bool> Host::Remove(std::string_view name) {
  std::vector<deferredCancel> cancels;
  std::shared_ptr<Client> removed;
  {
    std::unique_lock lock(mu_);
    if (auto it = deferredCancels_.find(name); it != deferredCancels_.end()) {
      cancels = std::move(it->second);
      deferredCancels_.erase(it);
    }
    // Raised even if nothing is connected: an attempt registered under 1 becomes outdated when
    // this makes it 2, and can then no longer register its client.
    auto gen = deferredGenerations_.try_emplace(std::string(name), 0).first;
    // 0 means "no generation", so a counter that wraps past its maximum continues at 1.
    if (++gen->second == 0) gen->second = 1;
    auto it = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto& c) { return c->name == name; });
    if (it != clients_.end()) {
      removed = *it;
      clients_.erase(it);
      std::erase_if(prompts_, [&](const Prompt& p) { return p.Server == name; });
      std::erase_if(resources_, [&](const Resource& r) { return r.Server == name; });
      // Reached only for a connected server; the recorded failure of one that never connected
      // stays until ClearFailure or a later success.
      clearFailureLocked(name);
    }
  }
  // Cancelled and closed after the lock is released, because the attempts being stopped need mu_
  // themselves to finish.
  for (const auto& d : cancels) d.cancel();
  if (removed) {
    removed->close();
    return {ToolPrefix(name), true};
  }
  if (!cancels.empty()) return {ToolPrefix(name), true};
  return {"", false};
}

std::vector<ServerStatus> Host::Servers() const {
  std::shared_lock lock(mu_);
  std::vector<ServerStatus> out;
  out.reserve(clients_.size());
  for (const auto& c : clients_) {
    ServerStatus s;
    s.Name = c->name;
    s.Transport = c->transport;
    s.Tools = c->toolCount.load();
    // Counted from the host's lists, so this stays 0 until a fetch has published its results, even
    // if the server offers prompts.
    s.Prompts = static_cast<int>(std::count_if(
        prompts_.begin(), prompts_.end(), [&](const Prompt& p) { return p.Server == c->name; }));
    s.Resources =
        static_cast<int>(std::count_if(resources_.begin(), resources_.end(),
                                       [&](const Resource& r) { return r.Server == c->name; }));
    s.HasTools = c->hasTools;
    // The published records, not toolsMu: a listing in progress holds that over network I/O.
    s.ToolList = c->toolInfos();
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<Failure> Host::Failures() const {
  std::shared_lock lock(mu_);
  return failures_;
}

std::vector<std::string> Host::ConnectingServers() const {
  // The set sorts the names and merges attempts of several generations: the keys "fs" and "fs#2"
  // both show as one "fs".
  std::set<std::string> names;
  {
    std::lock_guard lock(spawningMu_);
    for (const auto& [key, attempt] : spawning_) {
      const std::string server = base::Trimmed(attempt->server);
      // With a blank server name the key is shown instead.
      names.insert(server.empty() ? key : attempt->server);
    }
  }
  return {names.begin(), names.end()};
}

void Host::recordFailureLocked(const base::Error& err, const Spec& spec) {
  const StartupFailureDetails details = startupFailureDetails(err);
  Failure f;
  f.Name = spec.Name;
  f.Transport = host_detail::failureTransport(spec.Type);
  f.Error = summarizeFailureError(err);
  f.Stage = details.stage;
  f.Elapsed = details.elapsed;
  f.Stderr = details.stderr_text;
  f.RequiresLaunchApproval = requiresLaunchApproval(err);
  // Holds one entry per server name. A newer failure takes the old one's place and so keeps its
  // position in the list.
  auto it = std::find_if(failures_.begin(), failures_.end(),
                         [&](const Failure& old) { return old.Name == f.Name; });
  if (it != failures_.end()) {
    *it = std::move(f);
  } else {
    failures_.push_back(std::move(f));
  }
}

void Host::clearFailureLocked(std::string_view name) {
  std::erase_if(failures_, [&](const Failure& f) { return f.Name == name; });
}

void Host::RecordFailure(const base::Error& err, const Spec& spec) {
  {
    std::unique_lock lock(mu_);
    recordFailureLocked(err, spec);
  }
  // Sent without mu_, so a sink may read Failures() at once and find the new entry.
  host_detail::emitSurfaceChange(surfaceSink(), spec.Name + ": failed");
}

void Host::RecordLaunchApprovalRequired(const Spec& spec) {
  RecordFailure(base::MakeError<launchApprovalError>(spec.Name, false), spec);
}

void Host::ClearFailure(std::string_view name) {
  std::unique_lock lock(mu_);
  clearFailureLocked(name);
}

// ---- Deferred spawns and attempts -----------------------------------------------------------

uint64_t Host::registerDeferredCancel(std::string_view name, base::CancelFunc cancel,
                                      uint64_t* id) {
  std::unique_lock lock(mu_);
  // Cancelled on the spot, since Close has already collected its list and would miss a later
  // entry. The caller's id is left untouched.
  if (closed_) {
    cancel();
    return 0;
  }
  auto gen = deferredGenerations_.try_emplace(std::string(name), 0).first;
  // The first registration of a name starts at 1. Attempts between two Removes share a generation,
  // and the handle tells them apart.
  if (gen->second == 0) gen->second = 1;
  const uint64_t handle = ++nextCancelID_;
  deferredCancels_[std::string(name)].push_back({handle, std::move(cancel)});
  if (id) *id = handle;
  return gen->second;
}

void Host::dropDeferredCancel(std::string_view name, uint64_t id) {
  std::unique_lock lock(mu_);
  auto it = deferredCancels_.find(name);
  // Normal after a Remove or Close, which takes the whole list out before cancelling.
  if (it == deferredCancels_.end()) return;
  std::erase_if(it->second, [&](const deferredCancel& d) { return d.id == id; });
  if (it->second.empty()) deferredCancels_.erase(it);
}

bool Host::beginDeferredSpawn() {
  std::unique_lock lock(mu_);
  // Tested and counted under the lock with which Close sets the flag: either this sees closed_, or
  // Close sees the count and waits.
  if (closed_) return false;
  deferredWG_.add();
  return true;
}

// Owed exactly once for each true from beginDeferredSpawn; without it Close would not return.
void Host::endDeferredSpawn() { deferredWG_.done(); }

bool Host::deferredGenerationCurrent(std::string_view name, uint64_t generation) const {
  std::shared_lock lock(mu_);
  // 0 is never current, so callers without a generation must skip this check instead of relying on
  // it.
  if (closed_ || generation == 0) return false;
  auto it = deferredGenerations_.find(name);
  return it != deferredGenerations_.end() && it->second == generation;
}

std::pair<std::shared_ptr<spawnAttempt>, bool> Host::beginSpawn(const std::string& key,
                                                                std::string_view server) {
  std::lock_guard lock(spawningMu_);
  // The flag tells whether the caller is the owner. The owner must call endSpawn with the same
  // key; everybody else just waits on the attempt.
  if (auto it = spawning_.find(key); it != spawning_.end()) return {it->second, false};
  auto attempt = std::make_shared<spawnAttempt>();
  attempt->server = std::string(server);
  spawning_.emplace(key, attempt);
  return {attempt, true};
}

void Host::endSpawn(const std::string& key, const ToolPtrs& tools, const base::Error& err) {
  std::shared_ptr<spawnAttempt> attempt;
  {
    std::lock_guard lock(spawningMu_);
    auto it = spawning_.find(key);
    if (it == spawning_.end()) return;
    attempt = it->second;
    // Stored before raise(), which lets the waiters read them without spawningMu_.
    attempt->tools = tools;
    attempt->err = err;
    // With the key gone the next caller starts afresh, so a failure is not remembered here. Those
    // already waiting hold the attempt through their own pointer.
    spawning_.erase(it);
  }
  attempt->raise();
}

}  // namespace kestovan::mcp
