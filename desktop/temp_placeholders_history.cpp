// Link placeholders for functions that other parts of the tree provide; zero results only.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/display_sidecars.h"
#include "desktop/session_previews.h"
#include "desktop/tool_summaries.h"

namespace kestovan::desktop {

std::string historyReplayUserContent(std::string_view) { return {}; }
// The resolver captures nothing, so it can outlive the two views passed in here. It is a real
// callable: a caller may invoke it for any text and gets an empty string back.
displayTextResolver sessionDisplayResolver(std::string_view, std::string_view) {
  return [](std::string_view) { return std::string(); };
}
// A default-constructed base::Error tests false, so callers take the success path although nothing
// is stored.
base::Error recordSessionDisplay(std::string_view, std::string_view, std::string_view,
                                 std::string_view) {
  return {};
}
base::Error recordSessionPlannerDisplay(std::string_view, std::string_view, std::string_view,
                                        const std::vector<HistoryMessage>&) {
  return {};
}
std::vector<plannerDisplayTurn> sessionPlannerDisplayTurns(std::string_view, std::string_view) {
  return {};
}
HistoryToolCall historyToolCall(std::string_view, const provider::ToolCall&,
                                const provider::Message&) {
  return {};
}
historyToolResultView historyToolResultContent(std::string_view, bool) { return {}; }
// The map is empty whatever the messages hold, so a lookup by key finds no entry.
std::map<std::string, std::string> historyTodoArgsWithCompleteSteps(
    const std::vector<provider::Message>&) {
  return {};
}
// The result holds a value, not an error: callers pass their failure check and go on with a
// default-constructed session.
base::Result<previewEventSession> previewEventSessionMessages(std::string_view) {
  return previewEventSession{};
}

}  // namespace kestovan::desktop
