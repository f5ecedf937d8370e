/*
 * Keeps the table of configured MCP servers, each with its spec, on/off flag and cached tool
 * schemas, and makes the front ends that share it. Proxied work and catalogue snapshots hold the
 * dispatch lock shared; every change to the table takes it exclusively and so waits for them. The
 * table has an inner lock, always taken after the dispatch lock where both are needed. Live tool
 * lists and connected marks sit in a separate shared state with its own mutex, cleared when a
 * server is switched off, replaced or removed. Readers get copies, never references into the
 * table.
 */
#include "agent/capruntime.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "agent/capproxy.h"
#include "base/log.h"
#include "base/unicode.h"

namespace kestovan::agent {

namespace {

// Table keys are trimmed here and lookups trim their argument too, so " fs " and "fs" mean the
// same row. A name of blanks becomes empty, which the functions that fill the table skip.
std::string trimmedName(std::string_view name) { return std::string(base::TrimUnicodeSpace(name)); }

// The shared holds the calling thread has, one entry per hold. A thread rarely has more than one
// (nesting is exactly what the count of WriterPreferringRWLock exposes).
thread_local std::vector<const WriterPreferringRWLock*> tlsSharedHolds;

// The pthread calls return the error number instead of setting errno, so rc itself is logged. The
// try functions must sort out EBUSY before they come here, since it is a normal answer there and
// would abort the process.
void checkRW(int rc, const char* what) {
  if (rc == 0) return;
  // A failing pthread_rwlock call means a broken invariant (unlocking what is not held, a
  // deadlock the library detected): nothing sensible can continue.
  base::log::Error("capruntime: rwlock failed", {{"op", what}, {"errno", rc}});
  std::abort();
}

}  // namespace

// ---- WriterPreferringRWLock ----

WriterPreferringRWLock::WriterPreferringRWLock() {
  pthread_rwlockattr_t attr;
  checkRW(pthread_rwlockattr_init(&attr), "attr init");
  // The default kind prefers readers, so a steady flow of shared holds could keep a writer waiting
  // forever. The price of this kind is that a thread which asks for a second shared hold while a
  // writer waits can deadlock: the writer waits for the first hold, and the second waits for the
  // writer.
  checkRW(pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP),
          "attr setkind");
  checkRW(pthread_rwlock_init(&rw_, &attr), "init");
  // The attributes are read only during init; destroying them does not affect the lock.
  pthread_rwlockattr_destroy(&attr);
}

WriterPreferringRWLock::~WriterPreferringRWLock() { pthread_rwlock_destroy(&rw_); }

// The calling thread must not have a shared hold on this lock, or it would wait for itself.
void WriterPreferringRWLock::lock() { checkRW(pthread_rwlock_wrlock(&rw_), "wrlock"); }

bool WriterPreferringRWLock::try_lock() {
  const int rc = pthread_rwlock_trywrlock(&rw_);
  if (rc == EBUSY) return false;
  checkRW(rc, "trywrlock");
  return true;
}

void WriterPreferringRWLock::unlock() { checkRW(pthread_rwlock_unlock(&rw_), "unlock"); }

void WriterPreferringRWLock::lock_shared() {
  // Counted before the wait, so a nested request shows in the count even if it then blocks behind
  // a writer. Relaxed order is enough, as the number guards no other data.
  if (heldSharedByThisThread()) nested_shared_.fetch_add(1, std::memory_order_relaxed);
  checkRW(pthread_rwlock_rdlock(&rw_), "rdlock");
  // Recorded only once the lock is held, so the list does not name a hold that is still being
  // waited for.
  tlsSharedHolds.push_back(this);
}

bool WriterPreferringRWLock::try_lock_shared() {
  const bool nested = heldSharedByThisThread();
  const int rc = pthread_rwlock_tryrdlock(&rw_);
  if (rc == EBUSY) return false;
  checkRW(rc, "tryrdlock");
  // Unlike lock_shared, this counts after the attempt: a refused try takes no hold and cannot
  // block.
  if (nested) nested_shared_.fetch_add(1, std::memory_order_relaxed);
  tlsSharedHolds.push_back(this);
  return true;
}

void WriterPreferringRWLock::unlock_shared() {
  if (auto it = std::find(tlsSharedHolds.rbegin(), tlsSharedHolds.rend(), this);
      it != tlsSharedHolds.rend()) {
    // Turns the reverse iterator into a forward one for the same element, as erase needs. With
    // holds A, B, A and this being A, the search stops at index 2 and next(it).base() is index 2
    // as well, so the newest hold goes first. The list belongs to the thread, so a hold has to be
    // given back on the thread that took it.
    tlsSharedHolds.erase(std::next(it).base());
  }
  checkRW(pthread_rwlock_unlock(&rw_), "unlock shared");
}

// Speaks for the calling thread only; shared holds of other threads are not seen.
bool WriterPreferringRWLock::heldSharedByThisThread() const {
  return std::find(tlsSharedHolds.begin(), tlsSharedHolds.end(), this) != tlsSharedHolds.end();
}

// ---- DispatchHold ----

DispatchHold::DispatchHold(WriterPreferringRWLock& mu) : mu_(&mu) { mu.lock_shared(); }

// The source is left with a null pointer, so the hold is given back once, by its new owner.
DispatchHold::DispatchHold(DispatchHold&& other) noexcept
    : mu_(std::exchange(other.mu_, nullptr)) {}

DispatchHold& DispatchHold::operator=(DispatchHold&& other) noexcept {
  // Without this check, moving a hold onto itself would release the lock and leave the hold empty.
  if (this != &other) {
    Release();
    mu_ = std::exchange(other.mu_, nullptr);
  }
  return *this;
}

void DispatchHold::Release() {
  // The pointer is cleared before the unlock, so a second Release does nothing, nor does one on a
  // default or moved-from hold.
  if (auto* mu = std::exchange(mu_, nullptr)) mu->unlock_shared();
}

// ---- mcpProxySharedState ----

void mcpProxySharedState::markConnected(std::string_view name) {
  std::lock_guard lock(mu_);
  connected_.emplace(name);
}

// Replaces an earlier list for the server and marks it connected under the same lock, so no reader
// sees tools without the mark. The name is stored as given while clearServer trims, so callers
// have to pass it already trimmed.
void mcpProxySharedState::setLiveTools(std::string_view name, capability::CachedToolList tools) {
  std::lock_guard lock(mu_);
  if (!liveTools_) liveTools_.emplace();
  liveTools_->insert_or_assign(std::string(name), std::move(tools));
  connected_.emplace(name);
}

std::optional<capability::CachedToolTable> mcpProxySharedState::snapshotLiveTools() const {
  std::lock_guard lock(mu_);
  // The lists are immutable: the new map shares them.
  if (!liveTools_ || liveTools_->empty()) return std::nullopt;
  return liveTools_;
}

void mcpProxySharedState::clearServer(std::string_view name) {
  const std::string_view key = base::TrimUnicodeSpace(name);
  std::lock_guard lock(mu_);
  // The lookup works on the string_view directly, and erasing by iterator avoids building a string
  // for the key.
  if (auto it = connected_.find(key); it != connected_.end()) connected_.erase(it);
  if (liveTools_) {
    if (auto it = liveTools_->find(key); it != liveTools_->end()) liveTools_->erase(it);
  }
}

bool mcpProxySharedState::isConnected(std::string_view name) const {
  std::lock_guard lock(mu_);
  return connected_.contains(name);
}

// ---- Records ----

void MCPCatalogState::ApplyTo(capability::MCPTables& tables) const {
  // Each table is overwritten, with an empty one where this state has no value, so nothing from an
  // earlier snapshot is left in tables.
  tables.CachedTools = CachedTools.value_or(capability::CachedToolTable{});
  tables.CacheCurrent = CacheKeyOK;
  tables.Disabled.clear();
  if (Disabled) {
    for (const std::string& name : *Disabled) tables.Disabled.emplace(name, true);
  }
  tables.ProxyTools = ProxyTools.value_or(capability::CachedToolTable{});
}

// Only the name, auto_start and source are taken over; all other fields keep their defaults. The
// name is trimmed so that it matches the table key.
config::PluginEntry runtimePluginEntry(const config::PluginEntry& entry) {
  config::PluginEntry out;
  out.name = trimmedName(entry.name);
  out.auto_start = entry.auto_start;
  out.source = entry.source;
  return out;
}

mcp::Spec cloneMCPSpec(const mcp::Spec& spec) {
  // Every list and map of a Spec is a value: the copy shares nothing that can be changed through
  // it (the launch manager and the stderr writer are services, shared on purpose).
  return spec;
}

capability::CachedToolList cloneCachedTools(std::vector<mcp::CachedTool> tools) {
  // No tools gives a null list, which catalogStateLocked treats like an empty one: the server gets
  // no row in CachedTools.
  if (tools.empty()) return nullptr;
  return capability::ShareCachedTools(std::move(tools));
}

std::pair<capability::CachedToolList, bool> cachedToolsForSpec(const mcp::Spec& spec) {
  auto loaded = capability::LoadCachedToolsForSpecs({spec});
  const std::string name = trimmedName(spec.Name);
  auto tools = loaded.CachedTools.find(name);
  if (tools == loaded.CachedTools.end()) return {nullptr, false};
  const auto current = loaded.CacheCurrent.find(name);
  // A list is returned even if it is not marked current, with false beside it, so the caller can
  // tell the two cases apart. Moving the list out is harmless to the flag, which was looked up in
  // another map.
  return {std::move(tools->second), current != loaded.CacheCurrent.end() && current->second};
}

// ---- The runtime ----

MCPCatalogState MCPCapabilityRuntime::impl::catalogStateLocked() const {
  // The caller must already hold dispatchMu; only the inner lock is taken here. For a cached
  // server "a" and a disabled "b" without a cache, Entries has both, CachedTools and CacheKeyOK
  // have "a", and Disabled has "b".
  MCPCatalogState out;
  std::shared_lock lock(mu);
  // The map keeps its names in byte order already.
  out.Entries.reserve(servers.size());
  for (const auto& [name, row] : servers) {
    out.Entries.push_back(row.entry);
    if (row.cached && !row.cached->empty()) {
      // Both tables are created and filled together, so they have the same keys. They stay unset
      // if no server has a cache.
      if (!out.CachedTools) {
        out.CachedTools.emplace();
        out.CacheKeyOK.emplace();
      }
      // Names arrive in ascending order, so the end is the right hint and each insert needs no
      // search.
      out.CachedTools->emplace_hint(out.CachedTools->end(), name, row.cached);
      out.CacheKeyOK->emplace_hint(out.CacheKeyOK->end(), name, row.cacheKeyOK);
    }
    if (!row.enabled) {
      if (!out.Disabled) out.Disabled.emplace();
      out.Disabled->emplace_hint(out.Disabled->end(), name);
    }
  }
  return out;
}

std::optional<capability::CachedToolTable> MCPCapabilityRuntime::impl::connectedProxyToolsLocked()
    const {
  // The snapshot is complete, and the state's mutex free again, before mu is taken, so the two are
  // never held together. Erasing from the copied map leaves the shared lists alone.
  auto live = state->snapshotLiveTools();
  if (!live || live->empty()) return std::nullopt;
  {
    std::shared_lock lock(mu);
    std::erase_if(*live, [&](const auto& kv) {
      const auto it = servers.find(kv.first);
      return it == servers.end() || !it->second.enabled;
    });
  }
  if (live->empty()) return std::nullopt;
  return live;
}

MCPCapabilityRuntime NewMCPCapabilityRuntime(base::Context life, std::shared_ptr<mcp::Host> host,
                                             const std::vector<mcp::Spec>& specs,
                                             std::shared_ptr<tool::Registry> registry,
                                             CatalogFunc catalog) {
  MCPCapabilityRuntime rt;
  rt.impl_ = std::make_shared<MCPCapabilityRuntime::impl>();
  rt.impl_->lifeCtx = std::move(life);
  rt.impl_->host = std::move(host);
  rt.impl_->registry = std::move(registry);
  rt.impl_->catalog = std::move(catalog);
  // No entries and no enabled set: each row gets an entry with only its name, and every server
  // starts enabled. The caches are read here, so making a runtime touches the disk.
  rt.ConfigureServers({}, specs, std::nullopt);
  return rt;
}

// Replaces the whole table. With enabled unset every server is on, whereas an empty set turns
// every server off. Where a name occurs twice, the last entry and the last spec win.
void MCPCapabilityRuntime::ConfigureServers(const std::vector<config::PluginEntry>& entries,
                                            const std::vector<mcp::Spec>& specs,
                                            const std::optional<ServerNameSet>& enabled) const {
  if (!impl_) return;
  // The new table, cached schemas included, is built before the dispatch lock is taken: reading
  // and checking the caches of many servers takes long, and a row depends only on its spec and
  // the files, so proxied work and snapshots wait only for the swap.
  std::map<std::string, config::PluginEntry, std::less<>> indexed;
  for (const config::PluginEntry& e : entries) {
    config::PluginEntry reduced = runtimePluginEntry(e);
    if (reduced.name.empty()) continue;
    // The name needs its own copy, because reduced is moved away in the same call that uses the
    // name as key.
    std::string name = reduced.name;
    indexed.insert_or_assign(std::move(name), std::move(reduced));
  }

  std::map<std::string, mcpRuntimeServer, std::less<>> table;
  for (const mcp::Spec& spec : specs) {
    std::string name = trimmedName(spec.Name);
    if (name.empty()) continue;
    mcpRuntimeServer row;
    row.spec = cloneMCPSpec(spec);
    if (auto it = indexed.find(name); it != indexed.end()) {
      row.entry = it->second;
    } else {
      row.entry.name = name;
    }
    row.enabled = !enabled || enabled->contains(name);
    std::tie(row.cached, row.cacheKeyOK) = cachedToolsForSpec(row.spec);
    table.insert_or_assign(std::move(name), std::move(row));
  }

  // Collected before the swap, since afterwards table holds the old rows. Servers that are on in
  // the new table keep their live tools and connected marks.
  std::vector<std::string> disabled;
  for (const auto& [name, row] : table) {
    if (!row.enabled) disabled.push_back(name);
  }
  std::unique_lock dispatch(impl_->dispatchMu);
  {
    std::unique_lock lock(impl_->mu);
    // table is declared before dispatch and so destroyed after it; moving its declaration below
    // the lock would free the old rows while others wait.
    impl_->servers.swap(table);
  }
  // Still under the dispatch lock, so no snapshot can find a server switched off but its live
  // tools present.
  for (const std::string& name : disabled) impl_->state->clearServer(name);
  // The old table (now in table) is freed after the dispatch lock is given back.
}

void MCPCapabilityRuntime::UpsertServer(const config::PluginEntry& entry, const mcp::Spec& spec,
                                        bool enabled) const {
  if (!impl_) return;
  mcpRuntimeServer row;
  row.spec = cloneMCPSpec(spec);
  // The key comes from the spec, not from the entry; an entry with a blank name takes the spec's
  // name below.
  std::string name = trimmedName(row.spec.Name);
  if (name.empty()) return;
  row.entry = runtimePluginEntry(entry);
  if (row.entry.name.empty()) row.entry.name = name;
  row.enabled = enabled;
  // Loaded before the lock, as in ConfigureServers.
  std::tie(row.cached, row.cacheKeyOK) = cachedToolsForSpec(row.spec);
  std::unique_lock dispatch(impl_->dispatchMu);
  {
    std::unique_lock lock(impl_->mu);
    impl_->servers.insert_or_assign(name, std::move(row));
  }
  // Cleared even if the server stays enabled: its live tools were listed under the previous spec
  // and may not fit the new one.
  impl_->state->clearServer(name);
}

// Returns whether the server is configured, not whether the flag changed. Switching on only sets
// the flag and connects nothing.
bool MCPCapabilityRuntime::SetServerEnabled(std::string_view name, bool enabled) const {
  if (!impl_) return false;
  std::unique_lock dispatch(impl_->dispatchMu);
  const std::string_view key = base::TrimUnicodeSpace(name);
  bool known = false;
  {
    std::unique_lock lock(impl_->mu);
    if (auto it = impl_->servers.find(key); it != impl_->servers.end()) {
      it->second.enabled = enabled;
      known = true;
    }
  }
  if (known && !enabled) impl_->state->clearServer(key);
  return known;
}

bool MCPCapabilityRuntime::RemoveServer(std::string_view name) const {
  if (!impl_) return false;
  std::unique_lock dispatch(impl_->dispatchMu);
  const std::string_view key = base::TrimUnicodeSpace(name);
  std::optional<mcpRuntimeServer> removed;
  {
    std::unique_lock lock(impl_->mu);
    if (auto it = impl_->servers.find(key); it != impl_->servers.end()) {
      // The row is moved out so that its contents are freed after mu is released, not while
      // readers of the table wait.
      removed = std::move(it->second);
      impl_->servers.erase(it);
    }
  }
  impl_->state->clearServer(key);
  return removed.has_value();
}

MCPCatalogState MCPCapabilityRuntime::CatalogState() const {
  if (!impl_) return {};
  std::shared_lock dispatch(impl_->dispatchMu);
  return impl_->catalogStateLocked();
}

MCPCatalogState MCPCapabilityRuntime::CapabilityCatalogState() const {
  if (!impl_) return {};
  std::shared_lock dispatch(impl_->dispatchMu);
  // Both parts are read under one dispatch hold, so no table change can fall between them. Calling
  // CatalogState and ConnectedProxyTools instead would lose that, and calling them under this hold
  // would nest it.
  MCPCatalogState out = impl_->catalogStateLocked();
  out.ProxyTools = impl_->connectedProxyToolsLocked();
  return out;
}

std::optional<capability::CachedToolTable> MCPCapabilityRuntime::ConnectedProxyTools() const {
  if (!impl_ || !impl_->state) return std::nullopt;
  std::shared_lock dispatch(impl_->dispatchMu);
  return impl_->connectedProxyToolsLocked();
}

std::shared_ptr<UseCapabilityTool> MCPCapabilityRuntime::NewFrontend(
    capability::Ledger ledger, capability::Audit audit) const {
  if (!impl_) {
    return NewUseCapabilityTool(nullptr, {}, nullptr, std::move(ledger), std::move(audit));
  }
  // The front end gets no specs of its own, because the runtime's table has them and can change
  // later. The registry is only weakly held by the runtime, so it is locked here and is null if it
  // no longer exists.
  return std::make_shared<UseCapabilityTool>(UseCapabilityTool::Fields{
      .host = impl_->host,
      .lifeCtx = impl_->lifeCtx,
      .specs = {},
      .runtime = *this,
      .registry = impl_->registry.lock(),
      .ledger = std::move(ledger),
      .audit = std::move(audit),
      .catalog = impl_->catalog,
      .state = impl_->state,
  });
}

std::vector<mcpRuntimeServer> MCPCapabilityRuntime::configuredServers() const {
  std::vector<mcpRuntimeServer> out;
  if (!impl_) return out;
  // Takes only the inner lock, as do enabledSpec, serverEnabled and lookupServer, so these can be
  // called under a DispatchHold without nesting it. Without such a hold the answer may be outdated
  // as soon as it is returned.
  std::shared_lock lock(impl_->mu);
  out.reserve(impl_->servers.size());
  for (const auto& [name, row] : impl_->servers) {
    mcpRuntimeServer copy;
    copy.entry = runtimePluginEntry(row.entry);
    copy.spec = cloneMCPSpec(row.spec);
    copy.enabled = row.enabled;
    copy.cached = row.cached;  // immutable: shared, never changed through the copy
    copy.cacheKeyOK = row.cacheKeyOK;
    out.push_back(std::move(copy));
  }
  return out;
}

std::optional<mcp::Spec> MCPCapabilityRuntime::enabledSpec(std::string_view name) const {
  if (!impl_) return std::nullopt;
  std::shared_lock lock(impl_->mu);
  const auto it = impl_->servers.find(base::TrimUnicodeSpace(name));
  // Unknown and switched-off servers give the same answer here; lookupServer returns the row with
  // its flag and so tells them apart.
  if (it == impl_->servers.end() || !it->second.enabled) return std::nullopt;
  return cloneMCPSpec(it->second.spec);
}

bool MCPCapabilityRuntime::serverEnabled(std::string_view name) const {
  if (!impl_) return false;
  std::shared_lock lock(impl_->mu);
  const auto it = impl_->servers.find(base::TrimUnicodeSpace(name));
  return it != impl_->servers.end() && it->second.enabled;
}

std::optional<mcpRuntimeServer> MCPCapabilityRuntime::lookupServer(std::string_view name) const {
  if (!impl_) return std::nullopt;
  std::shared_lock lock(impl_->mu);
  const auto it = impl_->servers.find(base::TrimUnicodeSpace(name));
  if (it == impl_->servers.end()) return std::nullopt;
  mcpRuntimeServer copy = it->second;
  copy.spec = cloneMCPSpec(it->second.spec);
  return copy;
}

// The hold points into the shared impl, so a copy of the runtime has to outlive it. While it
// lasts, this thread must not call a method that changes the table, since that would wait for this
// very hold.
DispatchHold MCPCapabilityRuntime::holdDispatch() const {
  if (!impl_) return {};
  return DispatchHold(impl_->dispatchMu);
}

WriterPreferringRWLock* MCPCapabilityRuntime::dispatchLock() const {
  return impl_ ? &impl_->dispatchMu : nullptr;
}

std::shared_ptr<mcpProxySharedState> MCPCapabilityRuntime::sharedState() const {
  return impl_ ? impl_->state : nullptr;
}

uint64_t MCPCapabilityRuntime::nestedDispatchHolds() const {
  return impl_ ? impl_->dispatchMu.nestedSharedHolds() : 0;
}

// Builds the set of servers that are on, with trimmed names that fit the keys used by
// ConfigureServers. Without a store every named entry is included. The first failed lookup ends
// the run with an error naming the server, and no partial set is returned.
base::Result<ServerNameSet> ProxyEnabledServers(config::MCPActivationStore* store,
                                                std::string_view workspace_root,
                                                const std::vector<config::PluginEntry>& entries) {
  ServerNameSet out;
  for (const config::PluginEntry& entry : entries) {
    const std::string name = trimmedName(entry.name);
    if (name.empty()) continue;
    if (store != nullptr) {
      const config::MCPActivationIdentity id = config::ActivationIdentity(workspace_root, entry);
      auto found = store->Lookup(id.scope, id.workspace, id.source, id.owner, entry.name);
      if (!found) {
        return tl::unexpected(base::Errorf("mcp activation of {}: {}", name, found.error()));
      }
      // Only a recorded false leaves a server out. If a has no record, b has false and c has true,
      // the result is a and c.
      if (found->has_value() && !**found) continue;
    }
    out.insert(name);
  }
  return out;
}

}  // namespace kestovan::agent
