// "/work-mode" (and "/profile"): the work modes listed, or the session rebuilt in another.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

std::optional<std::string> parseWorkMode(std::string_view) { return std::nullopt; }
std::string renderWorkModes(int, std::string_view) { return ""; }

tui::Cmd chatTUI::runWorkModeCommand(std::string_view) { return {}; }
control::SlashCompletion chatTUI::workModeArgItemsFor(std::string_view) const { return {}; }

}  // namespace kestovan::cli
