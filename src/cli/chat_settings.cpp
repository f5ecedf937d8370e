// "/effort", "/language", "/reasoning-language" and "/currency".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

base::Result<std::string> normalizeLanguageArg(std::string_view) { return std::string(); }
std::string describeLanguages(std::string_view, std::string_view) { return ""; }
std::string describePricingCurrencies(std::string_view, std::string_view) { return ""; }
base::Error clearUserLanguageOverride(const std::string&) { return {}; }
bool sameConfigPath(std::string_view a, std::string_view b) { return a == b; }

tui::Cmd chatTUI::runEffortCommand(std::string_view) { return {}; }
tui::Cmd chatTUI::runLanguageSubcommand(std::string_view) { return {}; }
void chatTUI::runReasoningLanguageCommand(std::string_view) {}
tui::Cmd chatTUI::runCurrencySubcommand(std::string_view) { return {}; }
base::Result<chatTUI::configProvider> chatTUI::currentConfigProvider() const {
  return base::Fail(base::NewError("not resolved"));
}
// The session interface reports no reasoning effort of its own, so the level set at start-up (or
// by the effort command) stays as it is.
void chatTUI::refreshEffortStatus() {}

}  // namespace kestovan::cli
