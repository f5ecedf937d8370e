// Research goals on the controller side: a research goal is bound to a task of the workspace's
// research task store, and every goal turn records its trace there (heartbeats, the findings the
// model reports in evidence blocks, the direction it took, and the task's end). Bookkeeping never
// fails a turn: a store failure is logged as a warning beginning "controller: ".

#include "control/research.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/log.h"
#include "base/unicode.h"
#include "control/compose.h"
#include "control/controller.h"
#include "dedozevuzere/store.h"

namespace kestovan::control {

namespace {

// Decodes one string key; a missing or null key leaves out untouched. False: a wrong type.
bool researchDecodeString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Null counts as missing, so the caller's default stays in place; a number such as {"id": 5} is
  // a wrong type and makes the whole block fail.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One block object (null gives the empty block); nothing when a key has the wrong type.
std::optional<dedoZevuzereEvidenceBlock> researchDecodeBlock(const base::Json& v) {
  dedoZevuzereEvidenceBlock b;
  DedoZevuzereEvidenceInput& e = b.Evidence;
  if (v.is_null()) return b;
  if (!v.is_object()) return std::nullopt;
  // The chain stops at the first key of a wrong type, and the partly filled block is then thrown
  // away.
  if (!researchDecodeString(v, "criterion_id", b.CriterionID) ||
      !researchDecodeString(v, "id", e.ID) || !researchDecodeString(v, "kind", e.Kind) ||
      !researchDecodeString(v, "summary", e.Summary) ||
      !researchDecodeString(v, "source", e.Source) ||
      !researchDecodeString(v, "command", e.Command)) {
    return std::nullopt;
  }
  if (auto it = v.find("paths"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    // Collected separately and moved into the block once every element has passed. A null element
    // becomes an empty string, so the other entries keep their positions.
    std::vector<std::string> paths;
    for (const base::Json& p : *it) {
      if (p.is_null()) {
        paths.emplace_back();
      } else if (p.is_string()) {
        paths.push_back(p.get<std::string>());
      } else {
        return std::nullopt;
      }
    }
    e.Paths = std::move(paths);
  }
  if (auto it = v.find("accepted"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    e.Accepted = it->get<bool>();
  }
  return b;
}

// The next closing tag (either spelling) at or after from: its position and length.
std::pair<size_t, size_t> researchFindClose(std::string_view text, size_t from) {
  size_t a = text.find(kDedoZevuzereEvidenceClose, from);
  size_t b = text.find(kDedoZevuzereEvidenceCloseAlt, from);
  if (a == std::string_view::npos && b == std::string_view::npos) return {a, 0};
  // The nearer tag wins, whichever spelling it has. Its length is returned too, so callers can
  // step past it without knowing which one was found.
  if (b == std::string_view::npos || (a != std::string_view::npos && a <= b)) {
    return {a, kDedoZevuzereEvidenceClose.size()};
  }
  return {b, kDedoZevuzereEvidenceCloseAlt.size()};
}

// Changes just the bytes A to Z; bytes of multi-byte UTF-8 characters lie outside that range and
// stay as they are.
std::string researchLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

std::string researchJoin(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// The criteria given to each task created by prepareDedoZevuzereTask. Both are required, and their
// IDs are the names under which evidence can be recorded against them.
std::vector<dedozevuzere::SuccessCriterion> researchDefaultCriteria() {
  return {
      {.ID = "objective_evidence",
       .Description = "The goal outcome is supported by direct evidence, such as inspected code, "
                      "reproduced behavior, source material, or concrete findings.",
       .Required = true},
      {.ID = "verification",
       .Description = "The result has relevant verification evidence, such as tests, commands, "
                      "benchmarks, manual checks, or a documented reason why verification is not "
                      "applicable.",
       .Required = true},
  };
}

// The single time source for heartbeats, directions, findings and fallback finding IDs here.
base::Time researchNow() { return base::RealClock().Now(); }

}  // namespace

// ---- Evidence blocks and direction summaries ----------------------------------------------------

std::vector<dedoZevuzereEvidenceBlock> parseDedoZevuzereEvidenceBlocks(std::string_view text) {
  std::vector<dedoZevuzereEvidenceBlock> out;
  size_t pos = 0;
  for (;;) {
    // Scans left to right, pairing each opening tag with the nearest closing tag after it.
    size_t open = text.find(kDedoZevuzereEvidenceOpen, pos);
    if (open == std::string_view::npos) break;
    size_t body_start = open + kDedoZevuzereEvidenceOpen.size();
    auto [close, close_len] = researchFindClose(text, body_start);
    // An opening tag without a close ends the scan, for example when the reply was cut off; blocks
    // already collected are kept.
    if (close == std::string_view::npos) break;
    // Advanced before the body is examined, so each "continue" below moves on to the next block
    // instead of reading the same one again.
    pos = close + close_len;
    std::string_view body = base::TrimUnicodeSpace(text.substr(body_start, close - body_start));
    if (body.empty()) continue;
    auto parsed = base::ParseJson(body);
    if (!parsed) continue;
    if (parsed->is_array()) {
      // An array counts as a whole: if one item has a wrong type, none of its blocks are added.
      // Collecting them here first keeps the good items before the bad one out of the result.
      std::vector<dedoZevuzereEvidenceBlock> blocks;
      bool ok = true;
      for (const base::Json& item : *parsed) {
        auto b = researchDecodeBlock(item);
        if (!b) {
          ok = false;
          break;
        }
        blocks.push_back(std::move(*b));
      }
      if (ok) {
        out.insert(out.end(), std::make_move_iterator(blocks.begin()),
                   std::make_move_iterator(blocks.end()));
      }
      continue;
    }
    // A bare null body decodes to an empty block and is dropped here, whereas a null inside an
    // array is kept as an empty block.
    if (auto b = researchDecodeBlock(*parsed); b && !parsed->is_null()) {
      out.push_back(std::move(*b));
    }
  }
  return out;
}

// Copies the text between blocks and skips the blocks themselves, so "a", a block and "b" give
// "ab". The bodies are not parsed, which means malformed blocks are removed as well.
std::string stripDedoZevuzereEvidenceBlocks(std::string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t open = text.find(kDedoZevuzereEvidenceOpen, pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    auto [close, close_len] = researchFindClose(text, open + kDedoZevuzereEvidenceOpen.size());
    // With no closing tag, everything from the opening tag on is left out, so half a block never
    // shows up in a summary.
    if (close == std::string_view::npos) break;
    pos = close + close_len;
  }
  return out;
}

// Returns the first line, outside evidence blocks, that is neither blank nor a "[goal:" marker in
// any case, cut to the byte limit. If no line qualifies, a fixed phrase is returned, so the
// summary is never empty.
std::string dedoZevuzereDirectionSummary(std::string_view text) {
  // Kept in a named local because the views below point into it.
  const std::string stripped = stripDedoZevuzereEvidenceBlocks(text);
  std::string_view rest = stripped;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // When no line feed is left, the rest becomes empty, which ends the loop after this last line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    line = base::TrimUnicodeSpace(line);
    // Six bytes are the length of "[goal:", so only that much of the line needs lowering.
    if (line.empty() || researchLowerASCII(line.substr(0, 6)).starts_with("[goal:")) continue;
    return std::string(line.substr(0, kDedoZevuzereDirectionSummaryBytes));
  }
  return "turn completed";
}

// ---- Binding a goal to its task -----------------------------------------------------------------

dedoZevuzerePrepared Controller::prepareDedoZevuzereTask(std::string_view goal,
                                                         GoalResearchMode mode,
                                                         std::string_view create_token) {
  // Tries three sources in order: the task already bound to the running goal, a task named in the
  // goal text, then a new one. An empty result means the goal runs without a task.
  const std::string_view text = base::TrimUnicodeSpace(goal);
  if (text.empty() || !dedo_zevuzere_) return {};
  // An explicit research mode always qualifies, the default mode leaves it to the goal's text, and
  // any other mode opts out.
  const bool research = mode == GoalResearchMode::kResearch ||
                        (mode == GoalResearchMode::kDefault && isDedoZevuzereGoal(text));
  if (!research) return {};
  const goalView current = goals_->snapshot();
  // Giving the running goal again keeps its task, so no second one is created and no notice is
  // returned.
  if (base::TrimUnicodeSpace(current.goal) == text && current.status == "running") {
    std::string_view id = base::TrimUnicodeSpace(current.dedoZevuzereTaskID);
    if (!id.empty()) return {.TaskID = std::string(id)};
  }
  dedozevuzere::ResumeResult resumed = dedo_zevuzere_->ResumeFromGoalText(text);
  // A failure for a task that the text named is handed back as ResumeError, and no new task takes
  // its place. If the text named none, the failure is logged and creation goes ahead.
  if (resumed.err) {
    base::log::Warn("controller: resume autoresearch task", {{"err", resumed.err}});
    if (resumed.named) return {.ResumeError = resumed.err.Message()};
  } else if (resumed.named && resumed.task) {
    return {.TaskID = resumed.task->ID, .Notice = "dedozevuzere task resumed: " + resumed.task->ID};
  }
  dedozevuzere::CreateOptions opts;
  opts.CreateToken = std::string(create_token);
  opts.AllowedOperations = {.Write = true, .Network = false, .Publish = false};
  opts.SuccessCriteria = researchDefaultCriteria();
  auto task = dedo_zevuzere_->CreateTask(text, opts);
  if (!task) {
    base::log::Warn("controller: create autoresearch task", {{"err", task.error()}});
    return {};
  }
  // Created and CreateToken are set on this path alone, which lets the caller tell a new task from
  // a resumed one.
  return {.TaskID = task->ID,
          .CreateToken = task->CreateToken,
          .Notice = "dedozevuzere task created: " + task->ID,
          .Created = true};
}

// ---- The trace of a goal turn -------------------------------------------------------------------

void Controller::appendDedoZevuzereHeartbeat(std::string_view task_id, std::string_view status,
                                             std::string_view message) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return;
  // Stays 0 when the summary cannot be read; the heartbeat is still written, because the sign of
  // life matters more than the count.
  int64_t iteration = 0;
  if (auto s = dedo_zevuzere_->Summary(task_id)) iteration = s->Iteration;
  dedozevuzere::Heartbeat hb{.Status = std::string(status),
                             .Iteration = iteration,
                             .Message = std::string(message),
                             .CreatedAt = researchNow()};
  if (base::Error err = dedo_zevuzere_->AppendHeartbeat(task_id, hb)) {
    base::log::Warn("controller: append autoresearch heartbeat",
                    {{"task_id", task_id}, {"status", status}, {"err", err}});
  }
}

// Takes a snapshot of the accepted finding IDs, for comparing two points in time. No value means
// the IDs could not be determined, which differs from an empty set, where nothing has been
// accepted.
std::optional<std::set<std::string>> Controller::dedoZevuzereAcceptedEvidenceIDs(
    std::string_view task_id) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return std::nullopt;
  auto findings = dedo_zevuzere_->Findings(task_id, 0);
  if (!findings) {
    base::log::Warn("controller: read autoresearch findings",
                    {{"task_id", task_id}, {"err", findings.error()}});
    return std::nullopt;
  }
  std::set<std::string> ids;
  for (const dedozevuzere::Finding& f : *findings) {
    if (f.Accepted) ids.insert(f.ID);
  }
  return ids;
}

// Records what a turn achieved by comparing the accepted IDs now with the snapshot in before. With
// {f1} before and {f1, f2, f3} now, the direction gets f2 and f3. The evidence of the turn's reply
// must be recorded before this call, since the current IDs are read from the store.
void Controller::recordDedoZevuzereTurnProgress(
    std::string_view task_id, const std::optional<std::set<std::string>>& before) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return;
  dedozevuzere::Direction d;
  // If the findings cannot be read, the direction is still recorded with its summary and without
  // IDs.
  if (auto now = dedoZevuzereAcceptedEvidenceIDs(task_id)) {
    // A std::set iterates in ascending byte order.
    for (const std::string& id : *now) {
      // Without an earlier snapshot there is nothing to compare with, so all accepted findings
      // count as new.
      if (!before || !before->contains(id)) d.AcceptedEvidenceIDs.push_back(id);
    }
  }
  d.Summary = dedoZevuzereDirectionSummary(lastAssistantText());
  d.Now = researchNow();
  if (auto p = dedo_zevuzere_->RecordDirection(task_id, d); !p) {
    base::log::Warn("controller: record autoresearch direction",
                    {{"task_id", task_id}, {"err", p.error()}});
  }
}

// Records the blocks one after another; a failure is logged with its criterion and the later
// blocks are still tried.
void Controller::recordDedoZevuzereEvidenceFromAssistant(std::string_view task_id,
                                                         std::string_view text) {
  for (const dedoZevuzereEvidenceBlock& b : parseDedoZevuzereEvidenceBlocks(text)) {
    if (base::Error err = recordDedoZevuzereEvidenceForTask(task_id, b.CriterionID, b.Evidence)) {
      base::log::Warn("controller: record autoresearch evidence block",
                      {{"task_id", task_id}, {"criterion_id", b.CriterionID}, {"err", err}});
    }
  }
}

// Builds a finding from loose input: text fields are trimmed, blank kinds and sources become
// "manual", and a blank ID is replaced by a generated one. Paths and the accepted flag pass
// through unchanged. Errors are returned rather than logged, so that each caller can decide what
// to do with them.
base::Error Controller::recordDedoZevuzereEvidenceForTask(std::string_view task_id,
                                                          std::string_view criterion_id,
                                                          const DedoZevuzereEvidenceInput& in) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) {
    return base::NewError("dedozevuzere: no active task");
  }
  dedozevuzere::Finding f;
  f.ID = std::string(base::TrimUnicodeSpace(in.ID));
  // The new ID is worked out from the stored findings, so several blocks without IDs must be
  // recorded one at a time, each stored before the next asks for its ID.
  if (f.ID.empty()) f.ID = nextDedoZevuzereFindingID(task_id);
  f.Kind = std::string(base::TrimUnicodeSpace(in.Kind));
  if (f.Kind.empty()) f.Kind = "manual";
  f.Source = std::string(base::TrimUnicodeSpace(in.Source));
  if (f.Source.empty()) f.Source = "manual";
  f.Summary = std::string(base::TrimUnicodeSpace(in.Summary));
  f.Command = std::string(base::TrimUnicodeSpace(in.Command));
  f.Paths = in.Paths;
  f.Accepted = in.Accepted;
  f.CreatedAt = researchNow();
  return dedo_zevuzere_->RecordEvidence(task_id, criterion_id, f);
}

// Derives the next ID from the findings in the store. If they cannot be read, it falls back to "f"
// plus the current time in nanoseconds, so the evidence can still be given a name.
std::string Controller::nextDedoZevuzereFindingID(std::string_view task_id) {
  auto findings = dedo_zevuzere_ ? dedo_zevuzere_->Findings(task_id, 0)
                                 : base::Result<std::vector<dedozevuzere::Finding>>(
                                       base::Fail(base::NewError("dedozevuzere: no store")));
  if (!findings) {
    auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(researchNow().time_since_epoch());
    return "f" + std::to_string(ns.count());
  }
  return dedozevuzere::NextFindingID(*findings);
}

// An empty string means there is nothing to hold against the goal: either no task is bound or the
// task is ready. Otherwise the text starts with the fixed prefix and lists the reasons, for
// example "missing criteria: verification; blocked: no network".
std::string Controller::dedoZevuzereReadinessFailure() {
  const std::string task_id = goals_->currentDedoZevuzereTaskID();
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return {};
  const std::string prefix = std::string(kDedoZevuzereReadinessFailed) + ": ";
  auto report = dedo_zevuzere_->Readiness(task_id);
  // A report that cannot be read counts as not ready, with the store's error as the reason.
  if (!report) return prefix + report.error().Message();
  if (report->Ready) return {};
  std::vector<std::string> parts;
  if (!report->MissingCriteria.empty()) {
    parts.push_back("missing criteria: " + researchJoin(report->MissingCriteria, ", "));
  }
  if (!report->BlockedReason.empty()) parts.push_back("blocked: " + report->BlockedReason);
  if (!report->Errors.empty()) {
    parts.push_back("state errors: " + researchJoin(report->Errors, "; "));
  }
  // A task may be unready without giving any reason; this keeps the message from ending at the
  // bare prefix.
  if (parts.empty()) parts.emplace_back("task is not ready");
  return prefix + researchJoin(parts, "; ");
}

// Turns the goal's closing notice into the task's final status and tells the user the outcome. The
// notice is matched by its text, so the wording here and where the notices are made must stay the
// same. Any other notice leaves the task as it is.
void Controller::finalizeDedoZevuzereTask(std::string_view task_id, std::string_view notice) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return;
  constexpr std::string_view kBlockedPrefix = "goal blocked: ";
  const bool complete = notice == "goal complete";
  const bool blocked = notice.starts_with(kBlockedPrefix) || notice == kGoalContinuationLimit;
  if (!complete && !blocked) return;
  const std::string id(task_id);
  dedozevuzere::ProgressPatch patch;
  std::string reason;
  if (complete) {
    patch.Status = "complete";
  } else {
    // "goal blocked: no access" gives the reason "no access"; the continuation limit notice has no
    // such prefix and is used whole.
    reason = std::string(notice.starts_with(kBlockedPrefix) ? notice.substr(kBlockedPrefix.size())
                                                            : notice);
    patch.Status = "blocked";
    patch.BlockedReason = reason;
  }
  event::Event e;
  e.Kind = event::Kind::Notice;
  // Unlike the trace methods above, a failed update goes to the user as a notice instead of the
  // log. One event is emitted on each path through this chain.
  if (auto p = dedo_zevuzere_->UpdateProgress(task_id, patch); !p) {
    e.Text = "DedoZevuzere status update failed.";
    e.Detail = std::string(complete ? "dedozevuzere task completion update failed: "
                                    : "dedozevuzere task blocked update failed: ") +
               p.error().Message();
  } else if (complete) {
    e.Text = "dedozevuzere task completed: " + id;
  } else {
    e.Text = "DedoZevuzere task marked blocked.";
    e.Detail = "dedozevuzere task blocked: " + id + "\nreason: " + reason;
  }
  sink_->Emit(std::move(e));
}

std::string Controller::dedoZevuzereRuntimeBlock(std::string_view task_id) {
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return {};
  auto s = dedo_zevuzere_->Summary(task_id);
  // The formatter also accepts an error, so a failing store is passed on to it instead of being
  // treated like a goal without a task.
  if (!s) return FormatDedoZevuzereRuntimeBlock(base::Fail(s.error()));
  // Copies the store's summary into the controller's own type, which the formatter takes; the
  // counters are narrowed to int on the way.
  control::DedoZevuzereSummary view;
  view.TaskID = s->TaskID;
  view.Status = s->Status;
  view.Iteration = static_cast<int>(s->Iteration);
  view.CurrentDirection = s->CurrentDirection;
  view.StaleCount = static_cast<int>(s->StaleCount);
  view.PivotCount = static_cast<int>(s->PivotCount);
  view.PivotRequired = s->PivotRequired;
  for (const dedozevuzere::CriterionSummary& c : s->OpenCriteria) {
    view.OpenCriteria.push_back({c.ID, c.Description});
  }
  view.Blocker = s->Blocker;
  view.NextRequiredAction = s->NextRequiredAction;
  return FormatDedoZevuzereRuntimeBlock(view);
}

// ---- What the front ends read and record --------------------------------------------------------

std::pair<std::optional<dedozevuzere::Summary>, bool> Controller::DedoZevuzereSummary() {
  const std::string task_id = goals_->currentDedoZevuzereTaskID();
  // The flag tells whether a task is bound at all, not whether reading it worked.
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return {std::nullopt, false};
  auto s = dedo_zevuzere_->Summary(task_id);
  if (!s) {
    // An unreadable task is shown as a summary with status "invalid" and the error as its blocker,
    // so front ends can display the problem.
    dedozevuzere::Summary invalid;
    invalid.TaskID = task_id;
    invalid.Status = "invalid";
    invalid.Blocker = s.error().Message();
    return {std::move(invalid), true};
  }
  return {std::move(*s), true};
}

// Here the flag means that a store exists. A failed listing is logged and looks like an empty
// list, still with true.
std::pair<std::vector<dedozevuzere::Summary>, bool> Controller::DedoZevuzereList() {
  if (!dedo_zevuzere_) return {{}, false};
  auto list = dedo_zevuzere_->ListSummaries();
  if (!list) {
    base::log::Warn("controller: list autoresearch tasks", {{"err", list.error()}});
    return {{}, true};
  }
  return {std::move(*list), true};
}

// Reads the findings of the current goal's task. False means no task is bound; a failed read gives
// an empty list with true, so callers cannot tell it from a task without findings.
std::pair<std::vector<dedozevuzere::Finding>, bool> Controller::DedoZevuzereFindings(int limit) {
  const std::string task_id = goals_->currentDedoZevuzereTaskID();
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) return {{}, false};
  auto findings = dedo_zevuzere_->Findings(task_id, limit);
  if (!findings) return {{}, true};
  return {std::move(*findings), true};
}

// The entry point for evidence that does not come from a reply: it binds the input to the current
// goal's task and then takes the same path as the parsed blocks. Without a task the caller gets an
// error and nothing is stored.
base::Error Controller::RecordDedoZevuzereEvidence(std::string_view criterion_id,
                                                   const DedoZevuzereEvidenceInput& in) {
  const std::string task_id = goals_->currentDedoZevuzereTaskID();
  if (!dedo_zevuzere_ || base::TrimUnicodeSpace(task_id).empty()) {
    return base::NewError("dedozevuzere: no active task");
  }
  return recordDedoZevuzereEvidenceForTask(task_id, criterion_id, in);
}

}  // namespace kestovan::control
