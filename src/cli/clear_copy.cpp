// The "/clear" confirmation and the "/copy" picker.
#include "cli/clear_copy.h"

#include <string>

#include "cli/chat_tui.h"
#include "i18n/i18n.h"

namespace kestovan::cli {

void chatTUI::openClearConfirm() { notice("/clear: not available in this build"); }

tui::Cmd chatTUI::handleClearConfirmKey(const tui::KeyMsg&) {
  clearConfirm.reset();
  return {};
}

std::string chatTUI::renderClearConfirm() const { return ""; }

void chatTUI::openCopyPicker() { notice("/copy: not available in this build"); }

tui::Cmd chatTUI::handleCopyPickerKey(const tui::KeyMsg&) {
  copyPick.reset();
  return {};
}

std::string chatTUI::renderCopyPicker() const { return ""; }

}  // namespace kestovan::cli
