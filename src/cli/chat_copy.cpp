// Transcript selection text and copying to the clipboard.
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

std::string chatTUI::selectedText(const selection&) const { return ""; }

tui::Cmd chatTUI::copySelectionWithNotice(std::string) { return tui::Cmd(); }

tui::Cmd chatTUI::copyTextCmd(std::string, bool) { return tui::Cmd(); }

}  // namespace kestovan::cli
