// The request paths through which the desktop's tab operations act on the session of the
// connected remote workbench: a user turn, a profile change, the first message of a goal and a
// cancel. Each asks activeRemoteWorkbench first; without a connected remote the caller goes on
// locally (or refuses).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/remote_workbench.h"
#include "desktop/tab_modes.h"
#include "desktop/tab_runtime.h"
#include "desktop/workbench.h"
#include "remote/protocol/records_events.h"
#include "remote/workbench/client/client.h"

namespace kestovan::desktop {

namespace {

constexpr auto kRemoteRequestTimeout = std::chrono::seconds(30);
constexpr auto kRemoteCancelTimeout = std::chrono::seconds(10);

base::Error remoteConnectingErr() {
  return base::NewError("Remote target is connecting; wait for the connection to finish");
}

base::Json profilePatchJson(const App::workbenchProfileChange& c) {
  base::Json patch = base::Json::object();
  auto put = [&](const char* key, const std::optional<std::string>& v) {
    if (v) patch[key] = *v;
  };
  put("model", c.model);
  put("effort", c.effort);
  put("collaborationMode", c.collaborationMode);
  put("tokenMode", c.tokenMode);
  put("toolApprovalMode", c.toolApprovalMode);
  put("goal", c.goal);
  return base::Json{{"patch", std::move(patch)}};
}

}  // namespace

base::Json App::workbenchSubmitParams(std::string_view input, std::string_view display,
                                      std::string_view editedOriginal, bool deliveryRecovery,
                                      const std::vector<control::InvocationRequest>& inv) {
  base::Json p{{"input", std::string(input)}, {"displayText", std::string(display)}};
  if (!editedOriginal.empty()) p["editedOriginal"] = std::string(editedOriginal);
  if (!inv.empty()) {
    base::Json list = base::Json::array();
    // The host takes an invocation's name and kind; its place in the text stays local.
    for (const control::InvocationRequest& r : inv) {
      list.push_back({{"name", r.Name}, {"kind", r.Kind}});
    }
    p["invocations"] = std::move(list);
  }
  if (deliveryRecovery) p["deliveryRecovery"] = true;
  return p;
}

std::pair<bool, base::Error> App::workbenchSubmit(
    std::string_view input, std::string_view display, std::string_view editedOriginal,
    bool deliveryRecovery, const std::vector<control::InvocationRequest>& invocations) {
  // Also while the local target is still the active one: the turn would land on the wrong side.
  if (workbenchSeam().connecting()) return {true, remoteConnectingErr()};
  if (!activeRemoteWorkbench().ok) return {false, {}};
  const std::string_view trimmed = base::TrimSpace(input);
  if (trimmed.empty()) return {true, base::NewError("input is required")};
  auto sent = workbenchRequest(
      "session/submit",
      workbenchSubmitParams(trimmed, display, editedOriginal, deliveryRecovery, invocations));
  // The turn's progress arrives as session events.
  return {true, sent ? base::Error{} : sent.error()};
}

std::pair<bool, base::Error> App::workbenchSetProfile(const workbenchProfileChange& change) {
  const activeRemoteWorkbenchView view = activeRemoteWorkbench();
  if (!view.ok) return {false, {}};
  auto sent = workbenchRequest("session/profile/set", profilePatchJson(change));
  if (!sent) return {true, sent.error()};
  workbenchRefreshSnapshot(view.generation, view.remoteTabID);
  return {true, {}};
}

base::Result<std::vector<std::string>> App::submitInitialGoalToRemoteTab(
    std::unique_lock<std::mutex>& transition,
    std::string_view tabID, std::string_view goal, std::string_view display,
    std::string_view input, const std::vector<control::InvocationRequest>& invocations,
    std::string_view collaborationMode, std::string_view toolApprovalMode) {
  const activeRemoteWorkbenchView view = activeRemoteWorkbench();
  if (!view.ok || view.remoteTabID.empty() || view.remoteTabID != tabID) {
    return tl::unexpected(workbenchTargetChangedErr());
  }
  const std::string_view trimmedGoal = base::TrimSpace(goal);
  const std::string_view trimmedInput = base::TrimSpace(input);
  if (trimmedGoal.empty() || trimmedInput.empty()) {
    return tl::unexpected(base::NewError("goal and input are required"));
  }
  remoteWorkbenchSeam& seam = workbenchSeam();
  base::Error err;
  {
    // One limit for both requests.
    auto [ctx, cancel] = base::WithTimeout(bootContext(), kRemoteRequestTimeout, *clock);
    const workbenchProfileChange profile{
        .collaborationMode = normalizeCollaborationMode(collaborationMode),
        .toolApprovalMode = normalizeToolApprovalMode(toolApprovalMode),
        .goal = std::string(trimmedGoal)};
    auto set = seam.request(ctx, "session/profile/set", profilePatchJson(profile));
    if (!set) {
      err = set.error();
    } else {
      auto sent = seam.request(ctx, "session/submit",
                               workbenchSubmitParams(trimmedInput, display, "", false, invocations));
      if (!sent) err = sent.error();
    }
    cancel();
  }
  transition.unlock();
  if (err) warnForTab(view.remoteTabID, err.Message());
  workbenchRefreshSnapshotAsync(view.generation, view.remoteTabID);
  if (err) return tl::unexpected(err);
  return std::vector<std::string>{};
}

void App::workbenchCancelAsync(std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot) {
  goSafe("workbenchCancel", [this, snapshot = std::move(snapshot)] {
    auto [ctx, cancel] = base::WithTimeout(bootContext(), kRemoteCancelTimeout, *clock);
    remoteWorkbenchSeam& seam = workbenchSeam();
    const remote::protocol::OperationState* op =
        snapshot && snapshot->Runtime.CurrentOperation ? &*snapshot->Runtime.CurrentOperation
                                                       : nullptr;
    if (op) {
      (void)seam.request(ctx, "operation/cancel",
                         base::Json{{"expectedOperationId", std::string(op->OperationID)}});
    } else {
      // The client fills in the turn it knows as running.
      (void)seam.request(ctx, "turn/cancel", base::Json::object());
    }
    cancel();
  });
}

std::string App::workbenchSteerTurnID(const activeRemoteWorkbenchView& view) {
  if (view.remote) {
    std::string id = view.remote->State().CurrentTurnID;
    if (!id.empty()) return id;
  }
  if (view.snapshot && view.snapshot->Runtime.CurrentTurn) {
    return view.snapshot->Runtime.CurrentTurn->TurnID;
  }
  return "";
}

}  // namespace kestovan::desktop
