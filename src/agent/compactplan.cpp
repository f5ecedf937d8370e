/*
 * Decides which messages of a history may be folded into a summary and which must stay, without
 * changing the history itself. The planner first derives a tokens-per-byte ratio and a size limit
 * for user turns, and its later size decisions rest on these two. planCompaction then sets a range
 * between a pinned prefix and a recent tail, and partitionFold splits that range into kept and
 * folded messages. Results are indexes into the message list given to the constructor, so they
 * hold only while that list is unchanged.
 */
#include "agent/compactplan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "agent/options.h"
#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::agent {

namespace {

constexpr int64_t kPinnableTurnTokens = 1500;
constexpr double kPinnableWindowShare = 0.15;
// The recent tail may use half the window up to the cap: 10,000 tokens allow 5,000, and windows
// from 32,768 upwards allow 16,384.
constexpr double kTailWindowShare = 0.5;
constexpr int64_t kTailBudgetCap = 16384;

int64_t codePoints(std::string_view s) {
  int64_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Eight ASCII bytes at a time where the text is plain.
    if (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      // ASCII bytes have a clear top bit in UTF-8, so a zero mask means eight one-byte characters.
      // Otherwise the code below advances by a single character and the fast path is tried again
      // from there.
      if ((word & 0x8080808080808080ULL) == 0) {
        i += 8;
        n += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      size_t size = 1;
      base::DecodeRune(s, i, size);
      i += size;
    }
    n++;
  }
  return n;
}

// Whether the text, trimmed at the front and lower-cased, begins with one of the prefixes.
template <size_t N>
bool lowerStartsWith(std::string_view text, const std::array<std::string_view, N>& prefixes) {
  std::string_view t = base::TrimLeftUnicodeSpace(text);
  // Only the opening bytes matter; lower-casing them is enough.
  std::string head = base::ToLowerUnicode(t.substr(0, 48));
  return std::any_of(prefixes.begin(), prefixes.end(),
                     [&](std::string_view p) { return std::string_view(head).starts_with(p); });
}

}  // namespace

int64_t estimateTextTokens(std::string_view s) {
  const int64_t bytes = static_cast<int64_t>(s.size());
  // 200 ASCII bytes give max(200, 50) = 200, and two three-byte characters give max(2, 2) = 2.
  return std::max(codePoints(s), (bytes + 3) / 4);
}

int64_t estimateMessagesTokens(std::span<const provider::Message> msgs) {
  int64_t total = 0;
  for (const provider::Message& m : msgs) {
    if (m.LocalOnly) continue;
    // The 4 per message and 8 per tool call are flat additions, so even an empty message costs
    // something.
    total += estimateTextTokens(m.Content) + estimateTextTokens(m.ReasoningContent) +
             estimateTextTokens(m.Name) + estimateTextTokens(m.ToolCallID) + 4;
    for (const provider::ToolCall& c : m.ToolCalls) {
      total += estimateTextTokens(c.ID) + estimateTextTokens(c.Name) +
               estimateTextTokens(c.Arguments) + 8;
    }
  }
  return total;
}

int64_t msgChars(const provider::Message& m) {
  // A local-only message costs nothing here, so it uses up none of the tail budget.
  if (m.LocalOnly) return 0;
  int64_t n = static_cast<int64_t>(m.Content.size());
  for (const provider::ToolCall& c : m.ToolCalls) {
    n += static_cast<int64_t>(c.Name.size() + c.Arguments.size());
  }
  return n;
}

int64_t charsOfMessages(std::span<const provider::Message> msgs) {
  int64_t n = 0;
  for (const provider::Message& m : msgs) n += msgChars(m);
  return n;
}

double tokPerChar(const provider::Usage* last_usage, int64_t chars) {
  // The measured ratio is used only strictly between 0.05 and 2. For example, 8,500 tokens over
  // 17,000 bytes give 0.5, but 8,500 over 825 give about 10.3 and fall back to 0.25.
  if (!last_usage || last_usage->PromptTokens <= 0 || chars <= 0) return 0.25;
  const double r = static_cast<double>(last_usage->PromptTokens) / static_cast<double>(chars);
  return (r > 0.05 && r < 2) ? r : 0.25;
}

bool IsCompactionSummary(const provider::Message& m) {
  if (m.Role != provider::RoleUser) return false;
  std::string_view c = m.Content;
  const size_t first = c.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && c.substr(first).starts_with(kCompactionSummaryOpen);
}

bool isErrorMessage(const provider::Message& m) {
  static constexpr std::array<std::string_view, 2> kPrefixes = {"error:", "blocked:"};
  return m.Role == provider::RoleTool && lowerStartsWith(m.Content, kPrefixes);
}

bool isUserMarked(const provider::Message& m) {
  static constexpr std::array<std::string_view, 4> kPrefixes = {"[[keep]]", "[keep]", "<keep>",
                                                                "<!-- keep -->"};
  return m.Role == provider::RoleUser && lowerStartsWith(m.Content, kPrefixes);
}

bool shouldKeepMessage(const provider::Message& m, uint32_t policy) {
  return ((policy & KeepErrorResults) && isErrorMessage(m)) ||
         ((policy & KeepUserMarked) && isUserMarked(m));
}

// Walks back from the newest message and returns the index where the protected tail begins. The
// message at start is never examined, so even when everything fits, that one is left to fold.
size_t tailStart(std::span<const provider::Message> msgs, size_t start, int64_t budget,
                 size_t floor, double ratio) {
  const int64_t n = static_cast<int64_t>(msgs.size());
  const int64_t s = static_cast<int64_t>(start);
  int64_t i = n - 1;
  int64_t sum = 0;
  for (; i > s; i--) {
    const int64_t cost =
        static_cast<int64_t>(static_cast<double>(msgChars(msgs[static_cast<size_t>(i)])) * ratio);
    // The newest floor messages are taken whatever they cost. With a floor of 2, a budget of 5,000
    // and costs of 3,000, 1,500 and 1,000 from the newest back, the third would make 5,500 and
    // ends the walk.
    if (n - i > static_cast<int64_t>(floor) && sum + cost > budget) break;
    sum += cost;
  }
  int64_t cand = i + 1;
  // A tail that began with a tool result would be cut off from its call, so the start moves back
  // past the results to the message before them.
  while (cand > s && cand < n && msgs[static_cast<size_t>(cand)].Role == provider::RoleTool) {
    cand--;
  }
  return static_cast<size_t>(std::max<int64_t>(cand, 0));
}

CompactionPlanner::CompactionPlanner(std::span<const provider::Message> msgs, Settings s,
                                     const provider::Usage* last_usage)
    : msgs_(msgs), settings_(s), ratio_(tokPerChar(last_usage, charsOfMessages(msgs))) {
  pin_limit_ = kPinnableTurnTokens;
  if (settings_.context_window >= 1) {
    // A 4,000-token window lowers the limit to 600, and 10,000 or more gives 1,500. Without a
    // window the limit stays at 1,500.
    pin_limit_ = std::min(
        static_cast<int64_t>(static_cast<double>(settings_.context_window) * kPinnableWindowShare),
        kPinnableTurnTokens);
  }
}

size_t CompactionPlanner::tailFloor() const {
  return static_cast<size_t>(std::max(settings_.recent_keep, 2));
}

bool CompactionPlanner::pinnableUserTurn(const provider::Message& m) const {
  return static_cast<int64_t>(static_cast<double>(msgChars(m)) * ratio_) <= pin_limit_;
}

size_t CompactionPlanner::pinnedPrefixLen() const {
  size_t s = (!msgs_.empty() && msgs_[0].Role == provider::RoleSystem) ? 1 : 0;
  // The first user turn is pinned only if it is small and not itself a summary. Summaries directly
  // after it join the prefix, so they are not summarised again.
  if (s < msgs_.size() && msgs_[s].Role == provider::RoleUser && !IsCompactionSummary(msgs_[s]) &&
      pinnableUserTurn(msgs_[s])) {
    s++;
  }
  while (s < msgs_.size() && IsCompactionSummary(msgs_[s])) s++;
  return s;
}

FoldRange CompactionPlanner::planCompaction(size_t min_fold) const {
  FoldRange r;
  r.start = pinnedPrefixLen();
  const int64_t w = settings_.context_window;
  if (w > 0) {
    const int64_t budget =
        std::min(static_cast<int64_t>(static_cast<double>(w) * kTailWindowShare), kTailBudgetCap);
    r.end = tailStart(msgs_, r.start, budget, tailFloor(), ratio_);
  } else {
    // Signed arithmetic matters here: one message less a floor of two is -1, which would wrap
    // around in size_t. The floor also keeps end below the message count, so the index in the loop
    // is valid.
    int64_t end = static_cast<int64_t>(msgs_.size()) - static_cast<int64_t>(tailFloor());
    const int64_t start = static_cast<int64_t>(r.start);
    while (end > start && msgs_[static_cast<size_t>(end)].Role == provider::RoleTool) end--;
    r.end = static_cast<size_t>(std::max(end, start));
  }
  r.end = std::max(r.end, r.start);
  r.valid = r.end - r.start >= min_fold;
  return r;
}

std::vector<bool> CompactionPlanner::keepIndexes(FoldRange r) const {
  const size_t len = r.end > r.start ? r.end - r.start : 0;
  std::vector<bool> keep(len, false);
  size_t first_tested = 0;
  // Policy is tested only after the last summary in the range. A flagged message from before that
  // summary gets no further protection from the policy and can fold this time.
  for (size_t k = len; k-- > 0;) {
    if (IsCompactionSummary(msgs_[r.start + k])) {
      first_tested = k + 1;
      break;
    }
  }
  std::vector<size_t> flagged;
  for (size_t k = first_tested; k < len; k++) {
    if (shouldKeepMessage(msgs_[r.start + k], settings_.keep_policy)) {
      keep[k] = true;
      flagged.push_back(k);
    }
  }

  // Keeps an assistant message together with its results, stopping at the first message that is
  // not a tool result. Keeping only one side would leave a call without its result or a result
  // without its call.
  auto keepGroup = [&](size_t k) {
    const provider::Message& a = msgs_[r.start + k];
    if (a.ToolCalls.empty()) return;
    keep[k] = true;
    for (size_t j = k + 1; j < len; j++) {
      const provider::Message& t = msgs_[r.start + j];
      if (t.Role != provider::RoleTool) break;
      const bool ours =
          std::any_of(a.ToolCalls.begin(), a.ToolCalls.end(),
                      [&](const provider::ToolCall& c) { return c.ID == t.ToolCallID; });
      if (ours) keep[j] = true;
    }
  };

  for (size_t k : flagged) {
    const provider::Message& m = msgs_[r.start + k];
    if (m.Role == provider::RoleAssistant) {
      keepGroup(k);
    } else if (m.Role == provider::RoleTool) {
      // The nearest earlier assistant in the range that made this call.
      for (size_t j = k; j-- > 0;) {
        const provider::Message& a = msgs_[r.start + j];
        if (a.Role != provider::RoleAssistant) continue;
        const bool caller =
            std::any_of(a.ToolCalls.begin(), a.ToolCalls.end(),
                        [&](const provider::ToolCall& c) { return c.ID == m.ToolCallID; });
        if (caller) {
          keepGroup(j);
          break;
        }
      }
    }
  }
  return keep;
}

FoldPartition CompactionPlanner::partitionFold(FoldRange r) const {
  FoldPartition p;
  std::vector<bool> keep = keepIndexes(r);
  for (size_t k = 0; k < keep.size(); k++) {
    const size_t i = r.start + k;
    const provider::Message& m = msgs_[i];
    // Small user turns stay word for word, as do local-only messages and earlier summaries. Each
    // index in the range goes to exactly one list, in its original order.
    const bool kept = m.LocalOnly || keep[k] || IsCompactionSummary(m) ||
                      (m.Role == provider::RoleUser && pinnableUserTurn(m));
    (kept ? p.kept : p.folded).push_back(i);
  }
  return p;
}

}  // namespace kestovan::agent
