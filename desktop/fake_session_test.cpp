#include "desktop/fake_session_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "base/context.h"
#include "control/controller.h"
#include "event/event.h"
#include "event/event_testing.h"

namespace kestovan::desktop::testing {
namespace {

using ::testing::ElementsAre;

event::Event text(std::string t) {
  event::Event e;
  e.Kind = event::Kind::Text;
  e.Text = std::move(t);
  return e;
}

// The desktop's tests lean on the fake's turns behaving as a controller's do: one turn at a time,
// the scripted events then exactly one turn_done, the shared refusal while busy, and Close ending
// a held turn. The turns run on threads of the fake's own, so these also run under
// ThreadSanitizer.
TEST(FakeSessionTurns, ScriptedTurnsRunOneAtATimeAndEndWithTurnDone) {
  auto sink = std::make_shared<event::testing::RecordingSink>();
  FakeSession s(sink);
  s.ScriptTurn({text("a"), text("b")}, base::NewError("vendor down"));
  s.HoldTurns(true);
  s.SubmitDisplay("shown", "first");
  ASSERT_TRUE(s.WaitRunning());
  s.SubmitDisplay("shown", "second");  // refused: a turn runs
  EXPECT_TRUE(base::Is(s.RunTurn(base::Background(), "third"), control::ErrTurnAlreadyRunning));
  EXPECT_TRUE(s.TrySteer("more"));
  s.ReleaseTurn();
  ASSERT_TRUE(s.WaitTurns(1));
  EXPECT_THAT(s.Inputs(), ElementsAre("first"));
  auto texts = sink->Of(event::Kind::Text);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0].Text + texts[1].Text, "ab");
  auto done = sink->Of(event::Kind::TurnDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Err.Message(), "vendor down");
  EXPECT_FALSE(s.Running());

  // A held turn ends, cancelled, when the session is closed; later turns are refused.
  s.Submit("held");
  ASSERT_TRUE(s.WaitRunning());
  s.Close();
  EXPECT_EQ(s.closes.load(), 1);
  done = sink->Of(event::Kind::TurnDone);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_TRUE(done[1].Cancelled);
  EXPECT_TRUE(base::Is(s.RunTurn(base::Background(), "late"), control::ErrTurnAlreadyRunning));
}

TEST(FakeSessionTurns, ABusySessionRefusesTurns) {
  FakeSession s;
  s.SetBusy(true);
  EXPECT_TRUE(s.Running());
  EXPECT_TRUE(s.RuntimeStatus().Busy());
  EXPECT_TRUE(base::Is(s.RunTurn(base::Background(), "x"), control::ErrTurnAlreadyRunning));
  EXPECT_TRUE(base::Is(s.ClearSession(), control::ErrTurnAlreadyRunning));
  s.SetBusy(false);
  EXPECT_FALSE(s.RunTurn(base::Background(), "x"));
  EXPECT_THAT(s.Inputs(), ElementsAre("x"));
}

}  // namespace
}  // namespace kestovan::desktop::testing
