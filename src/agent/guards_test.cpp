// The loop guards: shell write detection and write-like signatures (tables), the storm breaker's
// counters over batch sequences, and whole turns against the scripted model with real tools on a
// temporary workspace: a failing call repeated, a write repeated, a range deletion after a write,
// the connect tool of a server that has connected.
#include "agent/guards.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent/agent_testing.h"
#include "base/json.h"
#include "testsupport/temp_dir.h"
#include "tool/builtin/workspace.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testvendor::ChatText;
using testvendor::ChatToolCalls;

// Each row goes through isShellFileWriteCommand, so it covers the substring tests as well as the
// redirect check.
TEST(ShellWriteDetectionTest, Commands) {
  struct shellWriteCase {
    std::string_view command;
    bool writes;
  };
  // The negative rows matter as much as the positive ones: a > inside quotes or a here-document
  // body is text, >&2 only duplicates a descriptor, and null sinks match in any of the listed
  // spellings. The python row that merely reads contains open( but neither .write( nor a writing
  // mode.
  const shellWriteCase cases[] = {
      {"echo hi > out.txt", true},
      {"echo hi >> out.txt", true},
      {"echo hi >| out.txt", true},
      {"make &> build.log", true},
      {"exec 3<> fifo", true},
      {"cd sub && echo x > 'a b.txt'", true},
      {"for f in *; do echo $f > list; done", true},
      {"echo $(date > stamp)", true},
      {"ls 2>/dev/null", false},
      {"ls > /dev/null 2>&1", false},
      {"ls > NUL", false},
      {"ls > Nul", false},
      {"ls > '$null'", false},
      {"ls > \"$null\"", false},
      {"ls >$NULL", false},
      {"ls 2>&1", false},
      {"ls >&2", false},
      {"cat < in.txt", false},
      {"cat <<EOF\nx > y\nEOF", false},
      {"grep -c '>' notes.md", false},
      {"python3 -c \"open('f.txt', 'w').write('x')\"", true},
      {"python3 -c \"f = open('log', mode='a')\"", true},
      {"python3 -c \"print(open('f.txt').read())\"", false},
      {"sed -i 's/a/b/' f.txt", true},
      {"perl -pi -e 's/a/b/' f.txt", true},
      {"pwsh -c Set-Content x.txt hi", true},
      // The parser rejects these: the character scan decides.
      {"echo ( 2> err.txt", false},
      {"echo ( > out.txt", true},
      {"echo ( '>' \">\"", false},
      {"echo x >>| out.txt", true},  // operators of other shells
      {"echo x &>>| out.txt", true},
      {"echo ( > /dev/null", true},
  };
  for (const auto& c : cases) {
    // The command is printed on failure because the rows carry no names.
    EXPECT_EQ(isShellFileWriteCommand(c.command), c.writes) << c.command;
  }
}

TEST(ShellWriteDetectionTest, NormalisedCommandsAndCanonicalArguments) {
  // A plain command is rebuilt from its static words: the quotes go, but the two blanks inside s/a
  // b/c/ survive as part of one word.
  EXPECT_EQ(normalizeShellCommand("  sed   -i 's/a  b/c/'   f.txt "), "sed -i s/a  b/c/ f.txt");
  // A redirection keeps quotes and operators; only spacing changes.
  EXPECT_EQ(normalizeShellCommand("echo  'a  b'\t>   out.txt"), "echo 'a b' > out.txt");
  // Keys are sorted at the nested level too, while the array keeps its order, since order carries
  // meaning there.
  EXPECT_EQ(canonicalToolArgs(R"( {"b": 1, "a": {"d": [1, 2], "c": "x"}} )"),
            R"({"a":{"c":"x","d":[1,2]},"b":1})");
  // Text that does not parse is kept, only without its outer blanks.
  EXPECT_EQ(canonicalToolArgs("  {not json "), "{not json");
}

TEST(ShellWriteDetectionTest, WriteLikeSignatures) {
  auto writer = std::make_shared<tool::testing::FakeTool>("write_file", false);
  auto bash = std::make_shared<tool::testing::FakeTool>("bash", false);
  // Has a file writer's name but is read-only, to show that the flag wins over the name.
  auto reader = std::make_shared<tool::testing::FakeTool>("write_file", true);
  // Passes the raw pointer of the shared tool, as the agent's guards do with t.get().
  const auto sig = [](const tool::ToolPtr& t, std::string_view name, std::string_view args) {
    return repeatSuccessSignature(
        t.get(), provider::ToolCall{.Name = std::string(name), .Arguments = std::string(args)});
  };
  const auto a = sig(writer, "write_file", R"({"path":"f","content":"x"})");
  ASSERT_TRUE(a);
  // Spells out the key: the tool name, one NUL byte, then the arguments with content sorted before
  // path.
  EXPECT_EQ(*a, std::string("write_file") + '\0' + R"({"content":"x","path":"f"})");
  // Other spacing and key order in the arguments must lead to the same key, or a reworded repeat
  // would escape the count.
  EXPECT_EQ(sig(writer, "write_file", R"({ "content":"x", "path":"f" })"), a);
  EXPECT_FALSE(sig(reader, "write_file", R"({"path":"f","content":"x"})"));
  // Not read-only, yet not one of the listed writers, so it has no signature.
  EXPECT_FALSE(sig(writer, "todo_write", R"({"todos":[]})"));

  // The redirect sends this command to the blank-splitting path, which collapses its spacing and
  // keeps the > operator.
  EXPECT_EQ(sig(bash, "bash", R"({"command":"echo  hi >  f"})"),
            std::string("bash") + '\0' + "echo hi > f");
  // The same command as a background run is left out of the count.
  EXPECT_FALSE(sig(bash, "bash", R"({"command":"echo hi > f","run_in_background":true})"));
  EXPECT_FALSE(sig(bash, "bash", R"({"command":"ls -la"})"));
  // A flag of the wrong type is not read as false; the call simply gets no signature.
  EXPECT_FALSE(sig(bash, "bash", R"({"command":"echo hi > f","run_in_background":"no"})"));
  // The arguments must be a JSON object; a bare command line is not accepted in its place.
  EXPECT_FALSE(sig(bash, "bash", "echo hi > f"));
}

// ---- Storm breaker -----------------------------------------------------------------------------

struct stormBatch {
  // Parallel vectors: outcomes[i] belongs to calls[i], as batchStormSignature expects.
  std::vector<provider::ToolCall> calls;
  std::vector<toolOutcome> outcomes;
};

// Gives every call of the batch the same error. The signature reads errMsg only; output is filled
// in to resemble a real failure.
stormBatch stormFailing(std::vector<std::string> names, std::string err, bool blocked = false) {
  stormBatch b;
  for (auto& n : names) {
    b.calls.push_back({.ID = n, .Name = n});
    toolOutcome o;
    o.output = "error: " + err;
    o.errMsg = err;
    o.blocked = blocked;
    b.outcomes.push_back(o);
  }
  return b;
}

stormBatch stormSucceeding(std::string name) {
  stormBatch b;
  b.calls.push_back({.ID = name, .Name = name});
  // errMsg stays empty, which is what marks the call as a success.
  b.outcomes.push_back(toolOutcome{.output = "ok"});
  return b;
}

// Feeds the batches in order; the verdict of each.
std::vector<stormVerdict> runStorm(const std::vector<stormBatch>& batches) {
  // Starts from zero counters, so every sequence stands for a fresh beginning.
  stormCounters c;
  std::vector<stormVerdict> out;
  for (const auto& b : batches) {
    out.push_back(evaluateStorm(c, b.calls, b.outcomes));
    // Hands the new counters to the next batch, the same step ApplyStormBreaker performs through
    // the agent's fields.
    c = out.back().next;
  }
  return out;
}

TEST(StormBreakerTest, CountsIdenticalFailingBatches) {
  const auto fail = stormFailing({"fetch"}, "timeout");
  // The counts run 1, 2, 3, 4, so index 1 is the last silent batch and index 2 the first with a
  // note.
  auto v = runStorm({fail, fail, fail, fail});
  EXPECT_TRUE(v[1].note.empty());
  EXPECT_EQ(v[2].note,
            "[loop guard] \"fetch\" has now failed 3 times in a row with the same host response. "
            "Re-sending it — even with the wording changed — will not help: the calls keep "
            "hitting the same outcome. Change approach: if an argument is being truncated, write "
            "less in one call and split the work into several smaller calls; otherwise fix the "
            "arguments, use a different tool, or explain the blocker in your final answer.");
  EXPECT_EQ(v[2].detail,
            "loop guard: fetch hit the same host response 3× — nudging the model to change "
            "approach");
  // A plain failure arms only through its note, as nothing here was blocked.
  EXPECT_TRUE(v[2].arm);
  // The nudge is repeated with the new count, not given once at the threshold.
  EXPECT_THAT(v[3].note, HasSubstr("failed 4 times"));

  // A success in between resets; another error line restarts at 1.
  v = runStorm({fail, fail, stormSucceeding("fetch"), fail, fail});
  // The counts are 1, 2, 0, 1, 2: four failures in all, but never three in a row.
  EXPECT_EQ(v[2].next.count, 0);
  EXPECT_TRUE(v[4].note.empty());
  // Same tool, but "refused" in place of "timeout" makes a different signature, so the counts are
  // 1, 2, 1.
  v = runStorm({fail, fail, stormFailing({"fetch"}, "refused")});
  EXPECT_EQ(v[2].next.count, 1);
  EXPECT_TRUE(v[2].note.empty());

  // A batch of two calls is named by its size.
  const auto pair = stormFailing({"a", "b"}, "bad");
  // Both calls form one signature, so three batches count as 3 and not as six calls.
  v = runStorm({pair, pair, pair});
  EXPECT_THAT(v[2].note, StartsWith("[loop guard] this batch of 2 tool calls has now failed 3"));
  EXPECT_THAT(v[2].detail, StartsWith("loop guard: a batch of 2 calls hit the same"));
}

TEST(StormBreakerTest, BlockedBatches) {
  // Different refusals each time: the blocked streak nudges at 3.
  auto v = runStorm({stormFailing({"a"}, "blocked by permission policy", true),
                     stormFailing({"b"}, "blocked by hook", true),
                     stormFailing({"c", "d"}, "blocked by permission policy", true)});
  // Each batch has a new signature, so count stays at 1 while the streak goes 1, 2, 3.
  EXPECT_TRUE(v[1].note.empty());
  EXPECT_THAT(v[2].note, StartsWith("[loop guard] every tool call in the last 3 turns has been "
                                    "blocked by the host"));
  EXPECT_THAT(v[2].note, EndsWith("or explain the blocker in your final answer."));
  EXPECT_EQ(v[2].detail,
            "loop guard: every tool call blocked 3 turns in a row — nudging the model to change "
            "approach");

  // The same refusal: the storm note wins, with the blocked wording.
  const auto same = stormFailing({"a"}, "blocked by permission policy", true);
  // Count and streak both reach 3 here, and evaluateStorm tests the signature count first.
  v = runStorm({same, same, same});
  EXPECT_THAT(v[2].note, HasSubstr("\"a\" has now been blocked or failed 3 times"));
  EXPECT_THAT(v[2].note, HasSubstr("Respect the permission, plan-mode, hook, or loop-guard"));

  // A loop-guard refusal arms without a nudge; other refusals do not.
  v = runStorm({stormFailing({"a"}, std::string(kLoopGuardErr), true)});
  EXPECT_TRUE(v[0].arm);
  // One batch is far below both thresholds, so the arming comes from the error text alone.
  EXPECT_TRUE(v[0].note.empty());
  v = runStorm({stormFailing({"a"}, "blocked by hook", true)});
  // Blocked as well, but by a hook, whose error line is not kLoopGuardErr.
  EXPECT_FALSE(v[0].arm);
}

// ---- Whole turns -------------------------------------------------------------------------------

class GuardTurnTest : public AgentFixture {
 protected:
  GuardTurnTest() {
    tool::builtin::RegisterBuiltins();
    tool::builtin::Workspace ws;
    // Roots the real file tools in the temporary directory.
    ws.WorkDir = dir.path();
    for (auto& t : ws.Tools({"write_file", "read_file", "delete_range"})) tools->Add(t);
  }
  std::string Path(std::string_view rel) const {
    return (std::filesystem::path(dir.path()) / rel).string();
  }
  // The tool messages of the session, in order.
  std::vector<std::string> ToolMessages() const {
    std::vector<std::string> out;
    for (const auto& m : sess->Snapshot()) {
      if (m.Role == "tool") out.push_back(m.Content);
    }
    return out;
  }
  // The error line of each tool result event, in order; an empty string stands for a success.
  std::vector<std::string> ResultErrs() const { return sink->ToolResults(&event::Tool::Err); }

  // Declared last, yet initialised before the constructor body runs, so the body may call
  // dir.path().
  testsupport::TempDir dir{"kestovan-guards-"};
};

TEST_F(GuardTurnTest, RepeatedFailingCallIsNudgedAfterItsEventsWentOut) {
  auto flaky = std::make_shared<tool::testing::FakeTool>("deploy", false);
  // Fails with the same error each time, which keeps the batch signature constant.
  flaky->OnRun([](const base::Context&, std::string_view) -> base::Result<std::string> {
    return base::Fail(base::NewError("registry unreachable"));
  });
  tools->Add(flaky);
  // The call ids d0 to d3 differ on purpose: ids are not part of the signature, so the four
  // batches still count as identical.
  for (int i = 0; i < 4; ++i) Enqueue(ChatToolCalls({{"d" + std::to_string(i), "deploy", "{}"}}));
  // A text answer without tool calls ends the turn.
  Enqueue(ChatText("cannot deploy: registry unreachable"));
  auto a = MakeAgent();
  // Run yields an error value, so false means the turn ended without one, although each deploy
  // call failed.
  ASSERT_FALSE(a->Run(base::Background(), "deploy it"));

  const auto msgs = ToolMessages();
  ASSERT_EQ(msgs.size(), 4u);
  // The second failure brings the count to 2, one short of a nudge.
  EXPECT_THAT(msgs[1], Not(HasSubstr("[loop guard]")));
  // The tool's own error stays in front; the note is appended after a blank line and does not
  // replace it.
  EXPECT_THAT(msgs[2], StartsWith("error: registry unreachable"));
  EXPECT_THAT(msgs[2], HasSubstr("\n\n[loop guard] \"deploy\" has now failed 3 times"));
  EXPECT_THAT(msgs[3], HasSubstr("failed 4 times"));
  // The events show the tool's own result only.
  for (const auto& e : sink->Of(event::Kind::ToolResult)) {
    EXPECT_THAT(e.Tool.Output, Not(HasSubstr("[loop guard]")));
  }
  std::vector<event::Event> nudges;
  for (const auto& e : sink->Of(event::Kind::Notice)) {
    if (e.Code == "loop_duved") nudges.push_back(e);
  }
  // One notice each for counts 3 and 4; the first two failures send none.
  ASSERT_EQ(nudges.size(), 2u);
  EXPECT_EQ(nudges[0].Text, kLoopDuvedNoticeText);
  EXPECT_EQ(nudges[0].Level, event::Level::Info);
  EXPECT_THAT(nudges[0].Detail, HasSubstr("deploy hit the same host response 3×"));
}

TEST_F(GuardTurnTest, ThirdIdenticalWriteInATurnIsRefused) {
  const std::string p = Path("notes.txt");
  const std::string args1 = base::CompactJson({{"path", p}, {"content", "v1\n"}});
  // Same content and path as args1, listed in the other order, to be counted as the same write.
  const std::string args2 = base::CompactJson({{"content", "v1\n"}, {"path", p}});
  // Two successes within one batch already bring the count to 2, so the single call of the next
  // batch is the third.
  Enqueue(ChatToolCalls({{"w1", "write_file", args1}, {"w2", "write_file", args2}}));
  Enqueue(ChatToolCalls({{"w3", "write_file", args2}}));
  Enqueue(ChatText("written"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "write the notes"));
  // The refusal appears as the error line of the third call, and the first two went through.
  EXPECT_THAT(ResultErrs(), ::testing::ElementsAre("", "", std::string(kLoopGuardErr)));
  EXPECT_EQ(ToolMessages()[2],
            "blocked: [loop guard] \"write_file\" has already succeeded 2 times with the same "
            "write-like arguments in this user turn. Re-running it is unlikely to help and may "
            "burn tokens or repeat file writes. Change approach: use edit_file or multi_edit for "
            "file changes, verify with a read/test command, or explain the blocker in your final "
            "answer.");

  // A new user turn starts counting afresh.
  Enqueue(ChatToolCalls({{"w4", "write_file", args1}}));
  Enqueue(ChatText("written again"));
  // The same agent runs again, so any counts left from the first turn would still be in its map.
  ASSERT_FALSE(a->Run(base::Background(), "write them again"));
  // Had the earlier count of 2 survived, this write would have been refused.
  EXPECT_EQ(ResultErrs().back(), "");
}

TEST_F(GuardTurnTest, RangeDeletionAfterAWriteNeedsAFreshRead) {
  const std::string p = Path("list.txt");
  const std::string write = base::CompactJson({{"path", p}, {"content", "a\nb\nc\nd\n"}});
  const std::string del = base::CompactJson(
      {{"path", p}, {"start_anchor", "b"}, {"end_anchor", "c"}, {"inclusive", true}});
  // Reads one line only, so it does not show where the anchors stand in the whole file.
  const std::string partial = base::CompactJson({{"path", p}, {"offset", 2}, {"limit", 1}});
  const std::string full = base::CompactJson({{"path", p}});
  // One call per batch fixes the result order: write 0, deletion 1, partial read 2, deletion 3,
  // full read 4, deletion 5.
  Enqueue(ChatToolCalls({{"w", "write_file", write}}));
  Enqueue(ChatToolCalls({{"d1", "delete_range", del}}));
  Enqueue(ChatToolCalls({{"r1", "read_file", partial}}));
  Enqueue(ChatToolCalls({{"d2", "delete_range", del}}));
  Enqueue(ChatToolCalls({{"r2", "read_file", full}}));
  Enqueue(ChatToolCalls({{"d3", "delete_range", del}}));
  Enqueue(ChatText("trimmed"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "trim the list"));

  const auto errs = ResultErrs();
  ASSERT_EQ(errs.size(), 6u);
  EXPECT_EQ(errs[1], "blocked: fresh read required");
  EXPECT_EQ(errs[3], "blocked: fresh read required");  // a partial read is no refresh
  // The full read came after the write, so the same arguments that were refused twice now pass.
  EXPECT_EQ(errs[5], "");
  EXPECT_EQ(ToolMessages()[1],
            "blocked: [fresh read required] \"delete_range\" targets " + p +
                ", which was already modified earlier this turn. Re-read the current file with "
                "read_file without offset/limit before another range deletion, or use multi_edit "
                "with exact replacements when possible. This prevents stale start/end anchors "
                "from selecting an unintended destructive span.");
  // Lines b to c are gone, both ends included, and a and d remain: the one permitted deletion
  // really changed the file.
  std::ifstream in(p);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "a\nd\n");
}

TEST_F(GuardTurnTest, ConnectToolOfAConnectedServer) {
  // Registers a real tool of docs but no connect tool for either server, so both calls name
  // something absent from the registry.
  tools->Add(std::make_shared<tool::testing::FakeMCPTool>("mcp__docs__search", "docs", "search"));
  Enqueue(ChatToolCalls({{"c1", "mcp__docs__connect", "{}"}, {"c2", "mcp__wiki__connect", "{}"}}));
  Enqueue(ChatText("connected"));
  auto a = MakeAgent();
  ASSERT_FALSE(a->Run(base::Background(), "look it up"));
  const auto msgs = ToolMessages();
  ASSERT_EQ(msgs.size(), 2u);
  // The prefix mcp__docs__ finds the search tool, so the model gets an explanation in place of an
  // unknown-tool error.
  EXPECT_EQ(msgs[0], "MCP server \"docs\" is connected; its real tools are now available");
  // Nothing is registered under mcp__wiki__, so this name is treated like any other unknown tool.
  EXPECT_EQ(msgs[1], "error: unknown tool \"mcp__wiki__connect\"");
  // The answer for docs carries no error line, so it counts as a success and not as a failed call.
  EXPECT_THAT(ResultErrs(), ::testing::ElementsAre("", "unknown tool \"mcp__wiki__connect\""));
}

}  // namespace
}  // namespace kestovan::agent
