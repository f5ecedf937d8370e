// Sessions coming and going: "session/create" builds a controller (the BuildController option, or
// runtime assembly with the attached client's models through the broker), takes its transcript's
// lease and registers the session; "session/close" unregisters and closes it; "session/new" and
// "session/clear" start the same session afresh on a new transcript under a new runtime epoch.
//
// Requests run one at a time under requestMu. mu is held only to read and change the tables and
// the session's fields (and for the controller's status read in the close check); controllers are
// built, called and closed, leases taken and the registry written after it is released. A table
// change re-checks that the table still holds the very record it looked up.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unicode.h"
#include "boot/build.h"
#include "control/binding.h"
#include "event/event.h"
#include "provider/types.h"
#include "remote/protocol/errors.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/types.h"
#include "remote/workbench/runtime/controller.h"
#include "remote/workbench/runtime/handlers.h"
#include "remote/workbench/runtime/operations.h"
#include "remote/workbench/runtime/server.h"

namespace kestovan::remote::workbench::runtime {

namespace errcode = protocol::errcode;

namespace {

template <class Mode>
Mode orDefault(const Mode& requested, std::string_view fallback) {
  return requested.empty() ? Mode(std::string(fallback)) : requested;
}

// What a rotation did: the session's target and its new runtime epoch.
struct rotation {
  protocol::RuntimeTarget target;
  protocol::RuntimeEpoch epoch;
};

// "session/new" and "session/clear" but for the controller's operation (null when the controller
// lacks it), the label ("new", "clear") and the answer.
base::Result<rotation> rotateSession(
    Server& srv, const protocol::SessionMutation& p, std::string_view label,
    const std::function<std::function<base::Error()>(const SessionControllerPtr&)>& operation) {
  auto found = srv.sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  SessionControllerPtr ctrl;
  {
    std::lock_guard l(srv.mu);
    ctrl = s->ctrl;
  }
  auto run = operation(ctrl);
  if (!run) return base::Fail(protocol::MustRemoteError(errcode::kCapabilityUnavailable));
  // The controller refuses while a turn runs or another session change is under way; either way
  // nothing changed.
  if (run()) return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));

  // The old transcript's lease goes, the new one's is taken; a session that cannot hold its
  // transcript is not kept.
  if (base::Error err = s->rebindSessionLease(ctrl->SessionPath())) {
    srv.retireSessionAfterLeaseFailure(s, label, err);
    return base::Fail(targetError(errcode::kSessionPersistFailed, p.Target));
  }
  rotation r{p.Target, srv.commitSessionRotation(s)};
  if (base::Error err = srv.persistSessionRegistry()) {
    srv.logf(label == "new" ? "persist committed new session" : "persist committed cleared session",
             err);
  }
  return r;
}

}  // namespace

// ---- create

base::Result<protocol::SessionCreateResult> Server::create(const base::Context& ctx,
                                                           const protocol::SessionCreateParams& p) {
  if (base::Error err = checkHostWorkspace(p.ExpectedHostEpoch, p.WorkspaceID)) {
    return base::Fail(err);
  }
  if (base::Error err = ensureSessionsRestored(ctx)) {
    logf("restore sessions before create", err);
    return base::Fail(protocol::MustRemoteError(errcode::kSessionPersistFailed));
  }

  // The model and the effort; the catalogue (asked once, without mu) fills what was not asked for.
  std::optional<std::vector<provider::Descriptor>> catalog;
  auto models = [&]() -> const std::vector<provider::Descriptor>& {
    if (!catalog) catalog = broker->Catalog(ctx);
    return *catalog;
  };
  std::string model(base::TrimUnicodeSpace(p.Profile.Model));
  if (model.empty() && !models().empty()) model = models().front().Ref;
  if (model.empty()) return base::Fail(protocol::MustRemoteError(errcode::kModelNotAvailable));
  // A requested effort is recorded and overrides the model's; a blank one counts as none.
  std::optional<std::string> effortOverride;
  std::string effort(base::TrimUnicodeSpace(p.Profile.Effort));
  if (!effort.empty()) {
    effortOverride = effort;
  } else {
    for (const provider::Descriptor& d : models()) {
      if (d.Ref == model && !d.DefaultEffort.empty()) {
        effort = d.DefaultEffort;
        break;
      }
    }
    if (effort.empty()) effort = "default";
  }

  auto s = std::make_shared<session>();
  s->id = protocol::SessionID("session_" + randomHex(12));
  s->sink = std::make_shared<sessionSink>(weak_from_this(), s->id);
  const auto collaboration = orDefault(p.Profile.CollaborationMode, "normal");
  const auto tokenMode = orDefault(p.Profile.TokenMode, "full");
  const auto toolApproval = orDefault(p.Profile.ToolApprovalMode, "ask");

  // What the controller starts (MCP servers and their connections) lives as long as the
  // controller, so it gets the server's context: the request's ends with its answer.
  auto built = buildController(backgroundTasks()->ctx(), model, effortOverride, s->sink, tokenMode);
  if (!built) {
    logf("start session controller", built.error());
    return base::Fail(protocol::MustRemoteError(errcode::kRuntimeStartFailed));
  }
  if (!*built) return base::Fail(base::NewError("controller builder returned nil"));
  SessionControllerPtr ctrl = std::move(*built);

  ctrl->EnsureSessionPath();
  auto leases = std::make_shared<control::SessionLeaseKeeper>();
  if (base::Error err = leases->Rebind(ctrl->SessionPath())) {
    ctrl->Close();
    leases->Release();
    logf("new session lease", err);
    return base::Fail(protocol::MustRemoteError(errcode::kRuntimeStartFailed));
  }

  s->ctrl = ctrl;
  s->leases = leases;
  s->model = ctrl->ModelRef();
  s->effort = effort;
  s->collaboration = collaboration;
  s->tokenMode = tokenMode;
  s->toolApproval = toolApproval;
  s->topicID =
      p.Topic.TopicID.empty() ? protocol::TopicID("topic_" + randomHex(8)) : p.Topic.TopicID;
  const std::string title(base::TrimUnicodeSpace(p.Topic.Title));
  s->title = title.empty() ? std::string("New session") : title;
  s->runtimeEpoch = newRuntimeEpoch();
  s->createdAt = s->updatedAt = nowMillis();
  applyControllerProfile(ctrl, collaboration, toolApproval);

  {
    std::lock_guard l(mu);
    sessions[s->id] = s;
  }
  if (base::Error err = persistSessionRegistry()) {
    {
      std::lock_guard l(mu);
      auto it = sessions.find(s->id);
      if (it != sessions.end() && it->second == s) sessions.erase(it);
    }
    closeRuntimeSession(s);
    logf("persist created session", err);
    return base::Fail(protocol::MustRemoteError(errcode::kSessionPersistFailed));
  }

  protocol::SessionCreateResult r;
  r.Target = protocol::RuntimeTarget{protocol::WorkspaceID(workspaceID), s->id};
  r.RuntimeEpoch = s->runtimeEpoch;
  r.TopicID = s->topicID;
  r.TopicTitle = s->title;
  r.ResolvedProfile = protocol::ResolvedProfile{s->model, s->effort, s->collaboration, s->tokenMode,
                                                s->toolApproval};
  return r;
}

// ---- close

base::Result<protocol::SessionCloseResult> Server::closeSession(
    const protocol::SessionCloseParams& p) {
  auto found = sessionForQuery(p.ExpectedHostEpoch, p.Target, p.ExpectedRuntimeEpoch);
  if (!found) return base::Fail(found.error());
  sessionPtr s = *found;
  protocol::SessionCloseResult r;
  std::vector<subscriptionPtr> removed;
  {
    std::lock_guard l(mu);
    // The controller's status is read under mu here: a status read never waits for mu.
    if (sessionHasActiveWorkLocked(s)) {
      r.Disposition = protocol::SessionCloseDisposition("retained_active");
      return r;
    }
    auto it = sessions.find(s->id);
    if (it == sessions.end() || it->second != s) {
      r.Disposition = protocol::SessionCloseDisposition("already_closed");
      return r;
    }
    sessions.erase(it);
    for (auto sub = subs.begin(); sub != subs.end();) {
      if (sub->second->sessionID == s->id) {
        removed.push_back(std::move(sub->second));
        sub = subs.erase(sub);
      } else {
        ++sub;
      }
    }
  }
  if (base::Error err = persistSessionRegistry()) {
    {
      std::lock_guard l(mu);
      // Back as it was, unless the identifier has been taken meanwhile; a subscription whose
      // connection ended meanwhile stays gone (its teardown could not find it to remove).
      if (sessions.emplace(s->id, s).second) {
        for (subscriptionPtr& sub : removed) {
          if (wires.count(sub->gen) != 0) subs.emplace(sub->id, std::move(sub));
        }
      }
    }
    logf("persist closed session", err);
    return base::Fail(protocol::MustRemoteError(errcode::kSessionPersistFailed));
  }
  removed.clear();  // the subscriptions' connections are let go outside mu
  closeRuntimeSession(s);
  r.Disposition = protocol::SessionCloseDisposition("released");
  return r;
}

// ---- rotation

base::Result<protocol::SessionNewResult> Server::newSession(const protocol::SessionNewParams& p) {
  auto rotated = rotateSession(*this, p, "new", [](const SessionControllerPtr& c) {
    auto* a = As<SessionRotation>(c);
    return a ? std::function<base::Error()>([a] { return a->NewSession(); }) : nullptr;
  });
  if (!rotated) return base::Fail(rotated.error());
  protocol::SessionNewResult r;
  r.SourceTarget = rotated->target;
  r.Target = rotated->target;
  r.RuntimeEpoch = rotated->epoch;
  r.Disposition = "created";
  r.SnapshotRequired = true;
  return r;
}

base::Result<protocol::SessionClearResult> Server::clearSession(
    const protocol::SessionClearParams& p) {
  auto rotated = rotateSession(*this, p, "clear", [](const SessionControllerPtr& c) {
    auto* a = As<SessionClearing>(c);
    return a ? std::function<base::Error()>([a] { return a->ClearSession(); }) : nullptr;
  });
  if (!rotated) return base::Fail(rotated.error());
  protocol::SessionClearResult r;
  r.PreviousTarget = rotated->target;
  r.Target = rotated->target;
  r.RuntimeEpoch = rotated->epoch;
  r.Disposition = protocol::SessionClearDisposition("cleared");
  r.SnapshotRequired = true;
  return r;
}

protocol::RuntimeEpoch Server::commitSessionRotation(const sessionPtr& s) {
  protocol::RuntimeEpoch epoch = newRuntimeEpoch();
  std::function<void()> stop;  // dropped outside mu
  std::lock_guard l(mu);
  s->runtimeEpoch = epoch;
  s->currentTurn = protocol::TurnID();
  s->currentOp.reset();
  stop = std::exchange(s->operationStop, nullptr);
  s->lastOutcome = protocol::SessionOutcome();
  s->lastError.clear();
  s->pendingPrompt.reset();
  s->liveEvents.clear();
  s->updatedAt = nowMillis();
  return epoch;
}

// ---- controllers

base::Result<SessionControllerPtr> Server::buildController(const base::Context& ctx,
                                                           std::string_view model,
                                                           const std::optional<std::string>& effort,
                                                           std::shared_ptr<event::Sink> sink,
                                                           std::string_view token_mode) {
  if (opts.BuildController) {
    auto built = opts.BuildController(ctx, model, effort, std::move(sink));
    if (!built) return base::Fail(built.error());
    if (nilSessionController(*built)) return SessionControllerPtr();
    return std::move(*built);
  }
  boot::Options o;
  o.Model = std::string(model);
  o.EffortOverride = effort;
  o.WorkspaceRoot = opts.Workspace;
  o.ProviderResolver = broker;
  o.Sink = std::move(sink);
  o.TokenMode = std::string(token_mode);
  o.SessionDir = sessionDir();
  auto built = boot::Build(ctx, std::move(o));
  if (!built) return base::Fail(built.error());
  return AdaptController(std::move(*built));  // null for a build that gave none
}

void applyControllerProfile(const SessionControllerPtr& c,
                            const protocol::CollaborationMode& collab,
                            const protocol::ToolApprovalMode& tools) {
  if (auto* p = As<PlanModeSetting>(c)) p->SetPlanMode(collab == "plan");
  if (auto* t = As<ToolApprovalModeSetting>(c)) t->SetToolApprovalMode(tools);
}

bool nilSessionController(const SessionControllerPtr& c) {
  // An adapter around nothing would be the other way to hold no controller, but AdaptController
  // makes none (it answers null for a null agent controller), so only an empty pointer is absent.
  return !c;
}

}  // namespace kestovan::remote::workbench::runtime
