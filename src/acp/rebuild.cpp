// Runtime rebuilds: a change of model, thought level or work mode replaces the session's
// controller, at once or after the turn or rebuild in progress.
//
// A session's configuration is idle, pending (changes wait in pendingConfig while a turn or a
// rebuild runs) or rebuilding (maintenanceDone exists). Changes that arrive while the session is
// busy are merged into the pending list, one per axis, and answered at once with the options the
// session will have; the end of the turn (finishTurn) or of the rebuild applies them. stateChangeMu
// is held for a whole rebuild; mu only for checks and field updates, never across a controller
// or factory call.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/sink.h"
#include "acp/wire.h"
#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "control/commandline.h"
#include "control/controller.h"
#include "event/event.h"
#include "mcp/server_spec.h"
#include "provider/types.h"

namespace kestovan::acp {

namespace {

constexpr std::string_view kAxisModel = "model";
constexpr std::string_view kAxisThoughtLevel = "thought_level";
constexpr std::string_view kAxisWorkMode = "work_mode";

bool knownAxis(std::string_view axis) {
  return axis == kAxisModel || axis == kAxisThoughtLevel || axis == kAxisWorkMode;
}

// Adds a change to the pending list: the pending change of the same axis is replaced in place,
// otherwise the change is appended. A change of no known axis changes nothing and is not kept
// (it would only hold turns back). The caller holds the session's mu.
void addPendingConfigLocked(std::vector<sessionConfigDelta>& pending,
                            const std::vector<sessionConfigDelta>& deltas) {
  for (const sessionConfigDelta& d : deltas) {
    if (!knownAxis(d.axis)) continue;
    auto it = std::find_if(pending.begin(), pending.end(),
                           [&](const sessionConfigDelta& p) { return p.axis == d.axis; });
    if (it != pending.end()) {
      *it = d;
    } else {
      pending.push_back(d);
    }
  }
}

// Removes from the pending list every change whose axis is among deltas'. The caller holds mu.
void removePendingAxesLocked(std::vector<sessionConfigDelta>& pending,
                             const std::vector<sessionConfigDelta>& deltas) {
  std::erase_if(pending, [&](const sessionConfigDelta& p) {
    return std::any_of(deltas.begin(), deltas.end(),
                       [&](const sessionConfigDelta& d) { return d.axis == p.axis; });
  });
}

// Drops the pending changes of these axes after they failed, unless the session has moved on
// meanwhile (deleted, running a turn or rebuilding): then they wait for the next idle point.
void dropFailedPendingConfig(const std::shared_ptr<acpSession>& s,
                             const std::vector<sessionConfigDelta>& deltas) {
  std::lock_guard lock(s->mu);
  if (s->deleted || s->running || s->maintenanceDone) return;
  removePendingAxesLocked(s->pendingConfig, deltas);
}

// Sends the session's "config_option_update" with the whole option list.
void sendRebuildOptionsUpdate(const std::shared_ptr<acpSession>& s,
                              const std::vector<SessionConfigOption>& options) {
  if (s->sink) s->sink->sendUpdate(configOptionUpdate(options));
}

// Whether the change is exactly one model change: its errors then read as "session/set_model".
bool isModelOnlyChange(const std::vector<sessionConfigDelta>& deltas) {
  return deltas.size() == 1 && deltas.front().axis == kAxisModel;
}

// The conversation the new controller continues: its own system prompt (built for the new
// settings) replaces the carried one, or goes in front of a conversation that has none.
std::vector<provider::Message> carriedHistory(std::vector<provider::Message> old,
                                              const provider::SharedMessages& fresh) {
  if (fresh.empty() || fresh.front().Role != "system") return old;
  if (!old.empty() && old.front().Role == "system") {
    old.front() = fresh.front();
  } else {
    old.insert(old.begin(), fresh.front());
  }
  return old;
}

// Ends the rebuild's maintenance on every way out.
class maintenanceScope {
 public:
  maintenanceScope(std::shared_ptr<acpSession> s, doneSignal signal)
      : s_(std::move(s)), signal_(std::move(signal)) {}
  maintenanceScope(const maintenanceScope&) = delete;
  maintenanceScope& operator=(const maintenanceScope&) = delete;
  ~maintenanceScope() { s_->finishMaintenance(signal_); }

 private:
  std::shared_ptr<acpSession> s_;
  doneSignal signal_;
};

}  // namespace

base::Error activeSessionConfigWorkError(std::string_view message) {
  // Its text is the RPCError's message, and the RPCError its one cause, so the connection
  // answers with that code and text.
  base::Error rpc = NewRPCError(kInvalidRequest, std::string(message));
  return base::WrapError(rpc.Message(), {rpc});
}

// ---- The three switches --------------------------------------------------------------------

base::Result<SessionConfigState> service::switchSessionModel(const base::Context& ctx,
                                                             const std::shared_ptr<acpSession>& s,
                                                             std::string_view value) {
  return switchSessionConfig(
      ctx, s, {sessionConfigDelta{.axis = std::string(kAxisModel), .model = std::string(value)}});
}

base::Result<SessionConfigState> service::switchSessionEffort(const base::Context& ctx,
                                                              const std::shared_ptr<acpSession>& s,
                                                              std::string_view value) {
  // "auto" clears the configured effort: an empty override, not an absent one.
  std::string effort = trimText(value);
  if (effort == "auto") effort.clear();
  return switchSessionConfig(ctx, s,
                             {sessionConfigDelta{.axis = std::string(kAxisThoughtLevel),
                                                 .effortOverride = std::move(effort)}});
}

base::Result<SessionConfigState> service::switchSessionRuntimeProfile(
    const base::Context& ctx, const std::shared_ptr<acpSession>& s, std::string_view value) {
  return switchSessionConfig(ctx, s,
                             {sessionConfigDelta{.axis = std::string(kAxisWorkMode),
                                                 .runtimeProfile = std::string(value)}});
}

// ---- Resolving and checking a change -------------------------------------------------------

base::Result<SessionConfigState> service::resolveSessionConfigDeltas(
    const base::Context& ctx, const std::shared_ptr<acpSession>& s,
    const std::vector<sessionConfigDelta>& deltas) {
  SessionConfigStateParams params = s->configStateParams();
  for (const sessionConfigDelta& d : deltas) {
    if (d.axis == kAxisModel) {
      params.Model = d.model;
    } else if (d.axis == kAxisThoughtLevel) {
      params.EffortOverride = d.effortOverride;
    } else if (d.axis == kAxisWorkMode) {
      params.RuntimeProfile = d.runtimeProfile;
    }
  }
  auto state = sessionConfigState(ctx, std::move(params));
  if (!state) return state;
  return withToolApprovalConfig(std::move(*state), s->currentToolApprovalMode());
}

namespace {

// The state a change leads to, or the refusal the client gets for it. Both prefixes depend on
// the change, not on the request that asked for it.
base::Result<SessionConfigState> checkSessionConfigChange(
    base::Result<SessionConfigState> resolved, const std::vector<sessionConfigDelta>& deltas) {
  const bool model_only = isModelOnlyChange(deltas);
  if (!resolved) {
    return base::Fail(rpcError(kInvalidParams,
                               model_only ? "session/set_model" : "session/set_config_option",
                               resolved.error().Message()));
  }
  if (model_only && resolved->Model.empty()) {
    return base::Fail(rpcError(kInvalidRequest, "session/set_model",
                               "model switching is unavailable in this session"));
  }
  return resolved;
}

}  // namespace

// ---- Switching -----------------------------------------------------------------------------

base::Result<SessionConfigState> service::switchSessionConfig(
    const base::Context& ctx, const std::shared_ptr<acpSession>& s,
    std::vector<sessionConfigDelta> deltas) {
  std::unique_lock state_change(s->stateChangeMu, std::try_to_lock);
  if (!state_change.owns_lock()) {
    auto checked = checkSessionConfigChange(resolveSessionConfigDeltas(ctx, s, deltas), deltas);
    if (!checked) return checked;
    bool queued = false;
    {
      std::lock_guard lock(s->mu);
      if (s->maintenanceDone && !s->deleted) {
        addPendingConfigLocked(s->pendingConfig, deltas);
        queued = true;
      }
    }
    if (queued) {
      // A rebuild holds the lock: the change waits for its end, and the client sees the
      // options it will have at once.
      sendRebuildOptionsUpdate(s, checked->ConfigOptions);
      return checked;
    }
    // Held by a mode or tool-approval change, which ends soon.
    state_change.lock();
  }

  auto checked = checkSessionConfigChange(resolveSessionConfigDeltas(ctx, s, deltas), deltas);
  if (!checked) return checked;
  bool started = false;
  const base::Error err = rebuildSessionLocked(ctx, s, deltas, started, *checked);
  state_change.unlock();

  SessionConfigState answer = std::move(*checked);
  if (started) {
    // Changes that arrived during the rebuild, then the options actually in force.
    if (base::Error pending = applyPendingSessionConfig(ctx, s)) {
      reportPendingSessionConfigError(ctx, s, pending, "after maintenance");
    }
    if (auto current = configStateForSession(ctx, s)) answer = std::move(*current);
  }
  if (err) return base::Fail(err);
  return answer;
}

base::Error service::rebuildSessionLocked(const base::Context& ctx,
                                          const std::shared_ptr<acpSession>& s,
                                          const std::vector<sessionConfigDelta>& deltas,
                                          bool& started, const SessionConfigState& target) {
  constexpr std::string_view kPrefix = "session config";
  started = false;

  std::shared_ptr<acpController> old;
  {
    std::lock_guard lock(s->mu);
    if (s->deleted) return rpcError(kInvalidRequest, kPrefix, "session is deleted");
    old = s->ctrl;
  }
  if (!old) return rpcError(kInternalError, kPrefix, "session has no controller");
  // Asked without the session's lock: the controller takes its own, and the checks below see
  // the session's fields again. Only a rebuild replaces the controller, and this caller holds
  // stateChangeMu, so the controller asked is the installed one.
  const control::RuntimeStatus runtime = old->RuntimeStatus();

  doneSignal maintenance;
  std::vector<mcp::Spec> servers;
  std::string cwd;
  std::string collaboration;
  bool goal_draft = false;
  std::string approval;
  std::string profile;
  bool queued = false;
  {
    std::lock_guard lock(s->mu);
    if (s->deleted) return rpcError(kInvalidRequest, kPrefix, "session is deleted");
    if (runtime.PendingPrompt) {
      return activeSessionConfigWorkError(
          "session config: answer pending prompts before switching config");
    }
    if (!s->running && !runtime.Running && runtime.BackgroundJobs > 0) {
      return activeSessionConfigWorkError(
          "session config: stop background jobs before switching config");
    }
    if (s->running || runtime.Running || s->maintenanceDone) {
      addPendingConfigLocked(s->pendingConfig, deltas);
      queued = true;
    } else {
      removePendingAxesLocked(s->pendingConfig, deltas);
      servers = s->mcpServers;
      cwd = s->cwd;
      collaboration = normalizeACPCollaborationMode(s->modeID);
      goal_draft = s->goalDraftMode;
      approval = normalizeACPToolApprovalMode(s->toolApprovalMode);
      profile = isBlank(target.RuntimeProfile) ? s->runtimeProfile : target.RuntimeProfile;
      maintenance = std::make_shared<base::Chan<bool>>(0);
      s->maintenanceDone = maintenance;
      started = true;
    }
  }
  if (queued) {
    // The client sees the target options at once; the change happens after the turn.
    sendRebuildOptionsUpdate(s, target.ConfigOptions);
    return {};
  }
  const maintenanceScope scope(s, maintenance);
  // A close or delete takes the session out of the registry before it waits for the session's
  // rebuild. One that looked before this rebuild began does not wait for it, and would close the
  // old controller under it while the new one outlived the session: so a session no longer
  // registered is not rebuilt. (Checked after maintenance began: a close that looked later
  // waits for it.)
  if (session(s->id) != s) {
    std::lock_guard lock(s->mu);
    return rpcError(kInvalidRequest, kPrefix,
                    s->deleted ? "session is deleted" : "session is closed");
  }

  // A runtime without a session file has nothing to save (its save would only report that),
  // and must still be able to switch. The path is read again after the save, which may have
  // moved the session to a recovery branch.
  if (!old->SessionPath().empty()) {
    if (base::Error err = old->Snapshot()) {
      return rpcError(kInternalError, kPrefix, "snapshot before switch: " + err.Message());
    }
  }
  const std::string path = old->SessionPath();
  std::vector<provider::Message> history = old->History().get();
  std::optional<std::string> goal;
  if (old->GoalStatus() == "running") goal = old->Goal();

  SessionParams params{.Cwd = cwd,
                       .MCPServers = std::move(servers),
                       .Sink = s->sink,
                       .Model = target.Model,
                       .EffortOverride = target.EffortOverride,
                       .RuntimeProfile = profile,
                       .OnSessionRecovered = sessionRecoveredHandler(s->id)};
  bindClientIO(params, s->id);
  auto built = buildController(ctx, std::move(params));
  if (!built) return rpcError(kInternalError, kPrefix, built.error().Message());
  std::shared_ptr<acpController> next = std::move(*built);
  next->EnableInteractiveApproval();

  auto runtime_state = sessionRuntimeState(
      ctx, SessionRuntimeStateParams{.Cwd = cwd, .Model = target.Model, .RuntimeProfile = profile});
  if (!runtime_state) {
    next->Close();
    return rpcError(kInternalError, kPrefix, "runtime state: " + runtime_state.error().Message());
  }

  next->AdoptHistory(carriedHistory(std::move(history), next->History()), path);
  next->ApplyToolApprovalMode(approval);
  if (collaboration == "plan") {
    next->SetPlanMode(true);
  } else {
    next->SetPlanMode(false);
    if (collaboration == "goal" && goal) {
      next->SetGoalWithResearchMode(*goal, control::GoalResearchMode::kNoResearch);
    }
  }
  next->InheritLifecycleFrom(old);
  next->RestoreSessionAuthorizations(old->SessionAuthorizations());
  // From here on the new controller carries the session's started flag: one that is given up
  // is released without the session-end hook, since the session itself goes on (or, when it
  // was deleted, ends with the old controller's close).
  auto discard = [&] { next->ReleaseResources(); };

  if (!path.empty()) {
    if (base::Error err = next->Snapshot()) {
      discard();
      return rpcError(kInternalError, kPrefix, "snapshot after switch: " + err.Message());
    }
  }

  {
    std::unique_lock lock(s->mu);
    if (s->deleted) {
      lock.unlock();
      discard();
      return rpcError(kInvalidRequest, kPrefix, "session is deleted");
    }
    if (s->ctrl != old) {
      lock.unlock();
      discard();
      return activeSessionConfigWorkError(
          "session config: session changed while switching config; retry");
    }
    s->ctrl = next;
    s->model = target.Model;
    s->effortOverride = target.EffortOverride;
    s->runtimeProfile = profile;
    s->toolApprovalMode = approval;
    s->runtimeState = std::move(*runtime_state);
    s->modeID = collaboration;
    s->goalDraftMode = goal_draft;
    if (!s->transcript.empty() && sessionFileExists(s->transcript)) {
      (void)saveACPMeta(s->transcript, s->metaLocked());
    }
  }

  pointSinkAt(next, s->sink);
  // The session's lease stays with the session: only the old runtime's resources go.
  old->ReleaseResources();
  sendAvailableCommands(s->id);
  sendRebuildOptionsUpdate(s, target.ConfigOptions);
  return {};
}

// ---- Pending configuration -----------------------------------------------------------------

base::Error service::applyPendingSessionConfig(const base::Context& ctx,
                                               const std::shared_ptr<acpSession>& s) {
  base::Error carried;
  // A session closed or deleted meanwhile has no client to tell: its failures are neither
  // carried nor reported.
  auto live = [&] { return session(s->id) == s; };
  // A failure while an earlier one is carried reaches the client on its own.
  auto carry = [&](const base::Error& err) {
    if (!live()) return;
    if (carried) {
      reportPendingSessionConfigError(ctx, s, err, "after failed maintenance");
    } else {
      carried = err;
    }
  };
  while (live()) {
    std::unique_lock state_change(s->stateChangeMu);
    std::vector<sessionConfigDelta> deltas;
    {
      std::lock_guard lock(s->mu);
      if (s->deleted || s->pendingConfig.empty()) break;
      deltas = s->pendingConfig;
    }
    auto target = resolveSessionConfigDeltas(ctx, s, deltas);
    if (!target) {
      // A change that no longer resolves is dropped, so it does not hold later turns back.
      dropFailedPendingConfig(s, deltas);
      state_change.unlock();
      carry(target.error());
      break;
    }
    bool started = false;
    const base::Error err = rebuildSessionLocked(ctx, s, deltas, started, *target);
    if (err && !started) dropFailedPendingConfig(s, deltas);
    state_change.unlock();
    if (err) carry(err);
    // A rebuild that found the session busy again has put the changes back; they wait for the
    // next idle point. One that ran may have seen more changes arrive.
    if (!started) break;
  }
  if (!live()) return {};
  return carried;
}

void service::reportPendingSessionConfigError(const base::Context& ctx,
                                              const std::shared_ptr<acpSession>& s,
                                              const base::Error& err, std::string_view where) {
  if (!err || !s || !s->sink) return;
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  ev.Level = event::Level::Warn;
  ev.Text = fmt::format("session config switch failed {}: {}", where, err.Message());
  s->sink->Emit(std::move(ev));
  // The pickers show the settings actually in force.
  if (auto state = configStateForSession(ctx, s)) {
    sendRebuildOptionsUpdate(s, state->ConfigOptions);
  }
}

}  // namespace kestovan::acp
