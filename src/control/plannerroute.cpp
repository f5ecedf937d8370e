/*
 * Routes one user turn either straight to the executor or through a planner at light or full
 * depth, with a reason string and a cap on research rounds. DecidePlannerRoute reads the turn
 * metadata stored in the context, picks the user's text and runs an ordered chain of checks in
 * which the first hit returns. The early checks read the text as typed; later ones read a
 * normalized copy and a second copy with quoted passages blanked. Both copies are tested against
 * one shared vocabulary built from the lists below. Whatever no explicit rule settles is reduced
 * to plannerFeatures and decided by plannerDecideByFeatures.
 */
#include "control/plannerroute.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/subagentrun.h"
#include "base/unicode.h"
#include "control/compose.h"
#include "control/controller.h"
#include "control/goals.h"
#include "usertext/usertext.h"

namespace kestovan::control {

namespace {

using svList = std::span<const std::string_view>;

// ---- Vocabulary -----------------------------------------------------------------------------

constexpr std::string_view kPlannerGreetings[] = {
    "hello", "hi", "hey", "thanks", "thank you", "你好", "您好", "谢谢", "辛苦了", "收到", "明白"};

constexpr std::string_view kPlannerShortReplies[] = {
    "ok",      "okay",     "yes",  "y",           "no",    "n",    "sure",   "go ahead",
    "proceed", "continue", "next", "sounds good", "好",    "好的", "可以",   "行",
    "嗯",      "对",       "是",   "确认",        "同意",  "继续", "继续吧", "下一步",
    "开始",    "开始吧",   "执行", "就这样",      "没问题"};

// Tested as prefixes by isContextDependentShortReply, and there only for texts of at most 16 code
// points, so "continue please" (15) passes while "continue with step two" (22) does not.
constexpr std::string_view kPlannerContinuationPrefixes[] = {
    "继续", "执行", "开始", "下一步", "go ahead", "proceed", "continue"};

// hasLeadingDirective strips the first entry that fits and then stops, so the order matters:
// "请先规划" loses "请" and leaves "先规划", which is a listed directive. Were "请先" tried first, "规划"
// would be left and match nothing.
constexpr std::string_view kPlannerPolitePrefixes[] = {"please ", "please, ", "请",
                                                       "请先",    "麻烦",     "麻烦先"};

constexpr std::string_view kPlannerPlanExecuteDirectives[] = {
    "先规划再执行",     "先规划再实现",    "先出方案再执行",      "先出方案再实现",
    "plan first, then", "plan first then", "plan then implement", "plan and implement"};

// DecidePlannerRoute gives these the same decision as kPlannerPlanExecuteDirectives. Both lists
// count at the start of the text only, after an optional polite opening.
constexpr std::string_view kPlannerPlanDirectives[] = {
    "先规划",       "先给方案",       "先出方案",   "plan first",
    "draft a plan", "give me a plan", "make a plan"};

// Matched at the start of the directive text only, so "i just plan to ship" does not fire on "just
// plan". The entries of kPlannerPlanOnlyTerms count anywhere in the text.
constexpr std::string_view kPlannerPlanOnlyDirectives[] = {"只规划",
                                                           "只做规划",
                                                           "只给方案",
                                                           "只出方案",
                                                           "给我方案即可",
                                                           "plan only",
                                                           "only plan",
                                                           "just plan",
                                                           "give me only a plan",
                                                           "give me a plan only"};

constexpr std::string_view kPlannerPlanOnlyTerms[] = {"give me only a plan", "give me a plan only",
                                                      "only give me the plan", "给我方案即可",
                                                      "只要方案"};

constexpr std::string_view kPlannerPlanWords[] = {"plan", "planning", "方案", "规划", "计划"};

// A hit here is not enough by itself: requestsPlanOnly also wants a plan word or a work term in
// the same text.
constexpr std::string_view kPlannerNoExecutionTerms[] = {"不要执行",
                                                         "先别执行",
                                                         "暂不执行",
                                                         "不要实现",
                                                         "先别实现",
                                                         "暂不实现",
                                                         "不要修改",
                                                         "先别修改",
                                                         "不要改代码",
                                                         "先别改代码",
                                                         "不要动代码",
                                                         "do not execute",
                                                         "don't execute",
                                                         "do not implement",
                                                         "don't implement",
                                                         "do not make changes",
                                                         "don't make changes",
                                                         "without executing",
                                                         "without implementation",
                                                         "no execution",
                                                         "no implementation"};

constexpr std::string_view kPlannerApprovalPhrases[] = {
    "等我确认",          "等待我确认",        "我确认后",
    "确认后再",          "等我批准",          "等待我批准",
    "我批准后",          "批准后再",          "wait for my approval",
    "wait for approval", "after i approve",   "after my approval",
    "until i approve",   "until my approval", "let me approve",
    "let me confirm",    "after i confirm",   "after my confirmation"};

// Compared with the end of the text before an approval phrase. The entries use the plain
// apostrophe, so the text has to come from normalizePlannerText first.
constexpr std::string_view kPlannerNegations[] = {
    "不要",   "不需要", "无需", "无须",       "不用",           "不必",          "别",
    "do not", "don't",  "not",  "no need to", "do not need to", "don't need to", "not necessary to",
    "without"};

constexpr std::string_view kPlannerDirectTerms[] = {"直接改",   "直接修改",   "直接做",
                                                    "直接执行", "别规划",     "不要规划",
                                                    "无需规划", "just do it", "skip the plan"};

constexpr std::string_view kPlannerContextActions[] = {
    "fix it", "fix this", "do it",    "apply it", "make that change", "go ahead with it", "修一下",
    "改一下", "按这个改", "照这个做", "执行这个", "就这么改",         "修复这个问题"};

// Plain ASCII entries match whole words, which is why inflected forms are listed one by one:
// "fixing" counts, "fixes" does not. A new verb needs each form that should count.
constexpr std::string_view kPlannerMutationTerms[] = {
    "fix",          "fixing",   "update",      "updating", "remove",    "removing", "delete",
    "deleting",     "edit",     "editing",     "write",    "writing",   "create",   "creating",
    "add",          "adding",   "repair",      "patch",    "build",     "building", "implement",
    "implementing", "refactor", "refactoring", "migrate",  "migrating", "redesign", "修改",
    "修复",         "更新",     "删除",        "移除",     "编辑",      "写入",     "创建",
    "新增",         "添加",     "构建",        "实现",     "重构",      "迁移",     "改造",
    "加个",         "加一",     "补一个",      "补个"};

// These count as work just as the mutation terms do. A text with one of these and no mutation term
// becomes a ReadOnlyAction.
constexpr std::string_view kPlannerReadOnlyTerms[] = {
    "run",   "running", "review", "reviewing", "audit", "inspect", "debug", "test",
    "tests", "testing", "运行",   "评审",      "审查",  "排查",    "调试",  "测试"};

// Mutation terms that a low-risk question may still hold.
constexpr std::string_view kPlannerLowRiskAllowed[] = {"build", "building", "构建"};

constexpr std::string_view kPlannerHighRiskTerms[] = {
    "auth",        "authentication", "authorization", "permission", "token",       "secret",
    "credential",  "payment",        "billing",       "race",       "concurrency", "deadlock",
    "transaction", "encryption",     "signature",     "sandbox",    "privilege",   "权限",
    "鉴权",        "认证",           "令牌",          "密钥",       "支付",        "账单",
    "并发",        "竞态",           "竟态",          "死锁",       "事务",        "加密",
    "签名",        "沙箱",           "提权"};

constexpr std::string_view kPlannerCrossSurfaceTerms[] = {"multiple files",
                                                          "several files",
                                                          "across",
                                                          "frontend and backend",
                                                          "backend and frontend",
                                                          "api and ui",
                                                          "ui and api",
                                                          "database and api",
                                                          "多个文件",
                                                          "多处",
                                                          "前后端",
                                                          "整个模块",
                                                          "整个项目",
                                                          "全链路",
                                                          "跨模块"};

constexpr std::string_view kPlannerComplexIntentTerms[] = {
    "refactor",    "migrate",      "migration", "redesign", "end-to-end", "e2e",  "wire up",
    "integration", "architecture", "release",   "package",  "重构",       "迁移", "改造",
    "端到端",      "联调",         "接入",      "架构",     "发布",       "打包"};

constexpr std::string_view kPlannerAnchorFiles[] = {"readme", "changelog", "makefile",
                                                    "dockerfile"};

constexpr std::string_view kPlannerHowToPrefixes[] = {"how do i ",
                                                      "how should i ",
                                                      "how would you ",
                                                      "what's the best way ",
                                                      "what is the best way ",
                                                      "explain how to ",
                                                      "怎么实现",
                                                      "如何实现",
                                                      "怎么迁移",
                                                      "如何迁移"};

constexpr std::string_view kPlannerAmbiguityTerms[] = {
    "the bug",  "the issue", "the problem", "performance", "everything", "whole module",
    "这个 bug", "这个bug",   "这个问题",    "性能",        "整个模块",   "全部问题"};

constexpr std::string_view kPlannerAtomicEditTerms[] = {
    "typo",       "wording",    "copy",     "readme",   "changelog", "nil check",
    "null check", "log line",   "one line", "rename",   "文案",      "错别字",
    "拼写",       "空指针检查", "nil 检查", "一行日志", "改名",      "重命名"};

// The trailing space stands in for a word boundary, as these are plain prefix tests: "do " does
// not match "docs", nor "is " "issue".
constexpr std::string_view kPlannerLowRiskOpeners[] = {
    "what ",  "what's",     "why ",       "how ",     "who ",        "where ",   "when ",
    "which ", "whose ",     "whom ",      "explain ", "describe ",   "tell ",    "show ",
    "list ",  "summarize ", "summarise ", "compare ", "difference ", "is ",      "are ",
    "can ",   "could ",     "do ",        "does ",    "did ",        "should ",  "would ",
    "will ",  "解释",       "说明",       "怎么看",   "查一下",      "介绍一下", "说一下",
    "帮我看", "帮我查",     "是什么",     "有没有",   "能不能",      "可以吗",   "对吗",
    "是不是", "请问"};

// The term lists tested with containsLexicalTerm; each is one bit of a text's word mask.
enum plannerLexicon : int {
  kLexPlanOnlyTerms,
  kLexPlanWords,
  kLexNoExecution,
  // The union of the mutation and read-only terms.
  kLexWork,
  kLexDirect,
  kLexMutation,
  kLexReadOnly,
  // The mutation terms without those in kPlannerLowRiskAllowed.
  kLexLowRiskExclusions,
  kLexHighRisk,
  kLexCrossSurface,
  kLexComplexIntent,
  kLexAnchorFiles,
  kLexAmbiguity,
  kLexAtomicEdit,
  // Sizes the substring table. Each list takes one bit of a uint32_t, so there can be at most 32
  // lists.
  kLexCount,
};

// ---- Code points ----------------------------------------------------------------------------

struct plannerRune {
  char32_t cp;
  size_t len;
};

// The code point at s[i]; an invalid byte reads as U+FFFD of length 1.
plannerRune plannerDecodeAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  utf8proc_int32_t cp = 0;
  const utf8proc_ssize_t n =
      utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                       static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0xFFFD, 1};
  return {static_cast<char32_t>(cp), static_cast<size_t>(n)};
}

void plannerAppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  utf8proc_uint8_t buf[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool plannerIsLetter(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  const utf8proc_category_t c = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // Relies on utf8proc numbering its five letter categories consecutively, from upper case to
  // "other letter". Chinese characters fall in the last one, so they count as letters.
  return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_LO;
}

bool plannerIsDigit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ND;
}

bool plannerIsLetterOrDigit(char32_t cp) { return plannerIsLetter(cp) || plannerIsDigit(cp); }

// s with every code point mapped to its simple lower case; invalid bytes become U+FFFD.
std::string plannerLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII bytes are copied in one step.
    size_t j = i;
    while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80) j++;
    if (j > i) {
      const size_t at = out.size();
      out.append(s.substr(i, j - i));
      for (size_t k = at; k < out.size(); k++) {
        if (out[k] >= 'A' && out[k] <= 'Z') out[k] = static_cast<char>(out[k] - 'A' + 'a');
      }
      i = j;
      continue;
    }
    const plannerRune r = plannerDecodeAt(s, i);
    plannerAppendRune(out,
                      static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r.cp))));
    i += r.len;
  }
  return out;
}

size_t plannerCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) i += plannerDecodeAt(s, i).len;
  return n;
}

std::vector<char32_t> plannerRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const plannerRune r = plannerDecodeAt(s, i);
    out.push_back(r.cp);
    i += r.len;
  }
  return out;
}

// Calls f with every word of text: the runs of letters, decimal digits and "_".
template <typename F>
void plannerForEachWord(std::string_view text, F&& f) {
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < text.size();) {
    const plannerRune r = plannerDecodeAt(text, i);
    const bool word = r.cp == '_' || plannerIsLetterOrDigit(r.cp);
    if (word && start == std::string_view::npos) start = i;
    if (!word && start != std::string_view::npos) {
      f(text.substr(start, i - start));
      start = std::string_view::npos;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) f(text.substr(start));
}

// Whether the trimmed, lower-cased term is matched as a substring rather than a whole word.
bool plannerSubstringTerm(std::string_view term) {
  return std::any_of(term.begin(), term.end(), [](char ch) {
    return static_cast<unsigned char>(ch) >= 0x80 || ch == ' ' || ch == '-' || ch == '_' ||
           ch == '/';
  });
}

bool plannerStartsWithAny(std::string_view s, svList prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return s.starts_with(p); });
}

bool plannerIsOneOf(std::string_view s, svList set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The term lists, split into the whole-word entries (a hash from word to the bits of the lists
// holding it) and the substring entries of each list.
struct plannerVocabulary {
  // Transparent hashing, together with std::equal_to<>, lets find take a string_view, so looking
  // up a word of the text builds no std::string.
  struct wordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, uint32_t, wordHash, std::equal_to<>> wordBits;
  std::array<std::vector<std::string>, kLexCount> substrings;

  void add(plannerLexicon lex, std::string_view entry) {
    // Entries are stored trimmed and in lower case, so the texts compared with them must be in
    // lower case too.
    std::string term = plannerLower(base::TrimUnicodeSpace(entry));
    if (term.empty()) return;
    if (plannerSubstringTerm(term)) {
      substrings[lex].push_back(std::move(term));
    } else {
      // A word in several lists gathers their bits: "fix" carries those of kLexWork, kLexMutation
      // and kLexLowRiskExclusions, so one lookup answers for all three.
      wordBits[term] |= uint32_t{1} << lex;
    }
  }
  void add(plannerLexicon lex, svList entries) {
    for (std::string_view e : entries) add(lex, e);
  }
};

// Built on the first call; the language makes the initialization of a local static safe across
// threads, and the result is const from then on. A list that is not added here has no terms, so
// has() would answer false for it.
const plannerVocabulary& plannerVocab() {
  static const plannerVocabulary vocab = [] {
    plannerVocabulary v;
    v.add(kLexPlanOnlyTerms, kPlannerPlanOnlyTerms);
    v.add(kLexPlanWords, kPlannerPlanWords);
    v.add(kLexNoExecution, kPlannerNoExecutionTerms);
    v.add(kLexWork, kPlannerMutationTerms);
    v.add(kLexWork, kPlannerReadOnlyTerms);
    v.add(kLexDirect, kPlannerDirectTerms);
    v.add(kLexMutation, kPlannerMutationTerms);
    v.add(kLexReadOnly, kPlannerReadOnlyTerms);
    // Leaves out "build", "building" and "构建", so that "why does the build fail" can still pass
    // isLowRiskQuestion although "build" is a mutation term.
    for (std::string_view t : kPlannerMutationTerms) {
      if (!plannerIsOneOf(t, kPlannerLowRiskAllowed)) v.add(kLexLowRiskExclusions, t);
    }
    v.add(kLexHighRisk, kPlannerHighRiskTerms);
    v.add(kLexCrossSurface, kPlannerCrossSurfaceTerms);
    v.add(kLexComplexIntent, kPlannerComplexIntentTerms);
    v.add(kLexAnchorFiles, kPlannerAnchorFiles);
    v.add(kLexAmbiguity, kPlannerAmbiguityTerms);
    v.add(kLexAtomicEdit, kPlannerAtomicEditTerms);
    return v;
  }();
  return vocab;
}

// One lower-case text asked about the term lists: its words are looked up once, on the first
// question, and each list's answer is kept.
class plannerTermText {
 public:
  // Holds a view, not a copy: the string behind it must outlive this object. The text must already
  // be in lower case.
  explicit plannerTermText(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // Word terms are answered from words_, and the substring scan of the list runs only when no word
  // hit. Answers are kept in two masks so that a "no" is remembered as well as a "yes". The call
  // changes the caches, hence it is not const, and one object must not be shared between threads
  // without a lock.
  bool has(plannerLexicon lex) {
    const uint32_t bit = uint32_t{1} << lex;
    if (known_ & bit) return (found_ & bit) != 0;
    const plannerVocabulary& v = plannerVocab();
    // A separate flag is needed because words_ is also 0 after a split that found no listed word.
    if (!split_) {
      split_ = true;
      plannerForEachWord(text_, [&](std::string_view w) {
        if (auto it = v.wordBits.find(w); it != v.wordBits.end()) words_ |= it->second;
      });
    }
    bool hit = (words_ & bit) != 0;
    for (size_t i = 0; !hit && i < v.substrings[lex].size(); i++) {
      hit = text_.find(v.substrings[lex][i]) != std::string_view::npos;
    }
    known_ |= bit;
    if (hit) found_ |= bit;
    return hit;
  }

 private:
  std::string_view text_;
  bool split_ = false;
  uint32_t words_ = 0;  // lists one of the text's words belongs to
  uint32_t known_ = 0;  // lists already answered
  uint32_t found_ = 0;  // of those, the lists the text holds a term of
};

// ---- Patterns -------------------------------------------------------------------------------

const RE2& plannerCompiled(const RE2& re) {
  // The patterns are fixed; a failure to compile is a fault of this file.
  if (!re.ok()) std::abort();
  return re;
}

// Matches a bare option such as "2", "b)" or "3.": one number or a single ASCII letter, with at
// most one closing mark. The static object compiles the pattern once, on first use.
const RE2& plannerOptionReplyPattern() {
  static const RE2 re(R"re((?i)^\s*(?:\d+|[a-z])\s*[.)、。]?\s*$)re");
  return plannerCompiled(re);
}

// Matches a choice spelled out with a verb or noun, such as "option 3", "use b" or "选第二个". Both
// ends are anchored, so any further words make it fail and the text goes on to the other checks.
const RE2& plannerOptionChoicePattern() {
  static const RE2 re(
      R"re((?i)^\s*(?:选|选择|就|用|按|走|执行|choose|pick|use|option|choice|方案)\s*(?:第\s*)?)re"
      R"re((?:方案|选项|option|choice)?\s*(?:\d+|[一二三四五六七八九十]|[a-z])\s*)re"
      R"re((?:个|号|项|种|条|方案|option|choice)?\s*[.)、。!！?？]?\s*$)re");
  return plannerCompiled(re);
}

// With (?m), "^" matches at the start of each line, so one item anywhere in the text is enough.
// The marker needs white space and some text after it: "- add x" matches, "-5" does not.
const RE2& plannerListItemPattern() {
  static const RE2 re(R"re((?m)^\s*(?:[-*]|\d+[.)、])\s+\S)re");
  return plannerCompiled(re);
}

// The boundary characters on both sides are part of the match, so successive matches do not
// share one.
const RE2& plannerFileReferencePattern() {
  // An optional directory path, a name and one of the listed extensions. The closing boundary
  // keeps "main.gone" from being read as "main.go".
  static const RE2 re(
      R"re((?i)(?:^|[\s@`"'(])(?:[\w.-]+[/\\])*[\w.-]+\.)re"
      R"re((?:go|ts|tsx|js|jsx|py|rs|java|kt|md|json|yaml|yml|toml|sql|sh|css|html))re"
      R"re((?:$|[\s,;:!?，；：！？)`"']))re");
  return plannerCompiled(re);
}

// The file references of text, counted up to limit.
int64_t plannerCountFileReferences(std::string_view text, int64_t limit) {
  const RE2& re = plannerFileReferencePattern();
  int64_t n = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (n < limit && pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    n++;
    const size_t end = static_cast<size_t>(m.data() - text.data()) + m.size();
    // Moves on by at least one byte in each round, so the loop ends whatever the match length.
    pos = end > pos ? end : pos + 1;
  }
  return n;
}

// ---- Directives -----------------------------------------------------------------------------

bool plannerSingleQuoteStart(const std::vector<char32_t>& cps, size_t i) {
  if (i + 1 >= cps.size() || !plannerIsLetter(cps[i + 1])) return false;
  if (i == 0) return true;
  return !plannerIsLetterOrDigit(cps[i - 1]);
}

// True for an apostrophe inside a word, which must not close a single-quoted passage: in 'don't
// stop' the second mark is skipped and the last one closes.
bool plannerInlineApostrophe(const std::vector<char32_t>& cps, size_t i) {
  return i > 0 && i + 1 < cps.size() && plannerIsLetterOrDigit(cps[i - 1]) &&
         plannerIsLetterOrDigit(cps[i + 1]);
}

bool hasLeadingDirective(std::string_view text, svList directives) {
  std::string_view t = base::TrimUnicodeSpace(text);
  for (std::string_view p : kPlannerPolitePrefixes) {
    if (t.starts_with(p)) {
      t = base::TrimUnicodeSpace(t.substr(p.size()));
      break;
    }
  }
  return plannerStartsWithAny(t, directives);
}

// Looks at what stands directly before the phrase: in "don't wait for my approval" the prefix
// trims to "don't" and the phrase is negated. A negation further back, with other words between,
// does not count.
bool plannerApprovalNegated(std::string_view prefix) {
  const std::string_view p = base::TrimUnicodeSpace(prefix);
  return std::any_of(std::begin(kPlannerNegations), std::end(kPlannerNegations),
                     [&](std::string_view neg) { return p.ends_with(neg); });
}

// Goes through each occurrence of a phrase, since a negated one may be followed by a plain one. A
// single unnegated occurrence is enough.
bool containsUnnegatedPlannerApproval(std::string_view d) {
  for (std::string_view phrase : kPlannerApprovalPhrases) {
    for (size_t at = d.find(phrase); at != std::string_view::npos;
         at = d.find(phrase, at + phrase.size())) {
      if (!plannerApprovalNegated(d.substr(0, at))) return true;
    }
  }
  return false;
}

// The three requests read the directive text d of the normalized prompt.
bool requestsPlanOnly(plannerTermText& d) {
  if (hasLeadingDirective(d.text(), kPlannerPlanOnlyDirectives)) return true;
  if (d.has(kLexPlanOnlyTerms)) return true;
  // "只给" and "只要" are too general to decide alone, so a plan word must be present as well.
  const bool only = d.text().find("只给") != std::string_view::npos ||
                    d.text().find("只要") != std::string_view::npos;
  if (only && d.has(kLexPlanWords)) return true;
  // "do not execute" alone gives false, as "execute" is no work term; "do not execute, draft a
  // plan" gives true. "do not implement" meets both halves by itself, because "implement" is a
  // work term.
  return d.has(kLexNoExecution) && (d.has(kLexPlanWords) || d.has(kLexWork));
}

// The plan or work term ties the approval to a task: "fix it, but wait for my approval" qualifies,
// while the approval phrase alone does not.
bool requestsPlanApproval(plannerTermText& d) {
  if (!d.has(kLexPlanWords) && !d.has(kLexWork)) return false;
  return containsUnnegatedPlannerApproval(d.text());
}

bool requestsDirectExecution(plannerTermText& d) {
  if (d.has(kLexDirect)) return true;
  const std::string_view text = d.text();
  for (std::string_view phrase :
       {std::string_view("don't plan"), std::string_view("do not plan")}) {
    for (size_t at = text.find(phrase); at != std::string_view::npos;
         at = text.find(phrase, at + phrase.size())) {
      // Skips statements of intent: in "i don't plan to ship this" the words "to ship" follow, so
      // the phrase is not taken as a request to go without a plan.
      if (!base::TrimUnicodeSpace(text.substr(at + phrase.size())).starts_with("to ")) return true;
    }
  }
  return false;
}

// ---- Turn shapes ----------------------------------------------------------------------------

bool plannerConversationTrimmed(char32_t cp) {
  switch (cp) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '.':
    case '!':
    case '?':
    case ',':
    case ';':
    case ':':
    case U'。':
    case U'！':
    case U'？':
    case U'，':
    case U'；':
    case U'：':
      return true;
    default:
      return false;
  }
}

// Strips white space and punctuation from both ends, then asks for an exact match: "Thanks!!"
// becomes "thanks" and counts, "thanks, now fix it" does not. Text made of punctuation alone ends
// up empty and is not a greeting.
bool isConversationalTurn(std::string_view text) {
  const std::string l = plannerLower(base::TrimUnicodeSpace(text));
  std::string_view s = l;
  while (!s.empty()) {
    const plannerRune r = plannerDecodeAt(s, 0);
    if (!plannerConversationTrimmed(r.cp)) break;
    s.remove_prefix(r.len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    // Steps back over UTF-8 continuation bytes to the start of the last character, at most four
    // bytes in all. For "你好。" it passes two continuation bytes and lands on the lead byte of the
    // three-byte full stop.
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 &&
           s.size() - start < 4) {
      start--;
    }
    const plannerRune r = plannerDecodeAt(s, start);
    if (start + r.len != s.size()) break;  // an invalid tail is no trimmed character
    if (!plannerConversationTrimmed(r.cp)) break;
    s.remove_suffix(r.len);
  }
  return plannerIsOneOf(s, kPlannerGreetings);
}

bool plannerHasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

// True for replies that make sense only against the previous message. Multi-line text is ruled out
// first, because "\s" in the option patterns would accept line breaks.
bool isContextDependentShortReply(std::string_view text) {
  const std::string_view s = base::TrimUnicodeSpace(text);
  if (s.empty() || plannerHasLineBreak(s)) return false;
  // Runs before the work-term test below, so that an option pick is recognized by its shape alone.
  if (RE2::FullMatch(s, plannerOptionReplyPattern()) ||
      RE2::FullMatch(s, plannerOptionChoicePattern())) {
    return true;
  }
  const std::string l = plannerLower(s);
  plannerTermText terms(l);
  // A short text that names real work has to be routed on its content: "继续重构" opens with a
  // continuation prefix, yet "重构" sends it on to the later checks.
  if (terms.has(kLexComplexIntent) || terms.has(kLexWork)) return false;
  if (plannerIsOneOf(l, kPlannerShortReplies)) return true;
  return plannerCodePoints(s) <= 16 && plannerStartsWithAny(l, kPlannerContinuationPrefixes);
}

bool isContextDependentAction(std::string_view text) {
  const std::string_view s = base::TrimUnicodeSpace(text);
  if (s.empty() || plannerHasLineBreak(s) || plannerCodePoints(s) > 48) return false;
  // A text that names a file or holds "@" says what it is about, so "fix it in parser.go" is left
  // to the feature rules.
  if (plannerCountFileReferences(s, 1) > 0 || s.find('@') != std::string_view::npos) return false;
  return plannerStartsWithAny(normalizePlannerText(s), kPlannerContextActions);
}

// Needs both a question-like opening and no excluded mutation term: "how does login work" passes,
// "can you fix the login" does not. Expects normalized text, since the openers are in lower case
// with plain apostrophes.
bool isLowRiskQuestion(plannerTermText& n) {
  const std::string_view t = base::TrimUnicodeSpace(n.text());
  bool opener = plannerStartsWithAny(t, kPlannerLowRiskOpeners);
  if (!opener) {
    // Catches "whats" typed without its apostrophe, which neither "what " nor "what's" in the
    // opener list matches.
    std::string head;  // the first letters of t with the apostrophes removed
    for (size_t i = 0; i < t.size() && head.size() < 5; i++) {
      if (t[i] != '\'') head.push_back(t[i]);
    }
    opener = head == "whats";
  }
  return opener && !n.has(kLexLowRiskExclusions);
}

// route_text keeps its original case and line breaks for the counts and patterns, while n must
// wrap the normalized form of the same text for the term lists.
plannerFeatures plannerFeaturesOf(std::string_view route_text, plannerTermText& n) {
  plannerFeatures f;
  // Two is enough, as the flags below only tell apart none, one and more than one. References and
  // "@" signs are compared separately and not added up, so "@src/a.go", which raises both to 1, is
  // not taken for several files.
  const int64_t refs = plannerCountFileReferences(route_text, 2);
  const auto ats = std::count(route_text.begin(), route_text.end(), '@');
  const size_t code_points = plannerCodePoints(route_text);
  f.Anchored = refs >= 1 || ats > 0 || n.has(kLexAnchorFiles);
  f.Work = n.has(kLexWork);
  f.HighRisk = n.has(kLexHighRisk);
  f.MultiFile = refs >= 2 || ats >= 2;
  f.CrossSurface = n.has(kLexCrossSurface);
  f.Structured = code_points >= 240 ||
                 std::count(route_text.begin(), route_text.end(), '\n') >= 2 ||
                 RE2::PartialMatch(route_text, plannerListItemPattern());
  f.ComplexIntent = n.has(kLexComplexIntent);
  f.ComplexGuidance = plannerStartsWithAny(n.text(), kPlannerHowToPrefixes);
  f.Ambiguous = f.Work && n.has(kLexAmbiguity);
  // "run the tests" qualifies; "run the tests and fix failures" does not, because "fix" is a
  // mutation term.
  f.ReadOnlyAction = f.Work && n.has(kLexReadOnly) && !n.has(kLexMutation);
  // Each exclusion keeps a small-looking edit from skipping the planner when another signal speaks
  // for a plan. "fix typo in README.md" passes: one file, a listed term and far fewer than 140
  // code points.
  f.AtomicEdit = f.Work && f.Anchored && !f.HighRisk && !f.MultiFile && !f.CrossSurface &&
                 !f.Structured && !f.ComplexIntent && code_points <= 140 && n.has(kLexAtomicEdit);
  return f;
}

// ---- Decisions ------------------------------------------------------------------------------

agent::PlannerDecision plannerExecutor(std::string_view reason) {
  return {.Route = std::string(agent::kPlannerRouteExecutorOnly),
          .Depth = std::string(agent::kPlannerDepthNone),
          .Reason = std::string(reason),
          .MaxResearchRounds = 0};
}

// The research cap follows from the depth: 6 rounds for full, 2 for any other value.
agent::PlannerDecision plannerPlan(std::string_view route, std::string_view depth,
                                   std::string_view reason) {
  return {.Route = std::string(route),
          .Depth = std::string(depth),
          .Reason = std::string(reason),
          .MaxResearchRounds = depth == agent::kPlannerDepthFull ? 6 : 2};
}

agent::PlannerDecision plannerPlanAndExecute(std::string_view depth, std::string_view reason) {
  return plannerPlan(agent::kPlannerRoutePlanAndExecute, depth, reason);
}

// The first matching rule wins, so the order is the policy: signs of a large or risky change come
// first, then the cases cheap enough for the executor, then the turn's settings, then the
// defaults.
agent::PlannerDecision plannerDecideByFeatures(const plannerFeatures& f,
                                               const plannerTurnMetadata& meta) {
  using agent::kPlannerDepthFull;
  using agent::kPlannerDepthLight;
  // A high-risk word matters only together with work: "add a token field" gets a full plan, while
  // a mere mention of a token falls through to the rules below.
  if (f.Work && f.HighRisk) return plannerPlanAndExecute(kPlannerDepthFull, "high_risk");
  if (f.MultiFile || f.CrossSurface)
    return plannerPlanAndExecute(kPlannerDepthFull, "cross_surface");
  if (f.Structured) return plannerPlanAndExecute(kPlannerDepthFull, "structured_request");
  if (f.ComplexIntent) return plannerPlanAndExecute(kPlannerDepthFull, "complex_intent");
  if (f.AtomicEdit) return plannerExecutor("atomic_edit");
  // Questions starting with "how " are usually caught earlier by isLowRiskQuestion. "how do i add
  // a flag" gets here because "add" is an excluded mutation term, and it receives a light plan.
  if (f.ComplexGuidance) return plannerPlanAndExecute(kPlannerDepthLight, "complex_guidance");
  // "debug the issue" is read-only but also ambiguous, so it passes this rule and ends as
  // ambiguous_work or under one of the settings below.
  if (f.ReadOnlyAction && !f.Ambiguous) return plannerExecutor("read_only_action");
  // Raises work that would get a light plan to full depth. Atomic edits and clear read-only
  // actions have already returned and are not affected.
  if (meta.GoalActive && f.Work) return plannerPlanAndExecute(kPlannerDepthFull, "goal_active");
  // Settles all that remains: work gets full depth, so "update main.go", otherwise a light
  // anchored_work plan, is raised too. Anything else goes to the executor.
  if (meta.DeliveryProfile) {
    return f.Work ? plannerPlanAndExecute(kPlannerDepthFull, "work_request")
                  : plannerExecutor("default_executor");
  }
  if (!f.Work) return plannerExecutor("default_executor");
  if (f.Ambiguous) return plannerPlanAndExecute(kPlannerDepthFull, "ambiguous_work");
  if (f.Anchored) return plannerPlanAndExecute(kPlannerDepthLight, "anchored_work");
  return plannerPlanAndExecute(kPlannerDepthLight, "work_request");
}

// The controller's source of the per-turn metadata.
class controllerPlannerMetadata final : public plannerTurnMetadataSource {
 public:
  controllerPlannerMetadata(std::weak_ptr<Controller> c, std::shared_ptr<goalMachine> goals,
                            bool delivery)
      : c_(std::move(c)), goals_(std::move(goals)), delivery_(delivery) {}

  base::Context withPlannerTurnMetadata(const base::Context& ctx, std::string_view text,
                                        bool synthetic, int64_t message_count) override {
    plannerTurnMetadata m;
    m.UserText = std::string(text);
    m.Synthetic = synthetic;
    // Holding the controller weakly means this source does not keep it alive. Once it is gone,
    // ExplicitPlanMode keeps its default value.
    if (auto c = c_.lock()) m.ExplicitPlanMode = c->PlanMode();
    // The goal machine may be null, which counts as no active goal.
    m.GoalActive = goals_ && goals_->active();
    m.DeliveryProfile = delivery_;
    // A count of 1 is not yet context; DecidePlannerRoute uses the flag to decide whether "fix it"
    // can refer to something said before.
    m.HasConversationContext = message_count > 1;
    return WithPlannerTurnMetadata(ctx, std::move(m));
  }

 private:
  std::weak_ptr<Controller> c_;
  std::shared_ptr<goalMachine> goals_;
  bool delivery_;
};

}  // namespace

// The metadata is moved into a shared const object, so holders of the pointer can read it but not
// change it.
base::Context WithPlannerTurnMetadata(const base::Context& ctx, plannerTurnMetadata meta) {
  return base::WithValue(ctx, kPlannerTurnMetadataKey,
                         std::make_shared<const plannerTurnMetadata>(std::move(meta)));
}

// Must use the same key and type as WithPlannerTurnMetadata. DecidePlannerRoute treats a null
// result as default metadata.
std::shared_ptr<const plannerTurnMetadata> PlannerTurnMetadataOf(const base::Context& ctx) {
  return base::ContextValueAs<plannerTurnMetadata>(ctx, kPlannerTurnMetadataKey);
}

std::shared_ptr<plannerTurnMetadataSource> newControllerPlannerMetadata(
    std::weak_ptr<Controller> controller, std::shared_ptr<goalMachine> goals,
    bool delivery_profile) {
  return std::make_shared<controllerPlannerMetadata>(std::move(controller), std::move(goals),
                                                     delivery_profile);
}

// Trims, lowers the case and turns the right single quotation mark into a plain apostrophe, so
// that a typographic "don’t" matches the lists. plannerDirectiveText depends on this replacement
// having been made.
std::string normalizePlannerText(std::string_view text) {
  std::string out = plannerLower(base::TrimUnicodeSpace(text));
  constexpr std::string_view kRightQuote = "\u2019";
  size_t at = out.find(kRightQuote);
  if (at == std::string::npos) return out;
  size_t w = at;
  // Compacts in place: each replacement writes one byte for three read, so w never overtakes r.
  // "don’t" shrinks from 7 bytes to 5.
  for (size_t r = at; r < out.size();) {
    if (std::string_view(out).substr(r, kRightQuote.size()) == kRightQuote) {
      out[w++] = '\'';
      r += kRightQuote.size();
    } else {
      out[w++] = out[r++];
    }
  }
  out.resize(w);
  return out;
}

// Replaces each code point of a quoted passage, marks included, with a space. In 'fix the "wait
// for my approval" label' the quoted words would otherwise turn the request into a plan for
// approval. Using spaces keeps the words on either side apart. A quotation that is not closed is
// blanked to the end of the text.
std::string plannerDirectiveText(std::string_view text) {
  const std::vector<char32_t> cps = plannerRunes(text);
  std::string out;
  out.reserve(text.size());
  bool quoted = false;
  bool escapes = false;  // a backslash escapes the next code point
  char32_t close = 0;
  for (size_t i = 0; i < cps.size(); i++) {
    const char32_t cp = cps[i];
    if (!quoted) {
      if (cp == '"' || cp == '`' || cp == U'\u201C' || cp == U'\u2018' ||
          (cp == '\'' && plannerSingleQuoteStart(cps, i))) {
        quoted = true;
        escapes = cp == '"' || cp == '`';
        // A left single quotation mark is closed by a plain apostrophe, because
        // normalizePlannerText has already replaced the right one. Straight marks close
        // themselves.
        close = cp == U'\u201C' ? U'\u201D' : cp == U'\u2018' ? U'\'' : cp;
        out.push_back(' ');
      } else {
        plannerAppendRune(out, cp);
      }
      continue;
    }
    out.push_back(' ');
    // The escaped code point is consumed with its backslash, so an escaped quotation mark does not
    // end the passage. A backslash at the very end has nothing to skip.
    if (escapes && cp == '\\') {
      if (i + 1 < cps.size()) {
        out.push_back(' ');
        i++;
      }
      continue;
    }
    if (cp == close && (close != '\'' || !plannerInlineApostrophe(cps, i))) quoted = false;
  }
  return out;
}

// A single test by the same rules as plannerTermText::has, without the shared vocabulary or its
// caches. The term is lowered here but the text is not, so the caller must pass lower-case text.
// An empty term gives false.
bool containsLexicalTerm(std::string_view text, std::string_view term) {
  const std::string t = plannerLower(base::TrimUnicodeSpace(term));
  if (t.empty()) return false;
  if (plannerSubstringTerm(t)) return text.find(t) != std::string_view::npos;
  bool found = false;
  plannerForEachWord(text, [&](std::string_view w) { found = found || w == t; });
  return found;
}

int64_t plannerFileReferenceCount(std::string_view text) {
  return plannerCountFileReferences(text, INT64_MAX);
}

plannerFeatures plannerFeaturesFor(std::string_view route_text, std::string_view normalized) {
  plannerTermText n(normalized);
  return plannerFeaturesOf(route_text, n);
}

agent::PlannerDecision DecidePlannerRoute(const base::Context& ctx, std::string_view prompt) {
  const auto stored = PlannerTurnMetadataOf(ctx);
  // A local copy, which matters because user and route below may be views into its UserText.
  // stripped must stay alive for the same reason.
  const plannerTurnMetadata meta = stored ? *stored : plannerTurnMetadata{};
  const std::string stripped = usertext::StripTransientUserBlocks(prompt);
  const std::string_view text = base::TrimUnicodeSpace(stripped);
  const std::string_view user = base::TrimUnicodeSpace(meta.UserText);
  // The user's own text from the metadata takes precedence over the prompt, which serves when that
  // text is empty. The plan-mode test below still looks at the prompt.
  const std::string_view route = user.empty() ? text : user;

  if (meta.ExplicitPlanMode || text.starts_with(agent::kPlanModeWorkflowInstruction)) {
    return plannerExecutor("explicit_plan_mode");
  }
  if (meta.Synthetic || IsSyntheticUserMessage(route)) return plannerExecutor("synthetic");
  if (route.empty()) return plannerExecutor("conversation");
  if (route.starts_with("/")) return plannerExecutor("slash_command");
  // From here on the route is known not to be empty. Short replies and greetings are settled on
  // the text as typed, before the copies are made.
  if (isContextDependentShortReply(route)) return plannerExecutor("short_reply");
  if (isConversationalTurn(route)) return plannerExecutor("conversation");

  const std::string normalized = normalizePlannerText(route);
  const std::string directive = plannerDirectiveText(normalized);
  plannerTermText n(normalized);
  plannerTermText d(directive);
  // Approval comes before the other directives because the texts overlap: "plan first, wait for my
  // approval" also opens with a plan-and-execute directive and would otherwise run without
  // waiting.
  if (requestsPlanApproval(d)) {
    return plannerPlan(agent::kPlannerRoutePlanForApproval, agent::kPlannerDepthFull,
                       "user_plan_for_approval");
  }
  // Must precede the plan-and-execute test, as "give me a plan only" also starts with "give me a
  // plan".
  if (requestsPlanOnly(d)) {
    return plannerPlan(agent::kPlannerRoutePlanOnly, agent::kPlannerDepthFull, "user_plan_only");
  }
  if (hasLeadingDirective(normalized, kPlannerPlanExecuteDirectives) ||
      hasLeadingDirective(normalized, kPlannerPlanDirectives)) {
    return plannerPlanAndExecute(agent::kPlannerDepthFull, "user_plan_and_execute");
  }
  if (requestsDirectExecution(d)) return plannerExecutor("user_direct");
  // "fix it" goes to the executor when there is earlier conversation. Without it, the same text
  // reaches the feature rules and counts as work, which gives a plan.
  if (meta.HasConversationContext && isContextDependentAction(route)) {
    return plannerExecutor("context_continuation");
  }
  // Questions are settled before the features are computed, so one that mentions several files or
  // a high-risk term still goes to the executor if it holds no excluded mutation term.
  if (isLowRiskQuestion(n)) return plannerExecutor("low_risk_question");
  return plannerDecideByFeatures(plannerFeaturesOf(route, n), meta);
}

}  // namespace kestovan::control
