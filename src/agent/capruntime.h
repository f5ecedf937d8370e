// The MCP capability runtime of one session: every declared MCP server (connected or not, switched
// on or off in this session) with its launch settings and cached tool schemas, and the record the
// capability proxy keeps of the servers it connected. The proxy (`use_capability`, capproxy.h)
// lists, inspects and calls servers through this table instead of the model's tool list, and
// capability routing builds each turn's catalogue from its snapshot.
//
// Locks. `dispatchMu` is a writer-preferring reader/writer lock: configuration changes
// (ConfigureServers, UpsertServer, SetServerEnabled, RemoveServer) hold it exclusively; catalogue
// snapshots and every proxied MCP operation hold it shared, the latter from the authorisation check
// until the MCP call returns. A waiting writer blocks new readers (glibc's default rwlock prefers
// readers and would starve configuration changes behind a stream of proxied calls), so a path must
// never take a second shared hold while it has one: it would wait behind a queued writer that waits
// for the first hold. `mu` guards the server table; the shared state has its own mutex. Lock order:
// the dispatch lock, then either the table mutex or the state mutex, never both. Changes read the
// schema caches before they take the dispatch lock, so its exclusive hold covers only the swap.
//
// Sharing. Cached and live tool lists are immutable once built (capability::CachedToolList) and
// shared by every snapshot, so a catalogue of many servers with large schemas is not copied per
// turn; specs and entries leave the runtime as copies.
//
// MCPCapabilityRuntime is a handle: a default-constructed one is absent and every operation on it
// does nothing and returns an empty result or false; copies share one runtime.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "config/config.h"
#include "config/mcp/activation.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "mcp/server_spec.h"
#include "tool/registry.h"

namespace kestovan::agent {

class UseCapabilityTool;

// ---- The dispatch lock -----------------------------------------------------------------------

// A pthread reader/writer lock of kind PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP: once a writer
// waits, new shared holds wait too. Meets the SharedMutex requirements (std::shared_lock and
// std::unique_lock work). It counts shared holds a thread takes while it already has one (which
// deadlock against a waiting writer) so that tests can prove a path never nests them.
class WriterPreferringRWLock {
 public:
  WriterPreferringRWLock();
  ~WriterPreferringRWLock();
  WriterPreferringRWLock(const WriterPreferringRWLock&) = delete;
  WriterPreferringRWLock& operator=(const WriterPreferringRWLock&) = delete;

  void lock();
  bool try_lock();
  void unlock();
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Whether the calling thread holds a shared hold of this lock.
  bool heldSharedByThisThread() const;
  // Shared holds taken by a thread that already held one, since construction.
  uint64_t nestedSharedHolds() const { return nested_shared_.load(std::memory_order_relaxed); }

 private:
  pthread_rwlock_t rw_;
  std::atomic<uint64_t> nested_shared_{0};
};

// One shared hold of a WriterPreferringRWLock, given back once: by Release or on destruction,
// whichever comes first. Movable; a default-constructed hold holds nothing and releasing it does
// nothing, so callers can release on every way out. A hold is released on the thread that took it
// (POSIX leaves unlocking another thread's read lock undefined).
class DispatchHold {
 public:
  DispatchHold() = default;
  // Takes a shared hold of mu (blocking).
  explicit DispatchHold(WriterPreferringRWLock& mu);
  DispatchHold(DispatchHold&& other) noexcept;
  DispatchHold& operator=(DispatchHold&& other) noexcept;
  DispatchHold(const DispatchHold&) = delete;
  DispatchHold& operator=(const DispatchHold&) = delete;
  ~DispatchHold() { Release(); }

  void Release();
  bool Held() const { return mu_ != nullptr; }

 private:
  WriterPreferringRWLock* mu_ = nullptr;
};

// ---- Records -------------------------------------------------------------------------------

// The catalogue function: builds the session's current capability catalogue.
using CatalogFunc = std::function<capability::Catalog()>;

// The names of servers switched off, or a set of names switched on.
using ServerNameSet = std::set<std::string, std::less<>>;

// One row of the server table.
struct mcpRuntimeServer {
  config::PluginEntry entry;  // reduced: name, auto_start, source (runtimePluginEntry)
  mcp::Spec spec;             // a private deep copy
  bool enabled = false;
  capability::CachedToolList cached;  // from the schema cache; null when it had none
  bool cacheKeyOK = false;            // the cache was stored under the spec's current key
};

// What the proxy front ends of one runtime share: the servers they connected or listed and the
// live tools they saw. Every operation holds the state's mutex for its whole body only.
class mcpProxySharedState {
 public:
  void markConnected(std::string_view name);
  // Stores the list under name and marks it connected.
  void setLiveTools(std::string_view name, capability::CachedToolList tools);
  // The live tools by server; none when no server has a list.
  std::optional<capability::CachedToolTable> snapshotLiveTools() const;
  // Forgets the trimmed name.
  void clearServer(std::string_view name);
  bool isConnected(std::string_view name) const;

 private:
  mutable std::mutex mu_;
  ServerNameSet connected_;
  std::optional<capability::CachedToolTable> liveTools_;  // made on first write
};

// What a catalogue is built from. Each table is absent (not empty) when it has no member, and
// CacheKeyOK is absent whenever CachedTools is.
struct MCPCatalogState {
  std::vector<config::PluginEntry> Entries;  // reduced entries, by name ascending
  std::optional<capability::CachedToolTable> CachedTools;
  std::optional<capability::ServerTable<bool>> CacheKeyOK;
  std::optional<ServerNameSet> Disabled;
  // Only from CapabilityCatalogState: the proxy's live tools of known, enabled servers.
  std::optional<capability::CachedToolTable> ProxyTools;

  // Fills the MCP tables BuildCatalog reads (the tool lists are shared, not copied); Connected
  // and Failures stay the caller's.
  void ApplyTo(capability::MCPTables& tables) const;
};

// The reduced entry: the trimmed name, a copy of auto_start and the source; nothing that can
// launch a server or carries a credential.
config::PluginEntry runtimePluginEntry(const config::PluginEntry& entry);
// A deep copy: argument lists, environment, headers and tool time-outs copied.
mcp::Spec cloneMCPSpec(const mcp::Spec& spec);
// An immutable list made from tools (null for an empty one). Lists held by the runtime are never
// changed, so sharing one is as good as a copy.
capability::CachedToolList cloneCachedTools(std::vector<mcp::CachedTool> tools);
// The cached tools of one spec and whether the cache key is current (none and false when the cache
// has nothing).
std::pair<capability::CachedToolList, bool> cachedToolsForSpec(const mcp::Spec& spec);

// ---- The runtime -----------------------------------------------------------------------------

class MCPCapabilityRuntime {
 public:
  MCPCapabilityRuntime() = default;  // absent
  explicit operator bool() const { return impl_ != nullptr; }
  bool operator==(const MCPCapabilityRuntime& o) const { return impl_ == o.impl_; }

  // Replaces the whole table. Without an enabled set every server is enabled; with one, only the
  // servers it names.
  void ConfigureServers(const std::vector<config::PluginEntry>& entries,
                        const std::vector<mcp::Spec>& specs,
                        const std::optional<ServerNameSet>& enabled) const;
  // Adds or replaces one row and clears the proxy's record of the server.
  void UpsertServer(const config::PluginEntry& entry, const mcp::Spec& spec, bool enabled) const;
  // True when the server is known; a disabled server's proxy record is cleared.
  bool SetServerEnabled(std::string_view name, bool enabled) const;
  // True when the server was known; the proxy record of the name is cleared in any case.
  bool RemoveServer(std::string_view name) const;

  // The snapshot of the catalogue (ProxyTools left absent).
  MCPCatalogState CatalogState() const;
  // The same with the proxy's live tools: what capability routing reads.
  MCPCatalogState CapabilityCatalogState() const;
  // The proxy's live tools of known, enabled servers; none when nothing remains.
  std::optional<capability::CachedToolTable> ConnectedProxyTools() const;

  // A proxy tool bound to this runtime; on an absent runtime a stand-alone tool with no host,
  // specs, registry or catalogue.
  std::shared_ptr<UseCapabilityTool> NewFrontend(capability::Ledger ledger,
                                                 capability::Audit audit) const;

  // Copies of the rows (specs deep-copied), sorted by name.
  std::vector<mcpRuntimeServer> configuredServers() const;
  // A copy of the spec of a known, enabled server.
  std::optional<mcp::Spec> enabledSpec(std::string_view name) const;
  // Known and enabled.
  bool serverEnabled(std::string_view name) const;
  // A copy of the row of the trimmed name (spec deep-copied); none when unknown.
  std::optional<mcpRuntimeServer> lookupServer(std::string_view name) const;
  // A shared hold of the dispatch lock; nothing on an absent runtime.
  DispatchHold holdDispatch() const;
  // The dispatch lock itself; null on an absent runtime.
  WriterPreferringRWLock* dispatchLock() const;
  // The proxy's shared state; null on an absent runtime.
  std::shared_ptr<mcpProxySharedState> sharedState() const;
  // Nested shared holds of the dispatch lock seen so far (0 on an absent runtime).
  uint64_t nestedDispatchHolds() const;

  struct impl;

 private:
  friend MCPCapabilityRuntime NewMCPCapabilityRuntime(base::Context, std::shared_ptr<mcp::Host>,
                                                      const std::vector<mcp::Spec>&,
                                                      std::shared_ptr<tool::Registry>, CatalogFunc);
  friend class UseCapabilityTool;

  std::shared_ptr<impl> impl_;
};

// An empty table and a fresh shared state, then ConfigureServers with no entries, the specs and no
// enabled set (every server enabled). host, registry and catalog may be absent.
MCPCapabilityRuntime NewMCPCapabilityRuntime(base::Context life, std::shared_ptr<mcp::Host> host,
                                             const std::vector<mcp::Spec>& specs,
                                             std::shared_ptr<tool::Registry> registry,
                                             CatalogFunc catalog);

// The servers the proxy offers in a workspace, for ConfigureServers: every declaration except
// those an activation override switches off there. A declaration's auto_start keeps it from
// starting with the session, not from the proxy, which starts it on first use. Without a store
// every declaration is offered; an unreadable store is an error.
base::Result<ServerNameSet> ProxyEnabledServers(config::MCPActivationStore* store,
                                                std::string_view workspace_root,
                                                const std::vector<config::PluginEntry>& entries);

// The runtime's fields. Exposed to the proxy front ends (capproxy.cpp, proxycall.cpp).
struct MCPCapabilityRuntime::impl {
  base::Context lifeCtx;
  std::shared_ptr<mcp::Host> host;
  // Held weakly: the registry holds the front ends, which hold the runtime.
  std::weak_ptr<tool::Registry> registry;
  CatalogFunc catalog;
  mutable WriterPreferringRWLock dispatchMu;
  mutable std::shared_mutex mu;                                  // guards servers
  std::map<std::string, mcpRuntimeServer, std::less<>> servers;  // by trimmed name
  std::shared_ptr<mcpProxySharedState> state = std::make_shared<mcpProxySharedState>();

  // Under dispatchMu (shared or exclusive): the snapshot, then the proxy tools of known, enabled
  // servers.
  MCPCatalogState catalogStateLocked() const;
  std::optional<capability::CachedToolTable> connectedProxyToolsLocked() const;
};

}  // namespace kestovan::agent
