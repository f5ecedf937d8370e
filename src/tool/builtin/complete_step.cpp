/*
 * Signs off one step of a plan after checking the proof given for it. Execute decodes the JSON
 * arguments, checks their form, finds the step in the current task list, tests each evidence item
 * against the ledger of tool receipts and the saved conversation, and then applies the project's
 * own checks. The first failure ends the call with a message that tells the caller how to repair
 * it. Nothing here writes the task list; the reply only reports the outcome.
 */
#include "tool/builtin/complete_step.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "evidence/ledger.h"
#include "evidence/serial.h"
#include "evidence/todo.h"
#include "evidence/verification.h"
#include "instruction/instruction.h"
#include "provider/types.h"
#include "tool/builtin/todo_write.h"

namespace kestovan::tool::builtin {
namespace complete_step_detail {
namespace {

namespace jd = base::jsondecode;
using evidence::TodoItem;
using evidence::TodoStepMatch;

// The kinds and fields named in this text have to agree with the schema and with what Execute
// accepts, since a caller picks its arguments from them.
constexpr std::string_view kDescription =
    "Record the evidence-backed completion of ONE step of an approved plan. Call it as you "
    "finish each step instead of silently moving on: it signs the step off with PROOF it is done "
    "\u2014 the verification you ran (command + result), a completed built-in review that is "
    "fresh for any later changes, the diff/files you changed, or a manual check. A completion "
    "with no evidence is REJECTED, so don't claim a step is done until you can show why. The "
    "host advances the task list for you when you sign off \u2014 it marks this step completed "
    "and moves the next to in_progress, so you don't need a separate todo_write to mark "
    "completions. Fields: step (which step: its title or number, matching the task list), "
    "result (what is now true or changed), evidence (at least one item, each with a kind of "
    "verification|review|diff|files|manual, and a summary, plus optional command and paths), "
    "and optional notes.";

// The pieces are joined with nothing between them, so a space at a break has to stand inside a
// piece. Being raw strings, they pass \" through as a JSON escape. Neither step nor step_index is
// listed as required, because either one will do; Execute refuses a call that has neither.
constexpr std::string_view kSchema =
    R"js({"type":"object","properties":{"step":{"type":"string","description":"Which plan )js"
    R"js(step this completes — its title or number, matching the task list."},"step_index":)js"
    R"js({"type":"integer","minimum":1,"description":"Optional 1-based task-list item )js"
    R"js(number. Prefer this when the step title is long or easy to mistype."},"result":)js"
    R"js({"type":"string","description":"What is now true or changed as a result of )js"
    R"js(finishing this step."},"evidence":{"type":"array","minItems":1,"description":)js"
    R"js("Proof the step is done. At least one item is required.","items":{"type":"object",)js"
    R"js("properties":{"kind":{"type":"string","enum":["verification","review","diff",)js"
    R"js("files","manual"],"description":"verification = a command/test was run (command )js"
    R"js(REQUIRED); review = a built-in review run completed and, after changes, inspected )js"
    R"js(the latest changed result (the verdict/findings still apply separately); diff = a )js"
    R"js(concrete code change (paths REQUIRED); files = files created/edited/inspected (paths )js"
    R"js(REQUIRED); manual = a manual check."},"summary":{"type":"string","description":"The )js"
    R"js(evidence itself: the test result, what the diff does, or what was confirmed."},)js"
    R"js("command":{"type":"string","description":"REQUIRED for verification evidence: the )js"
    R"js(command as it actually ran (e.g. \"go test ./...\") — it is checked against this )js"
    R"js(session's real command history."},"paths":{"type":"array","items":{"type":"string"},)js"
    R"js("description":"REQUIRED for diff/files evidence: the files this evidence refers to, )js"
    R"js(as the paths were passed to the tools that touched them."}},"required":["kind",)js"
    R"js("summary"]}},"notes":{"type":"string","description":"Optional caveats, follow-ups, )js"
    R"js(or anything deferred."}},"required":["result","evidence"]})js";

// These words are compared exactly with the kind of an evidence item and also appear in the
// schema's enum, so a change has to be made in both places.
constexpr std::string_view kVerification = "verification";
constexpr std::string_view kReview = "review";
constexpr std::string_view kDiff = "diff";
constexpr std::string_view kFiles = "files";
constexpr std::string_view kManual = "manual";
constexpr std::array<std::string_view, 5> kEvidenceKinds = {kVerification, kReview, kDiff, kFiles,
                                                            kManual};

constexpr std::string_view kEllipsis = "\u2026";
// The hint limits keep a refusal short however much the session has done. The ledger is asked for
// 8 commands although 12 may be shown, which leaves room for calls from the conversation.
constexpr size_t kHintPathLimit = 8;
constexpr size_t kHintCommandLimit = 12;
constexpr size_t kHintLedgerCommands = 8;
constexpr size_t kHintTextBytes = 80;
// The task-list excerpt is cut by code points, whereas the hint texts above are cut by bytes.
constexpr size_t kInventoryItems = 12;
constexpr size_t kInventoryContentRunes = 60;

using Messages = std::vector<provider::Message>;

// The unexpected value converts to a Result of whatever value type the caller returns, so one
// helper serves the functions here that return different results.
tl::unexpected<base::Error> refuse(std::string text) {
  return tl::unexpected(base::NewError(std::move(text)));
}

// A null item decodes to empty evidence instead of failing. It still counts as an item, and
// Execute then refuses it for its empty kind. Fields are decoded in a fixed order and the first
// wrong type ends the work.
base::Result<stepEvidence> decodeEvidence(const base::Json& v) {
  stepEvidence e;
  if (v.is_null()) return e;
  if (!v.is_object()) return tl::unexpected(jd::TypeError(v, "", "builtin.stepEvidence"));
  if (auto err = jd::DecodeString(jd::Field(v, "kind"), e.Kind, "stepEvidence.kind"))
    return tl::unexpected(err);
  if (auto err = jd::DecodeString(jd::Field(v, "summary"), e.Summary, "stepEvidence.summary"))
    return tl::unexpected(err);
  if (auto err = jd::DecodeString(jd::Field(v, "command"), e.Command, "stepEvidence.command"))
    return tl::unexpected(err);
  if (auto err = jd::DecodeStringList(jd::Field(v, "paths"), e.Paths, "stepEvidence.paths"))
    return tl::unexpected(err);
  return e;
}

// Only JSON and type errors are reported here; missing or blank values are left for Execute, which
// has better messages for them. A null payload therefore gives empty arguments and is later
// refused for lacking a step.
base::Result<completeStepArgs> decodeArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return tl::unexpected(parsed.error());
  completeStepArgs a;
  if (parsed->is_null()) return a;
  if (!parsed->is_object()) {
    return tl::unexpected(jd::TypeError(*parsed, "", "builtin.completeStepArgs"));
  }
  const base::Json& obj = *parsed;
  if (auto err = jd::DecodeString(jd::Field(obj, "step"), a.Step, "completeStepArgs.step"))
    return tl::unexpected(err);
  if (auto err =
          jd::DecodeInt(jd::Field(obj, "step_index"), a.StepIndex, "completeStepArgs.step_index"))
    return tl::unexpected(err);
  if (auto err = jd::DecodeString(jd::Field(obj, "result"), a.Result, "completeStepArgs.result"))
    return tl::unexpected(err);
  if (auto err = jd::DecodeString(jd::Field(obj, "notes"), a.Notes, "completeStepArgs.notes"))
    return tl::unexpected(err);
  const base::Json* ev = jd::Field(obj, "evidence");
  // Absent and null evidence both leave the list empty, which Execute refuses with its own text.
  // Another type, such as a single object, is a decoding error.
  if (ev != nullptr && !ev->is_null()) {
    if (!ev->is_array()) {
      return tl::unexpected(
          jd::TypeError(*ev, "completeStepArgs.evidence", "[]builtin.stepEvidence"));
    }
    for (const base::Json& item : *ev) {
      auto e = decodeEvidence(item);
      if (!e) return tl::unexpected(e.error());
      a.Evidence.push_back(std::move(*e));
    }
  }
  return a;
}

// The match is exact, without trimming or lowering case, so "Diff" or "diff " is refused.
bool validKind(std::string_view kind) {
  return std::find(kEvidenceKinds.begin(), kEvidenceKinds.end(), kind) != kEvidenceKinds.end();
}

// A positive index wins over the title: step_index 3 with any title gives "3". Zero or a negative
// index falls back to the trimmed title, so an empty result means that no step was named at all.
std::string completeStepIdentity(const completeStepArgs& a) {
  if (a.StepIndex > 0) return std::to_string(a.StepIndex);
  return evidence::trimText(a.Step);
}

// s cut to its first n bytes, with an ellipsis when something was cut.
std::string cutBytes(std::string_view s, size_t n) {
  // The limit leaves out the ellipsis, which adds three bytes in UTF-8: a text cut at 80 bytes
  // comes out with 83.
  if (s.size() <= n) return std::string(s);
  return std::string(s.substr(0, n)) + std::string(kEllipsis);
}

// s cut to its first n code points, with an ellipsis when something was cut.
std::string cutRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < s.size(); ++count) {
    // The test runs only while text is left, so a string of exactly n code points is returned
    // whole. With n at 60, the 61st code point is what triggers the cut.
    if (count == n) return std::string(s.substr(0, at)) + std::string(kEllipsis);
    size_t size = 0;
    base::DecodeRune(s, at, size);
    at += size;
  }
  return std::string(s);
}

// The %q form of a list: its items quoted, separated by spaces, in square brackets.
std::string quoteList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  for (const std::string& s : items) quoted.push_back(base::Quote(s));
  return base::FormatList(quoted);
}

// ---- The todo step ------------------------------------------------------------------------------

struct todoStepCheck {
  bool matched = false;
  TodoStepMatch match;  // the located item, its status as the list holds it
};

// The item the hint of a refused pending step names: the current one; with several, the first
// current sub-step, else the last current item.
std::optional<size_t> currentItemForHint(const std::vector<TodoItem>& todos) {
  std::vector<size_t> current;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (evidence::trimText(todos[i].Status) == evidence::kTodoInProgress) current.push_back(i);
  }
  if (current.empty()) return std::nullopt;
  if (current.size() > 1) {
    for (size_t i : current) {
      if (todos[i].Level == 1) return i;
    }
  }
  return current.back();
}

std::string todoInventory(const std::vector<TodoItem>& todos) {
  std::string out;
  for (size_t i = 0; i < todos.size() && i < kInventoryItems; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}) {}", i + 1,
                       base::Quote(cutRunes(todos[i].Content, kInventoryContentRunes)));
  }
  if (todos.size() > kInventoryItems) {
    out += fmt::format(", {} {} more", kEllipsis, todos.size() - kInventoryItems);
  }
  return out;
}

// Decides whether the named step may be signed off now. An item in progress passes unless it is a
// phase with open sub-steps, and a completed item passes as a renewal. A pending item, an unknown
// status or a step missing from a non-empty list is refused. With an empty list the step is
// accepted unmatched.
base::Result<todoStepCheck> verifyTodoStep(std::string_view identity,
                                           const std::vector<TodoItem>& todos) {
  if (todos.empty()) return todoStepCheck{};
  const TodoStepMatch m = evidence::MatchStep(identity, todos);
  if (m.Found) {
    const size_t at = static_cast<size_t>(m.Index - 1);
    const TodoItem& item = todos[at];
    const std::string& status = item.Status;
    // An empty status counts as pending. The refusal names the item in progress, if there is one,
    // so that the caller knows what to finish first.
    if (status.empty() || status == evidence::kTodoPending) {
      std::string hint;
      if (auto cur = currentItemForHint(todos)) {
        hint = fmt::format("; finish todo {} {} first", *cur + 1, base::Quote(todos[*cur].Content));
      }
      return refuse(fmt::format(
          "step {} matches pending todo {} {}; complete_step only signs the current in_progress "
          "item{}",
          base::Quote(identity), m.Index, base::Quote(item.Content), hint));
    }
    if (status == evidence::kTodoInProgress) {
      // A phase can only be closed after its sub-steps. The returned position is 0-based, with a
      // negative value when no sub-step is open, hence the test here and the + 1 in the message.
      auto [sub, phase] = evidence::FirstUnfinishedSubStep(todos, static_cast<int64_t>(at));
      if (phase && sub >= 0) {
        return refuse(fmt::format(
            "step {} matches phase {} {} whose sub-steps are unfinished; complete sub-step {} {} "
            "first, then sign the phase off",
            base::Quote(identity), m.Index, base::Quote(item.Content), sub + 1,
            base::Quote(todos[static_cast<size_t>(sub)].Content)));
      }
    } else if (status != evidence::kTodoCompleted) {
      // A completed item gets past this branch on purpose: signing it again is a renewal, which
      // Execute words differently at the end.
      return refuse(fmt::format(
          "step {} matches todo {} ({}) but its status is {}; complete_step requires in_progress "
          "or completed",
          base::Quote(identity), m.Index, base::Quote(item.Content), base::Quote(status)));
    }
    // The copy carries the status from the list, because Execute later reads it to tell an item in
    // progress from a completed one.
    TodoStepMatch held = m;
    held.Status = status;
    return todoStepCheck{true, std::move(held)};
  }
  const bool all_completed = std::all_of(todos.begin(), todos.end(), [](const TodoItem& t) {
    return evidence::todoStatus(t) == evidence::kTodoCompleted;
  });
  if (all_completed) {
    return refuse(fmt::format(
        "step {} has no matching todo_write item and every current todo is already completed; "
        "this is a renewal sign-off, so retry complete_step with step_index {} (the final "
        "existing todo {}) and the fresh evidence \u2014 do not invent a new step or rewrite the "
        "completed list",
        base::Quote(identity), todos.size(), base::Quote(todos.back().Content)));
  }
  return refuse(
      fmt::format("step {} has no matching todo_write item in the current task list; cite a todo "
                  "verbatim or by number: {}",
                  base::Quote(identity), todoInventory(todos)));
}

// ---- The saved conversation -----------------------------------------------------------------

// What a conversation call ran: a shell call's command, else the tool's name with its path.
std::string extractCommandFromCall(const provider::ToolCall& call) {
  // A read_file call with the path a.go becomes "read_file a.go". A shell call without a command
  // gives an empty string, which the callers skip.
  const base::Json args = evidence::DecodeArgs(call.Arguments);
  if (call.Name == "bash") return evidence::stringField(args, "command");
  const std::string path = evidence::stringField(args, "path");
  return path.empty() ? call.Name : call.Name + " " + path;
}

// Calls every successful call of the conversation, in order, until fn returns true.
template <typename Fn>
bool anySuccessfulCall(const Messages& messages, Fn&& fn) {
  // A call counts as successful unless its ID is among the failed ones. One without an ID can't be
  // looked up there and so is kept. The result is true only if fn stopped the loop; running
  // through all calls gives false.
  const std::unordered_set<std::string_view> failed = evidence::FailedSessionCallIDs(messages);
  for (const provider::Message& m : messages) {
    for (const provider::ToolCall& call : m.ToolCalls) {
      if (!call.ID.empty() && failed.contains(call.ID)) continue;
      if (fn(call)) return true;
    }
  }
  return false;
}

// Looks for a cited command in the saved conversation, the second source after the ledger. Without
// a conversation nothing is proven.
bool verifyCommandFromSession(const Messages* messages, std::string_view cited) {
  if (messages == nullptr) return false;
  std::string cmd = evidence::trimText(cited);
  // Trailing dots or an ellipsis are dropped because a caller may cite a shortened command, such
  // as one cut in a hint. "go test ./..." is thus compared as "go test ./". If nothing remains
  // after trimming, the citation proves nothing.
  if (cmd.ends_with("...")) cmd.resize(cmd.size() - 3);
  if (cmd.ends_with(kEllipsis)) cmd.resize(cmd.size() - kEllipsis.size());
  cmd = evidence::trimText(cmd);
  if (cmd.empty()) return false;
  // The first word lets a citation name a tool instead of a shell command: "read_file src/a.go"
  // matches a successful read_file call. The name bash is excluded below, since it would otherwise
  // match every successful shell call.
  const std::string first = cmd.substr(0, cmd.find_first_of(" \t\r\n"));
  return anySuccessfulCall(*messages, [&](const provider::ToolCall& call) {
    const std::string ran = extractCommandFromCall(call);
    if (ran.empty()) return false;
    return evidence::CommandMatches(cmd, ran) ||
           (!first.empty() && first != "bash" && first == call.Name);
  });
}

// Returns an empty string for an empty list, so the caller can append the result to its message
// without a test.
std::string receiptHint(std::string_view label, const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::vector<std::string> cut;
  cut.reserve(paths.size());
  for (const std::string& p : paths) cut.push_back(cutBytes(p, kHintTextBytes));
  return fmt::format("; {}: {} \u2014 cite one as it actually ran, or run the check now", label,
                     quoteList(cut));
}

// Gathers commands the caller could have cited, those from the ledger first and then calls from
// the conversation, up to 12 in all.
std::string allCommandHints(const evidence::Ledger& ledger, const Messages* messages) {
  std::vector<std::string> commands;
  std::set<std::string> seen;
  const auto add = [&](const std::string& cmd) {
    // The insert comes last in the condition, so a command is recorded as seen only if it is about
    // to be added.
    if (commands.size() >= kHintCommandLimit || cmd.empty() || !seen.insert(cmd).second) return;
    commands.push_back(cmd);
  };
  for (const std::string& cmd : ledger.SuccessfulCommands(kHintLedgerCommands)) add(cmd);
  if (messages != nullptr) {
    anySuccessfulCall(*messages, [&](const provider::ToolCall& call) {
      // Task-list updates and sign-offs are bookkeeping and would only use up places in the hint.
      if (call.Name != "todo_write" && call.Name != "complete_step") {
        add(extractCommandFromCall(call));
      }
      return commands.size() >= kHintCommandLimit;
    });
  }
  if (commands.empty()) return "";
  // Cutting waits until duplicates are gone, so two long commands that differ only after byte 80
  // are both kept.
  for (std::string& cmd : commands) cmd = cutBytes(cmd, kHintTextBytes);
  return fmt::format("; commands that ran: {} \u2014 pick the matching one and retry complete_step",
                     quoteList(commands));
}

// ---- Evidence proof -------------------------------------------------------------------------

struct evidenceCounts {
  // Counts the items that passed a check against receipts; manual items are only tallied beside
  // them. Both stay 0 when there is no ledger.
  int64_t host = 0;
  int64_t manual = 0;
};

// The pointers are borrowed from shared pointers that Execute holds until it returns. A null
// ledger turns the evidence checks off, while null messages only remove the conversation as a
// second source.
struct proofInputs {
  const evidence::Ledger* ledger = nullptr;
  const Messages* messages = nullptr;
  bool delivery = false;
};

// Checks one verification item and returns an empty error when it holds. It dereferences the
// ledger at once, so the caller must have ruled out null. The number i is 1-based and only used in
// messages.
base::Error verifyVerification(const proofInputs& in, size_t i, const stepEvidence& ev) {
  const evidence::Ledger& ledger = *in.ledger;
  const std::string cmd = evidence::trimText(ev.Command);
  if (cmd.empty()) {
    return base::NewError(fmt::format(
        "evidence {}: verification command is required for host verification \u2014 cite the "
        "command you ran, or use kind \"manual\"",
        i));
  }
  // Success is looked for in both sources before failure is considered. A recorded failure
  // therefore matters only when no successful run is found, and then it gives a more useful
  // message than a missing receipt would.
  if (!ledger.HasSuccessfulCommand(cmd) && !verifyCommandFromSession(in.messages, cmd)) {
    if (ledger.HasFailedCommand(cmd)) {
      return base::NewError(fmt::format(
          "evidence {}: verification command {} ran but exited non-zero, so it can't prove the "
          "step; if the non-zero exit is itself the expected proof (e.g. a file is gone), re-run "
          "it so it succeeds (append \"|| true\") and sign off again",
          i, base::Quote(cmd)));
    }
    return base::NewError(
        fmt::format("evidence {}: verification command {} has no matching successful receipt "
                    "\u2014 cite the command exactly as it ran in the session{}",
                    i, base::Quote(cmd), allCommandHints(ledger, in.messages)));
  }
  // In delivery mode, once the ledger holds a successful mutation, having run is not enough: the
  // command must also be a recognised check. The second member tells whether a mutation was found.
  if (in.delivery && ledger.LatestSuccessfulMutationIndex().second &&
      !evidence::IsDeliveryVerificationCommand(cmd)) {
    return base::NewError(fmt::format(
        "evidence {}: command {} ran successfully but is not a recognized delivery "
        "verification; do not cite an opaque command as verification. Use a project "
        "test/check/lint command, or for JavaScript syntax use node --check <file> (a read-only "
        "extraction pipeline ending in node --check also works). If this was only a "
        "visible/manual inspection, cite kind manual or files without a command, then rerun and "
        "cite a recognized verifier after any opaque mutation",
        i, base::Quote(cmd)));
  }
  return {};
}

// Checks the items in order and stops at the first that lacks proof, so counts are returned only
// when all of them pass. Without a ledger there is nothing to compare with and the zero counts are
// returned.
base::Result<evidenceCounts> verifyStepEvidence(const proofInputs& in,
                                                const std::vector<stepEvidence>& items) {
  evidenceCounts counts;
  if (in.ledger == nullptr) return counts;
  const evidence::Ledger& ledger = *in.ledger;
  for (size_t k = 0; k < items.size(); ++k) {
    const stepEvidence& ev = items[k];
    const size_t i = k + 1;
    // A manual item has no receipt to look for. Leaving the round here also keeps it out of the
    // host count at the end of the loop.
    if (ev.Kind == kManual) {
      ++counts.manual;
      continue;
    }
    if (ev.Kind == kVerification) {
      if (base::Error err = verifyVerification(in, i, ev)) return tl::unexpected(err);
    } else if (ev.Kind == kDiff) {
      if (ev.Paths.empty()) {
        return refuse(fmt::format(
            "evidence {}: diff evidence requires paths for host verification \u2014 cite the "
            "files you changed",
            i));
      }
      // A diff claims a change, so only writes prove it, either in the ledger or in the
      // conversation; the true flags ask for writes alone. On refusal the hint lists paths that
      // were written.
      if (!ledger.HasSuccessfulWrite(ev.Paths) &&
          !(in.messages != nullptr &&
            evidence::PathsProvenInSession(*in.messages, ev.Paths, true))) {
        return refuse(fmt::format(
            "evidence {}: diff paths have no matching successful writer receipt in this turn{}", i,
            receiptHint("files written this turn", ledger.TouchedPaths(kHintPathLimit, true))));
      }
    } else if (ev.Kind == kFiles) {
      if (ev.Paths.empty()) {
        return refuse(fmt::format(
            "evidence {}: files evidence requires paths for host verification \u2014 cite the "
            "files you touched",
            i));
      }
      // Files evidence may rest on reading as well, so this test is wider than the one for a diff:
      // a read, a write or a successful shell command that mentions the paths will do.
      if (!ledger.HasSuccessfulReadOrWrite(ev.Paths) &&
          !ledger.HasSuccessfulBashMentioningPaths(ev.Paths) &&
          !(in.messages != nullptr &&
            evidence::PathsProvenInSession(*in.messages, ev.Paths, false))) {
        return refuse(fmt::format(
            "evidence {}: file paths have no matching successful read/write receipt in this "
            "turn{}",
            i, receiptHint("files touched this turn", ledger.TouchedPaths(kHintPathLimit, false))));
      }
    } else if (ev.Kind == kReview) {
      // A review is looked up in the ledger only; the saved conversation is no substitute for it,
      // unlike for the kinds above.
      if (!ledger.HasCompletedReview()) {
        return refuse(fmt::format(
            "evidence {}: review evidence requires a completed review run in this turn; after a "
            "mutation, the review must be newer and cover the changed result",
            i));
      }
    }
    ++counts.host;
  }
  return counts;
}

// ---- Project checks -------------------------------------------------------------------------

std::string checkSource(const instruction::VerifyCheck& check) {
  // Names the origin of a check for the refusal, for example "NOTES.md:12". A blank path becomes
  // "project memory", and a line of 0 or less is left out.
  std::string source = evidence::trimText(check.SourcePath);
  if (source.empty()) source = "project memory";
  if (check.Line > 0) source += fmt::format(":{}", check.Line);
  return source;
}

// The latest successful write of a path that the diff and files evidence cites.
std::optional<int64_t> latestWriteBackedEvidenceIndex(const evidence::Ledger& ledger,
                                                      const std::vector<stepEvidence>& items) {
  std::optional<int64_t> latest;
  for (const stepEvidence& ev : items) {
    // Only these two kinds cite files that may have been written. If their latest writes stand at
    // 4 and 9 in the ledger, the result is 9; with no recorded write it is empty.
    if (ev.Kind != kDiff && ev.Kind != kFiles) continue;
    auto [index, found] = ledger.LatestSuccessfulWriteIndex(ev.Paths);
    if (found && (!latest || index > *latest)) latest = index;
  }
  return latest;
}

// Requires the project's own check commands to have succeeded after the last cited write. A result
// of 0 means that the checks did not apply, because there is no ledger, no check or no cited
// write, and Execute then doesn't mention them.
base::Result<int64_t> verifyProjectChecks(const evidence::Ledger* ledger,
                                          const std::vector<instruction::VerifyCheck>& checks,
                                          const std::vector<stepEvidence>& items) {
  if (ledger == nullptr || checks.empty()) return 0;
  const std::optional<int64_t> after = latestWriteBackedEvidenceIndex(*ledger, items);
  if (!after) return 0;
  for (const instruction::VerifyCheck& check : checks) {
    const std::string cmd = evidence::trimText(check.Command);
    if (cmd.empty()) continue;
    // Order matters here: with the write at 9, a run of the check at 7 saw the old content and
    // does not count, while one at 11 does.
    if (!ledger->HasSuccessfulCommandAfter(cmd, *after)) {
      return refuse(fmt::format(
          "project check {} from {} has no matching successful bash receipt after the latest "
          "matching write in this turn",
          base::Quote(cmd), checkSource(check)));
    }
  }
  return static_cast<int64_t>(checks.size());
}

}  // namespace
}  // namespace complete_step_detail

std::string completeStep::Description() const {
  return std::string(complete_step_detail::kDescription);
}

std::string completeStep::Schema() const { return std::string(complete_step_detail::kSchema); }

// Runs the cheap checks of the arguments first, then the task list, the evidence and the project
// checks, each relying on the ones before. A refusal returns at once, so a caller sees one problem
// per call.
base::Result<std::string> completeStep::Execute(const base::Context& ctx, std::string_view raw) {
  using namespace complete_step_detail;
  auto args = decodeArgs(raw);
  if (!args) return tl::unexpected(base::Errorf("invalid args: {}", args.error()));

  const std::string identity = completeStepIdentity(*args);
  // This comes before the sign test, so an index of -1 without a title is reported as a missing
  // step, and only with a title as a bad number.
  if (identity.empty()) {
    return refuse(
        "step or step_index is required \u2014 name the plan step you are completing, or cite its "
        "1-based task-list number");
  }
  if (args->StepIndex < 0) return refuse("step_index must be a positive 1-based task-list number");
  if (evidence::trimText(args->Result).empty()) {
    return refuse("result is required \u2014 state what is now true after finishing this step");
  }
  if (args->Evidence.empty()) {
    return refuse(
        "at least one evidence item is required \u2014 don't mark a step complete without showing "
        "why it's done (run a check, cite the diff, or confirm manually)");
  }
  std::vector<std::string> kinds;
  // All items are checked for form before any is compared with a receipt, so a malformed second
  // item is reported even if the first would fail its proof.
  for (size_t k = 0; k < args->Evidence.size(); ++k) {
    const stepEvidence& ev = args->Evidence[k];
    if (!validKind(ev.Kind)) {
      return refuse(
          fmt::format("evidence {}: invalid kind {} (want verification|diff|files|manual)", k + 1,
                      base::Quote(ev.Kind)));
    }
    if (evidence::trimText(ev.Summary).empty()) {
      return refuse(fmt::format(
          "evidence {}: summary is required \u2014 the evidence is the summary, not just its kind",
          k + 1));
    }
    // Kinds are kept in the order given, with repeats, for the bracketed list in the reply.
    kinds.push_back(ev.Kind);
  }

  // May be null when the context carries no ledger. The code below passes the raw pointer on and
  // tests it before use.
  const std::shared_ptr<evidence::Ledger> ledger = evidence::FromContext(ctx);
  const std::vector<TodoItem> todos =
      todoBaseline(ledger.get(), evidence::TodoStateFromContext(ctx));
  auto step = verifyTodoStep(identity, todos);
  if (!step) return tl::unexpected(step.error());

  // Held in a local variable so that the raw pointer stored in the inputs stays valid through the
  // evidence checks.
  const auto messages = evidence::SessionMessagesFromContext(ctx);
  const proofInputs in{ledger.get(), messages.get(), evidence::DeliveryProfileFromContext(ctx)};
  auto counts = verifyStepEvidence(in, args->Evidence);
  if (!counts) {
    if (step->matched && step->match.Status == evidence::kTodoInProgress) {
      return refuse(fmt::format(
          "{}; todo {} {} remains in_progress \u2014 repair the evidence and retry this step "
          "before moving on",
          counts.error().Message(), step->match.Index, base::Quote(step->match.Content)));
    }
    return tl::unexpected(counts.error());
  }
  auto project = verifyProjectChecks(ledger.get(), instruction::FromContext(ctx), args->Evidence);
  if (!project) return tl::unexpected(project.error());

  std::string details;
  // Each part of the details starts with a space and is added only when it applies, so the parts
  // join into one line in any combination.
  if (ledger) {
    details += fmt::format(" Host evidence: host-verified {}, manual/unverified {}.", counts->host,
                           counts->manual);
  }
  if (step->matched) {
    details += fmt::format(" Todo step: todo-matched {} ({}).", step->match.Index,
                           base::Quote(step->match.Content));
  }
  if (*project > 0) details += fmt::format(" Project checks: project checks {}.", *project);
  // A step that was already completed leaves the list as it is, so the reply must not announce
  // that the list moved on.
  const bool renewal = step->matched && step->match.Status == evidence::kTodoCompleted;
  // Two items for step 3 read: Step "3" signed off with 2 evidence item(s) [verification, diff].
  // The details and the closing sentence follow.
  return fmt::format("Step {} signed off with {} evidence item(s) [{}].{}{}", base::Quote(identity),
                     args->Evidence.size(), fmt::join(kinds, ", "), details,
                     renewal
                         ? " The matched todo was already completed; the task list is unchanged."
                         : " The host advanced the task list; continue with the next step.");
}

}  // namespace kestovan::tool::builtin
