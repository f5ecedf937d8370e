// The messaging-bot gateway inside the desktop: the start plan, the gateway's settings, the
// runtime that holds the one running gateway, and the App's operations around it (refresh,
// status, the chats' tool approval mode saved back into the user configuration).
#include "desktop/bot_runtime_app.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "botruntime/botruntime.h"
#include "config/config.h"
#include "desktop/app.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_settings.h"
#include "desktop/bridge.h"
#include "desktop/tab_identity.h"

namespace kestovan::desktop {

namespace {

std::string trimmedText(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Local time to the second with its zone offset.
std::string rfc3339Now(base::Clock* clock) {
  return base::FormatRfc3339Local(std::chrono::floor<std::chrono::seconds>(clock->Now()));
}

constexpr size_t kSummarizedErrors = 3;

}  // namespace

base::Json ToJson(const BotRuntimeStatusView& v) {
  base::Json j = base::Json::object();
  j["running"] = v.Running;
  j["status"] = v.Status;
  j["message"] = v.Message;
  j["connections"] = v.Connections;
  j["startedAt"] = v.StartedAt;
  return j;
}

// Stands in for a snapshot when the App holds no runtime object at all.
BotRuntimeStatusView botRuntimeNotStartedStatus() {
  return BotRuntimeStatusView{false, "stopped", "bot runtime is not started", 0, ""};
}

// The checks run in order and the first that fails names the status. A bot without any access rule
// is therefore reported as "blocked" even if no channel is enabled either. Only the last two
// results carry the platform map, and apply uses it only when start is true.
desktopBotRuntimePlan planDesktopBotRuntime(const config::Config* cfg) {
  if (cfg == nullptr) return {false, "error", "config is unavailable", {}};
  if (!cfg->bot.enabled) return {false, "stopped", "bot is disabled", {}};
  if (!botruntime::BotConfigHasAccessControl(cfg->bot)) {
    return {false,
            "blocked",
            "bot requires an allowlist, pairing, per-bot access, or allow_all=true",
            {}};
  }
  auto [enabled, unknown] = botruntime::EnabledPlatforms(cfg, {});
  if (botruntime::HasEnabledPlatform(enabled)) {
    return {true, "running", "bot runtime can start", std::move(enabled)};
  }
  return {false, "stopped", "no bot channels enabled", std::move(enabled)};
}

// Joins the first three messages with "; " and counts the others. Unset errors and empty messages
// are filtered out beforehand, so they neither take one of the three places nor add to the count.
std::string summarizeBotRuntimeErrors(const std::vector<base::Error>& errs) {
  std::vector<std::string> texts;
  for (const base::Error& err : errs) {
    if (!err) continue;
    std::string text = err.Message();
    if (!text.empty()) texts.push_back(std::move(text));
  }
  std::string out;
  for (size_t i = 0; i < texts.size() && i < kSummarizedErrors; ++i) {
    if (!out.empty()) out += "; ";
    out += texts[i];
  }
  // Five messages a to e give "a; b; c; 2 more"; exactly three give no suffix.
  if (texts.size() > kSummarizedErrors) {
    out += fmt::format("; {} more", texts.size() - kSummarizedErrors);
  }
  return out;
}

// Fills gaps only: try_emplace leaves an entry that is already in the map untouched, so this has
// to run after the connections' settings are in gw. The same channel is stored under the
// platform's name in both maps, once as a platform and once as a connection ID. If model, approval
// mode and workspace root are all empty, no entry is added.
void desktopBotChannelsWithLegacyQQ(const config::Config& cfg, bot::GatewayConfig& gw) {
  // Read whether or not the block is enabled: its settings still name what chats of "qq" get.
  const config::QQBotConfig& qq = cfg.bot.qq;
  bot::ChannelConfig channel;
  channel.Model = trimmedText(qq.model);
  channel.ToolApprovalMode = normalizeBotConnectionToolApprovalMode(qq.tool_approval_mode);
  channel.WorkspaceRoot = trimmedText(qq.workspace_root);
  if (channel.Model.empty() && channel.ToolApprovalMode.empty() && channel.WorkspaceRoot.empty()) {
    return;
  }
  // An enabled "qq" connection's own settings win.
  gw.Channels.try_emplace(std::string(bot::kPlatformQQ), channel);
  // The first insertion copied channel; this one may move it, as nothing reads it afterwards.
  gw.ConnectionChannels.try_emplace(std::string(bot::kPlatformQQ), std::move(channel));
}

bot::GatewayConfig desktopGatewayConfig(const config::Config& cfg, std::string_view globalRoot,
                                        const std::map<bot::Platform, bool>& enabled) {
  // The command line's settings with no explicit model or working folder: the connections' and
  // routes' models and workspace roots are taken over, the sessions live in the global folder.
  bot::GatewayConfig g =
      botruntime::BuildGatewayConfig(cfg, botruntime::StartOptions{}, globalRoot, enabled);
  // The hooks and the bridge are left empty here and set by apply for each gateway it builds, so a
  // caller that uses this result directly gets a gateway configuration without them.
  g.OnInbound = nullptr;
  g.OnSessionReady = nullptr;
  g.OnToolApprovalModeChange = nullptr;
  g.Desktop = nullptr;
  desktopBotChannelsWithLegacyQQ(cfg, g);
  return g;
}

// Lists the chats known from the session mappings of enabled connections, in configuration order.
// Mappings with a blank remote ID are skipped, and a null configuration gives an empty list.
std::vector<botForwardTarget> botForwardTargets(const config::Config* cfg) {
  std::vector<botForwardTarget> out;
  if (cfg == nullptr) return out;
  for (const config::BotConnectionConfig& conn : cfg->bot.connections) {
    if (!conn.enabled) continue;
    const std::string connID = botruntime::ConnectionRuntimeID(conn);
    const std::string domain = trimmedText(conn.domain);
    for (const config::BotConnectionSessionMapping& m : conn.session_mappings) {
      std::string chat = trimmedText(m.remote_id);
      if (chat.empty()) continue;
      // The default chat type is filled in before the duplicate check, so a mapping with no type
      // and one that spells out the direct-message type for the same chat yield one target, not
      // two.
      botForwardTarget t{connID, domain, std::move(chat),
                         m.chat_type.empty() ? std::string(bot::kChatDM) : m.chat_type};
      if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
    }
  }
  return out;
}

// ---- the runtime ----

desktopBotRuntime::desktopBotRuntime(base::Clock* clock)
    : makeBindings([](const config::Config& cfg, const std::map<bot::Platform, bool>& enabled,
                      const bot::Logger* logger) {
        return botruntime::AdapterBindings(&cfg, enabled, std::nullopt, logger);
      }),
      clock_(clock ? clock : &base::RealClock()) {}

desktopBotRuntime::~desktopBotRuntime() {
  // A runtime never outlives its gateway's tasks.
  std::lock_guard life(lifecycleMu);
  stopCurrent();
}

// Replaces the running gateway with one built from cfg. lifecycleMu is held throughout, so starts
// and stops never overlap, while mu is taken only briefly to let status reads and sends go on. An
// error comes back only when the gateway's own start fails; a plan that says not to start, or a
// lack of adapters, returns no error and shows only in the status. After close the call does
// nothing.
base::Error desktopBotRuntime::apply(
    const base::Context& ctx, const config::Config* cfg, std::string_view globalRoot,
    std::function<base::Error(const bot::InboundMessage&, std::string_view mode)>
        onToolApprovalModeChange,
    std::shared_ptr<bot::DesktopBridge> bridge) {
  std::lock_guard life(lifecycleMu);
  if (closed_) return {};
  const desktopBotRuntimePlan plan = planDesktopBotRuntime(cfg);
  // Whatever the plan, the old gateway goes first; the status keeps its old values until set.
  stopCurrent();
  if (!plan.start) {
    setStatus(false, plan.status, plan.message, 0, "");
    return {};
  }

  // The gateway's records go to the desktop's log.
  const bot::Logger logger;
  // Until the gateway is published at the end, cancel lives only in this function, so each early
  // return below has to call it itself.
  auto [runCtx, cancel] = base::WithCancel(ctx);
  bot::GatewayConfig settings = desktopGatewayConfig(*cfg, globalRoot, plan.enabled);
  // Built anew for each gateway: a chat is remembered once per gateway.
  settings.OnInbound = botruntime::NewRemoteRememberer(&logger, clock_);
  settings.OnSessionReady =
      botruntime::NewSessionRemembererWithWorkspace(std::string(globalRoot), &logger, clock_);
  settings.OnToolApprovalModeChange = std::move(onToolApprovalModeChange);
  settings.Desktop = std::move(bridge);

  std::vector<bot::AdapterBinding> bindings;
  if (makeBindings) bindings = makeBindings(*cfg, plan.enabled, &logger);
  if (bindings.empty()) {
    cancel();
    setStatus(false, "stopped", "no bot adapters configured", 0, "");
    return {};
  }

  std::shared_ptr<bot::BotGateway> gw =
      bot::NewGatewayWithAdapterBindings(std::move(settings), std::move(bindings), &logger);
  if (base::Error err = gw->Start(runCtx)) {
    cancel();
    // This gateway was never stored in gw_, so stopCurrent could not reach it later; whatever it
    // had started must be stopped here.
    gw->Stop();
    setStatus(false, "error", err.Message(), static_cast<int64_t>(gw->AdapterCount()), "");
    return err;
  }
  const int64_t n = static_cast<int64_t>(gw->AdapterCount());
  // Start can succeed although single adapters failed, and the gateway is then kept as "degraded".
  // With two adapters counted and one failure "timeout" the message reads "2 bot connection(s)
  // running; 1 failed to start: timeout".
  const std::vector<base::Error> failures = gw->StartErrors();
  std::string status = "running";
  std::string message = fmt::format("{} bot connection(s) running", n);
  if (!failures.empty()) {
    status = "degraded";
    message = fmt::format("{} bot connection(s) running; {} failed to start: {}", n,
                          failures.size(), summarizeBotRuntimeErrors(failures));
  }
  const std::string startedAt = rfc3339Now(clock_);
  // Handle, cancel function and status are published under one lock, so no reader sees the new
  // gateway with the old status.
  std::lock_guard lock(mu);
  cancel_ = cancel;
  gw_ = std::move(gw);
  status_ = BotRuntimeStatusView{true, std::move(status), std::move(message), n, startedAt};
  return {};
}

// Leaves the runtime usable: a later apply may start a gateway again. After close it returns
// early, which keeps the final status from being overwritten.
void desktopBotRuntime::stop(std::string_view status, std::string_view message) {
  std::lock_guard life(lifecycleMu);
  if (closed_) return;
  stopCurrent();
  setStatus(false, status, message, 0, "");
}

void desktopBotRuntime::close(std::string_view status, std::string_view message) {
  std::lock_guard life(lifecycleMu);
  // Never reset, so any apply that gets lifecycleMu after this one starts nothing.
  closed_ = true;
  stopCurrent();
  setStatus(false, status, message, 0, "");
}

// The caller holds lifecycleMu. The handles are taken out of the members under mu, so Running()
// already says false while the old gateway is still stopping, and a second call finds nothing to
// do.
void desktopBotRuntime::stopCurrent() {
  base::CancelFunc cancel;
  std::shared_ptr<bot::BotGateway> gw;
  {
    std::lock_guard lock(mu);
    cancel = std::exchange(cancel_, base::CancelFunc());
    gw = std::move(gw_);
    gw_.reset();
  }
  // Outside mu: status reads and sends never wait for a gateway to stop.
  if (cancel) cancel();
  if (gw) gw->Stop();
}

void desktopBotRuntime::setStatus(bool running, std::string_view status, std::string_view message,
                                  int64_t connections, std::string_view startedAt) {
  std::lock_guard lock(mu);
  status_ = BotRuntimeStatusView{running, std::string(status), std::string(message), connections,
                                 std::string(startedAt)};
}

BotRuntimeStatusView desktopBotRuntime::snapshot() {
  std::lock_guard lock(mu);
  return status_;
}

bool desktopBotRuntime::Running() {
  std::lock_guard lock(mu);
  return gw_ != nullptr;
}

std::pair<bot::SendResult, base::Error> desktopBotRuntime::SendToAdapter(
    const base::Context& ctx, std::string_view connectionID, std::string_view domain,
    bot::OutboundMessage msg) {
  std::shared_ptr<bot::BotGateway> gw;
  {
    std::lock_guard lock(mu);
    // The local copy keeps the gateway alive through the send even if stopCurrent drops it
    // meanwhile, and lets the send run without mu.
    gw = gw_;
  }
  // With no gateway the error stays unset, so an unset error alone does not prove that a message
  // went out.
  if (!gw) return {bot::SendResult{}, base::Error()};
  return gw->SendToAdapter(ctx, connectionID, domain, std::move(msg));
}

// Changes the running gateway only and writes no configuration; false means there was no gateway
// to change.
bool desktopBotRuntime::updateConnectionToolApprovalMode(std::string_view connectionID,
                                                         std::string_view mode) {
  std::lock_guard lock(mu);
  if (!gw_) return false;
  gw_->UpdateConnectionToolApprovalMode(connectionID, normalizeBotConnectionToolApprovalMode(mode));
  return true;
}

// ---- the App's operations ----

BotRuntimeStatusView App::BotRuntimeStatus() {
  return botRuntime ? botRuntime->snapshot() : botRuntimeNotStartedStatus();
}

void App::refreshBotRuntime() {
  const std::shared_ptr<desktopBotRuntime> runtime = botRuntime;
  if (!runtime) return;
  // Covers both the load and the apply. Without it, two refreshes could load in one order and
  // apply in the other, leaving the older configuration in force.
  std::lock_guard serial(runtime->refreshMu);
  const std::shared_ptr<botBridgeHub> hub = botBridge;
  // Read before the load: a watcher change made meanwhile is not overwritten by the seeding.
  const uint64_t watcherVersion = hub ? hub->watcherVersion() : 0;
  base::Result<config::Config> cfg = loadDesktopUserConfigForViewWithCredentials();
  if (!cfg) {
    // A configuration that cannot be loaded stops the gateway instead of letting it run on with
    // its earlier settings.
    runtime->stop("error", cfg.error().Message());
    return;
  }
  std::shared_ptr<bot::DesktopBridge> bridge;
  if (hub) {
    hub->seedWatchers(bridgeRoutesFromConfig(cfg->bot.desktop_watchers), watcherVersion);
    bridge = hub;
  }
  // The start error is in the status as well.
  (void)runtime->apply(
      bootContext(), &*cfg, globalTabWorkspaceRoot(),
      [this](const bot::InboundMessage& msg, std::string_view mode) {
        // The callback captures this and is kept in the gateway's settings, so the App must
        // outlive every gateway started here.
        return persistRemoteBotToolApprovalMode(msg, mode);
      },
      std::move(bridge));
}

// Saves a mode chosen from a chat. The message's connection ID is compared with both the
// configured ID and the runtime ID, and the first matching connection gets the mode and a new
// update time. A message with no connection ID, or one that matches no entry, changes the bot-wide
// mode instead. A mode that normalizes to empty writes nothing.
base::Error App::persistRemoteBotToolApprovalMode(const bot::InboundMessage& msg,
                                                  std::string_view mode) {
  const std::string normalized = normalizeBotConnectionToolApprovalMode(mode);
  if (normalized.empty()) return {};
  const std::string id = trimmedText(msg.ConnectionID);
  const std::string now = rfc3339Now(botClock ? botClock : &base::RealClock());
  // The callback refers to locals of this function, so it has to run before applyConfigOnly
  // returns.
  return applyConfigOnly([&](config::Config& cfg) -> base::Error {
    if (!id.empty()) {
      for (config::BotConnectionConfig& conn : cfg.bot.connections) {
        if (conn.id != id && botruntime::ConnectionRuntimeID(conn) != id) continue;
        conn.tool_approval_mode = normalized;
        conn.updated_at = now;
        return {};
      }
    }
    cfg.bot.tool_approval_mode = normalized;
    return {};
  });
}

// Also false when the App has no runtime; the saved configuration is not touched.
bool App::updateBotConnectionToolApprovalMode(std::string_view runtimeID, std::string_view mode) {
  return botRuntime && botRuntime->updateConnectionToolApprovalMode(runtimeID, mode);
}

void App::bindBotRuntimeOperations(Bridge& bridge) {
  // The status is read afresh on each call. The handler captures this, so it must not be called
  // after the App is gone.
  bridge.Bind("BotRuntimeStatus", [this] { return ToJson(BotRuntimeStatus()); });
}

}  // namespace kestovan::desktop
