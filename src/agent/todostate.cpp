// The canonical todo list: storage under the agent's todo mutex, the host advance after a
// sign-off, and the rebuild from a transcript.
#include "agent/todostate.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "agent/seams.h"
#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "evidence/ledger.h"
#include "evidence/serial.h"
#include "session/session.h"

namespace kestovan::agent {

namespace {

// These names are compared exactly with the call names in a transcript, and the first also labels
// the receipts and events made here, so they have to equal the names the tools are called by.
constexpr std::string_view kTodoWrite = "todo_write";
constexpr std::string_view kCompleteStep = "complete_step";

// Applies a complete_step's sign-off to the list; false when the step names no entry or the
// entry cannot be signed off.
bool applyStep(std::vector<evidence::TodoItem>& todos, std::string_view step, int64_t* position) {
  const evidence::TodoStepMatch m = evidence::MatchStep(step, todos);
  // MatchStep counts entries from 1 and AdvanceSerialTodo from 0, hence the - 1. Without a match
  // the advance is not tried, so Index is not used.
  if (!m.Found || !evidence::AdvanceSerialTodo(todos, m.Index - 1)) return false;
  // Written on success only, as the 1-based position; null when the caller has no use for it.
  if (position) *position = m.Index;
  return true;
}

// Records the list as a successful todo_write receipt, so the ledger's latest list is this one.
void recordTodoList(const std::shared_ptr<evidence::Ledger>& ledger,
                    const std::vector<evidence::TodoItem>& todos) {
  if (!ledger) return;
  ledger->Record(evidence::ReceiptFromToolCall(kTodoWrite, todoWriteArgs(todos), true, true));
}

}  // namespace

// ---- Pure parts
// ----------------------------------------------------------------------------------

bool toolResultFailed(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  // The prefixes are case-sensitive: "ERROR: x" and "Blocked: x" count as success. Leaving
  // "[error" unclosed also covers forms with more text inside the bracket.
  return t.starts_with("error:") || t.starts_with("Error:") || t.starts_with("[error") ||
         t.starts_with("blocked:");
}

std::unordered_set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& msgs) {
  std::unordered_set<std::string> ids;
  for (const provider::Message& m : msgs) {
    // A call that was never answered has no tool message, so its id is missing from the set and
    // callers treat it like a failed one.
    if (m.Role == provider::RoleTool && !m.ToolCallID.empty() && !toolResultFailed(m.Content)) {
      ids.insert(m.ToolCallID);
    }
  }
  return ids;
}

std::vector<evidence::TodoItem> rebuildTodoList(const std::vector<provider::Message>& msgs) {
  const std::unordered_set<std::string> ok = successfulToolCallIDs(msgs);
  std::vector<evidence::TodoItem> candidate;
  // The size of the transcript is no valid index and stands for "no successful write found".
  size_t from = msgs.size();
  for (size_t i = 0; i < msgs.size(); ++i) {
    for (const provider::ToolCall& call : msgs[i].ToolCalls) {
      if (call.Name != kTodoWrite || !ok.contains(call.ID)) continue;
      // A later successful write replaces the candidate, so the last one wins, and from moves
      // along with it.
      candidate = evidence::NormalizeSerialTodos(
          evidence::ReceiptFromToolCall(kTodoWrite, call.Arguments, true, true).Todos);
      from = i;
    }
  }
  if (from == msgs.size()) return {};
  // Starts at the write's own message, not after it, so a sign-off in that message counts even
  // when it is listed before the write. Sign-offs in earlier messages belong to a replaced list
  // and are left out.
  for (size_t i = from; i < msgs.size(); ++i) {
    for (const provider::ToolCall& call : msgs[i].ToolCalls) {
      if (call.Name != kCompleteStep || !ok.contains(call.ID)) continue;
      const evidence::Receipt r =
          evidence::ReceiptFromToolCall(kCompleteStep, call.Arguments, true, true);
      applyStep(candidate, r.Step, nullptr);
    }
  }
  return candidate;
}

std::string todoWriteArgs(const std::vector<evidence::TodoItem>& todos) {
  base::Json list = nullptr;
  if (!todos.empty()) {
    list = base::Json::array();
    for (const evidence::TodoItem& item : todos) list.push_back(evidence::ToJson(item));
  }
  base::Json args = base::Json::object();
  args["todos"] = std::move(list);
  return base::CompactJson(args);
}

bool todoListHasActive(const std::vector<evidence::TodoItem>& todos) {
  for (const evidence::TodoItem& item : todos) {
    if (base::TrimUnicodeSpace(item.Status) == evidence::kTodoInProgress) return true;
  }
  return false;
}

bool todoListHasIncomplete(const std::vector<evidence::TodoItem>& todos) {
  return todoListProgress(todos).second;
}

std::pair<int64_t, bool> todoListProgress(const std::vector<evidence::TodoItem>& todos) {
  int64_t done = 0;
  for (const evidence::TodoItem& item : todos) {
    if (base::TrimUnicodeSpace(item.Status) == evidence::kTodoCompleted) done++;
  }
  // One completed entry out of three gives {1, true}. An empty list gives {0, false}, since 0 < 0
  // does not hold: nothing to do is not unfinished.
  return {done, done < static_cast<int64_t>(todos.size())};
}

std::pair<std::vector<evidence::TodoStepMatch>, bool> incompleteTodoList(
    const std::vector<evidence::TodoItem>& todos) {
  // The flag separates "no list" from a finished list, which returns no entries but true.
  if (todos.empty()) return {{}, false};
  return {evidence::IncompleteTodos(todos), true};
}

std::string hostAdvanceCallID(int64_t n, int64_t position) {
  return fmt::format("host-advance-{}-{}", n, position);
}

// ---- The agent's list
// -----------------------------------------------------------------------------

std::vector<evidence::TodoItem> Agent::CanonicalTodoState() {
  return seams_->CanonicalTodoState(*this);
}

void Agent::SeedTodoState(std::vector<evidence::TodoItem> todos) {
  // An empty seed keeps the current list, and seeding records no receipt; ReplaceTodoState differs
  // in both.
  if (!todos.empty()) seams_->SetTodoState(*this, std::move(todos));
}

void Agent::ReplaceTodoState(std::vector<evidence::TodoItem> todos) {
  seams_->SetTodoState(*this, std::move(todos));
  // The list is read back after storing, so the receipt carries the normalized form and not the
  // caller's input.
  recordTodoList(evidence_, seams_->CanonicalTodoState(*this));
}

void Agent::RebuildTodoState() {
  std::shared_ptr<session::Session> s = Session();
  // Without a session the current list stays as it is.
  if (!s) return;
  provider::SharedMessages snap = s->Snapshot();
  seams_->RebuildTodoState(*this, snap.get());
}

bool Seams::HasActiveCanonicalTodo(Agent& a) {
  std::lock_guard lock(a.todo_mu_);
  return todoListHasActive(a.todo_state_);
}

std::vector<evidence::TodoItem> Seams::CanonicalTodoState(Agent& a) {
  std::lock_guard lock(a.todo_mu_);
  // The copy is made while the lock is held, so the caller may use it freely afterwards.
  return a.todo_state_;
}

void Seams::SetTodoState(Agent& a, std::vector<evidence::TodoItem> todos) {
  // The normalizing runs before the lock is taken; only the move into place needs it.
  todos = evidence::NormalizeSerialTodos(evidence::normalizeTodos(todos));
  std::lock_guard lock(a.todo_mu_);
  a.todo_state_ = std::move(todos);
}

bool Seams::HasIncompleteAcceptanceCriteria(Agent& a) {
  std::lock_guard lock(a.todo_mu_);
  return todoListHasIncomplete(a.todo_state_);
}

std::optional<int64_t> Seams::TodoProgress(Agent& a) {
  std::lock_guard lock(a.todo_mu_);
  auto [done, unfinished] = todoListProgress(a.todo_state_);
  // No value for an empty list as well as for a finished one.
  if (!unfinished) return std::nullopt;
  return done;
}

void Seams::RebuildTodoState(Agent& a, const std::vector<provider::Message>& messages) {
  // The result is stored even when empty, so a transcript without a successful write clears the
  // old list.
  SetTodoState(a, rebuildTodoList(messages));
}

void Seams::AdvanceCanonicalTodo(Agent& a, std::string_view step) {
  std::vector<evidence::TodoItem> advanced;
  int64_t position = 0;
  {
    std::lock_guard lock(a.todo_mu_);
    if (a.todo_state_.empty()) return;
    // The step is tried on a copy. When it is refused, the stored list is untouched and no
    // receipt, event or call number results.
    std::vector<evidence::TodoItem> next = a.todo_state_;
    if (!applyStep(next, step, &position)) return;
    a.todo_state_ = next;
    advanced = std::move(next);
  }
  // The lock is released by now, so neither the ledger nor a sink that reads the list back runs
  // under it.
  recordTodoList(a.evidence_, advanced);

  event::Event dispatch;
  dispatch.Kind = event::Kind::ToolDispatch;
  // fetch_add returns the old value, so + 1 makes the first id "host-advance-1-…".
  dispatch.Tool.ID = hostAdvanceCallID(a.host_advance_seq_.fetch_add(1) + 1, position);
  dispatch.Tool.Name = std::string(kTodoWrite);
  dispatch.Tool.Args = todoWriteArgs(advanced);
  dispatch.Tool.ReadOnly = true;
  event::Event result;
  result.Kind = event::Kind::ToolResult;
  // Copied before dispatch is moved away below; the shared id is what ties the result to its
  // dispatch.
  result.Tool = dispatch.Tool;
  result.Tool.Output = std::string(kTodoAdvancedOutput);
  a.sink_->Emit(std::move(dispatch));
  a.sink_->Emit(std::move(result));
}

}  // namespace kestovan::agent
