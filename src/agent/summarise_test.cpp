// The compaction summariser against the scripted model vendor (answered, empty, failing and
// stalled requests; the 90 s limit on the fake clock), the rendered transcript, and archive files
// in a temp state folder.
#include "agent/summarise.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/agent_testing.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"

namespace kestovan::agent {
namespace {

using provider::Message;
using testvendor::ChatError;
using testvendor::ChatStream;
using testvendor::ChatText;

// Fills in just the role and the content. Tests that need tool calls, reasoning or the LocalOnly
// mark set those fields on the returned message.
Message smMsg(std::string_view role, std::string content) {
  Message m;
  m.Role = std::string(role);
  m.Content = std::move(content);
  return m;
}

TEST(Summarise, ToolArgsAreDescribedWithoutValues) {
  // Each row pairs raw argument text with the exact description wanted. Key names come out sorted,
  // so path, content, b is listed as b, content, path. Text that is no JSON object falls back to
  // its byte count: 5 for [1,2] and 7 for {broken. A null counts as an object without keys, while
  // empty text has its own wording.
  struct Case {
    std::string_view args;
    std::string_view want;
  } cases[] = {
      {"", "(no arguments)"},
      {"{}", "{} (0 keys)"},
      {"null", "{} (0 keys)"},
      {"[1,2]", "(5 bytes)"},
      {"{broken", "(7 bytes)"},
      {R"({"path":"secret.txt","content":"x","b":1})", "{b, content, path} (3 keys)"},
  };
  for (const Case& c : cases) EXPECT_EQ(summarizeToolArgs(c.args), c.want) << c.args;
}

TEST(Summarise, TranscriptRendersRolesAndCalls) {
  Message call = smMsg("assistant", "");
  // The wanted transcript below has no trace of this text, so reasoning must stay out of what the
  // summariser reads.
  call.ReasoningContent = "hidden thoughts";
  call.ToolCalls = {{.ID = "c1", .Name = "bash", .Arguments = R"({"command":"ls"})"},
                    {.ID = "c2", .Name = "read_file", .Arguments = ""}};
  Message result = smMsg("tool", "a.txt");
  result.Name = "bash";
  Message local = smMsg("user", "never shown");
  local.LocalOnly = true;
  std::vector<Message> msgs = {
      smMsg("system", "sys"),     smMsg("user", "list files"), call, result, local,
      smMsg("assistant", "done"), smMsg("other", "dropped")};
  // The whole string is compared, so blank lines count as well. The two call lines form one block
  // with a single newline between them, the assistant message with empty content gets no header of
  // its own, and the local message and the one with the role "other" leave nothing behind.
  EXPECT_EQ(renderTranscript(msgs),
            "[system]\nsys\n\n"
            "[user]\nlist files\n\n"
            "[assistant calls bash] {command} (1 keys)\n"
            "[assistant calls read_file] (no arguments)\n\n"
            "[tool bash result]\na.txt\n\n"
            "[assistant]\ndone\n\n");
  EXPECT_EQ(renderTranscript(std::vector<Message>{local}), "");
}

TEST(Summarise, PromptFocusAndDigest) {
  EXPECT_TRUE(summarizerPrompt("").starts_with(
      "You are compacting the earlier part of a coding agent's conversation to save context."));
  // A focus of nothing but whitespace must add no focus section, and a real one is trimmed before
  // it goes at the very end of the prompt.
  EXPECT_EQ(summarizerPrompt("  \n"), summarizerPrompt(""));
  EXPECT_TRUE(summarizerPrompt("  keep the port ")
                  .ends_with("\n\nAdditional focus for this compaction (prioritize keeping "
                             "this):\nkeep the port"));
  // An empty archive path drops the whole parenthesis, not just the path inside it.
  EXPECT_EQ(mechanicalFoldDigest(3, ""),
            "3 earlier message(s) were folded here to free context, but the automatic summary was "
            "unavailable. Ask the user if you need details from before this point.");
  EXPECT_EQ(mechanicalFoldDigest(1, "/s/archive/x.jsonl"),
            "1 earlier message(s) were folded here to free context, but the automatic summary was "
            "unavailable (archived to /s/archive/x.jsonl). Ask the user if you need details from "
            "before this point.");
}

TEST(Summarise, ArchiveFilesArePrivateAndNeverReplaced) {
  testsupport::TempDir state("summarise-archive-");
  // The test creates neither of these two levels itself, which leaves them to archiveMessages.
  const std::string dir = state / "nested/archive";
  // The count ends in 123 ms, which is where the ".123" at the end of the stamp comes from.
  base::Time t = base::Time(std::chrono::milliseconds(1'700'000'000'123));
  std::vector<Message> msgs = {smMsg("user", "<compaction-summary>\nA & B\n</compaction-summary>"),
                               smMsg("tool", "second")};

  auto first = archiveMessages(dir, msgs, t);
  ASSERT_TRUE(first) << first.error().Message();
  // Uses the same time as the first call on purpose: the names collide, and the second file has to
  // take the "-1" suffix and leave the first one whole.
  auto second = archiveMessages(dir, std::vector<Message>{smMsg("user", "later")}, t);
  ASSERT_TRUE(second) << second.error().Message();

  const std::string stamp = archiveStamp(t);
  EXPECT_TRUE(stamp.ends_with(".123")) << stamp;
  EXPECT_EQ(stamp.size(), 19u);
  EXPECT_EQ(*first, dir + "/" + stamp + ".jsonl");
  EXPECT_EQ(*second, dir + "/" + stamp + "-1.jsonl");

  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in the same field, leaving the permissions:
  // owner only, for the folder here and for the file below.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(first->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto text = fileutil::ReadFile(*first);
  ASSERT_TRUE(text);
  // One JSON record per line, with a newline after the last one too.
  EXPECT_EQ(*text,
            provider::MarshalMessage(msgs[0]) + "\n" + provider::MarshalMessage(msgs[1]) + "\n");
  // Angle brackets and the ampersand are stored as unicode escapes, and the line break in the
  // content as a backslash and an n, so a message with several lines still takes one line of the
  // file.
  EXPECT_NE(text->find(R"(\u003ccompaction-summary\u003e\nA \u0026 B)"), std::string::npos);
  EXPECT_EQ(*fileutil::ReadFile(*second), provider::MarshalMessage(smMsg("user", "later")) + "\n");

  // A folder that cannot be made is an error, and nothing else is written.
  ASSERT_FALSE(fileutil::AtomicCreateFile(state / "file", "x", 0600));
  // By now "file" is a regular file, so no folder can be made beneath it.
  EXPECT_FALSE(archiveMessages(state / "file/archive", msgs, t));
}

class SummariserTest : public AgentFixture {
 protected:
  // The summarizer borrows raw pointers to the fixture's provider, clock and sink, so it must not
  // outlive the test. The fake clock lets a test move through the time limit without waiting for
  // it.
  Summarizer Make(double temperature = 0) {
    return {.prov = prov.get(),
            .clock = &agent_clock,
            .temperature = temperature,
            .sink = sink.get(),
            .pricing = nullptr};
  }
  std::vector<Message> msgs = {smMsg("user", "fix the build"), smMsg("assistant", "on it")};
};

TEST_F(SummariserTest, OneToolLessRequestAndItsUsage) {
  // The spaces and the line break around the text check the trimming, and the token counts 120 and
  // 30 give the total of 150 checked below.
  Enqueue(ChatText("  ## Goal\nfix the build\n", {.prompt = 120, .completion = 30}));
  auto got = Make(0.3).summarize(base::Background(), msgs, "mind the port");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "## Goal\nfix the build");

  auto reqs = Requests();
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->contains("tools"));
  EXPECT_DOUBLE_EQ((*body)["temperature"].get<double>(), 0.3);
  ASSERT_EQ((*body)["messages"].size(), 2u);
  EXPECT_EQ((*body)["messages"][0]["role"], "system");
  EXPECT_EQ((*body)["messages"][0]["content"], summarizerPrompt("mind the port"));
  EXPECT_EQ((*body)["messages"][1]["content"], renderTranscript(msgs));

  auto usage = sink->Of(event::Kind::Usage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UsageSource, "compaction");
  EXPECT_EQ(usage[0].Usage->TotalTokens, 150);

  // No usage reported: no usage event, and no temperature sent for 0.
  Enqueue(ChatText("again"));
  ASSERT_TRUE(Make().summarize(base::Background(), msgs, ""));
  // Still one event, the one from the first request, because the sink keeps events across both
  // calls.
  EXPECT_EQ(sink->Of(event::Kind::Usage).size(), 1u);
  EXPECT_FALSE(Requests()[1].JSON()->contains("temperature"));
}

TEST_F(SummariserTest, EmptyAndFailingAnswersAreRetriedOnce) {
  struct Case {
    std::vector<testvendor::Reply> replies;
    bool ok;
    std::string_view error;
  };
  // Each row queues exactly two replies, one for the first try and one for the retry. An answer of
  // whitespace alone counts as a failure, and when both tries fail the second one's error is
  // reported.
  std::vector<Case> cases = {
      {{ChatText(" \n\t"), ChatText("second try")}, true, ""},
      {{ChatText(" "), ChatText("")}, false, "summarizer returned empty output"},
      {{ChatError(400, "bad request"), ChatText("recovered")}, true, ""},
      {{ChatError(400, "bad request"), ChatError(400, "still bad")}, false, "still bad"},
  };
  // The vendor's request log runs on across the rows, so the wanted count grows by two each time:
  // 2, 4, 6, 8.
  size_t sent = 0;
  for (const Case& c : cases) {
    for (const auto& r : c.replies) Enqueue(r);
    auto got = Make().summarizeWithRetry(base::Background(), msgs, "");
    sent += 2;
    EXPECT_EQ(Requests().size(), sent);
    ASSERT_EQ(static_cast<bool>(got), c.ok);
    if (!got) {
      EXPECT_NE(got.error().Message().find(c.error), std::string::npos) << got.error().Message();
    }
  }
}

TEST_F(SummariserTest, StalledRequestEndsAtNinetySecondsWithoutRetry) {
  // Just under the limit the answer still counts.
  testvendor::Gate slow;
  Enqueue(ChatStream().Stall(slow).Text("late but fine").Finish("stop").Done());
  // Starts as an error so that a thread that stored nothing would not look like a success.
  base::Result<std::string> got = base::Fail(base::NewError("not run"));
  // The call blocks until it has an answer, so it runs on its own thread while the test moves the
  // clock and opens the gate.
  std::thread run([&] { got = Make().summarizeWithRetry(base::Background(), msgs, ""); });
  ASSERT_TRUE(vendor.WaitForRequests(1));
  // Time may move on only once something waits on the fake clock. Advancing earlier could pass
  // before the limit is armed, and the run would then start counting from the later time.
  ASSERT_TRUE(agent_clock.BlockUntilWaiters(1));
  agent_clock.Advance(kSummarizeTimeout - std::chrono::seconds(1));
  slow.Open();
  run.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "late but fine");

  testvendor::Gate stuck;
  Enqueue(ChatStream().Stall(stuck).Text("too late").Finish("stop").Done());
  // Makes a wrong retry visible: it would take this answer, and the check that the call failed
  // would catch it.
  Enqueue(ChatText("a retry would get this"));
  std::thread run2([&] { got = Make().summarizeWithRetry(base::Background(), msgs, ""); });
  ASSERT_TRUE(vendor.WaitForRequests(2));
  ASSERT_TRUE(agent_clock.BlockUntilWaiters(1));
  agent_clock.Advance(kSummarizeTimeout);
  // Joined while the gate is still shut, which shows that the clock alone ends the request. The
  // gate opens afterwards to let go of the stalled reply.
  run2.join();
  stuck.Open();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::DeadlineExceeded)) << got.error().Message();
  EXPECT_EQ(Requests().size(), 2u);

  // A cancelled caller is not retried either.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  got = Make().summarizeWithRetry(ctx, msgs, "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::Canceled)) << got.error().Message();
  // The log holds two requests already, so this allows one more at most, sent before the
  // cancellation is noticed. A retry on top of that would make four.
  EXPECT_LE(Requests().size(), 3u);
}

}  // namespace
}  // namespace kestovan::agent
