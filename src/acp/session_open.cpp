// Opening sessions: "session/new", "session/load" and "session/resume", the working folder of a
// session and the callback that follows the controller into a recovery branch.
//
// A session enters the registry only once every step succeeded: a failure after the build closes
// the controller, a failure after the lease releases it, so a refused open leaves nothing behind.
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acp/acp.h"
#include "acp/conn.h"
#include "acp/service.h"
#include "acp/sink.h"
#include "acp/status.h"
#include "acp/wire.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "control/binding.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/sidefiles.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// The params shared by "session/new", "session/load" and "session/resume".
struct openParams {
  // Stays empty for "session/new", which decodes with with_id false.
  std::string sessionId;
  std::string cwd;
  std::vector<MCPServerSpec> mcpServers;
};

// Stops at the first member that does not decode, so the caller gets one error and no half-filled
// params. record goes into the error text alone and has no effect on which members are read.
base::Result<openParams> decodeOpenParams(const base::Json& obj, std::string_view record,
                                          bool with_id) {
  openParams p;
  // Names the member in decode errors: record "SessionNewParams" and key "cwd" give "Go struct
  // field SessionNewParams.cwd".
  auto field = [&](std::string_view key) {
    return fmt::format("Go struct field {}.{}", record, key);
  };
  if (with_id) {
    if (base::Error err =
            jd::DecodeString(jd::Field(obj, "sessionId"), p.sessionId, field("sessionId"))) {
      return base::Fail(err);
    }
  }
  if (base::Error err = jd::DecodeString(jd::Field(obj, "cwd"), p.cwd, field("cwd"))) {
    return base::Fail(err);
  }
  auto servers = DecodeMCPServers(jd::Field(obj, "mcpServers"), field("mcpServers"));
  if (!servers) return base::Fail(servers.error());
  p.mcpServers = std::move(*servers);
  return p;
}

// The answer of an open: "sessionId" (new sessions only), "models", "modes", "configOptions".
base::Json openResult(std::string_view id, const SessionConfigState& state, base::Json modes) {
  base::Json result = base::Json::object();
  // Opens of an id the client already sent pass "", which leaves the key out instead of sending an
  // empty one.
  if (!id.empty()) result["sessionId"] = id;
  if (state.Models) result["models"] = ToJson(*state.Models);
  result["modes"] = std::move(modes);
  if (!state.ConfigOptions.empty())
    result["configOptions"] = ConfigOptionsJson(state.ConfigOptions);
  return result;
}

}  // namespace

// Runs the factory under a child of lifetime_ and ties the request's cancellation to that child
// for the length of the call. The caller owns the returned controller and has to close it on each
// later failure, since no session record holds it yet.
base::Result<std::shared_ptr<acpController>> service::buildController(const base::Context& ctx,
                                                                      SessionParams params) {
  // The controller keeps the context it is built with for what it starts, so it is built under
  // the service's lifetime; only a cancellation of the request while it builds reaches it.
  auto [build_ctx, cancel_build] = base::WithCancel(lifetime_);
  base::Result<std::shared_ptr<control::Controller>> built;
  {
    // The registration ends with this block, so a request that is cancelled after its answer does
    // not take down the context its controller still runs under.
    base::CancelRegistration reg = ctx.OnCancel([cancel = cancel_build] { cancel(); });
    built = factory_->NewSession(build_ctx, std::move(params));
  }
  if (!built) return base::Fail(built.error());
  // A call that succeeds can still hand back a null pointer, which the callers would dereference.
  if (!*built) return base::Fail(base::NewError("session factory returned no controller"));
  // The factory may finish although the request was cancelled meanwhile. The finished controller
  // is then closed here, as nobody else has a reference through which to do it.
  if (base::Error err = ctx.Err()) {
    (*built)->Close();
    return base::Fail(err);
  }
  return *built;
}

void service::wireController(const std::shared_ptr<acpController>& ctrl,
                             const std::shared_ptr<updateSink>& sink) {
  ctrl->EnableInteractiveApproval();
  pointSinkAt(ctrl, sink);
}

// Setting the callbacks replaces the earlier ones, so the same call serves to point a sink at
// another controller. The sink copies the callback when it raises a request, so a request already
// under way still answers the controller that asked.
void service::pointSinkAt(const std::shared_ptr<acpController>& ctrl,
                          const std::shared_ptr<updateSink>& sink) {
  // Weak: the controller holds the sink, which must not keep the controller alive.
  std::weak_ptr<acpController> weak = ctrl;
  // Once the controller is gone the lock yields null and the late reply is dropped.
  sink->setApprove([weak](std::string_view id, bool allow, bool for_session, bool persist) {
    if (auto c = weak.lock()) c->Approve(id, allow, for_session, persist);
  });
  sink->setAnswer([weak](std::string_view id, std::vector<event::AskAnswer> answers) {
    if (auto c = weak.lock()) c->AnswerQuestion(id, std::move(answers));
  });
}

// Builds sink, controller and record, but neither registers the session nor takes a lease. The
// transcript, the lease, the mode, the times and the status events are left to the caller, which
// must finish them before insert makes the record visible. On failure there is no controller left
// to close.
base::Result<std::shared_ptr<acpSession>> service::buildSession(const base::Context& ctx,
                                                                std::string id, std::string cwd,
                                                                std::vector<mcp::Spec> specs,
                                                                const SessionConfigState& state,
                                                                SessionRuntimeState runtime) {
  auto sink = std::make_shared<updateSink>(conn_, id, cwd);
  // What the build reports waits until the client knows the session: after the answer of a new
  // session, once a reopened one is registered.
  sink->holdUpdates();
  // cwd and specs are copied here because the record takes the originals further down; moving them
  // now would leave the session without its folder and servers.
  SessionParams params{.Cwd = cwd,
                       .MCPServers = specs,
                       .Sink = sink,
                       .Model = state.Model,
                       .EffortOverride = state.EffortOverride,
                       .RuntimeProfile = state.RuntimeProfile,
                       .OnSessionRecovered = sessionRecoveredHandler(id)};
  // Has to come before params is moved into the build.
  bindClientIO(params, id);
  auto ctrl = buildController(ctx, std::move(params));
  if (!ctrl) return base::Fail(ctrl.error());
  // Approval and question events are dropped by the sink while it has no callbacks, so the wiring
  // follows the build directly, before anyone can start a turn.
  wireController(*ctrl, sink);
  auto s = std::make_shared<acpSession>();
  s->id = std::move(id);
  s->ctrl = std::move(*ctrl);
  s->sink = std::move(sink);
  s->cwd = std::move(cwd);
  s->mcpServers = std::move(specs);
  s->model = state.Model;
  s->effortOverride = state.EffortOverride;
  s->runtimeProfile = state.RuntimeProfile;
  s->runtimeState = std::move(runtime);
  s->status = std::make_shared<statusTelemetry>();
  return s;
}

// Checks the params, resolves the configuration, builds, takes the lease and registers, in that
// order. Faults in what the client sent answer kInvalidParams; a failing configuration, id or
// build answers kInternalError. Nothing before buildSession needs undoing, and after it each
// failure has to close the controller.
base::Result<Reply> service::sessionNew(const base::Context& ctx, std::string_view params) {
  constexpr std::string_view kMethod = "session/new";
  openParams p;
  // Blank params are accepted: p keeps its defaults, so the session gets no client servers and,
  // with an empty cwd, the working folder of the process.
  if (!base::TrimSpace(params).empty()) {
    auto obj = ParseParams(params, true);
    if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
    auto decoded = decodeOpenParams(*obj, "SessionNewParams", false);
    if (!decoded) return base::Fail(rpcError(kInvalidParams, kMethod, decoded.error().Message()));
    p = std::move(*decoded);
  }
  auto cwd = resolveSessionCwd(p.cwd, "");
  if (!cwd) return base::Fail(rpcError(kInvalidParams, kMethod, cwd.error().Message()));
  auto specs = mcpSpecs(p.mcpServers, *cwd);
  if (!specs) return base::Fail(rpcError(kInvalidParams, kMethod, specs.error().Message()));
  auto state = sessionConfigState(ctx, SessionConfigStateParams{.Cwd = *cwd});
  if (!state) return base::Fail(rpcError(kInternalError, kMethod, state.error().Message()));
  *state = withToolApprovalConfig(std::move(*state), "ask");
  auto runtime = sessionRuntimeState(
      ctx, SessionRuntimeStateParams{
               .Cwd = *cwd, .Model = state->Model, .RuntimeProfile = state->RuntimeProfile});
  if (!runtime) return base::Fail(rpcError(kInternalError, kMethod, runtime.error().Message()));
  auto id = newSessionID();
  if (!id) return base::Fail(rpcError(kInternalError, kMethod, id.error().Message()));

  auto built = buildSession(ctx, *id, *cwd, std::move(*specs), *state, std::move(*runtime));
  if (!built) return base::Fail(rpcError(kInternalError, kMethod, built.error().Message()));
  std::shared_ptr<acpSession> s = *built;
  std::shared_ptr<acpController> ctrl = s->ctrl;
  s->modeID = "normal";
  const base::Time now = base::RealClock().Now();
  s->createdAt = now;
  s->updatedAt = now;
  bindStatusEvents(s);

  // An empty folder means the session is not persisted: it is registered without transcript or
  // lease. Reopening a stored session refuses that same case.
  if (const std::string& dir = ctrl->SessionDir(); !dir.empty()) {
    s->transcript = transcriptPath(dir, *id);
    // The lease is taken before the controller learns the path, so it is not pointed at a
    // transcript that another holder has in use.
    auto lease = session::TryAcquireSessionLease(s->transcript);
    if (!lease) {
      ctrl->Close();
      return base::Fail(sessionLeaseBindError(kMethod, lease.error()));
    }
    s->lease = std::move(*lease);
    ctrl->SetFreshSessionPath(s->transcript);
  }
  insert(s);
  // The follow-up first lets go of the updates held since the build and then sends the commands,
  // so the client has the id before anything refers to it. The captured sink stays alive until
  // this has run.
  return JsonReply(openResult(*id, *state, SessionModesJson("normal")),
                   [this, sid = *id, sink = s->sink] {
                     sink->releaseUpdates();
                     sendAvailableCommands(sid);
                   });
}

base::Result<Reply> service::sessionLoad(const base::Context& ctx, std::string_view params) {
  return openReply(ctx, "session/load", params, true);
}

base::Result<Reply> service::sessionResume(const base::Context& ctx, std::string_view params) {
  return openReply(ctx, "session/resume", params, false);
}

// Shared by load and resume, which differ in the record named in decode errors and in whether the
// history is replayed.
base::Result<Reply> service::openReply(const base::Context& ctx, std::string_view method,
                                       std::string_view params, bool replay) {
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, method, obj.error().Message()));
  auto p = decodeOpenParams(*obj, replay ? "SessionLoadParams" : "SessionResumeParams", true);
  if (!p) return base::Fail(rpcError(kInvalidParams, method, p.error().Message()));
  auto state = openExistingSession(ctx, method, p->sessionId, p->cwd, p->mcpServers, replay);
  // The error already carries its code and method, so it is passed on instead of being wrapped a
  // second time.
  if (!state) return base::Fail(state.error());
  return JsonReply(openResult("", *state, sessionModesFor(p->sessionId)),
                   [this, sid = p->sessionId] { sendAvailableCommands(sid); });
}

// Takes one of two ways. A live session is answered from its record, with no build and no lease.
// Otherwise the stored choices are read, a controller is built, the lease is taken, the
// conversation is loaded into the controller, the mode is restored, the metadata is saved and the
// record is registered. The later the failure, the more there is to undo: first nothing, then the
// controller, then lease and controller.
base::Result<openedState> service::openExistingSession(const base::Context& ctx,
                                                       std::string_view method, std::string_view id,
                                                       std::string_view cwd,
                                                       const std::vector<MCPServerSpec>& servers,
                                                       bool replay) {
  auto fail = [&](int code, std::string_view text) {
    return base::Fail(rpcError(code, method, text));
  };
  // One text for a side file, a pending cleanup and a conversation that does not load, so the
  // client sees the same answer for each.
  const std::string unknown = fmt::format("unknown session {}", id);

  if (base::Error err = validateSessionID(method, id)) return base::Fail(err);
  // Folder and servers are checked before the live lookup, so bad values refuse the open even
  // where a live session would not have used them.
  auto resolved_cwd = resolveSessionCwd(cwd, id);
  if (!resolved_cwd) return fail(kInvalidParams, resolved_cwd.error().Message());
  auto specs = mcpSpecs(servers, *resolved_cwd);
  if (!specs) return fail(kInvalidParams, specs.error().Message());

  // A live session is reused as it is: neither the folder nor the servers are applied to it.
  // A close or delete of the id under way ends first: the open then sees what it left.
  if (auto live = sessionAfterTransition(id)) {
    if (session::IsCleanupPending(live->currentTranscript())) return fail(kInvalidParams, unknown);
    if (replay) {
      // A sink of its own, so the replay does not touch the live sink's turn state.
      updateSink replay_sink(conn_, std::string(id), live->currentCwd());
      // This sink was never put on hold, so the history is written before the method returns and
      // thus ahead of the answer.
      replay_sink.replay(live->currentCtrl()->History().get());
    }
    auto state = configStateForSession(ctx, live);
    if (!state) return fail(kInternalError, state.error().Message());
    return state;
  }

  // The stored session.
  std::string stored_path;
  // Keeps its defaults when there is no session folder or no metadata; the steps below then see no
  // stored model, profile, mode or status.
  acpSessionMeta stored;
  if (std::string dir = sessionDir(); !dir.empty()) {
    stored_path = resolveTranscriptPath(dir, id);
    // An id naming a side file of another session ("A.events") is no session.
    if (!isTranscriptPath(stored_path) || session::IsCleanupPending(stored_path)) {
      return fail(kInvalidParams, unknown);
    }
    // Two layers: a failed result means the metadata could not be read and ends the open, while an
    // empty value inside a good result means there is none and the defaults stand.
    auto loaded = loadACPMeta(stored_path);
    if (!loaded) return fail(kInternalError, loaded.error().Message());
    if (*loaded) stored = std::move(**loaded);
  }

  auto state =
      sessionConfigState(ctx, SessionConfigStateParams{.Cwd = *resolved_cwd,
                                                       .Model = stored.Model,
                                                       .EffortOverride = stored.EffortOverride,
                                                       .RuntimeProfile = stored.RuntimeProfile});
  // The second attempt is made only if something was stored. With a blank model, no effort
  // override and a blank profile it would repeat the same call, so the first error is reported.
  if (!state && (!base::TrimSpace(stored.Model).empty() || stored.EffortOverride ||
                 !base::TrimSpace(stored.RuntimeProfile).empty())) {
    // A stored choice that no longer resolves reopens the session with the defaults.
    state = sessionConfigState(ctx, SessionConfigStateParams{.Cwd = *resolved_cwd});
  }
  if (!state) return fail(kInternalError, state.error().Message());
  auto runtime =
      sessionRuntimeState(ctx, SessionRuntimeStateParams{.Cwd = *resolved_cwd,
                                                         .Model = state->Model,
                                                         .RuntimeProfile = state->RuntimeProfile});
  if (!runtime) return fail(kInternalError, runtime.error().Message());

  auto built = buildSession(ctx, std::string(id), *resolved_cwd, std::move(*specs), *state,
                            std::move(*runtime));
  if (!built) return fail(kInternalError, built.error().Message());
  std::shared_ptr<acpSession> s = *built;
  std::shared_ptr<acpController> ctrl = s->ctrl;

  if (ctrl->SessionDir().empty()) {
    ctrl->Close();
    return fail(kInternalError, "persistence is disabled");
  }
  // Resolved again because the controller's folder decides where the session is written, and it
  // may differ from the one looked at before the build. The cleanup check is repeated only for a
  // different path; the same path was checked above.
  const std::string path = resolveTranscriptPath(ctrl->SessionDir(), id);
  if (!isTranscriptPath(path) || (path != stored_path && session::IsCleanupPending(path))) {
    ctrl->Close();
    return fail(kInvalidParams, unknown);
  }
  // Taken before the conversation is read, so the messages given to the controller are not read
  // while another holder of the lease is writing them.
  auto lease = session::TryAcquireSessionLease(path);
  if (!lease) {
    ctrl->Close();
    // A delete of the id that began meanwhile holds the lease while the files go: once it has
    // ended, the open answers for what it left.
    (void)sessionAfterTransition(id);
    // Separates the two reasons for a refused lease: the session is gone or going, which makes the
    // id unknown, or somebody else has it open, which reports the lease error.
    if (!sessionFileExists(path) || session::IsCleanupPending(path)) {
      return fail(kInvalidParams, unknown);
    }
    return base::Fail(sessionLeaseBindError(method, lease.error()));
  }
  // Undoes both steps for failures from here on. Once the session is registered it must not be
  // called, as the record then owns lease and controller.
  auto abandon = [&] {
    session::ReleaseSessionLease(*lease);
    ctrl->Close();
  };
  auto conversation = session::LoadSession(path);
  if (!conversation) {
    abandon();
    return fail(kInvalidParams, unknown);
  }
  ctrl->Resume(*conversation, path);

  const std::string approval = normalizeACPToolApprovalMode(stored.ToolApprovalMode);
  ctrl->ApplyToolApprovalMode(approval);

  // The restore rule of the session's mode.
  std::string mode = "normal";
  // True only for a session stored in goal mode whose goal is not running at this point.
  bool goal_draft = false;
  const std::string collaboration = normalizeACPCollaborationMode(stored.CollaborationMode);
  // Asked after Resume, so the controller already has the conversation when the mode is chosen.
  const bool goal_running = ctrl->GoalStatus() == "running";
  // The stored mode wins over the running goal. Stored "plan" with a running goal gives mode
  // "plan"; stored "goal" without one gives "goal" with goal_draft true; any other stored mode
  // with a running goal gives "goal" with goal_draft false and leaves the plan switch as it is.
  if (collaboration == "goal") {
    ctrl->SetPlanMode(false);
    mode = "goal";
    goal_draft = !goal_running;
  } else if (collaboration == "plan") {
    ctrl->SetPlanMode(true);
    mode = "plan";
  } else if (goal_running) {
    mode = "goal";
  } else {
    ctrl->SetPlanMode(false);
  }

  // Taken once and used for both the metadata and the replay, so the two describe the same
  // messages.
  const provider::SharedMessages history = ctrl->History();
  acpSessionMeta m = metadataForLoadedSession(path, id, *resolved_cwd, history.get());
  // The values in effect replace the stored ones: if the stored model no longer resolved, the
  // default that took its place is what gets saved.
  m.Model = state->Model;
  m.EffortOverride = state->EffortOverride;
  m.RuntimeProfile = state->RuntimeProfile;
  m.ToolApprovalMode = approval;
  m.CollaborationMode = mode;
  *state = withToolApprovalConfig(std::move(*state), approval);

  // The record as reopened (the rest was set by buildSession); nobody else sees it yet.
  s->transcript = path;
  s->cwd = m.Cwd;
  s->toolApprovalMode = approval;
  s->modeID = mode;
  s->goalDraftMode = goal_draft;
  s->title = m.Title;
  s->createdAt = m.CreatedAt;
  s->updatedAt = m.UpdatedAt;
  // The record and the local variable now share one lease, which is why the failed save below
  // drops the record's reference before abandon releases it.
  s->lease = *lease;
  // The stored status of the session (new telemetry when it has none); a turn the last process
  // did not finish comes back recovery-paused.
  s->status = restoreStatusTelemetry(stored.Status);
  bindStatusEvents(s);

  // Saved before insert, so a failed write refuses the open while no other request can have found
  // the session.
  if (base::Error err = saveACPMeta(path, s->meta())) {
    s->lease.reset();
    abandon();
    return fail(kInternalError, err.Message());
  }
  insert(s);
  // What the build reported goes out first and the history after it. Both are written before the
  // answer, unlike in sessionNew, since the client already knows the id.
  s->sink->releaseUpdates();
  if (replay) s->sink->replay(history.get());
  return std::move(*state);
}

// Picks the first folder available: the one requested, the one stored for the id, the working
// folder of the process. A relative path is refused in the first two places, not resolved, as its
// meaning would depend on where the process was started.
base::Result<std::string> service::resolveSessionCwd(std::string_view cwd, std::string_view id) {
  const std::string_view requested = base::TrimSpace(cwd);
  if (!requested.empty()) {
    if (!paths::IsAbs(requested)) return base::Fail(base::NewError("cwd must be an absolute path"));
    return paths::CleanPath(requested);
  }
  if (!id.empty()) {
    // Metadata that does not load counts as no stored folder here and falls through to the working
    // folder; it is not reported as an error.
    if (auto stored = loadMeta(id); stored && !stored->Cwd.empty()) {
      if (!paths::IsAbs(stored->Cwd)) {
        return base::Fail(base::NewError("stored cwd must be an absolute path"));
      }
      return paths::CleanPath(stored->Cwd);
    }
  }
  auto wd = paths::Abs(".");
  if (!wd) return base::Fail(base::Errorf("resolve cwd: {}", wd.error()));
  return *wd;
}

// The callback moves a session to its recovery branch: it leases the branch, swaps lease and
// transcript in the record, then saves the metadata and the redirect. An error is returned only
// before the swap, when the record is still unchanged; failures after it do not undo the move.
std::function<base::Error(const control::SessionRecoveryInfo&)> service::sessionRecoveredHandler(
    std::string id) {
  // Captures the id and not the session, because the handler is made before the record exists. It
  // also captures the service, which must outlive each call.
  return [this, id = std::move(id)](const control::SessionRecoveryInfo& info) -> base::Error {
    const std::string recovery = base::Trimmed(info.RecoveryPath);
    if (recovery.empty()) return {};
    auto s = session(id);
    // A recovery reported before the session is registered or after it was removed finds no
    // record, and succeeds without doing anything.
    if (!s) return {};
    // The branch is leased while the old lease is still held, so a refusal leaves the session with
    // its old transcript and a valid lease on it.
    auto lease = session::TryAcquireSessionLease(recovery);
    if (!lease) {
      if (base::Is(lease.error(), session::ErrSessionLeaseHeld)) {
        return base::NewError("bind recovery session: " +
                              control::SessionInUseAdvice(lease.error()));
      }
      return base::Errorf("bind recovery session: {}", lease.error());
    }
    std::shared_ptr<session::SessionLease> old;
    acpSessionMeta m;
    {
      std::unique_lock lock(s->mu);
      // Checked under the lock because a delete may have come between the lookup and this point.
      // The new lease is then given back, or the branch would stay locked for a session that no
      // longer exists.
      if (s->deleted) {
        lock.unlock();
        session::ReleaseSessionLease(*lease);
        return base::NewError("bind recovery session: session is deleted");
      }
      // Lease, transcript and the metadata copy change under one lock, so no reader holding it
      // sees the new path with the old lease. Releasing and saving wait until the lock is gone.
      old = std::exchange(s->lease, *lease);
      s->transcript = recovery;
      m = s->metaLocked();
    }
    session::ReleaseSessionLease(old);
    (void)saveACPMeta(recovery, m);

    // The id-keyed file points a later load of the id at the branch.
    if (std::string dir = sessionDir(); !dir.empty()) {
      const std::string plain = transcriptPath(dir, id);
      // When the branch is the id-keyed file itself, the save above has already written its
      // metadata and a redirect would point at itself.
      if (plain != recovery) {
        acpSessionMeta redirect;
        // An unreadable file is logged and replaced: redirect starts empty and the lines below
        // fill in id, folder and creation time from the live session.
        if (auto stored = loadACPMeta(plain); !stored) {
          base::log::Warn("acp: load id-keyed meta for recovery redirect",
                          {{"err", stored.error()}});
        } else if (*stored) {
          redirect = std::move(**stored);
        }
        // Fills only what is absent, so the stored values of the id-keyed file survive the
        // redirect.
        if (redirect.SessionID.empty()) redirect.SessionID = id;
        if (redirect.Cwd.empty()) redirect.Cwd = m.Cwd;
        if (!redirect.CreatedAt) redirect.CreatedAt = m.CreatedAt;
        // The file name alone is stored, without its folder.
        redirect.ActiveTranscript = paths::Base(recovery);
        // Logged and not returned: the running session has already moved to the branch, and an
        // error would tell the controller that the move was refused.
        if (base::Error err = saveACPMeta(plain, redirect)) {
          base::log::Warn("acp: save recovery redirect", {{"err", err}});
        }
      }
    }
    return {};
  };
}

}  // namespace kestovan::acp
