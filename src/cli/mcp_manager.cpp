// The MCP manager's state, snapshot and keys.
#include "cli/mcp_manager.h"

#include <string>
#include <string_view>

#include "cli/chat_tui.h"

namespace kestovan::cli {

void chatTUI::openMCPManager(std::string_view name) {
  (void)name;
  notice("/mcp: not available in this build");
}

void chatTUI::openMCPManagerTools(std::string_view name) { openMCPManager(name); }

void chatTUI::refreshMCPManager() {}

tui::Cmd chatTUI::handleMCPManagerKey(const tui::KeyMsg&) {
  mcp.reset();
  return {};
}

std::string chatTUI::renderMCPManager() const { return ""; }

std::string chatTUI::mcpManagerFooterHint() const { return ""; }

}  // namespace kestovan::cli
