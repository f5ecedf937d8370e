// The workbench runtime: the long-lived process that serves the agent sessions of one workspace
// to remote clients over a Unix-domain socket. All its state is one `Server`: its options, its
// locks, the live sessions and subscriptions, the open line connections with their generations,
// the active client's attachment, the content objects, the provider broker, the mutation ledger
// and the session registry.
//
// Lock order: connectionMu before mu; requestMu before profileMu, before registryMu, before mu.
// mu is held only for short reads and updates of the tables and of session and subscription
// fields: never while a controller is built, called or closed, a lease is taken or released, a
// file is written, a frame is sent or a connection is closed. The broker has its own lock and is
// never called with mu held.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/binding.h"
#include "event/event.h"
#include "remote/broker/host.h"
#include "remote/protocol/buildid.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/router.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/controller.h"
#include "rpcwire/conn.h"
#include "unixsock/startlock.h"
#include "unixsock/unixsock.h"

namespace kestovan::remote::workbench::runtime {

namespace protocol = remote::protocol;

struct Options {
  std::string Workspace;              // root folder served; trimmed, it names the workspace ID
  std::string Version;                // product version of the build identity; blank: "dev"
  std::string SourceRevision;         // source revision of the build identity; may be empty
  ControllerBuilder BuildController;  // unset: the runtime assembles controllers itself
  std::string SessionDir;             // transcripts' folder; empty: the default
  std::string RegistryPath;           // the sessions registry file; empty: the default
  // Receives the runtime's log lines "Remote Workbench <label>: <error>"; unset: none.
  std::function<void(std::string_view line)> Logger;
  base::Clock* Clock = nullptr;  // tests: a fake clock (null: the real clock)
};

class Server;

// The event sink a session's controller is built with: the server and the session's ID.
class sessionSink final : public event::Sink {
 public:
  sessionSink(std::weak_ptr<Server> server, protocol::SessionID id)
      : server_(std::move(server)), id_(std::move(id)) {}
  void Emit(event::Event e) override;

 private:
  std::weak_ptr<Server> server_;
  protocol::SessionID id_;
};

// One live agent session; every field under Server::mu.
struct session {
  protocol::SessionID id;
  SessionControllerPtr ctrl;
  std::shared_ptr<control::SessionLeaseKeeper> leases;  // made on first use
  std::string model;
  std::string effort;
  protocol::CollaborationMode collaboration;
  protocol::TokenMode tokenMode;
  protocol::ToolApprovalMode toolApproval;
  protocol::TopicID topicID;
  std::string title;
  protocol::RuntimeEpoch runtimeEpoch;
  int64_t createdAt = 0;  // milliseconds since the Unix epoch
  int64_t updatedAt = 0;
  protocol::TurnID currentTurn;                       // empty: none running
  std::optional<protocol::OperationState> currentOp;  // the operation in progress
  std::function<void()> operationStop;                // stops it; may be empty
  protocol::SessionOutcome lastOutcome;
  std::string lastError;
  std::optional<protocol::PendingPrompt> pendingPrompt;
  std::deque<std::string> liveEvents;  // wire-form events of the current turn, newest 256
  uint64_t turnStarts = 0;             // turn-start events seen, for a submit that starts none
  std::shared_ptr<sessionSink> sink;

  // Takes the lease of path (blank: releases it); the keeper is made on first use.
  base::Error rebindSessionLease(std::string_view path);
};
using sessionPtr = std::shared_ptr<session>;

// One client's event stream of one session; every field under Server::mu.
struct subscription {
  protocol::SubscriptionID id;
  uint64_t gen = 0;
  std::shared_ptr<rpcwire::Conn> conn;
  protocol::SessionID sessionID;
  uint64_t seq = 0;     // number of the last event given; the first is 1
  bool active = false;  // false until the subscribe answer was written
  std::vector<protocol::SessionEvent> pending;
};
using subscriptionPtr = std::shared_ptr<subscription>;

// One per connection: resolved once, as committed (the connection became the active one) or not.
class connectionGate {
 public:
  connectionGate() : ready_(std::make_shared<broker::ReadySignal>()) {}
  // Records the outcome and raises ready the first time; later calls change nothing.
  void resolve(bool committed);
  // Success once resolved as committed; STALE_CONNECTION once resolved otherwise; the context's
  // error when ctx ends first.
  base::Error wait(const base::Context& ctx) const;
  std::shared_ptr<const broker::ReadySignal> ready() const { return ready_; }

 private:
  std::shared_ptr<broker::ReadySignal> ready_;
  std::once_flag once_;
  std::atomic<bool> committed_{false};
};

struct contentObject {
  std::string data;
  std::string sha256;  // 64 lower-case hex digits
  base::Time createdAt;
};

struct registryRecord;  // registry.h
class mutationLedger;   // ledger.h

inline constexpr size_t kMaxLiveEvents = 256;
inline constexpr size_t kMaxContentObjects = 64;

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Empty tables, a new broker host, an empty ledger, the host epoch, the workspace ID and the
  // build identity. Never fails and does not check the workspace.
  static std::shared_ptr<Server> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // ---- state and shared session operations (state.cpp) ----------------------------------------
  const Options& options() const { return opts; }
  base::Clock& clock() const { return opts.Clock ? *opts.Clock : base::RealClock(); }
  int64_t nowMillis() const;
  // "Remote Workbench <label>: <error>" to the logger, when there is one.
  void logf(std::string_view label, const base::Error& err) const;
  // STALE_HOST_EPOCH unless expected is the host epoch.
  base::Error checkHost(std::string_view expected) const;
  // checkHost, then WORKSPACE_NOT_FOUND unless workspace is ours.
  base::Error checkHostWorkspace(std::string_view expected_host, std::string_view workspace) const;
  // checkHostWorkspace, the live session (SESSION_NOT_FOUND), then STALE_RUNTIME_EPOCH when a
  // non-empty expected epoch differs.
  base::Result<sessionPtr> sessionForQuery(std::string_view expected_host,
                                           const protocol::RuntimeTarget& target,
                                           std::string_view expected_epoch);
  // Close the controller, then release the lease (outside mu).
  static void closeRuntimeSession(const sessionPtr& s);
  // The caller holds mu.
  static bool sessionHasActiveWorkLocked(const sessionPtr& s);
  // The open prompts the sink records: "approval" (the four decisions; a blank subject: the
  // tool's name) and "ask".
  static protocol::PendingPrompt approvalPendingPrompt(const event::Approval& a);
  static protocol::PendingPrompt askPendingPrompt(const protocol::PromptID& id,
                                                  std::vector<protocol::AskQuestion> questions);
  static std::vector<protocol::AskQuestion> askQuestions(const event::Ask& ask);

  // ---- session registry (registry.cpp) ---------------------------------------------------------
  // The registry file: the trimmed RegistryPath option, else "sessions.json" beside the socket;
  // empty (the registry and profile transactions are off) when both are blank.
  std::string sessionRegistryPath() const;
  // The transcripts' folder: the trimmed SessionDir option, else the configuration's.
  std::string sessionDir() const;
  // Reads the registry once (until a read succeeds, every write is skipped), then restores every
  // dormant record without a live session; a record that fails stays dormant for the next call.
  base::Error ensureSessionsRestored(const base::Context& ctx);
  // A live session for rec with a fresh controller bound to its transcript (not registered).
  base::Result<sessionPtr> restoreSessionRecord(const base::Context& ctx,
                                                const registryRecord& rec);
  base::Error validateSessionRecord(const registryRecord& rec) const;
  // Writes the dormant records and every live session; nothing before a successful read. A live
  // session whose transcript is outside the session folder fails the write, file untouched.
  base::Error persistSessionRegistry();

  // ---- mutation ledger (ledger.cpp) -----------------------------------------------------------
  // A mutation request through the ledger (the caller holds requestMu): the stored outcome of a
  // repeat, else run's, recorded. The ledger runs on the server's clock.
  base::Result<std::any> runMutation(std::string_view method, const std::any& params,
                                     const std::function<base::Result<std::any>()>& run);

  // ---- session operations (operations.cpp) ----------------------------------------------------
  // "session/rewind", "session/fork", "session/summarize", "operation/cancel".
  base::Result<protocol::SessionRewindResult> rewindSession(const protocol::SessionRewindParams& p);
  base::Result<protocol::SessionForkResult> forkSession(const base::Context& ctx,
                                                        const protocol::SessionForkParams& p);
  base::Result<protocol::OperationStartedResult> summarizeSession(
      const protocol::SessionSummarizeParams& p);
  base::Result<protocol::OperationCancelResult> cancelOperation(
      const protocol::OperationCancelParams& p);
  // Ends the session's operation when it is still op: stop, clear, save the registry in the
  // background, tell the subscribers.
  void finishOperation(const protocol::SessionID& id, const protocol::OperationID& op);
  // "session/resync_required" (reason "state_changed") to every active subscriber of the session.
  void notifyStateChanged(const protocol::SessionID& id);
  // Saves the registry on a background task under requestMu; a failure is logged under label.
  void persistRegistryInBackground(std::string_view label);
  // The owner of the tasks that outlive a request (made on first use).
  std::shared_ptr<class operationTasks> backgroundTasks();
  std::shared_ptr<class operationTasks> opTasks;  // under mu
  bool registryWriteQueued = false;               // under mu: a background write waits

  // ---- goals and profile transactions (goals.cpp) ---------------------------------------------
  // "session/goal/set", "session/goal/resume", "session/goal/clear".
  base::Result<protocol::SessionGoalSetResult> setGoal(const protocol::SessionGoalSetParams& p);
  base::Result<protocol::SessionGoalResumeResult> resumeGoal(
      const protocol::SessionGoalResumeParams& p);
  base::Result<protocol::SessionGoalClearResult> clearGoal(
      const protocol::SessionGoalClearParams& p);
  // The journal of a goal-carrying profile change (goals.h); null when the registry is off.
  base::Result<std::shared_ptr<struct profileGoalTransaction>> beginProfileGoalTransaction(
      std::string_view session_path);
  base::Error commitProfileGoalTransaction(
      const std::shared_ptr<struct profileGoalTransaction>& tx);
  base::Error rollbackProfileGoalTransaction(
      const std::shared_ptr<struct profileGoalTransaction>& tx);
  // Settles a journal left behind: rolls a prepared one back, removes a committed one.
  base::Error recoverProfileTransaction();
  // The registry path followed by ".profile-transaction.json"; empty when the registry is off.
  std::string profileTransactionJournalPath();

  // ---- workspace changes and git views (changes.cpp) ------------------------------------------
  // The files the session's checkpoints and the git working tree name, a page of them.
  base::Result<protocol::WorkspaceChangesResult> workspaceChanges(
      const base::Context& ctx, const protocol::RuntimeQuery& query, const protocol::Cursor& cursor,
      int64_t limit);
  // The diff of one changed file: git's, else the session's checkpoint's, else empty.
  base::Result<protocol::WorkspaceChangeDetailResult> workspaceChangeDetail(
      const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view path);
  // The newest 100 commits (of path, when given).
  base::Result<protocol::GitHistoryResult> gitHistory(const base::Context& ctx,
                                                      const protocol::RuntimeQuery& query,
                                                      std::string_view path);
  // With a path: the commit's patch of it; without: a page of the commit's files.
  base::Result<protocol::GitCommitDetailResult> gitCommitDetail(
      const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view hash,
      std::string_view path, const protocol::Cursor& cursor, int64_t limit);

  // ---- history pages, catalogues and composer (history.cpp) -----------------------------------
  // "composer/slashArgs": the completions of a slash-command line for the session of query (the
  // error of sessionForQuery otherwise); no items and from 0 for a controller without runtime
  // capabilities. Waits at most 10 s for the broker's catalogue (none: no models or providers).
  base::Result<protocol::ComposerSlashArgsResult> composerSlashArgs(
      const base::Context& ctx, const protocol::RuntimeQuery& query, std::string_view input);

  // ---- workspace and session catalogues (catalog.cpp) -----------------------------------------
  // "workspace/list", "catalog/workspace", "session/list", "catalog/session".
  base::Result<protocol::WorkspaceListResult> workspaceList(const protocol::WorkspaceListParams& p);
  base::Result<protocol::WorkspaceCatalogResult> workspaceCatalog(
      const base::Context& ctx, const protocol::WorkspaceCatalogParams& p);
  base::Result<protocol::SessionListResult> list(const base::Context& ctx,
                                                 const protocol::SessionListParams& p);
  base::Result<protocol::SessionCatalogResult> sessionCatalog(
      const base::Context& ctx, const protocol::SessionCatalogParams& p);
  // The list entry of a live session; the caller holds mu.
  protocol::SessionSummary summaryLocked(const session& s) const;
  // A model reference cut at its first "/" into provider and model; without one, the whole
  // reference is both.
  static std::pair<std::string, std::string> splitModelRef(std::string_view ref);

  // ---- session creation, close and rotation (sessions.cpp) ------------------------------------
  // "session/create", "session/close", "session/new", "session/clear".
  base::Result<protocol::SessionCreateResult> create(const base::Context& ctx,
                                                     const protocol::SessionCreateParams& p);
  base::Result<protocol::SessionCloseResult> closeSession(const protocol::SessionCloseParams& p);
  base::Result<protocol::SessionNewResult> newSession(const protocol::SessionNewParams& p);
  base::Result<protocol::SessionClearResult> clearSession(const protocol::SessionClearParams& p);
  // The BuildController option when set, else runtime assembly with the broker as the models'
  // source; ctx is what the controller keeps for what it starts (the server's, not a request's).
  base::Result<SessionControllerPtr> buildController(const base::Context& ctx,
                                                     std::string_view model,
                                                     const std::optional<std::string>& effort,
                                                     std::shared_ptr<event::Sink> sink,
                                                     std::string_view token_mode);
  // A fresh runtime epoch and empty activity fields after a new or cleared transcript; the new
  // epoch.
  protocol::RuntimeEpoch commitSessionRotation(const sessionPtr& s);

  // ---- turn operations (turns.cpp) -------------------------------------------------------------
  // "session/submit", "turn/steer", "turn/cancel", "prompt/approve", "prompt/answer",
  // "shell/run", "session/compact".
  base::Result<protocol::SessionSubmitResult> submit(const protocol::SessionSubmitParams& p);
  base::Result<protocol::TurnSteerResult> steer(const protocol::TurnSteerParams& p);
  base::Result<protocol::TurnCancelResult> cancel(const protocol::TurnCancelParams& p);
  base::Result<protocol::PromptResolvedResult> approve(const protocol::PromptApproveParams& p);
  base::Result<protocol::PromptResolvedResult> answer(const protocol::PromptAnswerParams& p);
  base::Result<protocol::OperationStartedResult> shellRun(const protocol::ShellRunParams& p);
  base::Result<protocol::OperationStartedResult> compact(const base::Context& ctx,
                                                         const protocol::SessionCompactParams& p);

  // ---- subscriptions and the live relay (relay.cpp; the sink's Emit in state.cpp) -------------
  // "session/subscribe" (the subscription turns active once its answer was written) and
  // "session/unsubscribe".
  base::Result<protocol::HandlerResponse> subscribe(uint64_t gen,
                                                    const protocol::SessionSubscribeParams& p);
  base::Result<protocol::SessionUnsubscribeResult> unsubscribe(
      uint64_t gen, const protocol::SessionUnsubscribeParams& p);
  // The after-write step of a subscribe answer (write_err: it was not written). When the answer
  // went out and sub is still the one stored under id: marks it active, sends the events held
  // back meanwhile in order and has the controller report its open prompts again. Otherwise
  // whatever is stored under id is removed and nothing is sent.
  void activateSubscription(const protocol::SubscriptionID& id, const subscriptionPtr& sub,
                            const base::Error& write_err);
  // One "session/event" notification on conn; an event that cannot be encoded is logged.
  void sendSessionEvent(const std::shared_ptr<rpcwire::Conn>& conn,
                        const protocol::SessionEvent& ev) const;

  // ---- read models (readmodels.cpp) ------------------------------------------------------------
  // The snapshot a subscription starts from; the caller holds mu (externalized values are kept
  // as content objects).
  protocol::SessionSnapshot snapshotLocked(session& s, int64_t page_turns);
  // "session/history", "session/content", "session/context", "session/balance", "job/list",
  // "job/cancel".
  base::Result<protocol::HistoryPage> history(const protocol::SessionHistoryParams& p);
  base::Result<protocol::SessionContentResult> sessionContent(
      const protocol::SessionContentParams& p);
  base::Result<protocol::SessionContextResult> sessionContext(
      const protocol::SessionContextParams& p);
  base::Result<protocol::SessionBalanceResult> sessionBalance(
      const base::Context& ctx, const protocol::SessionBalanceParams& p);
  base::Result<protocol::JobListResult> jobList(const protocol::JobListParams& p);
  base::Result<protocol::JobCancelResult> jobCancel(const protocol::JobCancelParams& p);

  // ---- Profile change (profile.cpp)
  base::Result<protocol::SessionProfileSetResult> setProfile(
      const base::Context& ctx, const protocol::SessionProfileSetParams& p);

  // ---- File views (files.cpp)
  base::Result<protocol::FileListResult> fileList(const protocol::FileListParams& p);
  base::Result<protocol::FileSearchResult> fileSearch(const protocol::FileSearchParams& p);
  base::Result<protocol::FilePreviewResult> filePreview(const protocol::FilePreviewParams& p);
  // The largest transcript mirrored (and content object kept) and the largest content chunk.
  static constexpr size_t kMaxContentBytes = 8u << 20;
  static constexpr size_t kContentChunkBytes = 256u << 10;
  // The externalized entry of a snapshot's transcript mirror, the transcript's bytes stored as a
  // new content object; none without a transcript path, on a read error, for an empty file or
  // one above kMaxContentBytes. The caller holds mu.
  std::optional<protocol::ExternalizedField> sessionMirrorArtifactLocked(session& s);
  // Keeps data as a new content object, removing the oldest one when the table would hold more
  // than kMaxContentObjects; the new reference. The caller holds mu.
  protocol::ContentRef storeContentLocked(std::string data, std::string sha256);
  // The context figures and the running background jobs a controller reports (zeros and none
  // for the abilities it lacks).
  static protocol::ContextView sessionContextView(const SessionControllerPtr& c);
  static std::vector<protocol::JobView> sessionJobViews(const SessionControllerPtr& c);
  std::deque<protocol::ContentRef> contentOrder;  // under mu: the refs of contents, oldest first

  // ---- handler table (handlers.cpp) ------------------------------------------------------------
  // The complete handler set of the connection of generation gen (handlers.h).
  protocol::HandlerSet handlers(uint64_t gen, std::shared_ptr<unixsock::Socket> conn,
                                std::shared_ptr<connectionGate> gate);
  // The session operations the table routes to; null: each of them answers
  // CAPABILITY_UNAVAILABLE. Set before serving.
  std::shared_ptr<class Operations> operations;

  // ---- listening, connections and their end (server.cpp) --------------------------------------
  // "<home>/.kestovan/wb/<16 hex digits of the trimmed workspace's digest>/r.sock".
  static std::string SocketPath(std::string_view home, std::string_view workspace);
  // Takes the start lock, listens at socket_path and serves until the listener closes or ctx
  // ends; every way out after the lock removes the socket file and the lock folder.
  base::Error ListenAndServe(const base::Context& ctx, std::string_view socket_path);
  // Closes the active connection and the listener, saves and closes every session, then ends the
  // background tasks and waits for them (but the caller's, when it is one).
  void Close();
  bool Attached() const;
  // The start lock: the folder lock_path, taken over from a dead runtime (see server.cpp).
  base::Result<unixsock::StartLock> acquireRuntimeLock(const base::Context& ctx,
                                                       std::string_view socket_path,
                                                       std::string_view lock_path);
  // Serves one accepted connection until it ends, then tears it down.
  void serveConn(const base::Context& ctx, std::shared_ptr<unixsock::Socket> conn);
  // A rotated session that could not take its new transcript's lease: unregistered, closed,
  // logged as "<label> session lease", the registry saved.
  void retireSessionAfterLeaseFailure(const sessionPtr& s, std::string_view label,
                                      const base::Error& err);
  // "remote/initialize", "remote/ping", "remote/detach", "host/capabilities".
  base::Result<protocol::HandlerResponse> initialize(uint64_t gen,
                                                     std::shared_ptr<unixsock::Socket> conn,
                                                     std::shared_ptr<connectionGate> gate,
                                                     const protocol::InitializeParams& p);
  void commitConnection(uint64_t gen, const std::shared_ptr<unixsock::Socket>& conn,
                        const std::shared_ptr<connectionGate>& gate);
  base::Result<protocol::PingResult> ping(uint64_t gen, std::string_view lease_id) const;
  base::Result<protocol::HandlerResponse> detach(uint64_t gen,
                                                 std::shared_ptr<unixsock::Socket> conn,
                                                 std::string_view lease_id);
  base::Result<protocol::HostCapabilitiesResult> capabilities(std::string_view expected_host) const;
  // "lease_" and the local time of day gen nanoseconds after the Unix epoch (HHMMSS.nnnnnnnnn).
  static std::string leaseID(uint64_t gen);
  // Stops the runtime once it has been unattached 5 minutes with nothing busy.
  void graceLoop(const base::Context& ctx);
  // Whether a live session has an operation in progress or a running controller (the
  // controllers are asked after mu was released).
  bool hasBusy() const;
  // Once: refuses admissions and later requests, saves the registry, empties the tables, stops
  // the running compactions and summaries and closes every session.
  void snapshotAndClose();
  void tearDownConnection(uint64_t gen, const std::shared_ptr<connectionGate>& gate);

  // Timings of the start lock, the idle stop and the connections; tests shorten them.
  struct serverTimings {
    std::chrono::milliseconds lockDeadline{5000};
    std::chrono::milliseconds lockPoll{100};
    std::chrono::milliseconds lockStale{30000};
    std::chrono::milliseconds lockProbe{150};
    std::chrono::milliseconds idleTick{15000};
    std::chrono::milliseconds idleAfter{300000};
    std::chrono::milliseconds frameWrite{30000};
  } timings;
  std::map<uint64_t, std::shared_ptr<unixsock::Socket>> netConns;  // open connections; under mu
  bool stopping = false;  // under mu: serving has ended, a connection handed over now is closed
  // How far the shutdown has come (under mu). From `begun` (the start of snapshotAndClose) no
  // connection is admitted and a request that gets requestMu answers STALE_CONNECTION; the
  // request in progress then still finishes, its registry write included. From `sessionsClosed`
  // the tables are empty and the registry the shutdown wrote lists every session that was live:
  // a later write would replace it with the empty table, so persistSessionRegistry fails and the
  // background writer skips.
  enum class shutdownStage { serving, begun, sessionsClosed };
  shutdownStage shutdownState = shutdownStage::serving;
  // The ticks the idle check has set its timer for: it counts up once the check of the last tick
  // is done and the next one's timer runs, so a test on the fake clock knows when to advance.
  std::atomic<uint64_t> idleTicks{0};
  // One task per accepted connection, joined (never detached): the finished ones as the next
  // connection is accepted, all of them before ListenAndServe returns.
  struct connTask {
    std::thread thread;
    bool done = false;  // under connTasksMu
  };
  std::mutex connTasksMu;
  std::list<connTask> connTasks;

  // ---- the state (Server fields, as named by the runtime's design) ----------------------------
  Options opts;
  std::binary_semaphore requestMu{1};  // passes to an after-write step: not a mutex
  std::mutex connectionMu;
  mutable std::mutex mu;
  std::map<protocol::SessionID, sessionPtr> sessions;
  std::map<protocol::SubscriptionID, subscriptionPtr> subs;
  std::map<uint64_t, std::shared_ptr<rpcwire::Conn>> wires;
  uint64_t nextGen = 0;
  uint64_t gen = 0;
  bool attached = false;
  base::Time lastDetach{};
  std::shared_ptr<unixsock::Socket> activeConn;
  std::set<uint64_t> explicitGen;
  std::string hostEpoch;    // "host_" + 24 hex digits
  std::string workspaceID;  // "workspace_" + 16 hex digits of the workspace's digest
  protocol::BuildID buildID;
  std::shared_ptr<broker::Host> broker;
  std::map<protocol::ContentRef, contentObject> contents;
  std::shared_ptr<unixsock::Listener> ln;
  std::string socket;
  std::string lockPath;
  std::mutex registryMu;
  std::mutex profileMu;
  bool registryRead = false;
  std::vector<registryRecord> dormant;
  std::once_flag shutdownOnce;
  std::unique_ptr<mutationLedger> mutations;  // only under requestMu

 private:
  explicit Server(Options opts);
};

// Plan mode on exactly for "plan", then the tool-approval mode, each where the controller has it.
void applyControllerProfile(const SessionControllerPtr& c,
                            const protocol::CollaborationMode& collab,
                            const protocol::ToolApprovalMode& tools);
// Whether a built controller is missing (null, or an adapter around nothing).
bool nilSessionController(const SessionControllerPtr& c);

// n bytes of the system's secure random source as 2n lower-case hex digits.
std::string randomHex(size_t n);
// A non-negative decimal number written with digits only (no sign, no blanks); none when the
// text is empty, holds anything else or does not fit 64 bits. Cursors and checkpoint ids.
std::optional<int64_t> decimalDigits(std::string_view text);

}  // namespace kestovan::remote::workbench::runtime
