// "/resume": continuing a recent saved session inside the running chat.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

std::vector<session::SessionInfo> recentSessions(std::string_view) { return {}; }
std::string sessionSummary(const session::SessionInfo&) { return ""; }
std::string sessionPickerLabel(const session::SessionInfo&) { return ""; }

void chatTUI::runResumeCommand(std::string_view) {}
void chatTUI::openResumePicker() {}
tui::Cmd chatTUI::handleResumePickerKey(const tui::KeyMsg&) { return {}; }
void chatTUI::applyResumePick() {}
std::string chatTUI::renderResumePicker() const { return ""; }
control::SlashCompletion chatTUI::resumeArgItemsFor(std::string_view) { return {}; }

}  // namespace kestovan::cli
