// "/tree", "/branch", "/switch" and "/rename".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "cli/pickers.h"

namespace kestovan::cli {

std::string renderBranchTree(std::string_view tree) { return std::string(tree); }
std::string renderBranchTreeLine(std::string_view line) { return std::string(line); }

void chatTUI::showBranchTree() {}
void chatTUI::runBranchCommand(std::string_view) {}
void chatTUI::runSwitchCommand(std::string_view) {}
void chatTUI::runRenameCommand(std::string_view) {}

}  // namespace kestovan::cli
