// The App's side of the bot bridge hub: the hub's callbacks reach the tabs' controllers, event
// sinks and the user configuration; a chat-driven turn is admitted like any turn and carries an
// event forwarder to the driving chat until it ends.
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_event_sink.h"
#include "desktop/bridge.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "event/event.h"

namespace kestovan::desktop {

// Wires the hub's callbacks to App methods and implements what they do on the tabs. A tab is
// looked up by ID under a shared lock on mu, the controller or sink is copied out as a shared
// pointer, and the actual call runs after the lock is gone. A chat's turn takes the longest path:
// admission, sink, a second look at the takeover, the forwarder, submission, and then either a
// running turn that keeps the forwarder or a rollback. Watchers go the other way, from the hub
// into the configuration and out to the front end as JSON.
std::shared_ptr<botBridgeHub> App::newBotBridge() {
  // The App closes the hub before it goes: no callback outlives it.
  botBridgeCallbacks cb;
  cb.sessions = [this] { return bridgeSessions(); };
  cb.approveTab = [this](std::string_view tabID, std::string_view requestID, bool allow,
                         bool session, bool persist) {
    bridgeApprove(tabID, requestID, allow, session, persist);
  };
  cb.answerTab = [this](std::string_view tabID, std::string_view questionID,
                        const std::vector<QuestionAnswer>& answers) {
    bridgeAnswer(tabID, questionID, answers);
  };
  cb.notify = [this](const base::Context& ctx, std::string_view connectionID,
                     std::string_view domain,
                     bot::OutboundMessage msg) -> std::pair<bot::SendResult, base::Error> {
    // Without a bot runtime the default pair goes back: an empty result and no error, so the hub
    // sees a send that did not fail.
    if (!botRuntime) return {};
    return botRuntime->SendToAdapter(ctx, connectionID, domain, std::move(msg));
  };
  cb.drive = [this](std::string_view tabID, std::string_view text,
                    const DesktopWatchRoute& route) { return bridgeDrive(tabID, text, route); };
  cb.announce = [this](std::string_view tabID, std::string_view text) {
    bridgeAnnounce(tabID, text);
  };
  cb.persistWatchers = [this](const std::vector<DesktopWatchRoute>& routes) {
    return bridgePersistWatchers(routes);
  };
  cb.takeoverChanged = [this] { emitProjectTreeChanged(); };
  return newBotBridgeHub(std::move(cb));
}

std::vector<bot::DesktopSessionInfo> App::bridgeSessions() {
  std::vector<bot::DesktopSessionInfo> out;
  // IDs already reported. The open tabs are listed before mu is taken, so a tab that is detached
  // in between is found again in detachedSessions; the set keeps it to one entry, the open one.
  std::set<std::string> listed;
  for (const TabMeta& m : ListTabs()) {
    listed.insert(m.ID);
    out.push_back(bot::DesktopSessionInfo{.TabID = m.ID,
                                          .Label = m.Label,
                                          .Workspace = m.WorkspaceName,
                                          .Topic = m.TopicTitle,
                                          .Ready = m.Ready,
                                          .Running = m.Running,
                                          .PendingPrompt = m.PendingPrompt,
                                          .Detached = false});
  }
  std::shared_lock lock(mu);
  for (const auto& [key, tab] : detachedSessions) {
    if (!tab || listed.count(tab->ID)) continue;
    listed.insert(tab->ID);
    // A detached session is described from the tab's own fields: the topic stands in for the
    // label, a controller means ready, and a non-blank activity status means running, so a status
    // of "  " counts as idle.
    out.push_back(bot::DesktopSessionInfo{.TabID = tab->ID,
                                          .Label = tab->TopicTitle,
                                          .Workspace = "",
                                          .Topic = tab->TopicTitle,
                                          .Ready = tab->Ctrl != nullptr,
                                          .Running = !base::TrimSpace(tab->ActivityStatus).empty(),
                                          .PendingPrompt = false,
                                          .Detached = true});
  }
  return out;
}

std::shared_ptr<control::SessionAPI> App::bridgeCtrlByTabID(std::string_view tabID) {
  // The returned shared pointer keeps the controller alive after the lock ends, even if the tab is
  // closed meanwhile.
  std::shared_lock lock(mu);
  const std::shared_ptr<WorkspaceTab> tab = openOrDetachedTabLocked(tabID);
  return tab ? tab->Ctrl : nullptr;
}

void App::bridgeApprove(std::string_view tabID, std::string_view requestID, bool allow,
                        bool session, bool persist) {
  // A tab that is gone or has no controller drops the decision silently; nothing is reported back
  // to the hub.
  if (auto ctrl = bridgeCtrlByTabID(tabID)) ctrl->Approve(requestID, allow, session, persist);
}

void App::bridgeAnswer(std::string_view tabID, std::string_view questionID,
                       const std::vector<QuestionAnswer>& answers) {
  auto ctrl = bridgeCtrlByTabID(tabID);
  if (!ctrl) return;
  // The hub's answer type is turned into the controller's event type one by one, in order. An
  // answer without a selection is passed on with an empty list.
  std::vector<event::AskAnswer> asked;
  asked.reserve(answers.size());
  for (const QuestionAnswer& a : answers) {
    asked.push_back(event::AskAnswer{.QuestionID = a.QuestionID, .Selected = a.Selected});
  }
  ctrl->AnswerQuestion(questionID, std::move(asked));
}

void App::bridgeAnnounce(std::string_view tabID, std::string_view text) {
  // Copied under the lock and used after it, so that Emit and whatever it triggers do not run
  // while mu is held.
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    if (const std::shared_ptr<WorkspaceTab> tab = openOrDetachedTabLocked(tabID)) sink = tab->sink;
  }
  if (!sink) return;
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = event::Level::Warn;
  e.Text = std::string(text);
  sink->Emit(std::move(e));
}

base::Error App::bridgeDrive(std::string_view tabID, std::string_view text,
                             const DesktopWatchRoute& route) {
  // A chat's turn never reclaims the tab from the chat.
  auto admitted = beginTabTurn(tabID, false);
  if (!admitted) {
    // Only this error is translated, because the hub recognises errDesktopSessionBusy and tells
    // the chat to wait; other admission errors pass through unchanged and are worded as a failed
    // drive.
    if (admitted.error() == control::ErrTurnAlreadyRunning) return errDesktopSessionBusy;
    return admitted.error();
  }
  // From here the admission ends on every way out (its destructor aborts it).
  tabTurnAdmission& admission = *admitted->admission;
  std::shared_ptr<tabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = admission.tab()->sink;
  }
  if (!sink) return base::NewError("会话事件通道不可用，无法驱动");
  // Asked again after admission, since the desktop may have taken the tab back, or the chat may
  // have moved to another one, after the hub chose tabID. A released chat yields "", which differs
  // from tabID and is refused.
  if (!botBridge || botBridge->TakeoverTab(route) != tabID) {
    return base::NewError("接管已解除，请重新接管会话");
  }
  // Attached before the text is submitted, so the turn's first output already finds the forwarder.
  // gen identifies this attachment for the rollback below.
  const uint64_t gen = sink->SetBotSink(newBotEventForwarder(
      botRuntime, {botForwardTarget{.ConnID = route.ConnectionID,
                                    .Domain = route.Domain,
                                    .ChatID = route.ChatID,
                                    .ChatType = route.ChatType}}));
  ensureTabTopicIndexedForUserTurn(admission.tab());
  admitted->ctrl->SubmitDisplay(text, text);
  // A taken turn keeps the forwarder until the tab's sink sees the turn end.
  if (admission.finish(admitted->ctrl.get())) return {};
  // The controller dealt with the text without starting a turn, so no turn end will come to detach
  // the forwarder; it is removed here.
  sink->clearBotSink(gen);
  return errDesktopSessionBusy;
}

base::Error App::bridgePersistWatchers(const std::vector<DesktopWatchRoute>& routes) {
  // routes is captured by reference, which holds as long as applyConfigOnly runs the function
  // before it returns.
  return applyConfigOnly([&routes](config::Config& cfg) -> base::Error {
    std::vector<config::BotDesktopWatcherConfig> watchers;
    watchers.reserve(routes.size());
    for (const DesktopWatchRoute& r : routes) {
      watchers.push_back(config::BotDesktopWatcherConfig{.platform = r.Platform,
                                                         .connection_id = r.ConnectionID,
                                                         .domain = r.Domain,
                                                         .chat_type = r.ChatType,
                                                         .chat_id = r.ChatID});
    }
    // Replaces the stored list as a whole, so a removed watcher disappears and an empty routes
    // clears the setting.
    cfg.bot.desktop_watchers = std::move(watchers);
    return {};
  });
}

std::vector<DesktopWatchRoute> App::BotDesktopWatchers() {
  // Without a hub the front end gets an empty list instead of an error.
  if (!botBridge) return {};
  return botBridge->watchers();
}

void App::bindBotBridgeOperations(Bridge& bridge) {
  bridge.Bind("BotDesktopWatchers", [this] {
    // Made an array up front so that no watchers gives [] rather than null.
    base::Json out = base::Json::array();
    for (const DesktopWatchRoute& r : BotDesktopWatchers()) {
      out.push_back(base::Json{{"platform", r.Platform},
                               {"connectionId", r.ConnectionID},
                               {"domain", r.Domain},
                               {"chatType", r.ChatType},
                               {"chatId", r.ChatID}});
    }
    return out;
  });
}

}  // namespace kestovan::desktop
