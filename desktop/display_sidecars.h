// The two side files of a session directory that remember what the desktop showed: ".display.json"
// (per session, the text shown for each submitted user message, keyed by the SHA-256 of its stored
// content) and ".planner-display.json" (per session, the rendered messages of turns the transcript
// does not hold as such, keyed by the SHA-256 of the turn's user text). Sessions are keyed by the
// transcript's file name. Every write is a read-modify-write under the file's own lock file
// ("<file>.lock", 750 ms), saved through a unique temporary name (two-space JSON, sorted keys, no
// final newline); a store without sessions deletes the file. Readers take no lock and never fail.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/history_types.h"

namespace kestovan::desktop {

class displaySideFiles;

// session key -> message key -> display text (as recorded, not trimmed).
using sessionDisplayMap = std::map<std::string, std::map<std::string, std::string>>;

// One display-only turn of a session.
struct plannerDisplayTurn {
  std::string UserHash;                  // "userHash": message key of the turn's user text
  std::vector<HistoryMessage> Messages;  // "messages"
  bool operator==(const plannerDisplayTurn&) const = default;
};
// session key -> turns in recording order.
using sessionPlannerDisplayMap = std::map<std::string, std::vector<plannerDisplayTurn>>;

// The text shown for a user message's stored content.
using displayTextResolver = std::function<std::string(std::string_view storedContent)>;

// The stored content without its transient blocks, plan-mode prefix and leading
// "Referenced context:" block.
std::string historyReplayUserContent(std::string_view stored);

// ---- ".display.json"
sessionDisplayMap loadSessionDisplays(std::string_view dir);
base::Error saveSessionDisplays(std::string_view dir, const sessionDisplayMap& store);
// Saves a store with a session; deletes the file for an empty one (a missing file is fine).
base::Error saveOrRemoveSessionDisplays(std::string_view dir, const sessionDisplayMap& store);
// Runs the mutation (true: it changed the store) under the lock; saves only a changed store.
// Errors: "display directory is empty", "lock display sidecar: %w", the save's.
base::Error updateSessionDisplays(std::string_view dir,
                                  const std::function<bool(sessionDisplayMap&)>& mutate);
base::Error recordSessionDisplay(std::string_view dir, std::string_view sessionPath,
                                 std::string_view storedContent, std::string_view displayText);
base::Error removeSessionDisplayKey(std::string_view dir, std::string_view sessionKey);
base::Error removeSessionDisplay(std::string_view dir, std::string_view sessionPath);
// Whether the key still names a session of dir: one of openNames, a file of dir, or a trashed
// transcript of its ".trash".
bool sessionDisplayKeyStillOwned(std::string_view dir, std::string_view sessionKey,
                                 const std::set<std::string>& openNames);
// The display texts recorded for one session. Called as a displayTextResolver it gives the
// recorded text, else historyReplayUserContent of the stored content.
class sessionDisplayTexts {
 public:
  explicit sessionDisplayTexts(std::map<std::string, std::string> texts)
      : texts_(std::move(texts)) {}
  // The text recorded for the stored content when it is not blank, else null (for a caller that
  // has the replay text at hand already).
  const std::string* recorded(std::string_view stored) const;
  std::string operator()(std::string_view stored) const;

 private:
  std::map<std::string, std::string> texts_;  // message key -> display text as recorded
};

// The resolver of one session (the side file read once): a sessionDisplayTexts.
displayTextResolver sessionDisplayResolver(std::string_view dir, std::string_view sessionPath);
displayTextResolver sessionDisplayResolverFromMap(const sessionDisplayMap& store,
                                                  std::string_view sessionPath);

// ---- ".planner-display.json"
// The marker wrapped by the error of a planner side file that does not parse: its text is
// "corrupt planner display sidecar".
const base::Error& errCorruptPlannerDisplaySidecar();
sessionPlannerDisplayMap loadSessionPlannerDisplays(std::string_view dir);
// A missing file gives an empty store; other read errors unchanged; bad JSON
// "corrupt planner display sidecar: <parser message>" wrapping the marker.
base::Result<sessionPlannerDisplayMap> loadSessionPlannerDisplaysForUpdate(std::string_view dir);
base::Error saveSessionPlannerDisplays(std::string_view dir, const sessionPlannerDisplayMap& store);
base::Error saveOrRemoveSessionPlannerDisplays(std::string_view dir,
                                               const sessionPlannerDisplayMap& store);
// As updateSessionDisplays; with discardCorrupt a corrupt file is deleted and the mutation runs on
// an empty store. Errors: "planner display directory is empty",
// "lock planner display sidecar: %w", the read's, the save's.
base::Error updateSessionPlannerDisplays(
    std::string_view dir, bool discardCorrupt,
    const std::function<bool(sessionPlannerDisplayMap&)>& mutate);
base::Error recordSessionPlannerDisplay(std::string_view dir, std::string_view sessionPath,
                                        std::string_view userText,
                                        const std::vector<HistoryMessage>& messages);
base::Error removeSessionPlannerDisplay(std::string_view dir, std::string_view sessionPath);
// Copies of the session's turns with a user hash and at least one message, in stored order.
std::vector<plannerDisplayTurn> sessionPlannerDisplayTurns(std::string_view dir,
                                                           std::string_view sessionPath);

// The side files above behind the tab model's interface (App::displayFiles).
std::shared_ptr<displaySideFiles> newFileDisplaySideFiles();

}  // namespace kestovan::desktop
