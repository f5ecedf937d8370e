// Input history and queued input: recall of submitted inputs, browsing and editing the queue.
//
// Both memories are walked the same way: the first Up sets the composer's text aside as a draft
// and shows the newest entry, Up and Down move between entries (Up stays at the oldest), and Down
// past the newest brings the draft back. The history only starts from the composer's first line,
// so that Up still moves the caret inside a multi-line text; the queue starts wherever the caret
// is.
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "tui/style.h"
#include "tui/tui.h"

namespace kestovan::cli {

namespace {

// A queued entry longer than this (code points) is cut to kQueueEntryKeep and "…".
constexpr size_t kQueueEntryMax = 50;
constexpr size_t kQueueEntryKeep = 47;

}  // namespace

bool chatTUI::browseInputs(const std::vector<std::string>& entries, int& cursor, std::string& draft,
                           int delta, bool caretTest) {
  if (entries.empty()) return false;
  const int count = static_cast<int>(entries.size());
  int index = 0;
  if (cursor == -1) {
    if (delta > 0) return false;
    if (caretTest && input.CaretLine() != 0) return false;
    draft = input.Value();
    index = count - 1;
  } else {
    index = cursor + delta;
  }
  if (index < 0) index = 0;
  if (index < count) {
    cursor = index;
    input.SetValue(entries[static_cast<size_t>(index)]);
  } else {
    cursor = -1;
    input.SetValue(draft);
    draft.clear();
  }
  growInputToFit();
  return true;
}

bool chatTUI::recallSubmittedInput(int delta) {
  return browseInputs(submittedInputs, submittedInputCursor, submittedInputDraft, delta, true);
}

bool chatTUI::navigateQueue(int delta) {
  return browseInputs(pendingInterject, queueEditCursor, queueEditDraft, delta, false);
}

void chatTUI::rememberSubmittedInput(std::string_view text) {
  const std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return;
  if (submittedInputs.empty() || submittedInputs.back() != trimmed) {
    submittedInputs.emplace_back(trimmed);
  }
  resetSubmittedInputRecall();
}

void chatTUI::resetSubmittedInputRecall() {
  submittedInputCursor = -1;
  submittedInputDraft.clear();
}

void chatTUI::resetQueueNavigation() {
  queueEditCursor = -1;
  queueEditDraft.clear();
}

std::string chatTUI::renderQueueIndicator() const {
  if (state != stateRunning || pendingInterject.empty()) return "";
  tui::Style current;
  current.fg = tui::Color{.hex = "#bcbcbc", .xterm = 250};
  tui::Style other;
  other.fg = tui::Color{.hex = "#585858", .xterm = 240};
  std::string out;
  for (size_t i = 0; i < pendingInterject.size(); i++) {
    const bool atCursor = static_cast<int>(i) == queueEditCursor;
    std::string_view entry = pendingInterject[i];
    std::string shown(entry);
    if (base::RuneCount(entry) > kQueueEntryMax) {
      shown = std::string(base::FirstRunes(entry, kQueueEntryKeep)) + "…";
    }
    const std::string line =
        std::string("  ") + (atCursor ? "▸" : " ") + " [" + std::to_string(i + 1) + "] " + shown;
    // Line by line: a multi-line entry is not padded to its widest line.
    for (const std::string& row : tui::SplitLines(line)) {
      if (!out.empty()) out += "\n";
      out += (atCursor ? current : other).Render(row);
    }
  }
  return out;
}

}  // namespace kestovan::cli
