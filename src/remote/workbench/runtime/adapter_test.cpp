#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "control/controller_testing.h"
#include "provider/types.h"
#include "remote/workbench/runtime/controller.h"
#include "testvendor/chat.h"

namespace kestovan::remote::workbench::runtime {
namespace {

// One real controller on the scripted model server: a turn submitted through the adapter
// reaches the model, and the adapter's History shows the exchange.
TEST(AdaptController, SubmittedTurnReachesTheModelAndHistory) {
  control::ControllerDriver d;
  auto inner = d.Build();
  auto ctrl = AdaptController(inner);
  ASSERT_TRUE(ctrl);
  EXPECT_EQ(AdaptedController(ctrl), inner);
  EXPECT_EQ(AdaptedController(nullptr), nullptr);
  EXPECT_EQ(AdaptController(nullptr), nullptr);
  // Every ability is offered.
  EXPECT_NE(As<Steering>(ctrl), nullptr);
  EXPECT_NE(As<DurableGoalControl>(ctrl), nullptr);
  EXPECT_NE(As<JobCancelling>(ctrl), nullptr);

  EXPECT_EQ(ctrl->SessionPath(), d.SessionPath());
  EXPECT_EQ(ctrl->ModelRef(), inner->ModelRef());

  d.Enqueue(testvendor::ChatText("hello from the model"));
  ctrl->Submit("hello from the runtime");
  ASSERT_TRUE(d.WaitTurnSettled(1));
  EXPECT_FALSE(ctrl->Running());
  EXPECT_EQ(d.Requests().size(), 1u);
  EXPECT_NE(d.LastUserText(0).find("hello from the runtime"), std::string::npos);

  auto history = ctrl->History();
  bool user = false, assistant = false;
  for (const auto& m : history) {
    if (m.Role == provider::RoleUser && m.Content.find("hello from the runtime") != std::string::npos)
      user = true;
    if (m.Role == provider::RoleAssistant && m.Content == "hello from the model") assistant = true;
  }
  EXPECT_TRUE(user);
  EXPECT_TRUE(assistant);

  ctrl->Close();
}

}  // namespace
}  // namespace kestovan::remote::workbench::runtime
