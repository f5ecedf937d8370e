// Session configuration options: the lookup by canonical id and the category of an option, and
// "session/set_config_option" and "session/set_model" over a real controller on the scripted
// vendor, with and without a factory that gives configuration states.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/service_testing.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/controller.h"
#include "testvendor/chat.h"
#include "testvendor/testvendor.h"

namespace kestovan::acp {
namespace {

using base::Json;
using namespace svctest;  // NOLINT(google-build-using-namespace)

// Name is filled in after the braces because the ID initializer has already moved id away by then,
// so the label is copied from o.ID. An empty values list gives an option without choices, which is
// enough for the lookup test.
SessionConfigOption selectOption(std::string id, std::string category,
                                 std::vector<std::string> values, std::string current) {
  SessionConfigOption o{.ID = std::move(id),
                        .Name = "",
                        .Category = std::move(category),
                        .Type = "select",
                        .CurrentValue = std::move(current)};
  // Each choice uses one string as both value and label, so v is copied rather than moved.
  for (std::string& v : values) o.Options.push_back({.Value = v, .Name = v});
  o.Name = o.ID;
  return o;
}

TEST(ConfigOptionLookupTest, IdsAreCanonicalisedAndCategoriesFallBackToTheId) {
  // The want column below refers to these positions, so a new option belongs at the end. The ids
  // are deliberately uneven: one is padded with blanks, two are stored under an alias such as
  // "approval", and the last repeats the meaning of the first.
  const std::vector<SessionConfigOption> options = {
      selectOption("model", "", {}, ""),
      selectOption(" effort ", "", {}, ""),
      selectOption("runtime_profile", "custom", {}, ""),
      selectOption("approval", "", {}, ""),
      selectOption("theme", "", {}, ""),
      selectOption("models", "second", {}, ""),  // the same canonical id as the first
  };
  // Canonicalising works on both sides: "effort" finds the option stored as " effort ", and
  // "tool_approval" finds the one stored as "approval". Blanks around an id are dropped but letter
  // case is kept, so "Model" finds nothing. "models" gives 0 and not 5, although position 5 holds
  // that exact spelling, because the first canonical match wins.
  struct {
    std::string_view id;
    int want;  // index into options, -1 for none
  } cases[] = {
      {"model", 0},
      {"models", 0},
      {" model\t", 0},
      {"Model", -1},
      {"effort", 1},
      {"  effort ", 1},
      {"reasoning_effort", 1},
      {"thought_level", 1},
      {"Effort", -1},
      {"work_mode", 2},
      {"profile", 2},
      {"token_mode", 2},
      {"runtime_profile", 2},
      {"tool_approval", 3},
      {"approval_mode", 3},
      {"tool_approval_mode", 3},
      {"theme", 4},
      {"Theme", -1},
      {"", -1},
      {"unknown", -1},
  };
  for (const auto& tc : cases) {
    const SessionConfigOption* found = findConfigOption(options, tc.id);
    // The lookup returns a pointer into the vector, so subtracting data() gives the position. A
    // null result has to be mapped to -1 before that subtraction.
    const int at = found ? static_cast<int>(found - options.data()) : -1;
    EXPECT_EQ(at, tc.want) << "\"" << tc.id << "\"";
  }
  EXPECT_EQ(findConfigOption({}, "model"), nullptr);

  // One expected category for each option above, in the same order. A category that is set stays
  // as it is ("custom", "second"); an empty one is derived from the canonical id, so "approval"
  // gives "tool_approval", and an id without a known category, "theme", gives an empty string.
  const std::vector<std::string> categories = {"model", "thought_level", "custom", "tool_approval",
                                               "",      "second"};
  for (size_t i = 0; i < options.size(); ++i) {
    EXPECT_EQ(configOptionCategory(options[i]), categories[i]) << options[i].ID;
  }
}

// The scripted-vendor factory with configuration states: models "acme/m1" and "acme/m2", effort
// levels, work modes and an option no switch handles.
class optionsFactory final : public Factory,
                             public SessionDirProvider,
                             public SessionConfigStateProvider {
 public:
  // The wrapped factory is shared with the fixture and still builds the controllers, so a test
  // that serves its client from this wrapper can fetch the controller through
  // factory->lastController().
  explicit optionsFactory(std::shared_ptr<svcFactory> inner) : inner_(std::move(inner)) {}
  base::Result<std::shared_ptr<control::Controller>> NewSession(const base::Context& ctx,
                                                                SessionParams params) override {
    return inner_->NewSession(ctx, std::move(params));
  }
  std::string SessionDir() override { return inner_->SessionDir(); }
  // The method has the same name as its result type, so inside the class the type has to be
  // written with acp:: in front.
  base::Result<acp::SessionConfigState> SessionConfigState(
      const base::Context&, SessionConfigStateParams params) override {
    // The counter goes up before the comparison, so a failing call is counted too. With states()
    // at 3, a failAfter of 3 makes the fourth call fail, while 4 lets the fourth pass and fails
    // the fifth.
    if (++states_ > failAfter) return base::Fail(base::NewError("config: broken"));
    acp::SessionConfigState state;
    // What the session already chose is echoed back as the current value, and a default stands in
    // while nothing is chosen. Tool approval is not among these options; the service adds it, as
    // the id list in the tool approval test shows.
    state.Model = params.Model.empty() ? "acme/m1" : params.Model;
    state.EffortOverride = params.EffortOverride;
    state.RuntimeProfile = params.RuntimeProfile.empty() ? "balanced" : params.RuntimeProfile;
    state.ConfigOptions = {
        selectOption("model", "model", {"acme/m1", "acme/m2"}, state.Model),
        selectOption("effort", "thought_level", {"auto", "low", "high"}, "auto"),
        selectOption("work_mode", "work_mode", {"economy", "balanced", "delivery"},
                     state.RuntimeProfile),
        selectOption("theme", "appearance", {"dark"}, "dark"),
    };
    return state;
  }

  // The states computed so far; every one after failAfter fails with "config: broken".
  int states() const { return states_; }
  // The starting value is far above what a test reaches, so states succeed until a test lowers it.
  // Set it relative to states() just before the request that should fail, since earlier requests
  // have already used up a number of calls.
  std::atomic<int> failAfter = 1 << 30;

 private:
  std::shared_ptr<svcFactory> inner_;
  std::atomic<int> states_ = 0;
};

// Offers two factories over the same controllers: the inherited one, which gives no configuration
// states, and configured, which does. The choice is made where a test constructs its client.
class OptionsTest : public svcTest {
 protected:
  OptionsTest() : configured(std::make_shared<optionsFactory>(factory)) {}

  answered setOption(svcClient& c, const std::string& id, std::string_view config_id,
                     std::string_view value) {
    return callWatching(c, "session/set_config_option",
                        {{"sessionId", id}, {"configId", config_id}, {"value", value}});
  }
  // A finished turn, so that the session's files exist and every change is recorded.
  void turn(svcClient& c, const std::string& id) {
    // The reply has to be queued before the prompt is sent, because the call below waits for the
    // whole turn.
    vendor.Enqueue(testvendor::kChatPath, testvendor::ChatText("done"));
    Json r = c.call("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("hi")}});
    // A failed ASSERT leaves only this helper, not the test that called it, so the test goes on
    // with its next line.
    ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
  }
  std::string storedApproval(const std::string& id) {
    auto m = loadACPMeta(transcript(id));
    // A load error and an absent record both read as "<no file>", which equals no approval mode,
    // so a comparison fails with a readable message instead of dereferencing nothing.
    return m && *m ? (*m)->ToolApprovalMode : "<no file>";
  }

  std::shared_ptr<optionsFactory> configured;
};

// Keeps the order of the list, which the tests compare as well; an entry without an id shows up as
// an empty string.
std::vector<std::string> optionIDs(const Json& options) {
  std::vector<std::string> ids;
  for (const Json& o : options) ids.push_back(o.value("id", ""));
  return ids;
}

TEST_F(OptionsTest, TheOptionAndItsValueAreCheckedExactlyBeforeAnySwitch) {
  svcClient c(configured);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  // The id is canonicalised but the value is compared as sent. So " reasoning_effort " is found
  // and reported as "effort", while "high " is refused and its trailing blank leaves two spaces in
  // the message. An unknown id is echoed as the client wrote it. The last row passes both checks
  // and fails only because no switch handles "theme".
  struct {
    std::string_view config_id, value, want;
  } cases[] = {
      {"Model", "acme/m1", "unknown config option Model"},
      {"modell", "acme/m1", "unknown config option modell"},
      {"model", "acme/m3", "invalid value acme/m3 for model"},
      {"model", " acme/m2", "invalid value  acme/m2 for model"},
      {" reasoning_effort ", "high ", "invalid value high  for effort"},
      {"thought_level", "HIGH", "invalid value HIGH for effort"},
      {"effort", "", "invalid value  for effort"},
      {"profile", "Economy", "invalid value Economy for work_mode"},
      {"tool_approval", "YOLO", "invalid value YOLO for tool_approval"},
      {"approval", " yolo", "invalid value  yolo for tool_approval"},
      {"theme", "light", "invalid value light for theme"},
      {"theme", "dark", "unsupported config option theme"},
  };
  for (const auto& tc : cases) {
    answered a = setOption(c, id, tc.config_id, tc.value);
    EXPECT_EQ(errorCode(a.response), kInvalidParams) << tc.want;
    EXPECT_EQ(errorText(a.response), "session/set_config_option: " + std::string(tc.want));
    EXPECT_TRUE(a.updates.empty()) << tc.want;
  }
  // Several rows came close to a valid approval change, such as "YOLO" and " yolo"; the mode still
  // has its initial value after all of them.
  EXPECT_EQ(ctrl->ToolApprovalMode(), "ask");
}

TEST_F(OptionsTest, RequestsCheckTheirParamsAndTheSession) {
  svcClient c(configured);
  const std::string id = newSession(c);
  // The rows with a wrongly typed field use the real session id, so the type is the only thing
  // left to refuse.
  struct {
    std::string method;
    Json params;
    std::string want;
  } cases[] = {
      {"session/set_config_option",
       {{"sessionId", "nope"}, {"configId", "model"}, {"value", "acme/m2"}},
       "session/set_config_option: unknown session nope"},
      {"session/set_config_option",
       {{"sessionId", id}, {"configId", 7}, {"value", "x"}},
       "session/set_config_option: json: cannot unmarshal number into Go struct field "
       "SetSessionConfigOptionParams.configId of type string"},
      {"session/set_config_option",
       {{"sessionId", id}, {"configId", "tool_approval"}, {"value", true}},
       "session/set_config_option: json: cannot unmarshal bool into Go struct field "
       "SetSessionConfigOptionParams.value of type string"},
      {"session/set_model",
       {{"sessionId", "nope"}, {"modelId", "acme/m2"}},
       "session/set_model: unknown session nope"},
      {"session/set_model",
       {{"sessionId", id}, {"modelId", Json::array()}},
       "session/set_model: json: cannot unmarshal array into Go struct field "
       "SetSessionModelParams.modelId of type string"},
  };
  for (const auto& tc : cases) {
    Json r = c.call(tc.method, tc.params);
    EXPECT_EQ(errorCode(r), kInvalidParams) << tc.want;
    EXPECT_EQ(errorText(r), tc.want);
  }
  // Here params is a JSON string instead of an object. Only the method prefix is checked: rfind
  // with position 0 returns 0 exactly when the text starts with it.
  for (std::string method : {"session/set_config_option", "session/set_model"}) {
    Json r = c.call(method, "not an object");
    EXPECT_EQ(errorCode(r), kInvalidParams) << method;
    EXPECT_EQ(errorText(r).rfind(method + ": ", 0), 0u) << errorText(r);
  }
}

TEST_F(OptionsTest, ToolApprovalIsAppliedAtOnceAndAnsweredWithTheRefreshedOptions) {
  svcClient c(configured);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  turn(c, id);

  // The leading blank and the alias show that the switch goes by the canonical id; the answer
  // lists the option as "tool_approval".
  answered a = setOption(c, id, " approval_mode", "yolo");
  ASSERT_TRUE(a.response.contains("result")) << a.response.dump();
  const Json& options = a.response["result"]["configOptions"];
  EXPECT_EQ(optionIDs(options),
            (std::vector<std::string>{"model", "effort", "work_mode", "theme", "tool_approval"}));
  EXPECT_EQ(currentValueOf(options, "tool_approval"), "yolo");
  // The client was told before the answer, with the same list.
  ASSERT_EQ(a.updates.size(), 1u) << Json(a.updates).dump();
  EXPECT_EQ(a.updates[0],
            (Json{{"sessionUpdate", "config_option_update"}, {"configOptions", options}}));
  EXPECT_EQ(ctrl->ToolApprovalMode(), "yolo");
  EXPECT_EQ(storedApproval(id), "yolo");

  // During a turn: in force at once, answered while the turn still runs, and the end of the turn
  // finds nothing to tell.
  testvendor::Gate gate;
  // The stream stops after "working" until the gate opens, and WaitReached returns once it has got
  // there, so the option request below surely falls inside the turn.
  vendor.Enqueue(testvendor::kChatPath,
                 testvendor::ChatStream().Text("working").Pause(gate).Finish("stop").Done());
  // Taken before the prompt is sent, so the range searched later covers the notices of the whole
  // turn.
  const size_t from = c.messages().size();
  const int64_t req = c.send("session/prompt", {{"sessionId", id}, {"prompt", textPrompt("go")}});
  ASSERT_TRUE(gate.WaitReached());
  answered during = setOption(c, id, "tool_approval", "auto");
  ASSERT_TRUE(during.response.contains("result")) << during.response.dump();
  // The gate is still closed when the answer is in, so the request did not wait for the turn. Had
  // it queued behind the turn, setOption would never return, because the gate opens only
  // afterwards.
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(currentValueOf(during.response["result"]["configOptions"], "tool_approval"), "auto");
  EXPECT_EQ(ctrl->ToolApprovalMode(), "auto");
  gate.Open();
  Json r = c.response(req);
  ASSERT_EQ(r["result"].value("stopReason", ""), "end_turn") << r.dump();
  const auto msgs = c.messages();
  size_t option_updates = 0;
  for (const Json& u : updatesBetween(msgs, from, indexOfResponse(msgs, req))) {
    if (u["sessionUpdate"] == "config_option_update") ++option_updates;
  }
  // The request recorded "auto" in the session, so emitToolApprovalDrift swaps "auto" for "auto"
  // at the end of the turn and returns early. A count of 2 would mean the session's copy had been
  // left behind.
  EXPECT_EQ(option_updates, 1u);  // the one of the request
  EXPECT_EQ(storedApproval(id), "auto");
}

TEST_F(OptionsTest, AStateThatCannotBeComputedFailsTheRequestOrOnlyItsNotice) {
  svcClient c(configured);
  const std::string id = newSession(c);
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);
  turn(c, id);

  // Before the lookup: nothing is applied.
  configured->failAfter = configured->states();
  answered early = setOption(c, id, "tool_approval", "yolo");
  EXPECT_EQ(errorCode(early.response), kInternalError);
  EXPECT_EQ(errorText(early.response), "session/set_config_option: config: broken");
  EXPECT_EQ(ctrl->ToolApprovalMode(), "ask");

  // After the switch: the mode stays applied and stored, and the client gets no update.
  configured->failAfter = configured->states() + 1;
  answered late = setOption(c, id, "tool_approval", "yolo");
  EXPECT_EQ(errorCode(late.response), kInternalError);
  EXPECT_EQ(errorText(late.response), "session/set_config_option: config: broken");
  EXPECT_TRUE(late.updates.empty()) << Json(late.updates).dump();
  EXPECT_EQ(ctrl->ToolApprovalMode(), "yolo");
  EXPECT_EQ(storedApproval(id), "yolo");

  // A mode change only loses its options notice.
  configured->failAfter = configured->states();
  ASSERT_TRUE(callWatching(c, "session/set_mode", {{"sessionId", id}, {"modeId", "plan"}})
                  .response.contains("result"));
  answered mode = callWatching(c, "session/set_mode", {{"sessionId", id}, {"modeId", "default"}});
  EXPECT_EQ(mode.response["result"], Json::object());
  EXPECT_EQ(
      mode.updates,
      (std::vector<Json>{{{"sessionUpdate", "current_mode_update"}, {"currentModeId", "normal"}}}));
  EXPECT_EQ(ctrl->ToolApprovalMode(), "ask");
  EXPECT_EQ(storedApproval(id), "ask");
}

TEST_F(OptionsTest, WithoutConfigStatesOnlyToolApprovalIsOffered) {
  svcClient c(factory);
  Json created = c.call("session/new", {{"cwd", workspace()}});
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["sessionId"];
  EXPECT_FALSE(created["result"].contains("models"));
  // Compared as whole JSON, so a second option or a different current value would fail the test.
  EXPECT_EQ(created["result"]["configOptions"], ConfigOptionsJson({toolApprovalOption("ask")}));
  auto ctrl = factory->lastController();
  ASSERT_TRUE(ctrl);

  // With no state there is no "model" option, so the lookup refuses the id before the value
  // matters.
  answered model = setOption(c, id, "model", "acme/m1");
  EXPECT_EQ(errorCode(model.response), kInvalidParams);
  EXPECT_EQ(errorText(model.response), "session/set_config_option: unknown config option model");

  answered approval = setOption(c, id, "tool_approval", "auto");
  ASSERT_TRUE(approval.response.contains("result")) << approval.response.dump();
  EXPECT_EQ(approval.response["result"]["configOptions"],
            ConfigOptionsJson({toolApprovalOption("auto")}));
  EXPECT_EQ(ctrl->ToolApprovalMode(), "auto");

  // Without configuration states there is no model to switch to; nothing changes.
  answered switched = callWatching(c, "session/set_model", {{"sessionId", id}, {"modelId", "x"}});
  // The params are well formed here; it is the session that cannot switch, hence kInvalidRequest
  // and not kInvalidParams.
  EXPECT_EQ(errorCode(switched.response), kInvalidRequest) << switched.response.dump();
  EXPECT_EQ(errorText(switched.response),
            "session/set_model: model switching is unavailable in this session");
  // Compares pointers: the refused switch must not have had the factory build another controller.
  EXPECT_EQ(factory->lastController(), ctrl);
}

}  // namespace
}  // namespace kestovan::acp
