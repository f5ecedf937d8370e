#include "desktop/tool_summaries.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "desktop/history_types.h"
#include "provider/types.h"

namespace kestovan::desktop {
namespace {

// One table row. args is handed over as raw text, so a row can also hold an array or text that is
// not JSON.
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
  // EXPECT lets the loop go on after a mismatch, so the tool and its arguments are printed to tell
  // which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(historyToolSubject(c.name, c.args), c.want) << c.name << " " << c.args;
  }
}

TEST(ToolSummaries, LongSubjectIsClippedOnACharacterBoundary) {
  const std::string e = "\xc3\xa9";  // a two-byte character
  // The path is pasted into the JSON unescaped, which works only while the test paths hold no
  // quotes, backslashes or control characters.
  auto subjectOf = [](const std::string& path) {
    return historyToolSubject("read_file", R"({"path":")" + path + R"("})");
  };
  // The cut at byte 237 falls between two characters / inside one and moves back.
  EXPECT_EQ(subjectOf(std::string(235, 'a') + e + e + e), std::string(235, 'a') + e + "...");
  EXPECT_EQ(subjectOf(std::string(236, 'a') + e + e + e), std::string(236, 'a') + "...");
  // Exactly 240 bytes still fit, so nothing is cut and no "..." is added.
  EXPECT_EQ(subjectOf(std::string(240, 'a')), std::string(240, 'a'));
}

// Both the arguments and the result are needed in a row, since edit and write summaries come from
// the arguments while the others come from the result.
struct summaryCase {
  const char* name;
  const char* args;
  const char* result;
  std::string want;
};

// An empty result is not a failure, so the edit tools still get their summary from the arguments.
// In the first row the new text ends in a line feed that does not count, which gives 5 lines and
// not 6. A failed result suppresses the summary even where the arguments would give one. For
// "bash" a blank but non-empty result reads "no output", while an empty one gives nothing.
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
  // Unicode white space too: no-break space, ideographic space, line separator.
  EXPECT_EQ(clipSingleLine("\u3000a\u00a0\u00a0b \u3000c\u2028", 20), "a b c");
  // Text made only of white space trims down to nothing, whatever the limit.
  EXPECT_EQ(clipSingleLine("\u00a0\u3000", 20), "");
  // With a limit of 6 three bytes go to "...", leaving "abc". With a limit of 3 there is no room
  // for the dots, so the next case is a plain cut.
  EXPECT_EQ(clipSingleLine("abcdefgh", 6), "abc...");
  EXPECT_EQ(clipSingleLine("abcdefgh", 3), "abc");
  // Four bytes against a limit of 3: byte 3 lies inside the second character, so the cut moves
  // back to 2.
  EXPECT_EQ(clipSingleLine("\xc3\xa9\xc3\xa9", 3), "\xc3\xa9");  // no cut inside a character
  EXPECT_EQ(clipSingleLine("abc", 0), "");

  EXPECT_EQ(historyLineCount(""), 0);
  // The one line feed is the ignored final one, which leaves an empty text and so no lines.
  EXPECT_EQ(historyLineCount("\n"), 0);
  EXPECT_EQ(historyLineCount("a"), 1);
  EXPECT_EQ(historyLineCount("a\n"), 1);
  // Only one final line feed is dropped. What remains is "a" and an empty second line, so the
  // count is 2.
  EXPECT_EQ(historyLineCount("a\n\n"), 2);
  EXPECT_EQ(historyNonEmptyLineCount(" \n\t\nx\n"), 1);

  // Leading white space is trimmed before the prefix is compared.
  EXPECT_TRUE(historyToolResultFailed("  error: x"));
  EXPECT_TRUE(historyToolResultFailed("Error: x"));
  EXPECT_TRUE(historyToolResultFailed("blocked: x"));
  EXPECT_TRUE(historyToolResultFailed("[error] x"));
  // The comparison is case-sensitive and looks only at the start of the text, so neither this nor
  // the next text counts as failed.
  EXPECT_FALSE(historyToolResultFailed("ERROR: x"));
  EXPECT_FALSE(historyToolResultFailed("no error: x"));
}

TEST(ToolSummaries, PreviewClipKeepsTheFirst2000Bytes) {
  EXPECT_EQ(clipHistoryToolPreview(std::string(2000, 'x')), std::string(2000, 'x'));
  // The prefix is 7 bytes, so with 1992 letters the arrow takes bytes 1999 to 2001, counted from
  // 0.
  std::string text = "error: " + std::string(1992, 'y') + "\xe2\x86\x92" + std::string(3000, 'z');
  std::string clipped = clipHistoryToolPreview(text);
  // The three-byte character straddles byte 2000: the cut moves back before it.
  EXPECT_EQ(clipped, "error: " + std::string(1992, 'y') + "\n...");
  // The cut at 2000 leaves 1990 letters and 10 spaces. The spaces are trimmed before the line feed
  // and the dots are added.
  std::string spaced = std::string(1990, 'a') + std::string(20, ' ') + "tail";
  EXPECT_EQ(clipHistoryToolPreview(spaced), std::string(1990, 'a') + "\n...");
}

TEST(ToolSummaries, CardsCarryArgumentsOnlyWhereTheyCannotBeFetched) {
  // The call's own Arguments stay empty here, so the expected subject and summary can come only
  // from the text passed apart.
  const provider::ToolCall edit{.ID = "c1",
                                .Name = "edit_file",
                                .Diff = "@@ -1 +1 @@",
                                .Added = 5,
                                .Removed = 3,
                                .ResolvedName = "edit_file_v2",
                                .CapabilityID = "builtin",
                                .ResolvedReadOnly = false};
  const std::string editArgs =
      R"({"path":"a.go","old_string":"a\nb\nc","new_string":"1\n2\n3\n4\n5"})";
  HistoryToolCall card = historyToolCall(editArgs, edit, {.Role = "tool", .Content = "ok"});
  // The whole card is compared, so an unexpected value in a member not listed here fails too.
  // Arguments stays empty and ArgumentsArchived marks that there was something to leave out.
  EXPECT_EQ(card, (HistoryToolCall{.ID = "c1",
                                   .Name = "edit_file",
                                   .ResolvedName = "edit_file_v2",
                                   .CapabilityID = "builtin",
                                   .ResolvedReadOnly = false,
                                   .Subject = "a.go",
                                   .Summary = "3 -> 5 lines",
                                   .Diff = "@@ -1 +1 @@",
                                   .Added = 5,
                                   .Removed = 3,
                                   .ArgumentsArchived = true}));
  // The same arguments gave "3 -> 5 lines" above; the failed result alone removes the summary.
  card = historyToolCall(editArgs, edit, {.Role = "tool", .Content = "error: no match"});
  EXPECT_EQ(card.Summary, "");

  const std::string todoArgs = R"({"todos":[{"content":"a","status":"pending"}]})";
  card = historyToolCall(todoArgs, {.ID = "t1", .Name = "todo_write"}, {});
  EXPECT_EQ(card.Arguments, todoArgs);
  EXPECT_FALSE(card.ArgumentsArchived);
  // Without an id nothing could fetch the arguments later.
  card = historyToolCall(R"({"command":"ls"})", {.Name = "bash"}, {});
  EXPECT_EQ(card.Arguments, R"({"command":"ls"})");
  EXPECT_EQ(card.Subject, "ls");
  EXPECT_FALSE(card.ArgumentsArchived);
  // With empty arguments nothing was left out, so the card must not claim that they are archived.
  card = historyToolCall("", {.ID = "c2", .Name = "bash"}, {});
  EXPECT_FALSE(card.ArgumentsArchived);
}

TEST(ToolSummaries, ToolResultMessages) {
  // 5000 bytes in all, well over the preview limit, and a failure by its prefix.
  const std::string longFailure = "error: " + std::string(4993, 'x');
  // With an id, a successful text is withheld and marked archived, while a failure is shown
  // trimmed and clipped. It counts as archived only if that changed the text: "error: boom" stays
  // as it is, but the padded form does not. Without an id the stored text is shown in full, even a
  // long failure.
  const struct {
    std::string stored;
    bool hasID;
    historyToolResultView want;
  } cases[] = {
      {"", true, {}},
      {"", false, {}},
      {"all good", true, {.archived = true}},
      {"all good", false, {.content = "all good"}},
      {"error: boom", true, {.content = "error: boom", .error = "error: boom"}},
      {"  error: boom\n",
       true,
       {.content = "error: boom", .archived = true, .error = "error: boom"}},
      {"  error: boom\n", false, {.content = "  error: boom\n", .error = "  error: boom\n"}},
      {longFailure,
       true,
       {.content = longFailure.substr(0, 2000) + "\n...",
        .archived = true,
        .error = longFailure.substr(0, 2000) + "\n..."}},
      {longFailure, false, {.content = longFailure, .error = longFailure}},
  };
  for (const auto& c : cases) {
    historyToolResultView got = historyToolResultContent(c.stored, c.hasID);
    // Only the first 20 bytes label a row, or the long failure would flood the output.
    EXPECT_EQ(got.content, c.want.content) << c.stored.substr(0, 20) << " " << c.hasID;
    EXPECT_EQ(got.archived, c.want.archived) << c.stored.substr(0, 20) << " " << c.hasID;
    EXPECT_EQ(got.error, c.want.error) << c.stored.substr(0, 20) << " " << c.hasID;
  }
}

// Builds an assistant message that holds the given calls in order.
provider::Message callsMessage(std::vector<provider::ToolCall> calls) {
  return {.Role = "assistant", .ToolCalls = std::move(calls)};
}
// Builds the answer to a call. The id ties it to that call, and the content decides whether the
// call counts as successful.
provider::Message resultMessage(std::string id, std::string content) {
  return {.Role = "tool", .Content = std::move(content), .ToolCallID = std::move(id)};
}

// The statuses of the "todos" of a todo_write's arguments, in order.
std::vector<std::string> todoStatuses(const std::string& args) {
  std::vector<std::string> out;
  auto j = base::ParseJson(args);
  if (!j || !j->contains("todos")) return out;
  for (const auto& item : (*j)["todos"]) out.push_back(item.value("status", ""));
  return out;
}

TEST(ToolSummaries, TodoListsFollowCompletedSteps) {
  // The three items start with the first in progress, so each completed step can be seen to move
  // that status on by one.
  const std::string three = R"({"todos":[{"content":"read the code","status":"in_progress"},)"
                            R"({"content":"write the fix","status":"pending"},)"
                            R"({"content":"run tests","status":"pending"}]})";
  const std::vector<provider::Message> msgs = {
      // Before any list: ignored.
      callsMessage({{.ID = "s0", .Name = "complete_step", .Arguments = R"({"step":"1"})"}}),
      resultMessage("s0", "ok"),
      callsMessage({{.ID = "t1", .Name = "todo_write", .Arguments = three}}),
      resultMessage("t1", "ok"),
      callsMessage(
          {{.ID = "s1", .Name = "complete_step", .Arguments = R"({"step":"read the code"})"},
           {.ID = "s2", .Name = "complete_step", .Arguments = R"({"step_index":2})"}}),
      resultMessage("s1", "step completed"),
      resultMessage("s2", "error: not ready"),  // failed: does not advance
      callsMessage(
          {{.ID = "s3", .Name = "complete_step", .Arguments = R"({"step":"write the fix"})"}}),
      resultMessage("s3", "ok"),
      // A later list starts afresh; a todo_write without a successful result changes nothing.
      callsMessage({{.ID = "t2", .Name = "todo_write", .Arguments = three}}),
      resultMessage("t2", "ok"),
      callsMessage({{.ID = "t3", .Name = "todo_write", .Arguments = three}}),
      resultMessage("t3", "blocked: denied"),
      callsMessage({{.ID = "t4", .Name = "todo_write", .Arguments = R"({"todos":[]})"}}),
      resultMessage("t4", "ok"),
  };
  // Success is judged for each result whatever the tool, so "s0" and the empty list "t4" are in
  // the set, while the failed "s2" and "t3" are not.
  EXPECT_EQ(successfulHistoryToolCallIDs(msgs),
            (std::set<std::string>{"s0", "t1", "s1", "s3", "t2", "t4"}));
  const std::map<std::string, std::string> args = historyTodoArgsWithCompleteSteps(msgs);
  // Only "t1" and "t2" have an entry: "t3" failed and "t4" holds no items. ASSERT stops the test
  // here, as at() below would throw for a missing id.
  ASSERT_EQ(args.size(), 2u);
  // "s1" completes the first item and puts the second in progress; "s3" completes the second and
  // puts the third in progress. Had the failed "s2" counted, the order would differ.
  EXPECT_EQ(todoStatuses(args.at("t1")),
            (std::vector<std::string>{"completed", "completed", "in_progress"}));
  // No step follows "t2", so its list keeps the statuses it was written with, untouched by the
  // steps done under "t1".
  EXPECT_EQ(todoStatuses(args.at("t2")),
            (std::vector<std::string>{"in_progress", "pending", "pending"}));
  EXPECT_EQ(todoArgsJSON({{.Content = "a", .Status = "pending", .Level = 1}}),
            R"({"todos":[{"content":"a","status":"pending","level":1}]})");
}

TEST(ToolSummaries, LateResultFillsTheNewestCallWithoutASummary) {
  // "c1" occurs in both messages, and in the second one it comes after another call, so the search
  // has to match the id and start from the last message.
  std::vector<HistoryMessage> msgs = {
      {.Role = "assistant", .ToolCalls = {{.ID = "c1", .Name = "bash"}}},
      {.Role = "assistant",
       .ToolCalls = {{.ID = "c2", .Name = "grep"}, {.ID = "c1", .Name = "bash"}}},
  };
  updateHistoryToolCallSummary(msgs, "c1", "a\nb\n");
  EXPECT_EQ(msgs[1].ToolCalls[1].Summary, "2 lines");
  EXPECT_EQ(msgs[0].ToolCalls[0].Summary, "");
  // A blank "bash" result would read "no output", but a summary that is already there is not
  // replaced.
  updateHistoryToolCallSummary(msgs, "c1", "  ");
  EXPECT_EQ(msgs[1].ToolCalls[1].Summary, "2 lines");  // kept
  // An empty or unknown id must leave the calls alone and not fall back to some other one.
  updateHistoryToolCallSummary(msgs, "", "x");
  updateHistoryToolCallSummary(msgs, "missing", "x");
  EXPECT_EQ(msgs[1].ToolCalls[0].Summary, "");
}

TEST(HistoryTypes, JsonFormOmitsEmptyMembersAndRoundTrips) {
  // role and content are written even when empty; the other members are left out when unset.
  HistoryMessage bare{.Role = "assistant"};
  EXPECT_EQ(base::CompactJson(ToJson(bare)), R"({"role":"assistant","content":""})");

  // CheckpointTurn 0 and ResolvedReadOnly false are set on purpose: a value that was set must be
  // written even if it is zero or false.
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
  // The message must read back the same from either parser, including the large createdAt number.
  for (const auto& parse : {base::ParseJson, base::ParseJsonKeepNumbers}) {
    auto back = HistoryMessageFromJson(*parse(base::CompactJson(ToJson(m))));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, m);
  }

  // The unknown member "extra" is ignored and does not fail the message.
  auto notice = HistoryMessageFromJson(
      *base::ParseJson(R"({"role":"notice","content":"x","code":"c","level":"warn","extra":[1]})"));
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->Level, "warn");
  // A member of the wrong type fails the whole message, even one nested in a call, and so does a
  // value that is not an object.
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"({"role":3})")));
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"({"toolCalls":[{"added":"2"}]})")));
  EXPECT_FALSE(HistoryMessageFromJson(*base::ParseJson(R"([])")));
}

}  // namespace
}  // namespace kestovan::desktop
