// Composer completion: slash commands, their arguments, "@" files and MCP resources.
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

bool chatTUI::completionOpen() const { return false; }

void chatTUI::moveCompletion(int) {}

tui::Cmd chatTUI::acceptCompletion() { return tui::Cmd(); }

bool chatTUI::completionExactLabel() const { return false; }

bool chatTUI::completionBareOverlayCommand() const { return false; }

bool chatTUI::completionSelectedInsertPresent() const { return false; }

void chatTUI::closeCompletion() {}

void chatTUI::updateCompletion() {}

std::string chatTUI::renderCompletion() const { return ""; }

}  // namespace kestovan::cli
