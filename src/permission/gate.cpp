/*
 * Turns policy decisions into verdicts on tool calls and lets approvals extend the policy. Check
 * works on one snapshot, settles allow and deny itself and passes an ask through approve to the
 * front end. An approval marked for remembering goes on to remember, which builds a rule text,
 * parses it and publishes a new policy for later checks. The mutex guards the policy pointer and
 * the callback, and is not held while deciding, asking or notifying.
 */
#include "permission/gate.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "base/format.h"
#include "permission/approval.h"
#include "shellparse/shellparse.h"
#include "shellsafe/shellsafe.h"

namespace kestovan::permission {

namespace {

// Needs the script name as a third word, so a bare "npm run" keeps its two-word prefix. Letter
// case is ignored: "Yarn RUN test" counts.
bool isPackageManagerRun(const std::vector<std::string>& words) {
  if (words.size() < 3 || base::ToLowerASCII(words[1]) != "run") return false;
  const std::string pm = base::ToLowerASCII(words[0]);
  return pm == "npm" || pm == "bun" || pm == "pnpm" || pm == "yarn";
}

}  // namespace

Gate::Gate(Policy policy, std::shared_ptr<Approver> approver, GateOptions opts)
    : approver_(std::move(approver)),
      opts_(opts),
      policy_(std::make_shared<const Policy>(std::move(policy))) {}

std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver, GateOptions opts) {
  return std::make_shared<Gate>(std::move(policy), std::move(approver), opts);
}

// The lock covers just the pointer copy; the returned pointer keeps that policy alive while
// remember publishes another.
std::shared_ptr<const Policy> Gate::snapshot() const {
  std::lock_guard lock(mu_);
  return policy_;
}

Policy Gate::CurrentPolicy() const { return *snapshot(); }

void Gate::SetOnRemember(std::function<void(std::string_view rule)> fn) {
  std::lock_guard lock(mu_);
  on_remember_ = std::move(fn);
}

bool Gate::ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const {
  return snapshot()->ExplicitlyDenies(tool, raw_args);
}

CheckResult Gate::Check(const base::Context& ctx, std::string_view tool, std::string_view raw_args,
                        bool read_only) {
  if (tool == kShellTool && !read_only) read_only = BashCommandIsReadOnly(raw_args);
  // The decision and the rule named for it must come from the same policy, hence one snapshot for
  // both calls.
  const std::shared_ptr<const Policy> policy = snapshot();
  const Decision decision = policy->Decide(tool, read_only, raw_args);
  std::string reason;
  if (std::optional<std::string> rule = policy->MatchedRule(tool, decision, raw_args)) {
    reason = fmt::format("Matched permission rule: {} {}", String(decision), *rule);
  }
  switch (decision) {
    case Decision::kAllow:
      return {true, "", {}};
    case Decision::kDeny:
      return {
          false,
          reason.empty() ? std::string(kDenyMessage) : reason + "\n" + std::string(kDenyMessage),
          {}};
    case Decision::kAsk:
      break;
  }
  // Denies have already returned above, so the option can let through nothing but asks.
  if (!approver_) {
    if (opts_.allow_asks_without_approver) return {true, "", {}};
    return {false, std::string(kDeclinedMessage), {}};
  }
  // For a move of a to b this is "a" alone; the approver finds both paths in raw_args.
  const std::string subject = Subject(raw_args);
  base::Result<ReasonedApproval> answer = approve(ctx, tool, subject, raw_args, reason);
  if (!answer) return {false, std::string(kApprovalAbortedMessage), answer.error()};
  if (!answer->approved) {
    return {false, answer->reason.empty() ? std::string(kDeclinedMessage) : answer->reason, {}};
  }
  if (answer->remember) remember(tool, subject);
  return {true, "", {}};
}

// Expects a non-null approver_, which Check has tested. The richer interfaces do not derive from
// Approver, so dynamic_cast has to look for them on the object itself.
base::Result<ReasonedApproval> Gate::approve(const base::Context& ctx, std::string_view tool,
                                             std::string_view subject, std::string_view raw_args,
                                             std::string_view policy_reason) {
  if (auto* a = dynamic_cast<PolicyReasonedApprover*>(approver_.get())) {
    return a->ApproveWithPolicyReason(ctx, tool, subject, raw_args, policy_reason);
  }
  if (auto* a = dynamic_cast<ReasonedApprover*>(approver_.get())) {
    return a->ApproveWithReason(ctx, tool, subject, raw_args);
  }
  base::Result<Approval> a = approver_->Approve(ctx, tool, subject, raw_args);
  if (!a) return base::Fail(a.error());
  // The empty reason makes Check fall back to the generic declined text.
  return ReasonedApproval{a->approved, a->remember, ""};
}

// A shell approval is remembered as the rule its command derives (a prefix or the literal
// command), never as the tool-wide shell rule, which would allow every plain command.
void Gate::remember(std::string_view tool, std::string_view subject) {
  std::string text(tool);
  if (tool == kShellTool) {
    text = RememberRuleForScope(tool, subject);
    // A blank command yields the tool-wide name, which must not become a rule.
    if (text == kShellTool) return;
  }
  const std::optional<Rule> rule = ParseRule(text);
  if (!rule) return;
  std::function<void(std::string_view)> notify;
  {
    // Copying, appending and publishing share one lock; otherwise two calls could copy the same
    // policy and the later one would drop the other's rule.
    std::lock_guard lock(mu_);
    if (!on_remember_) return;
    auto next = std::make_shared<Policy>(*policy_);
    next->Allow.push_back(*rule);
    policy_ = std::move(next);
    notify = on_remember_;
  }
  // Runs after the lock is released, so the callback may call CurrentPolicy or SetOnRemember
  // without deadlocking.
  notify(text);
}

std::string RememberRuleForScope(std::string_view tool, std::string_view subject) {
  const std::string_view s = base::TrimSpace(subject);
  if (tool == kShellTool && !s.empty()) {
    const std::string prefix = BashCommandPrefix(s);
    if (!prefix.empty()) return "Bash(" + prefix + ")";
    return "Bash=" + std::string(s);
  }
  if (IsFileMutationTool(tool)) return "Edit";
  return std::string(tool);
}

std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject) {
  return RememberRuleForScope(tool, subject);
}

std::string BashCommandPrefix(std::string_view command) {
  const std::string_view c = base::TrimSpace(command);
  if (c.empty() || shellsafe::ContainsShellSyntax(c) || bashSubjectRequiresExactRule(c) ||
      !BashDangerWarning(c).empty()) {
    return {};
  }
  auto [words, reason] = shellparse::StaticFields(c);
  if (!reason.empty() || words.size() < 2) return {};
  words.resize(isPackageManagerRun(words) ? 3 : 2);
  // Joins the words without their original quotes: 'git' "commit" -m msg becomes git commit. With
  // 'a b' as second word the joined text reads back as three words, so no prefix is offered.
  std::string base = words[0];
  for (size_t k = 1; k < words.size(); ++k) base += " " + words[k];
  // A word with blanks or quotes would split differently when the rule is read back, and so
  // match other commands than the approved one.
  if (shellparse::StaticFields(base).words != words) return {};
  return base + ":*";
}

}  // namespace kestovan::permission
