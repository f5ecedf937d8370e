/*
 * Collects what a running turn shows in a tab and stores it as display-only history. Events arrive
 * through the tabEventSink hooks and go to the planner or the executor buffer of the tab's
 * tabDisplayState; flushDisplay empties both buffers and turns them into one write to the side
 * files. A write that fails joins a queue, which a single App task retries in order, and
 * flushAllPendingDisplayWrites makes the last attempt. The state's mu guards the buffers, the
 * queue and the two persist flags, and is not held while a write runs. The head of the queue stays
 * in place until it is stored, which keeps a tab's turns in order.
 */
#include "desktop/display_turns.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "desktop/tool_summaries.h"
#include "event/event.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "usertext/usertext.h"

namespace kestovan::desktop {

// The key of a message or user text in the display side files.
std::string messageDisplayKey(std::string_view text) { return base::Sha256Hex(text); }

// ---- buffers ----

void displayTextAccumulator::append(std::string part) {
  // Counts the bytes before the move, after which part's length can no longer be relied on.
  // Streamed pieces are kept apart and joined once in text(), so a long answer is not copied again
  // for each piece.
  size += part.size();
  parts.push_back(std::move(part));
}

// Used when a complete text supersedes the streamed pieces. The size is reset along with the
// parts, because text() reserves from it.
void displayTextAccumulator::replace(std::string part) {
  parts.clear();
  size = 0;
  append(std::move(part));
}

// With the parts "ab" and "c" it reserves 3 bytes and returns "abc"; without parts the result is
// empty.
std::string displayTextAccumulator::text() const {
  if (parts.empty()) return {};
  if (parts.size() == 1) return parts.front();
  std::string out;
  out.reserve(size);
  for (const auto& p : parts) out += p;
  return out;
}

HistoryMessage bufferedHistoryMessage::materialize() const {
  HistoryMessage m = message;
  // Only assistant messages gather their text in the accumulators. The other roles carry it in
  // message.Content from the start, and copying the empty accumulators over it would erase it.
  if (m.Role == "assistant") {
    m.Content = content.text();
    m.Reasoning = reasoning.text();
  }
  return m;
}

// Yields independent copies and leaves the buffer as it is; takeDisplayTurn does the clearing.
std::vector<HistoryMessage> displayTurnBuffer::materialize() const {
  std::vector<HistoryMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(m->materialize());
  return out;
}

// takeDisplayTurn puts this last, after the output kept from a cancelled turn.
HistoryMessage interruptedTurnDisplayNotice() {
  return HistoryMessage{
      .Role = "notice",
      .Content =
          "This turn was interrupted. Partial output is kept for reference; only completed "
          "tool pairs and a bounded recovery summary enter the next model turn. Inspect "
          "the workspace before continuing or reverting changes.",
      .Code = "cancelled_turn_display",
      .Level = "info",
  };
}

namespace {

// The returned reference points into the shared object and not into the vector, so it stays valid
// when later messages make the vector grow.
bufferedHistoryMessage& appendMessage(displayTurnBuffer& buffer, HistoryMessage m) {
  auto msg = std::make_shared<bufferedHistoryMessage>();
  msg->message = std::move(m);
  buffer.messages.push_back(msg);
  return *msg;
}

// Continues the assistant message at the end of the buffer. Any other role there closes it: text,
// a notice and more text give three messages, so the shown order is kept.
bufferedHistoryMessage& lastAssistant(displayTurnBuffer& buffer) {
  if (!buffer.messages.empty() && buffer.messages.back()->message.Role == "assistant") {
    return *buffer.messages.back();
  }
  return appendMessage(buffer, HistoryMessage{.Role = "assistant"});
}

// An accumulator without parts also counts as blank. Testing piece by piece avoids joining the
// text.
bool blankParts(const displayTextAccumulator& acc) {
  for (const auto& p : acc.parts) {
    if (!base::TrimSpace(p).empty()) return false;
  }
  return true;
}

void recordToolDispatch(displayTurnBuffer& buffer, const event::Tool& tool) {
  // Partial dispatches and those without a name leave no trace, not even an empty assistant
  // message, because this returns before one is created.
  if (tool.Partial || base::TrimSpace(tool.Name).empty()) return;
  bufferedHistoryMessage& target = ensureDisplayAssistantForTool(buffer);
  HistoryToolCall call{
      .ID = tool.ID,
      .Name = tool.Name,
      .Arguments = tool.Args,
      .ResolvedName = tool.ResolvedName,
      .CapabilityID = tool.CapabilityID,
      .ResolvedReadOnly = tool.ReadOnly,
      .Subject = historyToolSubject(tool.Name, tool.Args),
      .Summary = historyToolSummary(tool.Name, tool.Args, ""),
      .Diff = tool.Diff,
      .Added = tool.Added,
      .Removed = tool.Removed,
  };
  auto& calls = target.message.ToolCalls;
  if (!tool.ID.empty()) {
    // Remembers the name by ID for a result event that arrives without one.
    buffer.tools[tool.ID] = tool.Name;
    // A repeated dispatch with an ID already in this message replaces the earlier entry instead of
    // showing the call twice. Calls without an ID cannot be matched and are appended.
    for (auto& existing : calls) {
      if (existing.ID == tool.ID) {
        existing = std::move(call);
        return;
      }
    }
  }
  calls.push_back(std::move(call));
}

void recordToolResult(displayTurnBuffer& buffer, const event::Tool& tool) {
  std::string id = base::Trimmed(tool.ID);
  // Output takes precedence over Err, yet a non-empty Err still marks the result as failed. With
  // no output and the error "boom", the message carries "boom" both as content and as error text.
  const std::string& result = !tool.Output.empty() ? tool.Output : tool.Err;
  auto [content, errText] = plannerToolResultDisplay(result, !tool.Err.empty());
  // Gets the whole result, since the preview computed above is empty for a successful call.
  if (!id.empty()) updateBufferedHistoryToolCallSummary(buffer.messages, id, result);
  std::string name = tool.Name;
  if (name.empty()) {
    if (auto it = buffer.tools.find(id); it != buffer.tools.end()) name = it->second;
  }
  appendMessage(buffer, HistoryMessage{.Role = "tool",
                                       .Content = std::move(content),
                                       .ToolCallID = std::move(id),
                                       .ToolName = std::move(name),
                                       .ToolResultError = std::move(errText)});
}

}  // namespace

// Reuses the last assistant message while it has no visible text; reasoning does not count as
// such. After the text "x", a first call opens a new message and a second call joins it, so calls
// stay below the text that came before them.
bufferedHistoryMessage& ensureDisplayAssistantForTool(displayTurnBuffer& buffer) {
  if (!buffer.messages.empty()) {
    bufferedHistoryMessage& last = *buffer.messages.back();
    if (last.message.Role == "assistant" && blankParts(last.content)) return last;
  }
  return appendMessage(buffer, HistoryMessage{.Role = "assistant"});
}

void updateBufferedHistoryToolCallSummary(
    std::vector<std::shared_ptr<bufferedHistoryMessage>>& messages, std::string_view id,
    std::string_view result) {
  if (id.empty()) return;
  // Searches from the newest message, so an ID used again refers to its latest call. The search
  // ends at the first match even when that call already has a summary.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    for (auto& call : (*it)->message.ToolCalls) {
      if (call.ID != id) continue;
      // A summary already derived from the arguments at dispatch is kept; the result just fills a
      // gap.
      if (call.Summary.empty())
        call.Summary = historyToolSummary(call.Name, call.Arguments, result);
      return;
    }
  }
}

std::pair<std::string, std::string> plannerToolResultDisplay(std::string_view text, bool failed) {
  std::string_view trimmed = base::TrimSpace(text);
  // Successful output is not kept, so such a tool message has empty content. Without the failed
  // flag, the text itself can still mark the result as a failure.
  if (trimmed.empty() || (!failed && !historyToolResultFailed(text))) return {};
  std::string clipped = clipHistoryToolPreview(trimmed);
  return {clipped, clipped};
}

void recordHistoryDisplayEvent(displayTurnBuffer& buffer, const event::Event& e) {
  using K = event::Kind;
  switch (e.Kind) {
    case K::Reasoning:
      // Empty pieces are skipped before lastAssistant is called, which would otherwise add an
      // empty assistant message.
      if (!e.Text.empty()) lastAssistant(buffer).reasoning.append(e.Text);
      break;
    case K::Text:
      if (!e.Text.empty()) lastAssistant(buffer).content.append(e.Text);
      break;
    case K::Message: {
      if (e.Text.empty() && e.Reasoning.empty() && e.MemoryCitations.empty()) break;
      bufferedHistoryMessage& m = lastAssistant(buffer);
      // The complete text replaces the streamed pieces: "Hel" and "lo" followed by a message
      // "Hello" give "Hello" once. Members that are empty in the event leave what was streamed
      // untouched.
      if (!e.Text.empty()) m.content.replace(e.Text);
      if (!e.Reasoning.empty()) m.reasoning.replace(e.Reasoning);
      if (!e.MemoryCitations.empty()) m.message.MemoryCitations = e.MemoryCitations;
      break;
    }
    case K::ToolDispatch:
      recordToolDispatch(buffer, e.Tool);
      break;
    case K::ToolResult:
      recordToolResult(buffer, e.Tool);
      break;
    case K::Notice:
      if (base::TrimSpace(e.Text).empty()) break;
      appendMessage(buffer,
                    HistoryMessage{.Role = "notice",
                                   .Content = e.Text,
                                   .Detail = e.Detail,
                                   .Code = e.Code,
                                   .Level = e.Level == event::Level::Warn ? "warn" : "info"});
      break;
    case K::Phase:
      if (base::TrimSpace(e.Text).empty()) break;
      appendMessage(buffer, HistoryMessage{.Role = "phase", .Content = e.Text});
      break;
    default:
      break;
  }
}

// Looks for the newest user message. An empty result makes flushDisplay store nothing, as the turn
// would have no key.
std::string lastUserMessageContent(const std::vector<provider::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == "user") return usertext::UserMessageText(*it);
  }
  return {};
}

bool keepCancelledExecutorOutput(const std::vector<provider::Message>& history) {
  if (history.empty()) return false;
  // A transcript that ends with the user's message holds none of the turn's output, so the buffer
  // has the only copy of it.
  if (history.back().Role == "user") return true;
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    // Otherwise the newest local-only record with interruption data decides, through its Pending
    // flag. The scan stops at the user message, so records of earlier turns have no say.
    if (it->LocalOnly && it->InterruptedTurn) return it->InterruptedTurn->Pending;
    if (it->Role == "user") return false;
  }
  return false;
}

// ---- the tab's state ----

std::shared_ptr<tabDisplayState> WorkspaceTab::displayBufferState() {
  // Creates the state on first use. The lock ends with this call, so callers lock state->mu
  // without holding displayStateMu.
  std::lock_guard lock(displayStateMu);
  if (!displayState) displayState = std::make_shared<tabDisplayState>();
  return displayState;
}

// Lets a tab share the state of another, including its unsaved messages and queued writes. A null
// argument keeps the present state.
void WorkspaceTab::adoptDisplayState(std::shared_ptr<tabDisplayState> state) {
  if (!state) return;
  std::lock_guard lock(displayStateMu);
  displayState = std::move(state);
}

void WorkspaceTab::resetDisplayTurn() {
  auto state = displayBufferState();
  std::lock_guard lock(state->mu);
  // A turn that was never taken keeps its messages and their tool names for the next flush.
  for (displayTurnBuffer* b : {&state->planner, &state->executor}) {
    if (b->messages.empty()) b->tools.clear();
  }
}

void WorkspaceTab::recordDisplayEvent(const event::Event& e) {
  auto state = displayBufferState();
  std::lock_guard lock(state->mu);
  displayTurnBuffer& buffer =
      base::TrimSpace(e.Source) == "planner" ? state->planner : state->executor;
  recordHistoryDisplayEvent(buffer, e);
}

std::vector<HistoryMessage> WorkspaceTab::takeDisplayTurn(bool keepExecutorOutput) {
  auto state = displayBufferState();
  std::lock_guard lock(state->mu);
  // Planner messages are taken in either case, and executor messages just on request. Both buffers
  // are emptied below regardless, so executor output that is not kept is dropped here.
  std::vector<HistoryMessage> out = state->planner.materialize();
  if (keepExecutorOutput) {
    for (auto& m : state->executor.materialize()) out.push_back(std::move(m));
    // Added when anything is stored for a kept cancelled turn, even if all of it came from the
    // planner.
    if (!out.empty()) out.push_back(interruptedTurnDisplayNotice());
  }
  state->planner = {};
  state->executor = {};
  return out;
}

// ---- the sink's hooks ----

void tabEventSink::resetDisplayTurn(App*) {
  auto [tab, ctrl] = eventTabAndController();
  if (tab) tab->resetDisplayTurn();
}

void tabEventSink::recordDisplay(App*, const event::Event& e) {
  auto [tab, ctrl] = eventTabAndController();
  if (tab) tab->recordDisplayEvent(e);
}

void tabEventSink::flushDisplay(App* app, bool cancelled) {
  auto [tab, ctrl] = eventTabAndController();
  if (!tab || !ctrl || app == nullptr) return;
  // The same history snapshot serves the decision on keeping output and the user text that keys
  // the turn, so both refer to the same state of the transcript.
  provider::SharedMessages history = ctrl->History();
  const bool keep = cancelled && keepCancelledExecutorOutput(history.get());
  // Empties the buffers before the checks below, so a turn that cannot be stored does not carry
  // over into the next one.
  std::vector<HistoryMessage> messages = tab->takeDisplayTurn(keep);
  if (messages.empty()) return;
  std::string sessionPath = ctrl->SessionPath();
  if (sessionPath.empty()) return;
  std::string userContent = lastUserMessageContent(history.get());
  if (base::TrimSpace(userContent).empty()) return;
  std::shared_ptr<displaySideFiles> files = app->displayFiles;
  if (!files) return;
  // The write owns everything it needs, including a reference to the side files, so a later retry
  // still targets this session whatever the tab shows by then.
  auto write = std::make_shared<pendingDisplayWrite>(pendingDisplayWrite{
      .dir = controllerSessionDir(ctrl.get()),
      .sessionPath = std::move(sessionPath),
      .userContent = std::move(userContent),
      .messages = std::move(messages),
      .persist = [files](std::string_view dir, std::string_view path, std::string_view user,
                         const std::vector<HistoryMessage>& msgs) {
        return files->recordSessionPlannerDisplay(dir, path, user, msgs);
      }});
  persistOrEnqueueDisplayWrite(*app, tab->displayBufferState(), write);
}

// ---- writes ----

namespace {

base::Error runPersist(const pendingDisplayWrite& w) {
  return w.persist(w.dir, w.sessionPath, w.userContent, w.messages);
}

}  // namespace

void persistOrEnqueueDisplayWrite(App& app, const std::shared_ptr<tabDisplayState>& state,
                                  const std::shared_ptr<pendingDisplayWrite>& write) {
  if (!state || !write || !write->persist) return;
  bool queued = false;
  {
    // Held just for the look at the queue, since the write below does file work.
    std::lock_guard lock(state->mu);
    queued = !state->pendingWrites.empty();
  }
  // A new write never overtakes a queued one: the turns of a tab are stored in order.
  if (!queued) {
    // The first attempt runs on the caller's thread; the queue comes into play when it fails or
    // when older writes are waiting.
    base::Error err = runPersist(*write);
    if (!err) return;
    base::log::Warn("desktop: persist display-only turn history; queued for retry", {{"err", err}});
  }
  enqueuePendingDisplayWrite(app, state, write);
}

void enqueuePendingDisplayWrite(App& app, const std::shared_ptr<tabDisplayState>& state,
                                const std::shared_ptr<pendingDisplayWrite>& write) {
  if (!state || !write || !write->persist) return;
  {
    std::lock_guard lock(state->mu);
    state->pendingWrites.push_back(write);
    // At most one retry task runs per state. A running one goes on until the queue is empty, so it
    // also reaches this write unless it gives up earlier.
    if (state->persistRunning) return;
    state->persistRunning = true;
  }
  App* a = &app;
  if (!app.goSafe("retryPendingDisplayWrites",
                  [a, state] { retryPendingDisplayWrites(*a, state); })) {
    // The App's tasks have ended: the write stays queued for the final flush.
    std::lock_guard lock(state->mu);
    // The flag was set for a task that did not start; left set, it would keep later calls from
    // starting one.
    state->persistRunning = false;
  }
}

void retryPendingDisplayWrites(App& app, const std::shared_ptr<tabDisplayState>& state) {
  if (!state) return;
  auto stop = [&state] {
    std::lock_guard lock(state->mu);
    state->persistRunning = false;
  };
  while (true) {
    std::shared_ptr<pendingDisplayWrite> head;
    base::Error err;
    bool stored = false;
    // Each head gets up to four attempts. Once it is stored, the outer loop moves on to the next
    // with a fresh count.
    for (int attempt = 0; attempt < 4 && !stored; attempt++) {
      if (attempt > 0) {
        // The pauses are 50, 200 and 450 ms; an ending App ends the task (the write stays
        // queued).
        if (app.clock->Sleep(app.tasksContext(),
                             std::chrono::milliseconds(attempt * attempt * 50))) {
          stop();
          return;
        }
      }
      {
        // Reads the head anew on each attempt, because a flush may have emptied the queue during
        // the pause.
        std::lock_guard lock(state->mu);
        if (state->pendingWrites.empty()) {
          state->persistRunning = false;
          return;
        }
        head = state->pendingWrites.front();
        // Tells flushPendingDisplayWrites to wait, as the write runs without the lock and its
        // entry is still in the queue.
        state->persistInFlight = true;
      }
      err = runPersist(*head);
      // Held to the end of the attempt, so the flag and the removal of the head change together. A
      // waiting flush therefore cannot take over an entry that has just been stored and write it
      // twice.
      std::lock_guard lock(state->mu);
      state->persistInFlight = false;
      if (!err) {
        stored = true;
        if (!state->pendingWrites.empty() && state->pendingWrites.front() == head) {
          state->pendingWrites.pop_front();
        }
      }
      state->persistIdle.notify_all();
    }
    if (!stored) {
      // Clears persistRunning but leaves the queue intact; the next enqueued write starts a new
      // task, which begins with the oldest entry.
      stop();
      base::log::Warn("desktop: display-only turn history remains pending after retries",
                      {{"err", err}});
      return;
    }
  }
}

void flushPendingDisplayWrites(const std::shared_ptr<tabDisplayState>& state) {
  if (!state) return;
  std::deque<std::shared_ptr<pendingDisplayWrite>> writes;
  {
    std::unique_lock lock(state->mu);
    // A write the retry task is storing right now is finished (or put back) first.
    state->persistIdle.wait(lock, [&state] { return !state->persistInFlight; });
    // Takes the whole queue at once, so a retry task that wakes later finds it empty and ends. The
    // writes then run without the lock.
    writes.swap(state->pendingWrites);
  }
  for (const auto& w : writes) {
    // No further attempt follows: a write that fails here is logged and dropped, and the remaining
    // ones are still tried.
    if (base::Error err = runPersist(*w)) {
      base::log::Warn("desktop: drop display-only turn history after final retry", {{"err", err}});
    }
  }
}

void App::flushAllPendingDisplayWrites() {
  std::vector<std::shared_ptr<WorkspaceTab>> all;
  {
    std::shared_lock lock(mu);
    // The tabs are copied out so that the App's lock is not held during file work.
    all = runtimeTabsLocked();
  }
  std::vector<std::shared_ptr<tabDisplayState>> states;
  for (const auto& tab : all) {
    std::shared_ptr<tabDisplayState> state;
    {
      std::lock_guard lock(tab->displayStateMu);
      // Reads the member directly, since displayBufferState would create a state for a tab that
      // has none to flush.
      state = tab->displayState;
    }
    // A detached clone shares its source's state: flush each once.
    if (state && std::find(states.begin(), states.end(), state) == states.end()) {
      states.push_back(state);
    }
  }
  for (const auto& state : states) flushPendingDisplayWrites(state);
}

}  // namespace kestovan::desktop
