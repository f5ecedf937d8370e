// The service of Serve: the method table, "initialize" and "authenticate", prompt turns, steering
// and cancellation, the turn primitives of a session and the end of the connection.
#include "acp/service.h"

#include <fmt/format.h>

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
#include "acp/sink.h"
#include "acp/status.h"
#include "acp/wire.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "control/binding.h"
#include "event/event.h"
#include "sandbox/confine.h"
#include "session/lease.h"

namespace kestovan::acp {

namespace jd = base::jsondecode;

namespace {

// initialize advertises this id and authenticate accepts no other, so both must read the same
// constant.
constexpr std::string_view kAuthMethodID = "kestovan-setup";

// The "sessionId" and "prompt" of a prompt or steer request.
struct promptParams {
  std::string sessionId;
  std::vector<ContentBlock> prompt;
};

// Shared by prompt and steer; record only names the request type in error texts, such as "Go
// struct field SessionPromptParams.sessionId". The id is decoded before the blocks, so when both
// are bad the id's error is the one returned. Whether the session exists and the prompt has text
// is left to the caller.
base::Result<promptParams> decodePromptParams(std::string_view params, std::string_view record) {
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(obj.error());
  promptParams p;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "sessionId"), p.sessionId,
                                         fmt::format("Go struct field {}.sessionId", record))) {
    return base::Fail(err);
  }
  auto blocks = DecodeContentBlocks(jd::Field(*obj, "prompt"),
                                    fmt::format("Go struct field {}.prompt", record));
  if (!blocks) return base::Fail(blocks.error());
  p.prompt = std::move(*blocks);
  return p;
}

// Nothing is ever sent on the channel here: finish and finishMaintenance only close it, and the
// close releases everyone blocked in Recv, however many there are.
doneSignal newSignal() { return std::make_shared<base::Chan<bool>>(0); }

}  // namespace

// ---- Session primitives ----------------------------------------------------------------------

std::optional<turnHandle> acpSession::begin(const base::Context& ctx) {
  // The turn gets a context of its own below the request's, so session/cancel can stop the turn
  // while the request's context stays usable for the work after it.
  auto [turn_ctx, turn_cancel] = base::WithCancel(ctx);
  bool refused = false;
  {
    std::lock_guard lock(mu);
    // Refuses a second turn, a deleted session, a rebuild in progress and a configuration change
    // still waiting. The last one closes the gap between finish and applyPendingSessionConfig: no
    // turn can slip in and run with the old settings.
    refused = running || deleted || maintenanceDone || !pendingConfig.empty();
    if (!refused) {
      // running, cancel and done are set in the same hold of mu as the check, so two prompts
      // cannot both be admitted and stopAndWait never sees a running turn without its signals.
      running = true;
      cancel = turn_cancel;
      done = newSignal();
    }
  }
  if (refused) {
    // Ends the derived context that no turn will use.
    turn_cancel();
    return std::nullopt;
  }
  return turnHandle{turn_ctx, turn_cancel};
}

// Must follow each successful begin: until it runs, begin refuses further turns and stopAndWait
// stays blocked on done.
void acpSession::finish() {
  doneSignal old;
  {
    std::lock_guard lock(mu);
    running = false;
    cancel.reset();
    // The signal is taken out under mu but closed after it is released, so a woken waiter can lock
    // mu at once and finds running already false. The next begin makes a fresh signal.
    old = std::move(done);
    done.reset();
  }
  if (old) old->Close();
}

// Asks the turn to stop and returns without waiting. Without a turn there is no cancel function
// and nothing happens.
void acpSession::abort() {
  std::optional<base::CancelFunc> c;
  {
    std::lock_guard lock(mu);
    c = cancel;
  }
  // Called on a copy outside mu, since the work that a cancellation wakes may need mu itself, as
  // finish does.
  if (c) (*c)();
}

void acpSession::stopAndWait(bool mark_deleted) {
  std::optional<base::CancelFunc> c;
  doneSignal d, m;
  {
    std::lock_guard lock(mu);
    // Set in the same hold that reads the signals: a turn begun earlier is in d and gets waited
    // for, and a later begin sees deleted and is refused.
    if (mark_deleted) deleted = true;
    c = cancel;
    d = done;
    m = maintenanceDone;
  }
  if (c) (*c)();
  // Waits without mu, because finish and finishMaintenance need mu before they can close these
  // signals; holding it here would deadlock. An idle session has neither signal and returns at
  // once.
  if (d) d->Recv();
  if (m) m->Recv();
}

void acpSession::abortAndWait() { stopAndWait(false); }

void acpSession::deleteAndWait() { stopAndWait(true); }

void acpSession::finishMaintenance(const doneSignal& signal) {
  {
    std::lock_guard lock(mu);
    // Only the signal of the rebuild now in progress counts. A null signal, or one from a rebuild
    // already finished, changes nothing, so no signal is closed twice here.
    if (!signal || signal != maintenanceDone) return;
    maintenanceDone.reset();
  }
  signal->Close();
}

// Returns the stored value as it is, so a session whose mode was never set gives "" here, while
// currentModeID reports "normal" for it.
std::string acpSession::swapModeID(std::string_view mode) {
  std::lock_guard lock(mu);
  return std::exchange(modeID, std::string(mode));
}

std::string acpSession::currentModeID() {
  std::lock_guard lock(mu);
  return modeID.empty() ? "normal" : modeID;
}

void acpSession::setGoalDraftMode(bool on) {
  std::lock_guard lock(mu);
  goalDraftMode = on;
}

bool acpSession::isGoalDraftMode() {
  std::lock_guard lock(mu);
  return goalDraftMode;
}

// Reads and clears the flag in one step, so one prompt alone consumes the draft mode even if two
// callers ask together.
bool acpSession::takeGoalDraftMode() {
  std::lock_guard lock(mu);
  return std::exchange(goalDraftMode, false);
}

void acpSession::setToolApprovalMode(std::string_view mode) {
  std::lock_guard lock(mu);
  toolApprovalMode = normalizeACPToolApprovalMode(mode);
}

std::string acpSession::swapToolApprovalMode(std::string_view mode) {
  std::lock_guard lock(mu);
  // Both values are normalized, so a caller can compare the returned mode with a normalized one
  // without seeing a change that is only a matter of spelling.
  std::string previous = normalizeACPToolApprovalMode(toolApprovalMode);
  toolApprovalMode = normalizeACPToolApprovalMode(mode);
  return previous;
}

std::string acpSession::currentToolApprovalMode() {
  std::lock_guard lock(mu);
  return normalizeACPToolApprovalMode(toolApprovalMode);
}

// The returned share keeps the controller alive for the caller even if a rebuild replaces ctrl in
// the meantime.
std::shared_ptr<acpController> acpSession::currentCtrl() {
  std::lock_guard lock(mu);
  return ctrl;
}

void acpSession::releaseSessionLease() {
  std::shared_ptr<session::SessionLease> held;
  {
    std::lock_guard lock(mu);
    // Taken out of the session under mu and released after it, so two concurrent calls cannot
    // release the same lease and mu is not held during the release.
    held = std::move(lease);
    lease.reset();
  }
  session::ReleaseSessionLease(held);
}

std::string acpSession::currentTranscript() {
  std::lock_guard lock(mu);
  return transcript;
}

std::string acpSession::currentCwd() {
  std::lock_guard lock(mu);
  return cwd;
}

// Copies all four settings in one hold of mu, so the result never mixes values from before and
// after a configuration change.
SessionConfigStateParams acpSession::configStateParams() {
  std::lock_guard lock(mu);
  return SessionConfigStateParams{.Cwd = cwd,
                                  .Model = model,
                                  .EffortOverride = effortOverride,
                                  .RuntimeProfile = runtimeProfile};
}

std::shared_ptr<statusTelemetry> acpSession::ensureStatus() {
  std::lock_guard lock(mu);
  // The check and the creation share one hold of mu, so concurrent callers get the same telemetry
  // object.
  if (!status) status = std::make_shared<statusTelemetry>();
  return status;
}

// Puts the method in front of the text, as in "authenticate: unknown methodId foo".
base::Error rpcError(int code, std::string_view prefix, std::string_view text) {
  return NewRPCError(code, fmt::format("{}: {}", prefix, text));
}

base::Error sessionLeaseBindError(std::string_view prefix, const base::Error& err) {
  if (base::Is(err, session::ErrSessionLeaseHeld)) {
    return rpcError(kInvalidRequest, prefix, control::SessionInUseAdvice(err));
  }
  return rpcError(kInternalError, prefix, "session lease: " + err.Message());
}

bool turnWasCancelled(const base::Error& err, const base::Context& turn_ctx) {
  return err && turn_ctx.Done();
}

std::string stopReasonFor(const base::Error& err, bool cancelled) {
  if (!err) return "end_turn";
  return cancelled ? "cancelled" : "error";
}

// ---- The service -----------------------------------------------------------------------------

service::service(std::shared_ptr<Conn> conn, std::shared_ptr<Factory> factory, AgentInfo info,
                 base::Context lifetime)
    : conn_(std::move(conn)),
      factory_(std::move(factory)),
      info_(std::move(info)),
      lifetime_(std::move(lifetime)) {}

void service::registerMethods() {
  // Adapts a member function to the handler signature. The handlers keep a plain this pointer, so
  // the connection must not call them once the service is gone.
  auto bind = [this](auto method) {
    return [this, method](const base::Context& ctx, std::string_view params) {
      return (this->*method)(ctx, params);
    };
  };
  conn_->Handle("initialize", bind(&service::initialize));
  conn_->Handle("authenticate", bind(&service::authenticate));
  conn_->Handle("session/new", bind(&service::sessionNew));
  conn_->Handle("session/load", bind(&service::sessionLoad));
  conn_->Handle("session/resume", bind(&service::sessionResume));
  conn_->Handle("session/prompt", bind(&service::sessionPrompt));
  conn_->Handle(std::string(kSteerMethod), bind(&service::sessionSteer));
  conn_->Handle(std::string(kStatusMethod), bind(&service::sessionStatus));
  conn_->Handle("session/set_config_option", bind(&service::sessionSetConfigOption));
  conn_->Handle("session/set_model", bind(&service::sessionSetModel));
  conn_->Handle("session/set_mode", bind(&service::sessionSetMode));
  conn_->Handle("session/close", bind(&service::sessionClose));
  conn_->Handle("session/list", bind(&service::sessionList));
  conn_->Handle("session/delete", bind(&service::sessionDelete));
  // Registered as a notification because it has no answer to give: sessionCancel returns nothing
  // and reports no errors.
  conn_->HandleNotify("session/cancel", [this](const base::Context& ctx, std::string_view params) {
    sessionCancel(ctx, params);
  });
}

void service::closeAll() {
  std::map<std::string, std::shared_ptr<acpSession>, std::less<>> old;
  {
    std::lock_guard lock(mu_);
    // Empties the registry in one step and does the waiting below without mu_, since a turn that
    // is ending may still look up its session. Such a lookup then finds the id unknown.
    old.swap(sessions_);
  }
  for (auto& [id, s] : old) {
    // The order matters: the turn and a rebuild end first, then the controller they use is closed,
    // and the lease is kept until both are done.
    s->abortAndWait();
    if (auto ctrl = s->currentCtrl()) ctrl->Close();
    s->releaseSessionLease();
  }
  // The removals of deleted sessions still waiting for their jobs get a bounded time; one that
  // is left over is finished by the next start through its marker.
  removals_.wait(kDelayedRemovalWait);
}

std::shared_ptr<acpSession> service::session(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Lookup and removal share one hold of mu_, so of two callers that want the same session only one
// gets it; the other gets null.
std::shared_ptr<acpSession> service::takeSession(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  auto s = std::move(it->second);
  sessions_.erase(it);
  return s;
}

// A snapshot: the shares keep the sessions alive, and the caller can lock each session's mu
// without holding mu_.
std::vector<std::shared_ptr<acpSession>> service::liveSessions() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<acpSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

void service::insert(const std::shared_ptr<acpSession>& s) {
  std::lock_guard lock(mu_);
  // An entry already stored under the same id is replaced.
  sessions_[s->id] = s;
}

void service::setClientCapabilities(bool read, bool write, bool terminal) {
  std::lock_guard lock(mu_);
  clientCaps_ = ClientCapabilities{read, write, terminal};
}

ClientCapabilities service::clientCapabilities() {
  std::lock_guard lock(mu_);
  return clientCaps_;
}

// Params that cannot be decoded do not fail the request: the answer is the same and only the
// capabilities are left as they were. For example, "clientCapabilities": [] sets err, so nothing
// is stored, yet the client still gets the full result.
base::Result<Reply> service::initialize(const base::Context&, std::string_view params) {
  // Undecodable or empty params keep the capabilities stored before.
  if (!base::TrimSpace(params).empty()) {
    if (auto obj = ParseParams(params, false)) {
      bool read = false, write = false, terminal = false;
      int64_t version = 0;
      // The version is decoded for its type alone; its value is not used, and the answer carries
      // kProtocolVersion whatever the client asked for.
      base::Error err = jd::DecodeInt(jd::Field(*obj, "protocolVersion"), version,
                                      "Go struct field InitializeParams.protocolVersion");
      if (const base::Json* info = jd::Field(*obj, "clientInfo");
          !err && info && !info->is_null() && !info->is_object()) {
        err = jd::TypeError(*info, "Go struct field InitializeParams.clientInfo",
                            "acp.Implementation");
      }
      if (const base::Json* caps = jd::Field(*obj, "clientCapabilities");
          !err && caps && !caps->is_null()) {
        if (!caps->is_object()) {
          err = jd::TypeError(*caps, "Go struct field InitializeParams.clientCapabilities",
                              "acp.ClientCapabilities");
        } else {
          if (const base::Json* fs = jd::Field(*caps, "fs"); fs && !fs->is_null()) {
            if (!fs->is_object()) {
              err =
                  jd::TypeError(*fs, "Go struct field ClientCapabilities.fs", "acp.FSCapabilities");
            } else {
              err = jd::DecodeBool(jd::Field(*fs, "readTextFile"), read,
                                   "Go struct field FSCapabilities.fs.readTextFile");
              if (!err) {
                err = jd::DecodeBool(jd::Field(*fs, "writeTextFile"), write,
                                     "Go struct field FSCapabilities.fs.writeTextFile");
              }
            }
          }
          if (!err) {
            err = jd::DecodeBool(jd::Field(*caps, "terminal"), terminal,
                                 "Go struct field ClientCapabilities.terminal");
          }
        }
      }
      // The three flags are stored together or not at all. Params that decode but have no
      // clientCapabilities store false for all three, replacing what an earlier initialize had
      // set.
      if (!err) setClientCapabilities(read, write, terminal);
    }
  }

  base::Json meta = base::Json::object();
  // The JSON library reads a braced list whose elements are all pairs starting with a string as an
  // object, so this becomes {"sessionSteer": {"method": ...}}. The outer pair of braces is what
  // makes each level an object.
  meta[std::string(kExtensionNamespace)] = {{"sessionSteer", {{"method", kSteerMethod}}}};
  meta[std::string(kStatusMethod)] = {{"schemaVersion", 1}};
  meta[std::string(kStatusUpdateMethod)] = {{"schemaVersion", 1}};
  base::Json caps = base::Json::object();
  caps["loadSession"] = true;
  caps["sessionCapabilities"] = {{"list", base::Json::object()},
                                 {"resume", base::Json::object()},
                                 {"close", base::Json::object()},
                                 {"delete", base::Json::object()}};
  caps["promptCapabilities"] = {{"image", false}, {"audio", false}, {"embeddedContext", true}};
  caps["mcpCapabilities"] = {{"http", true}, {"sse", false}};
  caps["_meta"] = std::move(meta);
  base::Json agent = base::Json::object();
  agent["name"] = info_.Name;
  // The key is left out, not sent empty, when Serve was given no version.
  if (!info_.Version.empty()) agent["version"] = info_.Version;
  base::Json auth = base::Json::object();
  auth["id"] = kAuthMethodID;
  auth["name"] = "Kestovan setup";
  auth["description"] = "Configure Kestovan providers and credentials in a terminal";
  auth["type"] = "terminal";
  auth["args"] = base::Json::array({"setup"});
  base::Json result = base::Json::object();
  result["protocolVersion"] = kProtocolVersion;
  result["agentCapabilities"] = std::move(caps);
  result["agentInfo"] = std::move(agent);
  result["authMethods"] = base::Json::array({std::move(auth)});
  return JsonReply(result);
}

// Checks only that the id is the advertised one; it stores nothing, and no other handler here
// depends on it having been called.
base::Result<Reply> service::authenticate(const base::Context&, std::string_view params) {
  constexpr std::string_view kMethod = "authenticate";
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, kMethod, obj.error().Message()));
  std::string method_id;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "methodId"), method_id,
                                         "Go struct field AuthenticateParams.methodId")) {
    return base::Fail(rpcError(kInvalidParams, kMethod, err.Message()));
  }
  // Compared after trimming, so blanks around the id are accepted; the error text shows the id as
  // it was sent.
  if (base::TrimSpace(method_id) != kAuthMethodID) {
    return base::Fail(rpcError(kInvalidParams, kMethod, "unknown methodId " + method_id));
  }
  return JsonReply(base::Json::object());
}

// Handles a whole turn and answers only when it is over. All checks that can refuse the request
// come before or at begin; after that there is no early return, because a path that skipped
// finishTurn would leave the session running and block stopAndWait.
base::Result<Reply> service::sessionPrompt(const base::Context& ctx, std::string_view params) {
  constexpr std::string_view kMethod = "session/prompt";
  auto p = decodePromptParams(params, "SessionPromptParams");
  if (!p) return base::Fail(rpcError(kInvalidParams, kMethod, p.error().Message()));
  auto s = session(p->sessionId);
  if (!s) return base::Fail(rpcError(kInvalidParams, kMethod, "unknown session " + p->sessionId));
  std::string text = FlattenPrompt(p->prompt);
  if (text.empty()) return base::Fail(rpcError(kInvalidParams, kMethod, "empty prompt"));
  text = resolveSlashPrompt(ctx, s, std::move(text));

  // The admission check comes after the slash command is resolved, so that work runs on the
  // request's context and not on a turn's.
  auto turn = s->begin(ctx);
  if (!turn) {
    return base::Fail(rpcError(kInvalidRequest, kMethod, "session already has an active prompt"));
  }
  auto status = s->ensureStatus();
  // The telemetry enters the turn before the status is published, so the notification already
  // shows the new phase.
  status->beginTurn();
  publishStatus(s, "phase");
  s->sink->setTurnContext(turn->ctx);

  // Read after begin and held for the whole turn, so the goal, the run and the final summary all
  // use the same controller.
  std::shared_ptr<acpController> ctrl = s->currentCtrl();
  // In draft mode the first prompt becomes the session's goal and is also run as the turn's text;
  // taking the flag means later prompts are ordinary ones.
  if (s->takeGoalDraftMode()) {
    ctrl->SetGoal(text);
    s->saveMetaIfPresent();
  }
  const base::Error err = ctrl->RunTurn(turn->ctx, text);
  // One meaning of "cancelled" for the status and the stop reason.
  const bool cancelled = turnWasCancelled(err, turn->ctx);
  // finishTurn updates the telemetry and names the event, so it has to come before publishStatus
  // takes its snapshot.
  const std::string status_event =
      status->finishTurn(err, cancelled, ctrl->GoalStatus(), finalAssistantSummary(ctrl));
  publishStatus(s, status_event);
  // Saved while the session still counts as running, so no new turn can start in the middle of it.
  s->persistAfterTurn(text);

  base::Json result = base::Json::object();
  result["stopReason"] = stopReasonFor(err, cancelled);
  if (std::string transcript = s->currentTranscript(); !transcript.empty()) {
    result["transcriptPath"] = transcript;
  }
  // Everything the end of the turn sends goes out before the answer.
  s->sink->clearTurnContext();
  // Gets the request's context, not the turn's: after a session/cancel the turn's is already done,
  // but waiting configuration still has to be applied.
  finishTurn(ctx, s);
  // Comes last and only ends the turn's context; the stop reason has been settled above.
  turn->cancel();
  return JsonReply(result);
}

void service::finishTurn(const base::Context& ctx, const std::shared_ptr<acpSession>& s) {
  // Reports mode changes made during the turn while the session is still busy, ahead of any change
  // the pending configuration brings.
  emitModeDrift(s);
  emitToolApprovalDrift(ctx, s);
  // Has to come before the pending configuration is applied, which waits for the session to be
  // idle. Prompts stay refused in between for as long as pendingConfig is not empty.
  s->finish();
  if (base::Error err = applyPendingSessionConfig(ctx, s)) {
    // A failure here is reported separately and does not turn the finished prompt into an error;
    // its answer keeps its own stop reason.
    reportPendingSessionConfigError(ctx, s, err, "after turn");
  }
  // Checked a second time because applying the configuration may have changed the modes since the
  // first notices.
  emitModeDrift(s);
  emitToolApprovalDrift(ctx, s);
}

// Hands text to the turn in progress without begin or finish, and returns without waiting for that
// turn. Unlike a prompt, the text is passed on as flattened, with no slash command expanded.
base::Result<Reply> service::sessionSteer(const base::Context&, std::string_view params) {
  auto p = decodePromptParams(params, "SessionSteerParams");
  if (!p) return base::Fail(rpcError(kInvalidParams, kSteerMethod, p.error().Message()));
  auto s = session(p->sessionId);
  if (!s) {
    return base::Fail(rpcError(kInvalidParams, kSteerMethod, "unknown session " + p->sessionId));
  }
  std::string text = FlattenPrompt(p->prompt);
  if (text.empty()) return base::Fail(rpcError(kInvalidParams, kSteerMethod, "empty prompt"));
  // The controller decides whether a turn can take the text, so there is no separate check of
  // running that could be out of date by the time of the call.
  if (!s->currentCtrl()->TrySteer(text)) {
    return base::Fail(rpcError(kInvalidRequest, kSteerMethod, "session has no active prompt"));
  }
  return JsonReply(base::Json::object());
}

base::Result<Reply> service::sessionStatus(const base::Context&, std::string_view params) {
  auto obj = ParseParams(params, false);
  if (!obj) return base::Fail(rpcError(kInvalidParams, kStatusMethod, obj.error().Message()));
  std::string id;
  if (base::Error err = jd::DecodeString(jd::Field(*obj, "sessionId"), id,
                                         "Go struct field SessionStatusParams.sessionId")) {
    return base::Fail(rpcError(kInvalidParams, kStatusMethod, err.Message()));
  }
  auto s = session(id);
  if (!s) return base::Fail(rpcError(kInvalidParams, kStatusMethod, "unknown session " + id));
  return JsonReply(s->statusSnapshot());
}

void service::sessionCancel(const base::Context&, std::string_view params) {
  auto obj = ParseParams(params, false);
  // A notification has no answer to carry an error, so bad params and unknown ids are dropped
  // silently.
  if (!obj) return;
  std::string id;
  if (jd::DecodeString(jd::Field(*obj, "sessionId"), id,
                       "Go struct field SessionCancelParams.sessionId")) {
    return;
  }
  // Only asks the turn to stop. The client learns the outcome from the answer to its
  // session/prompt, which sessionPrompt sends when RunTurn returns.
  if (auto s = session(id)) s->abort();
}

// ---- Configuration and runtime state ---------------------------------------------------------

base::Result<SessionConfigState> service::sessionConfigState(const base::Context& ctx,
                                                             SessionConfigStateParams params) {
  // The configuration state is an optional interface of the factory; one that does not implement
  // it gives an empty state, not an error.
  auto* provider = dynamic_cast<SessionConfigStateProvider*>(factory_.get());
  if (!provider) return SessionConfigState{};
  return provider->SessionConfigState(ctx, std::move(params));
}

base::Result<SessionConfigState> service::configStateForSession(
    const base::Context& ctx, const std::shared_ptr<acpSession>& s) {
  auto state = sessionConfigState(ctx, s->configStateParams());
  if (!state) return state;
  // The tool-approval option is added here because configStateParams does not pass that mode to
  // the factory; the session itself holds it.
  return withToolApprovalConfig(std::move(*state), s->currentToolApprovalMode());
}

base::Result<SessionRuntimeState> service::sessionRuntimeState(const base::Context& ctx,
                                                               SessionRuntimeStateParams params) {
  // Worked out before params is moved into the provider call below.
  const bool economy = base::LowerTrimmed(params.RuntimeProfile) == "economy";
  if (auto* provider = dynamic_cast<SessionRuntimeStateProvider*>(factory_.get())) {
    auto state = provider->SessionRuntimeState(ctx, std::move(params));
    if (!state) return state;
    // The economy profile wins over the provider: a PlannerMode of "on" becomes "off". In other
    // profiles a blank value becomes "on" and anything else is kept.
    if (economy) {
      state->PlannerMode = "off";
    } else if (base::TrimSpace(state->PlannerMode).empty()) {
      state->PlannerMode = "on";
    }
    return state;
  }
  // Default for a factory without its own runtime state. params is still intact here, since the
  // branch that moves it always returns.
  SessionRuntimeState state;
  state.PlannerMode = economy ? "off" : "on";
  // Whether bubblewrap can confine a command here; probed once for the whole process.
  const bool bwrap = sandbox::HostBwrap().has_value();
  // Mode is "enforce" even when bubblewrap is missing; Available is what tells the two cases
  // apart. The session's folder is both the root and the only write root.
  state.Sandbox = SessionSandboxState{.Mode = "enforce",
                                      .Engine = "bubblewrap",
                                      .Available = bwrap,
                                      .WorkspaceRoot = params.Cwd,
                                      .WriteRoots = {params.Cwd},
                                      .NetworkEnabled = false};
  return state;
}

base::Json service::sessionModesFor(std::string_view id) {
  auto s = session(id);
  // An id that is not live is answered with the default mode, not an error.
  return SessionModesJson(s ? s->currentModeID() : "normal");
}

// ---- Status telemetry ------------------------------------------------------------------------

void service::publishStatus(const std::shared_ptr<acpSession>& s, std::string_view event) {
  if (!s) return;
  // statusSnapshot locks s->mu itself, so it has to run before the lock below; the mutex is not
  // recursive.
  base::Json status = s->statusSnapshot();
  // Copied out first because status is moved into the params on the next line.
  const std::string id = status.value("sessionId", "");
  base::Json params = statusUpdateParams(id, event, std::move(status));
  std::shared_ptr<updateSink> sink;
  {
    std::lock_guard lock(s->mu);
    // Only the pointer is read under mu; the notification is sent without it, so a slow client
    // does not hold up the session's other users.
    sink = s->sink;
  }
  // A status that cannot be written is dropped; the telemetry keeps its state. Through the
  // sink, a status of a new session waits, like its updates, until the client has its id.
  if (sink) {
    sink->notify(kStatusUpdateMethod, std::move(params));
  } else {
    (void)conn_->Notify(kStatusUpdateMethod, params);
  }
}

void service::bindStatusEvents(const std::shared_ptr<acpSession>& s) {
  if (!s) return;
  std::shared_ptr<updateSink> sink;
  {
    std::lock_guard lock(s->mu);
    sink = s->sink;
  }
  if (!sink) return;
  // The callback holds the telemetry directly, so events are still counted without locking the
  // session, and this share does not keep the session alive.
  std::shared_ptr<statusTelemetry> telemetry = s->ensureStatus();
  // Weak: the session owns the sink (through its controller too), which must not keep the
  // session alive.
  std::weak_ptr<acpSession> weak = s;
  sink->setStatus([this, weak, telemetry](const event::Event& ev) {
    // MCP servers list their prompts in the background, mostly after the session has opened:
    // each change of the servers' surface sends the session's commands again.
    if (ev.Kind == event::Kind::MCPSurfaceReady) {
      // The event still goes on to the telemetry below. If the session is already gone, the
      // commands are not sent.
      if (auto live = weak.lock()) sendAvailableCommands(live->id);
    }
    const statusEventResult result = telemetry->onEvent(ev);
    // The telemetry has recorded the event by now; this only decides whether the client hears of
    // it.
    if (!result.publish) return;
    if (auto live = weak.lock()) publishStatus(live, result.event);
  });
}

// ---- Serve -----------------------------------------------------------------------------------

base::Error Serve(const base::Context& ctx, int in_fd, int out_fd, std::shared_ptr<Factory> factory,
                  std::string_view name, std::string_view version) {
  auto conn = std::make_shared<Conn>(in_fd, out_fd);
  // What the controllers start (MCP servers among them) lives until every session is closed.
  auto [lifetime, end_lifetime] = base::WithCancel(ctx);
  // The lifetime context is derived from ctx, so cancelling ctx ends it too, even before closeAll.
  service svc(conn, std::move(factory), AgentInfo{std::string(name), std::string(version)},
              lifetime);
  // Done before Serve starts reading, so the first request already finds its handler.
  svc.registerMethods();
  // Blocks until the connection ends. Its error is kept and returned only after the cleanup, which
  // runs whether or not there was one.
  base::Error err = conn->Serve(ctx);
  svc.closeAll();
  end_lifetime();
  return err;
}

}  // namespace kestovan::acp
