// Paste intake: pasted images, pasted paths, folded pastes and their expansion.
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

std::string chatTUI::expandPastedBlocks(std::string_view text) const { return std::string(text); }

std::vector<std::string> chatTUI::pasteLabelsIn(std::string_view) const { return {}; }

void chatTUI::clearComposer() {
  input.Reset();
  growInputToFit();
}

void chatTUI::insertImageRef(std::string_view path) {
  if (path.empty()) return;
  std::string ref = "@" + std::string(path);
  std::string text = input.Value();
  if (!text.empty() && text.back() != ' ' && text.back() != '\n') ref.insert(0, " ");
  input.InsertString(ref + " ");
  growInputToFit();
}

tui::Cmd chatTUI::handlePaste(const tui::PasteMsg& p) {
  followComposerCursor();
  return commonTail(p, input.Value(), {});
}

}  // namespace kestovan::cli
