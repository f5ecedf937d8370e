// The display form of a tab's running turn for the history views: what the planner run showed,
// and the partial output of a cancelled turn the transcript did not keep. Recorded from the tab's
// events while the turn streams and handed to the session's planner-display side file when it
// ends; failed writes are queued and retried in order by one task per tab.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/history_types.h"
#include "provider/types.h"

namespace kestovan::control {
class SessionAPI;
}
namespace kestovan::event {
struct Event;
}

namespace kestovan::desktop {

class App;
struct HistoryMessage;

// The session side files of the history views that the tab model writes: the display texts of
// submitted messages and the planner-display turns, per session file in its folder. The App holds
// one (App::displayFiles): the files of display_sidecars.h (newFileDisplaySideFiles).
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

// The key of a message or user text in the side files: SHA-256, 64 lower-case hex digits.
std::string messageDisplayKey(std::string_view text);

// Streamed text kept as its parts until the message is materialised.
struct displayTextAccumulator {
  std::vector<std::string> parts;
  size_t size = 0;  // bytes of all parts

  void append(std::string part);
  // Replaces every part by this one.
  void replace(std::string part);
  std::string text() const;
};

// A message of the running turn; an assistant message keeps its text and reasoning in the
// accumulators, not in message.
struct bufferedHistoryMessage {
  HistoryMessage message;
  displayTextAccumulator content;
  displayTextAccumulator reasoning;

  // A copy that shares nothing with the buffer.
  HistoryMessage materialize() const;
};

struct displayTurnBuffer {
  std::vector<std::shared_ptr<bufferedHistoryMessage>> messages;
  std::map<std::string, std::string> tools;  // tool call id -> tool name

  std::vector<HistoryMessage> materialize() const;
};

// Stores one display turn: (folder, session path, user content, messages) -> error.
using displayPersistFunc = std::function<base::Error(
    std::string_view dir, std::string_view sessionPath, std::string_view userContent,
    const std::vector<HistoryMessage>& messages)>;

struct pendingDisplayWrite {
  std::string dir;
  std::string sessionPath;
  std::string userContent;
  std::vector<HistoryMessage> messages;
  displayPersistFunc persist;
};

// One tab's display state (buffers of the running turn, queued writes); shared with a detached
// clone of the tab.
struct tabDisplayState {
  std::mutex mu;
  displayTurnBuffer planner;   // mu: events whose trimmed Source is "planner"
  displayTurnBuffer executor;  // mu: every other event
  std::deque<std::shared_ptr<pendingDisplayWrite>> pendingWrites;  // mu: oldest first
  bool persistRunning = false;                                     // mu: a retry task exists
  // mu: the retry task is storing the head write; the final flush waits for it so that no write
  // is stored twice.
  bool persistInFlight = false;
  std::condition_variable persistIdle;  // on mu, when persistInFlight clears
};

// The notice appended to the kept output of a cancelled turn.
HistoryMessage interruptedTurnDisplayNotice();

// Adds what the event shows to the buffer.
void recordHistoryDisplayEvent(displayTurnBuffer& buffer, const event::Event& e);
// The assistant message a tool call attaches to: the last message when it is an assistant
// message without visible text, else a new one.
bufferedHistoryMessage& ensureDisplayAssistantForTool(displayTurnBuffer& buffer);
// Fills the summary of the newest call with that id unless it has one.
void updateBufferedHistoryToolCallSummary(
    std::vector<std::shared_ptr<bufferedHistoryMessage>>& messages, std::string_view id,
    std::string_view result);
// (content, error text) of a tool result: both empty for a successful or blank result, else the
// clipped trimmed text.
std::pair<std::string, std::string> plannerToolResultDisplay(std::string_view text, bool failed);
// The typed text of the newest user message; "" without one.
std::string lastUserMessageContent(const std::vector<provider::Message>& history);
// Whether a cancelled turn's executor output must be kept: nothing of the turn reached the
// transcript, or its repaired tail still carries a pending interrupted-turn record.
bool keepCancelledExecutorOutput(const std::vector<provider::Message>& history);

// Stores the write at once unless writes are queued; a failed or queued write goes to the queue.
void persistOrEnqueueDisplayWrite(App& app, const std::shared_ptr<tabDisplayState>& state,
                                  const std::shared_ptr<pendingDisplayWrite>& write);
// Queues the write and starts the retry task when none runs.
void enqueuePendingDisplayWrite(App& app, const std::shared_ptr<tabDisplayState>& state,
                                const std::shared_ptr<pendingDisplayWrite>& write);
// The retry task: stores the queue in order, each write tried four times (50, 200, 450 ms pauses
// on the App's clock); a write that still fails stays at the head for the next task.
void retryPendingDisplayWrites(App& app, const std::shared_ptr<tabDisplayState>& state);

// The queued writes get one last try on the calling task; what still fails is logged and dropped.
// Called when autosave is quiesced and at shutdown. Nothing for a null state.
void flushPendingDisplayWrites(const std::shared_ptr<tabDisplayState>& state);

}  // namespace kestovan::desktop
