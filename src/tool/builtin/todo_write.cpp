#include "tool/builtin/todo_write.h"

#include <fmt/format.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "evidence/serial.h"

namespace kestovan::tool::builtin {
namespace todo_write_detail {
namespace {

namespace jd = base::jsondecode;
using evidence::TodoItem;

constexpr std::string_view kDescription =
    "Record and update a structured task list for the current work. Send the COMPLETE list every "
    "call \u2014 it replaces the previous one. Use it to plan multi-step work and show progress: "
    "keep exactly one item in_progress at a time, and flip an item to completed the moment it's "
    "done (don't batch completions). Skip it for trivial single-step tasks. The list is "
    "two-level: a `level` 0 item is a PHASE (a milestone) and the `level` 1 items after it are "
    "its concrete sub-steps; omit `level` (0) for a flat list. Each item has content "
    "(imperative, e.g. \"Add the parser\"), status (pending|in_progress|completed), activeForm "
    "(present-continuous, shown while it's in progress, e.g. \"Adding the parser\") and an "
    "optional level (0 phase | 1 sub-step).";

// Inside the raw literals the backslashes reach the JSON parser unchanged, where \" becomes a
// plain quote. The schema requires a status from the enum, while Execute also accepts an empty one
// and counts it as pending.
constexpr std::string_view kSchema =
    R"js({"type":"object","properties":{"todos":{"type":"array","description":)js"
    R"js("The complete task list, in order. Replaces any previous list.","items":{"type":)js"
    R"js("object","properties":{"content":{"type":"string","description":"Imperative )js"
    R"js(description of the task."},"status":{"type":"string","enum":["pending",)js"
    R"js("in_progress","completed"],"description":"Task state. Keep at most one )js"
    R"js(in_progress."},"activeForm":{"type":"string","description":"Present-continuous form )js"
    R"js(shown while the task is in progress (e.g. \"Running tests\")."},"level":{"type":)js"
    R"js("integer","enum":[0,1],"description":"Nesting level: 0 = phase/milestone, 1 = a )js"
    R"js(sub-step of the phase above it. Omit for a flat list."}},"required":["content",)js"
    R"js("status"]}}},"required":["todos"]})js";

// Shared tail of both ledger refusals; it starts with a semicolon because it is glued straight
// onto the sentence before it.
constexpr std::string_view kSignOffFirst =
    "; sign each finished item off with complete_step first, then re-send this todo_write";

base::Result<todoWriteArgs> decodeArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return tl::unexpected(parsed.error());
  todoWriteArgs a;
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) return tl::unexpected(jd::TypeError(*parsed, "", "builtin.todoArgs"));
  const base::Json* todos = jd::Field(*parsed, "todos");
  if (todos == nullptr || todos->is_null()) return a;
  if (!todos->is_array()) {
    return tl::unexpected(jd::TypeError(*todos, "todoArgs.todos", "[]builtin.todoItem"));
  }
  a.Todos.reserve(todos->size());
  for (const base::Json& item : *todos) {
    TodoItem t;
    if (base::Error err = evidence::FromJson(item, t)) return tl::unexpected(err);
    a.Todos.push_back(std::move(t));
  }
  return a;
}

tl::unexpected<base::Error> refuse(std::string text) {
  return tl::unexpected(base::NewError(std::move(text)));
}

// The match is exact, so "Done" or " pending" fails. Empty passes and is later treated as pending.
bool isValidStatus(std::string_view status) {
  return status.empty() || status == evidence::kTodoPending ||
         status == evidence::kTodoInProgress || status == evidence::kTodoCompleted;
}

// The current item of the baseline may not disappear or go back to pending.
base::Error verifyTodoCurrentContinuity(const std::vector<TodoItem>& baseline,
                                        const std::vector<TodoItem>& todos) {
  for (size_t i = 0; i < baseline.size(); ++i) {
    const TodoItem& cur = baseline[i];
    if (evidence::todoStatus(cur) != evidence::kTodoInProgress) continue;
    auto [m, found] = evidence::MatchTodoIdentity(cur, todos);
    if (!found) {
      return base::NewError(fmt::format(
          "current todo {} {} cannot be removed or replaced while it is in_progress; complete it "
          "with complete_step before changing the remaining list",
          i + 1, base::Quote(cur.Content)));
    }
    // m comes from the new list and may carry an empty status, which counts as pending here too. A
    // move to completed passes at this point; verifyTodoCompletionTransitions decides whether it
    // was earned.
    if (m.Status.empty() || m.Status == evidence::kTodoPending) {
      return base::NewError(fmt::format(
          "current todo {} {} cannot move back to pending; keep it in_progress or complete it "
          "with complete_step",
          i + 1, base::Quote(cur.Content)));
    }
  }
  return {};
}

// Completed items keep their place; while the plan is unfinished none may disappear.
base::Error verifyCompletedTodoPositions(const std::vector<TodoItem>& baseline,
                                         const std::vector<TodoItem>& todos) {
  // With no baseline there are no positions to keep; completed items in a first list are left to
  // verifyTodoCompletionTransitions.
  if (baseline.empty()) return {};
  for (size_t i = 0; i < todos.size(); ++i) {
    if (todos[i].Status != evidence::kTodoCompleted) continue;
    auto [m, found] = evidence::MatchTodoIdentity(todos[i], baseline);
    // m.Index counts from 1 and i from 0. If the baseline holds an item at position 2 and the new
    // list repeats it as completed at position 3, the copy has i = 2, so 3 is expected but the
    // match gives 2 and the list is refused.
    if (!found || m.Index != static_cast<int64_t>(i) + 1) {
      return base::NewError(fmt::format(
          "completed todo {} {} cannot be inserted, duplicated, or reordered; preserve the "
          "completed prefix and sign off the current item with complete_step",
          i + 1, base::Quote(todos[i].Content)));
    }
  }
  // The loop above sees just the completed items still present, so an erased one would slip
  // through; this check starts from the baseline instead. Once the baseline has no incomplete
  // item, its history may be dropped and a new plan may begin.
  if (!evidence::IncompleteTodos(baseline).empty() &&
      !evidence::PreservesCompletedTodoPositions(baseline, todos)) {
    return base::NewError(
        "completed task history cannot be removed, changed, or reordered while the plan is "
        "active; preserve every completed item at its original position");
  }
  return {};
}

// An item becomes completed only through a complete_step sign-off of this turn (or was already
// completed before).
base::Error verifyTodoCompletionTransitions(const evidence::Ledger* ledger,
                                            const std::optional<std::vector<TodoItem>>& state,
                                            const std::vector<TodoItem>& todos) {
  // Without a ledger there is no record of sign-offs, so completions pass unchecked even when a
  // state is present.
  if (ledger == nullptr) return {};
  // When found is true the ledger's answer is final, and an empty result means no completion lacks
  // its sign-off. The state is consulted only when found is false.
  if (auto [unverified, found] = ledger->UnverifiedCompletedTodos(todos); found) {
    if (unverified.empty()) return {};
    if (unverified.size() == 1) {
      return base::NewError(fmt::format(
          "todo {} {} is newly completed but has no matching successful complete_step receipt "
          "in this turn{}",
          unverified[0].Index, base::Quote(unverified[0].Content), kSignOffFirst));
    }
    return base::NewError(fmt::format(
        "{} todos are newly completed but have no matching successful complete_step receipts in "
        "this turn{}",
        unverified.size(), kSignOffFirst));
  }
  // A missing state and an empty one are alike: no earlier list can vouch for a completed item, so
  // the first one in the new list is refused.
  const bool no_state = !state || state->empty();
  for (size_t i = 0; i < todos.size(); ++i) {
    if (todos[i].Status != evidence::kTodoCompleted) continue;
    if (no_state) {
      return base::NewError(fmt::format(
          "initial todo {} {} cannot start completed; establish the task list before doing the "
          "work, then sign off the current item with complete_step",
          i + 1, base::Quote(todos[i].Content)));
    }
    auto [m, found] = evidence::MatchTodoIdentity(todos[i], *state);
    // The state can vouch for an item it already shows as completed, but not for a new completion;
    // that needs the ledger path above.
    if (!found || m.Status != evidence::kTodoCompleted) {
      return base::NewError(
          fmt::format("todo {} {} cannot become completed without signing off the current item "
                      "with complete_step",
                      i + 1, base::Quote(todos[i].Content)));
    }
  }
  return {};
}

}  // namespace
}  // namespace todo_write_detail

std::vector<evidence::TodoItem> todoBaseline(
    const evidence::Ledger* ledger, const std::optional<std::vector<evidence::TodoItem>>& state) {
  if (ledger != nullptr) {
    // An empty recorded list does not count as a baseline, so after a call that cleared the list
    // the context's state is used instead.
    if (auto [latest, found] = ledger->LatestTodos(); found && !latest.empty()) return latest;
  }
  if (state) return *state;
  return {};
}

std::string todoWrite::Description() const { return std::string(todo_write_detail::kDescription); }

std::string todoWrite::Schema() const { return std::string(todo_write_detail::kSchema); }

base::Result<std::string> todoWrite::Execute(const base::Context& ctx, std::string_view raw) {
  using namespace todo_write_detail;
  auto args = decodeArgs(raw);
  // The prefix sets decoding failures apart from rule refusals, which are returned without it.
  if (!args) return tl::unexpected(base::Errorf("invalid args: {}", args.error()));
  const std::vector<TodoItem>& todos = args->Todos;

  size_t completed = 0, in_progress = 0, pending = 0;
  // The whole list passes these checks before the serial rules run, so an unknown status in item 3
  // is reported ahead of a second in_progress item at position 2.
  for (size_t i = 0; i < todos.size(); ++i) {
    const TodoItem& t = todos[i];
    // This tests length alone; content made of a single space passes.
    if (t.Content.empty()) return refuse(fmt::format("todo {}: content is required", i + 1));
    if (t.Level != 0 && t.Level != 1) {
      return refuse(
          fmt::format("todo {}: invalid level {} (want 0 phase | 1 sub-step)", i + 1, t.Level));
    }
    if (!isValidStatus(t.Status)) {
      return refuse(fmt::format("todo {}: invalid status {} (want pending|in_progress|completed)",
                                i + 1, base::Quote(t.Status)));
    }
    if (t.Status == evidence::kTodoCompleted) {
      ++completed;
    } else if (t.Status == evidence::kTodoInProgress) {
      ++in_progress;
    } else {
      ++pending;
    }
  }
  if (base::Error err = evidence::ValidateSerialTodos(todos)) return tl::unexpected(err);

  // The shared pointer is held until the end of the call, which keeps the raw pointers passed
  // below valid.
  const std::shared_ptr<evidence::Ledger> ledger = evidence::FromContext(ctx);
  const std::optional<std::vector<TodoItem>> state = evidence::TodoStateFromContext(ctx);
  const std::vector<TodoItem> baseline = todoBaseline(ledger.get(), state);
  // Authorization lifts just the rule about the current item; completed positions and sign-offs
  // are still checked below.
  if (!HasPlanReplacementAuthorization(ctx)) {
    if (base::Error err = verifyTodoCurrentContinuity(baseline, todos)) return tl::unexpected(err);
  }
  if (base::Error err = verifyCompletedTodoPositions(baseline, todos)) return tl::unexpected(err);
  if (base::Error err = verifyTodoCompletionTransitions(ledger.get(), state, todos))
    return tl::unexpected(err);

  return fmt::format("Todos updated: {} total \u2014 {} completed, {} in progress, {} pending.",
                     todos.size(), completed, in_progress, pending);
}

}  // namespace kestovan::tool::builtin
