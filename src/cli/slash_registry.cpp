// Slash command dispatch: built-ins, then MCP prompts, custom commands and skills.
#include "cli/slash_registry.h"

#include <string>
#include <string_view>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "i18n/i18n.h"
#include "tui/tui.h"

namespace kestovan::cli {

tui::Cmd chatTUI::runSlashCommand(std::string_view line) {
  notice(std::string(i18n::Current()->SlashUnknown) + ": " + std::string(base::TrimSpace(line)));
  return tui::Cmd();
}

tui::Cmd chatTUI::runMCPPrompt(std::string_view) const { return tui::Cmd(); }

}  // namespace kestovan::cli
