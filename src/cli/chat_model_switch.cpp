// "/model" and "/provider": switching the running session to another model.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

std::vector<std::string> modelRefs() { return {}; }
std::vector<std::string> providerNames() { return {}; }

void chatTUI::runModelSubcommand(std::string_view) {}
void chatTUI::openModelPicker() {}
void chatTUI::persistModel(std::string_view) {}
void chatTUI::runProviderCommand(std::string_view) {}
void chatTUI::openProviderPicker() {}
void chatTUI::switchToProvider(std::string_view) {}
tui::Cmd chatTUI::handleQuickPickerKey(const tui::KeyMsg&) { return {}; }
std::string chatTUI::renderQuickPicker() const { return ""; }

}  // namespace kestovan::cli
