// The rewind picker: back to the start of an earlier turn, or a fork or summary from it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

std::string turnLabel(const checkpoint::Meta&, int) { return ""; }
std::string oneLine(std::string_view, int) { return ""; }

void chatTUI::openRewind() {}
tui::Cmd chatTUI::handleRewindKey(const tui::KeyMsg&) { return {}; }
tui::Cmd chatTUI::applyRewind() { return {}; }
std::string chatTUI::renderRewind() const { return ""; }
void chatTUI::cancelRewindSummary() {}
tui::Cmd chatTUI::handleRewindSummaryDone(const rewindSummaryDoneMsg&) { return {}; }

}  // namespace kestovan::cli
