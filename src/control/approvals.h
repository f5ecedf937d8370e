// The controller's approval manager as the turn code sees it: the tool-approval mode, whether a
// prompt waits for the user, and dropping every waiting prompt when a turn is cancelled. The
// interactive manager (requests, asks, session grants, time-outs) replaces the neutral one.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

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

// The first launch of an MCP server that the workspace declares itself, put to the user.
struct mcpLaunchApproval {
  std::string Server;
  std::string Source;    // "project_config" or "project_mcp_json"
  std::string Target;    // the exact command line, or the URL
  bool Changed = false;  // a grant exists for an earlier launch identity of the server
};

class approvalManager {
 public:
  virtual ~approvalManager() = default;
  // "ask", "auto", ...
  virtual std::string toolApprovalMode() const = 0;
  // At least one approval request or question waits for an answer.
  virtual bool hasPendingPrompt() const = 0;
  // Drops every waiting request and question (their callers see a refusal).
  virtual void dropPending() = 0;
  // Whether the user explicitly allows the launch; anything else (no answer, a refusal, the end
  // of ctx) declines. Without an interactive manager nobody is asked and the launch is declined.
  virtual bool approveMCPLaunch(const base::Context& ctx, const mcpLaunchApproval& request) {
    (void)ctx;
    (void)request;
    return false;
  }
};

// Mode "ask" and nobody to ask: never a pending prompt.
class askApprovalManager final : public approvalManager {
 public:
  std::string toolApprovalMode() const override { return "ask"; }
  bool hasPendingPrompt() const override { return false; }
  void dropPending() override {}
};

}  // namespace kestovan::control
