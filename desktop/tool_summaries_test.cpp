#include "desktop/tool_summaries.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "desktop/history_types.h"

namespace kestovan::desktop {
namespace {

struct subjectCase {
  const char* name;
  const char* args;
  std::string want;
};

TEST(ToolSummaries, SubjectPerTool) {
  const subjectCase cases[] = {
      {"grep", R"({"pattern":"TODO","path":"src"})", "TODO"},
      {"glob", R"({"path":"src"})", "src"},
      {"bash", R"({"command":"make   -j4\n test"})", "make -j4 test"},
      {"task", R"({"prompt":"look around"})", "look around"},
      {"remember", R"({"name":"","description":"the style"})", "the style"},
      {"move_file", R"({"source_path":"a.txt","destination_path":"b.txt"})", "a.txt -> b.txt"},
      {"move_file", R"({"destination_path":"b.txt"})", "b.txt"},
      {"run_skill", R"({"name":"deploy"})", "deploy"},
      {"web_fetch", R"({"url":"http://127.0.0.1/x"})", "http://127.0.0.1/x"},
      {"todo_write", R"({"path":"ignored"})", ""},
      {"exit_plan_mode", R"({"path":"ignored"})", ""},
      {"read_file", R"({"file_path":"main.cpp"})", "main.cpp"},
      {"edit_file", R"({"path":7,"file_path":"x.h"})", "x.h"},  // a number counts as empty
      {"read_file", R"(["main.cpp"])", ""},                     // not an object
      {"read_file", "not json", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyToolSubject(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

TEST(ToolSummaries, LongSubjectIsClippedOnACharacterBoundary) {
  const std::string e = "\xc3\xa9";  // a two-byte character
  auto subjectOf = [](const std::string& path) {
    return historyToolSubject("read_file", R"({"path":")" + path + R"("})");
  };
  // The cut at byte 237 falls between two characters / inside one and moves back.
  EXPECT_EQ(subjectOf(std::string(235, 'a') + e + e + e), std::string(235, 'a') + e + "...");
  EXPECT_EQ(subjectOf(std::string(236, 'a') + e + e + e), std::string(236, 'a') + "...");
  EXPECT_EQ(subjectOf(std::string(240, 'a')), std::string(240, 'a'));
}

struct summaryCase {
  const char* name;
  const char* args;
  const char* result;
  std::string want;
};

TEST(ToolSummaries, SummaryPerTool) {
  const summaryCase cases[] = {
      {"edit_file", R"({"old_string":"a\nb\nc","new_string":"1\n2\n3\n4\n5\n"})", "",
       "3 -> 5 lines"},
      {"edit_file", R"({"old_string":"a","new_string":"b"})", "error: not found", ""},
      {"edit_file", R"({})", "ok", ""},
      {"multi_edit", R"({"edits":[{},{}]})", "", "2 edits"},
      {"multi_edit", R"({"edits":[]})", "done", ""},
      {"write_file", R"({"content":"x\ny"})", "", "2 lines"},
      {"bash", R"({"command":"true"})", "  \n ", "no output"},
      {"bash", R"({"command":"true"})", "", ""},
      {"bash", R"({"command":"ls"})", "a\nb\nc\n", "3 lines"},
      {"glob", "{}", "a.go\n\nb.go\n", "2 files"},
      {"grep", "{}", "a:1\nb:2\n   \nc:3", "3 matches"},
      {"read_file", "{}", "     1\u2192one\n     2\u2192two\n", "2 lines"},
      {"read_file", "{}", "plain\ntext", "2 lines"},
      {"read_file", "{}", "(empty file) nothing here", "empty file"},
      {"web_fetch", "{}", "Title   of page\nbody", "Title of page"},
      {"ls", "{}", "a\nb\n\n", "2 entries"},
      {"ls", "{}", "Error: no such folder", ""},
      {"ls", "{}", "[error] denied", ""},
      {"bash", "{}", "blocked: by policy", ""},
      {"something_else", "{}", "output", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(historyToolSummary(c.name, c.args, c.result), c.want)
        << c.name << " " << c.args << " " << c.result;
  }
}

TEST(ToolSummaries, ClipsAndCounts) {
  EXPECT_EQ(clipSingleLine("  a \t b\n\nc  ", 20), "a b c");
  EXPECT_EQ(clipSingleLine("abcdefgh", 6), "abc...");
  EXPECT_EQ(clipSingleLine("abcdefgh", 3), "abc");
  EXPECT_EQ(clipSingleLine("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");  // no cut inside a character
  EXPECT_EQ(clipSingleLine("abc", 0), "");

  EXPECT_EQ(historyLineCount(""), 0);
  EXPECT_EQ(historyLineCount("\n"), 0);
  EXPECT_EQ(historyLineCount("a"), 1);
  EXPECT_EQ(historyLineCount("a\n"), 1);
  EXPECT_EQ(historyLineCount("a\n\n"), 2);
  EXPECT_EQ(historyNonEmptyLineCount(" \n\t\nx\n"), 1);

  EXPECT_TRUE(historyToolResultFailed("  error: x"));
  EXPECT_TRUE(historyToolResultFailed("Error: x"));
  EXPECT_TRUE(historyToolResultFailed("blocked: x"));
  EXPECT_TRUE(historyToolResultFailed("[error] x"));
  EXPECT_FALSE(historyToolResultFailed("ERROR: x"));
  EXPECT_FALSE(historyToolResultFailed("no error: x"));
}

TEST(ToolSummaries, PreviewClipKeepsTheFirst2000Bytes) {
  EXPECT_EQ(clipHistoryToolPreview(std::string(2000, 'x')), std::string(2000, 'x'));
  std::string text = "error: " + std::string(1992, 'y') + "\xe2\x86\x92" + std::string(3000, 'z');
  std::string clipped = clipHistoryToolPreview(text);
  // The three-byte character straddles byte 2000: the cut moves back before it.
  EXPECT_EQ(clipped, "error: " + std::string(1992, 'y') + "\n...");
  std::string spaced = std::string(1990, 'a') + std::string(20, ' ') + "tail";
  EXPECT_EQ(clipHistoryToolPreview(spaced), std::string(1990, 'a') + "\n...");
}

TEST(HistoryTypes, JsonFormOmitsEmptyMembersAndRoundTrips) {
  HistoryMessage bare{.Role = "assistant"};
  EXPECT_EQ(base::CompactJson(ToJson(bare)), R"({"role":"assistant","content":""})");

  HistoryMessage m{
      .Role = "assistant",
      .Content = "done",
      .CheckpointTurn = 0,
      .CreatedAt = 1700000000000,
      .Reasoning = "why",
      .MemoryCitations = {{.ID = "m1", .Source = "project", .LineStart = 2}},
      .ToolCalls = {{.ID = "c1",
                     .Name = "edit_file",
                     .ResolvedReadOnly = false,
                     .Subject = "a.go",
                     .Summary = "1 -> 2 lines",
                     .Added = 2,
                     .Removed = 1}},
      .ToolResultArchived = true,
  };
  EXPECT_EQ(base::CompactJson(ToJson(m)),
            R"({"role":"assistant","content":"done","checkpointTurn":0,)"
            R"("createdAt":1700000000000,"reasoning":"why",)"
            R"("memoryCitations":[{"id":"m1","source":"project","lineStart":2}],)"
            R"("toolCalls":[{"id":"c1","name":"edit_file","arguments":"",)"
            R"("resolvedReadOnly":false,"subject":"a.go","summary":"1 -\u003e 2 lines",)"
            R"("added":2,"removed":1}],"toolResultArchived":true})");
  for (const auto& parse : {base::ParseJson, base::ParseJsonKeepNumbers}) {
    auto back = HistoryMessageFromJson(*parse(base::CompactJson(ToJson(m))));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }

  auto notice = HistoryMessageFromJson(
      *base::ParseJson(R"({"role":"notice","content":"x","code":"c","level":"warn","extra":[1]})"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Level, "warn");
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"({"role":3})")));
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"({"toolCalls":[{"added":"2"}]})")));
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"([])")));
}

}  // namespace
}  // namespace kestovan::desktop
