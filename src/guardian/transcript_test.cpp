/*
 * Checks how messages become transcript lines, mostly against exact strings, so a change to a
 * prefix, marker or limit shows up here. The tests follow the path of the data: extraction,
 * cutting, the whole transcript with its budgets, then the delta. They share no state, only the
 * builders transcriptMsg and repeatText. Several inputs are sized right at a limit, so their
 * numbers depend on the constants of the header.
 */
#include "guardian/transcript.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"

namespace kestovan::guardian {
namespace {

provider::Message transcriptMsg(std::string role, std::string content,
                                std::vector<provider::ToolCall> calls = {}, std::string name = "") {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCalls = std::move(calls);
  m.Name = std::move(name);
  return m;
}

// Repeats multi-byte units, which the fill constructor of std::string cannot do.
std::string repeatText(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

TEST(GuardianTranscriptTest, ExtractTranscript) {
  // The text before the a's is 6 characters long, so the cut at 500 falls inside their run. All of
  // it is ASCII, so substr(0, 500) below equals the first 500 characters.
  const std::string long_args = "{\"x\":\"" + std::string(600, 'a') + "\"}";
  // Includes messages that give nothing: the system one and those with blank content. The one with
  // both text and a call gives just its text.
  std::vector<provider::Message> msgs = {
      transcriptMsg("system", "policy"),
      transcriptMsg("user", "  fix the build \n"),
      transcriptMsg("user", " \n "),
      transcriptMsg("assistant", "Looking.", {{.ID = "c0", .Name = "read_file"}}),
      transcriptMsg("assistant", "",
                    {{.ID = "c1", .Name = "read_file", .Arguments = R"({"path":"a.go"})"},
                     {.ID = "c2", .Name = "bash", .Arguments = long_args}}),
      transcriptMsg("tool", "  package main\n", {}, "read_file"),
      transcriptMsg("tool", "   ", {}, "bash"),
      transcriptMsg("assistant", "  "),
      transcriptMsg("assistant", " Done. "),
  };
  std::vector<TranscriptEntry> want = {
      {"user", "fix the build"},
      {"assistant", "Looking."},
      {"tool", R"(tool read_file call: {"path":"a.go"})"},
      {"tool", "tool bash call: " + long_args.substr(0, 500) + "…"},
      {"tool", "tool read_file result: package main"},
      {"assistant", "Done."},
  };
  EXPECT_EQ(ExtractTranscript(msgs), want);
}

// A text is cut only when it passes both limits, so 4000 letters stay whole at 1000. With a limit
// of 2 the budget is 8 - 11 = -3, which leaves the marker alone.
TEST(GuardianTranscriptTest, TruncateText) {
  const std::string han_1500 = repeatText("界", 1500);  // 4500 bytes, 1500 tokens
  struct Case {
    const char* name;
    std::string in;
    int64_t limit;
    std::string want;
    bool truncated;
  } cases[] = {
      {"empty", "", 10, "", false},
      {"within the estimate", std::string(1000, 'a'), 1000, std::string(1000, 'a'), false},
      {"at most four bytes a token", std::string(4000, 'a'), 1000, std::string(4000, 'a'), false},
      {"head and tail of 498 characters",
       std::string(498, 'h') + std::string(4000, 'm') + std::string(498, 't'), 1000,
       std::string(498, 'h') + "<truncated>" + std::string(498, 't'), true},
      {"characters, not bytes", han_1500, 1000,
       repeatText("界", 498) + "<truncated>" + repeatText("界", 498), true},
      {"998 characters at each end for 2000 tokens", std::string(9000, 'z'), 2000,
       std::string(998, 'z') + "<truncated>" + std::string(998, 'z'), true},
      {"no room but the marker", std::string(20, 'q'), 2, "<truncated>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, truncated] = truncateText(c.in, c.limit);
    EXPECT_EQ(text, c.want);
    EXPECT_EQ(truncated, c.truncated);
  }
  EXPECT_EQ(estimateTokens("abcde"), 5);
  EXPECT_EQ(estimateTokens("界界"), 2);
  // Each invalid byte counts as one character, so nine give 9 and not the byte estimate of 3.
  EXPECT_EQ(estimateTokens(std::string(9, '\xff')), 9);
}

TEST(GuardianTranscriptTest, WholeTranscriptFormat) {
  // The placeholder has no number, and no note follows it.
  EXPECT_EQ(FormatTranscript({}),
            ">>> TRANSCRIPT START\n<no retained transcript entries>\n>>> TRANSCRIPT END\n");
  std::vector<TranscriptEntry> entries = {{"user", "hi"}, {"assistant", "hello"}};
  EXPECT_EQ(FormatTranscript(entries),
            ">>> TRANSCRIPT START\n[1] user: hi\n[2] assistant: hello\n>>> TRANSCRIPT END\n");
}

TEST(GuardianTranscriptTest, KeepsFirstUserAndNewest40NonUserLines) {
  std::vector<TranscriptEntry> entries = {{"user", "task"}};
  for (int i = 1; i <= 60; ++i) entries.push_back({"assistant", "note " + std::to_string(i)});
  auto [lines, note] = renderTranscript(entries);
  // One request and 40 of the 60 notes. Note 21 is the oldest of the newest 40; it sits at index
  // 21 because the request holds index 0, so its label is 22.
  ASSERT_EQ(lines.size(), 41u);
  EXPECT_EQ(lines[0].text, "[1] user: task");
  EXPECT_EQ(lines[1].text, "[22] assistant: note 21");
  EXPECT_EQ(lines[1].index, 21u);
  EXPECT_EQ(lines.back().text, "[61] assistant: note 60");
  EXPECT_EQ(note, "Some conversation entries were omitted.");
  EXPECT_TRUE(FormatTranscript(entries).ends_with(
      ">>> TRANSCRIPT END\n\nSome conversation entries were omitted.\n"));
}

TEST(GuardianTranscriptTest, BudgetsOfUserAndToolLines) {
  const std::string big(3000, 'u');     // a user line of ~3000 tokens
  const std::string huge(20000, 'f');   // cut to 2000 tokens
  const std::string output(6000, 'o');  // a tool line cut to ~1000 tokens
  std::vector<TranscriptEntry> entries = {{"user", huge}};
  // At 3000 bytes these stay under 4 * 2000 and are not cut, so each costs 3010 tokens with its
  // prefix.
  for (int i = 0; i < 5; ++i) entries.push_back({"user", big});  // entries 2..6
  entries.push_back({"user", "last"});                           // entry 7
  for (int i = 0; i < 12; ++i) entries.push_back({"tool", output});
  auto [lines, note] = renderTranscript(entries);

  std::vector<size_t> kept;
  for (const rendered& r : lines) kept.push_back(r.index);
  // The first request (2000 tokens) is always kept, then the last user line; of the big ones
  // only the two newest fit the remaining ~8000; the tool budget takes the newest nine results.
  std::vector<size_t> want = {0, 4, 5, 6};
  // Each result costs 1007 + 11 = 1018 tokens: nine take 9162 of the 10000, and the 838 left
  // cannot hold another.
  for (size_t i = 10; i < 19; ++i) want.push_back(i);
  // The first request costs 2017 and "last" 14, so 7969 remain; two big lines take 6020, and a
  // third does not fit in 1949.
  EXPECT_EQ(kept, want);
  EXPECT_EQ(lines[0].text,
            "[1] user: " + std::string(998, 'f') + "<truncated>" + std::string(998, 'f'));
  EXPECT_EQ(lines[4].text,
            "[11] tool: " + std::string(498, 'o') + "<truncated>" + std::string(498, 'o'));
  EXPECT_EQ(note, "Some conversation entries were omitted.");

  // Each line is sized as its text estimates, whatever its characters.
  for (const rendered& r : lines) EXPECT_EQ(r.toks, estimateTokens(r.text)) << r.index;
  // Mixed widths: three-byte characters, invalid bytes ahead of two-byte ones, and plain ASCII.
  // The first two are cut, so this checks sizes that were computed apart from the final line.
  auto [mixed, mixed_note] =
      renderTranscript(std::vector<TranscriptEntry>{{"user", repeatText("界", 3000)},
                                                    {"tool", "\xff\xfe" + repeatText("é", 5000)},
                                                    {"assistant", "plain"}});
  ASSERT_EQ(mixed.size(), 3u);
  for (const rendered& r : mixed) EXPECT_EQ(r.toks, estimateTokens(r.text)) << r.index;

  // A first request larger than the whole budget is kept all the same.
  auto [alone, alone_note] =
      renderTranscript(std::vector<TranscriptEntry>{{"user", std::string(50000, 'x')}});
  ASSERT_EQ(alone.size(), 1u);
  // 50000 characters are cut to 2007, and the prefix makes 2017. A cut line still counts as kept,
  // so there is no note.
  EXPECT_GT(alone[0].toks, 2000);
  EXPECT_EQ(alone_note, "");
}

TEST(GuardianTranscriptTest, Delta) {
  EXPECT_EQ(formatDelta({}, 3), "");
  // 2001 characters are one more than a delta entry holds, and start = 3 makes the first number 4.
  std::vector<TranscriptEntry> entries = {{"tool", "tool bash result: ok"},
                                          {"assistant", repeatText("é", 2001)}};
  EXPECT_EQ(formatDelta(entries, 3),
            ">>> TRANSCRIPT DELTA START\n[4] tool: tool bash result: ok\n"
            "[5] assistant: " +
                repeatText("é", 2000) + "…\n>>> TRANSCRIPT DELTA END\n");
  EXPECT_EQ(firstRunesStr("abc", 3), "abc");
  EXPECT_EQ(firstRunesStr("abcd", 3), "abc…");
}

}  // namespace
}  // namespace kestovan::guardian
