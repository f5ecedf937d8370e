// The controller's approval manager as the turn code sees it: the tool-approval mode, whether a
// prompt waits for the user, and dropping every waiting prompt when a turn is cancelled. The
// interactive manager (requests, asks, session grants, time-outs) replaces the neutral one.
#pragma once

#include <string>

namespace kestovan::control {

class approvalManager {
 public:
  virtual ~approvalManager() = default;
  // "ask", "auto", ...
  virtual std::string toolApprovalMode() const = 0;
  // At least one approval request or question waits for an answer.
  virtual bool hasPendingPrompt() const = 0;
  // Drops every waiting request and question (their callers see a refusal).
  virtual void dropPending() = 0;
};

// Mode "ask" and nobody to ask: never a pending prompt.
class askApprovalManager final : public approvalManager {
 public:
  std::string toolApprovalMode() const override { return "ask"; }
  bool hasPendingPrompt() const override { return false; }
  void dropPending() override {}
};

}  // namespace kestovan::control
