// Input history and queued input: recall of submitted inputs, browsing and editing the queue.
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

std::string chatTUI::renderQueueIndicator() const { return ""; }

}  // namespace kestovan::cli
