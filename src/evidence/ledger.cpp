#include "evidence/ledger.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "base/format.h"
#include "base/json.h"
#include "evidence/serial.h"
#include "evidence/text_internal.h"
#include "evidence/verification.h"
#include "provider/types.h"

namespace kestovan::evidence {
namespace {

using namespace internal;

// Looked up with the name trimmed, so " task " matches; the other tables compare the name exactly
// as given.
constexpr std::array<std::string_view, 13> kMetaTools = {
    "run_skill",      "read_skill",      "read_only_skill", "task",
    "read_only_task", "parallel_tasks",  "explore",         "research",
    "review",         "security_review", "use_capability",  "connect_tool_source",
    "review_report"};
// Membership sets Write whatever the outcome or the read_only flag. A bash call can therefore be a
// Mutation without being a Write.
constexpr std::array<std::string_view, 7> kWriterTools = {
    "write_file",    "edit_file",     "multi_edit", "delete_range",
    "delete_symbol", "notebook_edit", "move_file"};
constexpr std::array<std::string_view, 3> kReaderTools = {"read_file", "grep", "ls"};
constexpr std::array<std::string_view, 5> kNeverMutate = {"ask", "wait", "todo_write",
                                                          "bash_output", "complete_step"};
constexpr std::array<std::string_view, 3> kControlTools = {"ask", "todo_write", "complete_step"};
// The order here is the order in which the paths enter Receipt::Paths, so a source precedes its
// destination.
constexpr std::array<std::string_view, 5> kSinglePathKeys = {"path", "file_path", "notebook_path",
                                                             "source_path", "destination_path"};

// Whether the arguments are a JSON object (null counts as one without keys).
bool ArgsAreObject(std::string_view args) {
  auto v = base::ParseJsonKeepNumbers(args);
  return v && (v->is_object() || v->is_null());
}

// A positive index wins over the text: step_index 2 with step "x" gives "2", while step_index 0
// with step "Build" gives "Build".
std::string completeStepIdentity(const base::Json& args) {
  auto [index, ok] = intField(args, "step_index");
  if (ok && index > 0) return std::to_string(index);
  return stringField(args, "step");
}

// Proof is all or nothing: a single malformed or incomplete evidence entry rejects the whole
// sign-off, as does a blank result or an empty evidence array.
bool completeStepHasProof(const base::Json& args) {
  if (stringField(args, "result").empty()) return false;
  auto it = args.find("evidence");
  if (it == args.end() || !it->is_array() || it->empty()) return false;
  // Returns false just for a value of the wrong type. A missing or null field passes and leaves
  // the text empty, for the content checks below to judge.
  auto text = [](const base::Json& e, const char* key, std::string& out) {
    auto f = e.find(key);
    if (f == e.end() || f->is_null()) return true;
    if (!f->is_string()) return false;
    out = f->get<std::string>();
    return true;
  };
  struct Entry {
    std::string kind, summary, command;
    std::vector<std::string> paths;
  };
  std::vector<Entry> entries;
  for (const auto& e : *it) {
    if (!e.is_object()) return false;
    Entry en;
    if (!text(e, "kind", en.kind) || !text(e, "summary", en.summary) ||
        !text(e, "command", en.command))
      return false;
    auto p = e.find("paths");
    if (p != e.end() && !p->is_null()) {
      if (!p->is_array()) return false;
      for (const auto& x : *p) {
        if (!x.is_string()) return false;
        en.paths.push_back(x.get<std::string>());
      }
    }
    entries.push_back(std::move(en));
  }
  for (const auto& en : entries) {
    std::string kind = base::Trimmed(en.kind);
    if (kind.empty() || base::TrimSpace(en.summary).empty()) return false;
    // Kinds are case-sensitive, so "Manual" is rejected. Paths must survive normalisation: [" "]
    // leaves none and fails. A "manual" entry needs nothing beyond its summary.
    if (kind == "diff" || kind == "files") {
      if (normalizePaths(en.paths).empty()) return false;
    } else if (kind == "verification") {
      if (base::TrimSpace(en.command).empty()) return false;
    } else if (kind != "manual") {
      return false;
    }
  }
  return true;
}

// The type stored under a key has to agree with the one its reader passes to ContextValueAs, so
// change both together.
inline const base::ContextKey kLedgerKey{"evidence.ledger"};
inline const base::ContextKey kSessionMessagesKey{"evidence.session-messages"};
inline const base::ContextKey kDeliveryProfileKey{"evidence.delivery-profile"};
inline const base::ContextKey kTodoStateKey{"evidence.todo-state"};

}  // namespace

// Keys come out in the order they are assigned, so moving an assignment changes the serialised
// bytes.
std::string ReceiptJson(const Receipt& r) {
  base::Json j = base::Json::object();
  j["tool_name"] = r.ToolName;
  if (!r.Args.empty()) {
    // Embedded as received; bytes that are not JSON cannot be embedded and are left out.
    if (base::ParseJson(r.Args)) j["args"] = base::RawJson(r.Args);
  }
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  j["success"] = r.Success;
  if (!r.Command.empty()) j["command"] = r.Command;
  if (!r.Step.empty()) j["step"] = r.Step;
  if (r.StepProof) j["step_proof"] = true;
  if (r.TodoStep) j["todo_step"] = ToJson(*r.TodoStep);
  if (!r.Paths.empty()) j["paths"] = r.Paths;
  if (r.Read) j["read"] = true;
  if (r.Write) j["write"] = true;
  if (r.Mutation) j["mutation"] = true;
  if (!r.Todos.empty()) {
    base::Json todos = base::Json::array();
    for (const auto& t : r.Todos) todos.push_back(ToJson(t));
    j["todos"] = std::move(todos);
  }
  if (r.OutputBytes != 0) j["output_bytes"] = r.OutputBytes;
  return base::CompactJson(j);
}

bool IsNonMutationMetaTool(std::string_view name) { return In(base::TrimSpace(name), kMetaTools); }

// The order of tests decides: read_only overrides everything, then the exempt tables, then bash is
// judged by its command. An unlisted tool counts as mutating, for example "glob" with read_only
// false.
bool ToolCallMutates(std::string_view name, std::string_view args, bool read_only) {
  if (read_only) return false;
  if (IsNonMutationMetaTool(name)) return false;
  if (In(name, kNeverMutate)) return false;
  if (name == "bash") {
    // Without readable arguments the command is unknown, so the call is taken as mutating.
    if (!ArgsAreObject(args)) return true;
    return bashMayMutate(stringField(DecodeArgs(args), "command"));
  }
  return true;
}

// Wider than ToolCallMutates: a verification command needs criteria although it changes nothing.
// Read-only bash with "go test ./..." gives false there and true here.
bool ToolCallRequiresDeliveryCriteria(std::string_view name, std::string_view args,
                                      bool read_only) {
  if (ToolCallMutates(name, args, read_only)) return true;
  if (name != "bash") return false;
  // Reached just for read-only bash, since the other case has already returned true above.
  if (!ArgsAreObject(args)) return true;
  return bashCommandIsVerification(stringField(DecodeArgs(args), "command"));
}

// Arguments that are not an object still yield a receipt with name, outcome and flags; the
// extracted fields stay empty.
Receipt ReceiptFromToolCall(std::string_view name, std::string_view args, bool success,
                            bool read_only) {
  Receipt r;
  r.ToolName = std::string(name);
  r.Args = std::string(args);
  r.Success = success;
  r.Mutation = ToolCallMutates(name, args, read_only);
  if (ArgsAreObject(args)) {
    base::Json obj = DecodeArgs(args);
    if (name == "bash") {
      r.Command = stringField(obj, "command");
    } else if (name == "task") {
      r.Profile = stringField(obj, "profile");
    } else if (name == "complete_step") {
      r.Step = completeStepIdentity(obj);
      r.StepProof = completeStepHasProof(obj);
    } else if (name == "todo_write") {
      r.Todos = todoItemsField(obj, "todos");
    }
    // Paths are collected whatever the tool. Empty single values are skipped here, but empty list
    // elements stay until Record normalises them.
    for (std::string_view key : kSinglePathKeys) {
      std::string p = stringField(obj, key);
      if (!p.empty()) r.Paths.push_back(std::move(p));
    }
    for (std::string_view key : {"paths", "file_paths"}) {
      for (auto& p : stringSliceField(obj, key)) r.Paths.push_back(std::move(p));
    }
  }
  if (In(name, kWriterTools)) {
    r.Write = true;
  } else if (name != "todo_write" && name != "complete_step") {
    r.Read = In(name, kReaderTools) || read_only;
  }
  return r;
}

// Receipts are moved in as they are; normalisation waits until MergeChild records them.
ChildEvidenceSummary ChildEvidenceSummary::FromReceipts(std::vector<Receipt> receipts) {
  ChildEvidenceSummary s;
  s.Receipts.reserve(receipts.size());
  for (auto& r : receipts) s.Receipts.push_back(std::make_shared<const Receipt>(std::move(r)));
  return s;
}

bool ChildEvidenceSummary::HasMutation() const {
  return std::any_of(Receipts.begin(), Receipts.end(),
                     [](const ReceiptPtr& r) { return r->Success && r->Mutation; });
}

// The set removes duplicates and sorts. Paths are compared as stored, so in a summary that was
// never recorded "A" and "a" remain two entries.
std::vector<std::string> ChildEvidenceSummary::MutationPaths() const {
  std::set<std::string> seen;
  for (const auto& r : Receipts) {
    if (!r->Success || !r->Mutation) continue;
    for (const auto& p : r->Paths) {
      if (!p.empty()) seen.insert(p);
    }
  }
  return {seen.begin(), seen.end()};
}

void Ledger::Record(Receipt r) {
  // `r` is the ledger's own copy (argument bytes included); everything but the step match is
  // done before the lock is taken.
  r.Command = base::Trimmed(r.Command);
  r.Step = base::Trimmed(r.Step);
  r.Paths = normalizePaths(r.Paths);
  r.Todos = normalizeTodos(r.Todos);
  auto rec = std::make_shared<Receipt>(std::move(r));
  std::lock_guard lock(mu_);
  if (rec->ToolName == "complete_step" && !rec->Step.empty() && !rec->TodoStep) {
    for (auto it = receipts_.rbegin(); it != receipts_.rend(); ++it) {
      if ((*it)->ToolName != "todo_write" || !(*it)->Success) continue;
      TodoStepMatch m = MatchStep(rec->Step, (*it)->Todos);
      if (m.Found) rec->TodoStep = std::move(m);
      break;
    }
  }
  receipts_.push_back(std::move(rec));
}

// Summaries and snapshots taken earlier co-own their receipts and stay valid.
void Ledger::Reset() {
  std::lock_guard lock(mu_);
  receipts_.clear();
  leases_.clear();
}

size_t Ledger::Len() const {
  std::lock_guard lock(mu_);
  return receipts_.size();
}

ReceiptList Ledger::Snapshot() const {
  std::lock_guard lock(mu_);
  return receipts_;
}

ChildEvidenceSummary Ledger::Summary() const { return ChildEvidenceSummary{Snapshot()}; }

// Record gets a copy of each receipt, because the child's are shared and const. The lock is taken
// per receipt, so other threads' receipts may land between them.
void Ledger::MergeChild(const ChildEvidenceSummary& child) {
  for (const auto& r : child.Receipts) {
    if (In(std::string_view(r->ToolName), kControlTools)) continue;
    Record(*r);
  }
}

void Ledger::MergeChildren(std::span<const ChildEvidenceSummary> children) {
  for (const auto& c : children) MergeChild(c);
}

// Check and insert happen under one lock: of two threads noting the same pair, exactly one gets
// true.
bool Ledger::NoteBackgroundLease(std::string_view session, std::string_view job_id) {
  std::lock_guard lock(mu_);
  for (const auto& l : leases_) {
    if (l.Session == session && l.JobID == job_id) return false;
  }
  leases_.push_back(BackgroundLease{std::string(session), std::string(job_id)});
  return true;
}

std::vector<BackgroundLease> Ledger::BackgroundLeases() const {
  std::lock_guard lock(mu_);
  return leases_;
}

void Ledger::ResetBackgroundLeases() {
  std::lock_guard lock(mu_);
  leases_.clear();
}

std::shared_ptr<Ledger> NewLedger() { return std::make_shared<Ledger>(); }

// The stored value is a shared_ptr held inside another shared_ptr; FromContext removes the outer
// one. A null ledger stored here reads back the same as none.
base::Context WithLedger(const base::Context& ctx, std::shared_ptr<Ledger> ledger) {
  return base::WithValue(ctx, kLedgerKey, std::make_shared<std::shared_ptr<Ledger>>(ledger));
}

std::shared_ptr<Ledger> FromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::shared_ptr<Ledger>>(ctx, kLedgerKey);
  return v ? *v : nullptr;
}

base::Context WithSessionMessages(const base::Context& ctx,
                                  std::vector<provider::Message> messages) {
  return WithSessionMessages(
      ctx, std::make_shared<const std::vector<provider::Message>>(std::move(messages)));
}

base::Context WithSessionMessages(const base::Context& ctx,
                                  std::shared_ptr<const std::vector<provider::Message>> messages) {
  // Null becomes an empty list, so a null result from SessionMessagesFromContext means that no
  // list was set.
  if (!messages) messages = std::make_shared<const std::vector<provider::Message>>();
  return base::WithValue(ctx, kSessionMessagesKey, std::move(messages));
}

std::shared_ptr<const std::vector<provider::Message>> SessionMessagesFromContext(
    const base::Context& ctx) {
  return base::ContextValueAs<std::vector<provider::Message>>(ctx, kSessionMessagesKey);
}

base::Context WithDeliveryProfile(const base::Context& ctx) {
  return base::WithValue(ctx, kDeliveryProfileKey, std::make_shared<const bool>(true));
}

bool DeliveryProfileFromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<bool>(ctx, kDeliveryProfileKey);
  return v && *v;
}

base::Context WithTodoState(const base::Context& ctx, std::vector<TodoItem> todos) {
  return base::WithValue(ctx, kTodoStateKey,
                         std::make_shared<const std::vector<TodoItem>>(std::move(todos)));
}

std::optional<std::vector<TodoItem>> TodoStateFromContext(const base::Context& ctx) {
  auto v = base::ContextValueAs<std::vector<TodoItem>>(ctx, kTodoStateKey);
  if (!v) return std::nullopt;
  return *v;
}

}  // namespace kestovan::evidence
