// The sandbox-escape, configuration-write, plan-mode trust and planner approvers of the
// controller.
#include "control/approvers.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "control/controller.h"
#include "i18n/i18n.h"

namespace kestovan::control {

namespace {

// Returned when an approver's weak pointer no longer locks, meaning the controller has been
// destroyed.
base::Error approversClosed() { return base::NewError("controller closed"); }

// Plan auto-approval on from construction until the end of the scope.
class approversPlanSwitch {
 public:
  explicit approversPlanSwitch(approvalManager& m) : m_(m) { m_.setPlanAutoApprove(true); }
  // Runs on early returns as well. It sets the flag to false rather than to its earlier value, so
  // these scopes must not be nested: the inner one would end the outer one's approval.
  ~approversPlanSwitch() { m_.setPlanAutoApprove(false); }
  // A copy going out of scope would switch approval off while the first object is still in use.
  approversPlanSwitch(const approversPlanSwitch&) = delete;
  approversPlanSwitch& operator=(const approversPlanSwitch&) = delete;

 private:
  // Not owned; the manager must outlive the switch. RunWithPlannerApproval ensures this by holding
  // the controller's shared pointer.
  approvalManager& m_;
};

}  // namespace

// The result is both the prompt text and the session grant key. Trimming makes " make " and "make"
// share a grant. The prefix comes from the current text catalogue, so a grant matches only while
// that yields the same wording.
std::string sandboxEscapeApprovalSubject(std::string_view command) {
  auto texts = i18n::Current();
  std::string_view cmd = base::TrimSpace(command);
  if (cmd.empty()) return std::string(texts->SandboxEscapeSubjectFallback);
  return std::string(texts->SandboxEscapeSubjectPrefix) + std::string(cmd);
}

// Also serves as the grant key. The path is only trimmed, not resolved, so two spellings of the
// same file count as different subjects.
std::string managedConfigWriteApprovalSubject(std::string_view path) {
  return std::string(i18n::Current()->ConfigWriteSubjectPrefix) +
         std::string(base::TrimSpace(path));
}

// Joins the selections of the first answer with the question's ID: " a ", "" and "b" give "a, b".
// The result is empty when no answer matches or only blanks were selected, and the caller treats
// both as no decision.
std::string plannerUserDecisionAnswer(const std::vector<event::AskAnswer>& answers,
                                      const event::AskQuestion& question) {
  for (const event::AskAnswer& a : answers) {
    if (a.QuestionID != question.ID) continue;
    std::string out;
    for (const std::string& s : a.Selected) {
      std::string_view t = base::TrimSpace(s);
      // Skipped before the separator is added, so blank selections leave no stray commas.
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }
  return {};
}

// Prompts through the controller and turns the decision into one of three outcomes: err set when
// the request could not be completed, refusal text alone when it was declined, or approved.
sandbox::EscapeDecision sandboxEscapeApprover::ApproveSandboxEscape(
    const base::Context& ctx, const sandbox::EscapeRequest& req) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return {.refusal = std::string(kApprovalAbortedText), .err = approversClosed()};
  auto texts = i18n::Current();
  const std::string subject = sandboxEscapeApprovalSubject(req.Command);
  std::string reason = base::Trimmed(req.Reason);
  if (reason.empty()) reason = std::string(texts->SandboxEscapeRuntimeReason);
  Controller::approvalDecision d = c->requestApprovalDecisionWithOptions(
      ctx, kSandboxEscapeApprovalTool, subject, reason, req.Args, true, false);
  // Tested before allow, so that an aborted request is not reported as a refusal by the user.
  if (d.err) return {.refusal = std::string(kApprovalAbortedText), .err = d.err};
  if (!d.allow) return {.refusal = std::string(texts->SandboxEscapeDeclined)};
  // Stored under the exact subject that was shown, which SandboxEscapeSessionAllowed rebuilds. A
  // one-time approval records nothing.
  if (d.session) c->approvals().grantSession(kSandboxEscapeApprovalTool, subject);
  return {.approved = true};
}

// Looks up without prompting. The final true asks as a fresh request, so neither yolo mode nor
// plan execution can answer it, only a session grant for this same command.
bool sandboxEscapeApprover::SandboxEscapeSessionAllowed(const base::Context&,
                                                        const sandbox::EscapeRequest& req) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return false;
  return c->approvals().preApprovedForDecision(kSandboxEscapeApprovalTool,
                                               sandboxEscapeApprovalSubject(req.Command), "", true);
}

// Follows the same steps as the sandbox approver, but a refusal is a normal result with Approved
// false and a reason, while the error branch is kept for a closed controller or a failed request.
base::Result<tool::ConfigWriteDecision> managedConfigWriteApprover::ApproveManagedConfigWrite(
    const base::Context& ctx, const tool::ConfigWriteRequest& req) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return base::Fail(approversClosed());
  auto texts = i18n::Current();
  const std::string subject = managedConfigWriteApprovalSubject(req.Path);
  // Building the arguments through the JSON type escapes quotes and backslashes in the path. The
  // path goes in untrimmed, unlike in the subject.
  const std::string args = base::Json{{"path", req.Path}}.dump();
  Controller::approvalDecision d = c->requestApprovalDecisionWithOptions(
      ctx, kConfigWriteApprovalTool, subject, texts->ConfigWriteReason, args, true, false);
  if (d.err) return base::Fail(d.err);
  if (!d.allow) {
    return tool::ConfigWriteDecision{.Approved = false,
                                     .Reason = std::string(texts->ConfigWriteDeclined)};
  }
  if (d.session) c->approvals().grantSession(kConfigWriteApprovalTool, subject);
  return tool::ConfigWriteDecision{.Approved = true};
}

bool managedConfigWriteApprover::ManagedConfigWriteSessionAllowed(
    const base::Context&, const tool::ConfigWriteRequest& req) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return false;
  return c->approvals().preApprovedForDecision(
      kConfigWriteApprovalTool, managedConfigWriteApprovalSubject(req.Path), "", true);
}

// Trust is given to a command prefix, not to one command line. A known prefix passes at once;
// otherwise the user is asked, and the answer may cover this call, the session, or later sessions
// through the saver.
agent::PlanModeReadOnlyTrustResult planModeReadOnlyTrustApprover::CheckPlanModeReadOnlyTrust(
    const base::Context& ctx, const agent::PlanModeReadOnlyTrustRequest& req) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return {.text = std::string(kApprovalAbortedText), .err = approversClosed()};
  // This normalised form is used for the lookup, the prompt, the grant and the save, so "git \t
  // log" and "git log" are one entry.
  const std::string prefix = normalizePlanModeReadOnlyCommandPrefix(req.Prefix);
  if (prefix.empty()) return {.text = std::string(kMissingPlanModePrefixText)};
  approvalManager& m = c->approvals();
  if (m.planModeReadOnlyCommandTrusted(prefix)) return {.trusted = true};

  auto texts = i18n::Current();
  std::string command = base::Trimmed(req.Command);
  // With no command text, the raw arguments are shown so that the prompt still says what would
  // run.
  if (command.empty()) command = base::Trimmed(req.Args);
  const std::string subject =
      fillCatalogueText(texts->PlanModeBashTrustSubjectFmt, {prefix, command});
  Controller::approvalDecision d =
      c->requestApprovalDecisionWithOptions(ctx, kPlanModeReadOnlyApprovalTool, subject,
                                            texts->PlanModeBashTrustReason, req.Args, true, false);
  if (d.err) return {.text = std::string(kApprovalAbortedText), .err = d.err};
  if (!d.allow) return {.text = std::string(texts->PlanModeBashTrustDeclined)};
  if (d.session) m.grantPlanModeReadOnlyCommand(prefix);
  // Independent of the session choice. The saver's result is only emitted as an event, and the
  // prefix is granted in memory whatever that result says. Without a saver, persist alone adds no
  // grant and just this call passes.
  if (d.persist) {
    if (auto save = c->planModeReadOnlyCommandSaver()) {
      c->emitPlanModeReadOnlyCommandTrustResult(save(prefix));
      m.grantPlanModeReadOnlyCommand(prefix);
    }
  }
  return {.trusted = true};
}

base::Error plannerPlanApprover::RunWithPlannerApproval(
    const base::Context& ctx, std::string_view plan,
    std::function<base::Error(const base::Context&)> next) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return approversClosed();
  auto r = c->requestApprovalWithReasonOptions(ctx, kExitPlanModeApprovalTool, "",
                                               kPlannerApprovalReason, "", false, false);
  if (!r) return r.error();
  // Declining is not an error: the caller gets an empty one and next is not run.
  if (!r->approved) return {};
  const std::string todos = c->seedPlanTodos(plan);
  // Taken after seeding and before next, so the later check looks only at what the run itself
  // added.
  const int64_t start = c->sessionMessageCount();
  {
    approversPlanSwitch on(c->approvals());
    if (base::Error err = next(ctx)) return err;
  }
  if (!todos.empty() && !c->hasTodoUpdateSince(start)) c->completePlanTodos(todos);
  return {};
}

base::Error plannerUserDecisionAsker::RunWithPlannerUserDecision(
    const base::Context& ctx, std::string_view, const event::AskQuestion& question,
    std::function<base::Error(const base::Context&, std::string_view answer)> next) {
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return approversClosed();
  auto answers = c->Ask(ctx, {question});
  if (!answers) return answers.error();
  const std::string answer = plannerUserDecisionAnswer(*answers, question);
  // No usable answer ends the call without an error and without running next, so a caller cannot
  // tell this from success by the error alone.
  if (answer.empty()) return {};
  return next(ctx, answer);
}

// The approver holds a weak pointer, so handing it out does not keep the controller alive. The
// controller must itself be owned by a shared_ptr, or the pointer would not lock.
std::shared_ptr<sandbox::EscapeApprover> Controller::SandboxEscapeApprover() {
  return std::make_shared<sandboxEscapeApprover>(weak_from_this());
}

std::shared_ptr<tool::ConfigWriteApprover> Controller::ConfigWriteApprover() {
  return std::make_shared<managedConfigWriteApprover>(weak_from_this());
}

std::shared_ptr<agent::PlanModeReadOnlyTrustGate> Controller::PlanModeReadOnlyTrustGate() {
  return std::make_shared<planModeReadOnlyTrustApprover>(weak_from_this());
}

std::shared_ptr<agent::PlannerPlanApprover> Controller::PlannerPlanApprover() {
  return std::make_shared<plannerPlanApprover>(weak_from_this());
}

std::shared_ptr<agent::PlannerUserDecisionAsker> Controller::PlannerUserDecisionAsker() {
  return std::make_shared<plannerUserDecisionAsker>(weak_from_this());
}

// Returns a copy of the callback, which may be empty; callers must test it before calling.
std::function<PlanModeReadOnlyCommandTrustResult(const std::string&)>
Controller::planModeReadOnlyCommandSaver() {
  return on_remember_plan_mode_read_only_command_;
}

}  // namespace kestovan::control
