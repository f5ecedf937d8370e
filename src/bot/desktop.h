// The gateway's window onto the desktop program's session tabs. When the gateway runs inside the
// desktop program, the desktop hands it a DesktopBridge (GatewayConfig::Desktop): "/desktop" in a
// chat lists the tabs, subscribes the chat to their notifications, decides a tab's approval,
// answers its question or takes a tab over, so that the chat's ordinary messages drive it.
//
// The bridge keeps every subscription and takeover itself; the gateway keeps no desktop state. It
// is called from several dispatch tasks at once and never under a gateway lock. Its reply and
// error texts go to the chat as they are.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {

// The chat that watches or drives a tab, as the message names it.
struct DesktopWatchRoute {
  std::string ConnectionID;
  std::string Domain;
  bot::Platform Platform;
  bot::ChatType ChatType;
  std::string ChatID;

  bool operator==(const DesktopWatchRoute&) const = default;
};

// One pending prompt of a tab. Kind "ask" is a question; anything else (the desktop says
// "approval") an approval of Tool, which may be empty.
struct DesktopPendingInfo {
  std::string ID;
  std::string Kind;
  std::string Tool;
};

// One desktop session (tab) as listed.
struct DesktopSessionInfo {
  std::string TabID;
  std::string Label;
  std::string Workspace;
  std::string Topic;
  bool Ready = false;
  bool Running = false;
  bool PendingPrompt = false;
  bool Detached = false;  // runs in the background without an open tab
  std::vector<DesktopPendingInfo> Pending;
};

// The desktop's side. A reply text or, on failure, an error whose message is the text for the
// chat.
class DesktopBridge {
 public:
  virtual ~DesktopBridge() = default;
  virtual std::pair<std::string, base::Error> Answer(
      std::string_view question_id, const std::vector<event::AskAnswer>& answers) = 0;
  virtual std::pair<std::string, base::Error> Approve(std::string_view approval_id,
                                                      bool approve) = 0;
  // The questions of a pending question, and whether there is one with this ID.
  virtual std::pair<std::vector<event::AskQuestion>, bool> AskQuestions(
      std::string_view question_id) = 0;
  // Hands text to the tab the route has taken over; returns once it is handed over.
  virtual std::pair<std::string, base::Error> DriveInput(const DesktopWatchRoute& route,
                                                         std::string_view text) = 0;
  virtual std::pair<std::string, base::Error> Release(const DesktopWatchRoute& route) = 0;
  // The live sessions in display order.
  virtual std::vector<DesktopSessionInfo> Sessions() = 0;
  // An error means the change holds for this run but was not saved.
  virtual base::Error SetWatch(const DesktopWatchRoute& route, bool on) = 0;
  virtual std::pair<std::string, base::Error> Takeover(const DesktopWatchRoute& route,
                                                       std::string_view tab_id) = 0;
  // The tab the route has taken over; empty when none.
  virtual std::string TakeoverTab(const DesktopWatchRoute& route) = 0;
  virtual bool Watching(const DesktopWatchRoute& route) = 0;
};

DesktopWatchRoute desktopWatchRouteForMessage(const InboundMessage& msg);

// The listing of "/desktop status".
std::string formatDesktopSessions(const std::vector<DesktopSessionInfo>& sessions);

// The usage text of "/desktop" (no final line break).
std::string_view desktopUsageText();

}  // namespace kestovan::bot
