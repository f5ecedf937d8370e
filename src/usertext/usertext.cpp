// The patterns run in Latin-1 mode: every byte is one character, so "." and "[^>]" match any
// byte (also one of invalid UTF-8, as a replacement character would), and "\s" is the ASCII
// class [\t\n\f\r ]. For the ASCII tags of these patterns that is the same matching as on
// decoded text.
#include "usertext/usertext.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"

namespace kestovan::usertext {

namespace {

// Recovers the user's own words from stored message text that carries host-written blocks, and
// tells host-written messages from typed ones. StripTransientUserBlocks is the core: it unwraps
// memory-compiler blocks into a new string, then narrows a view of it from the front and the back.
// The preview, the synthetic-message test and part of the wrapper test build on it, with
// HandoffTask digging the task out of a handoff message. The stripping helpers return views into
// their argument, so that buffer must outlive them. The compiled patterns are function-local
// statics, built on first use.
constexpr std::string_view kLeadingTagAlternatives =
    "response-language|reasoning-language|memory-update|background-jobs|active-goal|hook-context|"
    "capability-route|interrupted-turn-recovery";

constexpr std::string_view kMemoryCompilerOpen = "<memory-compiler-execution>";
constexpr std::string_view kMemoryRecallOpen = "<memory-recall>";
constexpr std::string_view kMemoryRecallClose = "</memory-recall>";
constexpr std::string_view kBlanks = " \t\r\n";

// The fourteen openings of host-written user messages.
constexpr std::array<std::string_view, 14> kSyntheticOpenings = {
    "Plan approved \u2014 plan mode is off",
    "Host final-answer readiness check failed",
    "You are already in the executor phase",
    "The previous assistant response was interrupted while a tool call",
    "The previous assistant response was interrupted during streaming",
    "The previous assistant response was interrupted before visible",
    "The previous assistant response finished without any visible answer",
    "<compaction-summary>",
    "Summary of the later conversation (compacted from here on):",
    "Summary of earlier conversation (compacted up to here):",
    "Continue pursuing the active goal",
    "The agent signaled goal completion and all tasks are marked done.",
    "Goal signaled complete but issues remain:",
    "No tool calls in recent turns.",
};

RE2::Options latin1Options() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& leadingBlockPattern() {
  // RE2 has no back-references, so a block ends at the first closing tag from the list, whichever
  // tag opened it. Attributes need white space before them, so "<active-goals>" does not pass for
  // "<active-goal>".
  static const RE2 re(std::string("(?s)^\\s*<(?:") + std::string(kLeadingTagAlternatives) +
                          ")(?:\\s+[^>]*)?>.*?</(?:" + std::string(kLeadingTagAlternatives) +
                          ")>\\s*\\n?",
                      latin1Options());
  return re;
}

const RE2& memoryCompilerPattern() {
  static const RE2 re("(?s)<memory-compiler-execution>\\s*(.*?)\\s*</memory-compiler-execution>",
                      latin1Options());
  return re;
}

std::string_view trimLeftBlanks(std::string_view s) {
  const size_t i = s.find_first_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view trimRightBlanks(std::string_view s) {
  const size_t i = s.find_last_not_of(kBlanks);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

// s without trailing Unicode white space.
std::string_view trimRightSpace(std::string_view s) {
  // Relies on the trimmed view pointing into s: the pointer difference is the leading white space,
  // which is kept. For "  ab " it is 2 and the trimmed size 2, so the first 4 bytes stay.
  const std::string_view t = base::TrimUnicodeSpace(s);
  // Checked before the subtraction, since an empty view need not point into s.
  if (t.empty()) return {};
  return s.substr(0, static_cast<size_t>(t.data() - s.data()) + t.size());
}

// The user text a memory-compiler block carries: the planner's source event, else the top-level
// one; empty when the JSON does not read as that record.
std::string memoryCompilerSourceEvent(std::string_view inner) {
  auto parsed = base::ParseJson(base::TrimUnicodeSpace(inner));
  if (!parsed || !(parsed->is_object() || parsed->is_null())) return {};
  auto readString = [](const base::Json& obj, std::string_view name, std::string& out) {
    const base::Json* v = base::jsondecode::Field(obj, name);
    return !base::jsondecode::DecodeString(v, out, name);
  };
  std::string top, planner;
  // Read before planner_ir, so a top-level source_event that fails to decode empties the result
  // even when the planner's is good.
  if (!readString(*parsed, "source_event", top)) return {};
  if (const base::Json* ir = base::jsondecode::Field(*parsed, "planner_ir");
      ir != nullptr && !ir->is_null()) {
    if (!ir->is_object() || !readString(*ir, "source_event", planner)) return {};
  }
  // A planner event of nothing but white space counts as absent and falls back to the top-level
  // one.
  if (std::string_view p = base::TrimUnicodeSpace(planner); !p.empty()) return std::string(p);
  return std::string(base::TrimUnicodeSpace(top));
}

// One round: every complete memory-compiler block replaced by its user text.
std::string replaceMemoryCompilerBlocks(std::string_view text) {
  const RE2& re = memoryCompilerPattern();
  std::string out;
  size_t pos = 0;
  re2::StringPiece m[2];
  // Matching the whole text from pos, not a substring, keeps offsets absolute. In "a<block>b" the
  // match begins at 1: "a" is copied, the block replaced, pos moves past it, and "b" is added
  // after the loop.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 2)) {
    const size_t begin = static_cast<size_t>(m[0].data() - text.data());
    out.append(text.substr(pos, begin - pos));
    // A block whose JSON is unusable adds nothing, so it vanishes from the text.
    out += memoryCompilerSourceEvent(std::string_view(m[1].data(), m[1].size()));
    pos = begin + m[0].size();
  }
  out.append(text.substr(pos));
  return out;
}

std::string unwrapMemoryCompilerExecution(std::string_view text) {
  std::string s(text);
  // Repeated because the text taken out of a block may itself hold another block; the round limit
  // bounds the work.
  for (int round = 0; round < kMaxMemoryCompilerRounds; round++) {
    if (s.find(kMemoryCompilerOpen) == std::string::npos) break;
    std::string next = replaceMemoryCompilerBlocks(s);
    // No change means an opening tag without its closing one, which further rounds would not
    // alter.
    if (next == s) break;
    s = std::move(next);
  }
  // An opening still left is cut off with everything after it and the white space before it: "hi
  // \n<memory-compiler-execution>{" becomes "hi".
  if (const size_t open = s.find(kMemoryCompilerOpen); open != std::string::npos) {
    s.resize(trimRightSpace(std::string_view(s).substr(0, open)).size());
  }
  return s;
}

// text past its leading transient blocks.
std::string_view stripLeadingBlocks(std::string_view text) {
  const RE2& re = leadingBlockPattern();
  re2::StringPiece m;
  for (int round = 0; round < kMaxLeadingBlockRounds; round++) {
    // The anchored match starts at byte 0, so its size is exactly the prefix to drop. The pattern
    // also takes white space around the block, which lets the next round match an adjacent one.
    if (!re.Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1)) break;
    text.remove_prefix(m.size());
  }
  return text;
}

std::string_view stripTrailingDeliveryRuntime(std::string_view text) {
  const std::string_view t = trimRightBlanks(text);
  // Without the block the text goes back as it came, trailing blanks included.
  if (!t.ends_with(kDeliveryRuntimeBlock)) return text;
  return trimRightSpace(t.substr(0, t.size() - kDeliveryRuntimeBlock.size()));
}

std::string_view stripTrailingMemoryRecall(std::string_view text) {
  const std::string_view t = trimRightSpace(text);
  if (!t.ends_with(kMemoryRecallClose)) return text;
  // Searching from the end removes the last block alone; an earlier mention of the tag in the
  // user's text stays.
  const size_t open = t.rfind(kMemoryRecallOpen);
  if (open == std::string_view::npos) return text;
  return trimRightSpace(t.substr(0, open));
}

// s past a leading response- or reasoning-language block and the blanks after it; none when s
// does not begin with a complete one.
std::optional<std::string_view> skipLanguageBlock(std::string_view s) {
  for (std::string_view tag : {kResponseLanguageTag, kReasoningLanguageTag}) {
    const std::string open = "<" + std::string(tag) + ">";
    if (!s.starts_with(open)) continue;
    const std::string close = "</" + std::string(tag) + ">";
    const size_t end = s.find(close);
    // An unclosed block ends the search at once instead of trying the other tag.
    if (end == std::string_view::npos) return std::nullopt;
    return trimLeftBlanks(s.substr(end + close.size()));
  }
  return std::nullopt;
}

}  // namespace

std::string StripTransientUserBlocks(std::string_view text) {
  const std::string unwrapped = unwrapMemoryCompilerExecution(text);
  std::string_view s = stripLeadingBlocks(unwrapped);
  // The delivery block goes first, because a recall block standing before it is at the end of the
  // text, where the next step looks, only once it is gone.
  s = stripTrailingDeliveryRuntime(s);
  s = stripTrailingMemoryRecall(s);
  return std::string(trimLeftBlanks(s));
}

std::string HandoffTask(std::string_view text) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  // A text that is no handoff, or has no label or an empty task, is returned whole and untrimmed;
  // hasLegacyProviderWrapper depends on that.
  if (!t.starts_with("# Kestovan executor handoff")) return std::string(text);
  constexpr std::string_view kLabel = "Original task:\n";
  const size_t at = t.find(kLabel);
  if (at == std::string_view::npos) return std::string(text);
  std::string_view task = t.substr(at + kLabel.size());
  // With "Original task:\nfix it\n\nPlanner output:" the task is "fix it"; without the planner
  // heading it runs to the end.
  if (const size_t end = task.find("\n\nPlanner output:"); end != std::string_view::npos) {
    task = task.substr(0, end);
  }
  task = base::TrimUnicodeSpace(task);
  return task.empty() ? std::string(text) : std::string(task);
}

std::string UserPreviewText(std::string_view text) {
  const std::string task = HandoffTask(StripTransientUserBlocks(text));
  // Stripped a second time because the task inside a handoff can carry blocks of its own, out of
  // reach until it is extracted.
  return std::string(base::TrimUnicodeSpace(StripTransientUserBlocks(task)));
}

std::string UserMessageText(const provider::Message& m) {
  if (std::string_view raw = base::TrimUnicodeSpace(m.RawContent); !raw.empty()) {
    return std::string(raw);
  }
  return UserPreviewText(m.Content);
}

bool IsSyntheticUserText(std::string_view text) {
  // Stripping first lets an opening be recognised behind leading blocks.
  const std::string stripped = StripTransientUserBlocks(text);
  const std::string_view t = base::TrimUnicodeSpace(stripped);
  for (std::string_view opening : kSyntheticOpenings) {
    if (t.starts_with(opening)) return true;
  }
  return false;
}

std::optional<std::string> MidTurnSteerGuidance(std::string_view stored) {
  std::string_view s = stored;
  for (;;) {
    // Tested before any trimming, so blanks directly before the wrapper are accepted after a
    // language block but not at the very start. Each further pass consumes a block, so the loop
    // ends.
    if (s.starts_with(kMidTurnSteerWrapper)) {
      s.remove_prefix(kMidTurnSteerWrapper.size());
      break;
    }
    std::optional<std::string_view> rest = skipLanguageBlock(trimLeftBlanks(s));
    if (!rest) return std::nullopt;
    s = *rest;
  }
  if (s.starts_with('\n')) s.remove_prefix(1);
  // The block is removed only when a blank line precedes it; the 2 counts those newlines. Other
  // trailing white space in the guidance is kept.
  if (s.ends_with(kDeliveryRuntimeBlock) &&
      s.substr(0, s.size() - kDeliveryRuntimeBlock.size()).ends_with("\n\n")) {
    s.remove_suffix(kDeliveryRuntimeBlock.size() + 2);
  }
  return std::string(s);
}

bool IsUserAuthoredTurn(std::string_view text) {
  return !IsSyntheticUserText(text) && !MidTurnSteerGuidance(text);
}

bool ContainsMemoryCompilerExecution(std::string_view text) {
  return text.find(kMemoryCompilerOpen) != std::string_view::npos;
}

bool hasLegacyProviderWrapper(std::string_view text) {
  if (ContainsMemoryCompilerExecution(text)) return true;
  // No submatches are requested, as a yes or no is enough.
  if (leadingBlockPattern().Match(text, 0, text.size(), RE2::ANCHOR_START, nullptr, 0)) {
    return true;
  }
  if (trimRightBlanks(text).ends_with(kDeliveryRuntimeBlock)) return true;
  const std::string stripped = StripTransientUserBlocks(text);
  // HandoffTask gives back its input when there is nothing to extract, so a difference means a
  // handoff was found. Comparing with the stripped text keeps a trailing memory-recall block alone
  // from counting as a wrapper.
  return HandoffTask(stripped) != stripped;
}

}  // namespace kestovan::usertext
