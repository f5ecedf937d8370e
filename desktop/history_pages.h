// The conversation view's history: a session's provider messages (a running controller's, or a
// saved transcript's) rendered as history messages with the user's own texts, tool cards, planner
// turns and notices, paged by user turn from the newest, and the checkpoint turn of every user
// turn. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/display_sidecars.h"
#include "desktop/history_types.h"
#include "provider/types.h"

namespace kestovan::remote::protocol {
struct HistoryPage;
}

namespace kestovan::desktop {

// One page of user turns; every key is always written ("messages" [] when empty).
struct HistoryPage {
  std::vector<HistoryMessage> Messages;  // "messages"
  int64_t StartTurn = 0;                 // "startTurn": the page's first user turn (from 0)
  int64_t EndTurn = 0;                   // "endTurn": one past its last
  int64_t TotalTurns = 0;                // "totalTurns"
  bool HasOlder = false;                 // "hasOlder": StartTurn above 0
  bool operator==(const HistoryPage&) const = default;
};
base::Json ToJson(const HistoryPage& p);

// The page size in force: 0 or less 60, above 200 200.
int64_t clampHistoryPageSize(int64_t size);

// A message position in the provider list -> the checkpoint turn bound to it.
using checkpointTurnMap = std::map<int64_t, int64_t>;

// The fixed notices.
HistoryMessage unappliedSteerNotice(std::string_view steerText);
HistoryMessage steerNotice(std::string_view steerText);

// The text a user message shows: a display text recorded at submission when it differs from the
// replay text, else the typed text with expanded legacy pastes collapsed.
std::string historyUserDisplayContent(const displayTextResolver& resolve,
                                      const provider::Message& m);
// A "user" message that is no steer message and whose shown text is no synthetic message.
bool isVisibleHistoryUser(const displayTextResolver& resolve, const provider::Message& m);
// An expanded paste after its placeholder label ("[Pasted text #1 · 3 lines]", and the Chinese
// forms) cut back to the label; the result trimmed.
std::string collapseLegacyExpandedPasteDisplay(std::string_view text);

// A copy whose user messages without a creation time take the times the session file recorded.
std::vector<provider::Message> historyProviderMessagesWithPersistedTimes(
    std::vector<provider::Message> msgs, std::string_view sessionPath);

std::vector<HistoryMessage> historyMessagesWithPlannerDisplays(
    const std::vector<provider::Message>& msgs, const displayTextResolver& resolve,
    const std::vector<plannerDisplayTurn>& plannerTurns, const checkpointTurnMap* checkpoints);
// turnBound: the page's exclusive end turn (0 or less, or above the total: the newest turns).
HistoryPage historyPageFromProviderMessages(const std::vector<provider::Message>& msgs,
                                            const displayTextResolver& resolve,
                                            const std::vector<plannerDisplayTurn>& plannerTurns,
                                            const checkpointTurnMap* checkpoints, int64_t turnBound,
                                            int64_t pageSize);
// For records that already are history messages: every "user" record is a turn.
HistoryPage historyPageFromMessages(const std::vector<HistoryMessage>& msgs, int64_t turnBound,
                                    int64_t pageSize);
// Per visible user turn, its checkpoint turn or -1.
std::vector<int64_t> historyCheckpointTurns(const std::vector<provider::Message>& msgs,
                                            const displayTextResolver& resolve,
                                            const checkpointTurnMap* checkpoints);

// A saved session of dir (checked with validateSessionPath), event-record files included. Errors:
// the path check's, opening the file, loading the session.
base::Result<std::vector<HistoryMessage>> previewSessionMessages(std::string_view dir,
                                                                 std::string_view sessionPath);
// The same as a page; every failure gives the error (callers show an empty page).
base::Result<HistoryPage> previewSessionPage(std::string_view dir, std::string_view sessionPath,
                                             int64_t turnBound, int64_t pageSize);

// A remote workbench's history page as the desktop's.
HistoryPage workbenchHistoryPage(const remote::protocol::HistoryPage& p);

}  // namespace kestovan::desktop
