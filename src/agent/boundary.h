// The read-only execution boundary of planner and read-only agents (every call that could change
// the workspace or the host is refused; a planner may still run non-destructive tools of authorized
// MCP servers), the MCP predicates it shares with the read-only tool registries, and the
// plan-transition test that lets the recovery gate review a rewrite of an active plan.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/pipeline.h"
#include "evidence/todo.h"
#include "tool/tool.h"

namespace kestovan::agent {

inline constexpr std::string_view kReadOnlyBoundaryErr = "blocked by read-only execution boundary";
inline constexpr std::string_view kExecutorReservedErr =
    "blocked: destructive MCP reserved for executor";

// The server name of a capability identifier "mcp-server:<name>" (trimmed); none when the
// identifier has another form or the name is blank.
std::optional<std::string> parseMCPServerCapabilityID(std::string_view id);

// False for no tool; true for an installed MCP tool or a lifecycle-connect target; else
// isMCPExecutionTarget.
bool plannerAllowsMCPTarget(const tool::Tool* t, std::string_view name);
// The tool's server authorization, asked through its lifecycle-connect side when it has one;
// false when it has neither.
bool plannerMCPConnectAllowed(const tool::Tool* t);
// A read-only, non-destructive installed MCP tool of an authorized server (which a read-only agent
// may start).
bool readOnlyExecutionAllowsMCPStartup(const tool::Tool* t);

// The boundary's answer for a call of an agent with read-only execution: a refusal, or none when
// the call may go on. resolved is null for a call no proxy resolved.
std::optional<toolOutcome> readOnlyExecutionBlock(bool planner_mcp_execution, const tool::Tool* t,
                                                  const tool::ResolvedCall* resolved);

// Trimmed, inner runs of white space collapsed to one space.
std::string normalizePlanStep(std::string_view step);
// Same length, and at every position the same level and normalised content (statuses ignored).
bool samePlanStructure(const std::vector<evidence::TodoItem>& a,
                       const std::vector<evidence::TodoItem>& b);
// One numbered line per step: "  " for a sub-step, "N. content [status]".
std::string planReviewText(const std::vector<evidence::TodoItem>& todos);

// A "todo_write" outside plan mode that restructures an unfinished current plan while keeping its
// completed steps in place.
PlanTransition recoveryPlanTransition(std::string_view name, std::string_view args, bool plan_mode,
                                      const std::vector<evidence::TodoItem>& current);

}  // namespace kestovan::agent
