// The tool sets of subagents and of the planner, cut from the parent agent's registry: which tools
// each kind of child loses at which delegation depth, how an allowed-tools list with name patterns
// applies, how tools that call MCP servers directly are removed and how the capability proxy
// "use_capability" is handed on (unrestricted, or limited to the MCP servers and tools a profile
// names). Also the two execution-time filters that planner agents and read-only subagent runs
// apply to the registry they are given.
//
// Every builder returns a new registry and never changes the parent's; building never fails
// (missing tools are skipped, an absent parent gives an empty set). Parents may be in use by other
// tasks meanwhile: every read goes through the registry's own lock.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

class MCPCapabilityRuntime;

// ---- Fixed name lists (exact names) ------------------------------------------------------------

// Tools that start a subagent.
extern const std::vector<std::string> spawningToolNames;
// Tools that start many subagents or install things.
extern const std::vector<std::string> fanOutToolNames;
// Tools that manage background jobs.
extern const std::vector<std::string> backgroundJobToolNames;
// Tools that talk to the user or steer the parent's turn.
extern const std::vector<std::string> interactiveToolNames;
// Tools that connect new tool sources.
extern const std::vector<std::string> sourceConnectToolNames;

// ---- Building blocks ---------------------------------------------------------------------------

// The entries of a tool list with the patterns expanded: an entry holding "*", "?" or "[" is a
// tool-name pattern (path-element matching: "*", "?", classes; a malformed pattern matches
// nothing) that yields every matching registry name in registry order; any other entry is kept as
// written, present in the registry or not. First occurrences only. No registry: empty.
std::vector<std::string> expandToolPatterns(const tool::Registry* reg,
                                            const std::vector<std::string>& entries);

// A new registry with the allowed tools (patterns expanded; all when the list is empty) that are
// present in reg, not denied and not capability ids ("mcp-tool:", "mcp-server:"), in the order of
// the expanded list.
std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* reg,
                                               const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& deny);

// A new registry with every read-only, not denied tool of reg in its order; an installed MCP tool
// stays only when its server is authorised and it declares no destructive hint.
std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* reg,
                                                       const std::vector<std::string>& deny);

// Removes every tool whose name begins with "mcp__".
void stripDirectMCPTools(tool::Registry* reg);

// ---- Tool sets of children ---------------------------------------------------------------------

// A writing subagent's tools: the parent's allowed tools minus fan-out and background-job tools
// (and the spawning tools once depth reaches max_depth, which is at least 1); no direct MCP tools;
// the capability proxy handed on; "bash" wrapped to run in the foreground only.
std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth, int max_depth,
    const std::shared_ptr<MCPCapabilityRuntime>& runtime);

// A read-only subagent's tools: the parent's allowed read-only tools minus fan-out, background-job,
// interactive and source-connect tools, minus the writing spawners below the limit and every
// spawner at it; no MCP tools; "bash" wrapped to run permission-classified read-only commands;
// the capability proxy handed on.
std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth, int max_depth,
    const std::shared_ptr<MCPCapabilityRuntime>& runtime);

// The planner's tools: the parent's read-only tools minus spawning, "read_skill", fan-out and
// interactive tools and direct MCP tools, ending with a clone of the parent's "use_capability"
// (no ledger, no audit) when the parent has one.
std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent);

// What a planner agent may run of reg: "use_capability", and every other read-only tool that is
// no direct MCP tool, declares no destructive hint and would not change host state.
std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* reg);

// What a read-only subagent run may run of reg: the tools the read-only execution boundary admits
// (read-only, not destructive, MCP tools of authorised servers only, host-mutating tools only
// when they may start their MCP server).
std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* reg);

// ---- Capability proxy hand-on ------------------------------------------------------------------

// Replaces any "use_capability" of child by a front end for the child: unrestricted when allowed
// is empty or names "use_capability" exactly, else limited to the MCP capabilities allowed names
// (no proxy at all when it names none).
void attachSubagentCapabilityProxy(const tool::Registry* parent, tool::Registry* child,
                                   const std::vector<std::string>& allowed,
                                   const std::shared_ptr<MCPCapabilityRuntime>& runtime);

// A capability front end for a child without ledger or audit: the runtime's new front end, else a
// clone of the parent's "use_capability" (or that tool itself when it is not the capability
// proxy); null when there is none.
tool::ToolPtr newSubagentCapabilityFrontend(const tool::Registry* parent,
                                            const std::shared_ptr<MCPCapabilityRuntime>& runtime);

// The MCP capability ids an allowed-tools list names: server and tool ids as written (validated,
// trimmed) and direct MCP tools of the parent (by their metadata, else by their "mcp__" name).
// Empty for an empty list.
std::set<std::string> mcpCapabilityAllowlist(const tool::Registry* parent,
                                             const std::vector<std::string>& allowed);

// The MCP server names the ids refer to.
std::set<std::string> serversFromCapabilityAllowlist(const std::set<std::string>& ids);

// The trimmed server name of "mcp-server:<name>" (non-blank, no "/").
std::optional<std::string> validMCPServerCapabilityID(std::string_view id);

struct MCPToolCapability {
  std::string Server;
  std::string Tool;

  bool operator==(const MCPToolCapability&) const = default;
};
// The trimmed server and tool of "mcp-tool:<server>/<tool>" (cut at the first "/", both
// non-blank).
std::optional<MCPToolCapability> validMCPToolCapabilityID(std::string_view id);

// The capability proxy of a subagent whose profile limits its tools: list shows only the allowed
// servers, every other action only the allowed ids. Shows the wrapped tool's name, description,
// schema and read-only flag.
class restrictedCapabilityProxy : public tool::Tool, public tool::CallResolver {
 public:
  // inner must offer CallResolver.
  restrictedCapabilityProxy(tool::ToolPtr inner, std::set<std::string> allowed,
                            std::set<std::string> servers);

  std::string Name() const override;
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override;
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;
  base::Result<tool::ResolvedCall> ResolveCall(const base::Context& ctx,
                                               std::string_view args) override;

  const tool::ToolPtr& Inner() const { return tool_; }
  const std::set<std::string>& Allowed() const { return allowed_; }
  const std::set<std::string>& Servers() const { return servers_; }

 private:
  // The call's action (trimmed, lower case) when the call is allowed.
  base::Result<std::string> check(std::string_view args) const;

  tool::ToolPtr tool_;
  tool::CallResolver* resolver_;  // tool_ seen as a resolver
  std::set<std::string> allowed_;
  std::set<std::string> servers_;
};

// A list answer of the capability proxy cut to the rows of servers (two-space JSON, "servers"
// then "note"). Fails closed: anything it cannot read gives no servers.
std::string filterCapabilityListResult(std::string_view text, const std::set<std::string>& servers);

// A list answer with no servers: "note" (a default for a blank one) then "servers": [].
std::string emptyCapabilityListResult(std::string_view note);

}  // namespace kestovan::agent
