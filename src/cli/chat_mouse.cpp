// Mouse input of the chat: presses, drags, releases, the wheel and the edge auto-scroll.
#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

tui::Cmd chatTUI::handleMouse(const tui::MouseMsg&) { return finalize({}); }

}  // namespace kestovan::cli
