#include "agent/boundary.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "base/format.h"
#include "capability/catalog.h"
#include "evidence/serial.h"

namespace kestovan::agent {

namespace {

// The text varies with the reason, but the error string stays fixed, so code that needs to
// recognise a boundary refusal can compare that.
toolOutcome readOnlyRefusal(std::string_view reason) {
  return blockedOutcome(fmt::format("blocked: read-only agent cannot {}", reason),
                        std::string(kReadOnlyBoundaryErr));
}

toolOutcome executorReserved(std::string_view name) {
  return blockedOutcome(
      fmt::format("blocked: MCP capability {} is destructive and is reserved for the Executor. "
                  "Write the required operation into the plan/handoff so the Coordinator can hand "
                  "it to the Executor; do not treat this as missing MCP configuration or an "
                  "unavailable capability.",
                  name),
      std::string(kExecutorReservedErr));
}

// The tool's own refusal words when it gives non-blank ones, else the generic reason.
toolOutcome ownOrGenericRefusal(const tool::Tool* t, std::string_view generic) {
  // A dynamic_cast of a null pointer yields null, so a call without a tool gets the generic
  // reason.
  if (const auto* r = dynamic_cast<const tool::ReadOnlyExecutionBlockReasoner*>(t)) {
    const std::string own = r->ReadOnlyExecutionBlockReason();
    if (!base::TrimSpace(own).empty()) return readOnlyRefusal(own);
  }
  return readOnlyRefusal(generic);
}

// A tool that doesn't implement the hint counts as not mutating the host.
bool hostMutation(const tool::Tool* t) {
  const auto* h = dynamic_cast<const tool::ReadOnlyExecutionHostMutationHint*>(t);
  return h && h->ReadOnlyExecutionHostMutation();
}

// The checks of a read-only call (direct or resolved); reader_reason names an unauthorized reader.
std::optional<toolOutcome> readOnlyCallChecks(const tool::Tool* t, std::string_view reader_reason) {
  if (isInstalledMCPTool(t) && !mcpServerAuthorized(t)) return readOnlyRefusal(reader_reason);
  if (mcpDestructive(t)) return readOnlyRefusal("execute a destructive MCP capability");
  // An authorized MCP reader may carry the host-mutation hint because it starts its server, and
  // still passes. A tool outside MCP with the same hint is refused.
  if (hostMutation(t) && !readOnlyExecutionAllowsMCPStartup(t)) {
    return readOnlyRefusal("start or mutate a host capability");
  }
  return std::nullopt;
}

std::optional<toolOutcome> resolvedBlock(bool planner, const tool::ResolvedCall& r) {
  if (r.ProxyAction == "decline") return readOnlyRefusal("decline a capability decision");
  if (r.ProxyAction == "list" || r.ProxyAction == "inspect") {
    // An inspection passes only if nothing is left to run: execution skipped, read-only and no
    // target. One with a target is refused as malformed.
    if (r.SkipExecute && r.ReadOnly && !r.Target) return std::nullopt;
    return readOnlyRefusal("execute a malformed dynamic inspection");
  }
  if (r.ProxyAction != "call") {
    return readOnlyRefusal("execute an unknown dynamic capability action");
  }
  const tool::Tool* target = r.Target.get();
  if (!target) {
    // Without a target only a planner can pass, and only when the host has already completed the
    // call and the identifier has the form "mcp-server:<name>".
    if (planner && r.HostCompleted && r.SkipExecute && r.ReadOnly && !r.Unavailable &&
        parseMCPServerCapabilityID(r.CapabilityID)) {
      return std::nullopt;
    }
    return readOnlyRefusal("execute an unresolved dynamic capability");
  }
  // MCP targets of a planner are settled inside this branch, so the read-only flag of the
  // resolution doesn't matter: a non-destructive writer of an authorized server goes through.
  if (planner && plannerAllowsMCPTarget(target, r.TargetName)) {
    if (isMCPLifecycleConnectTarget(target)) {
      if (!plannerMCPConnectAllowed(target)) {
        return readOnlyRefusal("start an unauthorized MCP server");
      }
    } else if (!mcpServerAuthorized(target)) {
      return readOnlyRefusal("execute an MCP capability from an unauthorized server");
    }
    // Checked after authorization, so a destructive tool of an unauthorized server is refused for
    // its server and not offered to the Executor.
    if (mcpDestructive(target)) {
      return executorReserved(r.TargetName.empty() ? r.CapabilityID : r.TargetName);
    }
    return std::nullopt;
  }
  if (r.ReadOnly) {
    return readOnlyCallChecks(target, "execute a dynamic reader from an unauthorized MCP server");
  }
  return ownOrGenericRefusal(target, "execute a state-changing dynamic capability");
}

}  // namespace

std::optional<std::string> parseMCPServerCapabilityID(std::string_view id) {
  id = base::TrimSpace(id);
  if (!id.starts_with(capability::kMCPServerIDPrefix)) return std::nullopt;
  // The second trim handles space after the prefix: " mcp-server: docs " first loses its outer
  // spaces, then " docs" becomes "docs".
  std::string name = base::Trimmed(id.substr(capability::kMCPServerIDPrefix.size()));
  if (name.empty()) return std::nullopt;
  return name;
}

bool plannerAllowsMCPTarget(const tool::Tool* t, std::string_view name) {
  if (!t) return false;
  if (isInstalledMCPTool(t) || isMCPLifecycleConnectTarget(t)) return true;
  return isMCPExecutionTarget(t, name);
}

bool plannerMCPConnectAllowed(const tool::Tool* t) {
  if (const auto* c = dynamic_cast<const mcpLifecycleConnect*>(t)) return c->MCPServerAuthorized();
  if (const auto* a = dynamic_cast<const tool::MCPServerAuthorization*>(t)) {
    return a->MCPServerAuthorized();
  }
  return false;
}

bool readOnlyExecutionAllowsMCPStartup(const tool::Tool* t) {
  return t && t->ReadOnly() && !mcpDestructive(t) && mcpServerAuthorized(t) &&
         isInstalledMCPTool(t);
}

std::optional<toolOutcome> readOnlyExecutionBlock(bool planner_mcp_execution, const tool::Tool* t,
                                                  const tool::ResolvedCall* resolved) {
  if (resolved) return resolvedBlock(planner_mcp_execution, *resolved);
  // Has to come before the ReadOnly test below, which would refuse the MCP writers a planner may
  // use.
  if (planner_mcp_execution && isInstalledMCPTool(t)) {
    if (!mcpServerAuthorized(t)) {
      return readOnlyRefusal("execute an MCP capability from an unauthorized server");
    }
    if (mcpDestructive(t)) return executorReserved(t->Name());
    return std::nullopt;
  }
  // A missing tool is treated like a state-changing one, so an unknown name is refused.
  if (!t || !t->ReadOnly()) return ownOrGenericRefusal(t, "execute a state-changing tool");
  return readOnlyCallChecks(t, "execute a reader from an unauthorized MCP server");
}

// ---- Plan transitions --------------------------------------------------------------------------

std::string normalizePlanStep(std::string_view step) {
  // White space only sets a flag, and the single space is written when the next character arrives.
  // "Plan   the\twork" becomes "Plan the work".
  std::string out;
  bool gap = false;
  for (char c : base::TrimSpace(step)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = true;
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

bool samePlanStructure(const std::vector<evidence::TodoItem>& a,
                       const std::vector<evidence::TodoItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Level != b[i].Level ||
        normalizePlanStep(a[i].Content) != normalizePlanStep(b[i].Content)) {
      return false;
    }
  }
  return true;
}

std::string planReviewText(const std::vector<evidence::TodoItem>& todos) {
  std::string out;
  for (size_t i = 0; i < todos.size(); ++i) {
    if (i > 0) out += '\n';
    // The number is the position in the whole list, sub-steps included: a sub-step in second place
    // prints as "  2. ...".
    out += fmt::format("{}{}. {} [{}]", todos[i].Level == 1 ? "  " : "", i + 1,
                       normalizePlanStep(todos[i].Content), evidence::todoStatus(todos[i]));
  }
  return out;
}

PlanTransition recoveryPlanTransition(std::string_view name, std::string_view args, bool plan_mode,
                                      const std::vector<evidence::TodoItem>& current) {
  if (name != "todo_write" || plan_mode) return {};
  // An empty plan has no unfinished item, so the first plan of a session is not a transition.
  const bool unfinished = std::any_of(current.begin(), current.end(), [](const auto& item) {
    return evidence::todoStatus(item) != evidence::kTodoCompleted;
  });
  if (!unfinished) return {};
  const std::vector<evidence::TodoItem> next =
      evidence::todoItemsField(evidence::DecodeArgs(args), "todos");
  if (next.empty() || evidence::ValidateSerialTodos(next) ||
      !evidence::PreservesCompletedTodoPositions(current, next) ||
      samePlanStructure(current, next)) {
    return {};
  }
  return {true, planReviewText(current), planReviewText(next)};
}

// ---- The agent's boundary ----------------------------------------------------------------------

std::optional<toolOutcome> Seams::ReadOnlyExecutionBlock(Agent& a, const tool::ToolPtr& t,
                                                         const tool::ResolvedCall* resolved) {
  if (!a.read_only_execution_) return std::nullopt;
  return readOnlyExecutionBlock(a.planner_mcp_execution_, t.get(), resolved);
}

PlanTransition Seams::RecoveryPlanTransition(Agent& a, std::string_view name,
                                             std::string_view args) {
  if (name != "todo_write" || a.PlanMode()) return {};
  return recoveryPlanTransition(name, args, false, CanonicalTodoState(a));
}

}  // namespace kestovan::agent
