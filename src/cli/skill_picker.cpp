// The skill manager's state and keys.
#include "cli/skill_picker.h"

#include <string>

#include "cli/chat_tui.h"

namespace kestovan::cli {

void chatTUI::openSkillPicker() { notice("/skills: not available in this build"); }

tui::Cmd chatTUI::handleSkillPickerKey(const tui::KeyMsg&) {
  skillPick.reset();
  return {};
}

std::string chatTUI::renderSkillPicker() const { return ""; }

std::string chatTUI::skillPickerFooterHint() const { return ""; }

}  // namespace kestovan::cli
