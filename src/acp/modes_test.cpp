// Session modes over a real controller on the scripted vendor: "session/set_mode" row by row with
// its notices and their order, the goal draft flag, the drift notices at the end of a turn and the
// mode a stored session reopens in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.h"
#include "acp/service.h"
#include "acp/service_testing.h"
#include "base/json.h"
#include "control/controller.h"
#include "control/goalmachine.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::acp {
namespace {

using base::Json;
using namespace svctest;  // NOLINT(google-build-using-namespace)

// The stored record of a session, or none.
std::optional<acpSessionMeta> storedMeta(const std::string& transcript) {
  auto loaded = loadACPMeta(transcript);
  if (!loaded || !*loaded) return std::nullopt;
  return **loaded;
}

class ModesTest : public svcTest {
 protected:
  // Replies that stop a goal as blocked: one for each goal turn it takes.
  void enqueueBlocked(std::string_view reason) {
    vendor.Enqueue(testvendor::kChatPath,
                   testvendor::ChatText("cannot go on\n[goal:blocked:" + std::string(reason) + "]"),
                   static_cast<int>(control::kGoalBlocksToStop));
  }
  answered setMode(svcClient& c, const std::string& id, std::string_view mode) {
    return callWatching(c, "session/set_mode", {{"sessionId", id}, {"modeId", mode}});
  }
  // A turn answered with text; the updates written before its response.
  answered prompt(svcClient& c, const std::string& id, std::string_view text,
                  std::string_view reply = "done") {
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText(reply));
    return callWatching(c, "session/prompt", {{"sessionId", id}, {"prompt", textPrompt(text)}});
  }
};

TEST_F(ModesTest, SetModeAppliesItsRowAndTellsWhatChangedInOrder) {
  svcClient c(factory);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  // A finished turn gives the session its files, so every change is recorded.
  ASSERT_EQ(prompt(c, id, "hello").response["result"].value("stopReason", ""), "end_turn");

  answered plan = setMode(c, id, "plan");
  EXPECT_EQ(plan.response["result"], Json::object());
  EXPECT_EQ(
      plan.updates,
      (std::vector<Json>{{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}}}));
  EXPECT_TRUE(ctrl->PlanMode());
  EXPECT_EQ(storedMeta(transcript(id))->CollaborationMode, "plan");

  // Nothing changes the second time: nothing is sent, the answer is the same.
  answered again = setMode(c, id, "plan");
  EXPECT_EQ(again.response["result"], Json::object());
  EXPECT_TRUE(again.updates.empty()) << Json(again.updates).dump();

  // Letter case counts; a refused id touches nothing.
  for (std::string_view bad : {"Plan", " plan", "yolo", ""}) {
    answered refused = setMode(c, id, bad);
    EXPECT_EQ(errorCode(refused.response), kInvalidParams) << bad;
    EXPECT_EQ(errorText(refused.response), "session/set_mode: unknown modeId " + std::string(bad));
    EXPECT_TRUE(refused.updates.empty()) << bad;
  }
  EXPECT_TRUE(ctrl->PlanMode());
  EXPECT_EQ(ctrl->ToolApprovalMode(), "ask");

  // "default" from plan: the options first, then the mode.
  ctrl->SetGoal("a goal to clear");
  answered def = setMode(c, id, "default");
  EXPECT_EQ(def.response["result"], Json::object());
  ASSERT_EQ(def.updates.size(), 2u) << Json(def.updates).dump();
  EXPECT_EQ(def.updates[0]["sessionUpdate"], "config_option_update");
  EXPECT_EQ(currentValueOf(def.updates[0]["configOptions"], "tool_approval"), "ask");
  EXPECT_EQ(def.updates[1],
            (Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "normal"}}));
  EXPECT_FALSE(ctrl->PlanMode());
  EXPECT_EQ(ctrl->GoalStatus(), "stopped");

  // "auto" in normal: only the options tell; tool approval is "yolo" everywhere.
  answered yolo = setMode(c, id, "auto");
  EXPECT_EQ(yolo.response["result"], Json::object());
  ASSERT_EQ(yolo.updates.size(), 1u) << Json(yolo.updates).dump();
  EXPECT_EQ(yolo.updates[0]["sessionUpdate"], "config_option_update");
  EXPECT_EQ(currentValueOf(yolo.updates[0]["configOptions"], "tool_approval"), "yolo");
  EXPECT_EQ(ctrl->ToolApprovalMode(), "yolo");
  auto meta = storedMeta(transcript(id));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->ToolApprovalMode, "yolo");
  EXPECT_EQ(meta->CollaborationMode, "normal");

  // "normal" keeps the tool approval mode.
  setMode(c, id, "plan");
  answered normal = setMode(c, id, "normal");
  EXPECT_EQ(
      normal.updates,
      (std::vector<Json>{{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "normal"}}}));
  EXPECT_EQ(ctrl->ToolApprovalMode(), "yolo");
}

TEST_F(ModesTest, SetModeRefusesBadParamsAndUnknownSessions) {
  svcClient c(factory);
  newSession(c);
  Json unknown = c.call("session/set_mode", {{"sessionId", "nope"}, {"modeId", "plan"}});
  EXPECT_EQ(errorCode(unknown), kInvalidParams);
  EXPECT_EQ(errorText(unknown), "session/set_mode: unknown session nope");
  Json typed = c.call("session/set_mode", {{"sessionId", "nope"}, {"modeId", 3}});
  EXPECT_EQ(errorCode(typed), kInvalidParams);
  EXPECT_EQ(errorText(typed),
            "session/set_mode: json: cannot unmarshal number into Go struct field "
            "SessionSetModeParams.modeId of type string");
  Json list = c.call("session/set_mode", Json::array());
  EXPECT_EQ(errorCode(list), kInvalidParams);
  EXPECT_EQ(errorText(list).rfind("session/set_mode: ", 0), 0u) << errorText(list);
}

TEST_F(ModesTest, GoalWhileNoGoalRunsMakesTheNextPromptTheGoalOnce) {
  svcClient c(factory);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);

  answered goal = setMode(c, id, "goal");
  EXPECT_EQ(
      goal.updates,
      (std::vector<Json>{{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "goal"}}}));
  EXPECT_EQ(ctrl->GoalStatus(), "stopped");

  // The goal turns end blocked: the goal stays set but no longer runs, so the mode drifts back.
  enqueueBlocked("version");
  answered turn = callWatching(
      c, "session/prompt", {{"sessionId", id}, {"prompt", textPrompt("ship the release notes")}});
  ASSERT_EQ(turn.response["result"].value("stopReason", ""), "end_turn") << turn.response.dump();
  EXPECT_EQ(ctrl->Goal(), "ship the release notes");
  EXPECT_EQ(ctrl->GoalStatus(), "blocked");
  std::vector<Json> modes;
  for (const Json& u : turn.updates) {
    if (u["sessionUpdate"] == "current_mode_update") modes.push_back(u);
  }
  EXPECT_EQ(
      modes,
      (std::vector<Json>{{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "normal"}}}));

  // The flag was taken: the next prompt is an ordinary turn.
  ASSERT_TRUE(prompt(c, id, "what now").response.contains("result"));
  EXPECT_EQ(ctrl->Goal(), "ship the release notes");
}

TEST_F(ModesTest, GoalWhileAGoalRunsLeavesTheNextPromptToTheGoal) {
  svcClient c(factory);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  ctrl->SetGoal("the running goal");
  ASSERT_EQ(ctrl->GoalStatus(), "running");

  EXPECT_EQ(setMode(c, id, "goal").response["result"], Json::object());
  enqueueBlocked("input");
  answered turn =
      callWatching(c, "session/prompt", {{"sessionId", id}, {"prompt", textPrompt("keep at it")}});
  ASSERT_TRUE(turn.response.contains("result")) << turn.response.dump();
  // The prompt did not replace the goal; once it stopped, the mode is "normal" again.
  EXPECT_EQ(ctrl->Goal(), "the running goal");
  EXPECT_EQ(ctrl->GoalStatus(), "blocked");
  ASSERT_FALSE(turn.updates.empty());
  std::vector<std::string> modes;
  for (const Json& u : turn.updates) {
    if (u["sessionUpdate"] == "current_mode_update") modes.push_back(u["currentModeId"]);
  }
  EXPECT_EQ(modes, (std::vector<std::string>{"normal"}));
}

TEST_F(ModesTest, ATurnThatChangedPlanModeOrToolApprovalEndsWithTheirNotices) {
  svcClient c(factory);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  setMode(c, id, "plan");

  // While the turn runs, the controller leaves plan mode and its approval mode changes.
  testvendor::Gate gate;
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatStream().Text("working").Pause(gate).Finish("stop").Done());
  const size_t from = c.messages().size();
  const int64_t req = c.send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("go")}});
  ASSERT_TRUE(gate.WaitReached());
  ctrl->SetPlanMode(false);
  ctrl->SetToolApprovalMode("auto");
  gate.Open();
  Json r = c.response(req);
  ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();

  const auto msgs = c.messages();
  const size_t end = indexOfResponse(msgs, req);
  std::vector<Json> notices;
  for (const Json& u : updatesBetween(msgs, from, end)) {
    if (u["sessionUpdate"] == "current_mode_update" || u["sessionUpdate"] == "config_option_update")
      notices.push_back(u);
  }
  ASSERT_EQ(notices.size(), 2u) << Json(notices).dump();
  EXPECT_EQ(notices[0],
            (Json{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "normal"}}));
  EXPECT_EQ(notices[1]["sessionUpdate"], "config_option_update");
  EXPECT_EQ(currentValueOf(notices[1]["configOptions"], "tool_approval"), "auto");
  auto meta = storedMeta(transcript(id));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->CollaborationMode, "normal");
  EXPECT_EQ(meta->ToolApprovalMode, "auto");

  // A turn that changes nothing ends without them.
  answered quiet = prompt(c, id, "again");
  for (const Json& u : quiet.updates) {
    EXPECT_NE(u["sessionUpdate"], "current_mode_update") << u.dump();
    EXPECT_NE(u["sessionUpdate"], "config_option_update") << u.dump();
  }
}

TEST_F(ModesTest, AStoredModeIsRestoredWhenTheSessionReopens) {
  const std::string id = storedSession();
  for (const std::string stored : {"plan", " GOAL ", "normal"}) {
    auto meta = storedMeta(transcript(id));
    ASSERT_TRUE(meta);
    meta->CollaborationMode = stored;
    ASSERT_FALSE(saveACPMeta(transcript(id), *meta));

    svcClient c(factory);
    Json r = c.call("session/resume", {{"sessionId", id}, {"cwd", workspace()}});
    ASSERT_TRUE(r.contains("result")) << r.dump();
    auto ctrl = factory->lastController();
    ASSERT_TRUE(ctrl);
    if (stored == "plan") {
      EXPECT_EQ(r["result"]["modes"]["currentModeId"], "plan");
      EXPECT_TRUE(ctrl->PlanMode());
    } else if (stored == " GOAL ") {
      // No goal came back running: the next prompt becomes the goal.
      EXPECT_EQ(r["result"]["modes"]["currentModeId"], "goal");
      EXPECT_FALSE(ctrl->PlanMode());
      enqueueBlocked("wait");
      Json turn = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("the goal")}});
      ASSERT_TRUE(turn.contains("result")) << turn.dump();
      EXPECT_EQ(ctrl->Goal(), "the goal");
    } else {
      EXPECT_EQ(r["result"]["modes"]["currentModeId"], "normal");
      EXPECT_FALSE(ctrl->PlanMode());
    }
    c.closeInput();
    ASSERT_TRUE(c.served());
  }
}

}  // namespace
}  // namespace kestovan::acp
