// The display form of a tab's running turn for the history views: what the planner run showed,
// and the partial output of a cancelled turn the transcript did not keep. Recorded from the tab's
// events while the turn streams and handed to the session's planner-display side file when it
// ends; failed writes are queued and retried in order by one task per tab.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

struct HistoryMessage;

// The session side files of the history views that the tab model writes: the display texts of
// submitted messages and the planner-display turns, per session file in its folder. The App holds
// one (App::displayFiles); an in-memory store serves until the side files themselves exist.
class displaySideFiles {
 public:
  virtual ~displaySideFiles() = default;
  virtual base::Error recordSessionDisplay(std::string_view dir, std::string_view sessionPath,
                                           std::string_view message, std::string_view display) = 0;
  virtual base::Error recordSessionPlannerDisplay(std::string_view dir,
                                                  std::string_view sessionPath,
                                                  std::string_view userContent,
                                                  const std::vector<HistoryMessage>& messages) = 0;
  virtual base::Error removeSessionDisplay(std::string_view dir, std::string_view sessionPath) = 0;
  virtual base::Error removeSessionPlannerDisplay(std::string_view dir,
                                                  std::string_view sessionPath) = 0;
};
std::shared_ptr<displaySideFiles> newMemoryDisplaySideFiles();

// One tab's display state (buffers of the running turn, queued writes); shared with a detached
// clone of the tab. Defined in display_turns.cpp.
struct tabDisplayState;

// The queued writes get one last try on the calling task; what still fails is logged and dropped.
// Called when autosave is quiesced and at shutdown. Nothing for a null state.
void flushPendingDisplayWrites(const std::shared_ptr<tabDisplayState>& state);

}  // namespace kestovan::desktop
