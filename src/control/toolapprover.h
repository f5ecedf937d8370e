// The approver the permission gate of an interactive session asks about every tool call its rules
// do not settle: a low-risk memory write goes through, the raw arguments become a subject a
// person can judge, the session grants, the mode and the plan switch are consulted, then the
// guardian reviewer when the session has one, and otherwise the user through the approval road.
// Shell commands with nested or indirect execution are judged more strictly: only the yolo mode,
// a session grant or the user's answer to that exact command approve them, never the guardian.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "permission/gate.h"

namespace kestovan::control {

class Controller;

// The reason shown with a nested shell command (not translated).
inline constexpr std::string_view kNestedShellApprovalReason =
    "This command uses nested or indirect shell execution. Auto and broad allow rules cannot "
    "verify the inner command; approve this exact command or use YOLO.";

// The controller's approver. Holds the controller weakly (the gate belongs to the controller's
// agent); once the controller is gone every call is refused with an error. Keeps no state of its
// own: calls of one batch may ask at once.
class gateApprover final : public permission::Approver,
                           public permission::ReasonedApprover,
                           public permission::PolicyReasonedApprover {
 public:
  explicit gateApprover(std::weak_ptr<Controller> c) : c_(std::move(c)) {}

  // remember is always false: grants and saved rules are handled on the approval road.
  base::Result<permission::Approval> Approve(const base::Context& ctx, std::string_view tool,
                                             std::string_view subject,
                                             std::string_view raw_args) override;
  base::Result<permission::ReasonedApproval> ApproveWithReason(const base::Context& ctx,
                                                               std::string_view tool,
                                                               std::string_view subject,
                                                               std::string_view raw_args) override;
  // The reason comes back only after a guardian review: the gate gives it to the model in place
  // of its standard refusal.
  base::Result<permission::ReasonedApproval> ApproveWithPolicyReason(
      const base::Context& ctx, std::string_view tool, std::string_view subject,
      std::string_view raw_args, std::string_view policy_reason) override;

 private:
  const std::weak_ptr<Controller> c_;
};

// The trimmed, non-empty parts joined by line breaks; "" for none.
std::string combineApprovalReasons(std::initializer_list<std::string_view> parts);

// The subject shown for a call: a memory's label, type, description and body for "remember",
// the archived name for "forget", "source -> destination" for "move_file"; the gate's subject
// for every other tool, and whenever the arguments are empty, not JSON or lack what is needed.
std::string approvalDisplaySubject(std::string_view tool, std::string_view subject,
                                   std::string_view raw);
std::string rememberApprovalSubject(std::string_view subject, std::string_view raw);
std::string forgetApprovalSubject(std::string_view subject, std::string_view raw);
std::string moveApprovalSubject(std::string_view subject, std::string_view raw);
// The words of the text joined by single blanks.
std::string approvalCompactText(std::string_view text);

}  // namespace kestovan::control
