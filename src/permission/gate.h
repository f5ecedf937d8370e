// The permission gate every tool call passes before it runs: the policy decides, the responsible
// rule is named, "ask" decisions go to an approver supplied by the front end, and "deny" decisions
// become a refusal text for the model. Also the rule texts offered when the user allows a call for
// the session or for good.
//
// A gate is shared by the tasks that run one agent's calls (up to 8 read-only calls at once):
// Check may be called concurrently, also while another Check remembers an approval. The policy is
// held copy-on-write: each Check decides on the snapshot it took, and remembering publishes a new
// policy with the rule appended, so no rule is lost between concurrent remembers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "permission/policy.h"

namespace kestovan::permission {

// The answer of an approver.
struct Approval {
  bool approved = false;
  // Keep allowing calls like this one on this gate (and tell the owner, see SetOnRemember).
  bool remember = false;
};

// The answer of an approver that may explain a refusal.
struct ReasonedApproval {
  bool approved = false;
  bool remember = false;
  // Given to the model instead of the generic declined text when not approved.
  std::string reason;
};

// Decides "ask" decisions. The gate prefers the richer interfaces below when the approver also
// implements them (tested with dynamic_cast, PolicyReasonedApprover first).
class Approver {
 public:
  virtual ~Approver() = default;
  virtual base::Result<Approval> Approve(const base::Context& ctx, std::string_view tool,
                                         std::string_view subject, std::string_view raw_args) = 0;
};

// Also receives the policy's reason ("Matched permission rule: ask Bash(git push:*)", or empty).
class PolicyReasonedApprover {
 public:
  virtual ~PolicyReasonedApprover() = default;
  virtual base::Result<ReasonedApproval> ApproveWithPolicyReason(
      const base::Context& ctx, std::string_view tool, std::string_view subject,
      std::string_view raw_args, std::string_view policy_reason) = 0;
};

class ReasonedApprover {
 public:
  virtual ~ReasonedApprover() = default;
  virtual base::Result<ReasonedApproval> ApproveWithReason(const base::Context& ctx,
                                                           std::string_view tool,
                                                           std::string_view subject,
                                                           std::string_view raw_args) = 0;
};

// The outcome of Check: allowed, or the refusal text for the model; err only when the approver
// failed.
struct CheckResult {
  bool allowed = false;
  std::string message;
  base::Error err;
};

// Refusal texts.
inline constexpr std::string_view kDenyMessage =
    "denied by permission policy \u2014 this tool/command is on the deny list. Do not retry it; "
    "choose another approach or stop and explain.";
inline constexpr std::string_view kDeclinedMessage =
    "the user declined this tool call \u2014 do not retry it; ask how they would like to proceed "
    "or choose another approach.";
inline constexpr std::string_view kApprovalAbortedMessage = "approval aborted";

struct GateOptions {
  // Without an approver, "ask" decisions are refused with the declined text unless this is set
  // (for the modes in which the user lets every call run).
  bool allow_asks_without_approver = false;
};

class Gate {
 public:
  Gate(Policy policy, std::shared_ptr<Approver> approver, GateOptions opts = {});
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Decides one call. A bash call not marked read-only is checked as read-only when its command
  // is (BashCommandIsReadOnly).
  CheckResult Check(const base::Context& ctx, std::string_view tool, std::string_view raw_args,
                    bool read_only);

  bool ExplicitlyDenies(std::string_view tool, std::string_view raw_args) const;

  // Told the rule text of each remembered approval, after the gate added it to its allow list.
  // Without it, approvals are not remembered at all.
  void SetOnRemember(std::function<void(std::string_view rule)> fn);

  // The gate's current policy (with the rules remembered so far).
  Policy CurrentPolicy() const;

 private:
  std::shared_ptr<const Policy> snapshot() const;
  base::Result<ReasonedApproval> approve(const base::Context& ctx, std::string_view tool,
                                         std::string_view subject, std::string_view raw_args,
                                         std::string_view policy_reason);
  void remember(std::string_view tool, std::string_view subject);

  const std::shared_ptr<Approver> approver_;
  const GateOptions opts_;
  mutable std::mutex mu_;
  std::shared_ptr<const Policy> policy_;               // guarded by mu_; replaced, never changed
  std::function<void(std::string_view)> on_remember_;  // guarded by mu_
};

// A gate of the policy; approver may be null (see GateOptions).
std::shared_ptr<Gate> NewGate(Policy policy, std::shared_ptr<Approver> approver,
                              GateOptions opts = {});

// The rule text stored when the user allows a call for good: for a shell command its prefix rule
// ("Bash(git commit:*)") or, when it has none, the literal rule for exactly that command
// ("Bash=rm -rf dist"); "Edit" for the file-mutation tools; the tool name otherwise (also for
// "bash" without a command).
std::string RememberRuleForScope(std::string_view tool, std::string_view subject);
// The rule text of a session-wide grant: the same mapping.
std::string SessionGrantRuleForScope(std::string_view tool, std::string_view subject);

// The prefix rule subject of a plain command of at least two words: its first two words ("git
// commit:*"), three for a package manager's "run" ("npm run build:*"). Empty for a blank command,
// one with shell syntax, features or a danger label, and one whose words would not read back the
// same.
std::string BashCommandPrefix(std::string_view command);

}  // namespace kestovan::permission
