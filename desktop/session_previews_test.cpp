/*
 * Checks that event-record texts become the right history messages and that raw time values become
 * Unix milliseconds. The message tests write each text to a real file and read it back through
 * previewEventSessionMessages, so they cover file access as well as decoding. The time tests use
 * no files and hand parsed JSON straight to the two time functions. Three of the four tests are
 * tables run by one loop, which prints a label or the raw input when a row fails, so a new case is
 * usually just a new row.
 */
#include "desktop/session_previews.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "desktop/history_types.h"
#include "fileutil/atomic.h"
#include "provider/types.h"
#include "testsupport/temp_dir.h"

namespace kestovan::desktop {
namespace {

constexpr int64_t kInstant = 1'700'000'000'000;  // 2023-11-14T22:13:20Z

// gtest builds a new fixture object for each test, so each has its own tmp_. Within one test
// preview reuses a single file name, and a later text takes the place of the earlier one.
class SessionPreviewTest : public ::testing::Test {
 protected:
  // The preview of a file holding text.
  previewEventSession preview(const std::string& text) {
    const std::string path = tmp_ / "s.jsonl";
    // The write returns an error value that is false on success, hence EXPECT_FALSE. An ASSERT
    // macro could not stand here, because it returns without a value and this helper returns one.
    EXPECT_FALSE(fileutil::AtomicWriteFile(base::Background(), path, text, 0600));
    auto got = previewEventSessionMessages(path);
    // The streamed message is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(got) << got.error().Message();
    // A failed read yields an empty, unrecognised preview, so the caller can go on with its own
    // checks without dereferencing a result that holds no value.
    return got ? *got : previewEventSession{};
  }

  testsupport::TempDir tmp_;
};

// Twelve records give eleven messages, since "turn.started" shows nothing. The user record has
// both "time" and "createdAt", and "time" wins. The output "a\nb\n" of call c1 becomes the summary
// "2 lines" on the assistant's card, while its tool message keeps only the archived mark; the text
// starting with "error:" stays whole. A nested "compaction" object replaces the members beside it:
// the result has 12 messages and no archive, not 3 and "top".
TEST_F(SessionPreviewTest, RecordsBecomeHistoryMessages) {
  const std::string text =
      R"({"kind":"user.message","text":"fix the build","time":1700000000,)"
      R"("createdAt":"2030-01-01T00:00:00Z"})"
      "\n"
      // The nested function form, reasoning from its second member, a summary from arguments.
      R"({"type":" model.final ","content":"On it.","reasoningContent":"think",)"
      R"("memoryCitations":[{"id":"m1","source":"project"}],"toolCalls":[)"
      R"({"id":"c1","function":{"name":"bash","arguments":"{\"command\":\"make\"}"}},)"
      R"({"id":"c2","name":"edit_file","arguments":"{\"path\":\"a.c\",\"new_string\":\"x\"}"}]})"
      "\n"
      // No name: the call's. The late result gives the bash card its summary.
      R"({"kind":"tool.result","callId":"c1","output":"a\nb\n"})"
      "\n"
      R"({"KIND":"tool.result","ToolCallId":"c2","Name":"edit","content":"error: no match"})"
      "\n"
      R"({"kind":"phase","content":"Planning"})"
      "\n"
      R"({"kind":"notice","level":"warn","text":"careful","content":"ignored","detail":"d",)"
      R"("code":"x"})"
      "\n"
      R"({"kind":"notice","level":"WARN","content":"loud"})"
      "\n"
      R"({"kind":"notice","content":"plain"})"
      "\n"
      R"({"kind":"compaction_started","trigger":"auto"})"
      "\n"
      R"({"kind":"compaction_done","compaction":{"trigger":"manual","messages":12,)"
      R"("summary":"s"},"trigger":"auto","messages":3,"archive":"top"})"
      "\n"
      R"({"kind":"compaction_done","trigger":"auto","messages":3,"archive":"a.jsonl"})"
      "\n"
      R"({"kind":"turn.started","text":"not shown"})"
      "\n";
  previewEventSession got = preview(text);
  EXPECT_TRUE(got.recognised);
  // In file order. Members not named here keep their defaults, as the empty Content of the first
  // tool message does. The level "WARN" is expected as "info", so only the lower-case spelling
  // counts as a warning.
  const std::vector<HistoryMessage> want = {
      {.Role = "user", .Content = "fix the build", .CreatedAt = kInstant},
      {.Role = "assistant",
       .Content = "On it.",
       .Reasoning = "think",
       .MemoryCitations = {{.ID = "m1", .Source = "project"}},
       .ToolCalls = {{.ID = "c1",
                      .Name = "bash",
                      .Subject = "make",
                      .Summary = "2 lines",
                      .ArgumentsArchived = true},
                     {.ID = "c2",
                      .Name = "edit_file",
                      .Subject = "a.c",
                      .Summary = "0 -> 1 lines",
                      .ArgumentsArchived = true}}},
      {.Role = "tool", .ToolCallID = "c1", .ToolName = "bash", .ToolResultArchived = true},
      {.Role = "tool",
       .Content = "error: no match",
       .ToolCallID = "c2",
       .ToolName = "edit",
       .ToolResultError = "error: no match"},
      {.Role = "phase", .Content = "Planning"},
      {.Role = "notice", .Content = "careful", .Detail = "d", .Code = "x", .Level = "warn"},
      {.Role = "notice", .Content = "loud", .Level = "info"},
      {.Role = "notice", .Content = "plain", .Level = "info"},
      {.Role = "compaction", .Pending = true, .Trigger = "auto"},
      {.Role = "compaction", .Trigger = "manual", .Messages = 12, .Summary = "s"},
      {.Role = "compaction", .Trigger = "auto", .Messages = 3, .Archive = "a.jsonl"},
  };
  // Must stop the test on a mismatch: the loop below runs to the size of want and would index past
  // the end of a shorter got.messages.
  ASSERT_EQ(got.messages.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got.messages[i], want[i]) << i << ": " << base::CompactJson(ToJson(got.messages[i]));
  }
}

// Recognition and contents are checked apart, because a file can be recognised and still show
// nothing, as with an unknown kind. Damage ends the reading but keeps what came before it: the
// malformed tail leaves "one" and "two", and the number 5 as text hides the valid "three" after
// it. When the very first value fails, as with the count 1.5, even its "kind" does not count.
TEST_F(SessionPreviewTest, RecognitionAndDamagedFiles) {
  const struct {
    const char* name;
    std::string text;
    bool recognised;
    std::vector<std::string> contents;  // of the messages
  } cases[] = {
      {"provider messages",
       "{\"role\":\"user\",\"content\":\"hi\"}\n{\"role\":\"assistant\"}\n",
       false,
       {}},
      {"empty file", "", false, {}},
      {"unknown kind", "{\"kind\":\"session.started\"}\n", true, {}},
      {"empty user text", "{\"kind\":\"user.message\",\"text\":\"\"}\n", true, {}},
      {"white space is text", "{\"kind\":\"user.message\",\"text\":\" \"}", true, {" "}},
      {"malformed tail",
       "{\"kind\":\"user.message\",\"text\":\"one\"}\n{\"kind\":\"user.message\",\"text\":\"two\"}"
       "\n"
       "{\"kind\":\"user.mess",
       true,
       {"one", "two"}},
      {"malformed first line",
       "{\"kind\":\"user.message\",\"text\":\"one\"\n{\"kind\":\"user.message\",\"text\":\"two\"}"
       "\n",
       false,
       {}},
      {"wrong member type ends the reading",
       "{\"kind\":\"user.message\",\"text\":\"one\"}\n{\"kind\":\"user.message\",\"text\":5}\n"
       "{\"kind\":\"user.message\",\"text\":\"three\"}\n",
       true,
       {"one"}},
      {"a fraction is no count", "{\"kind\":\"compaction_done\",\"messages\":1.5}\n", false, {}},
      {"only provider messages before the damage",
       "{\"role\":\"user\",\"content\":\"hi\"}\n[1,2]\n{\"kind\":\"phase\",\"text\":\"p\"}\n",
       false,
       {}},
      {"records on one line",
       "{\"kind\":\"phase\",\"text\":\"a\"} {\"kind\":\"phase\",\"text\":\"b\"}",
       true,
       {"a", "b"}},
  };
  for (const auto& c : cases) {
    previewEventSession got = preview(c.text);
    EXPECT_EQ(got.recognised, c.recognised) << c.name;
    std::vector<std::string> contents;
    // Only the texts are compared here; the other members of a message are covered by the test
    // above.
    for (const auto& m : got.messages) contents.push_back(m.Content);
    EXPECT_EQ(contents, c.contents) << c.name;
  }

  // A missing file is an error, while a folder is a successful result that is not recognised. The
  // two must stay distinct for callers that report errors.
  EXPECT_FALSE(previewEventSessionMessages(tmp_ / "missing.jsonl"));
  auto folder = previewEventSessionMessages(tmp_.path());
  // Asserted, since the next line dereferences the result.
  ASSERT_TRUE(folder);
  EXPECT_FALSE(folder->recognised);
}

// The unit follows from the size of the number. 99999999999 is still seconds and is multiplied by
// 1000, while 100000000000, one more, is already milliseconds and stays as it is. Fractions
// survive: 1700000000.5 gives 500 ms more. The offset form 23:13:20.25+01:00 is 22:13:20.25 in
// UTC, so 250 ms more. 999999999.9 gives none, so it is not rounded up to the lower limit first.
TEST(SessionPreviewTimes, OneInstantInEveryUnitAndForm) {
  const struct {
    const char* raw;
    // No value means the input is not a time, which is different from a time of 0.
    std::optional<int64_t> want;
  } cases[] = {
      {"1700000000", kInstant},
      {"1700000000000", kInstant},
      {"1700000000000000", kInstant},
      {"1700000000000000000", kInstant},
      {R"("1700000000")", kInstant},
      {R"(" 1700000000000 ")", kInstant},
      {R"("1700000000000000")", kInstant},
      {R"("1700000000000000000")", kInstant},
      {"1700000000.5", kInstant + 500},
      {R"("1700000000.5")", kInstant + 500},
      {"1.7e12", kInstant},
      {"1.7e18", kInstant},
      {R"("2023-11-14T22:13:20Z")", kInstant},
      {R"("2023-11-14T23:13:20.25+01:00")", kInstant + 250},
      // Boundaries of the units: below 10^11 seconds, then milliseconds.
      {"99999999999", int64_t{99'999'999'999'000}},
      {"100000000000", int64_t{100'000'000'000}},
      {"999999999", std::nullopt},
      {"999999999.9", std::nullopt},
      {"-1700000000", std::nullopt},
      {R"("-1700000000")", std::nullopt},
      {R"("-1.7e12")", std::nullopt},
      {"0", std::nullopt},
      {"null", std::nullopt},
      {R"("")", std::nullopt},
      {R"("  ")", std::nullopt},
      {R"("yesterday")", std::nullopt},
      {R"("2023-11-14 22:13:20")", std::nullopt},
      {"true", std::nullopt},
      {"[1700000000]", std::nullopt},
      {R"({"s":1700000000})", std::nullopt},
      {"1e300", std::nullopt},
      {R"("inf")", std::nullopt},
  };
  for (const auto& c : cases) {
    auto raw = base::ParseJson(c.raw);
    ASSERT_TRUE(raw) << c.raw;
    EXPECT_EQ(parseJSONTimestampMillis(*raw), c.want) << c.raw;
  }
}

// The order of the names in the function decides, not the order in the record: the first two rows
// swap their members and give the same result. A member that is present but no time is passed
// over, so "soon" and null lead on to "created_at", and -5 in "updatedAt" leads on to
// "updated_at".
TEST(SessionPreviewTimes, RecordTimeIsTheFirstMemberThatIsATime) {
  const struct {
    const char* record;
    std::optional<int64_t> want;
  } cases[] = {
      {R"({"time":1700000000,"createdAt":"2030-01-01T00:00:00Z"})", kInstant},
      {R"({"createdAt":"2030-01-01T00:00:00Z","time":1700000000})", kInstant},
      {R"({"ts":"soon","timestamp":null,"created_at":1700000000000})", kInstant},
      {R"({"updated_at":1700000000,"updatedAt":-5})", kInstant},
      {R"({"TS":1700000000})", kInstant},
      {R"({"time":1700000000,"TIME":1800000000})", kInstant},  // the exact name wins
      {R"({"text":"no time"})", std::nullopt},
      {R"([1700000000])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = base::ParseJson(c.record);
    ASSERT_TRUE(record) << c.record;
    EXPECT_EQ(promptHistoryEventMillis(*record), c.want) << c.record;
  }
}

}  // namespace
}  // namespace kestovan::desktop
