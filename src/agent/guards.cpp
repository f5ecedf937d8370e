/*
 * Turns tool calls and their outcomes into refusal texts, nudges and counters that stop a model
 * from repeating itself. The free functions compute signatures and verdicts from their arguments
 * alone; the Seams members at the end read and write the agent's fields with the results.
 * RepeatedSuccessBlock and RecordRepeatSuccess share repeat_success_counts_ and build the key with
 * the same function, so the check belongs before a call and the record after its success.
 * ApplyStormBreaker advances the streak counters it stores, so it must see each finished batch
 * once and in order. StaleAnchorEditBlock asks the evidence ledger instead and changes no agent
 * field.
 */
#include "agent/guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/format.h"
#include "base/json.h"
#include "evidence/ledger.h"
#include "shellparse/shellparse.h"

namespace kestovan::agent {

namespace {

// Closes a storm note when no call of the batch was blocked.
constexpr std::string_view kFailureAdvice =
    "Change approach: if an argument is being truncated, write less in one call and split the "
    "work into several smaller calls; otherwise fix the arguments, use a different tool, or "
    "explain the blocker in your final answer.";
// One blocked call in a batch is enough to choose this text over kFailureAdvice, and the
// blocked-streak note uses it without a choice.
constexpr std::string_view kBlockedAdvice =
    "Change approach: do not keep retrying a blocked tool by changing the tool, command, or "
    "arguments. Respect the permission, plan-mode, hook, or loop-guard blocker; use an "
    "already-allowed tool, ask the user for the specific approval or choice if appropriate, or "
    "explain the blocker in your final answer.";

// Patterns of an inline script opening a file for writing, appending or exclusive creation.
constexpr std::array<std::string_view, 12> kOpenWriteModes = {
    ", 'w",    ", \"w",    ", 'a",    ", \"a",    ", 'x",    ", \"x",
    "mode='w", "mode=\"w", "mode='a", "mode=\"a", "mode='x", "mode=\"x"};
// Searched as substrings of the lower-cased command, so an entry with a capital letter would never
// match.
constexpr std::array<std::string_view, 5> kInPlaceWriters = {"set-content", "add-content",
                                                             "out-file", "sed -i", "perl -pi"};
// Redirect operators that open their target for writing (some only other shells know; the
// parser never yields those, but the character scan catches them).
constexpr std::array<std::string_view, 9> kWriteRedirectOps = {">",  ">>",  "<>",  ">|",  ">>|",
                                                               "&>", "&>|", "&>>", "&>>|"};
// Compared with the whole tool name. bash is not listed because repeatSuccessSignature has to
// inspect its command first.
constexpr std::array<std::string_view, 5> kFileWriterTools = {
    "edit_file", "move_file", "multi_edit", "write_file", "notebook_edit"};

// A fixed ASCII set: unlike std::isspace, it depends neither on the locale nor on the sign of a
// char.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <size_t N>
bool inList(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Tries three readings of the target in turn: its static value, its trimmed source text, and that
// text without one pair of matching quotes. A target written as "$null" with its quotes is thus
// also tested as $null.
bool redirectWordIsNullSink(std::string_view command, const shellparse::Word* word) {
  if (auto value = shellparse::StaticWord(word)) {
    if (shellparse::IsNullSinkWord(base::TrimSpace(*value))) return true;
  }
  const std::string_view source = base::TrimSpace(shellparse::WordSource(command, word));
  if (shellparse::IsNullSinkWord(source)) return true;
  // A lone quote character is front and back at once; without the size test, size - 2 would wrap
  // around.
  return source.size() >= 2 && (source.front() == '\'' || source.front() == '"') &&
         source.back() == source.front() &&
         shellparse::IsNullSinkWord(source.substr(1, source.size() - 2));
}

// Operators outside the list, such as < and >&, do not count, so 2>&1 is no file write.
bool bashRedirectWritesFile(std::string_view command, const shellparse::Redirect& r) {
  return inList(kWriteRedirectOps, shellparse::RedirOpText(r.op)) &&
         !redirectWordIsNullSink(command, r.word);
}

// The scan for a command the parser rejects: an unquoted ">" not preceded by "2".
bool scanWriteRedirect(std::string_view command) {
  // Holds the quote character that is open, or 0 outside quotes. The other kind of quote is plain
  // text until the same one closes it.
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == '>' && (i == 0 || command[i - 1] != '2')) {
      // The target is not examined, so on this path even > /dev/null counts as a write.
      return true;
    }
  }
  return false;
}

}  // namespace

// ---- Storm breaker -----------------------------------------------------------------------------

std::optional<std::string> batchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<toolOutcome>& outcomes) {
  // The loop indexes outcomes by call position, so a shorter outcome list would be read past its
  // end.
  if (calls.empty() || outcomes.size() < calls.size()) return std::nullopt;
  std::string sig;
  for (size_t i = 0; i < calls.size(); ++i) {
    // A single success voids the signature of the whole batch, which makes evaluateStorm reset its
    // count.
    if (outcomes[i].errMsg.empty()) return std::nullopt;
    // The arguments stay out, so a call retried with other wording but the same error still yields
    // the same signature.
    sig += calls[i].Name;
    // The terminator keeps "ab" + "c" apart from "a" + "bc". It is appended as a char because a
    // "\0" literal would add nothing.
    sig += '\0';
    sig += outcomes[i].errMsg;
    sig += '\0';
  }
  return sig;
}

// Keeps two independent counts: identical failing batches by signature, and batches blocked
// throughout whatever their signature. A batch with one blocked and one plainly failed call resets
// blockedStreak to 0 but may still raise count.
stormVerdict evaluateStorm(const stormCounters& prev, const std::vector<provider::ToolCall>& calls,
                           const std::vector<toolOutcome>& outcomes) {
  stormVerdict v;
  const bool any_blocked =
      std::any_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.blocked; });
  // all_of is true for an empty range, so without the first test an empty batch would extend the
  // blocked streak.
  const bool all_blocked =
      !outcomes.empty() &&
      std::all_of(outcomes.begin(), outcomes.end(), [](const auto& o) { return o.blocked; });
  v.next.blockedStreak = all_blocked ? prev.blockedStreak + 1 : 0;
  // One refusal by the loop guard arms at once, even when neither count has reached its threshold.
  v.arm = std::any_of(outcomes.begin(), outcomes.end(),
                      [](const auto& o) { return o.blocked && o.errMsg == kLoopGuardErr; });

  const std::optional<std::string> sig = batchStormSignature(calls, outcomes);
  // A real signature is never empty, so it cannot equal the cleared one, and the next failure
  // starts at 1.
  if (!sig) {
    v.next.sig.clear();
    v.next.count = 0;
  } else if (*sig == prev.sig) {
    v.next.sig = prev.sig;
    v.next.count = prev.count + 1;
  } else {
    v.next.sig = *sig;
    v.next.count = 1;
  }

  const std::string_view advice = any_blocked ? kBlockedAdvice : kFailureAdvice;
  // Because this is >= and not ==, the third identical batch gets a note and so does each further
  // one: counts 1 and 2 stay silent, 3, 4 and 5 do not.
  if (sig && v.next.count >= 3) {
    const size_t n = calls.size();
    const std::string subject =
        n == 1 ? base::Quote(calls[0].Name) : fmt::format("this batch of {} tool calls", n);
    const std::string short_subject =
        n == 1 ? calls[0].Name : fmt::format("a batch of {} calls", n);
    v.note = fmt::format(
        "[loop guard] {} has now {} {} times in a row with the same host response. Re-sending it "
        "— even with the wording changed — will not help: the calls keep hitting the same "
        "outcome. {}",
        subject, any_blocked ? "been blocked or failed" : "failed", v.next.count, advice);
    v.detail = fmt::format(
        "loop guard: {} hit the same host response {}× — nudging the model to change approach",
        short_subject, v.next.count);
  } else if (all_blocked && v.next.blockedStreak >= 3) {
    // Reached only when the signature count is below 3. Three batches refused for different
    // reasons leave count at 1 but bring blockedStreak to 3.
    v.note = fmt::format(
        "[loop guard] every tool call in the last {} turns has been blocked by the host "
        "(permission, plan mode, hook, or loop guard). Switching tools, reordering calls, or "
        "rewording arguments will not help while the blockers stand. {}",
        v.next.blockedStreak, kBlockedAdvice);
    v.detail = fmt::format(
        "loop guard: every tool call blocked {} turns in a row — nudging the model to change "
        "approach",
        v.next.blockedStreak);
  }
  // A nudge arms the guard too, including for plain failures where nothing was blocked.
  if (!v.note.empty()) v.arm = true;
  return v;
}

// ---- Write-like signatures ---------------------------------------------------------------------

std::string canonicalToolArgs(std::string_view args) {
  auto v = base::ParseJson(args);
  if (!v) return base::Trimmed(args);
  base::JsonWriteOptions opts;
  // Sorting makes {"b":1,"a":2} and {"a":2,"b":1} one signature, so reordered keys do not hide a
  // repeat.
  opts.sort_keys = true;
  return base::WriteJson(*v, opts);
}

std::string normalizeShellCommand(std::string_view command) {
  auto fields = shellparse::StaticFields(command);
  std::vector<std::string> words = std::move(fields.words);
  // No words came back, as for a command with a redirect; splitting at blanks then keeps the
  // quotes and operators in the text.
  if (words.empty()) {
    size_t i = 0;
    while (i < command.size()) {
      while (i < command.size() && isBlank(command[i])) ++i;
      size_t j = i;
      while (j < command.size() && !isBlank(command[j])) ++j;
      // Trailing blanks end with j == i; an empty word here would leave a space at the end of the
      // result.
      if (j > i) words.emplace_back(command.substr(i, j - i));
      i = j;
    }
  }
  return fmt::format("{}", fmt::join(words, " "));
}

bool hasShellWriteRedirect(std::string_view command) {
  auto file = shellparse::ParseBash(command);
  if (!file) return scanWriteRedirect(command);
  bool found = false;
  shellparse::Walk(*file, [&](const shellparse::Node& n) {
    // Once a write is found, later visits return here, so a following harmless redirect cannot set
    // found back to false.
    if (found) return false;
    if (const auto* r = n.As<shellparse::Redirect>()) found = bashRedirectWritesFile(command, *r);
    return !found;
  });
  return found;
}

bool isShellFileWriteCommand(std::string_view command) {
  const std::string lower = base::ToLowerASCII(command);
  // An open( alone may be a read, so it needs a .write( or a writing mode beside it.
  if (contains(lower, "open(") &&
      (contains(lower, ".write(") ||
       std::any_of(kOpenWriteModes.begin(), kOpenWriteModes.end(),
                   [&](std::string_view m) { return contains(lower, m); }))) {
    return true;
  }
  if (std::any_of(kInPlaceWriters.begin(), kInPlaceWriters.end(),
                  [&](std::string_view w) { return contains(lower, w); })) {
    return true;
  }
  // The substring tests come first; only a command that passes them all is parsed.
  return hasShellWriteRedirect(command);
}

std::optional<std::string> repeatSuccessSignature(const tool::Tool* t,
                                                  const provider::ToolCall& call) {
  // A null tool is not taken as read-only; the call's name then decides.
  if (t && t->ReadOnly()) return std::nullopt;
  const std::string& name = call.Name;
  if (name == "bash") {
    auto v = base::ParseJson(call.Arguments);
    if (!v || !v->is_object()) return std::nullopt;
    std::string command;
    // A missing or null command stays empty and fails the write test below, while one of another
    // type ends here.
    if (auto it = v->find("command"); it != v->end() && !it->is_null()) {
      if (!it->is_string()) return std::nullopt;
      command = it->get<std::string>();
    }
    if (auto it = v->find("run_in_background"); it != v->end() && !it->is_null()) {
      if (!it->is_boolean()) return std::nullopt;
      // Background runs get no signature, so they are neither counted nor refused.
      if (it->get<bool>()) return std::nullopt;
    }
    if (!isShellFileWriteCommand(command)) return std::nullopt;
    // std::string(1, '\0') is needed because a "\0" literal would convert to an empty string.
    return "bash" + std::string(1, '\0') + normalizeShellCommand(command);
  }
  if (inList(kFileWriterTools, name)) {
    return name + std::string(1, '\0') + canonicalToolArgs(call.Arguments);
  }
  return std::nullopt;
}

std::string repeatedSuccessText(std::string_view name, int count) {
  return fmt::format(
      "blocked: [loop guard] {} has already succeeded {} times with the same write-like arguments "
      "in this user turn. Re-running it is unlikely to help and may burn tokens or repeat file "
      "writes. Change approach: use edit_file or multi_edit for file changes, verify with a "
      "read/test command, or explain the blocker in your final answer.",
      base::Quote(name), count);
}

// ---- Stale anchors and completed connects ------------------------------------------------------

std::string staleAnchorText(std::string_view name, const std::vector<std::string>& paths) {
  return fmt::format(
      "blocked: [fresh read required] {} targets {}, which was already modified earlier this "
      "turn. Re-read the current file with read_file without offset/limit before another range "
      "deletion, or use multi_edit with exact replacements when possible. This prevents stale "
      "start/end anchors from selecting an unintended destructive span.",
      base::Quote(name), fmt::join(paths, ", "));
}

std::optional<std::string> completedMCPConnect(const tool::Registry& reg, std::string_view name) {
  const std::optional<tool::MCPName> split = tool::SplitMCPName(name);
  if (!split || split->Tool != "connect") return std::nullopt;
  // The closing "__" keeps server "doc" from matching "mcp__docs__search".
  const std::string prefix = "mcp__" + split->Server + "__";
  for (const std::string& other : reg.Names()) {
    // The connect tool carries the prefix itself, so it must not count as proof of a connection.
    if (other != name && other.starts_with(prefix)) return split->Server;
  }
  return std::nullopt;
}

// ---- The agent's guards ------------------------------------------------------------------------

std::optional<std::string> Seams::RepeatedSuccessBlock(Agent& a, const tool::ToolPtr& t,
                                                       const provider::ToolCall& call) {
  const std::optional<std::string> sig = repeatSuccessSignature(t.get(), call);
  if (!sig) return std::nullopt;
  auto it = a.repeat_success_counts_.find(*sig);
  // Two recorded successes pass and the third identical call is refused.
  if (it == a.repeat_success_counts_.end() || it->second < 2) return std::nullopt;
  return repeatedSuccessText(call.Name, it->second);
}

// Calls without a signature leave the map untouched. Recording a failed call here would bring its
// refusal forward, since the count is read as successes.
void Seams::RecordRepeatSuccess(Agent& a, const tool::ToolPtr& t, const provider::ToolCall& call) {
  if (std::optional<std::string> sig = repeatSuccessSignature(t.get(), call)) {
    ++a.repeat_success_counts_[*sig];
  }
}

std::optional<std::string> Seams::StaleAnchorEditBlock(Agent& a, const provider::ToolCall& call) {
  // Without an evidence ledger there is no write history, so the deletion is let through.
  if (call.Name != "delete_range" || !a.evidence_) return std::nullopt;
  std::vector<std::string> paths;
  for (std::string& p :
       evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, false).Paths) {
    if (!base::TrimSpace(p).empty()) paths.push_back(std::move(p));
  }
  // A call that names no usable path is not judged here.
  if (paths.empty()) return std::nullopt;
  const auto [index, found] = a.evidence_->LatestSuccessfulWriteIndex(paths);
  // Only a refresh read after the latest write lifts the block; one made before that write
  // describes older content.
  if (!found || a.evidence_->HasSuccessfulAnchorRefreshReadAfter(paths, index)) {
    return std::nullopt;
  }
  return staleAnchorText(call.Name, paths);
}

std::optional<std::string> Seams::CompletedMCPConnect(Agent&, const tool::Registry& reg,
                                                      std::string_view name) {
  return completedMCPConnect(reg, name);
}

void Seams::ApplyStormBreaker(Agent& a, const std::vector<provider::ToolCall>& calls,
                              const std::vector<toolOutcome>& outcomes, int64_t receipt_mark,
                              std::vector<std::string>& outputs) {
  // The stored signature is copied into the argument, so overwriting the fields below cannot
  // disturb the comparison.
  stormVerdict v =
      evaluateStorm({a.storm_sig_, a.storm_count_, a.blocked_turn_streak_}, calls, outcomes);
  a.storm_sig_ = std::move(v.next.sig);
  a.storm_count_ = v.next.count;
  a.blocked_turn_streak_ = v.next.blockedStreak;
  // Both vectors are indexed at 0 below, so either one being empty drops the note, though the
  // counters above are already stored.
  if (!v.note.empty() && !outputs.empty() && !outcomes.empty()) {
    // The batch's tool_result events already went out: only the model reads the note.
    outputs[0] = outcomes[0].output + "\n\n" + v.note;
    a.emitNotice("loop_duved", std::string(kLoopDuvedNoticeText), std::move(v.detail));
  }
  // Kept outside the note branch because a loop-guard refusal arms without a note.
  if (v.arm) {
    a.loop_duved_armed_ = true;
    a.loop_duved_receipt_mark_ = receipt_mark;
  }
}

}  // namespace kestovan::agent
