// The controller's approval manager: the session's tool-approval mode, the approval requests and
// user questions waiting for an answer (by id, each with a one-slot reply queue), the approvals
// granted for the rest of the session, the shell prefixes trusted as read-only while planning,
// and the switch that lets ordinary calls through while an approved plan executes. It asks
// nobody: the request road (approvals_request.cpp) does that.
//
// Locks: promptMu (one prompt or question at a time, held across its whole wait) before mu (the
// state below, held only to read or change it). Nothing waits while holding mu, nothing takes
// promptMu while holding mu, and every entry leaves its map under mu before its reply is sent, so
// a reply queue receives at most one value and a send on it never blocks.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "permission/policy.h"

namespace kestovan::control {

// What remembering an "always allow" answer did: the rule (trimmed), the file or store it went
// to, whether it was written, the existing rule that already covers it, or the failure. At most
// one of Saved, a non-empty CoveredBy and Err holds.
struct RememberResult {
  std::string Rule;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  base::Error Err;
};

// The same for a shell command prefix trusted as read-only in plan mode; CoveredBy is the
// covering prefix with its words joined by single blanks.
struct PlanModeReadOnlyCommandTrustResult {
  std::string Prefix;
  std::string Path;
  bool Saved = false;
  std::string CoveredBy;
  base::Error Err;
};

// What the user granted in one controller, carried into the controller that replaces it.
struct SessionAuthorizations {
  std::vector<std::string> Grants;                    // session-grant rule texts
  std::vector<std::string> PlanModeReadOnlyCommands;  // trusted prefixes

  bool operator==(const SessionAuthorizations&) const = default;
};

// The first launch of an MCP server that the workspace declares itself, put to the user.
struct mcpLaunchApproval {
  std::string Server;
  std::string Source;    // "project_config" or "project_mcp_json"
  std::string Target;    // the exact command line, or the URL
  bool Changed = false;  // a grant exists for an earlier launch identity of the server
};

// Pseudo-tool names of the prompts the controller raises for itself.
inline constexpr std::string_view kMCPLaunchApprovalTool = "mcp_launch";
inline constexpr std::string_view kWorkspaceTrustApprovalTool = "workspace_trust";

// "remember", "forget", "config_write", "exit_plan_mode", "sandbox_escape" (exact names): never
// approved by a mode, the plan switch or a hook's allow.
bool RequiresFreshHumanApprovalTool(std::string_view tool);
// Of those, "config_write" and "sandbox_escape": the two a session grant may approve (for the
// exact subject it was given for only).
bool allowsFreshSessionGrantTool(std::string_view tool);
// "ask", "auto", "dontAsk" or "yolo" for every spelling and alias; "ask" for anything unknown.
std::string normalizeToolApprovalMode(std::string_view text);
// The words of the text joined by single blanks; "" for a blank text.
std::string normalizePlanModeReadOnlyCommandPrefix(std::string_view text);

// The "approval_request" event of a prompt.
event::Event approvalRequestEvent(event::Approval a);

// The answer to one approval request.
struct approvalReply {
  bool allow = false;
  bool session = false;  // also grant it for the rest of the session
  bool persist = false;  // also save it as a permanent rule

  bool operator==(const approvalReply&) const = default;
};

using approvalReplyQueue = base::ChanPtr<approvalReply>;
using askReplyQueue = base::ChanPtr<std::vector<event::AskAnswer>>;

struct pendingApproval {
  std::string tool;
  std::string subject;
  std::string reason;
  std::string rawInput;
  bool fresh = false;         // only an explicit answer or a session grant approves it
  bool requireHuman = false;  // ... or mode "yolo"
  bool autoDrain = false;     // mode "auto" would allow it (computed at registration)
  std::string kind;           // "" for tool approvals, "recovery" for recovery prompts
  std::shared_ptr<const event::RecoveryApproval> recovery;
  approvalReplyQueue reply;  // capacity 1; null for an unknown id
};

struct pendingAsk {
  std::vector<event::AskQuestion> questions;
  askReplyQueue reply;  // capacity 1
};

// A request a mode change released: the controller answers it with an allow.
struct drainedApproval {
  std::string id;
  approvalReplyQueue reply;
};

class approvalManager {
 public:
  // timeout: how long a prompt waits; 0 or less waits without limit.
  approvalManager(permission::Policy policy, base::Duration timeout);
  approvalManager(const approvalManager&) = delete;
  approvalManager& operator=(const approvalManager&) = delete;

  std::string mode() const;
  // Stores the mode (callers pass a normalised one) and releases what it now lets through:
  // "auto" the ordinary requests the auto mode allows, "yolo" every request that is not fresh
  // and not of the five tools; nothing for "ask" and "dontAsk". The caller answers them.
  std::vector<drainedApproval> setMode(std::string mode);
  void setPlanAutoApprove(bool on);

  // The plan/yolo bypass, else a session grant.
  bool preApproved(std::string_view tool, std::string_view subject, std::string_view raw) const;
  // fresh: the session grants alone; requireHuman: mode "yolo" or a session grant; neither: as
  // preApproved.
  bool preApprovedForDecisionOptions(std::string_view tool, std::string_view subject,
                                     std::string_view raw, bool fresh, bool requireHuman) const;
  bool preApprovedForDecision(std::string_view tool, std::string_view subject, std::string_view raw,
                              bool fresh) const {
    return preApprovedForDecisionOptions(tool, subject, raw, fresh, false);
  }
  bool preApprovedForRequiredHuman(std::string_view tool, std::string_view subject) const;

  // A pending approval with a fresh id ("1", "2", ... shared with asks) and its reply queue.
  std::pair<std::string, approvalReplyQueue> registerWithInput(std::string_view tool,
                                                               std::string_view subject,
                                                               std::string_view reason,
                                                               std::string_view raw);
  std::pair<std::string, approvalReplyQueue> registerDecisionKindWithInput(
      std::string_view tool, std::string_view subject, std::string_view reason, bool fresh,
      bool requireHuman, std::string_view raw, std::string_view kind,
      std::shared_ptr<const event::RecoveryApproval> recovery);
  // Forgets the approval; sends nothing.
  void cancel(std::string_view id);
  // Removes and returns the approval; an unknown id gives an entry without reply queue.
  pendingApproval resolve(std::string_view id);

  std::pair<std::string, askReplyQueue> registerAsk(std::vector<event::AskQuestion> questions);
  void cancelAsk(std::string_view id);
  // (questions, reply queue, found); removes the entry.
  std::tuple<std::vector<event::AskQuestion>, askReplyQueue, bool> resolveAsk(std::string_view id);

  // Grants (tool, subject) for the rest of the session. For "sandbox_escape" and
  // "config_write" the grant covers that exact subject only.
  void grantSession(std::string_view tool, std::string_view subject);
  bool planModeReadOnlyCommandTrusted(std::string_view prefix) const;
  void grantPlanModeReadOnlyCommand(std::string_view prefix);

  // (grants, prefixes), in no defined order.
  std::pair<std::vector<std::string>, std::vector<std::string>> snapshotSessionAuthorizations()
      const;
  // Adds the texts as they are to what is already there.
  void restoreSessionAuthorizations(const std::vector<std::string>& grants,
                                    const std::vector<std::string>& prefixes);

  // Forget pending entries without replying: their queues are closed, so their waiters end
  // (refused, as if cancelled) even when their contexts never end.
  void clearAll();
  void clearKind(std::string_view kind);
  bool hasPending() const;

  // The context a prompt waits under: ctx limited by the time-out, or ctx itself (with a cancel
  // function that does nothing) when there is none. Does not take mu.
  std::pair<base::Context, base::CancelFunc> waitContext(const base::Context& ctx) const;

  // Every waiting approval and question, in no defined order.
  std::pair<std::vector<event::Approval>, std::vector<event::Ask>> snapshotPrompts() const;

  // The prompt lock (taken before mu, never while holding it).
  std::mutex& promptMu() { return prompt_mu_; }

 private:
  bool bypassAllowsLocked(std::string_view tool, std::string_view subject,
                          std::string_view raw) const;
  bool autoApprovalWouldAllowLocked(std::string_view tool, std::string_view subject) const;
  bool sessionGrantAllowsLocked(std::string_view tool, std::string_view subject) const;
  std::string nextIDLocked();
  std::vector<drainedApproval> drainLocked();

  const permission::Policy policy_;
  const base::Duration approval_timeout_;
  mutable std::mutex mu_;
  std::map<std::string, pendingApproval, std::less<>> approvals_;
  std::map<std::string, pendingAsk, std::less<>> asks_;
  std::set<std::string, std::less<>> granted_;
  std::set<std::string, std::less<>> plan_mode_read_only_commands_;
  int64_t next_id_ = 0;
  std::string tool_approval_mode_ = "ask";
  bool plan_auto_approve_ = false;
  std::mutex prompt_mu_;
};

}  // namespace kestovan::control
