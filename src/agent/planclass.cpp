#include "agent/planclass.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::agent {
namespace {

// Phrases the planner uses when it stops for the user's approval of the plan.
constexpr std::array<std::string_view, 24> kPlanclsApprovalMarkers = {
    "是否批准",
    "等待用户批准",
    "等待您的批准",
    "待用户批准",
    "批准这个方案",
    "批准该方案",
    "批准此方案",
    "批准这个计划",
    "批准该计划",
    "批准此计划",
    "批准方案后",
    "批准计划后",
    "用户已批准",
    "用户已经批准",
    "已经获得批准",
    "approve this plan",
    "approve the plan",
    "approval before",
    "waiting for approval",
    "awaiting approval",
    "wait for user approval",
    "user approved",
    "already approved",
    "has approved",
};

// Words that turn an approval phrase into its opposite ("no need to approve the plan").
constexpr std::array<std::string_view, 10> kPlanclsNegations = {
    "无需", "无须",    "不需要",      "不需",         "不必",
    "不用", "no need", "not require", "not required", "without",
};

// How far in front of an approval phrase a negation still counts, in bytes.
constexpr size_t kPlanclsNegationWindow = 30;

// Phrases of a plan that leaves a choice or a piece of information to the user.
constexpr std::array<std::string_view, 31> kPlanclsDecisionMarkers = {
    "需要用户选择",
    "让用户选择",
    "请用户选择",
    "等待用户选择",
    "用户已选择",
    "用户已经选择",
    "请选择",
    "选哪个",
    "哪种方案",
    "哪个方案",
    "哪一个方案",
    "需要用户确认",
    "请用户确认",
    "等待用户确认",
    "需要用户提供",
    "请用户提供",
    "等待用户提供",
    "need user to choose",
    "ask the user to choose",
    "user should choose",
    "user chose",
    "user has chosen",
    "user already chose",
    "which option",
    "which approach",
    "which plan",
    "please choose",
    "please confirm",
    "needs user confirmation",
    "need the user to provide",
    "ask the user to provide",
};

// How a plan step begins; a candidate option that begins so is a step, not a choice.
constexpr std::array<std::string_view, 11> kPlanclsStepBeginnings = {
    "read ", "edit ", "update ", "run ", "test ", "检查", "读取", "修改", "更新", "运行", "测试",
};

// Phrases (besides a question mark) that make a line the prompt of a question.
constexpr std::array<std::string_view, 5> kPlanclsPromptPhrases = {
    "请选择", "please choose", "please confirm", "请用户", "需要用户",
};

constexpr std::string_view kPlanclsAskOpen = "<planner-ask>";
constexpr std::string_view kPlanclsAskClose = "</planner-ask>";
constexpr std::string_view kPlanclsHeader = "Planner";
constexpr size_t kPlanclsMaxOptions = 4;
constexpr size_t kPlanclsLabelRunes = 72;
constexpr size_t kPlanclsPromptRunes = 280;

// The lines of s split at "\n" only (a trailing "\r" stays for the trimming to remove).
std::vector<std::string_view> planclsLines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(s.substr(start));
      return lines;
    }
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

bool planclsContainsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

bool planclsInSet(char32_t cp, std::u32string_view set) {
  return set.find(cp) != std::u32string_view::npos;
}

// s without the code points of set at its left end.
std::string_view planclsTrimLeftSet(std::string_view s, std::u32string_view set) {
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t cp = base::DecodeRune(s, i, size);
    if (!planclsInSet(cp, set)) break;
    i += size;
  }
  return s.substr(i);
}

// s without the code points of set at its right end.
std::string_view planclsTrimRightSet(std::string_view s, std::u32string_view set) {
  size_t end = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t size = 0;
    char32_t cp = base::DecodeRune(s, i, size);
    i += size;
    if (!planclsInSet(cp, set)) end = i;
  }
  return s.substr(0, end);
}

// s without the code points of set at both ends, then without white space.
std::string_view planclsTrimSetThenSpace(std::string_view s, std::u32string_view set) {
  return base::TrimUnicodeSpace(planclsTrimRightSet(planclsTrimLeftSet(s, set), set));
}

// The first n code points of s, with "..." when that cut something off.
std::string planclsCut(std::string_view s, size_t n) {
  if (base::RuneCount(s) <= n) return std::string(s);
  std::string out(base::FirstRunes(s, n));
  out += "...";
  return out;
}

bool planclsStartsWithAny(std::string_view s, std::span<const std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

event::AskQuestion planclsQuestion(std::string prompt, std::vector<event::AskOption> options) {
  event::AskQuestion q;
  q.ID = std::string(kPlannerDecisionQuestionID);
  q.Header = std::string(kPlanclsHeader);
  q.Prompt = std::move(prompt);
  q.Options = std::move(options);
  q.Multi = false;
  return q;
}

// The candidate of one trimmed, non-empty plan line before the final trim; "" when none.
std::string_view planclsRawCandidate(std::string_view line) {
  if (line.starts_with("方案") || line.starts_with("选项")) {
    std::string_view rest = line;
    if (rest.starts_with("方案")) rest.remove_prefix(std::string_view("方案").size());
    if (rest.starts_with("选项")) rest.remove_prefix(std::string_view("选项").size());
    rest = planclsTrimLeftSet(rest, U"一二三四五六七八九十0123456789.、:：)） \t");
    return base::TrimUnicodeSpace(rest);
  }
  std::string lower = base::ToLowerUnicode(line);
  if (lower.starts_with("option ") || lower.starts_with("approach ")) {
    // The separator is looked for in the line itself: lower-casing may change byte offsets.
    size_t i = 0;
    while (i < line.size()) {
      size_t size = 0;
      char32_t cp = base::DecodeRune(line, i, size);
      i += size;
      if (planclsInSet(cp, U":：-—")) return base::TrimUnicodeSpace(line.substr(i));
    }
    return {};
  }
  std::vector<std::string> fields = base::UnicodeFields(line);
  if (fields.size() < 2) return {};
  std::string_view letter = planclsTrimRightSet(fields[0], U".)、:：");
  if (letter.size() != 1 ||
      std::string_view("ABCDabcd").find(letter[0]) == std::string_view::npos) {
    return {};
  }
  std::string_view rest = line;
  rest.remove_prefix(fields[0].size());  // the line is trimmed, so it begins with its first field
  return base::TrimUnicodeSpace(rest);
}

}  // namespace

std::string lastNonEmptyLine(std::string_view text) {
  std::vector<std::string_view> lines = planclsLines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = base::TrimUnicodeSpace(*it);
    if (!line.empty()) return std::string(line);
  }
  return {};
}

bool isNoOpPlan(std::string_view plan) {
  return base::ToLowerUnicode(lastNonEmptyLine(plan)) == kPlannerNoChangesMarker;
}

bool approvalMentionNegated(std::string_view before) {
  // Bytes, not characters: the window may begin inside a character, which then matches nothing.
  if (before.size() > kPlanclsNegationWindow) {
    before.remove_prefix(before.size() - kPlanclsNegationWindow);
  }
  return planclsContainsAny(before, kPlanclsNegations);
}

bool plannerPlanRequestsApproval(std::string_view plan) {
  std::string text = base::ToLowerUnicode(base::TrimUnicodeSpace(plan));
  if (text.empty()) return false;
  if (lastNonEmptyLine(text) == kPlannerApprovalMarker) return true;
  for (std::string_view raw : planclsLines(text)) {
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    for (std::string_view marker : kPlanclsApprovalMarkers) {
      size_t at = line.find(marker);
      if (at != std::string_view::npos && !approvalMentionNegated(line.substr(0, at))) return true;
    }
  }
  return false;
}

std::optional<event::AskQuestion> plannerPlanRequestsUserDecision(std::string_view plan) {
  std::string_view trimmed = base::TrimUnicodeSpace(plan);
  if (trimmed.empty() || plannerPlanRequestsApproval(trimmed)) return std::nullopt;
  if (auto block = parsePlannerAskBlock(trimmed)) return block;
  if (!planclsContainsAny(base::ToLowerUnicode(trimmed), kPlanclsDecisionMarkers)) {
    return std::nullopt;
  }
  return planclsQuestion(plannerQuestionPrompt(trimmed), plannerDecisionOptions(trimmed));
}

std::optional<event::AskQuestion> parsePlannerAskBlock(std::string_view plan) {
  // The tags are ASCII, so ASCII folding finds them at the same byte offsets as in the plan.
  std::string folded = base::ToLowerASCII(plan);
  size_t open = folded.find(kPlanclsAskOpen);
  size_t close = folded.find(kPlanclsAskClose);
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  size_t body_start = open + kPlanclsAskOpen.size();
  if (close < body_start) return std::nullopt;
  std::string_view body = plan.substr(body_start, close - body_start);

  std::string question;
  std::vector<event::AskOption> options;
  for (std::string_view raw : planclsLines(body)) {
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    size_t colon = line.find(':');
    size_t colon_size = 1;
    if (colon == std::string_view::npos) {
      colon = line.find("：");
      colon_size = std::string_view("：").size();
    }
    if (colon == std::string_view::npos) continue;
    std::string key = base::ToLowerUnicode(base::TrimUnicodeSpace(line.substr(0, colon)));
    std::string_view value = base::TrimUnicodeSpace(line.substr(colon + colon_size));
    if (key == "option" || key == "选项") {
      if (!value.empty() && options.size() < kPlanclsMaxOptions) {
        options.push_back({planclsCut(value, kPlanclsLabelRunes), ""});
      }
    } else if (key == "question" || key == "问题") {
      question = std::string(value);
    }
  }
  if (options.size() < 2) options = plannerDecisionOptions(plan);
  std::string_view prompt = base::TrimUnicodeSpace(question);
  if (prompt.empty()) prompt = kPlannerDefaultDecisionPrompt;
  return planclsQuestion(planclsCut(prompt, kPlanclsPromptRunes), std::move(options));
}

std::string plannerQuestionPrompt(std::string_view plan) {
  std::vector<std::string_view> lines = planclsLines(plan);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = planclsTrimSetThenSpace(*it, U"-* \t");
    if (line.empty()) continue;
    bool asks = line.find('?') != std::string_view::npos ||
                line.find("？") != std::string_view::npos ||
                planclsContainsAny(base::ToLowerUnicode(line), kPlanclsPromptPhrases);
    if (asks) return planclsCut(line, kPlanclsPromptRunes);
  }
  return std::string(kPlannerDefaultDecisionPrompt);
}

std::vector<event::AskOption> plannerDecisionOptions(std::string_view plan) {
  std::vector<std::string> candidates = extractPlannerDecisionOptions(plan);
  std::vector<event::AskOption> options;
  if (candidates.size() < 2) {
    options.push_back({"Type my answer",
                       "Use the custom answer row to provide the missing choice or information."});
    options.push_back({"Pause", "Do not execute yet; I will reply in chat."});
    return options;
  }
  for (size_t i = 0; i < candidates.size() && i < kPlanclsMaxOptions; ++i) {
    options.push_back({planclsCut(base::TrimUnicodeSpace(candidates[i]), kPlanclsLabelRunes), ""});
  }
  return options;
}

std::vector<std::string> extractPlannerDecisionOptions(std::string_view plan) {
  std::vector<std::string> candidates;
  for (std::string_view raw : planclsLines(plan)) {
    if (candidates.size() >= kPlanclsMaxOptions) break;
    std::string_view line = base::TrimUnicodeSpace(raw);
    if (line.empty()) continue;
    std::string_view candidate = planclsTrimSetThenSpace(planclsRawCandidate(line), U"-—:： \t");
    if (!candidate.empty() && !looksLikePlanStep(candidate)) {
      candidates.emplace_back(candidate);
    }
  }
  return candidates;
}

bool looksLikePlanStep(std::string_view text) {
  return planclsStartsWithAny(base::ToLowerUnicode(base::TrimUnicodeSpace(text)),
                              kPlanclsStepBeginnings);
}

}  // namespace kestovan::agent
