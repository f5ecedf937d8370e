// The tool-call approver of the permission gate and the subjects its prompts show.
#include "control/toolapprover.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/format.h"
#include "base/json.h"
#include "control/controller.h"
#include "i18n/i18n.h"
#include "memory/memory.h"
#include "memory/policy.h"
#include "permission/approval.h"

namespace kestovan::control {

namespace {

// The string members of the arguments object under keys; none when the arguments are empty,
// not a JSON object, or hold a non-string value under one of the keys (null reads as "").
std::optional<std::map<std::string, std::string, std::less<>>> toolapprStringArgs(
    std::string_view raw, std::initializer_list<std::string_view> keys) {
  // A nullopt here makes each subject builder fall back to the gate's own subject.
  if (base::TrimSpace(raw).empty()) return std::nullopt;
  base::Result<base::Json> v = base::ParseJson(raw);
  if (!v || !v->is_object()) return std::nullopt;
  std::map<std::string, std::string, std::less<>> out;
  for (std::string_view key : keys) {
    // A missing key is stored as "" just like null, so after success each requested key is present
    // and callers can index the map without a check.
    auto it = v->find(key);
    if (it == v->end() || it->is_null()) {
      out[std::string(key)] = "";
    } else if (it->is_string()) {
      out[std::string(key)] = it->get<std::string>();
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// The first n code points and "..." when the text is longer.
std::string toolapprTruncate(std::string text, size_t n) {
  // The limit counts code points, not bytes, so a cut never splits a UTF-8 character. With n =
  // 180, a text of 181 keeps 180 and gains "...", ending up longer than n.
  if (base::RuneCount(text) <= n) return text;
  return std::string(base::FirstRunes(text, n)) + "...";
}

}  // namespace

std::string combineApprovalReasons(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) {
    std::string_view t = base::TrimSpace(part);
    if (t.empty()) continue;
    // The separator waits until the result holds text, so skipped parts leave no blank line: {"
    // rule ", "", "guardian\n"} gives "rule\nguardian".
    if (!out.empty()) out += '\n';
    out += t;
  }
  return out;
}

std::string approvalCompactText(std::string_view text) { return memory::oneLine(text); }

std::string rememberApprovalSubject(std::string_view subject, std::string_view raw) {
  auto args = toolapprStringArgs(raw, {"name", "title", "description", "type", "body"});
  if (!args) return std::string(subject);
  auto& a = *args;
  std::string label = approvalCompactText(a["name"]);
  // A name made only of blanks compacts to "", so it also yields to the title: name "  " with
  // title "Build tool" shows "Build tool".
  if (label.empty()) label = approvalCompactText(a["title"]);
  // Compacting comes before truncating, so runs of blanks and line breaks don't use up the limit.
  const std::string description = toolapprTruncate(approvalCompactText(a["description"]), 180);
  const std::string body = toolapprTruncate(approvalCompactText(a["body"]), 240);
  const std::string type = memory::NormalizeType(a["type"]);

  auto texts = i18n::Current();
  const std::string head(texts->MemoryApprovalSaveUpdate);
  std::string out = head;
  if (!label.empty()) out += " " + base::Quote(label);
  if (!type.empty()) out += " [" + type + "]";
  if (!description.empty()) out += ": " + description;
  if (!body.empty()) {
    // The body follows ": " when it comes first and " | " after a description, as in "Save/update
    // memory [user]: Prefers tabs | body: The user prefers tabs."
    out += description.empty() ? ": " : " | ";
    out += std::string(texts->MemoryApprovalBodyLabel) + ": " + body;
  }
  // The bare heading tells the user nothing, so the gate's subject replaces it unless that is
  // empty too.
  if (out == head && !subject.empty()) return std::string(subject);
  return out;
}

std::string forgetApprovalSubject(std::string_view subject, std::string_view raw) {
  auto args = toolapprStringArgs(raw, {"name"});
  if (!args) return std::string(subject);
  const std::string name = approvalCompactText((*args)["name"]);
  if (name.empty()) return std::string(subject);
  return fillCatalogueText(i18n::Current()->MemoryApprovalArchiveFmt, {name});
}

std::string moveApprovalSubject(std::string_view subject, std::string_view raw) {
  auto args = toolapprStringArgs(raw, {"source_path", "destination_path"});
  if (!args) return std::string(subject);
  const std::string& from = (*args)["source_path"];
  const std::string& to = (*args)["destination_path"];
  // Both paths are needed, since half a move can't be judged. They are shown verbatim, without
  // compacting, so unusual spacing in a path stays visible.
  if (from.empty() || to.empty()) return std::string(subject);
  return from + " -> " + to;
}

std::string approvalDisplaySubject(std::string_view tool, std::string_view subject,
                                   std::string_view raw) {
  if (tool == "remember") return rememberApprovalSubject(subject, raw);
  if (tool == "forget") return forgetApprovalSubject(subject, raw);
  if (tool == "move_file") return moveApprovalSubject(subject, raw);
  return std::string(subject);
}

base::Result<permission::Approval> gateApprover::Approve(const base::Context& ctx,
                                                         std::string_view tool,
                                                         std::string_view subject,
                                                         std::string_view raw_args) {
  auto r = ApproveWithPolicyReason(ctx, tool, subject, raw_args, "");
  if (!r) return base::Fail(r.error());
  return permission::Approval{.approved = r->approved, .remember = false};
}

base::Result<permission::ReasonedApproval> gateApprover::ApproveWithReason(
    const base::Context& ctx, std::string_view tool, std::string_view subject,
    std::string_view raw_args) {
  return ApproveWithPolicyReason(ctx, tool, subject, raw_args, "");
}

base::Result<permission::ReasonedApproval> gateApprover::ApproveWithPolicyReason(
    const base::Context& ctx, std::string_view tool, std::string_view subject,
    std::string_view raw_args, std::string_view policy_reason) {
  // The strong reference is held until return, so the controller outlives the wait for the
  // guardian or the user.
  std::shared_ptr<Controller> c = c_.lock();
  if (!c) return base::Fail(base::NewError("controller closed"));
  const permission::ReasonedApproval allowed{.approved = true};
  // The tool name is tested first so that no other call reaches the memory assessment, which can
  // also grant or withdraw an automatic-write credit.
  if (tool == "remember" && c->allowLowRiskRemember(raw_args)) return allowed;

  // The same text serves the grant lookup and the prompt, so a session grant matches what the user
  // saw. For bash it is the gate's subject unchanged, which the classification below relies on.
  const std::string shown = approvalDisplaySubject(tool, subject, raw_args);
  approvalManager& m = c->approvals();
  const bool nested = base::ToLowerASCII(tool) == "bash" &&
                      permission::classifyBashApproval(shown) == permission::kApprovalExplicit;
  if (nested) {
    // Neither the auto mode, a broad rule nor the guardian can see the inner command.
    if (m.preApprovedForRequiredHuman(tool, shown)) return allowed;
    auto r = c->requestApprovalWithReasonOptions(
        ctx, tool, shown, combineApprovalReasons({policy_reason, kNestedShellApprovalReason}),
        raw_args, false, true);
    if (!r) return base::Fail(r.error());
    return permission::ReasonedApproval{.approved = r->approved};
  }
  // Checked before the guardian, so a call already covered by mode or grant costs no review.
  if (m.preApproved(tool, shown, raw_args)) return allowed;

  std::optional<guardianReset::verdict> review = c->guardianReview(ctx, tool, raw_args);
  // Without a verdict the user decides, seeing the policy reason alone. The result carries no
  // reason, so the gate uses its standard refusal.
  if (!review) {
    auto r = c->requestApprovalWithReason(ctx, tool, shown, policy_reason, raw_args);
    if (!r) return base::Fail(r.error());
    return permission::ReasonedApproval{.approved = r->approved};
  }
  // The guardian's approval isn't enough for tools that need a fresh human answer: an approved
  // "forget" goes on to the prompt, with the rationale as its reason.
  if (review->approve && !RequiresFreshHumanApprovalTool(tool)) return allowed;
  std::string reason = combineApprovalReasons({policy_reason, review->rationale});
  auto r = c->requestApprovalWithReason(ctx, tool, shown, reason, raw_args);
  if (!r) return base::Fail(r.error());
  if (r->approved) return allowed;
  // The text the user saw goes back with the refusal, even where the guardian approved and the
  // user declined.
  return permission::ReasonedApproval{.approved = false, .reason = std::move(reason)};
}

bool Controller::allowLowRiskRemember(std::string_view raw) {
  return memory_->assessAutoRemember(raw);
}

std::optional<guardianReset::verdict> Controller::guardianReview(const base::Context& ctx,
                                                                 std::string_view tool,
                                                                 std::string_view raw) {
  // The local pointer keeps the agent, and thus its session, alive during the review; without an
  // executor the guardian gets a null session.
  std::shared_ptr<agent::Agent> executor = Executor();
  return guardian_->review(ctx, tool, raw, executor ? executor->Session() : nullptr);
}

std::shared_ptr<permission::Approver> Controller::ToolApprover() {
  // The controller must be owned by a shared_ptr, otherwise the weak pointer is empty and each
  // call is refused as "controller closed".
  return std::make_shared<gateApprover>(weak_from_this());
}

}  // namespace kestovan::control
