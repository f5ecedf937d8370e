// The MCP host: the set of server connections one runtime (or several desktop tabs sharing one
// host) works with. It connects servers together (Start, then prompts and resources in the
// background with StartPhaseB) or one at a time on demand, makes one connection per server name
// however many callers ask at once, disconnects them (Remove, Close), and keeps the record of
// servers that failed to start.
//
// Threads: every task the host starts (background writes of statistics and caches, prompt and
// resource fetches, background connections) is a thread owned by the host and joined by its
// destructor, which closes the host first. Close waits for background connections and writes, but
// not for prompt and resource fetches (each bounded by the 5-second limit of its auxiliary
// connection).
//
// Locks: mu_ (read/write) guards the lists, failures, the closed flag, the deferred-spawn
// registrations and the prompt and resource lists stored in each Client; spawningMu_ guards the
// attempts in progress. The two are never held together. No host lock is held while a server is
// contacted or a transport closed; the status view reads a client's listed tools through its small
// publishing lock, never through toolsMu (held over network I/O while tools are listed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "mcp/client.h"
#include "mcp/install_result.h"
#include "mcp/server_spec.h"
#include "tool/tool.h"

namespace kestovan::mcp {

using ToolPtrs = std::vector<std::shared_ptr<tool::Tool>>;

// "plugin server already connected": a connection of a name that is connected already. Callers
// treat it as success and fetch the tools instead (IsServerAlreadyConnected).
inline const base::Error errServerAlreadyConnected =
    base::NewError("plugin server already connected");
// A deferred spawn that Remove or Close made stale.
inline const base::Error errDeferredSpawnCancelled = base::NewError("deferred MCP spawn cancelled");
// Every connect or list on a closed host.
inline const base::Error errHostClosed = base::NewError("plugin host is closed");

// errServerAlreadyConnected wrapped as "plugin server already connected: \"name\"".
base::Error serverAlreadyConnectedError(std::string_view name);
// True when err wraps errServerAlreadyConnected at any depth.
bool IsServerAlreadyConnected(const base::Error& err);

// How Start connects a list of servers. The zero policy: no per-server limit, all at once,
// failures recorded on the host, statistics and caches written.
struct StartPolicy {
  // Limit for one server's connection and tool listing together; 0 or less: none of its own.
  base::Duration PerPluginTimeout{0};
  // Most servers connecting at once; below 1 or above the number of servers: all at once.
  int Concurrency = 0;
  // A failure of any server fails the whole start.
  bool AbortOnError = false;
  // No start-up statistics and no schema cache are written (also for the returned host).
  bool SkipPersistence = false;
};

struct HostOptions {
  // No start-up statistics and no schema caches are written by this host.
  bool SkipPersistence = false;
};

// One server that could not be started; at most one per name in a host.
struct Failure {
  std::string Name;
  std::string Transport;  // Type trimmed and lower-cased; "stdio" when empty
  std::string Error;      // one-line summary, credentials redacted, at most 500 bytes + "..."
  std::string Stage;      // "launch", "authorization", "initialize", "tools/list", "connect" or ""
  base::Duration Elapsed{0};
  std::string Stderr;
  bool RequiresLaunchApproval = false;

  bool operator==(const Failure&) const = default;
};

// One connected server as shown to users.
struct ServerStatus {
  std::string Name;
  std::string Transport;
  int Tools = 0;
  int Prompts = 0;
  int Resources = 0;
  bool HasTools = false;
  std::vector<ToolInfo> ToolList;
};

// What EnsureConnectedInBackground delivers.
struct ConnectionResult {
  ToolPtrs Tools;
  base::Error Err;
};

// One connection attempt that other callers may join. tools and err are written before done is
// raised and never changed afterwards.
struct spawnAttempt {
  std::string server;
  ToolPtrs tools;
  base::Error err;

  // Raises the one-time signal; any number of waiters see it.
  void raise();
  // Waits for the signal or the end of either context: true when the signal came.
  bool wait(const base::Context& a, const base::Context& b);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

// The launch-relevant part of a server's settings: two settings records whose identities are equal
// describe the same running server. Not part of it: the stderr writer, the launch manager itself
// (only its workspace fingerprint) and Authorized. Empty lists and maps stand for absent ones.
struct mcpRuntimeSpecIdentity {
  struct sandboxIdentity {
    std::string Mode;
    bool DirectWrites = false;
    bool Network = false;
    bool MinimalWrites = false;
    sandbox::Shell Shell;
    std::vector<std::string> WriteRoots;
    std::vector<std::string> ReadRoots;
    std::vector<std::string> AppContainerWriteRoots;
    std::vector<std::string> ForbidReadRoots;
    bool operator==(const sandboxIdentity&) const = default;
  };

  std::string Name;
  std::string Package;
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  base::Duration DefaultStartupTimeout{0};
  base::Duration StartupTimeout{0};
  base::Duration DefaultCallTimeout{0};
  base::Duration CallTimeout{0};
  std::map<std::string, base::Duration> ToolTimeouts;
  std::string Dir;
  std::string WorkspaceRoot;
  std::string LaunchWorkspace;
  std::string ConfigSource;
  bool RequireLaunchApproval = false;
  std::vector<std::string> LaunchArgs;
  std::vector<std::string> LauncherIdentityArgs;
  std::string LauncherLocator;
  std::string LauncherResolvedVersion;
  std::string LauncherDigest;
  std::string ProcessMode;
  sandboxIdentity Sandbox;
  std::string StateDir;
  std::string StripRawPrefix;
  bool LowPriority = false;

  bool operator==(const mcpRuntimeSpecIdentity&) const = default;
};
mcpRuntimeSpecIdentity mcpRuntimeSpecIdentityOf(const Spec& spec);
// Type trimmed and lower-cased: "" and "stdio" give "stdio"; "http", "streamable-http" and
// "streamable_http" give "streamable-http"; anything else stays as trimmed and lower-cased.
std::string canonicalMCPRuntimeTransport(std::string_view type);

// Whether two specs describe the same running server.
bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b);
// Whether a tool the caller holds still belongs to the server spec describes: an adapter of a
// connected server whose client's spec matches. Anything else, a null tool and an adapter whose
// connection is gone give false.
bool MCPToolMatchesSpec(const std::shared_ptr<tool::Tool>& t, const Spec& spec);

class Host;
struct StartResult {
  std::shared_ptr<Host> host;
  ToolPtrs tools;  // of every connected server, in input order
};
// Connects every server (phase A) and lists its tools; returns when each has connected or failed.
// With AbortOnError the first failure in input order is returned and no host; otherwise failures
// are recorded on the host.
base::Result<StartResult> Start(const base::Context& ctx, const std::vector<Spec>& specs,
                                StartPolicy policy = {});

std::shared_ptr<Host> NewHost(HostOptions options = {});

class Host {
 public:
  explicit Host(HostOptions options = {});
  // Closes the host and joins every task it started.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // ---- Start-up and shutdown ----

  // Fetches prompts and resources of every connected server in the background (phase B); returns
  // at once. Each finished list replaces that server's earlier entries and, with a surface sink
  // set, is announced to it as an MCPSurfaceReady event.
  void StartPhaseB(const base::Context& ctx);
  // The sink told of every later change to the servers (an MCPSurfaceReady event): a server
  // that connects or is recorded as failed, and the prompts and resources its connection lists.
  // Without it a connect that ends in the background goes unseen until someone asks again.
  // Null silences them.
  void SetSurfaceSink(std::shared_ptr<event::Sink> sink);
  // Cancels deferred spawns and waits for them, closes every client's transport, then waits for
  // background writes. A second call returns at once.
  void Close();

  std::vector<Prompt> Prompts() const;
  std::vector<Resource> Resources() const;
  std::vector<std::string> ServerNames() const;
  base::Result<std::string> ReadResource(const base::Context& ctx, std::string_view server,
                                         std::string_view uri);

  // Runs fn on a task of its own, counted so that Close waits for it.
  void queueBackgroundWrite(std::function<void()> fn);
  void fetchPrompts(const base::Context& ctx, const std::shared_ptr<Client>& c,
                    const std::shared_ptr<event::Sink>& sink);
  void fetchResources(const base::Context& ctx, const std::shared_ptr<Client>& c,
                      const std::shared_ptr<event::Sink>& sink);

  // ---- Single servers ----

  bool HasClient(std::string_view name) const { return has(name); }
  bool has(std::string_view name) const;
  std::shared_ptr<Client> client(std::string_view name) const;
  bool HasClientForSpec(const Spec& spec) const;
  base::Result<ToolPtrs> ToolsFor(const base::Context& ctx, std::string_view name);
  base::Result<ToolPtrs> ToolsForSpec(const base::Context& ctx, const Spec& spec);

  base::Result<ToolPtrs> Add(const base::Context& ctx, const Spec& spec);
  base::Result<ToolPtrs> AddWithLifecycle(const base::Context& life, const base::Context& call,
                                          const Spec& spec);
  base::Result<ToolPtrs> EnsureConnected(const base::Context& ctx, const Spec& spec);
  base::Result<ToolPtrs> EnsureConnectedWithLifecycle(const base::Context& life,
                                                      const base::Context& call,
                                                      uint64_t generation, const Spec& spec);
  // Connects spec once to prove it works (Authorized unless it needs launch approval, process
  // mode "host" when unset), saves its schema cache (unless the host skips persistence) and
  // reports the outcome; every failure also comes back as the error. Defined in
  // install_result.cpp.
  std::pair<MCPInstallResult, base::Error> InstallAndConnectWithLifecycle(const base::Context& life,
                                                                          const base::Context& call,
                                                                          Spec spec);
  std::pair<MCPInstallResult, base::Error> InstallAndConnect(const base::Context& ctx,
                                                             const Spec& spec);
  // Connects on a task of the host under a registration that Remove and Close cancel. The
  // channel has room for the one result, so it is delivered whether or not anyone reads it.
  base::ChanPtr<ConnectionResult> EnsureConnectedInBackground(const base::Context& ctx,
                                                              const Spec& spec);
  // Disconnects name and cancels its deferred spawns: the tool-name prefix of the server and
  // true when a client or a pending deferred spawn was there, else "" and false. (A background
  // connection drops its registration when it ends, so only pending ones count.)
  std::pair<std::string, bool> Remove(std::string_view name);

  std::vector<ServerStatus> Servers() const;
  std::vector<Failure> Failures() const;
  // Servers with a connection attempt in progress, each once, in byte order.
  std::vector<std::string> ConnectingServers() const;

  void RecordFailure(const base::Error& err, const Spec& spec);
  void RecordLaunchApprovalRequired(const Spec& spec);
  void ClearFailure(std::string_view name);

  // ---- Deferred spawns and attempts (shared with lazy start) ----

  // Registers the cancel function of a deferred spawn of name and returns the name's generation;
  // on a closed host calls cancel at once and returns 0. id, when given, receives a handle for
  // dropDeferredCancel.
  uint64_t registerDeferredCancel(std::string_view name, base::CancelFunc cancel,
                                  uint64_t* id = nullptr);
  // Forgets the cancel function of a spawn that has ended (it would only be called in vain).
  void dropDeferredCancel(std::string_view name, uint64_t id);
  bool beginDeferredSpawn();
  void endDeferredSpawn();
  bool deferredGenerationCurrent(std::string_view name, uint64_t generation) const;
  std::pair<std::shared_ptr<spawnAttempt>, bool> beginSpawn(const std::string& key,
                                                            std::string_view server);
  void endSpawn(const std::string& key, const ToolPtrs& tools, const base::Error& err);

  base::Result<ToolPtrs> addWithLifecycle(const base::Context& life, const base::Context& call,
                                          uint64_t generation, const Spec& spec);
  base::Result<ToolPtrs> addConnectedWithLifecycle(const base::Context& life,
                                                   const base::Context& call, uint64_t generation,
                                                   const Spec& spec);

 private:
  friend base::Result<StartResult> Start(const base::Context&, const std::vector<Spec>&,
                                         StartPolicy);

  // A wait counter.
  class waitCounter {
   public:
    void add();
    void done();
    void wait();

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    int n_ = 0;
  };

  // Runs fn on a thread the host owns; finished threads are joined as new ones start.
  void spawnTask(std::function<void()> fn);
  void joinTasks();
  // Queues the start-up time of that server, and its schema cache when tools were listed.
  void persistStartup(const Spec& spec, base::Duration elapsed, const std::shared_ptr<Client>& c,
                      const ToolPtrs* tools);
  bool hasLocked(std::string_view name) const;
  std::shared_ptr<Client> clientLocked(std::string_view name) const;
  bool isClosed() const;
  void recordFailureLocked(const base::Error& err, const Spec& spec);
  void clearFailureLocked(std::string_view name);
  void startFetches(const base::Context& ctx, const std::shared_ptr<Client>& c);
  std::shared_ptr<event::Sink> surfaceSink() const;

  struct deferredCancel {
    uint64_t id;
    base::CancelFunc cancel;
  };
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };

  const HostOptions options_;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<Client>> clients_;
  std::vector<Prompt> prompts_;
  std::vector<Resource> resources_;
  std::vector<Failure> failures_;
  bool closed_ = false;
  std::map<std::string, std::vector<deferredCancel>, std::less<>> deferredCancels_;
  std::map<std::string, uint64_t, std::less<>> deferredGenerations_;
  uint64_t nextCancelID_ = 0;
  waitCounter deferredWG_;

  mutable std::mutex spawningMu_;
  std::map<std::string, std::shared_ptr<spawnAttempt>, std::less<>> spawning_;

  waitCounter bgWrites_;

  mutable std::mutex sinkMu_;
  std::shared_ptr<event::Sink> surfaceSink_;

  std::mutex tasksMu_;
  std::list<task> tasks_;
};

}  // namespace kestovan::mcp
