// The desktop's side of the bot gateway's desktop bridge: which chats watch the desktop, which
// approvals and questions its tabs wait on, which chat has taken over which tab; the chat
// notifications of approvals, questions and finished turns, and their delivery.
//
// One hub per App, made with it (App::newBotBridge). The tab event sink hands it every event of
// every tab (observe); the gateway calls the DesktopBridge operations from its message tasks with
// the route of the chat that sent the command. Every chat-facing text is the hub's own (Chinese);
// refusals are errors whose message is the text for the chat.
//
//   auto hub = newBotBridgeHub(callbacks);          // starts the delivery task
//   hub->observe(tabID, event);                      // from each tab's emitting task
//   ... gateway: hub->SetWatch(route, true), hub->Approve(id, true), ...
//   hub->Close();                                    // the App's end: delivery stops
//
// Lock order: persistMu before mu. No callback is called while mu is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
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
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "bot/desktop.h"
#include "bot/model.h"
#include "config/config.h"
#include "event/event.h"

namespace kestovan::desktop {

using bot::DesktopWatchRoute;

// The route's key: platform, connection id, domain and chat id joined by "|" (the chat type is
// not part of it).
std::string desktopWatchRouteKey(const DesktopWatchRoute& route);
// A chat with one person: chat type "dm" or "direct".
bool desktopWatchRouteIsPrivate(const DesktopWatchRoute& route);

// The configured watchers as routes, one per entry in order, every field trimmed (none dropped).
std::vector<DesktopWatchRoute> bridgeRoutesFromConfig(
    const std::vector<config::BotDesktopWatcherConfig>& watchers);

// The text trimmed, then cut to limit code points followed by "…" when longer.
std::string truncateForBridge(std::string_view text, size_t limit);

// One answer of a question as the desktop hands it to the tab's controller.
struct QuestionAnswer {
  std::string QuestionID;             // "questionId"
  std::vector<std::string> Selected;  // "selected"
  bool operator==(const QuestionAnswer&) const = default;
};

// A tab that cannot take a chat-driven turn (one runs already, or the controller refused it).
extern const base::Error errDesktopSessionBusy;  // "desktop session busy"

// An approval or a question a tab waits on.
struct desktopPendingPrompt {
  std::string tabID;
  std::string kind;                           // "approval" or "ask"
  std::string tool;                           // of an approval
  std::string subject;                        // of an approval, cut to 200 code points
  std::vector<event::AskQuestion> questions;  // of a question
};

// One notification waiting for delivery: texts and cards are made per route at delivery time.
struct desktopBridgeNotification {
  std::function<std::string(const DesktopWatchRoute&)> text;  // may be empty
  std::function<std::optional<bot::InteractiveCard>(const DesktopWatchRoute&)>
      card;                                // may be empty
  std::optional<DesktopWatchRoute> route;  // none: every watcher at delivery time
};

// What the hub calls; every one may be empty (each operation says what it does then).
struct botBridgeCallbacks {
  std::function<std::vector<bot::DesktopSessionInfo>()> sessions;
  std::function<void(std::string_view tabID, std::string_view requestID, bool allow, bool session,
                     bool persist)>
      approveTab;
  std::function<void(std::string_view tabID, std::string_view questionID,
                     const std::vector<QuestionAnswer>& answers)>
      answerTab;
  std::function<std::pair<bot::SendResult, base::Error>(
      const base::Context& ctx, std::string_view connectionID, std::string_view domain,
      bot::OutboundMessage msg)>
      notify;
  std::function<base::Error(std::string_view tabID, std::string_view text,
                            const DesktopWatchRoute& route)>
      drive;
  std::function<void(std::string_view tabID, std::string_view text)> announce;
  std::function<base::Error(const std::vector<DesktopWatchRoute>& routes)> persistWatchers;
  std::function<void()> takeoverChanged;
};

class botBridgeHub final : public bot::DesktopBridge,
                           public std::enable_shared_from_this<botBridgeHub> {
 public:
  static constexpr size_t kQueueCapacity = 64;
  static constexpr size_t kPendingLimit = 200;

  // logger null: the process logger; either way with "component" = "bot_bridge".
  botBridgeHub(botBridgeCallbacks callbacks, const bot::Logger* logger = nullptr);
  // Close()s.
  ~botBridgeHub() override;
  botBridgeHub(const botBridgeHub&) = delete;
  botBridgeHub& operator=(const botBridgeHub&) = delete;

  // The bound of one send; set before the first notification (tests shorten it).
  std::chrono::milliseconds sendTimeout{std::chrono::seconds(15)};

  // Starts the delivery task (once).
  void start();
  // Stops taking notifications and ends the delivery task once what is queued went out (each
  // send bounded by sendTimeout, and all of them by sendTimeout from the Close); waits for it.
  // Idempotent.
  void Close();

  // Every event of every tab, on the emitting task; never blocks on delivery.
  void observe(std::string_view tabID, const event::Event& e);

  // ---- bot::DesktopBridge ----
  std::pair<std::string, base::Error> Answer(std::string_view question_id,
                                             const std::vector<event::AskAnswer>& answers) override;
  std::pair<std::string, base::Error> Approve(std::string_view approval_id, bool approve) override;
  std::pair<std::vector<event::AskQuestion>, bool> AskQuestions(
      std::string_view question_id) override;
  std::pair<std::string, base::Error> DriveInput(const DesktopWatchRoute& route,
                                                 std::string_view text) override;
  std::pair<std::string, base::Error> Release(const DesktopWatchRoute& route) override;
  std::vector<bot::DesktopSessionInfo> Sessions() override;
  base::Error SetWatch(const DesktopWatchRoute& route, bool on) override;
  std::pair<std::string, base::Error> Takeover(const DesktopWatchRoute& route,
                                               std::string_view tab_id) override;
  std::string TakeoverTab(const DesktopWatchRoute& route) override;
  bool Watching(const DesktopWatchRoute& route) override;

  // ---- the desktop's side ----
  // The number of watcher changes so far, read before the configuration is loaded for seeding.
  uint64_t watcherVersion();
  // Replaces the watchers by routes (blank chat ids dropped, a later equal key wins) unless a
  // change was made since version was read or one is not yet saved.
  void seedWatchers(const std::vector<DesktopWatchRoute>& routes, uint64_t version);
  // The watchers sorted by key (for the settings page).
  std::vector<DesktopWatchRoute> watchers();
  // A turn started from the desktop's own input: a chat's takeover of the tab ends and the chat
  // is told.
  void reclaimFromDesktop(std::string_view tabID);
  // The taken-over tab ids; none when nothing is taken over.
  std::optional<std::set<std::string>> remoteControlledTabs();
  // "会话「<label>」正在执行中，…" for the tab.
  base::Error busyError(std::string_view tabID);

  // The tab's label: the listed session's trimmed label, else its trimmed topic, else
  // "(未命名会话)".
  std::string tabLabel(std::string_view tabID);

 private:
  std::optional<bot::DesktopSessionInfo> sessionByTabID(std::string_view tabID);
  void rememberPendingLocked(std::string_view id, desktopPendingPrompt prompt);
  std::vector<DesktopWatchRoute> watcherRoutesLocked() const;
  // Queues without waiting; a full queue drops with a warning.
  void enqueue(desktopBridgeNotification n);
  void run();
  void deliver(const desktopBridgeNotification& n);
  void sendTo(const DesktopWatchRoute& route, const desktopBridgeNotification& n,
              std::chrono::nanoseconds timeout);
  // Drops the takeover of tabID; true when there was one (and, with only, when it was only's).
  bool dropTakeoverLocked(const std::string& tabID, const DesktopWatchRoute* only = nullptr);
  desktopBridgeNotification approvalNotification(std::string_view tabID,
                                                 const event::Approval& approval);
  desktopBridgeNotification askNotification(std::string_view tabID, std::string_view questionID,
                                            const std::vector<event::AskQuestion>& questions);
  desktopBridgeNotification turnDoneNotification(std::string_view tabID, const event::Event& e);

  const botBridgeCallbacks cb_;
  bot::Logger logger_;

  std::mutex mu;
  std::map<std::string, DesktopWatchRoute> watchers_;    // mu, by key
  std::map<std::string, desktopPendingPrompt> pending_;  // mu, by prompt id
  std::map<std::string, DesktopWatchRoute> takeovers_;   // mu, by tab id
  std::map<std::string, std::string> takeoverTabs_;      // mu, route key -> tab id
  uint64_t watchSeq_ = 0;                                // mu
  bool watchPersistDirty_ = false;                       // mu

  std::mutex persistMu;
  uint64_t lastPersistSeq_ = 0;  // persistMu

  std::shared_ptr<base::Chan<desktopBridgeNotification>> queue_;
  std::mutex runMu_;      // guards the delivery task's start and join
  std::thread runner_;    // runMu_
  bool started_ = false;  // runMu_
  bool closed_ = false;   // runMu_
  // Steady-clock nanoseconds by which the sends still queued at Close must end; 0 before Close.
  std::atomic<int64_t> drainDeadline_{0};
};

// A started hub.
std::shared_ptr<botBridgeHub> newBotBridgeHub(botBridgeCallbacks callbacks,
                                              const bot::Logger* logger = nullptr);

}  // namespace kestovan::desktop
