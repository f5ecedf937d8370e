// Delivery task classification over English and Simplified Chinese word lists, and goal markers.
#include "agent/delivery.h"

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "agent/agent.h"
#include "agent/detect.h"
#include "agent/seams.h"
#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::agent {

namespace {

using sv = std::string_view;
constexpr size_t npos = sv::npos;

constexpr std::array<sv, 69> kMutationNeedles = {
    "fix",
    "repair",
    "resolve",
    "create",
    "add",
    "write",
    "edit",
    "update",
    "change",
    "delete",
    "remove",
    "rename",
    "implement",
    "refactor",
    "apply",
    "install",
    "publish",
    "commit",
    "push",
    "continue work",
    "modify",
    "patch",
    "replace",
    "move",
    "configure",
    "upgrade",
    "downgrade",
    "bump",
    "enable",
    "disable",
    "merge",
    "make changes",
    "make a change",
    "make the changes",
    "make the requested changes",
    "make the necessary changes",
    "make these changes",
    "make those changes",
    "make code changes",
    "修复",
    "解决",
    "创建",
    "新建",
    "添加",
    "编写",
    "编辑",
    "修改",
    "更新",
    "删除",
    "移除",
    "重命名",
    "实现",
    "重构",
    "实施",
    "落地",
    "安装",
    "发布",
    "提交",
    "继续处理",
    "调整",
    "替换",
    "移动",
    "升级",
    "降级",
    "启用",
    "禁用",
    "合并",
    "改动",
    "打补丁",
};

constexpr std::array<sv, 24> kAdvisoryNeedles = {
    "what's wrong",
    "what is wrong",
    "why",
    "what should i do",
    "what can i do",
    "how should i",
    "how do i",
    "how can i",
    "can you explain",
    "could you explain",
    "give me advice",
    "any advice",
    "help me understand",
    "为什么",
    "怎么回事",
    "怎么办",
    "怎么",
    "怎样",
    "如何",
    "是什么问题",
    "什么原因",
    "的原因",
    "给我建议",
    "有什么建议",
};

constexpr std::array<sv, 14> kObservableNeedles = {
    "review", "inspect", "analyze", "check", "reproduce", "audit", "verify",
    "评审",   "审查",    "检查",    "分析",  "复现",      "审计",  "验证",
};

constexpr std::array<sv, 11> kClauseNegations = {
    "without changing", "without modifying",
    "analysis only",    "review only",
    "不要改动",         "只分析",
    "仅分析",           "只检查",
    "仅检查",           "只评审",
    "仅评审",
};

constexpr std::array<sv, 10> kPolitePrefixes = {
    "please ", "can you ", "could you ", "would you ", "you should ",
    "帮我",    "请你",     "直接",       "继续",       "再",
};

constexpr std::array<sv, 8> kRedirects = {
    " please ", " then ", " so ", " therefore ", "然后", "所以", "而是", "转而",
};
constexpr std::array<sv, 3> kConjunctions = {" and ", "并且", "并"};

constexpr std::array<sv, 25> kNegationPhrases = {
    " not ",  " never ", " without ", "cannot", "can't", " cant ", "don't", " dont ", "won't",
    " wont ", "unable",  "不要",      "别",     "勿",    "不能",   "无法",  "不想",   "不敢",
    "无需",   "不需要",  "不可",      "没法",   "没有",  "禁止",   "拒绝",
};

constexpr std::array<sv, 17> kEnglishNegators = {
    "not",    "cant",   "dont",   "wont",   "don't",   "never",   "won't",    "avoid",    "can't",
    "refuse", "unable", "afraid", "cannot", "needn't", "without", "avoiding", "refusing",
};
constexpr std::array<sv, 8> kEnglishResets = {
    "so", "but", "then", "please", "however", "instead", "therefore", "nevertheless",
};

constexpr std::array<sv, 5> kChineseResets = {"所以", "然后", "而是", "转而", "改为"};
constexpr std::array<sv, 11> kChineseGuards = {
    "不要", "不能", "无法", "不想", "不敢", "无需", "不需要", "不可", "没法", "禁止", "拒绝",
};
constexpr std::array<sv, 3> kChineseExtraNegators = {"别", "勿", "没有"};

constexpr std::array<sv, 22> kChatPhrases = {
    "hello", "hi",   "hey",  "你好", "您好",     "nihao",  "thanks", "thank you",
    "谢谢",  "谢了", "ok",   "okay", "好的",     "嗯",     "行",     "got it",
    "i see", "明白", "了解", "收到", "我知道了", "先不用",
};

constexpr std::array<sv, 10> kThanksPhrases = {
    "thanks for",
    "thank you for",
    "i'll check later",
    "i will check later",
    "i'll test it later",
    "i will test it later",
    "that test was helpful",
    "the test was helpful",
    "谢谢你",
    "辛苦了",
};

constexpr std::array<sv, 30> kStrongSignals = {
    "not working", "isn't working", "doesn't work", "dont work", "don't work", "can you help",
    "help with",   "broken",        "error",        "bug",       "issue",      "failed",
    "failing",     "crash",         "cannot",       "can't",     "问题",       "不工作",
    "无法",        "不能",          "报错",         "错误",      "失败",       "崩溃",
    "异常",        "卡住",          "卡住了",       "没反应",    "不生效",     "异常退出",
};

constexpr std::array<sv, 88> kTaskNeedles = {
    "fix",
    "debug",
    "repair",
    "resolve",
    "reproduce",
    "create",
    "add",
    "write",
    "edit",
    "update",
    "change",
    "delete",
    "remove",
    "rename",
    "review",
    "inspect",
    "analyze",
    "check",
    "audit",
    "verify",
    "test",
    "run",
    "build",
    "implement",
    "refactor",
    "modify",
    "patch",
    "replace",
    "configure",
    "upgrade",
    "downgrade",
    "enable",
    "disable",
    "merge",
    "make changes",
    "make a change",
    "make the changes",
    "make the requested changes",
    "make the necessary changes",
    "make these changes",
    "make those changes",
    "make code changes",
    "continue work",
    "continue the",
    "continue this",
    "修复",
    "调试",
    "解决",
    "复现",
    "创建",
    "新建",
    "添加",
    "编写",
    "编辑",
    "修改",
    "更新",
    "删除",
    "移除",
    "重命名",
    "评审",
    "检查",
    "分析",
    "审计",
    "验证",
    "测试",
    "运行",
    "构建",
    "实现",
    "重构",
    "继续处理",
    "调整",
    "替换",
    "移动",
    "升级",
    "降级",
    "启用",
    "禁用",
    "合并",
    "改动",
    "打补丁",
    "看看",
    "看下",
    "帮我看",
    "帮我看下",
    "处理下",
    "处理一下",
    "排查",
    "定位",
};

constexpr std::array<sv, 18> kFollowUpSeparators = {
    " but ",    " however ", " nevertheless ", " now ", " then ", " and ",
    " please ", " so ",      " therefore ",    "但是",  "但请",   "不过",
    "现在",     "然后",      "所以",           "请",    "继续",   "再",
};

// Sentence marks that end a clause (and, for the follow-up rule, a chat opening).
constexpr std::array<sv, 10> kClauseMarks = {"!", ",", ".", ";", "?", "。", "！", "，", "；", "？"};

constexpr sv kPlease = "请";
constexpr sv kShen = "申";  // U+7533: "申请" is "apply for", not "please"
constexpr sv kQiu = "求";   // U+6C42: "请求" is "request"

bool asciiText(sv s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 128; });
}

template <size_t N>
bool anyOf(const std::array<sv, N>& list, sv s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

template <size_t N>
bool containsAny(sv text, const std::array<sv, N>& list) {
  return std::any_of(list.begin(), list.end(), [&](sv w) { return text.find(w) != npos; });
}

std::string lowerTrimmed(sv text) { return base::ToLowerUnicode(base::TrimUnicodeSpace(text)); }

void replaceAll(std::string& s, sv from, sv to) {
  for (size_t at = s.find(from); at != npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Runs of a-z, 0-9 and "_" (and the apostrophe for mutation tokens).
std::vector<std::string> wordTokens(sv text, bool apostrophe) {
  return byteRuns(text, [apostrophe](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (apostrophe && c == '\'');
  });
}

std::string withPlainApostrophes(sv text) {
  std::string s(text);
  replaceAll(s, "\u2019", "'");
  return s;
}

std::vector<std::string> mutationTokens(sv text) {
  return wordTokens(withPlainApostrophes(text), true);
}

std::vector<sv> needleWords(sv needle) {
  std::vector<sv> out;
  size_t i = 0;
  while (i < needle.size()) {
    while (i < needle.size() && needle[i] == ' ') ++i;
    size_t j = i;
    while (j < needle.size() && needle[j] != ' ') ++j;
    if (j > i) out.push_back(needle.substr(i, j - i));
    i = j;
  }
  return out;
}

bool wordsAt(const std::vector<std::string>& tokens, size_t at, const std::vector<sv>& words) {
  if (words.empty() || at + words.size() > tokens.size()) return false;
  for (size_t k = 0; k < words.size(); ++k) {
    if (tokens[at + k] != words[k]) return false;
  }
  return true;
}

// The last n code points of s (all of s when it is shorter).
sv lastRunes(sv s, size_t n) {
  size_t i = s.size();
  for (size_t k = 0; k < n && i > 0; ++k) {
    --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  }
  return s.substr(i);
}

// The whole-token test of containsTaskNeedle with the text tokenised once.
class taskNeedleIndex {
 public:
  explicit taskNeedleIndex(sv text) : text_(text) {
    for (std::string& t : wordTokens(text, false)) tokens_.insert(std::move(t));
  }
  bool contains(sv needle) const {
    if (needle.empty()) return false;
    if (!asciiText(needle) || needle.find(' ') != npos) return text_.find(needle) != npos;
    return tokens_.contains(needle);
  }

 private:
  struct hashText {
    using is_transparent = void;
    size_t operator()(sv s) const { return std::hash<sv>{}(s); }
  };
  sv text_;
  std::unordered_set<std::string, hashText, std::equal_to<>> tokens_;
};

// The words of a needle; those of the mutation needles are split once.
const std::vector<sv>& wordsOfNeedle(sv needle, std::vector<sv>& scratch) {
  static const std::unordered_map<sv, std::vector<sv>> table = [] {
    std::unordered_map<sv, std::vector<sv>> m;
    for (sv n : kMutationNeedles) m.emplace(n, needleWords(n));
    return m;
  }();
  if (auto it = table.find(needle); it != table.end()) return it->second;
  scratch = needleWords(needle);
  return scratch;
}

// deliveryMutationNeedleIntent over the clause's mutation tokens, computed once per clause.
NeedleIntent needleIntentIn(sv clause, const std::vector<std::string>& tokens, sv needle) {
  NeedleIntent r;
  if (needle.empty()) return r;
  if (!asciiText(needle)) {
    for (size_t at = clause.find(needle); at != npos;
         at = clause.find(needle, at + needle.size())) {
      (deliveryMutationRunesNegated(lastRunes(clause.substr(0, at), 12)) ? r.negated : r.hit) =
          true;
    }
    return r;
  }
  std::vector<sv> scratch;
  const std::vector<sv>& words = wordsOfNeedle(needle, scratch);
  for (size_t at = 0; at < tokens.size(); ++at) {
    if (!wordsAt(tokens, at, words)) continue;
    const std::span<const std::string> before(tokens.data(), at);
    (deliveryMutationTokensNegated(before) ? r.negated : r.hit) = true;
  }
  return r;
}

// A "请" at byte offset `at` of text that means "please": not in 申请 nor in 请求.
bool pleaseAt(sv text, size_t at) {
  return !text.substr(0, at).ends_with(kShen) &&
         !text.substr(at + kPlease.size()).starts_with(kQiu);
}

}  // namespace

// ---- Task classification -----------------------------------------------------------------------

bool containsTaskNeedle(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  if (!asciiText(needle) || needle.find(' ') != npos) return text.find(needle) != npos;
  return taskNeedleIndex(text).contains(needle);
}

std::vector<std::string> deliveryTaskClauses(std::string_view text) {
  std::string s(text);
  for (sv contrast : {sv(" but "), sv(" however "), sv(" nevertheless "), sv("但是"), sv("不过")}) {
    replaceAll(s, contrast, "\n");
  }
  replaceAll(s, "但请", "\n请");
  std::vector<std::string> out;
  size_t start = 0;
  auto cut = [&](size_t end) {
    if (end > start) out.emplace_back(s.substr(start, end - start));
  };
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    const char32_t c = base::DecodeRune(s, i, n);
    switch (c) {
      case '\n':
      case '\r':
      case '!':
      case ',':
      case '.':
      case ';':
      case '?':
      case U'。':
      case U'！':
      case U'，':
      case U'；':
      case U'？':
        cut(i);
        start = i + n;
        break;
      default:
        break;
    }
    i += n;
  }
  cut(s.size());
  return out;
}

bool deliveryMutationClauseNegated(std::string_view clause) {
  return containsAny(clause, kClauseNegations);
}

bool deliveryTaskClauseIsAdvisory(std::string_view clause) {
  return containsAny(clause, kAdvisoryNeedles);
}

bool deliveryTaskClauseHasObservableWork(std::string_view clause) {
  return std::any_of(kObservableNeedles.begin(), kObservableNeedles.end(),
                     [&](sv n) { return containsTaskNeedle(clause, n); });
}

bool deliveryTaskClauseHasNegation(std::string_view clause) {
  const std::string padded = " " + withPlainApostrophes(clause) + " ";
  return containsAny(padded, kNegationPhrases);
}

bool deliveryMutationTokensNegated(std::span<const std::string> before) {
  size_t from = before.size() > 6 ? before.size() - 6 : 0;
  for (size_t k = before.size(); k > from; --k) {
    if (anyOf(kEnglishResets, before[k - 1])) {
      from = k;
      break;
    }
  }
  for (size_t k = from; k < before.size(); ++k) {
    const std::string& t = before[k];
    const sv next = k + 1 < before.size() ? sv(before[k + 1]) : sv();
    if (t == "not" && next == "only") continue;
    if (anyOf(kEnglishNegators, t)) return true;
    if (t == "no" && next == "need") return true;
  }
  return false;
}

bool deliveryMutationRunesNegated(std::string_view before) {
  const sv text = lastRunes(before, 12);
  size_t cut = 0;
  for (sv reset : kChineseResets) {
    if (size_t at = text.rfind(reset); at != npos) cut = std::max(cut, at + reset.size());
  }
  if (size_t at = text.rfind(kPlease); at != npos && pleaseAt(text, at)) {
    const sv head = text.substr(0, at);
    const sv tail = text.substr(at + kPlease.size());
    const bool guarded = std::any_of(kChineseGuards.begin(), kChineseGuards.end(), [&](sv g) {
      return head.ends_with(g) || tail.find(g) != npos;
    });
    if (!guarded) cut = std::max(cut, at + kPlease.size());
  }
  const sv rest = text.substr(cut);
  return containsAny(rest, kChineseGuards) || containsAny(rest, kChineseExtraNegators);
}

NeedleIntent deliveryMutationNeedleIntent(std::string_view clause, std::string_view needle) {
  return needleIntentIn(clause, mutationTokens(clause), needle);
}

bool deliveryTaskStartsWithMutation(std::string_view text) {
  sv t = base::TrimUnicodeSpace(text);
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (sv prefix : kPolitePrefixes) {
      if (t.starts_with(prefix)) {
        t = base::TrimUnicodeSpace(t.substr(prefix.size()));
        stripped = true;
        break;
      }
    }
  }
  const taskNeedleIndex index(t);
  std::vector<std::string> tokens;
  bool tokenised = false;
  for (sv needle : kMutationNeedles) {
    if (!index.contains(needle)) continue;
    if (!asciiText(needle)) return t.starts_with(needle);
    if (!tokenised) {
      tokens = wordTokens(t, true);
      tokenised = true;
    }
    std::vector<sv> scratch;
    if (wordsAt(tokens, 0, wordsOfNeedle(needle, scratch))) return true;
  }
  return false;
}

bool deliveryTaskAdvisoryClauseRequestsMutation(std::string_view clause) {
  size_t pos = npos;
  for (sv needle : kAdvisoryNeedles) pos = std::min(pos, clause.find(needle));
  if (pos == npos) return false;
  if (deliveryTaskStartsWithMutation(clause.substr(0, pos))) return true;
  const sv rest = clause.substr(pos);
  for (sv connector : kRedirects) {
    for (size_t at = rest.find(connector); at != npos; at = rest.find(connector, at + 1)) {
      if (deliveryTaskStartsWithMutation(rest.substr(at + connector.size()))) return true;
    }
  }
  for (size_t at = rest.find(kPlease); at != npos; at = rest.find(kPlease, at + 1)) {
    if (pleaseAt(clause, pos + at) &&
        deliveryTaskStartsWithMutation(rest.substr(at + kPlease.size()))) {
      return true;
    }
  }
  for (sv conj : kConjunctions) {
    const size_t at = rest.rfind(conj);
    if (at == npos) continue;
    if (!deliveryTaskClauseHasNegation(clause.substr(0, pos + at)) &&
        deliveryTaskStartsWithMutation(rest.substr(at + conj.size()))) {
      return true;
    }
  }
  return false;
}

MutationIntent deliveryTaskMutationIntent(std::string_view text) {
  MutationIntent out;
  for (const std::string& clause : deliveryTaskClauses(lowerTrimmed(text))) {
    bool negated = deliveryMutationClauseNegated(clause);
    bool intent = false;
    const std::vector<std::string> tokens = mutationTokens(clause);
    for (sv needle : kMutationNeedles) {
      const NeedleIntent r = needleIntentIn(clause, tokens, needle);
      intent = intent || r.hit;
      negated = negated || r.negated;
    }
    if (intent && deliveryTaskClauseIsAdvisory(clause) &&
        !deliveryTaskAdvisoryClauseRequestsMutation(clause)) {
      intent = false;
      negated = true;
    }
    out.intent = out.intent || intent;
    out.negated = out.negated || negated;
  }
  return out;
}

bool deliveryTaskIsAdvisory(std::string_view text) {
  const std::string t = lowerTrimmed(text);
  if (deliveryTaskHasHostAnchor(t) || deliveryTaskHasCommand(t)) return false;
  bool advisory = false;
  for (const std::string& clause : deliveryTaskClauses(t)) {
    if (deliveryTaskClauseIsAdvisory(clause)) {
      advisory = true;
    } else if (deliveryTaskClauseHasObservableWork(clause)) {
      return false;
    }
  }
  return advisory || deliveryTaskMutationIntent(t).negated;
}

bool deliveryTaskNeedsEvidence(std::string_view text) {
  if (!heuristicInputIsTask(text)) return false;
  if (deliveryTaskMutationIntent(text).intent) return true;
  return !deliveryTaskIsAdvisory(text);
}

bool registryHasWriterTools(const tool::Registry* reg) {
  if (reg == nullptr) return false;
  for (const std::string& name : reg->Names()) {
    const tool::ToolPtr t = reg->Get(name);
    if (t && !t->ReadOnly()) return true;
  }
  return false;
}

// ---- Task versus chat --------------------------------------------------------------------------

bool heuristicInputHasStrongTaskSignal(std::string_view text) {
  const std::string t = lowerTrimmed(text);
  if (deliveryTaskHasFileReference(t) || deliveryTaskHasCommand(t)) return true;
  if (deliveryTaskMutationIntent(t).intent) return true;
  if (containsAny(t, kStrongSignals)) return true;
  const taskNeedleIndex index(t);
  return std::any_of(kTaskNeedles.begin(), kTaskNeedles.end(),
                     [&](sv n) { return index.contains(n); });
}

bool deliveryTaskHasFollowUpAfterChat(std::string_view text) {
  // Where a rest begins: after every mark and every separator. Each distinct rest is tested once,
  // the longest first, and at most kMaxFollowUpRests of them: a pasted log after "thanks for"
  // has thousands of marks, and testing every rest would cost their number times the text.
  constexpr size_t kMaxFollowUpRests = 16;
  std::vector<size_t> starts;
  auto collect = [&](sv mark) {
    for (size_t at = text.find(mark); at != npos; at = text.find(mark, at + mark.size())) {
      starts.push_back(at + mark.size());
    }
  };
  std::for_each(kClauseMarks.begin(), kClauseMarks.end(), collect);
  std::for_each(kFollowUpSeparators.begin(), kFollowUpSeparators.end(), collect);
  std::sort(starts.begin(), starts.end());
  size_t tried = 0;
  size_t previous = npos;
  for (size_t start : starts) {
    const sv rest = base::TrimUnicodeSpace(text.substr(start));
    if (rest.empty() || rest.size() == previous) continue;  // suffixes: same size, same rest
    previous = rest.size();
    if (++tried > kMaxFollowUpRests) break;
    if (heuristicInputHasStrongTaskSignal(rest)) return true;
  }
  return false;
}

bool heuristicInputIsTask(std::string_view text) {
  sv t = base::TrimUnicodeSpace(text);
  if (t.empty()) return false;
  // Blanks and sentence marks off both ends.
  constexpr std::array<sv, 16> kEdge = {" ",  "\t", "\n", "\r", ".", "!",  "?", "。",
                                        "！", "？", ",",  "，", ";", "；", ":", "："};
  for (bool cut = true; cut && !t.empty();) {
    cut = false;
    for (sv e : kEdge) {
      if (t.starts_with(e)) {
        t.remove_prefix(e.size());
        cut = true;
      }
      if (t.ends_with(e)) {
        t.remove_suffix(e.size());
        cut = true;
      }
    }
  }
  const std::string lowered = base::ToLowerUnicode(t);
  const std::vector<std::string> fields = base::UnicodeFields(lowered);
  if (fields.size() <= 3 && anyOf(kChatPhrases, lowered)) return false;

  for (sv thanks : kThanksPhrases) {
    const size_t at = lowered.find(thanks);
    if (at == npos) continue;
    const sv head = base::TrimUnicodeSpace(sv(lowered).substr(0, at));
    if (!head.empty() && heuristicInputHasStrongTaskSignal(head)) return true;
    return deliveryTaskHasFollowUpAfterChat(sv(lowered).substr(at + thanks.size()));
  }
  return heuristicInputHasStrongTaskSignal(lowered) || fields.size() > 5;
}

// ---- Goal markers ------------------------------------------------------------------------------

namespace {

constexpr sv kBlockedPrefix = "[goal:blocked:";

bool blockedMarker(sv line) {
  return line.size() > kBlockedPrefix.size() && line.starts_with(kBlockedPrefix) &&
         line.ends_with("]");
}

}  // namespace

GoalDisposition deliveryDisposition(std::string_view answer) {
  sv last;
  for (size_t start = 0; start <= answer.size();) {
    size_t end = answer.find('\n', start);
    if (end == npos) end = answer.size();
    const sv line = base::TrimUnicodeSpace(answer.substr(start, end - start));
    if (!line.empty()) last = line;
    start = end + 1;
  }
  const std::string lowered = base::ToLowerUnicode(last);
  if (lowered == "[goal:continue]") return GoalDisposition::kContinue;
  if (blockedMarker(lowered)) return GoalDisposition::kBlocked;
  return GoalDisposition::kDeliver;
}

std::string StripGoalMarkers(std::string_view answer) {
  const sv text = base::TrimUnicodeSpace(answer);
  std::string out;
  bool first = true;
  auto add = [&](sv line) {
    if (!first) out.push_back('\n');
    out.append(line);
    first = false;
  };
  for (size_t start = 0; start <= text.size();) {
    size_t end = text.find('\n', start);
    if (end == npos) end = text.size();
    const sv line = text.substr(start, end - start);
    start = end + 1;
    const sv trimmed = base::TrimUnicodeSpace(line);
    if (trimmed == "[goal:complete]" || trimmed == "[goal:continue]") continue;
    if (blockedMarker(trimmed)) {
      const sv reason =
          trimmed.substr(kBlockedPrefix.size(), trimmed.size() - kBlockedPrefix.size() - 1);
      if (!reason.empty()) add("\u26a0\ufe0f Blocked: " + std::string(reason));
      continue;
    }
    add(line);
  }
  return std::string(base::TrimUnicodeSpace(out));
}

// ---- The agent's answers
// -------------------------------------------------------------------------

bool Seams::DeliveryTaskExpected(Agent&, std::string_view task) {
  return deliveryTaskNeedsEvidence(task);
}

bool Seams::DeliveryMutationExpected(Agent& a, std::string_view task) {
  return deliveryTaskMutationIntent(task).intent && registryHasWriterTools(a.Tools().get());
}

std::string Seams::DisplayText(std::string_view text) { return StripGoalMarkers(text); }

bool Seams::DeliveryDisposition(std::string_view text) {
  return deliveryDisposition(text) != GoalDisposition::kDeliver;
}

}  // namespace kestovan::agent
