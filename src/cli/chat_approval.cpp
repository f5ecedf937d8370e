// The approval prompt (its choices, their labels and keys), the approval banner and the todo
// panel under the transcript.
#include <chrono>
#include <string>

#include "base/format.h"
#include "cli/chat_tui.h"
#include "event/event.h"
#include "tui/tui.h"

namespace kestovan::cli {

bool isRecoveryPlanChangeApproval(const event::Approval& a) {
  if (a.Recovery == nullptr) return false;
  const std::string kind = base::LowerTrimmed(a.Recovery->ChangeKind);
  return kind == "scope" || kind == "strategy";
}

tui::Cmd chatTUI::handleApprovalKey(const tui::KeyMsg&) { return tui::Cmd(); }
std::string chatTUI::renderApprovalBanner() const { return ""; }
std::string chatTUI::renderTodoPanel() const { return ""; }

void chatTUI::FrameWritten(std::chrono::steady_clock::time_point at) {
  if (pendingApproval && !approvalShownAt) approvalShownAt = at;
}

}  // namespace kestovan::cli
