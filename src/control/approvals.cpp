/*
 * Decides which tool calls may go ahead without a prompt, and holds the prompts that still wait
 * for an answer. A caller first asks one of the preApproved checks, which combine the approval
 * mode, plan auto-approval, the policy and the session's grants. If none of them allows the call,
 * it registers a prompt and gets an id and a reply queue to wait on. Resolving, cancelling,
 * clearing or a mode change takes the prompt out again, so each prompt leaves the tables once. All
 * of this state is guarded by mu_, and methods ending in Locked expect the caller to hold it.
 */
#include "control/approvals.h"

#include <atomic>
#include <array>

#include "base/format.h"
#include "base/unicode.h"
#include "permission/gate.h"

namespace kestovan::control {

namespace {

// The pseudo-tools whose session grant is scoped to the exact subject shown: a grant of one
// unconfined command or one configuration path must not cover the next, different one.
bool apprExactSubjectGrantTool(std::string_view tool) { return allowsFreshSessionGrantTool(tool); }

// The stored grant text of an exact-subject grant ("sandbox_escape=<subject>").
std::string apprExactGrantText(std::string_view tool, std::string_view subject) {
  std::string out(tool);
  out += '=';
  out += subject;
  return out;
}

// Prompts that only an explicit answer may approve: never by a session grant. The three fresh
// tools without session grants, and the controller's own launch and trust questions.
bool apprNeverSessionGranted(std::string_view tool) {
  return tool == "remember" || tool == "forget" || tool == "exit_plan_mode" ||
         tool == kMCPLaunchApprovalTool || tool == kWorkspaceTrustApprovalTool;
}

}  // namespace

// For these tools neither yolo mode nor plan auto-approval replaces an answer. Two of them,
// config_write and sandbox_escape, can still pass by a session grant for the same subject.
bool RequiresFreshHumanApprovalTool(std::string_view tool) {
  static constexpr std::array<std::string_view, 5> kTools = {"remember", "forget", "config_write",
                                                             "exit_plan_mode", "sandbox_escape"};
  for (std::string_view t : kTools) {
    if (t == tool) return true;
  }
  return false;
}

bool allowsFreshSessionGrantTool(std::string_view tool) {
  return tool == "config_write" || tool == "sandbox_escape";
}

// Anything unknown or empty falls back to "ask", so a misspelt mode never approves more. The
// results map to themselves: "dontAsk" is lowered to "dontask" and comes out as "dontAsk" again.
std::string normalizeToolApprovalMode(std::string_view text) {
  const std::string m = base::LowerTrimmed(text);
  if (m == "auto" || m == "allow" || m == "approve") return "auto";
  if (m == "deny" || m == "dontask" || m == "dont-ask") return "dontAsk";
  if (m == "yolo" || m == "full" || m == "bypass" || m == "full-access") return "yolo";
  return "ask";
}

// Joins the words with single spaces, so "git   log " and "git log" become the same key. Text of
// nothing but whitespace gives an empty string, which the callers reject.
std::string normalizePlanModeReadOnlyCommandPrefix(std::string_view text) {
  std::string out;
  for (const std::string& word : base::UnicodeFields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// A timeout of zero or less means that prompts wait without a limit of their own; see waitContext.
approvalManager::approvalManager(permission::Policy policy, base::Duration timeout)
    : policy_(std::move(policy)), approval_timeout_(timeout) {}

std::string approvalManager::mode() const {
  std::lock_guard lock(mu_);
  return normalizeToolApprovalMode(tool_approval_mode_);
}

// The text is stored as given and normalized wherever it is read. Switching and draining share one
// lock, so no prompt can be registered between the two. Nothing is answered here: the caller gets
// the ids and queues of the released prompts.
std::vector<drainedApproval> approvalManager::setMode(std::string mode) {
  std::lock_guard lock(mu_);
  tool_approval_mode_ = std::move(mode);
  return drainLocked();
}

std::vector<drainedApproval> approvalManager::drainLocked() {
  const std::string m = normalizeToolApprovalMode(tool_approval_mode_);
  std::vector<drainedApproval> out;
  // Under "ask" and "dontAsk" the waiting prompts stay as they are.
  if (m != "auto" && m != "yolo") return out;
  for (auto it = approvals_.begin(); it != approvals_.end();) {
    const pendingApproval& p = it->second;
    // Yolo releases all but the fresh prompts, even those that require a human. Auto is narrower:
    // it also needs requireHuman to be off and autoDrain, settled at registration, to be on.
    bool release = !p.fresh && !RequiresFreshHumanApprovalTool(p.tool);
    if (m == "auto") release = release && !p.requireHuman && p.autoDrain;
    if (!release) {
      ++it;
      continue;
    }
    // The id and queue are copied before the erase, since p refers into the entry that is about to
    // go.
    out.push_back({it->first, p.reply});
    it = approvals_.erase(it);
  }
  return out;
}

// Affects later checks only; prompts already waiting are not released by it.
void approvalManager::setPlanAutoApprove(bool on) {
  std::lock_guard lock(mu_);
  plan_auto_approve_ = on;
}

bool approvalManager::bypassAllowsLocked(std::string_view tool, std::string_view subject,
                                         std::string_view raw) const {
  // This test comes first, so that neither yolo nor plan auto-approval can reach a tool that needs
  // a fresh answer.
  if (RequiresFreshHumanApprovalTool(tool)) return false;
  if (normalizeToolApprovalMode(tool_approval_mode_) == "yolo") return true;
  if (!plan_auto_approve_) return false;
  // Works on a copy, so the change of Mode lasts for this one question. A call that the policy
  // does not allow even with Mode at kAllow is not bypassed.
  permission::Policy p = policy_;
  p.Mode = permission::Decision::kAllow;
  // The raw input is what the policy judges when there is one; the subject serves only when it is
  // empty.
  if (!raw.empty()) return p.Decide(tool, false, raw) == permission::Decision::kAllow;
  return p.DecideSubject(tool, false, subject) == permission::Decision::kAllow;
}

// Asks what auto approval would say whatever the current mode is. The answer is stored with the
// prompt as autoDrain, so a later switch to auto need not consult the policy again.
bool approvalManager::autoApprovalWouldAllowLocked(std::string_view tool,
                                                   std::string_view subject) const {
  if (RequiresFreshHumanApprovalTool(tool)) return false;
  permission::Policy p = policy_;
  p.Mode = permission::Decision::kAllow;
  return p.DecideSubject(tool, false, subject) == permission::Decision::kAllow;
}

bool approvalManager::sessionGrantAllowsLocked(std::string_view tool,
                                               std::string_view subject) const {
  if (apprNeverSessionGranted(tool)) return false;
  // Looked up as a whole text: a grant for "sandbox_escape=ls" does not cover "sandbox_escape=ls
  // -a". Other tools go through rule matching below, where one grant may cover several subjects.
  if (apprExactSubjectGrantTool(tool)) {
    return granted_.contains(apprExactGrantText(tool, subject));
  }
  for (const std::string& rule : granted_) {
    if (permission::RuleMatchesString(rule, tool, subject)) return true;
  }
  return false;
}

bool approvalManager::preApproved(std::string_view tool, std::string_view subject,
                                  std::string_view raw) const {
  std::lock_guard lock(mu_);
  return bypassAllowsLocked(tool, subject, raw) || sessionGrantAllowsLocked(tool, subject);
}

// The stricter the prompt, the fewer shortcuts count. A fresh one accepts only a session grant,
// one that requires a human accepts yolo or a grant, and an ordinary one accepts plan
// auto-approval as well.
bool approvalManager::preApprovedForDecisionOptions(std::string_view tool, std::string_view subject,
                                                    std::string_view raw, bool fresh,
                                                    bool requireHuman) const {
  std::lock_guard lock(mu_);
  // Returns before the mode is read, so even yolo does not answer a fresh prompt.
  if (fresh) return sessionGrantAllowsLocked(tool, subject);
  if (requireHuman) {
    if (normalizeToolApprovalMode(tool_approval_mode_) == "yolo" &&
        !RequiresFreshHumanApprovalTool(tool)) {
      return true;
    }
    return sessionGrantAllowsLocked(tool, subject);
  }
  return bypassAllowsLocked(tool, subject, raw) || sessionGrantAllowsLocked(tool, subject);
}

// Gives the same answer as preApprovedForDecisionOptions with fresh off and requireHuman on; plan
// auto-approval has no say.
bool approvalManager::preApprovedForRequiredHuman(std::string_view tool,
                                                  std::string_view subject) const {
  std::lock_guard lock(mu_);
  if (normalizeToolApprovalMode(tool_approval_mode_) == "yolo" &&
      !RequiresFreshHumanApprovalTool(tool)) {
    return true;
  }
  return sessionGrantAllowsLocked(tool, subject);
}

std::string approvalManager::nextIDLocked() {
  // Unique in the process, not just in the session: the desktop's tabs each have a controller,
  // and a chat answering the desktop's prompts names them by id alone.
  static std::atomic<int64_t> seq{0};
  // The counter is atomic because each manager locks only its own mu_. Approvals and questions
  // draw from the same sequence, so one id never names both.
  next_id_ = ++seq;
  return std::to_string(next_id_);
}

std::pair<std::string, approvalReplyQueue> approvalManager::registerWithInput(
    std::string_view tool, std::string_view subject, std::string_view reason,
    std::string_view raw) {
  return registerDecisionKindWithInput(tool, subject, reason, false, false, raw, "", nullptr);
}

std::pair<std::string, approvalReplyQueue> approvalManager::registerDecisionKindWithInput(
    std::string_view tool, std::string_view subject, std::string_view reason, bool fresh,
    bool requireHuman, std::string_view raw, std::string_view kind,
    std::shared_ptr<const event::RecoveryApproval> recovery) {
  pendingApproval p;
  p.tool = std::string(tool);
  p.subject = std::string(subject);
  p.reason = std::string(reason);
  p.rawInput = std::string(raw);
  p.fresh = fresh;
  p.requireHuman = requireHuman;
  p.kind = std::string(kind);
  p.recovery = std::move(recovery);
  // Room for one reply is enough, because resolving a prompt removes it and a second answer finds
  // no entry.
  p.reply = base::MakeChan<approvalReply>(1);
  std::lock_guard lock(mu_);
  // Computed under the lock, as it reads policy_. Prompts that are fresh or require a human never
  // drain under auto, so the policy is not asked for them.
  p.autoDrain = !fresh && !requireHuman && autoApprovalWouldAllowLocked(tool, subject);
  std::string id = nextIDLocked();
  // Copied before p is moved into the table, so that the waiting caller and the entry share one
  // queue.
  approvalReplyQueue reply = p.reply;
  approvals_.emplace(id, std::move(p));
  return {std::move(id), std::move(reply)};
}

// Drops the entry without closing its queue, so this does not wake a reader; clearAll and
// clearKind do that. An unknown id is ignored.
void approvalManager::cancel(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = approvals_.find(id); it != approvals_.end()) approvals_.erase(it);
}

// Finding and removing happen under one lock, so of two answers to the same id only the first gets
// the prompt. The other gets a default pendingApproval, as for an unknown id.
pendingApproval approvalManager::resolve(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = approvals_.find(id);
  if (it == approvals_.end()) return {};
  pendingApproval out = std::move(it->second);
  approvals_.erase(it);
  return out;
}

std::pair<std::string, askReplyQueue> approvalManager::registerAsk(
    std::vector<event::AskQuestion> questions) {
  pendingAsk a{std::move(questions), base::MakeChan<std::vector<event::AskAnswer>>(1)};
  askReplyQueue reply = a.reply;
  std::lock_guard lock(mu_);
  std::string id = nextIDLocked();
  asks_.emplace(id, std::move(a));
  return {std::move(id), std::move(reply)};
}

void approvalManager::cancelAsk(std::string_view id) {
  std::lock_guard lock(mu_);
  if (auto it = asks_.find(id); it != asks_.end()) asks_.erase(it);
}

// The last value tells whether the id was still waiting; it is needed because an empty list of
// questions alone would not show that.
std::tuple<std::vector<event::AskQuestion>, askReplyQueue, bool> approvalManager::resolveAsk(
    std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = asks_.find(id);
  if (it == asks_.end()) return {{}, nullptr, false};
  pendingAsk a = std::move(it->second);
  asks_.erase(it);
  return {std::move(a.questions), std::move(a.reply), true};
}

void approvalManager::grantSession(std::string_view tool, std::string_view subject) {
  // Must build the same text that sessionGrantAllowsLocked looks up. A grant for a tool such as
  // "remember" would be stored but has no effect, since that lookup refuses the tool first.
  std::string rule = apprExactSubjectGrantTool(tool)
                         ? apprExactGrantText(tool, subject)
                         : permission::SessionGrantRuleForScope(tool, subject);
  std::lock_guard lock(mu_);
  granted_.insert(std::move(rule));
}

// Despite the parameter's name this compares whole normalized texts: with "git log" granted, "git
// log" is trusted but "git log -p" is not.
bool approvalManager::planModeReadOnlyCommandTrusted(std::string_view prefix) const {
  const std::string p = normalizePlanModeReadOnlyCommandPrefix(prefix);
  if (p.empty()) return false;
  std::lock_guard lock(mu_);
  return plan_mode_read_only_commands_.contains(p);
}

void approvalManager::grantPlanModeReadOnlyCommand(std::string_view prefix) {
  std::string p = normalizePlanModeReadOnlyCommandPrefix(prefix);
  // An empty entry is never stored from here, in line with the lookup, which rejects an empty text
  // before it reads the set.
  if (p.empty()) return;
  std::lock_guard lock(mu_);
  plan_mode_read_only_commands_.insert(std::move(p));
}

std::pair<std::vector<std::string>, std::vector<std::string>>
approvalManager::snapshotSessionAuthorizations() const {
  // One lock for both lists, so they describe the same moment.
  std::lock_guard lock(mu_);
  return {{granted_.begin(), granted_.end()},
          {plan_mode_read_only_commands_.begin(), plan_mode_read_only_commands_.end()}};
}

// Adds to what is already granted and removes nothing. The texts are stored as they come, so
// prefixes must already be in the normalized form that a snapshot holds.
void approvalManager::restoreSessionAuthorizations(const std::vector<std::string>& grants,
                                                   const std::vector<std::string>& prefixes) {
  std::lock_guard lock(mu_);
  granted_.insert(grants.begin(), grants.end());
  plan_mode_read_only_commands_.insert(prefixes.begin(), prefixes.end());
}

void approvalManager::clearAll() {
  std::map<std::string, pendingApproval, std::less<>> approvals;
  std::map<std::string, pendingAsk, std::less<>> asks;
  {
    std::lock_guard lock(mu_);
    // The tables are emptied under the lock and the queues closed after it, so a woken waiter that
    // calls back into the manager does not meet a lock still held here.
    approvals.swap(approvals_);
    asks.swap(asks_);
  }
  // No reply is sent; closing the queues ends the waits even of a context that never ends.
  for (auto& [id, p] : approvals) p.reply->Close();
  for (auto& [id, a] : asks) a.reply->Close();
}

// Covers approvals only; questions have no kind and keep waiting.
void approvalManager::clearKind(std::string_view kind) {
  std::vector<approvalReplyQueue> closed;
  {
    std::lock_guard lock(mu_);
    for (auto it = approvals_.begin(); it != approvals_.end();) {
      if (it->second.kind != kind) {
        ++it;
        continue;
      }
      // The queue is moved out first because the erase destroys the entry that holds it.
      closed.push_back(std::move(it->second.reply));
      it = approvals_.erase(it);
    }
  }
  for (const approvalReplyQueue& q : closed) q->Close();
}

bool approvalManager::hasPending() const {
  std::lock_guard lock(mu_);
  return !approvals_.empty() || !asks_.empty();
}

// Without a timeout the caller gets its own context back with an empty cancel function, so the
// wait ends only by that context or through the queue.
std::pair<base::Context, base::CancelFunc> approvalManager::waitContext(
    const base::Context& ctx) const {
  if (approval_timeout_ > base::Duration::zero()) return base::WithTimeout(ctx, approval_timeout_);
  return {ctx, base::CancelFunc()};
}

// Copies the waiting prompts and removes none, so they can be shown again and still be answered
// under the same ids. The ids are compared as text, so "10" comes before "9" in the lists.
std::pair<std::vector<event::Approval>, std::vector<event::Ask>> approvalManager::snapshotPrompts()
    const {
  std::lock_guard lock(mu_);
  std::vector<event::Approval> approvals;
  approvals.reserve(approvals_.size());
  for (const auto& [id, p] : approvals_) {
    event::Approval a;
    a.ID = id;
    a.Tool = p.tool;
    a.Subject = p.subject;
    a.Reason = p.reason;
    a.RawInput = p.rawInput;
    a.Fresh = p.fresh;
    a.Kind = p.kind;
    a.Recovery = p.recovery;
    approvals.push_back(std::move(a));
  }
  std::vector<event::Ask> asks;
  asks.reserve(asks_.size());
  for (const auto& [id, a] : asks_) asks.push_back({id, a.questions});
  return {std::move(approvals), std::move(asks)};
}

}  // namespace kestovan::control
