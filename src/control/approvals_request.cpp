// The one road by which the controller asks the user to approve something and waits for the
// answer, the answers and replays of the front ends, and the notices about saved rules.
#include <optional>

#include "base/format.h"
#include "control/controller.h"
#include "control/submit.h"
#include "hook/config.h"
#include "i18n/i18n.h"
#include "secrets/redact.h"
#include "trust/trust.h"

namespace kestovan::control {

namespace {

event::Event apprreqNotice(std::string text, event::Level level) {
  event::Event e;
  e.Kind = event::Kind::Notice;
  e.Level = level;
  e.Text = std::move(text);
  return e;
}

}  // namespace

event::Event approvalRequestEvent(event::Approval a) {
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  e.Approval = std::move(a);
  return e;
}

std::string approvalNotificationText(std::string_view tool, std::string_view subject) {
  auto texts = i18n::Current();
  // The subjects of the five fresh tools (a memory's text, a config path, an unconfined
  // command) never go into a notification.
  if (RequiresFreshHumanApprovalTool(tool) || base::TrimSpace(subject).empty()) {
    return fillCatalogueText(texts->ApprovalNeededFmt, {tool});
  }
  return fillCatalogueText(texts->ApprovalNeededWithSubjectFmt, {tool, subject});
}

Controller::approvalDecision Controller::requestApprovalDecisionWithOptions(
    const base::Context& ctx, std::string_view tool, std::string_view subject,
    std::string_view reason, std::string_view raw, bool fresh, bool requireHuman) {
  return requestApprovalDecision(ctx, tool, subject, reason, raw, fresh, requireHuman, false);
}

Controller::approvalDecision Controller::requestApprovalDecision(
    const base::Context& ctx, std::string_view tool, std::string_view subject,
    std::string_view reason, std::string_view raw, bool fresh, bool requireHuman,
    bool grant_session) {
  approvalManager& m = *approval_;
  if (m.preApprovedForDecisionOptions(tool, subject, raw, fresh, requireHuman)) {
    return {.allow = true};
  }
  // One prompt at a time; the answer to the one before may have granted this one.
  std::lock_guard prompt(m.promptMu());
  if (m.preApprovedForDecisionOptions(tool, subject, raw, fresh, requireHuman)) {
    return {.allow = true};
  }

  if (hooks_ && tool != "exit_plan_mode") {
    // A memory's text stays out of the hook's payload.
    const bool memory = tool == "remember" || tool == "forget";
    auto [decision, message] =
        hooks_->PermissionRequest(ctx, tool, memory ? "" : subject, memory ? "" : raw);
    if (decision && !*decision) return {};
    if (decision && *decision && !fresh && !requireHuman && !RequiresFreshHumanApprovalTool(tool)) {
      return {.allow = true};
    }
  }

  auto [id, reply] = fresh || requireHuman
                         ? m.registerDecisionKindWithInput(tool, subject, reason, fresh,
                                                           requireHuman, raw, "", nullptr)
                         : m.registerWithInput(tool, subject, reason, raw);
  event::Approval a;
  a.ID = id;
  a.Tool = std::string(tool);
  a.Subject = std::string(subject);
  a.Reason = std::string(reason);
  a.RawInput = std::string(raw);
  a.Fresh = fresh;
  sink_->Emit(approvalRequestEvent(std::move(a)));

  if (hooks_ && hooks_->Has(hook::EventNotification)) {
    // The event keeps the whole subject; what leaves the process through the hook (and the
    // desktop notifications it may drive) is redacted.
    startTask(
        [hooks = hooks_, ctx, text = secrets::Redact(approvalNotificationText(tool, subject))] {
          hooks->Notification(ctx, text, "permission_prompt");
        });
  }

  auto [wait_ctx, wait_cancel] = m.waitContext(ctx);
  std::optional<approvalReply> answer = reply->Recv(wait_ctx);
  base::Error err = wait_ctx.Err();
  wait_cancel();
  if (answer) {
    // Granted while the prompt lock is still held: a request queued behind this prompt
    // re-checks the grants as soon as it gets the lock.
    if (grant_session && answer->allow && answer->session &&
        !RequiresFreshHumanApprovalTool(tool)) {
      m.grantSession(tool, subject);
    }
    return {answer->allow, answer->session, answer->persist, base::Error()};
  }
  m.cancel(id);
  // A queue closed by clearAll ends the wait like a cancelled turn.
  return {.err = err ? err : base::Canceled};
}

base::Result<permission::Approval> Controller::requestApprovalWithReasonOptions(
    const base::Context& ctx, std::string_view tool, std::string_view subject,
    std::string_view reason, std::string_view raw, bool fresh, bool requireHuman) {
  approvalDecision d =
      requestApprovalDecision(ctx, tool, subject, reason, raw, fresh, requireHuman, true);
  if (d.err) return base::Fail(d.err);
  const bool protected_tool = RequiresFreshHumanApprovalTool(tool);
  if (d.allow && d.persist && !protected_tool && on_remember_) {
    emitRememberResult(on_remember_(permission::RememberRuleForScope(tool, subject)));
  }
  return permission::Approval{.approved = d.allow, .remember = false};
}

void Controller::emitRememberResult(const RememberResult& r) {
  auto texts = i18n::Current();
  if (r.Err) {
    sink_->Emit(
        apprreqNotice(fillCatalogueText(texts->PermissionSaveFailedFmt, {r.Rule, r.Err.Message()}),
                      event::Level::Warn));
  } else if (r.Saved) {
    sink_->Emit(apprreqNotice(fillCatalogueText(texts->PermissionSavedFmt, {r.Path, r.Rule}),
                              event::Level::Info));
  } else if (!base::TrimSpace(r.CoveredBy).empty()) {
    sink_->Emit(
        apprreqNotice(fillCatalogueText(texts->PermissionAlreadyAllowedFmt, {r.Path, r.CoveredBy}),
                      event::Level::Info));
  }
}

void Controller::emitPlanModeReadOnlyCommandTrustResult(
    const PlanModeReadOnlyCommandTrustResult& r) {
  auto texts = i18n::Current();
  const std::string prefix = base::Trimmed(r.Prefix);
  if (r.Err) {
    sink_->Emit(apprreqNotice(
        fillCatalogueText(texts->PlanModeReadOnlyCommandTrustFailedFmt, {prefix, r.Err.Message()}),
        event::Level::Warn));
  } else if (r.Saved) {
    sink_->Emit(apprreqNotice(
        fillCatalogueText(texts->PlanModeReadOnlyCommandTrustSavedFmt, {r.Path, prefix}),
        event::Level::Info));
  } else if (!base::TrimSpace(r.CoveredBy).empty()) {
    sink_->Emit(apprreqNotice(
        fillCatalogueText(texts->PlanModeReadOnlyCommandTrustAlreadyFmt, {r.Path, r.CoveredBy}),
        event::Level::Info));
  }
}

void Controller::Approve(std::string_view id, bool allow, bool session, bool persist) {
  if (recovery_->ownsApproval(id)) {
    recovery_->resolveApproval(id, allow ? "continue" : "revise");
    return;
  }
  // Out of the map first, so this is the queue's only value and the send cannot block.
  pendingApproval p = approval_->resolve(id);
  if (p.reply) p.reply->TrySend(approvalReply{allow, session, persist});
}

void Controller::ReplayPendingPrompts() {
  auto [approvals, asks] = approval_->snapshotPrompts();
  for (event::Approval& a : approvals) sink_->Emit(approvalRequestEvent(std::move(a)));
  for (event::Ask& a : asks) {
    event::Event e;
    e.Kind = event::Kind::AskRequest;
    e.Ask = std::move(a);
    sink_->Emit(std::move(e));
  }
}

control::SessionAuthorizations Controller::SessionAuthorizations() {
  auto [grants, prefixes] = approval_->snapshotSessionAuthorizations();
  return {std::move(grants), std::move(prefixes)};
}

void Controller::RestoreSessionAuthorizations(const control::SessionAuthorizations& auth) {
  approval_->restoreSessionAuthorizations(auth.Grants, auth.PlanModeReadOnlyCommands);
}

bool Controller::approveMCPLaunch(const base::Context& ctx, const mcpLaunchApproval& request) {
  approvalDecision d = requestFreshApprovalDecision(ctx, kMCPLaunchApprovalTool, request.Target,
                                                    mcpLaunchApprovalReason(request), "");
  return !d.err && d.allow;
}

base::Result<bool> Controller::RequestWorkspaceTrust(const base::Context& ctx,
                                                     const std::vector<std::string>& items) {
  if (items.empty() || base::TrimSpace(workspace_root_).empty()) return false;
  std::string subject;
  for (const std::string& item : items) {
    if (!subject.empty()) subject += '\n';
    subject += item;
  }
  const std::string reason =
      fillCatalogueText(i18n::Current()->WorkspaceTrustApprovalReasonFmt, {workspace_root_});
  approvalDecision d =
      requestFreshApprovalDecision(ctx, kWorkspaceTrustApprovalTool, subject, reason, "");
  if (d.err) return base::Fail(d.err);
  if (!d.allow) return false;
  if (base::Error err = trust::Trust(ctx, workspace_root_)) return base::Fail(err);
  return true;
}

}  // namespace kestovan::control
