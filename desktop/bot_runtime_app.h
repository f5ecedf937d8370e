// The messaging-bot gateway inside the desktop program: desktopBotRuntime holds the one running
// gateway, restarts it from the user configuration (App::refreshBotRuntime, after start-up and
// after every bot settings, secret or install change), stops it at shutdown, and lends it to the
// rest of the desktop: sending a message to a chat (the bridge's notifications, the event
// forwarder), whether it runs, and the chats scheduled prompts forward to.
//
//   runtime.apply(ctx, cfg, globalRoot, onModeChange, hub);   // old gateway stopped first
//   runtime.snapshot();                                        // BotRuntimeStatusView
//   runtime.SendToAdapter(ctx, connID, domain, msg);           // nothing sent while stopped
//   runtime.stop("stopped", "bot runtime stopped");
//
// Lock order: lifecycleMu before mu; mu is held only for short reads and writes, never while a
// gateway starts or stops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "config/config.h"

namespace kestovan::desktop {

// The runtime's state for the settings page. JSON keys: "running", "status" ("stopped",
// "blocked", "error", "running", "degraded"), "message", "connections", "startedAt" (RFC 3339,
// local time with its offset; "" while not running).
struct BotRuntimeStatusView {
  bool Running = false;
  std::string Status;
  std::string Message;
  int64_t Connections = 0;
  std::string StartedAt;
  bool operator==(const BotRuntimeStatusView&) const = default;
};
base::Json ToJson(const BotRuntimeStatusView& v);
// {false, "stopped", "bot runtime is not started", 0, ""}.
BotRuntimeStatusView botRuntimeNotStartedStatus();

// One chat the desktop forwards a turn's progress to.
struct botForwardTarget {
  std::string ConnID;  // the connection's runtime id
  std::string Domain;
  std::string ChatID;
  bot::ChatType ChatType;
  bool operator==(const botForwardTarget&) const = default;
};

// What a start would do: whether to start, with which status and message, and the platforms.
struct desktopBotRuntimePlan {
  bool start = false;
  std::string status;
  std::string message;
  std::map<bot::Platform, bool> enabled;
};
// cfg null: no configuration.
desktopBotRuntimePlan planDesktopBotRuntime(const config::Config* cfg);

// The error texts in order (empty ones skipped), the first three and "%d more", joined by "; ".
std::string summarizeBotRuntimeErrors(const std::vector<base::Error>& errs);

// The gateway's settings from the configuration (every setting of the desktop's start table,
// the legacy QQ channel included); callbacks and bridge left for the caller.
bot::GatewayConfig desktopGatewayConfig(const config::Config& cfg, std::string_view globalRoot,
                                        const std::map<bot::Platform, bool>& enabled);
// The legacy "qq" block's model, mode and workspace as channel "qq" where none is set yet.
void desktopBotChannelsWithLegacyQQ(const config::Config& cfg, bot::GatewayConfig& gw);

// The chats of enabled connections' session mappings, each once in order of first appearance.
std::vector<botForwardTarget> botForwardTargets(const config::Config* cfg);

// What sends chat messages for the desktop: the runtime, or a test's fake.
class botMessageSender {
 public:
  virtual ~botMessageSender() = default;
  virtual bool Running() = 0;
  // Nothing sent (and no error) while no gateway runs.
  virtual std::pair<bot::SendResult, base::Error> SendToAdapter(const base::Context& ctx,
                                                                std::string_view connectionID,
                                                                std::string_view domain,
                                                                bot::OutboundMessage msg) = 0;
};

class desktopBotRuntime final : public botMessageSender {
 public:
  // clock null: the system clock (start times).
  explicit desktopBotRuntime(base::Clock* clock = nullptr);
  ~desktopBotRuntime() override;
  desktopBotRuntime(const desktopBotRuntime&) = delete;
  desktopBotRuntime& operator=(const desktopBotRuntime&) = delete;

  // Stops what runs, then starts a gateway from cfg (null: no configuration) when the plan says
  // so; the start's error (also in the status).
  base::Error apply(const base::Context& ctx, const config::Config* cfg,
                    std::string_view globalRoot,
                    std::function<base::Error(const bot::InboundMessage&, std::string_view mode)>
                        onToolApprovalModeChange,
                    std::shared_ptr<bot::DesktopBridge> bridge);
  void stop(std::string_view status, std::string_view message);
  // The desktop's shutdown: stop, and no later apply starts a gateway again (a refresh that was
  // already on its way finds the runtime closed).
  void close(std::string_view status, std::string_view message);
  // Held by a whole refresh (load, seeding, apply), so that refreshes apply in the order they
  // loaded the configuration: an older one never replaces the gateway a newer one built.
  std::mutex refreshMu;
  BotRuntimeStatusView snapshot();

  bool Running() override;
  std::pair<bot::SendResult, base::Error> SendToAdapter(const base::Context& ctx,
                                                        std::string_view connectionID,
                                                        std::string_view domain,
                                                        bot::OutboundMessage msg) override;
  // False when no gateway runs; else the normalised mode handed to the running gateway.
  bool updateConnectionToolApprovalMode(std::string_view connectionID, std::string_view mode);
  std::vector<botForwardTarget> ForwardTargets(const config::Config* cfg) {
    return botForwardTargets(cfg);
  }

  // Tests: the adapters apply builds (default: botruntime::AdapterBindings).
  std::function<std::vector<bot::AdapterBinding>(const config::Config&,
                                                 const std::map<bot::Platform, bool>&,
                                                 const bot::Logger*)>
      makeBindings;

 private:
  void stopCurrent();
  void setStatus(bool running, std::string_view status, std::string_view message,
                 int64_t connections, std::string_view startedAt);

  base::Clock* clock_;
  std::mutex lifecycleMu;
  std::mutex mu;
  base::CancelFunc cancel_;              // mu
  std::shared_ptr<bot::BotGateway> gw_;  // mu
  BotRuntimeStatusView status_ = botRuntimeNotStartedStatus();  // mu
  bool closed_ = false;                                          // lifecycleMu
};

}  // namespace kestovan::desktop
