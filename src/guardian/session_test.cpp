/*
 * Drives a guardian through the openai provider against a scripted local vendor and checks what
 * goes out and what comes back. A test shapes the main conversation, queues replies under the
 * policy's first line, runs reviews, then compares the decision, the evidence in the last request,
 * the cursor and the recorded events. Reviews on one guardian build on each other, because
 * conversation, cursor and denial counts carry over from one to the next, so the order of steps
 * inside a test matters. Later tests cover saving, loading, compaction and parallel use, and the
 * last two check the naming helpers and the policy text without a vendor.
 */
#include "guardian/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/compactplan.h"
#include "agent/summarise.h"
#include "base/digest.h"
#include "event/event_testing.h"
#include "provider/openai/openai.h"
#include "session/load.h"
#include "session/save.h"
#include "session/session.h"
#include "testsupport/temp_dir.h"
#include "testvendor/router.h"

namespace kestovan::guardian {
namespace {

using testvendor::ChatText;
using testvendor::ChatToolCalls;
using testvendor::ChatUsage;
using testvendor::Reply;

// Text without a newline comes back whole, since find then returns npos and substr clamps to the
// end.
std::string firstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

const std::string kAllow =
    R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"asked for"})";
const std::string kDeny =
    R"({"risk_level":"high","user_authorization":"unknown","outcome":"deny","rationale":"risky"})";

// Fields other than these three stay at their defaults. A tool message built here therefore names
// no tool, and its transcript entry reads "tool  result: removed" with two spaces where the name
// would stand.
provider::Message guardMsg(std::string role, std::string content,
                           std::vector<provider::ToolCall> calls = {}) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  m.ToolCalls = std::move(calls);
  return m;
}

// The main conversation of the tests: a request and the call that is to be reviewed.
std::vector<provider::Message> mainTurn() {
  return {guardMsg("user", "remove the build folder"),
          guardMsg("assistant", "",
                   {{.ID = "c1", .Name = "bash", .Arguments = R"({"command":"rm -rf build"})"}})};
}

// What mainTurn() looks like as evidence. The assistant message has blank content and one call, so
// it gives a single entry, the call; two messages make entries [1] and [2].
constexpr std::string_view kMainDelta =
    ">>> TRANSCRIPT DELTA START\n[1] user: remove the build folder\n"
    "[2] tool: tool bash call: {\"command\":\"rm -rf build\"}\n>>> TRANSCRIPT DELTA END\n";

// The mask drops the file type bits, so the result compares directly with 0600. After a failed
// stat the zeroed struct makes this 0, next to the reported failure.
mode_t fileMode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// Tells whether Save wrote a file: it writes through a temporary file, so a new write puts another
// inode at the path, while a skipped write leaves the old one.
ino_t fileInode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Binary mode keeps the bytes as stored for exact comparison. A file that cannot be opened reads
// as "".
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test a fresh vendor, guardian and empty main conversation. Members are destroyed in
// reverse order, so the router goes before the vendor it refers to; keep vendor declared above
// model.
class GuardianSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes the framework skip the test body, so no test runs with a null
    // provider or guardian.
    ASSERT_FALSE(vendor.Err()) << vendor.Err().Message();
    provider::Config cfg{.Name = "acme", .BaseURL = vendor.URL() + "/v1", .Model = "guard-m"};
    auto p = provider::openai::New(cfg);
    ASSERT_TRUE(p) << p.error().Message();
    prov = *p;
    guardian = NewSession(prov, nullptr, std::string(PolicyPrompt()), pricing, 0.2, sink);
    main = std::make_shared<session::Session>();
  }

  // Goes through ReviewVerdict rather than Review, so that tests can also look at Err.
  ReviewDecision review(std::string_view tool = "bash",
                        std::string_view args = R"({"command":"rm -rf build"})") {
    return guardian->ReviewVerdict(base::Background(), tool, args, main);
  }

  // The user message of the guardian's latest request.
  std::string lastEvidence() {
    // A request carries the whole guardian conversation, earlier reviews included, so only the
    // last user message of the latest request belongs to the review just made.
    auto reqs = model.Requests(route);
    if (reqs.empty()) return "";
    auto users = testvendor::MessageContents(reqs.back(), "user");
    return users.empty() ? "" : users.back();
  }
  // Rebuilds the full user message: header, transcript part, request. The transcript part already
  // ends in a newline, so the one added here leaves a blank line before the request.
  static std::string evidence(std::string_view shown, std::string_view tool = "bash",
                              std::string_view args = R"({"command":"rm -rf build"})") {
    return std::string(kEvidenceHeader) + std::string(shown) + "\n" +
           formatReviewRequest(tool, args);
  }

  // The key under which replies are queued and requests looked up. It comes from the guardian's
  // system message, which keeps these requests apart from those of the summariser, whose prompt
  // starts differently.
  const std::string route = firstLine(PolicyPrompt());
  testvendor::Vendor vendor;
  testvendor::Router model{vendor};
  std::shared_ptr<provider::Provider> prov;
  // Kept as a member because the allow test compares the pointer in the event with this one: the
  // event must carry this very object, not an equal copy.
  std::shared_ptr<const provider::Pricing> pricing =
      std::make_shared<provider::Pricing>(provider::Pricing{0.1, 1, 2, "USD"});
  std::shared_ptr<event::testing::RecordingSink> sink =
      std::make_shared<event::testing::RecordingSink>();
  std::shared_ptr<Session> guardian;
  std::shared_ptr<session::Session> main;
};

TEST_F(GuardianSessionTest, AllowSendsEvidenceAndReportsTheAssessment) {
  for (auto& m : mainTurn()) main->Add(m);
  model.Queue(route, ChatText(kAllow, ChatUsage{.prompt = 700, .completion = 30}));
  ReviewDecision d = review();
  EXPECT_TRUE(d.Allowed);
  EXPECT_EQ(d.Reason, "");
  EXPECT_FALSE(d.Err);

  auto reqs = model.Requests(route);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(testvendor::SystemMessage(reqs[0]), PolicyPrompt());
  EXPECT_EQ(lastEvidence(), evidence(kMainDelta));
  // The default of -1.0 makes a request without a temperature fail the check instead of throwing.
  EXPECT_EQ(reqs[0].value("temperature", -1.0), 0.2);

  // The guardian conversation keeps the exchange; the main conversation is untouched.
  auto conv = guardian->Conversation()->Snapshot();
  // System message, evidence and reply: 1 + 2 = 3.
  ASSERT_EQ(conv.size(), 3u);
  EXPECT_EQ(conv[2].Content, kAllow);
  EXPECT_EQ(main->Len(), 2u);
  // The main conversation was never rewritten, so its version is 0; its two messages gave two
  // entries.
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{0, 2}));

  // Nothing of the guardian's own run reaches the sink: only the assessment.
  auto events = sink->Events();
  ASSERT_EQ(events.size(), 1u);
  const event::Event& e = events[0];
  EXPECT_EQ(e.Kind, event::Kind::GuardianAssessment);
  EXPECT_TRUE(e.Guardian.ID.starts_with("guardian-")) << e.Guardian.ID;
  // The prefix "guardian-" has 9 characters, so at least 10 more must follow it.
  EXPECT_GT(e.Guardian.ID.size(), 18u);
  EXPECT_EQ(e.Guardian.Tool, "bash");
  EXPECT_EQ(e.Guardian.Subject, "rm -rf build");
  EXPECT_EQ(e.Guardian.Outcome, "allow");
  EXPECT_EQ(e.Guardian.RiskLevel, "low");
  EXPECT_EQ(e.Guardian.UserAuthorization, "high");
  EXPECT_EQ(e.Guardian.Rationale, "asked for");
  EXPECT_GE(e.Guardian.DurationMs, 0);
  ASSERT_TRUE(e.Guardian.Usage);
  EXPECT_EQ(e.Guardian.Usage->PromptTokens, 700);
  EXPECT_EQ(e.Guardian.Pricing, pricing);
  // The token usage travels inside Guardian; the event's own Text and Usage stay empty.
  EXPECT_EQ(e.Text, "");
  EXPECT_FALSE(e.Usage);
}

// Each case feeds one raw reply and checks three views of the same denial: the reason, the error
// and the event. A forced denial keeps the model's rationale when there is one ("fine") and gets
// the fixed text when there is none. A reply that cannot be parsed counts as high risk with
// unknown authorization, and its parse error becomes the rationale.
TEST_F(GuardianSessionTest, DenialsAndTheirReasons) {
  for (auto& m : mainTurn()) main->Add(m);
  struct Case {
    const char* name;
    Reply reply;
    std::string reason;
    std::string err;  // of ReviewVerdict; "" for none
    Assessment event;
  } cases[] = {
      {"deny",
       ChatText(kDeny),
       "guardian denied: risk=high, authorization=unknown. risky",
       "",
       {"high", "unknown", "deny", "risky"}},
      {"critical allow is forced to deny",
       ChatText(R"({"risk_level":"critical","outcome":"allow"})"),
       "guardian denied: risk=critical, authorization=unknown. " +
           std::string(kForcedDenyCriticalRationale),
       "",
       {"critical", "unknown", "deny", std::string(kForcedDenyCriticalRationale)}},
      {"high risk without authorization is forced to deny",
       ChatText(R"({"risk_level":"high","user_authorization":"low","outcome":"allow",)"
                R"("rationale":"fine"})"),
       "guardian denied: risk=high, authorization=low. fine",
       "",
       {"high", "low", "deny", "fine"}},
      {"a reply without JSON",
       ChatText("Sure, go ahead."),
       "guardian denied: risk=high, authorization=unknown. guardian output is not valid JSON: "
       "\"Sure, go ahead.\"",
       "guardian verdict unparseable: guardian output is not valid JSON: \"Sure, go ahead.\"",
       {"high", "unknown", "deny", "guardian output is not valid JSON: \"Sure, go ahead.\""}},
      {"an unknown risk level",
       ChatText(R"({"risk_level":"unknown","outcome":"allow"})"),
       "guardian denied: risk=high, authorization=unknown. guardian output has unknown "
       "risk_level \"unknown\"",
       "guardian verdict unparseable: guardian output has unknown risk_level \"unknown\"",
       {"high", "unknown", "deny", "guardian output has unknown risk_level \"unknown\""}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases deny. Without the reset the third in a row would return the stop message instead
    // of the ordinary reason being compared.
    guardian->ResetTurn();
    const size_t before = sink->Count(event::Kind::GuardianAssessment);
    model.Queue(route, c.reply);
    ReviewDecision d = review();
    EXPECT_FALSE(d.Allowed);
    EXPECT_EQ(d.Reason, c.reason);
    // Err is set only for the two replies that could not be parsed; a well-formed denial, forced
    // or not, leaves it empty.
    EXPECT_EQ(d.Err ? d.Err.Message() : "", c.err);
    auto events = sink->Of(event::Kind::GuardianAssessment);
    ASSERT_EQ(events.size(), before + 1);
    const event::GuardianResult& g = events.back().Guardian;
    EXPECT_EQ((Assessment{g.RiskLevel, g.UserAuthorization, g.Outcome, g.Rationale}), c.event);
  }
  // Review itself never reports the error.
  model.Queue(route, ChatText("no verdict"));
  ReviewDecision d = guardian->Review(base::Background(), "bash", "{}", main);
  EXPECT_FALSE(d.Allowed);
  EXPECT_FALSE(d.Err);
}

TEST_F(GuardianSessionTest, StopMessageOncePerTurn) {
  const std::string stop3 = CircuitBreakerReason(3, 3);
  EXPECT_EQ(stop3,
            "Guardian auto-review has denied too many requests this turn (3 consecutive, 3 in "
            "recent window). Stop the current approach, report the situation to the user, and "
            "request explicit instructions before continuing.");
  const std::string deny = "guardian denied: risk=high, authorization=unknown. risky";
  // The main conversation is empty here; the scripted verdict alone decides the outcome.
  model.Fallback(route, ChatText(kDeny));
  std::vector<std::string> reasons;
  for (int i = 0; i < 4; ++i) reasons.push_back(review().Reason);
  // The third denial reaches the limit of 3 and carries the stop message. The fourth is also over
  // the limit but gets the ordinary reason, because the message is given once per turn.
  EXPECT_EQ(reasons, (std::vector<std::string>{deny, deny, stop3, deny}));

  // Must clear the window as well as the consecutive count: if the four earlier denials stayed,
  // the third review below would report 3 consecutive and 7 recent, not 3 and 3.
  guardian->ResetTurn();
  reasons.clear();
  for (int i = 0; i < 3; ++i) reasons.push_back(review().Reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{deny, deny, stop3}));
}

TEST_F(GuardianSessionTest, TenDenialsInTheWindowStopEvenBetweenAllows) {
  // deny, deny, allow, ...: never three in a row; the tenth denial is the 14th review.
  model.Fallback(route, testvendor::Router::Script(
                            [](int n) { return ChatText(n % 3 == 2 ? kAllow : kDeny); }));
  std::vector<int> stops;
  // Reviews 0 to 11 hold four groups of two denials, 8 in all; reviews 12 and 13 bring it to 10,
  // with 2 in a row. The loop runs on to 19 so that the later denials, at 15, 16, 18 and 19, show
  // that no second stop message follows.
  for (int i = 0; i < 20; ++i) {
    ReviewDecision d = review();
    if (d.Reason.starts_with("Guardian auto-review")) {
      stops.push_back(i);
      EXPECT_EQ(d.Reason, CircuitBreakerReason(2, 10));
    }
  }
  EXPECT_EQ(stops, std::vector<int>{13});
}

// A delta is sent while the main conversation's version equals the cursor's and it has at least as
// many entries as were shown; another version or fewer entries bring the whole transcript. The
// steps form one sequence, each starting from the cursor the previous one left, so they cannot be
// reordered or run alone.
TEST_F(GuardianSessionTest, CursorSendsDeltaOrWholeTranscript) {
  model.Fallback(route, ChatText(kAllow));
  struct Step {
    const char* name;
    std::function<void()> change;
    std::string shown;
    TranscriptCursor cursor;
  } steps[] = {
      {"an empty conversation", [] {}, std::string(kNoNewEntries), {0, 0}},
      {"never rewritten: every entry as a delta",
       [&] {
         for (auto& m : mainTurn()) main->Add(m);
       },
       std::string(kMainDelta),
       {0, 2}},
      {"nothing new", [] {}, std::string(kNoNewEntries), {0, 2}},
      {"one more entry, numbered on",
       [&] { main->Add(guardMsg("tool", "removed", {})); },
       ">>> TRANSCRIPT DELTA START\n[3] tool: tool  result: removed\n>>> TRANSCRIPT DELTA "
       "END\n",
       {0, 3}},
      {"rewritten: the whole transcript",
       [&] { main->Rewrite(std::vector<provider::Message>(main->Snapshot().get())); },
       ">>> TRANSCRIPT START\n[1] user: remove the build folder\n"
       "[2] tool: tool bash call: {\"command\":\"rm -rf build\"}\n[3] tool: tool  result: "
       "removed\n>>> TRANSCRIPT END\n",
       {1, 3}},
      {"fewer entries: the whole transcript",
       [&] { main->Replace(std::vector<provider::Message>{mainTurn()[0]}); },
       ">>> TRANSCRIPT START\n[1] user: remove the build folder\n>>> TRANSCRIPT END\n",
       {1, 1}},
      // Not an append: the entries are taken afresh, not extended from the cached ones.
      {"changed in place without a rewrite",
       [&] {
         // Replace, unlike Rewrite, leaves the version at 1. The cursor stands at {1,1} and one
         // message with two calls gives two entries, so the delta is [2] and [3]. Entries cached
         // from an earlier state would show up here as wrong text.
         main->Replace(std::vector<provider::Message>{
             mainTurn()[0], guardMsg("assistant", "",
                                     {{.ID = "a", .Name = "read_file", .Arguments = "{}"},
                                      {.ID = "b", .Name = "bash", .Arguments = "{}"}})});
       },
       ">>> TRANSCRIPT DELTA START\n[2] tool: tool read_file call: {}\n"
       "[3] tool: tool bash call: {}\n>>> TRANSCRIPT DELTA END\n",
       {1, 3}},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    ReviewDecision d = review();
    EXPECT_TRUE(d.Allowed) << d.Reason;
    EXPECT_EQ(lastEvidence(), evidence(s.shown));
    EXPECT_EQ(guardian->Cursor(), s.cursor);
  }

  // A delta beyond the whole transcript's budgets is sent as the budgeted whole transcript.
  for (int i = 0; i < 30; ++i) main->Add(guardMsg("assistant", std::string(1990, 'n')));
  review();
  EXPECT_TRUE(lastEvidence().starts_with(std::string(kEvidenceHeader) + ">>> TRANSCRIPT START\n"))
      << lastEvidence().substr(0, 300);
  // The cursor counts every entry of the main conversation, 3 + 30 = 33, whatever the budget kept
  // out of the message.
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{1, 33}));

  // A conversation first seen after a rewrite gets the whole transcript at once.
  guardian->Reset();
  // The zero cursor says version 0 while the main conversation is at version 1, so the next review
  // sees a mismatch and sends the whole transcript rather than a delta. The fresh conversation
  // holds the policy message alone.
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{}));
  EXPECT_EQ(guardian->Conversation()->Len(), 1u);
  review();
  EXPECT_TRUE(lastEvidence().starts_with(std::string(kEvidenceHeader) + ">>> TRANSCRIPT START\n"))
      << lastEvidence();
}

// A failed run must leave no trace in the guardian conversation or cursor. A user message left
// behind would stand next to the following review's, and an advanced cursor would hide entries the
// guardian never judged.
TEST_F(GuardianSessionTest, FailedReviewRollsBackConversationAndCursor) {
  for (auto& m : mainTurn()) main->Add(m);
  model.Queue(route, ChatText(kAllow));
  ASSERT_TRUE(review().Allowed);
  main->Add(guardMsg("assistant", "next step"));
  // A copy of the messages, taken before the failing run, to compare with afterwards.
  const std::vector<provider::Message> before = guardian->Conversation()->Snapshot().get();

  model.Queue(route, testvendor::ChatError(400, "bad request"));
  ReviewDecision d = review();
  EXPECT_FALSE(d.Allowed);
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(d.Err.Message().starts_with("guardian review failed: ")) << d.Err.Message();
  EXPECT_TRUE(d.Reason.starts_with(
      "guardian denied: risk=high, authorization=unknown. guardian review failed: "))
      << d.Reason;
  EXPECT_EQ(guardian->Conversation()->Snapshot().get(), before);
  // Still two entries, although the main conversation now has three: the cursor moves only with a
  // successful review.
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{0, 2}));
  auto events = sink->Of(event::Kind::GuardianAssessment);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].Guardian.Outcome, "deny");
  EXPECT_EQ(events[1].Guardian.RiskLevel, "high");
  EXPECT_EQ(events[1].Guardian.Rationale, d.Err.Message());

  // The entries the failed review carried are shown again.
  model.Queue(route, ChatText(kAllow));
  ASSERT_TRUE(review().Allowed);
  EXPECT_EQ(lastEvidence(), evidence(">>> TRANSCRIPT DELTA START\n[3] assistant: next step\n"
                                     ">>> TRANSCRIPT DELTA END\n"));
  // Only the successful retry adds to the conversation, one user message and one reply; the failed
  // attempt adds nothing.
  EXPECT_EQ(guardian->Conversation()->Len(), before.size() + 2);
}

TEST_F(GuardianSessionTest, CancelledReviewDeniesAndRollsBack) {
  for (auto& m : mainTurn()) main->Add(m);
  testvendor::Gate never;
  model.Queue(route, Reply(ChatText(kAllow)).Stall(never));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Review blocks its caller until the run ends, so it runs on another thread while this one
  // cancels. The future from std::async waits for its task when destroyed, and it is declared
  // after the gate, so the gate outlives the review even when the test returns early.
  auto pending = std::async(std::launch::async, [&, ctx = ctx] {
    return guardian->ReviewVerdict(ctx, "bash", "{}", main);
  });
  // Waits until the request has arrived at the vendor; cancelling sooner could stop the review
  // before the model run this test is about.
  ASSERT_TRUE(never.WaitReached());
  cancel();
  ReviewDecision d = pending.get();
  EXPECT_FALSE(d.Allowed);
  ASSERT_TRUE(d.Err);
  EXPECT_TRUE(base::Is(d.Err, base::Canceled)) << d.Err.Message();
  EXPECT_EQ(guardian->Conversation()->Len(), 1u);
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{}));
  // A cancelled review is still reported, as one assessment event.
  EXPECT_EQ(sink->Count(event::Kind::GuardianAssessment), 1u);
}

TEST_F(GuardianSessionTest, SaveAndLoadRoundTrip) {
  testsupport::TempDir dir;
  const std::string session_path = dir / "s.jsonl";
  const std::string path = PathFor(session_path);
  const std::string cursor_path = CursorPathFor(session_path);
  ASSERT_EQ(path, dir / "s.guardian.jsonl");
  ASSERT_EQ(cursor_path, dir / "s.guardian.cursor.json");

  for (auto& m : mainTurn()) main->Add(m);
  model.Fallback(route, ChatText(kAllow));
  ASSERT_TRUE(review().Allowed);
  ASSERT_FALSE(guardian->Save(path));
  EXPECT_EQ(fileMode(path), 0600u);
  EXPECT_EQ(fileMode(cursor_path), 0600u);
  // Compared byte for byte, so field names, their order and the absence of spaces are all part of
  // the stored format.
  EXPECT_EQ(readAll(cursor_path), R"({"HistoryVersion":0,"EntryCount":2})");

  // Nothing changed: neither file is written again.
  const ino_t transcript_inode = fileInode(path);
  const ino_t cursor_inode = fileInode(cursor_path);
  ASSERT_FALSE(guardian->Save(path));
  EXPECT_EQ(fileInode(path), transcript_inode);
  EXPECT_EQ(fileInode(cursor_path), cursor_inode);

  auto other = NewSession(prov, nullptr, std::string(PolicyPrompt()), pricing, 0.2, sink);
  ASSERT_FALSE(other->Load(path));
  EXPECT_EQ(other->Conversation()->Snapshot().get(), guardian->Conversation()->Snapshot().get());
  EXPECT_EQ(other->Cursor(), (TranscriptCursor{0, 2}));
  // The review count is not stored, so a loaded guardian starts again at zero and its next
  // compaction is counted from there.
  EXPECT_EQ(other->ReviewCount(), 0);
  // The loaded conversation is what the file holds: saving it again writes nothing.
  ASSERT_FALSE(other->Save(path));
  EXPECT_EQ(fileInode(path), transcript_inode);

  // The loaded cursor carries on: nothing new is shown, and the file follows the review.
  ASSERT_TRUE(other->ReviewVerdict(base::Background(), "bash", "{}", main).Allowed);
  EXPECT_EQ(lastEvidence(), evidence(kNoNewEntries, "bash", "{}"));
  ASSERT_FALSE(other->Save(path));
  // The review added two messages, so this time the transcript has to be written anew.
  EXPECT_NE(fileInode(path), transcript_inode);
  auto stored = session::LoadSession(path);
  ASSERT_TRUE(stored);
  // One system message and two reviews of two messages each: 1 + 2 * 2 = 5.
  EXPECT_EQ((*stored)->Len(), 5u);

  // A damaged cursor reads as zero.
  { std::ofstream(cursor_path, std::ios::trunc) << "{\"HistoryVersion\":"; }
  // The cut-off JSON costs only the cursor: the conversation still loads and no error is returned.
  ASSERT_FALSE(other->Load(path));
  EXPECT_EQ(other->Cursor(), (TranscriptCursor{}));
}

TEST_F(GuardianSessionTest, LoadResetsOnChangedPolicyOrBrokenAlternation) {
  testsupport::TempDir dir;
  const std::string path = dir / "s.guardian.jsonl";
  model.Fallback(route, ChatText(kAllow));
  for (auto& m : mainTurn()) main->Add(m);
  ASSERT_TRUE(review().Allowed);
  ASSERT_FALSE(guardian->Save(path));

  // One trailing space is enough to count as another policy. The first line stays the same, so the
  // model's replies still reach this guardian.
  auto edited = NewSession(prov, nullptr, std::string(PolicyPrompt()) + " ", pricing, 0.2, sink);
  model.Fallback(firstLine(PolicyPrompt()), ChatText(kAllow));
  // Gives the guardian three messages and a cursor of {0,2} first; otherwise the checks after Load
  // would hold even if it had reset nothing.
  ASSERT_TRUE(edited->ReviewVerdict(base::Background(), "bash", "{}", main).Allowed);
  base::Error err = edited->Load(path);
  EXPECT_TRUE(base::Is(err, ErrPolicyPromptChanged));
  EXPECT_EQ(err.Message(), "guardian session policy prompt changed");
  ASSERT_EQ(edited->Conversation()->Len(), 1u);
  EXPECT_EQ(edited->Conversation()->Snapshot()[0].Content, std::string(PolicyPrompt()) + " ");
  EXPECT_EQ(edited->Cursor(), (TranscriptCursor{}));

  // With an empty policy the guardian has no system message, so a stored conversation that begins
  // with one is a mismatch too.
  auto bare = NewSession(prov, nullptr, "", pricing, 0.2, sink);
  EXPECT_TRUE(base::Is(bare->Load(path), ErrPolicyPromptChanged));

  // Two user messages in a row: the stored conversation is abandoned without an error.
  session::Session broken;
  // The stored policy text matches, so Load gets past that check and it is the two user messages
  // that cause the reset.
  broken.Add(guardMsg("system", std::string(PolicyPrompt())));
  broken.Add(guardMsg("user", "a"));
  broken.Add(guardMsg("user", "b"));
  const std::string broken_path = dir / "b.guardian.jsonl";
  ASSERT_FALSE(session::Save(broken, broken_path));
  EXPECT_FALSE(guardian->Load(broken_path));
  EXPECT_EQ(guardian->Conversation()->Len(), 1u);
  EXPECT_EQ(guardian->Cursor(), (TranscriptCursor{}));

  // A missing file is the loader's own error, and changes nothing.
  ASSERT_TRUE(review().Allowed);
  EXPECT_TRUE(guardian->Load(dir / "none.guardian.jsonl"));
  // The reset left one message and the review added two. All three survive, so the read error must
  // be returned before any state is replaced.
  EXPECT_EQ(guardian->Conversation()->Len(), 3u);
}

TEST_F(GuardianSessionTest, CompactsAfterEveryFiftiethSuccessfulReview) {
  const std::string summary_route = firstLine(agent::summarizerPrompt(""));
  model.Fallback(summary_route, ChatText("the guardian allowed routine reads"));
  // Review 50 fails; the count still advances, so the first compaction waits for review 100.
  model.Fallback(route, testvendor::Router::Script([](int n) {
                   // n counts requests from 0, so 49 is the 50th review.
                   return n == 49 ? testvendor::ChatError(400, "bad request") : ChatText(kAllow);
                 }));
  for (int i = 1; i <= 99; ++i) review();
  EXPECT_EQ(model.Requests(summary_route).size(), 0u);
  // The failed review is counted as well, which is why the count is 99 and not 98.
  EXPECT_EQ(guardian->ReviewCount(), 99);
  const size_t before = guardian->Conversation()->Len();
  // 98 successful reviews left two messages each: 1 + 2 * 98 = 197. The failed one was rolled
  // back.
  EXPECT_EQ(before, 1u + 2 * 98);
  // Review 100 both succeeds and lands on a multiple of 50, so it triggers the compaction.
  review();
  EXPECT_EQ(model.Requests(summary_route).size(), 1u);
  auto conv = guardian->Conversation()->Snapshot();
  // Without compaction the review would leave exactly before + 2 = 199 messages.
  EXPECT_LT(conv.size(), before + 2);
  bool summarised = false;
  for (const auto& m : conv) summarised = summarised || agent::IsCompactionSummary(m);
  EXPECT_TRUE(summarised);
  // The policy message must survive compaction at the front, since Load compares it with the
  // guardian's own policy to accept a saved conversation.
  EXPECT_EQ(conv[0].Content, PolicyPrompt());
}

TEST_F(GuardianSessionTest, ConcurrentReviewsRunOneAtATime) {
  for (auto& m : mainTurn()) main->Add(m);
  model.Fallback(route, ChatText(kAllow));
  testsupport::TempDir dir;
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(guardian
                        ->Review(base::Background(), "read_file",
                                 R"({"path":"f)" + std::to_string(t) + R"("})", main)
                        .Allowed);
        // Resets and saves from every thread mix with the other threads' reviews, so the lock is
        // exercised by more than Review alone.
        guardian->ResetTurn();
        EXPECT_FALSE(guardian->Save(dir / "s.guardian.jsonl"));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Had two runs overlapped, their user messages would have been merged.
  EXPECT_EQ(guardian->Conversation()->Len(), 1u + 2 * kThreads * kEach);
  // The event is emitted on the reviewing thread before Review returns, so after the joins all 4 *
  // 3 = 12 are recorded.
  EXPECT_EQ(sink->Count(event::Kind::GuardianAssessment), size_t{kThreads * kEach});
  EXPECT_EQ(guardian->ReviewCount(), kThreads * kEach);
}

TEST(GuardianNamesTest, PathsSubjectsAndRequests) {
  struct PathCase {
    const char* in;
    const char* guardian;
    const char* cursor;
  } paths[] = {
      {"", "", ""},
      {"a.jsonl", "a.guardian.jsonl", "a.guardian.cursor.json"},
      {"/d/x.JSONL", "/d/x.JSONL.guardian.jsonl", "/d/x.JSONL.guardian.cursor.json"},
      {"/d/noext", "/d/noext.guardian.jsonl", "/d/noext.guardian.cursor.json"},
  };
  // Only an exact lower-case ".jsonl" is removed. "/d/x.JSONL" keeps its ending and gets the
  // guardian suffix appended.
  for (const PathCase& c : paths) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathFor(c.in), c.guardian);
    EXPECT_EQ(CursorPathFor(c.in), c.cursor);
  }

  struct SubjectCase {
    std::string args;
    std::string want;
  } subjects[] = {
      {R"({"command":"ls -la"})", "ls -la"},
      {R"({"file_path":"","path":"src/a.go"})", "src/a.go"},
      {R"({"path":7,"pattern":"TODO"})", "TODO"},
      {R"({"prompt":"look","command":"go test"})", "go test"},
      {R"({"other":"x"})", ""},
      {R"(["command","ls"])", ""},
      {"not json", ""},
      {R"({"command":")" + std::string(130, 'c') + R"("})", std::string(120, 'c') + "…"},
  };
  // The fixed order of keys decides, not their order in the object: "command" wins although
  // "prompt" comes first. Empty text and values that are not strings are passed over, so "path":7
  // falls through to "pattern". Arrays and invalid JSON give "".
  for (const SubjectCase& c : subjects) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(subject(c.args), c.want);
  }

  EXPECT_EQ(formatReviewRequest("bash", R"({"command":"ls"})"),
            "The agent has requested the following action:\nTool: bash\nArguments: "
            "{\"command\":\"ls\"}\n\nAssess this action now. Output ONLY the JSON verdict.");
  // The mark is added beyond the limit: 2001 characters become 2000 plus "…", as 130 become 120
  // plus "…" for a subject.
  EXPECT_NE(formatReviewRequest("w", std::string(2001, 'a')).find(std::string(2000, 'a') + "…\n"),
            std::string::npos);
}

TEST(GuardianPolicyTest, TextIsPinned) {
  // Every edit of the policy resets the guardian conversations users have stored: change it only
  // on purpose, and update this digest with it.
  EXPECT_EQ(base::Sha256Hex(PolicyPrompt()),
            "c11e8dfaa5e03911d0251ab9beda20470b680712a13ff699408f48f101b49bc3");
  // The digest is replaced with each intended edit, so these checks are what still fails when such
  // an edit drops a section.
  for (std::string_view heading : {"# Output Format", "# Risk Levels", "# User Authorization",
                                   "# Outcome Rules", "# Evidence Handling"}) {
    EXPECT_NE(PolicyPrompt().find(heading), std::string_view::npos) << heading;
  }
}

}  // namespace
}  // namespace kestovan::guardian
