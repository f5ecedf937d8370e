// Context compaction against the scripted model vendor: prompt_tokens chosen to cross each
// threshold of a 10,000-token window (notice 5,000, snip 6,000, compaction 8,000, force 9,000),
// the summariser's request between the turn's steps, the current turn's message, the pause after
// two compactions without relief, and manual compaction with the mechanical fallback.
#include "agent/compact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/agent_testing.h"
#include "agent/compactplan.h"
#include "agent/summarise.h"
#include "fileutil/atomic.h"
#include "testsupport/temp_dir.h"
#include "tool/tool_testing.h"

namespace kestovan::agent {
namespace {

using provider::Message;
using testvendor::ChatError;
using testvendor::ChatText;
using testvendor::ChatToolCall;
using testvendor::ChatToolCalls;
using testvendor::ChatUsage;

// Each zone starts exactly at its lower bound: while the notice is still due, 500 asks for it but
// 499 is relief, and 600 and 800 already belong to the higher zone. A zero window or a zero prompt
// gives Off whatever the other value is, and a prompt far beyond the window is still Compact.
TEST(CompactZones, ExactThresholdBoundaries) {
  const CompactThresholds t = compactThresholds(1000, 0.5, 0.6, 0.8, 0.9);
  EXPECT_EQ(t.soft, 500);
  EXPECT_EQ(t.snip, 600);
  EXPECT_EQ(t.compact, 800);
  EXPECT_EQ(t.force, 900);
  struct Case {
    int64_t window;
    int64_t prompt;
    bool noticed;
    CompactZone want;
  } cases[] = {
      {0, 950, false, CompactZone::Off},           {1000, 0, false, CompactZone::Off},
      {1000, 499, false, CompactZone::Relief},     {1000, 500, false, CompactZone::SoftNotice},
      {1000, 599, false, CompactZone::SoftNotice}, {1000, 500, true, CompactZone::Relief},
      {1000, 600, false, CompactZone::Snip},       {1000, 799, true, CompactZone::Snip},
      {1000, 800, false, CompactZone::Compact},    {1000, 5000, true, CompactZone::Compact},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compactZone(c.window, c.prompt, t, c.noticed), c.want) << c.prompt;
  }
  // The snip ratio clamped to the compaction ratio: no snip zone.
  const CompactThresholds clamped = compactThresholds(1000, 0.5, 0.8, 0.8, 0.9);
  // With snip and compaction both at 800, a prompt of 799 is below each of them and counts as
  // relief, although the first thresholds put 799 in the snip zone.
  EXPECT_EQ(compactZone(1000, 799, clamped, true), CompactZone::Relief);
  EXPECT_EQ(compactZone(1000, 800, clamped, true), CompactZone::Compact);
}

// Stub hooks that let each tool call through. PreCompact stores the reason it was given and
// returns extra focus text, so a test can check both what the hook was told and that its answer
// reaches the summariser's prompt.
class PreCompactHooks final : public ToolHooks {
 public:
  bool HasPostLLMCall() override { return false; }
  std::string PostLLMCall(const base::Context&, std::string_view r, int64_t) override {
    return std::string(r);
  }
  void PostToolUse(const base::Context&, std::string_view, std::string_view,
                   std::string_view) override {}
  void PostToolUseFailure(const base::Context&, std::string_view, std::string_view,
                          std::string_view, const base::Error&) override {}
  std::string PreCompact(const base::Context&, std::string_view reason) override {
    reasons.push_back(std::string(reason));
    return "hook focus";
  }
  std::pair<bool, std::string> PreToolUse(const base::Context&, std::string_view,
                                          std::string_view) override {
    return {true, ""};
  }
  void SubagentStop(const base::Context&, std::string_view) override {}
  std::vector<std::string> reasons;
};

// Replies in these tests claim whatever prompt size is needed, and the agent picks its zone from
// that claim. The seeded text still matters, because the planner measures message bytes to place
// the fold.
class CompactTest : public AgentFixture {
 protected:
  CompactTest() {
    auto probe = std::make_shared<tool::testing::FakeTool>("probe", true, R"({"type":"object"})");
    // The lambda reads probe_output when the tool runs, so a test can set a larger result after
    // the fixture is built.
    probe->OnRun([this](const base::Context&, std::string_view) -> base::Result<std::string> {
      return probe_output;
    });
    tools->Add(probe);
  }
  // The ratios are left at their defaults, so the thresholds these tests rely on move if those
  // defaults change.
  Options Opts() { return {.ContextWindow = 10000, .ArchiveDir = state / "archive"}; }
  // system, a small first turn, then `n` assistant notes of 3000 bytes and small user turns.
  void SeedHistory(int n) {
    std::vector<Message> msgs = {cmMsg("system", "sys"), cmMsg("user", "start")};
    // With n = 6 this gives eleven messages: the notes a to f start at index 2, and "ok 1", "ok 3"
    // and "ok 5" land at indexes 4, 7 and 10.
    for (int i = 0; i < n; i++) {
      msgs.push_back(cmMsg("assistant", std::string(3000, static_cast<char>('a' + i))));
      if (i % 2 == 1) msgs.push_back(cmMsg("user", "ok " + std::to_string(i)));
    }
    sess->Replace(msgs);
  }
  static Message cmMsg(std::string_view role, std::string content) {
    Message m;
    m.Role = std::string(role);
    m.Content = std::move(content);
    return m;
  }
  // A tool call keeps the turn going: the tool runs, the reported prompt size is checked, and
  // another step is requested. A chain of these replies crosses the chosen thresholds one after
  // another, and a text reply has to end it.
  static testvendor::Reply Probe(std::string id, int64_t prompt) {
    return ChatToolCalls({{id, "probe", "{}"}}, ChatUsage{.prompt = prompt, .completion = 10});
  }
  std::vector<std::string> NoticeTexts() const {
    std::vector<std::string> out;
    for (const auto& e : sink->Of(event::Kind::Notice)) out.push_back(e.Text);
    return out;
  }
  size_t CountNotice(std::string_view text) const {
    auto all = NoticeTexts();
    return static_cast<size_t>(std::count(all.begin(), all.end(), text));
  }
  // Whether the n-th request was a summariser request (two messages, no tools).
  bool IsSummariserRequest(size_t n) const {
    // Requests count from zero, and an index past the end gives false instead of failing the test.
    auto reqs = Requests();
    if (n >= reqs.size()) return false;
    auto body = reqs[n].JSON();
    return body && !body->contains("tools") && (*body)["messages"].size() == 2 &&
           (*body)["messages"][0]["role"] == "system";
  }

  std::string probe_output = "probe ok";
  testsupport::TempDir state{"compact-state-"};
};

TEST_F(CompactTest, SoftNoticeOnceAndNothingChanges) {
  SeedHistory(4);
  // 5,000 sits exactly on the notice threshold and 5,999 is the last value below the snip
  // threshold. The second prompt finds the notice already given, so it is mere relief.
  Enqueue(Probe("p1", 5000));
  Enqueue(Probe("p2", 5999));
  Enqueue(ChatText("done", {.prompt = 5500}));
  auto a = MakeAgent(Opts());
  // The returned error converts to true on failure, so ASSERT_FALSE means that the turn succeeded.
  ASSERT_FALSE(a->Run(base::Background(), "look"));
  EXPECT_EQ(CountNotice("Context is getting large; preserving cache until cleanup is needed."), 1u);
  auto notices = sink->Of(event::Kind::Notice);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices[0].Detail,
            "context reached 50% of window; keeping cache-first prefix until compact threshold "
            "80%");
  EXPECT_TRUE(sink->Of(event::Kind::CompactionStarted).empty());
  EXPECT_EQ(Requests().size(), 3u);
}

// The fold stops before the current turn's message; the summariser's request runs between the
// turn's steps and its usage is reported as "compaction".
TEST_F(CompactTest, AutomaticFoldKeepsTheCurrentTurn) {
  SeedHistory(6);
  const std::vector<Message> history = sess->Snapshot().get();
  // At 0.25 tokens a byte this result comes to 7,500 tokens and the input to 5,000. The result
  // alone overfills the 5,000-token tail, and the input is over the 1,500-token pin limit, so
  // planning by size alone would fold the user's current message.
  probe_output = std::string(30000, 'r');
  const std::string input(20000, 'i');
  // 8,500 is past compaction but short of force, so the fold must meet the 400-token minimum. Six
  // notes of 3,000 ASCII bytes are estimated at about 18,000.
  Enqueue(Probe("p1", 8500));
  Enqueue(ChatText("## Goal\nkeep going", {.prompt = 300, .completion = 40}));
  Enqueue(ChatText("finished"));
  auto a = MakeAgent(Opts());
  ASSERT_FALSE(a->Run(base::Background(), input));

  ASSERT_EQ(Requests().size(), 3u);
  EXPECT_TRUE(IsSummariserRequest(1));
  auto started = sink->Of(event::Kind::CompactionStarted);
  auto done = sink->Of(event::Kind::CompactionDone);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0].Compaction.Trigger, "auto");
  EXPECT_EQ(done[0].Compaction.Messages, 6);  // the notes; the small user turns stay
  EXPECT_EQ(done[0].Compaction.Summary, "## Goal\nkeep going");
  ASSERT_FALSE(done[0].Compaction.Archive.empty());
  auto usage = sink->Of(event::Kind::Usage);
  EXPECT_TRUE(std::any_of(usage.begin(), usage.end(),
                          [](const event::Event& e) { return e.UsageSource == "compaction"; }));

  std::vector<Message> now = sess->Snapshot().get();
  std::vector<std::string> roles;
  for (const auto& m : now) roles.push_back(m.Role);
  // Kept messages move ahead of the summary, and the current turn follows it untouched. Eleven
  // seeded messages lose six notes and gain one summary, and the turn adds its input, tool call,
  // result and answer, which makes ten.
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "user", "user", "user", "user",
                                             "user", "assistant", "tool", "assistant"}));
  EXPECT_EQ(now[2].Content, "ok 1");
  EXPECT_EQ(now[4].Content, "ok 5");
  EXPECT_EQ(now[5].Content, std::string(kCompactionSummaryOpen) + "\n" +
                                std::string(kCompactionSummaryLead) +
                                "## Goal\nkeep going\n</compaction-summary>");
  EXPECT_TRUE(IsCompactionSummary(now[5]));
  EXPECT_EQ(now[6].Content, input);
  EXPECT_EQ(now[8].Content.size(), 30000u);

  // The archive holds exactly the folded notes.
  auto archived = fileutil::ReadFile(done[0].Compaction.Archive);
  ASSERT_TRUE(archived);
  // One marshalled message per line, in history order. The small user turns are absent because
  // they are still in the session.
  std::string want;
  for (const auto& m : history) {
    if (m.Role == "assistant") want += provider::MarshalMessage(m) + "\n";
  }
  EXPECT_EQ(*archived, want);
}

// A turn whose own message opens the fold range folds nothing, and that still counts: two such
// compactions pause automatic compaction until a prompt under both thresholds re-arms it.
TEST_F(CompactTest, PauseAfterTwoCompactionsWithoutRelief) {
  // With only a system message before it, the input comes right after the pinned prefix and is too
  // big to be pinned itself. The range would start at the current turn's message, so nothing is
  // left to fold.
  std::vector<Message> start = {cmMsg("system", "sys")};
  sess->Replace(start);
  const std::string input(20000, 'i');
  int round = 0;
  // The first two 9,500 prompts bring no relief and cause the pause, and the third arrives while
  // paused. The 1,000 prompt re-arms compaction, and the last two pause it again, hence two
  // notices in all.
  for (int64_t p : {9500, 9500, 9500, 1000, 9500, 9500}) {
    Enqueue(Probe("p" + std::to_string(round++), p));
  }
  Enqueue(ChatText("done"));
  auto a = MakeAgent(Opts());
  ASSERT_FALSE(a->Run(base::Background(), input));

  EXPECT_EQ(Requests().size(), 7u);  // no summariser request
  EXPECT_TRUE(sink->Of(event::Kind::CompactionStarted).empty());
  EXPECT_EQ(sess->Snapshot()[1].Content, input);
  const std::string paused =
      "Automatic context cleanup paused because the context window is too small.";
  EXPECT_EQ(CountNotice(paused), 2u);
  for (const auto& e : sink->Of(event::Kind::Notice)) {
    if (e.Text != paused) continue;
    EXPECT_EQ(e.Detail,
              "context_window=10000 is too small for compaction to help (the system prompt plus "
              "one turn already exceeds 80% of it); raise context_window or shrink tool output. "
              "Auto-compaction paused until the prompt drops.");
  }
}

// Snipping in the snip zone, pruning before compaction; pruning that brings the estimate under
// the compaction threshold skips the fold, but not at the force threshold.
TEST_F(CompactTest, StaleResultsBeforeTheFold) {
  std::vector<Message> msgs = {cmMsg("system", "sys"), cmMsg("user", "start")};
  for (int i = 0; i < 3; i++) {
    Message call = cmMsg("assistant", "");
    // Each result below carries the ID of its call, which is how a result is matched to the
    // assistant message that asked for it.
    call.ToolCalls = {{.ID = "old" + std::to_string(i), .Name = "probe", .Arguments = "{}"}};
    msgs.push_back(call);
    std::string lines;
    // The 400 numbered lines add up to 6,290 bytes per result.
    for (int l = 0; l < 400; l++) lines += "result line " + std::to_string(l) + "\n";
    Message result = cmMsg("tool", lines);
    result.ToolCallID = call.ToolCalls[0].ID;
    result.Name = "probe";
    msgs.push_back(result);
  }
  for (int i = 0; i < 6; i++) msgs.push_back(cmMsg("assistant", std::string(3000, 'n')));
  sess->Replace(msgs);

  Enqueue(Probe("p1", 7000));  // snip zone
  // From 8,001, an estimated saving of two tokens is enough to land under 8,000, so the prune
  // alone settles this step.
  Enqueue(Probe("p2", 8001));  // compaction zone: the prune saves enough
  Enqueue(Probe("p3", 9000));  // force: prune finds nothing new, fold anyway
  Enqueue(ChatText("summary text"));
  Enqueue(ChatText("done"));
  auto a = MakeAgent(Opts());
  ASSERT_FALSE(a->Run(base::Background(), "go on"));

  auto texts = NoticeTexts();
  ASSERT_GE(texts.size(), 2u);
  EXPECT_TRUE(texts[0].starts_with("snipped 2 stale tool results (~")) << texts[0];
  EXPECT_TRUE(texts[0].ends_with(" tokens est.) before compaction")) << texts[0];
  EXPECT_TRUE(texts[1].starts_with("pruned 3 stale tool results (~")) << texts[1];
  EXPECT_EQ(texts.size(), 2u);
  ASSERT_EQ(Requests().size(), 5u);
  // Index 2 is the third probe step, which directly follows the prune, so no fold ran there. Index
  // 3 is the summariser, called after the 9,000 prompt.
  EXPECT_FALSE(IsSummariserRequest(2));
  EXPECT_TRUE(IsSummariserRequest(3));
  auto done = sink->Of(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Summary, "summary text");
}

// A fold estimated under 400 tokens waits below the force threshold and goes ahead at it.
TEST_F(CompactTest, SmallFoldsWaitForTheForceThreshold) {
  std::vector<Message> msgs = {cmMsg("system", "sys"), cmMsg("user", "start")};
  // All of these notes would fit in the 5,000-token tail, but the tail never takes in the first
  // message after the pinned prefix. The range is therefore just the first note, and one message
  // is folded.
  for (int i = 0; i < 4; i++) msgs.push_back(cmMsg("assistant", std::string(200, 'a')));
  sess->Replace(msgs);
  Enqueue(Probe("p1", 8500));
  Enqueue(Probe("p2", 9000));
  Enqueue(ChatText("small summary"));
  Enqueue(ChatText("done"));
  auto a = MakeAgent(Opts());
  ASSERT_FALSE(a->Run(base::Background(), "go"));

  ASSERT_EQ(Requests().size(), 4u);
  EXPECT_FALSE(IsSummariserRequest(1));
  EXPECT_TRUE(IsSummariserRequest(2));
  auto done = sink->Of(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Messages, 1);
  // 200 ASCII bytes count as 200 tokens, plus 4 for the message itself, so the fold is estimated
  // at 204.
  EXPECT_LT(estimateMessagesTokens(std::vector<Message>{msgs[2]}), kMinFoldTokens);
}

TEST_F(CompactTest, ManualCompactionFallsBackToTheDigest) {
  // Eleven messages less a tail of two end the range at index 9, so indexes 2 to 8 are planned.
  // Five notes fold, "ok 1" and "ok 3" stay ahead of the summary, and the note f and "ok 5" form
  // the tail.
  SeedHistory(6);
  auto hooks = std::make_shared<PreCompactHooks>();
  Options o = Opts();
  o.ContextWindow = 0;  // manual compaction plans the tail by count alone
  o.Hooks = hooks;
  auto a = MakeAgent(o);
  // Manual compaction asks the summariser twice before it gives up, so both attempts need an error
  // reply.
  Enqueue(ChatError(400, "no summaries today"), 2);
  ASSERT_FALSE(a->CompactNow(base::Background(), "keep the ports"));

  EXPECT_EQ(hooks->reasons, (std::vector<std::string>{"manual"}));
  ASSERT_EQ(Requests().size(), 2u);
  auto body = Requests()[0].JSON();
  ASSERT_TRUE(body);
  // The hook's text follows the caller's instructions on a line of its own.
  EXPECT_EQ((*body)["messages"][0]["content"], summarizerPrompt("keep the ports\nhook focus"));

  auto done = sink->Of(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Trigger, "manual");
  const std::string archive = done[0].Compaction.Archive;
  ASSERT_FALSE(archive.empty());
  // The digest depends only on the folded count and the archive path, so the test can rebuild it
  // exactly.
  EXPECT_EQ(done[0].Compaction.Summary, mechanicalFoldDigest(done[0].Compaction.Messages, archive));
  EXPECT_EQ(CountNotice("Context was compacted without a generated summary."), 1u);
  // Window 0, recent keep 2: the last two messages stay; the notes before them fold.
  std::vector<Message> now = sess->Snapshot().get();
  ASSERT_GE(now.size(), 3u);
  EXPECT_TRUE(IsCompactionSummary(now[now.size() - 3]));
  EXPECT_NE(now[now.size() - 3].Content.find("(archived to " + archive + ")."), std::string::npos);
}

TEST_F(CompactTest, ArchiveFailureSkipsTheFold) {
  SeedHistory(6);
  const std::vector<Message> before = sess->Snapshot().get();
  // A plain file stands where a parent directory is needed, so the archive directory cannot be
  // created below it.
  ASSERT_FALSE(fileutil::AtomicCreateFile(state / "blocker", "x", 0600));
  Options o = Opts();
  o.ArchiveDir = state / "blocker/archive";
  auto a = MakeAgent(o);

  base::Error err = a->CompactNow(base::Background(), "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("archive: ")) << err.Message();
  auto done = sink->Of(event::Kind::CompactionDone);
  ASSERT_EQ(done.size(), 1u);
  // A done event is sent even when the fold fails, with every field but the trigger at its
  // default. A listener must not take the event alone as proof that messages were folded.
  EXPECT_EQ(done[0].Compaction, (event::Compaction{.Trigger = "manual"}));
  EXPECT_EQ(sess->Snapshot().get(), before);
  // Archiving comes before the summariser, so a failure costs no request, and no message leaves
  // the session without a stored copy.
  EXPECT_TRUE(Requests().empty());

  // The automatic path turns it into a notice.
  Enqueue(Probe("p1", 8500));
  Enqueue(ChatText("done"));
  // The turn still succeeds, because a failed automatic cleanup does not fail Run.
  ASSERT_FALSE(a->Run(base::Background(), "next"));
  EXPECT_EQ(CountNotice("Context cleanup skipped for now."), 1u);
  for (const auto& e : sink->Of(event::Kind::Notice)) {
    if (e.Text == "Context cleanup skipped for now.") {
      EXPECT_TRUE(e.Detail.starts_with("compaction skipped: archive: ")) << e.Detail;
    }
  }
}

TEST_F(CompactTest, SummariesOnRequest) {
  SeedHistory(4);  // sys, start, a, b, "ok 1", c, d, "ok 3"
  Message local = cmMsg("tool", "display only");
  local.LocalOnly = true;
  std::vector<Message> msgs = sess->Snapshot().get();
  // The local message goes in at index 3, which moves "b" to 4 and "ok 1" to 5.
  msgs.insert(msgs.begin() + 3, local);
  sess->Replace(msgs);
  auto a = MakeAgent({.ArchiveDir = state / "archive"});

  // Index 1 with a system message first: nothing to do.
  ASSERT_FALSE(a->SummarizeUpTo(base::Background(), 1));
  EXPECT_TRUE(Requests().empty());

  Enqueue(ChatText("early part"));
  // The index is exclusive, so 1 to 4 are taken. "start", "a" and "b" go into the summary while
  // the local message stays: 9 - 4 + 1 + 1 = 7 messages.
  ASSERT_FALSE(a->SummarizeUpTo(base::Background(), 5));
  std::vector<Message> now = sess->Snapshot().get();
  ASSERT_EQ(now.size(), msgs.size() - 4 + 1 + 1);
  EXPECT_EQ(now[0].Role, "system");
  EXPECT_EQ(now[1].Content, "Summary of earlier conversation (compacted up to here):\nearly part");
  // This text lacks the opening tag, so the planner would treat it as an ordinary user turn and
  // not as one of its own summaries.
  EXPECT_FALSE(IsCompactionSummary(now[1]));
  EXPECT_TRUE(now[2].LocalOnly);
  EXPECT_EQ(now[3].Content, "ok 1");

  Enqueue(ChatError(400, "nope"));
  EXPECT_TRUE(a->SummarizeFrom(base::Background(), 3));  // not retried; nothing changes
  EXPECT_EQ(sess->Snapshot().get(), now);

  Enqueue(ChatText("late part"));
  // The index is inclusive here: "ok 1", "c", "d" and "ok 3" become one message behind the system
  // message, the early summary and the local message.
  ASSERT_FALSE(a->SummarizeFrom(base::Background(), 3));
  std::vector<Message> last = sess->Snapshot().get();
  ASSERT_EQ(last.size(), 4u);
  EXPECT_EQ(last[3].Content,
            "Summary of the later conversation (compacted from here on):\nlate part");
  EXPECT_EQ(CountNotice("summarized 4 later messages → summary"), 1u);
  EXPECT_EQ(CountNotice("summarized 3 earlier messages → summary"), 1u);
  EXPECT_TRUE(sink->Of(event::Kind::CompactionDone).empty());
}

}  // namespace
}  // namespace kestovan::agent
