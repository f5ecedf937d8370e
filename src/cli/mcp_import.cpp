// "/mcp import": the checklist of another tool's MCP servers.
#include <string>

#include "cli/chat_tui.h"
#include "cli/chat_views.h"

namespace kestovan::cli {

void chatTUI::openMCPImportPicker() { notice("/mcp import: not available in this build"); }

tui::Cmd chatTUI::handleMCPImportKey(const tui::KeyMsg&) {
  mcpImport.reset();
  return {};
}

std::string chatTUI::renderMCPImport() const { return ""; }

}  // namespace kestovan::cli
