/*
 * Turns stored session messages into the history the desktop shows, as a whole list or as one page
 * of turns. A visible user message starts a turn; steers and synthetic user messages belong to the
 * turn before them. resolveHistory numbers the turns over the full list, boundsFor picks a range,
 * and convertSelection builds the display records, weaving in planner turns and notices. App's
 * calls take their input from a remote workbench, a live controller or a saved file, in that
 * order. Tab fields are copied under App::mu and used after it is released.
 */
#include "desktop/history_pages.h"

#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/steer.h"
#include "base/context.h"
#include "base/format.h"
#include "control/compose.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/display_sidecars.h"
#include "desktop/display_turns.h"
#include "desktop/remote_workbench.h"
#include "desktop/session_dirs.h"
#include "desktop/session_paths.h"
#include "desktop/session_previews.h"
#include "desktop/tab.h"
#include "desktop/tab_runtime.h"
#include "desktop/tab_workspace.h"
#include "desktop/tool_summaries.h"
#include "remote/protocol/records_events.h"
#include "session/content.h"
#include "session/load.h"
#include "session/session.h"
#include "usertext/usertext.h"

namespace kestovan::desktop {

namespace {

constexpr int64_t kDefaultHistoryPageTurns = 60;
constexpr int64_t kMaxHistoryPageTurns = 200;
constexpr auto kRemoteHistoryTimeout = std::chrono::seconds(15);
constexpr std::string_view kCancelledTurnCode = "cancelled_turn_display";
constexpr std::string_view kUnappliedSteerPrefix =
    "Guidance was not applied because the turn ended before it could be processed. Send it again "
    "if it is still needed:\n";

bool isUser(const provider::Message& m) { return m.Role == provider::RoleUser; }

// A user message as the history shows it, worked out once per call.
struct userView {
  std::string typed;    // UserMessageText: the planner key and the steer test
  std::string replay;   // historyReplayUserContent of the stored content, untrimmed
  std::string display;  // historyUserDisplayContent
  // Set when typed holds a steer. Only resolveUserTurn fills this and visible, so a view straight
  // from resolveUser has both at their defaults.
  std::optional<std::string> steer;
  bool visible = false;
};

// Picks the display text in two steps. A recorded or resolver text wins when it is non-blank and
// differs from the replay text; otherwise the message's own text is shown with old expanded pastes
// collapsed. Steer and visibility stay unset, since historyUserDisplayContent needs the display
// text alone.
userView resolveUser(const displayTextResolver& resolve, const provider::Message& m) {
  userView v;
  v.typed = usertext::UserMessageText(m);
  v.replay = historyReplayUserContent(m.Content);
  const std::string replayTrimmed = base::Trimmed(v.replay);
  std::string answer;
  if (const auto* texts = resolve.target<sessionDisplayTexts>()) {
    // A session's own resolver would strip the content again for its fallback, the replay text
    // at hand: only its recorded text is asked for.
    if (const std::string* recorded = texts->recorded(m.Content)) answer = base::Trimmed(*recorded);
  } else if (resolve) {
    answer = base::Trimmed(resolve(m.Content));
  }
  // An answer equal to the replay text adds nothing, and taking it would bypass the paste
  // collapsing below.
  if (!answer.empty() && answer != replayTrimmed) {
    v.display = std::move(answer);
  } else {
    v.display = collapseLegacyExpandedPasteDisplay(m.RawContent.empty() ? replayTrimmed : v.typed);
  }
  return v;
}

// The whole list's user messages resolved, and the turn every message belongs to (-1: leading).
struct resolvedHistory {
  std::vector<int64_t> userIndex;  // position -> index in users, -1 for other roles
  std::vector<userView> users;
  // For example, assistant, user, assistant, steer, user gives -1, 0, 0, 0, 1.
  std::vector<int64_t> turnOf;
  int64_t total = 0;

  const userView* user(size_t pos) const {
    const int64_t i = userIndex[pos];
    return i < 0 ? nullptr : &users[static_cast<size_t>(i)];
  }
};

// A user message with its steer text and visibility.
userView resolveUserTurn(const displayTextResolver& resolve, const provider::Message& m) {
  userView v = resolveUser(resolve, m);
  // The steer test reads the typed text while the synthetic test reads the display text, so a
  // recorded display text can affect the second but not the first.
  v.steer = agent::SteerText(v.typed);
  v.visible = !v.steer && !control::IsSyntheticUserMessage(v.display);
  return v;
}

// Walks the list once, with total doubling as the turn counter. It must see the full list even for
// one page, or turn numbers would shift from page to page.
resolvedHistory resolveHistory(const std::vector<provider::Message>& msgs,
                               const displayTextResolver& resolve) {
  resolvedHistory rh;
  rh.userIndex.assign(msgs.size(), -1);
  rh.turnOf.assign(msgs.size(), -1);
  for (size_t i = 0; i < msgs.size(); ++i) {
    const provider::Message& m = msgs[i];
    if (isUser(m)) {
      userView v = resolveUserTurn(resolve, m);
      // Counted before turnOf is set below, so a user message belongs to the turn it opens. A
      // hidden one leaves the count alone and joins the turn before it.
      if (v.visible) ++rh.total;
      rh.userIndex[i] = static_cast<int64_t>(rh.users.size());
      rh.users.push_back(std::move(v));
    }
    rh.turnOf[i] = rh.total - 1;
  }
  return rh;
}

// Lookups over the whole list that a page's tool cards need; results views the ids of the list.
struct toolLookups {
  std::unordered_map<std::string_view, size_t> results;  // call id -> its (last) "tool" message
  std::map<std::string, std::string> todoArgs;
};

toolLookups buildToolLookups(const std::vector<provider::Message>& msgs) {
  toolLookups out;
  out.results.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size(); ++i) {
    const provider::Message& m = msgs[i];
    // A repeated id overwrites the earlier position. Tool messages without an id can't be matched
    // to a call and are left out.
    if (m.Role == provider::RoleTool && !m.ToolCallID.empty()) out.results[m.ToolCallID] = i;
  }
  out.todoArgs = historyTodoArgsWithCompleteSteps(msgs);
  return out;
}

using plannerGroups = std::map<std::string, std::deque<const plannerDisplayTurn*>>;

// The groups keep pointers into turns, so that vector must outlive them. Turns sharing a hash stay
// in their given order, which lets repeated identical prompts take them one by one.
plannerGroups groupPlannerTurns(const std::vector<plannerDisplayTurn>& turns) {
  plannerGroups groups;
  for (const plannerDisplayTurn& t : turns) {
    // A turn without a hash can't be matched, and one without messages would use up a prompt's
    // match while showing nothing.
    if (base::TrimSpace(t.UserHash).empty() || t.Messages.empty()) continue;
    groups[t.UserHash].push_back(&t);
  }
  return groups;
}

bool holdsCancelledNotice(const std::vector<HistoryMessage>& msgs) {
  return std::any_of(msgs.begin(), msgs.end(), [](const HistoryMessage& m) {
    return m.Role == "notice" && m.Code == kCancelledTurnCode;
  });
}

// Carries the replay text beside a display text that differs from it, such as a paste collapsed to
// its label. Empty when the display already equals the stored content or the replay text.
std::string submitTextFor(const provider::Message& m, const userView& u) {
  if (u.display == m.Content) return {};
  if (!usertext::ContainsMemoryCompilerExecution(m.Content)) {
    return u.replay != u.display ? u.replay : std::string();
  }
  // A memory-compiler run resubmits only a slash command.
  if (base::TrimSpace(u.replay).starts_with("/") && u.replay != u.display) return u.replay;
  return {};
}

// The lookups cover the full list, so a result outside the selected page is still found.
std::vector<HistoryToolCall> toolCards(const provider::Message& m,
                                       const std::vector<provider::Message>& all,
                                       const toolLookups& lookups) {
  // Stands in for a call with no recorded result, so historyToolCall can take a reference in both
  // cases.
  static const provider::Message kNoResult;
  std::vector<HistoryToolCall> out;
  out.reserve(m.ToolCalls.size());
  for (const provider::ToolCall& call : m.ToolCalls) {
    std::string_view args = call.Arguments;
    if (call.Name == "todo_write") {
      if (auto it = lookups.todoArgs.find(call.ID); it != lookups.todoArgs.end()) {
        args = it->second;
      }
    }
    const provider::Message* result = &kNoResult;
    if (auto it = lookups.results.find(call.ID); it != lookups.results.end()) {
      result = &all[it->second];
    }
    out.push_back(historyToolCall(args, call, *result));
  }
  return out;
}

// Converts the messages at the selected positions of all. checkpoints (may be null) is keyed by
// the index within the selection.
std::vector<HistoryMessage> convertSelection(const std::vector<provider::Message>& all,
                                             const resolvedHistory& rh, const toolLookups& lookups,
                                             const std::vector<size_t>& selection,
                                             const std::vector<plannerDisplayTurn>& plannerTurns,
                                             const checkpointTurnMap* checkpoints) {
  // Built afresh for this call because the loop below uses the groups up: a planner turn is shown
  // once, after the first message that claims it.
  plannerGroups planner = groupPlannerTurns(plannerTurns);
  std::vector<HistoryMessage> out;
  bool skip = false;
  for (size_t sel = 0; sel < selection.size(); ++sel) {
    const size_t pos = selection[sel];
    const provider::Message& m = all[pos];
    const userView* u = rh.user(pos);

    if (m.LocalOnly) {
      // A steer kept only locally shows as not applied. This comes before the skip test, so the
      // notice survives even behind a cancelled turn.
      if (auto steer = agent::SteerText(usertext::UserMessageText(m))) {
        out.push_back(unappliedSteerNotice(*steer));
        continue;
      }
    }
    // The cancelled turn's planner messages are already in the output, so the stored messages
    // after it are dropped until the user's next own message.
    if (skip && !(u && usertext::IsUserAuthoredTurn(u->typed))) continue;

    HistoryMessage rec;
    if (u) {
      // Steers and synthetic messages leave the loop before the planner lookup, so they don't use
      // up a group.
      if (u->steer) {
        out.push_back(steerNotice(*u->steer));
        skip = false;
        continue;
      }
      if (control::IsSyntheticUserMessage(u->display)) {
        skip = false;
        continue;
      }
      if (checkpoints) {
        // Keyed by sel, not pos: on a later page the two differ, and pos would pick another
        // message's checkpoint.
        if (auto it = checkpoints->find(static_cast<int64_t>(sel)); it != checkpoints->end()) {
          rec.CheckpointTurn = it->second;
        }
      }
    }

    const bool assistant = m.Role == provider::RoleAssistant;
    rec.Role = m.LocalOnly ? std::string(provider::RoleAssistant) : m.Role;
    rec.Content = u ? u->display : m.Content;
    rec.CreatedAt = m.CreatedAt;
    rec.WorkDurationMs = m.WorkDurationMs;
    if (assistant || m.LocalOnly) rec.Reasoning = m.ReasoningContent;
    if (assistant) rec.MemoryCitations = m.MemoryCitations;
    if (u) rec.SubmitText = submitTextFor(m, *u);
    if ((assistant || m.LocalOnly) && !m.ToolCalls.empty()) {
      rec.ToolCalls = toolCards(m, all, lookups);
    }
    if (m.Role == provider::RoleTool && !m.LocalOnly) {
      rec.ToolCallID = m.ToolCallID;
      rec.ToolName = m.Name;
      historyToolResultView view = historyToolResultContent(m.Content, !m.ToolCallID.empty());
      rec.Content = std::move(view.content);
      rec.ToolResultArchived = view.archived;
      rec.ToolResultError = std::move(view.error);
    }

    // A local-only message with no text, reasoning or tool calls would show as a blank entry, so
    // it is dropped. Other messages are kept even when empty.
    if (!m.LocalOnly || !base::TrimSpace(rec.Content).empty() ||
        !base::TrimSpace(rec.Reasoning).empty() || !rec.ToolCalls.empty()) {
      out.push_back(std::move(rec));
    }
    // Added even when the message itself was just dropped as blank, so the interruption still
    // shows.
    if (m.LocalOnly && m.InterruptedTurn) out.push_back(interruptedTurnDisplayNotice());

    if (!u) {
      skip = false;
      continue;
    }
    // Matched by the key of the typed text, not of the display text, which a recorded text may
    // have replaced.
    auto group = planner.find(messageDisplayKey(u->typed));
    if (group == planner.end() || group->second.empty()) {
      skip = false;
      continue;
    }
    // If the same prompt occurs twice in the selection, its first message takes the first group
    // entry and the second takes the next. Without the pop, both would show the same planner turn.
    const plannerDisplayTurn* turn = group->second.front();
    group->second.pop_front();
    out.insert(out.end(), turn->Messages.begin(), turn->Messages.end());
    skip = holdsCancelledNotice(turn->Messages);
  }
  return out;
}

struct pageBounds {
  int64_t start = 0;
  int64_t end = 0;
  int64_t total = 0;
  bool hasOlder = false;
};

// The page ends just before turnBound, so passing one page's start fetches the next older page.
// With 150 turns and size 60, bound 0 gives 90 to 150, bound 90 gives 30 to 90, and bound 30 gives
// 0 to 30 with hasOlder false. A bound of zero or less, or above total, means the newest page.
pageBounds boundsFor(int64_t total, int64_t turnBound, int64_t pageSize) {
  const int64_t size = clampHistoryPageSize(pageSize);
  pageBounds b;
  b.total = total;
  b.end = turnBound <= 0 || turnBound > total ? total : turnBound;
  b.start = std::max<int64_t>(b.end - size, 0);
  b.hasOlder = b.end - size > 0;
  return b;
}

desktop::HistoryPage pageShell(const pageBounds& b) {
  desktop::HistoryPage page;
  page.StartTurn = b.start;
  page.EndTurn = b.end;
  page.TotalTurns = b.total;
  page.HasOlder = b.hasOlder;
  return page;
}

// Messages before the first turn have turn -1. They go with the page that starts at turn 0, so
// they appear on the oldest page alone.
bool inPage(const pageBounds& b, int64_t turn) {
  return (turn >= b.start && turn < b.end) || (turn < 0 && b.start == 0);
}

// Whether some user message the user wrote lacks a creation time.
bool needsPersistedTimes(const std::vector<provider::Message>& msgs) {
  return std::any_of(msgs.begin(), msgs.end(), [](const provider::Message& m) {
    return isUser(m) && m.CreatedAt <= 0 &&
           usertext::IsUserAuthoredTurn(usertext::UserMessageText(m));
  });
}

// Pairs user messages with the saved ones by position: the nth takes the nth saved time. This
// relies on both lists having the same user messages in the same order. If the load fails or finds
// none, the messages stay as they are.
void applyPersistedTimes(std::vector<provider::Message>& msgs, std::string_view sessionPath) {
  auto loaded = session::LoadSessionUserMessages(sessionPath);
  if (!loaded || loaded->empty()) return;
  size_t next = 0;
  for (provider::Message& m : msgs) {
    if (next >= loaded->size()) break;
    if (!isUser(m)) continue;
    // Advanced before the checks, so a message that already has a time still uses up its saved
    // entry and later pairs stay aligned.
    const session::SessionUserMessage& saved = (*loaded)[next++];
    if (m.CreatedAt > 0 || saved.At == base::Time{}) continue;
    m.CreatedAt =
        std::chrono::duration_cast<std::chrono::milliseconds>(saved.At.time_since_epoch()).count();
  }
}

// The controller's history with persisted times, copied only when a time is missing.
provider::SharedMessages historyWithPersistedTimes(provider::SharedMessages msgs,
                                                   std::string_view sessionPath) {
  if (msgs.empty() || base::TrimSpace(sessionPath).empty() || !needsPersistedTimes(msgs.get())) {
    return msgs;
  }
  std::vector<provider::Message> copy = msgs.get();
  applyPersistedTimes(copy, sessionPath);
  return copy;
}

// A saved session read for the previews: event records as they are, else the loaded messages.
struct loadedPreview {
  std::string path;  // the checked path
  std::optional<std::vector<HistoryMessage>> events;
  std::vector<provider::Message> messages;
};

// Checks the path against dir first and reads through the checked path only. An event session is
// returned as its records; any other goes through the session loader and gets missing times filled
// in. A failed check or load is passed on to the caller.
base::Result<loadedPreview> loadPreview(std::string_view dir, std::string_view sessionPath) {
  auto checked = validateSessionPath(dir, sessionPath);
  if (!checked) return base::Fail(checked.error());
  loadedPreview out;
  out.path = checked->path;
  auto events = previewEventSessionMessages(out.path);
  if (!events) return base::Fail(events.error());
  if (events->recognised) {
    out.events = std::move(events->messages);
    return out;
  }
  auto loaded = session::LoadSession(out.path);
  if (!loaded) return base::Fail(loaded.error());
  out.messages = historyProviderMessagesWithPersistedTimes((*loaded)->Snapshot().get(), out.path);
  return out;
}

// Copies a remote message field by field, without the planner or steer handling that local
// messages get. A new display field has to be added here too, or remote sessions will show its
// default.
HistoryMessage fromWorkbench(const remote::protocol::HistoryMessage& p) {
  HistoryMessage m;
  m.Role = p.Role;
  m.Content = p.Content.value_or("");
  m.Detail = p.Detail;
  m.Code = p.Code;
  m.SubmitText = p.SubmitText;
  m.CreatedAt = p.CreatedAtMs;
  m.Reasoning = p.Reasoning;
  m.MemoryCitations.reserve(p.MemoryCitations.size());
  for (const remote::protocol::MemoryCitation& c : p.MemoryCitations) {
    m.MemoryCitations.push_back({.ID = c.ID,
                                 .Source = c.Source,
                                 .LineStart = c.LineStart,
                                 .LineEnd = c.LineEnd,
                                 .Note = c.Note,
                                 .Kind = c.Kind});
  }
  m.WorkDurationMs = p.WorkDurationMs;
  m.Level = p.Level;
  m.ToolCalls.reserve(p.ToolCalls.size());
  for (const remote::protocol::HistoryToolCall& c : p.ToolCalls) {
    m.ToolCalls.push_back({.ID = c.ID,
                           .Name = c.Name,
                           .Arguments = c.Arguments.value_or(""),
                           .ResolvedName = c.ResolvedName,
                           .CapabilityID = c.CapabilityID,
                           .ResolvedReadOnly = c.ResolvedReadOnly,
                           .Subject = c.Subject,
                           .Summary = c.Summary,
                           .Diff = c.Diff,
                           .Added = c.Added,
                           .Removed = c.Removed,
                           .ArgumentsArchived = c.ArgumentsArchived});
  }
  m.ToolCallID = p.ToolCallID;
  m.ToolName = p.ToolName;
  m.ToolResultArchived = p.ToolResultArchived;
  m.ToolResultError = p.ToolResultError;
  m.Pending = p.Pending;
  m.Trigger = p.Trigger;
  m.Messages = p.Messages;
  m.Summary = p.Summary;
  m.Archive = p.Archive;
  return m;
}

base::Json messagesJson(const std::vector<HistoryMessage>& msgs) {
  base::Json out = base::Json::array();
  for (const HistoryMessage& m : msgs) out.push_back(ToJson(m));
  return out;
}

}  // namespace

base::Json ToJson(const desktop::HistoryPage& p) {
  base::Json out = base::Json::object();
  out["messages"] = messagesJson(p.Messages);
  out["startTurn"] = p.StartTurn;
  out["endTurn"] = p.EndTurn;
  out["totalTurns"] = p.TotalTurns;
  out["hasOlder"] = p.HasOlder;
  return out;
}

// Sizes of 0 or below give 60, 25 stays 25, and 500 is cut to 200.
int64_t clampHistoryPageSize(int64_t size) {
  if (size <= 0) return kDefaultHistoryPageTurns;
  return std::min(size, kMaxHistoryPageTurns);
}

HistoryMessage unappliedSteerNotice(std::string_view steerText) {
  HistoryMessage m;
  m.Role = "notice";
  m.Content = std::string(kUnappliedSteerPrefix) + std::string(steerText);
  m.Code = "unapplied_steer";
  m.Level = "warn";
  return m;
}

HistoryMessage steerNotice(std::string_view steerText) {
  HistoryMessage m;
  m.Role = "notice";
  m.Content = "↪ " + std::string(steerText);
  return m;
}

std::string historyUserDisplayContent(const displayTextResolver& resolve,
                                      const provider::Message& m) {
  return resolveUser(resolve, m).display;
}

bool isVisibleHistoryUser(const displayTextResolver& resolve, const provider::Message& m) {
  return isUser(m) && resolveUserTurn(resolve, m).visible;
}

// Removes the expanded body of a paste when its label stands right before it. Take "[Pasted text
// #1 · 3 lines]", a newline, then "--- Begin [Pasted text #1 · 3 lines] ---", the body and the
// matching End marker: only the label remains. Blocks that don't fit this pattern are left as they
// are.
std::string collapseLegacyExpandedPasteDisplay(std::string_view text) {
  static const RE2 kLabel(
      R"(^\[(?:已粘贴文本|已貼上文字|Pasted text) #[0-9]+ · [0-9]+ (?:行|lines)\]$)");
  constexpr std::string_view kBegin = "--- Begin ";
  constexpr std::string_view kClose = " ---";
  std::string out(text);
  size_t pos = 0;
  while (true) {
    const size_t begin = out.find(kBegin, pos);
    if (begin == std::string::npos) break;
    const size_t labelStart = begin + kBegin.size();
    const size_t close = out.find(kClose, labelStart);
    if (close == std::string::npos) break;
    const std::string label = out.substr(labelStart, close - labelStart);
    // Moved past the Begin header now, so each continue below goes on to later text and the loop
    // is sure to advance.
    pos = close + kClose.size();
    if (!RE2::FullMatch(label, kLabel)) continue;
    const std::string endMarker = "--- End " + label + std::string(kClose);
    const size_t end = out.find(endMarker, pos);
    if (end == std::string::npos) continue;
    // rfind takes the nearest copy of the label before the block. Only whitespace may stand
    // between the two, or the block isn't treated as that label's expansion.
    const size_t occurrence = std::string_view(out).substr(0, begin).rfind(label);
    if (occurrence == std::string::npos) continue;
    const size_t occurrenceEnd = occurrence + label.size();
    if (!base::TrimSpace(std::string_view(out).substr(occurrenceEnd, begin - occurrenceEnd))
             .empty()) {
      continue;
    }
    // Cuts from the label's end through the End marker, whitespace between included. Offsets past
    // this point are now stale, so the scan resumes at the label's end.
    out.erase(occurrenceEnd, end + endMarker.size() - occurrenceEnd);
    pos = occurrenceEnd;
  }
  return base::Trimmed(out);
}

std::vector<provider::Message> historyProviderMessagesWithPersistedTimes(
    std::vector<provider::Message> msgs, std::string_view sessionPath) {
  if (msgs.empty() || base::TrimSpace(sessionPath).empty() || !needsPersistedTimes(msgs)) {
    return msgs;
  }
  applyPersistedTimes(msgs, sessionPath);
  return msgs;
}

// Converts the full list as one selection of positions 0, 1, 2 and so on, so the checkpoint map's
// list indices serve unchanged as selection indices.
std::vector<HistoryMessage> historyMessagesWithPlannerDisplays(
    const std::vector<provider::Message>& msgs, const displayTextResolver& resolve,
    const std::vector<plannerDisplayTurn>& plannerTurns, const checkpointTurnMap* checkpoints) {
  const resolvedHistory rh = resolveHistory(msgs, resolve);
  std::vector<size_t> all(msgs.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return convertSelection(msgs, rh, buildToolLookups(msgs), all, plannerTurns, checkpoints);
}

desktop::HistoryPage historyPageFromProviderMessages(
    const std::vector<provider::Message>& msgs, const displayTextResolver& resolve,
    const std::vector<plannerDisplayTurn>& plannerTurns, const checkpointTurnMap* checkpoints,
    int64_t turnBound, int64_t pageSize) {
  const resolvedHistory rh = resolveHistory(msgs, resolve);
  const pageBounds b = boundsFor(rh.total, turnBound, pageSize);
  desktop::HistoryPage page = pageShell(b);
  if (msgs.empty() || b.start >= b.end) return page;

  std::vector<size_t> selection;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (inPage(b, rh.turnOf[i])) selection.push_back(i);
  }
  // The checkpoint map moves from full-list positions to positions in the selection.
  checkpointTurnMap selected;
  const bool mapped = checkpoints && !checkpoints->empty();
  if (mapped) {
    // A page is one unbroken run of the list, so if it begins at message 12, the checkpoint of
    // message 15 moves to key 3.
    for (size_t sel = 0; sel < selection.size(); ++sel) {
      auto it = checkpoints->find(static_cast<int64_t>(selection[sel]));
      if (it != checkpoints->end()) selected[static_cast<int64_t>(sel)] = it->second;
    }
  }
  page.Messages = convertSelection(msgs, rh, buildToolLookups(msgs), selection, plannerTurns,
                                   mapped ? &selected : nullptr);
  return page;
}

// For records already in display form: nothing is resolved, and here each record with the user
// role opens a turn, with no test for steers or synthetic text.
desktop::HistoryPage historyPageFromMessages(const std::vector<HistoryMessage>& msgs,
                                             int64_t turnBound, int64_t pageSize) {
  std::vector<int64_t> turnOf(msgs.size(), -1);
  int64_t total = 0;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (msgs[i].Role == provider::RoleUser) ++total;
    turnOf[i] = total - 1;
  }
  const pageBounds b = boundsFor(total, turnBound, pageSize);
  desktop::HistoryPage page = pageShell(b);
  if (msgs.empty() || b.start >= b.end) return page;
  for (size_t i = 0; i < msgs.size(); ++i) {
    if (inPage(b, turnOf[i])) page.Messages.push_back(msgs[i]);
  }
  return page;
}

// Gives one entry for each visible user message, so the index is the turn number and -1 marks a
// turn without a checkpoint. With visible users at positions 1 and 4 and checkpoint turn 7 stored
// for position 4, the result is -1, 7.
std::vector<int64_t> historyCheckpointTurns(const std::vector<provider::Message>& msgs,
                                            const displayTextResolver& resolve,
                                            const checkpointTurnMap* checkpoints) {
  const resolvedHistory rh = resolveHistory(msgs, resolve);
  std::vector<int64_t> out;
  out.reserve(static_cast<size_t>(rh.total));
  for (size_t i = 0; i < msgs.size(); ++i) {
    const userView* u = rh.user(i);
    if (!u || !u->visible) continue;
    int64_t turn = -1;
    if (checkpoints) {
      if (auto it = checkpoints->find(static_cast<int64_t>(i)); it != checkpoints->end()) {
        turn = it->second;
      }
    }
    out.push_back(turn);
  }
  return out;
}

base::Result<std::vector<HistoryMessage>> previewSessionMessages(std::string_view dir,
                                                                 std::string_view sessionPath) {
  auto loaded = loadPreview(dir, sessionPath);
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->events) return std::move(*loaded->events);
  return historyMessagesWithPlannerDisplays(loaded->messages,
                                            sessionDisplayResolver(dir, loaded->path),
                                            sessionPlannerDisplayTurns(dir, loaded->path), nullptr);
}

base::Result<desktop::HistoryPage> previewSessionPage(std::string_view dir,
                                                      std::string_view sessionPath,
                                                      int64_t turnBound, int64_t pageSize) {
  auto loaded = loadPreview(dir, sessionPath);
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->events) return historyPageFromMessages(*loaded->events, turnBound, pageSize);
  return historyPageFromProviderMessages(
      loaded->messages, sessionDisplayResolver(dir, loaded->path),
      sessionPlannerDisplayTurns(dir, loaded->path), nullptr, turnBound, pageSize);
}

// The remote side has already cut the page, so its bounds are copied instead of worked out again.
desktop::HistoryPage workbenchHistoryPage(const remote::protocol::HistoryPage& p) {
  desktop::HistoryPage page;
  page.Messages.reserve(p.Messages.size());
  for (const remote::protocol::HistoryMessage& m : p.Messages) {
    page.Messages.push_back(fromWorkbench(m));
  }
  page.StartTurn = p.StartTurn;
  page.EndTurn = p.EndTurn;
  page.TotalTurns = p.TotalTurns;
  page.HasOlder = p.HasOlder;
  return page;
}

// ---- App: the remote seam ----

bool App::activeWorkbenchTargetIsRemote() const { return workbenchSeam().targetIsRemote(); }

// Fills the gaps so callers need no null checks of their own: ok implies a client, and a missing
// snapshot or catalog is replaced by an empty one.
activeRemoteWorkbenchView App::activeRemoteWorkbench() const {
  activeRemoteWorkbenchView view = workbenchSeam().active();
  if (!view.client) view.ok = false;
  if (!view.snapshot) view.snapshot = emptyWorkbenchSnapshot();
  if (!view.catalog) view.catalog = std::make_shared<const remote::protocol::WorkspaceCatalogResult>();
  return view;
}

// ---- App: bound operations ----

namespace {

// What a history call reads of a tab under mu; everything else is read after mu is released.
struct historySource {
  std::shared_ptr<WorkspaceTab> tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string storedPath;
  std::string leaseKey;
  std::string workspaceRoot;
};

// The tab (blank id: the active one) and its fields, read under a shared hold of mu.
historySource readHistorySource(App& app, std::string_view tabID) {
  historySource src;
  std::shared_lock lock(app.mu);
  src.tab = app.tabByIDLocked(tabID);
  if (!src.tab) return src;
  src.ctrl = src.tab->Ctrl;
  src.storedPath = src.tab->SessionPath;
  src.leaseKey = src.tab->sessionLeaseRuntimeKey();
  src.workspaceRoot = src.tab->WorkspaceRoot;
  return src;
}

// The inputs of a controller's history: messages with persisted times, the side files of its
// session, and its checkpoint map.
struct controllerHistory {
  provider::SharedMessages msgs;
  displayTextResolver resolve;
  std::vector<plannerDisplayTurn> planner;
  checkpointTurnMap checkpoints;
};

// With persistedTimes false the planner turns are skipped as well as the times. Filling in times
// moves no message, so the checkpoint map's message indices still fit.
controllerHistory readControllerHistory(control::SessionAPI& ctrl, bool persistedTimes) {
  const std::string dir = controllerSessionDir(&ctrl);
  const std::string path = ctrl.SessionPath();
  controllerHistory h;
  h.msgs = ctrl.History();
  if (persistedTimes) h.msgs = historyWithPersistedTimes(std::move(h.msgs), path);
  h.resolve = sessionDisplayResolver(dir, path);
  if (persistedTimes) h.planner = sessionPlannerDisplayTurns(dir, path);
  h.checkpoints = ctrl.CheckpointTurnsByMessageIndex();
  return h;
}

// The session a tab without a controller shows: "" when it has none.
std::string savedSessionPath(const historySource& src) {
  return base::Trimmed(WorkspaceTab::currentSessionPathOf(src.storedPath, src.leaseKey, nullptr));
}

// The tab's session folder (tabSessionDir) from the fields read in the same hold as its path.
std::string sourceSessionDir(const historySource& src) {
  return sessionDirForSnapshot({.ctrl = src.ctrl, .workspaceRoot = src.workspaceRoot});
}

}  // namespace

std::vector<HistoryMessage> App::History() { return HistoryForTab(""); }

desktop::HistoryPage App::HistoryPage(int64_t turnBound, int64_t pageSize) {
  return HistoryPageForTab("", turnBound, pageSize);
}

// A remote history comes as one page of the maximum size. Locally a live controller is preferred,
// and the saved file is read only when the tab has none. A failed read gives an empty list, not an
// error.
std::vector<HistoryMessage> App::HistoryForTab(std::string_view tabID) {
  if (activeRemoteWorkbench().ok) {
    return HistoryPageForTab(tabID, 0, kMaxHistoryPageTurns).Messages;
  }
  const historySource src = readHistorySource(*this, tabID);
  if (!src.tab) return {};
  if (src.ctrl) {
    const controllerHistory h = readControllerHistory(*src.ctrl, true);
    return historyMessagesWithPlannerDisplays(h.msgs.get(), h.resolve, h.planner, &h.checkpoints);
  }
  const std::string path = savedSessionPath(src);
  if (path.empty()) return {};
  auto msgs = previewSessionMessages(sourceSessionDir(src), path);
  return msgs ? std::move(*msgs) : std::vector<HistoryMessage>{};
}

desktop::HistoryPage App::HistoryPageForTab(std::string_view tabID, int64_t turnBound,
                                            int64_t pageSize) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    // The context ends after 15 seconds or with its parent, and is cancelled as soon as the call
    // returns. A failure or timeout gives an empty page.
    auto [ctx, cancel] = base::WithTimeout(tasksContext(), kRemoteHistoryTimeout, *clock);
    auto page = remote.client->HistoryBefore(ctx, turnBound, clampHistoryPageSize(pageSize));
    cancel();
    return page ? workbenchHistoryPage(*page) : desktop::HistoryPage{};
  }
  // The target is remote but its view isn't usable, for example for want of a client. An empty
  // page is returned so that local history isn't shown in its place.
  if (activeWorkbenchTargetIsRemote()) return {};
  const historySource src = readHistorySource(*this, tabID);
  if (!src.tab) return {};
  if (src.ctrl) {
    const controllerHistory h = readControllerHistory(*src.ctrl, true);
    return historyPageFromProviderMessages(h.msgs.get(), h.resolve, h.planner, &h.checkpoints,
                                           turnBound, pageSize);
  }
  const std::string path = savedSessionPath(src);
  if (path.empty()) return {};
  auto page = previewSessionPage(sourceSessionDir(src), path, turnBound, pageSize);
  return page ? std::move(*page) : desktop::HistoryPage{};
}

std::vector<int64_t> App::HistoryCheckpointTurnsForTab(std::string_view tabID) {
  if (activeRemoteWorkbenchView remote = activeRemoteWorkbench(); remote.ok) {
    std::vector<int64_t> out;
    out.reserve(remote.snapshot->Checkpoints.size());
    for (const auto& c : remote.snapshot->Checkpoints) out.push_back(c.DisplayTurn);
    return out;
  }
  const historySource src = readHistorySource(*this, tabID);
  // A tab with only a saved file has no checkpoint map to read. A missing tab also ends here,
  // since its ctrl is null.
  if (!src.ctrl) return {};
  // Without persisted times: only the visible turns and their positions count here.
  const controllerHistory h = readControllerHistory(*src.ctrl, false);
  return historyCheckpointTurns(h.msgs.get(), h.resolve, &h.checkpoints);
}

// The handlers capture this, so the App must outlive any call the bridge can make to them. Failed
// reads reach the caller as empty lists or pages, so it can't tell them from an empty history.
void App::bindHistoryOperations(Bridge& bridge) {
  bridge.Bind("History", [this] { return messagesJson(History()); });
  bridge.Bind("HistoryForTab",
              [this](const std::string& tabID) { return messagesJson(HistoryForTab(tabID)); });
  bridge.Bind("HistoryPage", [this](int64_t turnBound, int64_t pageSize) {
    return ToJson(HistoryPage(turnBound, pageSize));
  });
  bridge.Bind("HistoryPageForTab",
              [this](const std::string& tabID, int64_t turnBound, int64_t pageSize) {
                return ToJson(HistoryPageForTab(tabID, turnBound, pageSize));
              });
  bridge.Bind("HistoryCheckpointTurnsForTab", [this](const std::string& tabID) {
    base::Json out = base::Json::array();
    for (int64_t turn : HistoryCheckpointTurnsForTab(tabID)) out.push_back(turn);
    return out;
  });
}

}  // namespace kestovan::desktop
