// The messaging-bot gateway: settings, adapter bindings, the turn queue, the per-chat sessions and
// the gateway-wide bookkeeping (adapter health, remembered outbound messages, pending reactions).
//
//   auto gw = bot::NewGatewayWithAdapterBindings(cfg, bindings, logger);
//   if (auto err = gw->Start(ctx)) ...;   // adapters, control endpoint, one dispatch task each
//   ...
//   gw->Stop();                           // sessions closed, adapters stopped, tasks joined
//
// Lock order: the SessionManager lock, then mu, then a controller's own lock; lifecycleMu is never
// held with mu. No adapter call, runtime assembly, session load or lease operation runs under mu.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "bot/controller.h"
#include "bot/index.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "event/event.h"

namespace kestovan::boot {
struct Options;
}  // namespace kestovan::boot

namespace kestovan::bot {

struct SessionMapping {
  std::string RemoteID;
  std::string SessionID;
  std::string SessionSource;
  std::string ChatType;
  std::string UserID;
  std::string ThreadID;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string UpdatedAt;
};

// Overrides of a platform, a connection or a route; empty fields override nothing.
struct ChannelConfig {
  std::string Model;
  std::string ToolApprovalMode;
  std::string WorkspaceRoot;
  std::vector<SessionMapping> SessionMappings;
};

struct RouteConfig {
  std::string ConnectionID;
  bot::Platform Platform;
  bot::ChatType ChatType;
  std::string ChatID;
  std::string UserID;
  std::string ThreadID;
  ChannelConfig Channel;
};

struct AccessConfig {
  bool Enabled = false;
  bool AllowAll = false;
  bool PairingEnabled = false;
  std::vector<std::string> Users;
  std::vector<std::string> Groups;
  std::vector<std::string> Approvers;
  std::vector<std::string> Admins;
};

struct AllowlistConfig {
  bool Enabled = false;
  bool AllowAll = false;
  std::map<Platform, std::vector<std::string>> Users;
  std::map<Platform, std::vector<std::string>> Approvers;
  std::map<Platform, std::vector<std::string>> Admins;
  std::map<Platform, std::vector<std::string>> Groups;
};

// The desktop program's side of the gateway (desktop tab commands).
class DesktopBridge;

struct GatewayConfig {
  std::string Model;
  std::string ToolApprovalMode;
  int MaxSteps = 0;
  std::string QueueMode;
  int QueueCap = 0;
  std::string QueueDrop;
  bool PairingEnabled = false;
  base::Duration PairingTTL{0};
  int PairingMaxPending = 0;
  bool IgnoreSelfMessages = false;
  std::map<Platform, std::vector<std::string>> SelfUserIDs;
  bool ControlEnabled = false;
  std::string ControlAddr;
  std::string ControlToken;
  base::Duration ApprovalTimeout{0};
  std::string WorkspaceRoot;
  std::map<Platform, ChannelConfig> Channels;
  std::map<std::string, ChannelConfig> ConnectionChannels;
  std::vector<RouteConfig> Routes;
  std::map<std::string, AccessConfig> ConnectionAccess;
  AllowlistConfig Allowlist;
  std::map<Platform, bool> Enabled;
  base::Duration Debounce{0};
  std::function<void(const InboundMessage&)> OnInbound;
  std::function<base::Error(const InboundMessage&, std::string_view session_id)> OnSessionReady;
  std::function<base::Error(const InboundMessage&, std::string_view mode)> OnToolApprovalModeChange;
  std::shared_ptr<DesktopBridge> Desktop;
  // Asked when a sender is refused: new settings when the configuration changed since they were
  // read (the callback tells), else nothing. Only their access part (ConnectionAccess, Allowlist,
  // the pairing settings) is taken over.
  std::function<std::optional<GatewayConfig>()> ReloadAccess;
};

// The access-relevant part of the settings and the sets built from it. Never changed once built:
// a reload swaps in a whole new one, and every decision reads one snapshot.
struct accessSettings {
  std::map<std::string, AccessConfig> connectionAccess;
  AllowlistConfig legacy;
  // Per known platform: its users, approvers and admins (trimmed; empty unless the legacy
  // allowlist is enabled), and its group IDs as they stand.
  std::map<Platform, std::set<std::string>> allowlist;
  std::map<Platform, std::set<std::string>> groupAllowlist;
  bool pairingEnabled = false;
  base::Duration pairingTTL{0};  // with the defaults applied
  int pairingMaxPending = 0;
};
std::shared_ptr<const accessSettings> buildAccessSettings(const GatewayConfig& cfg);

struct AdapterHealthSnapshot {
  std::string ID;
  bot::Platform Platform;
  std::string Domain;
  std::string Name;
  std::string Status;
  base::Time StartedAt{};
  base::Time LastMessageAt{};
  base::Time LastSendAt{};
  base::Time LastErrorAt{};
  std::string LastError;
  int64_t Messages = 0;
  int64_t Sends = 0;
  int64_t SendErrors = 0;
  bool Closed = false;
};
base::Json ToJson(const AdapterHealthSnapshot& h);

// One chat's project or session switch (memory only).
struct sessionRuntimeOverride {
  ChannelConfig channel;
  std::string sessionPath;
  std::string label;
};

// The session profile a chat's controller is built for.
struct sessionProfile {
  std::string model;
  std::string workspaceRoot;
  std::string toolApprovalMode;
  std::string sessionPath;
};

class BotGateway;

// Who may use the bot, and the pairing offer to those who may not yet. The gateway's own access
// control (checkAllowlist, offerPairing) is the default; inbound handling tests give others.
class accessPolicy {
 public:
  virtual ~accessPolicy() = default;
  virtual bool checkAllowlist(BotGateway& gw, const InboundMessage& msg) = 0;
  // Whether a pairing reply was sent.
  virtual bool offerPairing(BotGateway& gw, const base::Context& ctx, const AdapterBinding& binding,
                            const InboundMessage& msg) = 0;
};

// The chat commands ("/stop", "/new", ...). The gateway's own interpreter (handleSlashCommand) is
// the default; inbound handling tests give others.
class chatCommands {
 public:
  virtual ~chatCommands() = default;
  virtual void handleSlashCommand(BotGateway& gw, const base::Context& ctx,
                                  const AdapterBinding& binding, const std::string& session_key,
                                  const InboundMessage& msg) = 0;
};

// One exchange of the local control endpoint as its handlers see it (control.cpp).
struct controlRequest;
struct controlResponse;
// The running control endpoint (control.cpp).
struct controlHTTPServer;

// Counts running tasks and waits until none runs. Go starts a task on a thread the group owns
// (joined once it has finished, at the latest by the destructor); Add and Done count work that
// runs elsewhere.
class waitGroup {
 public:
  waitGroup() = default;
  ~waitGroup();
  waitGroup(const waitGroup&) = delete;
  waitGroup& operator=(const waitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  void Wait();
  // Counts fn and runs it on a new thread; an exception escaping fn is logged and dropped.
  void Go(std::function<void()> fn);

 private:
  void reapLocked(std::vector<std::thread>& out);

  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
  uint64_t nextID_ = 0;
  std::map<uint64_t, std::thread> threads_;
  std::vector<uint64_t> finished_;
};

class BotGateway {
 public:
  BotGateway(GatewayConfig cfg, std::vector<AdapterBinding> bindings, Logger logger,
             base::Clock* clock);
  ~BotGateway();
  BotGateway(const BotGateway&) = delete;
  BotGateway& operator=(const BotGateway&) = delete;

  // ---- lifecycle, dispatch and adapter health (gateway.cpp) ----
  base::Error Start(const base::Context& ctx);
  void Stop();
  std::vector<base::Error> StartErrors();
  std::vector<AdapterHealthSnapshot> AdapterHealth();
  // The adapter bindings held; after Start, the adapters that started.
  size_t AdapterCount();

  void setAdapterConfigured(std::string_view id, std::string_view domain, const Platform& platform,
                            Adapter* adapter);
  void markAdapterDisabled(std::string_view id, std::string_view domain, const Platform& platform,
                           Adapter* adapter);
  void markAdapterStarted(std::string_view id, std::string_view domain, const Platform& platform,
                          Adapter* adapter);
  void markAdapterStartFailed(std::string_view id, std::string_view domain,
                              const Platform& platform, Adapter* adapter, const base::Error& err);
  void markAdapterMessage(std::string_view id, std::string_view domain, const Platform& platform,
                          Adapter* adapter);
  void markAdapterClosed(std::string_view id, std::string_view domain, const Platform& platform,
                         Adapter* adapter);
  void markAdapterSend(std::string_view id, std::string_view domain, const Platform& platform,
                       Adapter* adapter, const base::Error& err);

  // Start's steps from the adapters on (the lifecycle fields are set, startDone not yet closed).
  base::Error startAdapters(const base::Context& run_ctx);
  // One task per started binding: drains its Messages() into handleMessage until the run context
  // ends or the channel closes.
  void dispatchLoop(const base::Context& run_ctx, const AdapterBinding& binding);
  // The binding's health record (created when missing); under mu. name is the adapter's Name(),
  // read by the caller before taking mu.
  AdapterHealthSnapshot& ensureAdapterHealthLocked(std::string_view id, std::string_view domain,
                                                   const Platform& platform,
                                                   const std::optional<std::string>& name);

  void closeSessions();
  void closeSessionState(const std::shared_ptr<sessionState>& st);
  void unlinkAndCloseSessionState(const std::string& key, const std::shared_ptr<sessionState>& st);

  // ---- inbound handling and reply shortcuts (inbound.cpp) ----
  void handleMessage(const base::Context& ctx, const AdapterBinding& binding, InboundMessage msg);
  bool isSelfMessage(const InboundMessage& msg);
  void rememberOutboundMessage(const Platform& platform, std::string_view connection_id,
                               std::string_view domain, std::string_view chat_id,
                               std::string_view message_id);
  // Feeds the message into the key's running turn (TrySteer); false when that is not possible.
  bool steerActiveSession(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                          const std::string& key, const InboundMessage& msg);
  // What stops the key's running turn: the cancel action its turn stored, else the controller's
  // Cancel; empty without a state. Takes mu (no controller call).
  std::function<void()> activeCancelAction(const std::string& key);
  // The clean-up of the message's pending reaction; empty when none was added.
  ReactionCleanup addPendingReaction(const base::Context& ctx, const Platform& platform,
                                     Adapter* adapter, const InboundMessage& msg);
  void storeReactionCleanup(const std::string& key, ReactionCleanup cleanup);
  std::vector<ReactionCleanup> takeReactionCleanups(const std::string& key);
  void flushReactionCleanups(const std::string& key, const ReactionCleanup& extra);
  // The command line a short reply to the chat's current approval stands for.
  std::optional<std::string> normalizeApprovalShortcut(const std::string& key,
                                                       std::string_view text);
  bool pendingApprovalIsRecovery(const std::string& key, std::string_view approval_id);
  bool pendingRecoveryCanGrantTask(const std::string& key, std::string_view approval_id);
  std::string currentPendingApprovalID(const std::string& key);
  void forgetPendingApproval(const std::string& key, std::string_view approval_id);
  // "/answer <id> <reply>" for a reply to the chat's current question set.
  std::optional<std::string> normalizeAskShortcut(const std::string& key, std::string_view text);
  std::string currentPendingAskIDForReply(const std::string& key);
  // Runs runTurn on a task of its own, counted in turnWG; generation is the admission's.
  void startTurn(const base::Context& ctx, std::shared_ptr<Adapter> adapter, std::string key,
                 ReactionCleanup cleanup, InboundMessage msg, uint64_t generation);

  // ---- per-chat turns and session runtime (turns.cpp) ----
  // generation: the slot's generation the admission gave (QueueResult::Generation); 0 reads it
  // from the session manager when the turn starts.
  void runTurn(const base::Context& ctx, std::shared_ptr<Adapter> adapter, std::string key,
               ReactionCleanup cleanup, InboundMessage msg, uint64_t generation = 0);
  // One message's turn (runTurn without the release step); generation is the slot's the turn
  // holds.
  void runOneTurn(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                  const std::string& key, const InboundMessage& msg, uint64_t generation);
  std::shared_ptr<sessionState> getOrCreateSession(const base::Context& ctx, const std::string& key,
                                                   const InboundMessage& msg);
  std::string inputTextWithMedia(const base::Context& ctx, Adapter* adapter,
                                 const std::shared_ptr<sessionState>& st,
                                 const InboundMessage& msg);
  void rememberSessionReady(const std::shared_ptr<botController>& ctrl, const InboundMessage& msg);
  bool botSessionHasActiveWork(const std::shared_ptr<sessionState>& st);
  std::optional<sessionRuntimeOverride> sessionRuntimeOverrideForMessage(const InboundMessage& msg);

  // ---- outbound delivery (outbound.cpp) ----
  base::Error sendText(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                       std::string_view text, const InboundMessage& msg);
  std::pair<SendResult, base::Error> sendViaAdapter(const base::Context& ctx,
                                                    const AdapterBinding& binding,
                                                    OutboundMessage msg);
  std::pair<SendResult, base::Error> SendToAdapter(const base::Context& ctx,
                                                   std::string_view connection_id,
                                                   std::string_view domain, OutboundMessage msg);
  // SendToAdapter of a message with only the chat ID, the chat type and the text.
  std::pair<SendResult, base::Error> SendTextToAdapter(
      const base::Context& ctx, std::string_view connection_id, std::string_view domain,
      std::string_view chat_id, const ChatType& chat_type, std::string_view text);

  // ---- chat settings resolution (settings.cpp) ----
  sessionProfile sessionProfileForMessage(const InboundMessage& msg);
  std::tuple<std::string, std::string, std::string> sessionOptionsForMessage(
      const InboundMessage& msg);
  // One layer each: (model, workspace root, mode) after the first matching route, and after the
  // chat's runtime override.
  std::tuple<std::string, std::string, std::string> applyRouteOptions(std::string model,
                                                                      std::string workspace_root,
                                                                      std::string mode,
                                                                      const InboundMessage& msg);
  std::tuple<std::string, std::string, std::string> applyRuntimeOverrideOptions(
      std::string model, std::string workspace_root, std::string mode, const InboundMessage& msg);

  // ---- access control and pairing (access.cpp) ----
  // The access block of the message's trimmed connection ID, when it has one.
  std::optional<AccessConfig> connectionAccess(const InboundMessage& msg);
  bool checkAllowlist(const Platform& platform, const InboundMessage& msg);
  // role: kRoleApprover or kRoleAdmin.
  bool checkCommandRole(const Platform& platform, std::string_view role, const InboundMessage& msg);
  // Whether the sender is named among the admins of the message's connection (without an access
  // block there: the platform's admins of the allowlist). Unlike checkCommandRole nobody holds it
  // when no admins are named: it guards approving and driving desktop tabs.
  bool checkNamedAdmin(const Platform& platform, const InboundMessage& msg);
  // checkCommandRole, replying the refusal when it fails.
  bool requireCommandRole(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                          std::string_view role, const InboundMessage& msg);
  // Whether a pairing reply was sent.
  bool offerPairing(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                    const InboundMessage& msg);
  // The access settings in force (one snapshot per decision).
  std::shared_ptr<const accessSettings> accessSnapshot() const;
  // Asks cfg.ReloadAccess for new settings and swaps them in when it gives some; the settings in
  // force afterwards.
  std::shared_ptr<const accessSettings> reloadAccessSettings();

  // ---- chat commands (commands.cpp) ----
  // Answers one command line of the chat (every outcome is a reply to it).
  void handleSlashCommand(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                          const std::string& key, const InboundMessage& msg);
  // "/queue status": the chat's queue mode, its waiting messages, the cap and the overflow policy.
  std::string queueStatusText(const std::string& key, const InboundMessage& msg);
  // "id=status, ..." of every adapter's health record; "未启动" without one.
  std::string adapterHealthSummaryText();
  // Sets the chat's controller (when it has one) and the in-memory default of the message's
  // connection, platform or gateway to mode; the error of OnToolApprovalModeChange, if any.
  base::Error setToolApprovalModeForMessage(const std::string& key, std::string_view mode,
                                            const InboundMessage& msg);
  // A connection's mode changed in the settings while the gateway runs: the connection's default
  // becomes mode (normalised; an unknown word clears the connection's override), and every live
  // chat of the connection switches to it (or, without one, to the gateway's default or "ask").
  // Nothing for a blank connection ID. Nothing is saved.
  void UpdateConnectionToolApprovalMode(std::string_view connection_id, std::string_view mode);
  // Caller holds mu.
  void updateToolApprovalModeDefaultLocked(std::string_view mode, const InboundMessage& msg);
  // The chat controller's mode, else the mode a new session of the chat would get.
  std::string currentToolApprovalMode(const std::string& key, const InboundMessage& msg);
  std::string toolApprovalModeStatusText(const std::string& key, const InboundMessage& msg);

  // ---- desktop tab commands (desktop.cpp) ----
  // "/desktop": the reply text.
  std::string handleDesktopCommand(const InboundMessage& msg);
  // Hands an ordinary message of a chat that has taken over a desktop tab to that tab; true when
  // the message was handled here (it then never reaches the turn queue).
  bool divertToDesktopTakeover(const base::Context& ctx, const std::shared_ptr<Adapter>& adapter,
                               const InboundMessage& msg);

  // ---- local control endpoint (control.cpp) ----
  // Starts the endpoint when ControlEnabled (its tasks end with run_ctx); an error fails Start.
  base::Error startControlServer(const base::Context& run_ctx);
  // Safe to call more than once.
  void stopControlServer();
  // The address the endpoint bound; empty when none runs.
  std::string ControlAddr();
  using controlHandler = std::function<void(const controlRequest&, controlResponse&)>;
  // next behind the bearer token check.
  controlHandler controlAuth(controlHandler next);
  // "/status" and "/health".
  void handleControlStatus(const controlRequest& req, controlResponse& res);
  void handleControlSend(const controlRequest& req, controlResponse& res);
  void handleControlMetrics(const controlRequest& req, controlResponse& res);
  // The chat sessions whose runtime the gateway keeps (entries of controllers).
  size_t retainedSessionCount();

  // ---- project and session switching commands (switching.cpp) ----
  // Each gives the reply text; text is the whole message text.
  std::string handleUseProjectCommand(const std::string& key, std::string_view text);
  std::string handleSessionsCommand(std::string_view text);
  std::string handleAttachSessionCommand(const std::string& key, std::string_view text);
  std::string handleProjectSearchCommand(const base::Context& ctx, std::string_view text);
  // Applies (set) or removes the chat's override; false when the chat is busy.
  bool setSessionRuntimeOverride(const std::string& key, sessionRuntimeOverride ov, bool set);

  // ---- project and session index (index.cpp) ----
  std::vector<botProjectEntry> buildProjectIndex();
  std::vector<botSessionEntry> buildSessionIndex(const std::vector<botProjectEntry>& projects);

  // ---- seams filled by access control and chat commands ----
  void setAccessPolicy(std::shared_ptr<accessPolicy> p) { access_ = std::move(p); }
  void setChatCommands(std::shared_ptr<chatCommands> c) { commands_ = std::move(c); }
  // How chat controllers are made (default: runtime assembly); tests give a fake.
  using controllerFactory = std::function<base::Result<std::shared_ptr<botController>>(
      const base::Context& ctx, const sessionProfile& profile,
      std::shared_ptr<sessionEventSink> sink)>;
  void setControllerFactory(controllerFactory f) { factory_ = std::move(f); }

  // ---- state (the bot package's own; guarded as noted) ----
  GatewayConfig cfg;
  Logger logger;
  base::Clock* clock;  // never null
  SessionManager sessions;

  std::mutex lifecycleMu;
  bool started = false;
  bool stopped = false;
  base::CancelFunc runCancel;
  base::Context runCtx;
  std::shared_ptr<base::Chan<bool>> startDone;  // closed when Start returns
  std::shared_ptr<base::Chan<bool>> stopDone;   // closed when the first Stop has finished

  waitGroup gatewayWG;
  waitGroup turnWG;

  std::mutex mu;
  std::vector<AdapterBinding> adapters;
  std::vector<base::Error> startErr;
  std::map<std::string, std::shared_ptr<sessionState>> controllers;
  std::map<std::string, std::vector<ReactionCleanup>> pendingReactionCleanups;
  std::map<std::string, base::Time> outboundMessageIDs;
  // outboundMessageIDs by expiry: one entry per remembered key, moved when the key is renewed.
  std::multimap<base::Time, std::string> outboundExpiry;
  std::map<std::string, AdapterHealthSnapshot> adapterHealth;
  std::map<std::string, sessionRuntimeOverride> sessionOverrides;
  // The running control endpoint; null when none runs.
  std::shared_ptr<controlHTTPServer> controlServer;

  // Built by the constructor, read without a lock afterwards.
  std::map<Platform, std::set<std::string>> selfUserIDs;
  // Built by the constructor, replaced whole by a reload; reloadMu serialises the reloads.
  // accessMu guards the pointer alone: a leaf lock, held only to copy or replace it (the
  // library's atomic shared pointer of this compiler lets a load race a store).
  std::shared_ptr<const accessSettings> accessState;
  mutable std::mutex accessMu;
  std::mutex reloadMu;

  std::shared_ptr<accessPolicy> access_;
  std::shared_ptr<chatCommands> commands_;
  controllerFactory factory_;
};

// clock null: the system clock. A gateway is held by reference (its tasks point back at it).
std::shared_ptr<BotGateway> NewGatewayWithAdapterBindings(GatewayConfig cfg,
                                                          std::vector<AdapterBinding> bindings,
                                                          const Logger* logger,
                                                          base::Clock* clock = nullptr);

// The outbound key of a sent message: five fields joined by NUL.
std::string outboundMessageKey(const Platform& platform, std::string_view connection_id,
                               std::string_view domain, std::string_view chat_id,
                               std::string_view message_id);

// Reply shortcuts: the command word a short reply stands for, nullopt when it is none.
std::optional<std::string> approvalShortcutCommand(std::string_view text);
std::optional<std::string> recoveryShortcutCommand(std::string_view text, bool can_grant_task);
// "/approve", "/deny" or "/answer" for a reply that looks like a decision.
std::optional<std::string> decisionShortcutCommand(std::string_view text);
// The trimmed reply when it is a whole decimal number (a numbered option).
std::optional<std::string> askShortcutAnswer(std::string_view text);

// The command roles.
inline constexpr std::string_view kRoleApprover = "approver";
inline constexpr std::string_view kRoleAdmin = "admin";
// The reply to a command the sender may not run.
inline constexpr std::string_view kNoCommandRole = "抱歉，你没有执行此 bot 命令的权限。";

// ---- access control (access.cpp) ----
// The platforms the gateway knows.
inline constexpr std::array<std::string_view, 3> kBotPlatforms = {kPlatformQQ, kPlatformFeishu,
                                                                  kPlatformWeixin};
// The platform's entries of a per-platform list (none when it has none).
const std::vector<std::string>& platformEntries(
    const std::map<Platform, std::vector<std::string>>& lists, std::string_view platform);
// Whether a connection's access block admits the sender.
bool checkConnectionAllowlist(const AccessConfig& access, const InboundMessage& msg);
// The trimmed non-empty entries.
std::set<std::string> stringSet(const std::vector<std::string>& items);

// ---- chat commands (commands.cpp) ----
// The first word of the trimmed text, lower-cased; empty when there is none.
std::string slashCommandVerb(std::string_view text);
// "/queue [word]": a mode to set, a reset to the default or a status request.
struct queueCommand {
  std::string mode;
  bool reset = false;
  bool status = false;
  bool valid = false;
};
queueCommand parseQueueCommand(std::string_view text);
// "/yolo [word]" or "/mode [word]", and one mode word: a mode ("yolo", "ask", "auto") or a status
// request.
struct toolApprovalModeCommand {
  std::string mode;
  bool status = false;
  bool valid = false;
};
toolApprovalModeCommand parseToolApprovalModeCommand(std::string_view text);
toolApprovalModeCommand parseToolApprovalModeArg(std::string_view word);
std::string toolApprovalModeChangedText(std::string_view mode);
std::string toolApprovalModeLabel(std::string_view mode);

// ---- shared helpers of the slices ----
std::vector<event::AskAnswer> parseAskAnswers(const std::vector<event::AskQuestion>& questions,
                                              std::string_view reply);
// The values one answer text selects for a question (option numbers become their labels).
std::vector<std::string> normalizeAskSelection(std::string_view answer,
                                               const event::AskQuestion& question);
std::string normalizeOptionalBotToolApprovalMode(std::string_view word);
std::string workspaceRootForSessionMapping(std::string_view current, const SessionMapping& m);
// The settings layers of a chat (settings.cpp): a channel's non-empty values replace the current
// ones; which routes and remembered mappings apply to a message; the mapping identity of a
// message as (chat type, user ID, thread ID).
void applyBotChannelOptions(const ChannelConfig& channel, std::string& model,
                            std::string& workspace_root, std::string& mode);
bool routeMatchesMessage(const RouteConfig& route, const InboundMessage& msg);
bool sessionMappingMatches(const SessionMapping& mapping, const InboundMessage& msg);
std::tuple<std::string, std::string, std::string> sessionMappingIdentity(const InboundMessage& msg);
std::string botSessionDir(std::string_view workspace_root);
// Runs reaction clean-ups (adapter calls) in order. One that throws is logged ("reaction clean-up
// failed", with the session's log key) and the rest still run, so the caller's next step (a
// release, a queued message) is never skipped.
void runReactionCleanups(const Logger& logger, std::string_view session,
                         const std::vector<ReactionCleanup>& cleanups);
// A controller's status; nullopt when reading it threw.
std::optional<control::RuntimeStatus> safeBotControllerRuntimeStatus(
    const std::shared_ptr<botController>& ctrl);

// ---- per-chat session runtime (turns.cpp) ----
// A path trimmed, made absolute and cleaned; empty stays empty.
std::string canonicalBotPath(std::string_view path);
// What runtime assembly is given for a chat controller; every other field stays empty.
boot::Options botBuildOptions(const sessionProfile& profile, int max_steps,
                              base::Duration approval_timeout, std::shared_ptr<event::Sink> sink);
// The runtime assembly of a chat controller: boot::Build with the gateway's options, seen through
// newControlBotController.
BotGateway::controllerFactory defaultControllerFactory(int max_steps,
                                                       base::Duration approval_timeout);
// The approval time-out a chat controller gets: negative none (0), 0 thirty minutes.
base::Duration botApprovalTimeout(base::Duration configured);
// Whether st can serve the profile. Reads st's recorded profile and asks its controller: call it
// without mu, on a copy of the state taken under mu.
bool sessionStateMatchesRuntime(const sessionState* st, std::string_view model,
                                std::string_view workspace_root,
                                std::string_view tool_approval_mode, std::string_view session_path);
// Records the profile the state now serves (under mu).
void updateSessionStateRuntime(sessionState* st, std::string_view model,
                               std::string_view workspace_root, std::string_view tool_approval_mode,
                               std::string_view session_path, const InboundMessage& msg);
// The controller's workspace root and whether it could be read.
std::pair<std::string, bool> safeBotControllerWorkspaceRoot(
    const std::shared_ptr<botController>& ctrl);
void safeBotSetToolApprovalMode(const std::shared_ptr<botController>& ctrl, std::string_view mode);

}  // namespace kestovan::bot
