// Stand-ins for the bridge hub so that this tree links while the hub is built elsewhere: the
// three operations the bot runtime's refresh calls, plus the destructor and the bridge
// operations, whose definitions carry the class's vtable and type information (the sanitizer
// build checks the dynamic type at every member call). This file goes when the hub's own sources
// arrive.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bot/desktop.h"
#include "config/config.h"
#include "desktop/bot_bridge.h"
#include "event/event.h"

namespace kestovan::desktop {

std::vector<DesktopWatchRoute> bridgeRoutesFromConfig(
    const std::vector<config::BotDesktopWatcherConfig>&) {
  return {};
}

uint64_t botBridgeHub::watcherVersion() { return 0; }

void botBridgeHub::seedWatchers(const std::vector<DesktopWatchRoute>&, uint64_t) {}

botBridgeHub::~botBridgeHub() = default;

std::pair<std::string, base::Error> botBridgeHub::Answer(std::string_view,
                                                         const std::vector<event::AskAnswer>&) {
  return {};
}
std::pair<std::string, base::Error> botBridgeHub::Approve(std::string_view, bool) { return {}; }
std::pair<std::vector<event::AskQuestion>, bool> botBridgeHub::AskQuestions(std::string_view) {
  return {};
}
std::pair<std::string, base::Error> botBridgeHub::DriveInput(const DesktopWatchRoute&,
                                                             std::string_view) {
  return {};
}
std::pair<std::string, base::Error> botBridgeHub::Release(const DesktopWatchRoute&) { return {}; }
std::vector<bot::DesktopSessionInfo> botBridgeHub::Sessions() { return {}; }
base::Error botBridgeHub::SetWatch(const DesktopWatchRoute&, bool) { return {}; }
std::pair<std::string, base::Error> botBridgeHub::Takeover(const DesktopWatchRoute&,
                                                           std::string_view) {
  return {};
}
std::string botBridgeHub::TakeoverTab(const DesktopWatchRoute&) { return {}; }
bool botBridgeHub::Watching(const DesktopWatchRoute&) { return false; }

}  // namespace kestovan::desktop
