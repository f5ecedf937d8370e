// The goal state machine and its state file writes.

#include "control/goalmachine.h"

#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>

#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/random.h"
#include "base/unicode.h"
#include "control/sidefiles.h"
#include "fileutil/atomic.h"

namespace kestovan::control {

namespace {

// These words are stored in the state file and compared when it is read back, so changing one
// would make existing files stop matching.
constexpr std::string_view kGoalRunning = "running";
constexpr std::string_view kGoalStopped = "stopped";
constexpr std::string_view kGoalBlocked = "blocked";
constexpr std::string_view kGoalComplete = "complete";

// The characters stripped from both ends of a blocked reason.
constexpr std::array<char32_t, 25> kGoalReasonTrimSet = {
    U' ',  U'\t', U'\r', U'\n', U':', U'：', U',', U'，', U'.', U'。', U';',  U'；', U'!',
    U'！', U'?',  U'？', U'-',  U'—', U'_',  U'[', U']',  U'(', U')',  U'（', U'）'};

bool goalReasonTrimmed(char32_t cp) {
  for (char32_t c : kGoalReasonTrimSet) {
    if (c == cp) return true;
  }
  return false;
}

// The code point that ends at s's last byte and its size (an invalid byte counts as one).
char32_t goalLastRune(std::string_view s, size_t& size) {
  // s must not be empty, or the subtraction wraps around. cleanGoalBlockReason checks this before
  // each call.
  size_t start = s.size() - 1;
  // Steps back over continuation bytes, three at most, to the byte that may start the code point.
  // For a final "：" (EF BC 9A) it passes 9A and BC, stops at EF and decodes a size of 3.
  while (start > 0 && s.size() - start < 4 &&
         (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
  }
  size_t n = 0;
  char32_t cp = base::DecodeRune(s, start, n);
  // The decoded code point must reach exactly to the end. In "a" followed by a stray 0x80 the
  // decode covers only "a", so the last byte alone is reported as invalid; U+FFFD is not in the
  // trim set, and trimming stops there.
  if (start + n == s.size()) {
    size = n;
    return cp;
  }
  size = 1;
  return U'\uFFFD';
}

}  // namespace

// ---- Reason handling and texts ------------------------------------------------------------------

std::string cleanGoalBlockReason(std::string_view reason) {
  // Strips whole code points from the front, then from the back: "[: need API key. ]" becomes
  // "need API key". Punctuation inside stays, and a reason made only of trimmed characters becomes
  // empty.
  std::string_view s = base::TrimUnicodeSpace(reason);
  while (!s.empty()) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(s, 0, n);
    if (!goalReasonTrimmed(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    size_t n = 0;
    char32_t cp = goalLastRune(s, n);
    if (!goalReasonTrimmed(cp)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

// Reduces a reason to lowercase letters and digits with single spaces, for comparison only: "Need
// API-key!" and "need api key" both give "need api key".
std::string normalizeGoalBlockReason(std::string_view reason) {
  const std::string lower = base::ToLowerUnicode(cleanGoalBlockReason(reason));
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < lower.size();) {
    size_t n = 0;
    char32_t cp = base::DecodeRune(lower, i, n);
    i += n;
    const auto c = static_cast<UChar32>(cp);
    if (u_isalpha(c) || u_isdigit(c)) {
      // The space is written only when another letter or digit follows, so a run of other
      // characters gives one space and none appears at either end.
      if (gap && !out.empty()) out += ' ';
      gap = false;
      base::AppendRune(out, cp);
    } else {
      gap = true;
    }
  }
  return out;
}

bool sameGoalBlock(std::string_view a, std::string_view b) {
  // Two reasons without any letter or digit both normalise to an empty string and so count as the
  // same.
  return normalizeGoalBlockReason(a) == normalizeGoalBlockReason(b);
}

std::string formatIncompleteTodos(const std::vector<evidence::TodoItem>& todos,
                                  std::string_view extra) {
  std::vector<std::string> issues;
  std::string open;
  for (const auto& t : todos) {
    std::string_view status = base::TrimUnicodeSpace(t.Status);
    // Any status other than completed, an unknown word included, leaves the task open; a blank one
    // is listed as pending.
    if (status == evidence::kTodoCompleted) continue;
    if (status.empty()) status = evidence::kTodoPending;
    open += fmt::format("\n  - {} ({})", t.Content, status);
  }
  if (!open.empty()) issues.push_back("the following tasks are still incomplete:" + open);
  if (!extra.empty()) issues.emplace_back(extra);
  // An empty result tells advance that nothing stands in the way of completion.
  if (issues.empty()) return {};
  std::string out = "Goal signaled complete but issues remain:\n";
  for (const auto& issue : issues) out += "- " + issue + "\n";
  out += "Fix or use todo_write/complete_step to mark done, then [goal:complete] again.";
  return out;
}

std::string newGoalScopeID() {
  auto hex = base::RandomHex(16);
  if (!hex) {
    // Without random bytes, the process id and the clock keep ids from different processes and
    // moments apart.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return fmt::format("goal-fallback-{}-{}", ::getpid(), ns);
  }
  return "goal-" + *hex;
}

// ---- Readers ------------------------------------------------------------------------------------

bool stateGoalMachine::activeLocked() const {
  // The caller holds mu_. Both tests matter: a blocked or stopped goal keeps its text, and a
  // running status without text is no goal.
  return !base::TrimUnicodeSpace(f_.goal).empty() && f_.status == kGoalRunning;
}

bool stateGoalMachine::stepHoldsLocked(const goalStep& step) const {
  // A step is good only until the epoch moves on. A new goal, stop, resume, restore or a later
  // advance raises it, which voids continuations decided earlier.
  return step.continue_ && step.token == continuation_epoch_ && activeLocked();
}

void stateGoalMachine::ensureScopeLocked() {
  if (f_.scopeID.empty()) f_.scopeID = newGoalScopeID();
}

std::string stateGoalMachine::goalText() {
  std::lock_guard lock(mu_);
  return f_.goal;
}

goalView stateGoalMachine::snapshot() {
  std::lock_guard lock(mu_);
  return {f_.goal, f_.status, f_.researchMode, f_.dedoZevuzereTaskID};
}

bool stateGoalMachine::active() {
  std::lock_guard lock(mu_);
  return activeLocked();
}

std::string stateGoalMachine::statusForDisplay() {
  std::lock_guard lock(mu_);
  return f_.status.empty() ? std::string(kGoalStopped) : f_.status;
}

std::string stateGoalMachine::currentDedoZevuzereTaskID() {
  std::lock_guard lock(mu_);
  // Empty unless the goal is running, whereas snapshot returns the id in any status.
  return activeLocked() ? f_.dedoZevuzereTaskID : std::string();
}

uint64_t stateGoalMachine::continuationToken() {
  std::lock_guard lock(mu_);
  return continuation_epoch_;
}

std::optional<std::pair<std::string, std::string>> stateGoalMachine::deliveryScope() {
  std::lock_guard lock(mu_);
  if (!activeLocked()) return std::nullopt;
  // This read may create the scope id. Nothing is written here; the id reaches the file with the
  // next state that is built.
  ensureScopeLocked();
  return std::pair<std::string, std::string>{f_.scopeID, f_.goal};
}

evidence::DeliveryCheckpoint stateGoalMachine::deliveryState() {
  std::lock_guard lock(mu_);
  return f_.deliveryCheckpoint;
}

// ---- Writers ------------------------------------------------------------------------------------

void stateGoalMachine::setStatePath(std::string path) {
  std::lock_guard lock(mu_);
  // An empty path turns persistence off, as buildStateLocked then returns nothing.
  state_path_ = std::move(path);
}

goalFields stateGoalMachine::capture() {
  std::lock_guard lock(mu_);
  return f_;
}

void stateGoalMachine::restore(const goalFields& fields) {
  std::lock_guard lock(mu_);
  f_ = fields;
  // The epoch is not among the captured fields and never goes back, so steps decided before the
  // restore cannot match again.
  ++continuation_epoch_;
}

std::optional<goalStateWrite> stateGoalMachine::set(std::string_view text, GoalResearchMode mode,
                                                    std::string_view task_id,
                                                    const std::vector<evidence::TodoItem>& todos) {
  const std::string goal(base::TrimUnicodeSpace(text));
  std::lock_guard lock(mu_);
  // Setting the same running goal again leaves the epoch, the turn count and the scope alone, so a
  // continuation under way stays valid.
  if (!goal.empty() && goal == f_.goal && f_.status == kGoalRunning && mode == f_.researchMode &&
      task_id == f_.dedoZevuzereTaskID) {
    return std::nullopt;
  }
  ++continuation_epoch_;
  // Starting from fresh fields resets turns, blocks and the checkpoint. It also puts strict back
  // to its default, so setStrict has to follow set.
  goalFields next;
  if (!goal.empty()) {
    next.goal = goal;
    next.status = kGoalRunning;
    next.researchMode = mode;
    next.dedoZevuzereTaskID = std::string(task_id);
    next.scopeID = newGoalScopeID();
    // The checkpoint must carry the goal's own scope id; setDeliveryCheckpoint refuses one from
    // another scope.
    next.deliveryCheckpoint.ScopeID = next.scopeID;
  } else {
    next.status = kGoalStopped;
  }
  f_ = std::move(next);
  return buildStateLocked(todos);
}

std::optional<goalStateWrite> stateGoalMachine::setStrict(
    bool strict, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // The epoch stays as it is, so a continuation already decided still holds.
  f_.strict = strict;
  return buildStateLocked(todos);
}

std::optional<goalStateWrite> stateGoalMachine::stop(std::string_view status,
                                                     const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  ++continuation_epoch_;
  // Only a running goal takes the new status; blocked or complete is not overwritten. The goal
  // text stays, which lets resume pick it up.
  if (activeLocked()) f_.status = std::string(status);
  f_.intercepts = 0;
  f_.selfCheckDone = false;
  f_.idleTurns = 0;
  return buildStateLocked(todos);
}

std::pair<std::optional<goalStateWrite>, bool> stateGoalMachine::resume(
    const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // Completion clears the goal text, so there is nothing to resume; the false tells this apart
  // from a resume that had no path to write to.
  if (base::TrimUnicodeSpace(f_.goal).empty() || f_.status == kGoalComplete) {
    return {std::nullopt, false};
  }
  ++continuation_epoch_;
  f_.status = kGoalRunning;
  // The earlier block is forgotten, so the same reason has to be repeated from one again before it
  // stops the goal.
  f_.blocks = 0;
  f_.block.clear();
  f_.intercepts = 0;
  f_.selfCheckDone = false;
  f_.idleTurns = 0;
  ensureScopeLocked();
  return {buildStateLocked(todos), true};
}

std::optional<goalStateWrite> stateGoalMachine::setDeliveryCheckpoint(
    const evidence::DeliveryCheckpoint& cp, const std::vector<evidence::TodoItem>& todos) {
  std::lock_guard lock(mu_);
  // Drops a checkpoint that arrives after its goal was replaced. The empty test keeps two missing
  // ids from counting as a match.
  if (f_.scopeID.empty() || f_.scopeID != cp.ScopeID) return std::nullopt;
  f_.deliveryCheckpoint = cp;
  return buildStateLocked(todos);
}

goalStep stateGoalMachine::advance(std::string_view marker, std::string_view reason,
                                   bool /*tool_used*/, const std::vector<evidence::TodoItem>& todos,
                                   std::string_view readiness, uint64_t token) {
  // Idle turns are not counted: the tool flag sees only the last assistant message, which at
  // the normal end of a turn asks for no tools, so every goal turn would look idle.
  std::lock_guard lock(mu_);
  // A turn that began under an older epoch changes nothing, not even the turn count. Token 0 skips
  // this check.
  if (token != 0 && token != continuation_epoch_) return {};
  if (!activeLocked()) return {};
  // Raised before the step takes its token, so this step is the only one that holds and any
  // earlier one is void.
  ++continuation_epoch_;
  ++f_.turns;
  goalStep step;
  step.token = continuation_epoch_;

  if (marker == kGoalMarkerBlocked) {
    f_.idleTurns = 0;
    std::string cleaned = cleanGoalBlockReason(reason);
    // Gives the block a text even when the reason was only punctuation; with an empty f_.block the
    // next report could not be recognised as a repeat.
    if (cleaned.empty()) cleaned = kGoalBlocked;
    // Counts reports of the same block in a row: "Need key." and then "need key!" gives 2, while a
    // different reason starts again at 1. f_.block keeps the first wording, and the notice shows
    // the latest.
    if (!f_.block.empty() && sameGoalBlock(cleaned, f_.block)) {
      ++f_.blocks;
    } else {
      f_.blocks = 1;
      f_.block = cleaned;
    }
    if (f_.blocks >= kGoalBlocksToStop) {
      f_.status = kGoalBlocked;
      step.notice = "goal blocked: " + cleaned;
    }
  } else if (marker == kGoalMarkerComplete) {
    const std::string issues = formatIncompleteTodos(todos, readiness);
    // With issues open, a goal that is not strict is sent back once: the first claim raises
    // intercepts to 1 and the second completes despite the issues. A strict goal is sent back as
    // long as issues remain.
    if (!issues.empty() && (f_.strict || f_.intercepts == 0)) {
      ++f_.intercepts;
      step.prompt = issues;
    } else if (!f_.strict || f_.selfCheckDone) {
      f_.intercepts = 0;
      f_.selfCheckDone = false;
      f_.idleTurns = 0;
      f_.blocks = 0;
      f_.block.clear();
      // The text goes but scopeID stays, so a last checkpoint of this goal is still accepted.
      f_.goal.clear();
      f_.status = kGoalComplete;
      step.notice = "goal complete";
    } else {
      // A strict goal without issues must claim completion twice: the first claim gets the
      // self-check prompt, the second ends the goal.
      f_.selfCheckDone = true;
      step.prompt = kGoalSelfCheckPrompt;
    }
  } else {
    // A turn without either marker breaks the streak, so blocks, intercepts and the self-check
    // start over.
    f_.blocks = 0;
    f_.block.clear();
    f_.intercepts = 0;
    f_.selfCheckDone = false;
    f_.idleTurns = 0;
  }

  // Checked last and only without a notice, so a goal that completes or blocks on its final turn
  // keeps that outcome. A prompt set above may remain in the step, but with continue_ false it is
  // not handed out.
  if (step.notice.empty() && f_.turns >= kGoalTurnLimit) {
    f_.status = kGoalBlocked;
    f_.block = kGoalContinuationLimit;
    f_.intercepts = 0;
    f_.selfCheckDone = false;
    f_.idleTurns = 0;
    step.notice = kGoalContinuationLimit;
  }
  step.continue_ = step.notice.empty();
  // State is built only when the goal ends; until then the counters live in memory unless another
  // writer builds a state. The caller has to write it.
  if (!step.notice.empty()) step.state = buildStateLocked(todos);
  return step;
}

std::optional<std::string> stateGoalMachine::acceptContinuation(const goalStep& step) {
  std::lock_guard lock(mu_);
  if (!stepHoldsLocked(step)) return std::nullopt;
  // The prompt may be empty on a valid step, so callers must tell an empty string from no value.
  return step.prompt;
}

// Checks the step again and copies the goal under the same lock, so the text, mode and ids
// returned belong together.
std::optional<goalContinuationSnapshot> stateGoalMachine::admitContinuation(const goalStep& step) {
  std::lock_guard lock(mu_);
  if (!stepHoldsLocked(step)) return std::nullopt;
  ensureScopeLocked();
  return goalContinuationSnapshot{f_.goal, f_.researchMode, f_.dedoZevuzereTaskID, f_.scopeID};
}

// ---- The state file -----------------------------------------------------------------------------

std::optional<goalStateWrite> stateGoalMachine::buildStateLocked(
    const std::vector<evidence::TodoItem>& todos) {
  if (state_path_.empty()) return std::nullopt;
  goalState s;
  s.Goal = f_.goal;
  s.Status = f_.status;
  s.ResearchMode = f_.researchMode;
  s.DedoZevuzereTaskID = f_.dedoZevuzereTaskID;
  s.ScopeID = f_.scopeID;
  s.DeliveryCheckpoint = f_.deliveryCheckpoint;
  s.Turns = f_.turns;
  s.Blocks = f_.blocks;
  s.Block = f_.block;
  s.Strict = f_.strict;
  s.Todos = todos;
  // The number is given under mu_, so a higher one means a newer state, whatever order the writes
  // happen in.
  return goalStateWrite{state_path_, encodeGoalState(s), ++state_seq_};
}

base::Error stateGoalMachine::writeStateErr(const goalStateWrite& state) {
  if (state.path.empty() || state.bytes.empty()) return {};
  // A separate mutex, so that readers of the machine do not wait for the disk.
  std::lock_guard lock(write_mu_);
  // Keeps an older state from overwriting a newer one: if 5 is written first, 4 is dropped without
  // an error. A state with number 0 has no order and is written regardless.
  if (state.seq != 0 && state.seq <= last_written_seq_) return {};
  const std::string dir = std::filesystem::path(state.path).parent_path().string();
  if (!dir.empty()) {
    if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  }
  if (base::Error err =
          fileutil::AtomicWriteFile(base::Background(), state.path, state.bytes, 0644)) {
    return err;
  }
  // Recorded only after the write succeeded, so a failed state can be tried again with the same
  // number.
  if (state.seq != 0) last_written_seq_ = state.seq;
  return {};
}

void stateGoalMachine::writeState(const goalStateWrite& state) {
  if (base::Error err = writeStateErr(state)) {
    base::log::Warn("controller: write goal state", {{"err", err}});
  }
}

void stateGoalMachine::persistWithTodos(const std::vector<evidence::TodoItem>& todos) {
  std::optional<goalStateWrite> state;
  {
    // The lock covers only the building of the state; the file is written after it is released.
    std::lock_guard lock(mu_);
    state = buildStateLocked(todos);
  }
  if (state) writeState(*state);
}

void stateGoalMachine::persistDeliveryCheckpoint(const evidence::DeliveryCheckpoint& cp,
                                                 const std::vector<evidence::TodoItem>& todos) {
  if (auto state = setDeliveryCheckpoint(cp, todos)) writeState(*state);
}

namespace {

// The goal state of the session at path: none for a blank path, a missing file or a failure
// (logged with the reader's texts).
std::optional<goalState> goalStateOfSession(const std::string& session_path) {
  if (base::TrimUnicodeSpace(session_path).empty()) return std::nullopt;
  auto read = readGoalStateFile(goalStatePath(session_path));
  if (!read) {
    base::log::Warn(
        read.error().parse ? "controller: parse goal state" : "controller: read goal state",
        {{"err", read.error().err}});
    return std::nullopt;
  }
  return std::move(*read);
}

}  // namespace

void stateGoalMachine::restoreFromState(const std::string& session_path) {
  // The file is read before the lock is taken. Without a state the machine stays as it was, its
  // epoch included.
  std::optional<goalState> s = goalStateOfSession(session_path);
  if (!s) return;
  std::lock_guard lock(mu_);
  goalFields next;
  next.goal = std::string(base::TrimUnicodeSpace(s->Goal));
  next.status = s->Status.empty() ? std::string(kGoalStopped) : s->Status;
  next.researchMode = s->ResearchMode;
  next.dedoZevuzereTaskID = std::string(base::TrimUnicodeSpace(s->DedoZevuzereTaskID));
  next.scopeID = std::string(base::TrimUnicodeSpace(s->ScopeID));
  // A stored goal without an id gets one now, since checkpoints are matched by scope.
  if (!next.goal.empty() && next.scopeID.empty()) next.scopeID = newGoalScopeID();
  evidence::DeliveryCheckpoint cp = s->DeliveryCheckpoint;
  // Makes the checkpoint fit the scope: without a scope it is emptied, without its own id it
  // adopts this one, and under a foreign id its content is dropped and only the right id kept.
  if (next.scopeID.empty()) {
    cp = {};
  } else if (cp.ScopeID.empty()) {
    cp.ScopeID = next.scopeID;
  } else if (cp.ScopeID != next.scopeID) {
    cp = evidence::DeliveryCheckpoint{.ScopeID = next.scopeID};
  }
  next.deliveryCheckpoint = cp;
  next.turns = s->Turns;
  next.blocks = s->Blocks;
  next.block = s->Block;
  next.strict = s->Strict;
  // intercepts and selfCheckDone are not in the file, so a restored goal starts them afresh while
  // turns and blocks go on counting.
  f_ = std::move(next);
  ++continuation_epoch_;
}

std::optional<std::vector<evidence::TodoItem>> stateGoalMachine::terminalTodosFromState(
    const std::string& session_path) {
  std::optional<goalState> s = goalStateOfSession(session_path);
  if (!s || s->Todos.empty()) return std::nullopt;
  if (s->Status != kGoalBlocked && s->Status != kGoalStopped && s->Status != kGoalComplete) {
    return std::nullopt;
  }
  return std::move(s->Todos);
}

}  // namespace kestovan::control
