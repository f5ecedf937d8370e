// "/skills" and its subcommands.
#include <string_view>

#include "cli/chat_tui.h"

namespace kestovan::cli {

void chatTUI::runSkillSubcommand(std::string_view line) {
  if (ctrl) ctrl->SubmitDisplay(line, line);
}

}  // namespace kestovan::cli
