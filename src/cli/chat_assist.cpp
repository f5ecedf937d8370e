// Input history and queue browsing, paste folding, composer completion and transcript copy, in
// their first form: nothing is recalled and no queued entry is browsed, text is sent as typed
// (no folded pastes exist), the completion popup stays closed, and nothing is copied. A saved
// clipboard image goes into the composer as its "@" reference.
#include <string>
#include <string_view>
#include <vector>

#include "cli/chat_tui.h"
#include "tui/tui.h"

namespace kestovan::cli {

bool chatTUI::recallSubmittedInput(int) { return false; }

bool chatTUI::navigateQueue(int) { return false; }

void chatTUI::rememberSubmittedInput(std::string_view) {}

void chatTUI::resetSubmittedInputRecall() {
  submittedInputCursor = -1;
  submittedInputDraft.clear();
}

void chatTUI::resetQueueNavigation() {
  queueEditCursor = -1;
  queueEditDraft.clear();
}

std::string chatTUI::expandPastedBlocks(std::string_view text) const { return std::string(text); }

std::vector<std::string> chatTUI::pasteLabelsIn(std::string_view) const { return {}; }

void chatTUI::clearComposer() {
  input.Reset();
  growInputToFit();
}

bool chatTUI::completionOpen() const { return false; }

void chatTUI::moveCompletion(int) {}

tui::Cmd chatTUI::acceptCompletion() { return tui::Cmd(); }

bool chatTUI::completionExactLabel() const { return false; }

bool chatTUI::completionBareOverlayCommand() const { return false; }

bool chatTUI::completionSelectedInsertPresent() const { return false; }

void chatTUI::closeCompletion() {}

void chatTUI::updateCompletion() {}

std::string chatTUI::renderCompletion() const { return ""; }

std::string chatTUI::renderQueueIndicator() const { return ""; }

std::string chatTUI::selectedText(const selection&) const { return ""; }

tui::Cmd chatTUI::copySelectionWithNotice(std::string) { return tui::Cmd(); }

void chatTUI::insertImageRef(std::string_view path) {
  if (path.empty()) return;
  std::string ref = "@" + std::string(path);
  std::string text = input.Value();
  if (!text.empty() && text.back() != ' ' && text.back() != '\n') ref.insert(0, " ");
  input.InsertString(ref + " ");
  growInputToFit();
}

}  // namespace kestovan::cli
