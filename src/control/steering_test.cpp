// Steering and questions through a real controller: a real agent turn against the scripted
// vendor, the "ask" tool asking through the controller, and answers given from the test's task as
// a front end gives them.
#include "control/steering.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "agent/ask.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/controller_testing.h"

namespace kestovan::control {
namespace {

using event::Kind;
using ::testing::HasSubstr;
using testvendor::ChatStream;
using testvendor::ChatText;
using Answers = std::vector<event::AskAnswer>;

constexpr std::string_view kSteerAskArgs =
    R"({"questions":[{"header":"Style","question":"Tabs or spaces?",)"
    R"("options":[{"label":"Tabs"},{"label":"Spaces"}]}]})";

class SteeringTest : public ::testing::Test, public ControllerDriver {
 protected:
  // A controller whose agent has the "ask" tool and asks through the controller.
  std::shared_ptr<Controller> BuildAsking(base::Duration timeout = base::Duration{0}) {
    tools->Add(std::make_shared<agent::AskTool>());
    Parts p = Base();
    p.ApprovalTimeout = timeout;
    auto c = Build(std::move(p));
    agent->SetAsker(c->QuestionAsker());
    return c;
  }
  // The id of the n-th ask_request, waited for.
  std::string AskID(size_t n = 1) {
    if (!sink->WaitFor(Kind::AskRequest, n)) return "<no ask_request>";
    return sink->Of(Kind::AskRequest)[n - 1].Ask.ID;
  }
};

// Guidance sent while the answer streams reaches that turn (by TrySteer and by Steer): no turn of
// its own is admitted, the next model requests carry it, and it counts as consumed only once
// taken.
TEST_F(SteeringTest, SteerReachesTheRunningTurn) {
  testvendor::Gate answering;
  Enqueue(ChatStream().Text("Here it").Pause(answering).Text(" is.").Finish("stop").Done());
  Enqueue(ChatText("Here it is, in French."));
  Enqueue(ChatText("Short: voici."));
  auto c = Build();
  EXPECT_FALSE(c->TrySteer("too early"));
  c->Send("translate");
  ASSERT_TRUE(answering.WaitReached());
  EXPECT_TRUE(c->TrySteer("in French please"));
  EXPECT_FALSE(c->SteerConsumed());
  c->Steer("and keep it short");
  answering.Open();
  ASSERT_TRUE(WaitTurnDone(1));
  c->Close();

  EXPECT_TRUE(c->SteerConsumed());
  EXPECT_EQ(sink->Count(Kind::TurnDone), 1u);
  // One guidance per step.
  ASSERT_EQ(Requests().size(), 3u);
  EXPECT_THAT(LastUserText(1), HasSubstr("in French please"));
  EXPECT_THAT(LastUserText(2), HasSubstr("and keep it short"));
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// Without an executor nothing can take guidance: TrySteer is false, nothing is left unconsumed,
// and Steer's fallback turn ends without a model request.
TEST_F(SteeringTest, WithoutAnExecutorGuidanceGoesNowhere) {
  Parts p = Base();
  p.Executor = nullptr;
  auto c = Build(std::move(p));
  EXPECT_FALSE(c->TrySteer("hello"));
  EXPECT_TRUE(c->SteerConsumed());
  c->Steer("hello");
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(sink->NoticeCodes().empty());
}

// The model's question reaches the front end as one ask_request; the chosen label goes back to
// the model as the tool's result, and the question is no longer pending.
TEST_F(SteeringTest, QuestionAnsweredDuringATurn) {
  Enqueue(testvendor::ChatToolCalls({{"a1", "ask", std::string(kSteerAskArgs)}}));
  Enqueue(ChatText("tabs it is"));
  auto c = BuildAsking();
  c->Send("format the file");
  const std::string id = AskID();
  auto asks = sink->Of(Kind::AskRequest);
  ASSERT_EQ(asks.size(), 1u);
  ASSERT_EQ(asks[0].Ask.Questions.size(), 1u);
  EXPECT_EQ(asks[0].Ask.Questions[0].Prompt, "Tabs or spaces?");
  EXPECT_TRUE(c->PendingPrompt());
  // A blank typed text still counts as a choice: it is delivered, the turn goes on.
  c->AnswerQuestion(id, Answers{{.QuestionID = "q1", .Selected = {"Tabs", "  "}}});
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_FALSE(c->PendingPrompt());
  EXPECT_FALSE(sink->Of(Kind::TurnDone)[0].Cancelled);
  ASSERT_EQ(Requests().size(), 2u);
  EXPECT_THAT(ToolResultSent(1), HasSubstr("Tabs"));
}

// Answers without any selection dismiss the question: while the turn runs they cancel it, and no
// further model request is made.
TEST_F(SteeringTest, EmptyAnswersDuringATurnCancelIt) {
  Enqueue(testvendor::ChatToolCalls({{"a1", "ask", std::string(kSteerAskArgs)}}));
  auto c = BuildAsking();
  c->Send("format the file");
  c->AnswerQuestion(AskID(), Answers{{.QuestionID = "q1", .Selected = {}}});
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_TRUE(sink->Of(Kind::TurnDone)[0].Cancelled);
  EXPECT_EQ(Requests().size(), 1u);
  EXPECT_FALSE(c->PendingPrompt());
}

// Cancelling the turn ends the waiting question with it; a late answer is ignored.
TEST_F(SteeringTest, QuestionEndsWithTheCancelledTurn) {
  Enqueue(testvendor::ChatToolCalls({{"a1", "ask", std::string(kSteerAskArgs)}}));
  auto c = BuildAsking();
  c->Send("format the file");
  const std::string id = AskID();
  c->Cancel();
  ASSERT_TRUE(WaitTurnDone(1));
  EXPECT_TRUE(sink->Of(Kind::TurnDone)[0].Cancelled);
  EXPECT_FALSE(c->PendingPrompt());
  c->AnswerQuestion(id, Answers{{.QuestionID = "q1", .Selected = {"Tabs"}}});
  EXPECT_EQ(Requests().size(), 1u);
}

// Outside a turn the answers are delivered as they are, even without a selection; a question
// that times out fails with the deadline error and is forgotten.
TEST_F(SteeringTest, AskOutsideATurnAndItsTimeOut) {
  auto c = BuildAsking();
  const std::vector<event::AskQuestion> qs = {{.ID = "q1", .Prompt = "Go on?"}};
  auto asked = std::async(std::launch::async, [&] { return c->Ask(base::Background(), qs); });
  c->AnswerQuestion(AskID(1), Answers{{.QuestionID = "q1"}});
  auto got = asked.get();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Answers{{.QuestionID = "q1"}}));

  c->Close();
  auto timed = BuildAsking(std::chrono::milliseconds(20));
  auto late = timed->Ask(base::Background(), qs);
  ASSERT_FALSE(late);
  EXPECT_TRUE(base::Is(late.error(), base::DeadlineExceeded)) << late.error().Message();
  EXPECT_FALSE(timed->PendingPrompt());
  timed->AnswerQuestion(sink->Of(Kind::AskRequest).back().Ask.ID, Answers{});
  EXPECT_FALSE(timed->PendingPrompt());
}

// One prompt at a time: an open question holds the prompt lock for its whole wait, and approval
// requests and questions raised together are shown one after another, each alone.
TEST_F(SteeringTest, QuestionsAndApprovalsShowOneAtATime) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<size_t> pending_at_emit;
  Controller* ctl_seen = nullptr;  // set before any prompt is raised
  sink->before_emit = [&](const event::Event& e) {
    if (e.Kind != Kind::AskRequest && e.Kind != Kind::ApprovalRequest) return;
    auto [approvals, asks] = ctl_seen->approvals().snapshotPrompts();
    std::lock_guard lock(mu);
    pending_at_emit.push_back(approvals.size() + asks.size());
    cv.notify_all();
  };
  auto c = BuildAsking();
  ctl_seen = c.get();
  auto wait_shown = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return pending_at_emit.size() >= n; });
  };

  const std::vector<event::AskQuestion> qs = {{.ID = "q1", .Prompt = "Go on?"}};
  const Answers yes = {{.QuestionID = "q1", .Selected = {"yes"}}};
  auto first = std::async(std::launch::async, [&] { return c->Ask(base::Background(), qs); });
  ASSERT_TRUE(wait_shown(1));
  EXPECT_FALSE(c->approvals().promptMu().try_lock());

  constexpr size_t kSteerPrompts = 4;
  std::vector<std::future<bool>> others;
  for (size_t i = 0; i < kSteerPrompts; i++) {
    others.push_back(std::async(std::launch::async, [&, i] {
      if (i % 2 == 0) {
        return c
            ->requestApprovalDecisionWithOptions(base::Background(), "web_fetch",
                                                 "https://example.test", "", "", false, false)
            .allow;
      }
      return c->Ask(base::Background(), qs).has_value();
    }));
  }
  auto answer_pending = [&] {
    auto [approvals, asks] = c->approvals().snapshotPrompts();
    EXPECT_EQ(approvals.size() + asks.size(), 1u);
    for (auto& a : approvals) c->Approve(a.ID, true, false, false);
    for (auto& a : asks) c->AnswerQuestion(a.ID, yes);
  };
  answer_pending();
  ASSERT_TRUE(first.get());
  for (size_t shown = 2; shown <= 1 + kSteerPrompts; shown++) {
    ASSERT_TRUE(wait_shown(shown));
    answer_pending();
  }
  for (auto& f : others) EXPECT_TRUE(f.get());
  std::lock_guard lock(mu);
  EXPECT_EQ(pending_at_emit, std::vector<size_t>(1 + kSteerPrompts, 1u));
}

}  // namespace
}  // namespace kestovan::control
