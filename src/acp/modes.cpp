// Session modes: "session/set_mode" and the drift notices at the end of a turn.
//
// The mode is the editor's face of two controller states, plan mode and the goal, plus the goal
// draft flag of the session (the next prompt becomes the goal). Every change here runs under the
// session's stateChangeMu, so a mode request and the end of a turn never interleave their notices.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/sink.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// What a "modeId" does: the controller's plan switch and goal, the tool approval mode it sets
// (none: unchanged) and the mode it leads to.
struct modeChange {
  bool plan = false;              // plan mode on ("plan") or off (every other row)
  bool clearGoal = false;         // the goal is cleared
  std::string_view toolApproval;  // empty: left alone
  std::string_view mode;          // the resulting mode id
};

// Exact, case-sensitive ids: "Plan" is no mode.
std::optional<modeChange> modeChangeFor(std::string_view id) {
  if (id == "normal") return modeChange{.clearGoal = true, .mode = "normal"};
  if (id == "default")
    return modeChange{.clearGoal = true, .toolApproval = "ask", .mode = "normal"};
  if (id == "auto") return modeChange{.clearGoal = true, .toolApproval = "yolo", .mode = "normal"};
  if (id == "goal") return modeChange{.mode = "goal"};
  if (id == "plan") return modeChange{.plan = true, .clearGoal = true, .mode = "plan"};
  return std::nullopt;
}

// An empty stored mode id reads as "normal".
std::string modeOrNormal(std::string mode) { return mode.empty() ? "normal" : mode; }

base::Json currentModeUpdate(std::string_view mode) {
  base::Json update = base::Json::object();
  update["sessionUpdate"] = "current_mode_update";
  update["currentModeId"] = std::string(mode);
  return update;
}

}  // namespace

base::Json configOptionUpdate(const std::vector<SessionConfigOption>& options) {
  base::Json update = base::Json::object();
  update["sessionUpdate"] = "config_option_update";
  update["configOptions"] = ConfigOptionsJson(options);
  return update;
}

base::Result<Reply> service::sessionSetMode(const base::Context& ctx, std::string_view params) {
  constexpr std::string_view kMethod = "session/set_mode";
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
  std::string id, mode_id;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "sessionId"), id,
                                         "Go struct field SessionSetModeParams.sessionId")) {
    return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "modeId"), mode_id,
                                         "Go struct field SessionSetModeParams.modeId")) {
    return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  auto s = session(id);
  if (!s) return base::Fail(rpcError(kInvalidParams, kMethod, "unknown session " + id));

  std::lock_guard change(s->stateChangeMu);
  // An unknown id is refused before anything is touched.
  const std::optional<modeChange> row = modeChangeFor(mode_id);
  if (!row) return base::Fail(rpcError(kInvalidParams, kMethod, "unknown modeId " + mode_id));
  const std::shared_ptr<acpController> ctrl = s->currentCtrl();
  if (row->plan) {
    ctrl->ClearGoal();
    ctrl->SetPlanMode(true);
  } else {
    ctrl->SetPlanMode(false);
    if (row->clearGoal) ctrl->ClearGoal();
  }
  // "goal" while no goal runs: the next prompt becomes the goal.
  s->setGoalDraftMode(row->mode == "goal" && ctrl->GoalStatus() != "running");

  if (!row->toolApproval.empty()) {
    ctrl->SetToolApprovalMode(row->toolApproval);
    s->setToolApprovalMode(row->toolApproval);
    // A state that cannot be computed only costs the notice.
    if (auto state = configStateForSession(ctx, s)) {
      s->sink->sendUpdate(configOptionUpdate(state->ConfigOptions));
    }
  }
  const std::string previous = modeOrNormal(s->swapModeID(row->mode));
  if (previous != row->mode) s->sink->sendUpdate(currentModeUpdate(row->mode));
  s->saveMetaIfPresent();
  return JsonReply(base::Json::object());
}

void service::emitModeDrift(const std::shared_ptr<acpSession>& s) {
  if (!s) return;
  std::lock_guard change(s->stateChangeMu);
  const std::shared_ptr<acpController> ctrl = s->currentCtrl();
  if (!ctrl) return;
  std::string derived = "normal";
  if (ctrl->PlanMode()) {
    derived = "plan";
  } else if (ctrl->GoalStatus() == "running" || s->isGoalDraftMode()) {
    derived = "goal";
  }
  const std::string previous = modeOrNormal(s->swapModeID(derived));
  if (previous == derived) return;
  s->sink->sendUpdate(currentModeUpdate(derived));
  s->saveMetaIfPresent();
}

void service::emitToolApprovalDrift(const base::Context& ctx,
                                    const std::shared_ptr<acpSession>& s) {
  if (!s) return;
  std::lock_guard change(s->stateChangeMu);
  const std::shared_ptr<acpController> ctrl = s->currentCtrl();
  if (!ctrl) return;
  const std::string mode = normalizeACPToolApprovalMode(ctrl->ToolApprovalMode());
  const std::string previous = s->swapToolApprovalMode(mode);
  if (previous == mode) return;
  if (auto state = configStateForSession(ctx, s)) {
    s->sink->sendUpdate(configOptionUpdate(state->ConfigOptions));
  }
  s->saveMetaIfPresent();
}

}  // namespace kestovan::acp
