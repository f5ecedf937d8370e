/*
 * Wraps a turn's input in context blocks from the inside out and recognises or removes such
 * wrapping again. Hook texts pass through HookContextItems and FormatHookContextBlock, and a
 * research summary through FormatDedoZevuzereRuntimeBlock; both results reach ComposeTurnInput as
 * finished strings, which it joins without escaping them again. The goal block is built during
 * composition, once GoalBlockDue agrees. The stripping functions match the same literal texts that
 * composition inserts, so a change of wording affects both directions. The functions keep no state
 * between calls.
 */
#include "control/compose.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "agent/language.h"
#include "agent/subagentrun.h"
#include "base/format.h"
#include "base/unicode.h"
#include "usertext/usertext.h"

namespace kestovan::control {

namespace {

// s with every closing tag of the block ("</tag>") written as "<\/tag>".
std::string composeEscapeClosingTag(std::string_view s, std::string_view closing) {
  // The closing argument must begin with "</", since substr(2) drops those two characters after
  // the escaped form has been written. With "</active-goal>", the text "a</active-goal>b" becomes
  // "a<\/active-goal>b". Each match adds one character, so the reserved size is only a starting
  // point.
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t at = s.find(closing); at != std::string_view::npos; at = s.find(closing, pos)) {
    out.append(s, pos, at - pos);
    out += "<\\/";
    out.append(closing.substr(2));
    pos = at + closing.size();
  }
  out.append(s, pos);
  return out;
}

std::string composeJoinBlocks(std::string_view front, std::string_view back) {
  std::string out;
  out.reserve(front.size() + 2 + back.size());
  out.append(front);
  out += "\n\n";
  out.append(back);
  return out;
}

constexpr std::string_view kHookContextOpen = "<hook-context event=\"SessionStart\">";
constexpr std::string_view kHookContextClose = "</hook-context>";
constexpr std::string_view kActiveGoalClose = "</active-goal>";
constexpr std::string_view kRuntimeOpen = "<autoresearch-runtime>";
constexpr std::string_view kRuntimeClose = "</autoresearch-runtime>";
constexpr std::string_view kMemoryUpdateClose = "</memory-update>";
constexpr std::string_view kBackgroundJobsClose = "</background-jobs>";

// Kept in lower case because it is searched for in a lower-cased goal.
constexpr std::string_view kDedoZevuzereStateFolder = ".kestovan/dedozevuzere/";

// A single hit here is enough to classify a goal as research. Entries must be in lower case,
// because isDedoZevuzereGoal lowers the goal before searching it.
constexpr std::array<std::string_view, 29> kGoalPersistencePhrases = {"持续",
                                                                      "长期",
                                                                      "彻底",
                                                                      "直到根因",
                                                                      "根因明确",
                                                                      "多轮",
                                                                      "不要原地打转",
                                                                      "别原地打转",
                                                                      "完整方案",
                                                                      "完整做成方案",
                                                                      "跑实验",
                                                                      "反复验证",
                                                                      "长期优化",
                                                                      "系统性研究",
                                                                      "持续研究",
                                                                      "持续排查",
                                                                      "持续推进",
                                                                      "长期跑",
                                                                      "long-horizon",
                                                                      "long horizon",
                                                                      "long-running",
                                                                      "keep researching",
                                                                      "keep working",
                                                                      "root cause",
                                                                      "until the root cause",
                                                                      "do not spin",
                                                                      "don't spin",
                                                                      "thoroughly",
                                                                      "systematically"};

// In this and the following five groups several hits within one group still count once. Matching
// is by substring, so "analyze" is also found in "analyzed"; entries must be in lower case.
constexpr std::array<std::string_view, 11> kGoalResearchKeywords = {
    "研究",     "调研",        "排查",     "分析",    "定位",    "诊断",
    "research", "investigate", "diagnose", "analyze", "analysis"};
constexpr std::array<std::string_view, 9> kGoalBuildKeywords = {
    "实现", "修复", "改造", "开发", "重构", "implement", "build", "fix", "refactor"};
constexpr std::array<std::string_view, 9> kGoalVerifyKeywords = {
    "验证", "测试", "复现", "联调", "benchmark", "verify", "validate", "test", "reproduce"};
constexpr std::array<std::string_view, 8> kGoalImproveKeywords = {
    "优化", "完善", "提升", "收敛", "optimize", "improve", "tune", "polish"};
constexpr std::array<std::string_view, 8> kGoalDocumentKeywords = {
    "文档", "方案", "说明", "总结", "document", "docs", "writeup", "plan"};
constexpr std::array<std::string_view, 7> kGoalShipKeywords = {
    "发布", "上线", "提交", "pull request", "publish", "ship", "deploy"};

// The spans only point at the arrays above, which have static storage and so stay valid. A new
// group has to be added here as well to be counted, and it shifts what the threshold below means.
const std::array<std::span<const std::string_view>, 6> kGoalKeywordGroups = {
    kGoalResearchKeywords, kGoalBuildKeywords,    kGoalVerifyKeywords,
    kGoalImproveKeywords,  kGoalDocumentKeywords, kGoalShipKeywords};

// The research protocol applies from this many keyword groups on.
constexpr int kGoalKeywordGroupsForResearch = 4;

// Also takes off the one blank line that composeJoinBlocks puts behind a block. The result is a
// view into the caller's text, unchanged when the prefix is not at the very start.
std::string_view composeRemovePrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) {
    s.remove_prefix(prefix.size());
    if (s.starts_with("\n\n")) s.remove_prefix(2);
  }
  return s;
}

}  // namespace

// ---- Hook contexts ----------------------------------------------------------------------------

std::vector<std::string> HookContextItems(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string_view s = base::TrimUnicodeSpace(t);
    if (!s.empty()) out.emplace_back(s);
  }
  return out;
}

// Budgets count code points of the item texts before escaping; separators, tags and truncation
// notes are not charged. For items of 12000, 9000, 5000 and 100 code points, the first is cut to
// 10000, the second fits and brings the total to 19000, the third is cut to the remaining 1000,
// and the fourth is reported as one omitted item.
std::string FormatHookContextBlock(std::span<const std::string> items) {
  if (items.empty()) return "";
  std::string out(kHookContextOpen);
  out += '\n';
  size_t total = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    std::string_view item = items[i];
    size_t n = base::RuneCount(item);
    bool cut = false;
    if (n > kHookContextItemLimit) {
      item = base::FirstRunes(item, kHookContextItemLimit);
      n = kHookContextItemLimit;
      cut = true;
    }
    // Must come before the subtraction below: the sizes are unsigned, and total is below the limit
    // from here on, so the remainder is at least 1 and cannot wrap.
    if (total >= kHookContextTotalLimit) {
      out += fmt::format("[truncated: omitted {} additional hook context item(s)]\n",
                         items.size() - i);
      break;
    }
    if (n > kHookContextTotalLimit - total) {
      n = kHookContextTotalLimit - total;
      item = base::FirstRunes(item, n);
      cut = true;
    }
    // The previous item already ended its line, so this leaves an empty line before the dashes.
    if (i > 0) out += "\n---\n";
    // Escaping follows the cut, so the added backslashes use up no budget and a cut cannot split
    // an escaped tag.
    out += composeEscapeClosingTag(item, kHookContextClose);
    out += '\n';
    if (cut) out += "[truncated]\n";
    total += n;
  }
  out += kHookContextClose;
  return out;
}

// ---- Goals ------------------------------------------------------------------------------------

bool GoalBlockDue(std::string_view goal, std::string_view status) {
  return !base::TrimUnicodeSpace(goal).empty() && status == "running";
}

std::string activeGoalBlock(std::string_view goal, GoalResearchMode mode) {
  const std::string text = composeEscapeClosingTag(base::TrimUnicodeSpace(goal), kActiveGoalClose);
  std::string out = "<active-goal>\n";
  out += text;
  out += "\n\n";
  out += kGoalModeInstruction;
  // kResearch forces the protocol and kDefault leaves the choice to the goal's wording; with
  // another mode the protocol stays out whatever the text says.
  const bool research = mode == GoalResearchMode::kResearch ||
                        (mode == GoalResearchMode::kDefault && isDedoZevuzereGoal(text));
  if (research) {
    out += "\n\n";
    out += kDedoZevuzereProtocolInstruction;
  }
  out += '\n';
  out += kActiveGoalClose;
  return out;
}

// An empty list gives false, while an empty keyword would match every text, because find reports
// an empty string at position 0.
bool containsAnyGoalKeyword(std::string_view text, std::span<const std::string_view> keywords) {
  for (std::string_view k : keywords) {
    if (text.find(k) != std::string_view::npos) return true;
  }
  return false;
}

// The folder name or one persistence phrase decides at once; only otherwise are keyword groups
// counted. "Analyze, fix and test the parser" reaches three groups (research, build, verify) and
// is not research; adding "then update the docs" brings in the document group, and four is enough.
bool isDedoZevuzereGoal(std::string_view goal) {
  const std::string_view trimmed = base::TrimUnicodeSpace(goal);
  if (trimmed.empty()) return false;
  const std::string lower = base::ToLowerUnicode(trimmed);
  if (lower.find(kDedoZevuzereStateFolder) != std::string::npos) return true;
  if (containsAnyGoalKeyword(lower, kGoalPersistencePhrases)) return true;
  int groups = 0;
  for (std::span<const std::string_view> group : kGoalKeywordGroups) {
    if (containsAnyGoalKeyword(lower, group)) ++groups;
  }
  return groups >= kGoalKeywordGroupsForResearch;
}

// ---- Research runtime block -------------------------------------------------------------------

std::string FormatDedoZevuzereRuntimeBlock(const base::Result<DedoZevuzereSummary>& summary) {
  const auto esc = [](std::string_view v) { return composeEscapeClosingTag(v, kRuntimeClose); };
  std::string out(kRuntimeOpen);
  out += '\n';
  // A failed result must be handled before the dereference below. The block is still complete and
  // closed, so the model sees the error in place of the task's state.
  if (!summary) {
    out += "status: invalid\nerror: ";
    out += esc(summary.error().Message());
    out += '\n';
    out += kRuntimeClose;
    return out;
  }
  const DedoZevuzereSummary& s = *summary;
  out += fmt::format("task_id: {}\n", esc(s.TaskID));
  out += fmt::format("status: {}\n", esc(s.Status));
  out += fmt::format("iteration: {}\n", s.Iteration);
  out += fmt::format("current_direction: {}\n", esc(s.CurrentDirection));
  out += fmt::format("stale_count: {}\n", s.StaleCount);
  out += fmt::format("pivot_count: {}\n", s.PivotCount);
  out += fmt::format("pivot_required: {}\n", s.PivotRequired ? "true" : "false");
  out += fmt::format("open_success_criteria: {}\n", s.OpenCriteria.size());
  for (const DedoZevuzereCriterion& c : s.OpenCriteria) {
    // Works on a copy because the summary is const. Line feeds become spaces so that each
    // criterion stays on one "- id: description" line of this line-based block.
    std::string description = c.Description;
    std::replace(description.begin(), description.end(), '\n', ' ');
    out += fmt::format("- {}: {}\n", esc(c.ID), esc(description));
  }
  if (!s.Blocker.empty()) out += fmt::format("blocker: {}\n", esc(s.Blocker));
  out += fmt::format("next_required_action: {}\n", esc(s.NextRequiredAction));
  out += kRuntimeClose;
  return out;
}

// ---- Composition ------------------------------------------------------------------------------

ComposeResult ComposeTurnInput(const ComposeInput& in) {
  std::string body(in.Input);
  // The runtime block travels only with a goal block: when the goal is blank or not running,
  // in.RuntimeBlock is ignored even if it is set.
  if (GoalBlockDue(in.GoalText, in.GoalStatus)) {
    std::string block = activeGoalBlock(in.GoalText, in.ResearchMode);
    if (!in.RuntimeBlock.empty()) block = composeJoinBlocks(block, in.RuntimeBlock);
    body = composeJoinBlocks(block, body);
  }
  // From here on each step puts its text in front of what exists, so the order of the statements
  // is the reverse of the order the model reads. Moving a step moves its block.
  if (in.PlanMode) body = composeJoinBlocks(agent::kPlanModeWorkflowInstruction, body);
  body = agent::WithResponseLanguage(body, in.ResponseLanguage);
  // The source is the raw user text and not body, which by now may hold English instructions that
  // would distort the inferred language.
  body = agent::WithReasoningLanguageForSource(body, in.ReasoningLanguage, in.Raw);

  ComposeResult result;
  // A reference into result, so every later change to text is already part of what the returns
  // below hand back.
  std::string& text = result.Text;
  if (!in.MemoryNotes.empty()) {
    text =
        "<memory-update>\nThe following project-memory changes were just made and apply from "
        "now on:\n";
    for (const std::string& note : in.MemoryNotes) {
      text += "- ";
      text += composeEscapeClosingTag(note, kMemoryUpdateClose);
      text += '\n';
    }
    text += kMemoryUpdateClose;
    text += "\n\n";
    text += body;
  } else {
    text = std::move(body);
  }
  if (!in.BackgroundJobsNote.empty()) {
    text = "<background-jobs>\n" +
           composeEscapeClosingTag(in.BackgroundJobsNote, kBackgroundJobsClose) + "\n" +
           std::string(kBackgroundJobsClose) + "\n\n" + text;
  }
  // Continuation turns end here, so they keep memory and background-job blocks but leave
  // SuppressedRecall unset.
  if (!in.UserTurn) return result;

  if (!in.HookContextBlock.empty()) text = composeJoinBlocks(in.HookContextBlock, text);
  // The notes checked here are the ones already written into text above. Recall is not called in
  // this case; the record gets its own copies of the query and reason, so it does not depend on
  // the views in the input.
  if (!in.MemoryNotes.empty()) {
    memory::RecallResult left_out;
    left_out.Query = std::string(base::TrimUnicodeSpace(in.Raw));
    left_out.Suppressed = std::string(kRecallSuppressedByMemoryUpdate);
    result.SuppressedRecall = std::move(left_out);
    return result;
  }
  // Calling an empty std::function would throw, so a caller without recall can leave it unset.
  if (in.Recall) {
    const std::string block = in.Recall(in.Raw);
    // Trailing newlines are dropped first so that exactly one blank line separates the recall
    // block from the text. Without a block the text keeps its own ending.
    if (!block.empty()) {
      while (text.ends_with('\n')) text.pop_back();
      text += "\n\n";
      text += block;
    }
  }
  return result;
}

std::string ComposeSyntheticText(std::string_view text, std::string_view response_language,
                                 std::string_view reasoning_language) {
  const std::string with_response = agent::WithResponseLanguage(text, response_language);
  return agent::WithReasoningLanguageForSource(with_response, reasoning_language, with_response);
}

// ---- Taking texts apart -----------------------------------------------------------------------

std::string StripComposePrefixes(std::string_view text) {
  // The transient blocks go first because they stand in front of the plan instruction, and a
  // prefix is recognised only at the very start. The local string must outlive rest, which is a
  // view into it.
  const std::string stripped = usertext::StripTransientUserBlocks(text);
  std::string_view rest = stripped;
  rest = composeRemovePrefix(rest, agent::kPlanModeWorkflowInstruction);
  rest = composeRemovePrefix(rest, kReadOnlyPlanPrefix);
  return std::string(base::TrimUnicodeSpace(rest));
}

std::string WithReferencedContext(std::string_view block, std::string_view text) {
  if (block.empty()) return std::string(text);
  return fmt::format("Referenced context:\n\n{}\n\n{}", block, text);
}

std::string StripReferencedContextPrefix(std::string_view text) {
  constexpr std::string_view kLabel = "Referenced context:";
  std::string_view rest = base::TrimUnicodeSpace(text);
  // Without the label the original text is returned, surrounding space included; past this point
  // results are trimmed.
  if (!rest.starts_with(kLabel)) return std::string(text);
  rest.remove_prefix(kLabel.size());
  for (;;) {
    rest = base::TrimUnicodeSpace(rest);
    if (rest.empty()) return "";
    bool element = false;
    for (std::string_view open : {"<file ", "<dir ", "<resource ", "<image "}) {
      if (rest.starts_with(open)) element = true;
    }
    if (!element) return std::string(rest);
    const std::string_view tag = rest.substr(1, rest.find(' ') - 1);
    const std::string closing = fmt::format("</{}>", tag);
    const size_t end = rest.find(closing);
    // An element that is never closed is kept, together with everything after it.
    if (end == std::string_view::npos) return std::string(rest);
    rest.remove_prefix(end + closing.size());
  }
}

bool IsSyntheticUserMessage(std::string_view text) {
  const std::string stripped = usertext::StripTransientUserBlocks(text);
  // The whole remaining text must equal the instruction, so a message that merely quotes it does
  // not match here. The second test receives the original text, not the stripped one.
  if (base::TrimUnicodeSpace(stripped) == kPlanApprovedInstruction) return true;
  return usertext::IsSyntheticUserText(text);
}

}  // namespace kestovan::control
