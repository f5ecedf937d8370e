/*
 * Turns provider messages into numbered evidence lines and picks what fits. ExtractTranscript runs
 * appendTranscriptEntries over the messages; FormatTranscript then wraps the lines that
 * renderTranscript chooses, while formatDelta prints its entries directly, without token budgets.
 * Both number an entry by its position, so the numbers agree when the delta's start is the count
 * of entries before it. renderTranscript repeats the arithmetic of truncateText and
 * estimateTokens, so the three have to change together.
 */
#include "guardian/transcript.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/unicode.h"

namespace kestovan::guardian {

namespace {

constexpr std::string_view kTruncatedMarker = "<truncated>";

// The last n characters of s (all of s when it has no more).
std::string_view transcriptLastRunes(std::string_view s, size_t n) {
  size_t count = base::RuneCount(s);
  if (n >= count) return s;
  size_t skip = count - n;
  size_t i = 0;
  while (skip > 0 && i < s.size()) {
    size_t size = 1;
    base::DecodeRune(s, i, size);
    i += size;
    --skip;
  }
  return s.substr(i);
}

}  // namespace

std::string firstRunesStr(std::string_view s, size_t n) {
  std::string_view head = base::FirstRunes(s, n);
  if (head.size() == s.size()) return std::string(s);
  std::string out(head);
  out += "…";
  return out;
}

int64_t estimateTokens(std::string_view s) {
  // (size + 3) / 4 rounds up, so five bytes give 2 and none give 0. A UTF-8 character takes at
  // most four bytes, so the character count is the one that decides: "abcde" gives max(2, 5) = 5.
  const auto by_bytes = static_cast<int64_t>((s.size() + 3) / 4);
  return std::max(by_bytes, static_cast<int64_t>(base::RuneCount(s)));
}

void appendTranscriptEntries(const provider::Message& m, std::vector<TranscriptEntry>& out) {
  if (m.Role == provider::RoleUser) {
    std::string_view text = base::TrimUnicodeSpace(m.Content);
    if (!text.empty()) out.push_back({"user", std::string(text)});
  } else if (m.Role == provider::RoleAssistant) {
    // Text takes the place of the calls: a message with content returns here, and its tool calls
    // become entries only when Content is empty.
    if (!m.Content.empty() || m.ToolCalls.empty()) {
      std::string_view text = base::TrimUnicodeSpace(m.Content);
      if (!text.empty()) out.push_back({"assistant", std::string(text)});
      return;
    }
    for (const provider::ToolCall& call : m.ToolCalls) {
      out.push_back({"tool", fmt::format("tool {} call: {}", call.Name,
                                         firstRunesStr(call.Arguments, kToolCallArgChars))});
    }
  } else if (m.Role == provider::RoleTool) {
    std::string_view text = base::TrimUnicodeSpace(m.Content);
    if (!text.empty()) out.push_back({"tool", fmt::format("tool {} result: {}", m.Name, text)});
  }
}

std::vector<TranscriptEntry> ExtractTranscript(std::span<const provider::Message> msgs) {
  std::vector<TranscriptEntry> out;
  for (const provider::Message& m : msgs) appendTranscriptEntries(m, out);
  return out;
}

std::pair<std::string, bool> truncateText(std::string_view text, int64_t limit) {
  // Either test lets the text through whole, so 4000 ASCII characters under a limit of 1000 stay
  // uncut though they estimate at 4000 tokens.
  if (text.empty() || estimateTokens(text) <= limit ||
      static_cast<int64_t>(text.size()) <= 4 * limit) {
    return {std::string(text), false};
  }
  const int64_t budget = 4 * limit - static_cast<int64_t>(kTruncatedMarker.size());
  if (budget <= 0) return {std::string(kTruncatedMarker), true};
  // For a limit of 1000 the budget is 4000 - 11 = 3989: the head gets 3989 / 8 = 498 characters
  // and the tail 1995 / 4 = 498. With the marker that is 1007 characters, slightly over the limit.
  const auto head_chars = static_cast<size_t>(budget / 8);
  const auto tail_chars = static_cast<size_t>((budget - budget / 2) / 4);
  std::string_view head = base::FirstRunes(text, head_chars);
  std::string_view rest = text.substr(head.size());
  std::string out(head);
  out += kTruncatedMarker;
  out += transcriptLastRunes(rest, tail_chars);
  return {std::move(out), true};
}

std::pair<std::vector<rendered>, std::string> renderTranscript(
    std::span<const TranscriptEntry> entries) {
  if (entries.empty()) {
    return {{rendered{.text = std::string(kNoRetainedEntries), .index = 0, .toks = 0}}, ""};
  }
  // The selection needs every line's token estimate, but only the kept lines' text: in a long
  // conversation most lines are left out, so a line is sized without being built (its prefix is
  // ASCII, so bytes and characters add up) and built only when kept.
  std::vector<int64_t> toks(entries.size(), -1);
  auto limitOf = [&](size_t i) {
    return entries[i].Kind == "tool" ? kTranscriptToolLineTokens : kTranscriptMessageLineTokens;
  };
  auto prefixOf = [&](size_t i) { return fmt::format("[{}] {}: ", i + 1, entries[i].Kind); };
  auto lineToks = [&](size_t i) {
    // -1 marks a line not sized yet, so each estimate is worked out once however often the passes
    // below ask.
    if (toks[i] < 0) {
      const std::string_view text = entries[i].Text;
      const size_t prefix = prefixOf(i).size();
      const int64_t limit = limitOf(i);
      size_t bytes = text.size();
      size_t chars = base::RuneCount(text);
      const int64_t estimate =
          std::max(static_cast<int64_t>((bytes + 3) / 4), static_cast<int64_t>(chars));
      // The negation of truncateText's own test for leaving a text whole; if the two differed,
      // toks would not match the line built at the end.
      if (!(estimate <= limit || static_cast<int64_t>(bytes) <= 4 * limit)) {
        const std::string cut = truncateText(text, limit).first;
        bytes = cut.size();
        chars = base::RuneCount(cut);
      }
      toks[i] = std::max(static_cast<int64_t>((prefix + bytes + 3) / 4),
                         static_cast<int64_t>(prefix + chars));
    }
    return toks[i];
  };

  // A bound below every line's estimate, from sizes alone: a line has at least its prefix and,
  // cut or not, at least the smaller of its text's bytes and the bytes a cut text keeps (one a
  // character). A line above its budget by this bound is skipped without being sized.
  auto lowerToks = [&](size_t i) {
    const int64_t limit = limitOf(i);
    const int64_t b = 4 * limit - static_cast<int64_t>(kTruncatedMarker.size());
    const int64_t cut =
        b <= 0 ? static_cast<int64_t>(kTruncatedMarker.size())
               : b / 8 + static_cast<int64_t>(kTruncatedMarker.size()) + (b - b / 2) / 4;
    // The 5 stands for the prefix's brackets, colon and two spaces; the number's digits are left
    // out, which keeps this a lower bound. A long tool text gives 1007 + 4 + 5 = 1016 bytes, so
    // 254.
    const int64_t bytes = std::min(static_cast<int64_t>(entries[i].Text.size()), cut) +
                          static_cast<int64_t>(entries[i].Kind.size()) + 5;
    return (bytes + 3) / 4;
  };

  std::vector<bool> kept(entries.size(), false);
  int64_t message_budget = kTranscriptMessageBudget;
  int64_t tool_budget = kTranscriptToolBudget;
  std::vector<size_t> users;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].Kind == "user") users.push_back(i);
  }
  auto keepIfFits = [&](size_t i, int64_t& budget) {
    // lineToks fills toks[i], so it has to run before the subtraction. A line that fails leaves
    // the budget and kept as they were.
    if (lowerToks(i) > budget || lineToks(i) > budget) return false;
    budget -= toks[i];
    kept[i] = true;
    return true;
  };
  if (!users.empty()) {
    // The user's first request is always kept, whatever its size.
    kept[users.front()] = true;
    // Charged without a fit check. The longest text left whole here, 8000 characters, still leaves
    // nearly 2000 tokens for other messages.
    message_budget -= lineToks(users.front());
    if (users.size() > 1) keepIfFits(users.back(), message_budget);
    // Newest to oldest. A message that does not fit is passed over without ending the loop, so a
    // shorter, older one may still get in.
    for (size_t k = users.size(); k-- > 0;) {
      if (!kept[users[k]]) keepIfFits(users[k], message_budget);
    }
  }
  size_t non_user = 0;
  for (size_t i = entries.size(); i-- > 0 && non_user < kTranscriptMaxNonUserLines;) {
    if (kept[i] || entries[i].Kind == "user") continue;
    // Assistant lines share what the user lines left, tool lines have their own budget, and only a
    // kept line counts towards the 40.
    if (keepIfFits(i, entries[i].Kind == "tool" ? tool_budget : message_budget)) ++non_user;
  }

  std::vector<rendered> out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!kept[i]) continue;
    // Every kept line has been sized by now, so toks[i] is never -1 here.
    out.push_back({prefixOf(i) + truncateText(entries[i].Text, limitOf(i)).first, i, toks[i]});
  }
  std::string note = out.size() < entries.size() ? std::string(kTranscriptOmittedNote) : "";
  return {std::move(out), std::move(note)};
}

std::string FormatTranscript(std::span<const TranscriptEntry> entries) {
  auto [lines, note] = renderTranscript(entries);
  std::string out = ">>> TRANSCRIPT START\n";
  for (const rendered& line : lines) {
    out += line.text;
    out += '\n';
  }
  out += ">>> TRANSCRIPT END\n";
  if (!note.empty()) {
    out += '\n';
    out += note;
    out += '\n';
  }
  return out;
}

std::string formatDelta(std::span<const TranscriptEntry> entries, size_t start) {
  if (entries.empty()) return "";
  std::string out = ">>> TRANSCRIPT DELTA START\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    // With start = 3 the first entry is numbered 4.
    out += fmt::format("[{}] {}: {}\n", start + i + 1, entries[i].Kind,
                       firstRunesStr(entries[i].Text, kDeltaEntryChars));
  }
  out += ">>> TRANSCRIPT DELTA END\n";
  return out;
}

}  // namespace kestovan::guardian
