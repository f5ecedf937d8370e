// The ledger's questions about what the turn has proven. Questions that parse, classify or match
// over several passes evaluate a copy of the receipt list taken under the lock; the others read
// the list under the lock.
#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <unordered_set>

#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "evidence/review.h"
#include "evidence/serial.h"
#include "evidence/text_internal.h"
#include "evidence/verification.h"

namespace kestovan::evidence {
namespace queries_detail {

using internal::Slashed;
using internal::StartsWith;

// The type commandMentionsPaths takes; the sets are small.
using PathSet = std::set<std::string>;

// Paths that normalize to nothing are dropped and different spellings of one path merge. An empty
// result thus means "no usable path", which the callers answer with false instead of treating it
// as trivially covered.
PathSet NormalizedPathSet(std::span<const std::string> paths) {
  PathSet out;
  for (const auto& p : paths) {
    std::string n = normalizePath(p);
    if (!n.empty()) out.insert(std::move(n));
  }
  return out;
}

// The lookup compares strings as they stand, so it relies on receipt paths being stored in the
// form normalizePath gives.
bool AnyPathIn(const Receipt& r, const PathSet& set) {
  return std::any_of(r.Paths.begin(), r.Paths.end(),
                     [&](const std::string& p) { return set.contains(p); });
}

// First position of "since mark" and of "after index".
size_t SinceStart(int64_t mark) { return mark < 0 ? 0 : static_cast<size_t>(mark); }
// The sign is tested before the cast because a negative int64_t would become a huge size_t. An
// `after` of 3 gives 4; -1, which LatestIndex returns when nothing is found, gives 0, so the whole
// list counts as after it.
size_t AfterStart(int64_t after) { return after < 0 ? 0 : static_cast<size_t>(after) + 1; }

bool IsBash(const Receipt& r) { return r.ToolName == "bash"; }
bool IsSuccessful(const Receipt& r, std::string_view tool) {
  return r.Success && r.ToolName == tool;
}

// The arguments as a JSON object with literal numbers; null reads as an object without keys.
// Nothing when they are not an object.
std::optional<base::Json> ArgsObject(std::string_view args) {
  auto v = base::ParseJsonKeepNumbers(args);
  if (!v) return std::nullopt;
  if (v->is_null()) return base::Json::object();
  if (!v->is_object()) return std::nullopt;
  return std::move(*v);
}

// Trimmed argument text; when it is JSON, its compact form with sorted keys instead.
std::string CanonicalArgs(std::string_view args) {
  std::string t = base::Trimmed(args);
  // Unlike ArgsObject, this parse does not keep the literal spelling of numbers: "limit": 2.0 and
  // "limit": 2 must come out as the same text, or equal calls would get different signatures.
  auto v = base::ParseJson(t);
  if (!v) return t;
  base::JsonWriteOptions opts;
  opts.sort_keys = true;
  return base::WriteJson(*v, opts);
}

// "" for a receipt without a progress signature.
std::string ProgressSignature(const Receipt& r) {
  // The hash covers kind, tool name and canonical arguments, so two receipts share a signature
  // when they repeat the same call with the same kind of effect.
  if (!r.Success) return {};
  std::string_view kind;
  // Changes are tested before commands, so a bash command flagged as a mutation, such as "rm -rf
  // build", is signed as "mutation" and not as "command".
  if (r.Mutation || r.Write) {
    kind = "mutation";
  } else if (!r.Command.empty()) {
    kind = "command";
  } else if (r.Read && r.OutputBytes > 0) {
    // A read counts only with output; one that returned zero bytes falls to the branch below and
    // gets no signature.
    kind = "read";
  } else {
    return {};
  }
  std::string data(kind);
  // The NUL bytes keep the fields apart: without them tool "ab" with arguments "c" would hash like
  // tool "a" with "bc". They are appended as characters because a string literal would end at the
  // NUL.
  data.push_back('\0');
  data += r.ToolName;
  data.push_back('\0');
  data += CanonicalArgs(r.Args);
  return base::Sha256Hex(data);
}

// A whole-file read: "read_file" with Read set, arguments an object, no positive "limit" or
// "offset".
bool IsAnchorRefreshRead(const Receipt& r) {
  if (r.ToolName != "read_file" || !r.Read) return false;
  auto args = ArgsObject(r.Args);
  if (!args) return false;
  // A limit or offset of 0 is treated like a missing one, while an offset of 5 makes the read
  // partial.
  for (std::string_view key : {"limit", "offset"}) {
    auto [v, ok] = intField(*args, key);
    if (ok && v > 0) return false;
  }
  return true;
}

// A review run in the foreground: "review", or "task" with profile "review" whose arguments
// decode with "run_in_background" absent, null or false.
bool IsForegroundReview(const Receipt& r) {
  if (r.ToolName == "review") return true;
  if (r.ToolName != "task" || r.Profile != "review") return false;
  auto args = ArgsObject(r.Args);
  // Arguments that cannot be decoded cannot show that the run was in the foreground, so the
  // receipt is refused.
  if (!args) return false;
  auto it = args->find("run_in_background");
  // A value of another type, such as the string "false", does not count as false.
  return it == args->end() || it->is_null() || (it->is_boolean() && !it->get<bool>());
}

// The first position in [start, end) whose receipt shows the changes of the receipt at m
// reviewed (any changes when m is negative); -1 when none. Every review clause looks at one
// receipt, so the changes are reviewed by the receipts from start up to i exactly when the
// position found is below i.
int64_t FirstReviewPosition(const ReceiptList& list, int64_t start, int64_t end, int64_t m) {
  // The size is held as a signed number so that it compares correctly with negative positions.
  const auto n = static_cast<int64_t>(list.size());
  if (m >= n) return -1;
  PathSet targets;
  if (m >= 0) {
    // When the change names no paths, `targets` stays empty and any successful read later counts
    // as its review, just as with a negative m.
    for (const auto& p : list[m]->Paths) {
      if (!p.empty()) targets.insert(p);
    }
  }
  // Both ends are clamped to the list, so callers may pass a negative start.
  for (int64_t i = std::max<int64_t>(start, 0); i < std::min(end, n); ++i) {
    const Receipt& r = *list[i];
    if (!r.Success) continue;
    if (IsBash(r)) {
      // A command that commandReviewsChanges accepts, such as "git diff", counts without naming a
      // changed path.
      if (commandReviewsChanges(r.Command)) return i;
      // Naming a changed path is enough only when the command may not mutate: "cat src/a.txt"
      // shows the change, while "sed -i s/a/b/ src/a.txt" makes a new one.
      if (!targets.empty() && commandMentionsPaths(r.Command, targets) && !bashMayMutate(r.Command))
        return i;
    }
    // A bash receipt that matched neither test above also arrives here and still counts if its
    // Read flag is set.
    if (!r.Read) continue;
    if (targets.empty() || AnyPathIn(r, targets)) return i;
  }
  return -1;
}

// Whether a successful bash receipt at a position from `from` on ran the command.
bool AnyBashRan(const ReceiptList& list, size_t from, bool success, std::string_view command) {
  // `success` selects the outcome looked for, so HasFailedCommand shares this scan. A blank
  // command matches nothing under either outcome.
  if (base::TrimSpace(command).empty()) return false;
  const CommandTokens expected = ParseCommandTokens(command);
  for (size_t i = from; i < list.size(); ++i) {
    const Receipt& r = *list[i];
    if (r.Success != success || !IsBash(r)) continue;
    // Tokens are compared instead of text, so " go test ./... " finds a recorded "go test ./...".
    // The command asked about goes first and the recorded one second.
    if (CommandTokensMatch(expected, ParseCommandTokens(r.Command))) return true;
  }
  return false;
}

// Every path of the set is a path of some successful receipt that satisfies `pred`.
template <typename Pred>
bool CoversPaths(const ReceiptList& list, std::span<const std::string> paths, Pred pred) {
  // Paths are crossed off as receipts name them, so several receipts can share the work: for {a,
  // b}, a write of a at 0 and of b at 2 gives true at 2.
  PathSet left = NormalizedPathSet(paths);
  if (left.empty()) return false;
  for (const auto& r : list) {
    if (!r->Success || !pred(*r)) continue;
    for (const auto& p : r->Paths) left.erase(p);
    if (left.empty()) return true;
  }
  return false;
}

// Walks from the end and returns the position of the newest match, or {-1, false}. The loop tests
// i before decrementing it, so the unsigned index does not wrap on an empty list. Failed receipts
// are skipped before `pred` sees them.
template <typename Pred>
std::pair<int64_t, bool> LatestIndex(const ReceiptList& list, Pred pred) {
  for (size_t i = list.size(); i-- > 0;) {
    if (list[i]->Success && pred(*list[i])) return {static_cast<int64_t>(i), true};
  }
  return {-1, false};
}

const Receipt* LatestTodoWrite(const ReceiptList& list) {
  auto [i, found] = LatestIndex(list, [](const Receipt& r) { return r.ToolName == "todo_write"; });
  return found ? list[i].get() : nullptr;
}

}  // namespace queries_detail

using namespace queries_detail;

bool Ledger::HasAnySuccessfulReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const ReceiptPtr& r) { return r->Success; });
}

// Asking, planning and signing off are not work; a successful receipt of another tool is,
// including a plain read.
bool Ledger::HasSuccessfulWorkReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const ReceiptPtr& r) {
    return r->Success && r->ToolName != "ask" && r->ToolName != "todo_write" &&
           r->ToolName != "complete_step";
  });
}

// The exclusions differ from HasSuccessfulWorkReceipt: reads do not count here, but "ask" and
// "complete_step" do.
bool Ledger::HasSuccessfulTodoProgressReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const ReceiptPtr& r) {
    return r->Success && r->ToolName != "todo_write" && !r->Read;
  });
}

bool Ledger::HasSuccessfulTodoWrite() const {
  std::lock_guard lock(mu_);
  return LatestTodoWrite(receipts_) != nullptr;
}

bool Ledger::HasSuccessfulAcceptanceCriteria() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const ReceiptPtr& r) {
    return IsSuccessful(*r, "todo_write") && !r->Todos.empty();
  });
}

bool Ledger::HasSuccessfulVerificationCommand() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const ReceiptPtr& r) {
    return r->Success && IsBash(*r) && IsDeliveryVerificationCommand(r->Command);
  });
}

// The mark is inclusive. Passing the ledger's length therefore asks about receipts recorded from
// then on, and a negative mark covers the whole list.
bool Ledger::HasWriteOrCommandSince(int64_t mark) const {
  std::lock_guard lock(mu_);
  for (size_t i = SinceStart(mark); i < receipts_.size(); ++i) {
    const Receipt& r = *receipts_[i];
    if (r.Success && (r.Mutation || r.Write || !r.Command.empty())) return true;
  }
  return false;
}

// Signatures come in recording order and repeats are kept; receipts without a signature leave no
// gap, so positions in the result are not ledger positions.
std::vector<std::string> Ledger::SuccessfulProgressSignaturesSince(int64_t mark) const {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  for (size_t i = SinceStart(mark); i < receipts_.size(); ++i) {
    std::string sig = ProgressSignature(*receipts_[i]);
    if (!sig.empty()) out.push_back(std::move(sig));
  }
  return out;
}

bool Ledger::HasSuccessfulCommand(std::string_view command) const {
  std::lock_guard lock(mu_);
  return AnyBashRan(receipts_, 0, true, command);
}

bool Ledger::HasFailedCommand(std::string_view command) const {
  std::lock_guard lock(mu_);
  return AnyBashRan(receipts_, 0, false, command);
}

// The receipt at `after` itself does not count: a run at position 1 is seen with `after` 0 but not
// with 1.
bool Ledger::HasSuccessfulCommandAfter(std::string_view command, int64_t after) const {
  std::lock_guard lock(mu_);
  return AnyBashRan(receipts_, AfterStart(after), true, command);
}

// Newest first, repeats included. For a, b, c the limit 2 gives c, b.
std::vector<std::string> Ledger::SuccessfulCommands(int64_t limit) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0 && static_cast<int64_t>(out.size()) < limit;) {
    const Receipt& r = *receipts_[i];
    if (r.Success && IsBash(r) && !r.Command.empty()) out.push_back(r.Command);
  }
  return out;
}

// Walks from the newest receipt, so a path takes its place from its latest qualifying touch. With
// a move of s to d followed by a read of s, the result is s, d; the older mention of s is skipped.
std::vector<std::string> Ledger::TouchedPaths(int64_t limit, bool writes_only) const {
  std::vector<std::string> out;
  if (limit <= 0) return out;
  // The views point into the receipts' own strings, which stay put under the lock. Views into
  // `out` could dangle when the vector grows and moves its strings.
  std::unordered_set<std::string_view> seen;
  std::lock_guard lock(mu_);
  for (size_t i = receipts_.size(); i-- > 0;) {
    const Receipt& r = *receipts_[i];
    if (!r.Success || !(r.Write || (!writes_only && r.Read))) continue;
    for (const auto& p : r.Paths) {
      if (p.empty() || !seen.insert(p).second) continue;
      out.push_back(p);
      if (static_cast<int64_t>(out.size()) == limit) return out;
    }
  }
  return out;
}

// Each wanted path must occur in the text of some successful bash command, though not the same one
// for all paths.
bool Ledger::HasSuccessfulBashMentioningPaths(std::span<const std::string> paths) const {
  std::vector<std::string> wanted;
  for (const auto& p : paths) {
    std::string n = normalizePath(p);
    // Paths and commands get the same lower-casing and slash conversion, so "Src\A.txt" is found
    // in "cat src/a.txt".
    if (!n.empty()) wanted.push_back(Slashed(lowerText(n)));
  }
  // all_of is true on an empty range, so a request without usable paths has to be refused here.
  if (wanted.empty()) return false;
  std::vector<std::string> commands;
  {
    // The lock covers only the copying of the commands; the search runs after it is released.
    std::lock_guard lock(mu_);
    for (const auto& r : receipts_) {
      if (r->Success && IsBash(*r)) commands.push_back(Slashed(lowerText(r->Command)));
    }
  }
  return std::all_of(wanted.begin(), wanted.end(), [&](const std::string& p) {
    return std::any_of(commands.begin(), commands.end(),
                       [&](const std::string& c) { return c.find(p) != std::string::npos; });
  });
}

bool Ledger::HasSuccessfulWrite(std::span<const std::string> paths) const {
  std::lock_guard lock(mu_);
  return CoversPaths(receipts_, paths, [](const Receipt& r) { return r.Write; });
}

bool Ledger::HasSuccessfulReadOrWrite(std::span<const std::string> paths) const {
  std::lock_guard lock(mu_);
  return CoversPaths(receipts_, paths, [](const Receipt& r) { return r.Read || r.Write; });
}

// One of the paths is enough here, whereas HasSuccessfulWrite needs them all. Callers must test
// the flag: without a usable path the index is 0, which is also a real position, and when no write
// is found it is -1.
std::pair<int64_t, bool> Ledger::LatestSuccessfulWriteIndex(
    std::span<const std::string> paths) const {
  PathSet set = NormalizedPathSet(paths);
  if (set.empty()) return {0, false};
  std::lock_guard lock(mu_);
  return LatestIndex(receipts_, [&](const Receipt& r) { return r.Write && AnyPathIn(r, set); });
}

std::pair<int64_t, bool> Ledger::LatestSuccessfulWriterIndex() const {
  std::lock_guard lock(mu_);
  return LatestIndex(receipts_, [](const Receipt& r) { return r.Write; });
}

// Mutation is a separate flag from Write: a successful "rm -rf build" after a file move is the
// latest mutation while the move stays the latest write.
std::pair<int64_t, bool> Ledger::LatestSuccessfulMutationIndex() const {
  std::lock_guard lock(mu_);
  return LatestIndex(receipts_, [](const Receipt& r) { return r.Mutation; });
}

bool Ledger::HasSuccessfulAnchorRefreshReadAfter(std::span<const std::string> paths,
                                                 int64_t after) const {
  PathSet set = NormalizedPathSet(paths);
  if (set.empty()) return false;
  std::lock_guard lock(mu_);
  for (size_t i = AfterStart(after); i < receipts_.size(); ++i) {
    const Receipt& r = *receipts_[i];
    // IsAnchorRefreshRead parses the arguments, so it comes last and runs just for receipts that
    // already match a path.
    if (r.Success && AnyPathIn(r, set) && IsAnchorRefreshRead(r)) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulCompleteStepAfter(int64_t after) const {
  std::lock_guard lock(mu_);
  for (size_t i = AfterStart(after); i < receipts_.size(); ++i) {
    if (IsSuccessful(*receipts_[i], "complete_step")) return true;
  }
  return false;
}

bool Ledger::HasSuccessfulReviewAfter(int64_t after) const {
  ReceiptList list = Snapshot();
  const auto n = static_cast<int64_t>(list.size());
  // Refusing positions past the end first also keeps `after + 1` from overflowing.
  if (after >= n) return false;
  return FirstReviewPosition(list, after + 1, n, after) >= 0;
}

// Two things complete a review after the latest mutation: a valid report of kind "review" that
// covers the changed paths, or a foreground review call made once the changes had been looked at.
bool Ledger::HasCompletedReview() const {
  ReceiptList list = Snapshot();
  const auto n = static_cast<int64_t>(list.size());
  const int64_t m = LatestIndex(list, [](const Receipt& r) { return r.Mutation; }).first;
  std::span<const std::string> changed;  // none: every valid report covers it
  // The span points into a receipt that the snapshot keeps alive until the function returns.
  if (m >= 0) changed = list[m]->Paths;
  std::optional<int64_t> reviewed;  // FirstReviewPosition after m, found when first needed
  for (int64_t i = m + 1; i < n; ++i) {
    const Receipt& r = *list[i];
    if (!r.Success) continue;
    if (r.ToolName == "review_report") {
      auto rep = ParseReviewReport(r.Args);
      if (rep && rep->Kind == "review" && rep->CoversPaths(changed)) return true;
      continue;
    }
    if (!IsForegroundReview(r)) continue;
    // Without a mutation there is nothing that had to be read before the review call.
    if (m < 0) return true;
    // The position does not depend on i, so one search serves every later review call. With a
    // write at 0, a read at 1 and a review at 2, it is 1, which lies below 2.
    if (!reviewed) reviewed = FirstReviewPosition(list, m + 1, n, m);
    if (*reviewed >= 0 && *reviewed < i) return true;
  }
  return false;
}

// A sign-off counts when it is successful, the change at `after` was reviewed before it, and a
// verification command it cites ran successfully between the two.
bool Ledger::HasSuccessfulDeliverySignoffAfter(int64_t after) const {
  ReceiptList list = Snapshot();
  const auto n = static_cast<int64_t>(list.size());
  const int64_t b = std::max<int64_t>(after + 1, 0);
  std::optional<int64_t> reviewed;  // FirstReviewPosition from b, found when first needed
  // Each bash receipt's command is parsed once, when first compared.
  std::vector<std::optional<CommandTokens>> parsed(list.size());
  // The returned reference stays valid because `parsed` is sized once and does not grow.
  auto ran = [&](int64_t j) -> const CommandTokens& {
    if (!parsed[j]) parsed[j] = ParseCommandTokens(list[j]->Command);
    return *parsed[j];
  };
  for (int64_t i = b; i < n; ++i) {
    const Receipt& r = *list[i];
    if (!IsSuccessful(r, "complete_step")) continue;
    // A negative `after` names no change, so the review condition is dropped and just the
    // verification run is required.
    if (after >= 0) {
      if (!reviewed) reviewed = FirstReviewPosition(list, b, n, after);
      if (*reviewed < 0 || *reviewed >= i) continue;
    }
    for (const auto& cited : completeStepVerificationCommands(r.Args)) {
      if (!IsDeliveryVerificationCommand(cited)) continue;
      const CommandTokens expected = ParseCommandTokens(cited);
      // A run before the change or after the sign-off proves nothing for it, so the search covers
      // positions b up to i - 1.
      for (int64_t j = b; j < i; ++j) {
        if (list[j]->Success && IsBash(*list[j]) && CommandTokensMatch(expected, ran(j)))
          return true;
      }
    }
  }
  return false;
}

std::pair<std::vector<TodoItem>, bool> Ledger::LatestTodos() const {
  std::lock_guard lock(mu_);
  const Receipt* r = LatestTodoWrite(receipts_);
  if (!r) return {{}, false};
  return {r->Todos, true};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::IncompleteLatestTodos() const {
  std::lock_guard lock(mu_);
  const Receipt* r = LatestTodoWrite(receipts_);
  if (!r) return {{}, false};
  return {IncompleteTodos(r->Todos), true};
}

// The flag says that a list existed to search; whether the step matched is told by Found in the
// match.
std::pair<TodoStepMatch, bool> Ledger::MatchLatestTodoStep(std::string_view step) const {
  if (trimText(step).empty()) return {{}, false};
  std::lock_guard lock(mu_);
  const Receipt* r = LatestTodoWrite(receipts_);
  if (!r) return {{}, false};
  return {MatchStep(step, r->Todos), true};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(
    const std::vector<TodoItem>& todos) const {
  // Normalizing first lets a status such as " completed " compare equal to kTodoCompleted below.
  const std::vector<TodoItem> next = normalizeTodos(todos);
  ReceiptList list = Snapshot();
  auto [n, found] = LatestIndex(list, [](const Receipt& r) { return r.ToolName == "todo_write"; });
  if (!found) return {{}, false};
  const std::vector<TodoItem>& prev = list[n]->Todos;

  // Sign-offs that may verify an entry: every successful complete_step, and every failed one
  // with a step and proof made after real progress since that todo_write.
  std::vector<const Receipt*> signoffs;
  std::vector<const Receipt*> recoveries;
  bool progress = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const Receipt& r = *list[i];
    const bool after_list = static_cast<int64_t>(i) > n;
    if (IsSuccessful(r, "complete_step")) {
      signoffs.push_back(&r);
    } else if (after_list && progress && !r.Success && r.ToolName == "complete_step" &&
               r.StepProof && !trimText(r.Step).empty()) {
      recoveries.push_back(&r);
    }
    if (after_list && r.Success && r.ToolName != "todo_write" && r.ToolName != "complete_step" &&
        !r.Read)
      progress = true;
  }
  auto signs_off = [&](const std::vector<const Receipt*>& rs, int64_t p) {
    return std::any_of(rs.begin(), rs.end(), [&](const Receipt* r) {
      return completeStepSignsOff(r->Step, r->TodoStep.value_or(TodoStepMatch{}), p, next);
    });
  };

  std::vector<TodoStepMatch> out;
  for (size_t i = 0; i < next.size(); ++i) {
    const TodoItem& e = next[i];
    const auto p = static_cast<int64_t>(i) + 1;
    if (e.Status != kTodoCompleted) continue;
    // An entry needs no new proof if it was already completed in the previous list.
    if (previousTodoCompleted(p, e, prev) || signs_off(signoffs, p) || signs_off(recoveries, p))
      continue;
    out.push_back(TodoStepMatch{true, p, e.Content, std::string(kTodoCompleted), e.ActiveForm});
  }
  return {std::move(out), true};
}

// The set holds views into the messages, which must outlive it.
std::unordered_set<std::string_view> FailedSessionCallIDs(
    std::span<const provider::Message> messages) {
  std::unordered_set<std::string_view> failed;
  for (const auto& m : messages) {
    if (m.Role == provider::RoleTool && !m.ToolCallID.empty() &&
        (StartsWith(m.Content, "error:") || StartsWith(m.Content, "blocked:")))
      failed.insert(m.ToolCallID);
  }
  return failed;
}

bool PathsProvenInSession(std::span<const provider::Message> messages,
                          std::span<const std::string> paths, bool write_only) {
  PathSet left = NormalizedPathSet(paths);
  if (left.empty()) return false;
  // Results follow their calls in the conversation, so the failures are gathered from all messages
  // before a call is judged.
  const std::unordered_set<std::string_view> failed = FailedSessionCallIDs(messages);
  for (const auto& m : messages) {
    for (const auto& call : m.ToolCalls) {
      if (failed.contains(call.ID)) continue;
      // Failed calls are already filtered out, so the receipt is built as a success to obtain its
      // flags and paths.
      Receipt r = ReceiptFromToolCall(call.Name, call.Arguments, true, false);
      if (!(r.Write || (!write_only && r.Read))) continue;
      // These receipts do not come out of a ledger, so their paths are normalized here before the
      // lookup.
      for (const auto& p : r.Paths) left.erase(normalizePath(p));
      if (left.empty()) return true;
    }
  }
  return false;
}

}  // namespace kestovan::evidence
