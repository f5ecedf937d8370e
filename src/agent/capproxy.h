// The capability proxy tool `use_capability`: one stable tool through which the model lists the
// session's MCP servers without starting them, inspects any catalogue entry, calls MCP tools
// (also of servers that are not started or have auto_start off) and declines a capability that
// routing preferred. The model's tool list never changes when the proxy connects a server.
//
// The tool works at resolution time (tool::CallResolver): list, inspect and decline resolve to a
// finished result; a call resolves to the real target tool, which the turn loop then checks and
// runs under the target's own name. Execute is the direct form for callers that do not resolve.
//
// One front end per agent (executor, planner, each subagent); all front ends of one runtime share
// its dispatch lock and its proxy state (capruntime.h). A tool holds no per-call state and may be
// used from several tasks at once.
//
// Source files: capproxy.cpp (construction, list, inspect, decline, Execute); proxycall.cpp the
// action "call" (the members in the "Proxied MCP calls" block below, and the tools a call resolves
// to). Until that file exists, proxycall_stub.cpp gives those members trivial bodies; it is
// deleted when proxycall.cpp lands.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/capruntime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "capability/catalog.h"
#include "capability/ledger.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::agent {

// The tools a proxied call resolves to (proxycall.h).
class runtimeBoundMCPTool;
class onDemandMCPTool;
class onDemandMCPConnect;

inline constexpr std::string_view kUseCapabilityName = "use_capability";
extern const std::string_view kUseCapabilityDescription;
extern const std::string_view kUseCapabilitySchema;
// The note of the list answer.
extern const std::string_view kListServersNote;

// One server row of the list answer.
struct listServerInfo {
  std::string name;
  std::string capability_id;  // "mcp-server:" + name
  std::string status;         // "disabled", "ready", "failed" or "configured"
  bool authorized = false;
  bool connected = false;
};
// The row as the list answer writes it: the five keys in their order.
base::Json listServerInfoJSON(const listServerInfo& info);

// One tool row of an inspect answer or a server listing.
struct inspectToolInfo {
  std::string id;    // "mcp-tool:" + server + "/" + raw name; "" without MCP metadata
  std::string name;  // the model-visible name
  std::string description;
  bool read_only = false;
  std::string input_schema;  // raw JSON; left out when empty
};

// The rows as a two-space JSON list ("null" for none), schemas embedded with their own key order.
// Fails when a schema is not valid JSON.
base::Result<std::string> inspectToolInfoJSON(const std::vector<inspectToolInfo>& rows);
// One row per tool of server, in list order.
base::Result<std::string> inspectToolListJSON(std::string_view server, const mcp::ToolPtrs& tools);
// With raw blank the tools unchanged; else only the first tool whose raw MCP name is raw (maybe
// none).
mcp::ToolPtrs filterInspectTools(const mcp::ToolPtrs& tools, std::string_view raw);

class UseCapabilityTool final : public tool::Tool, public tool::CallResolver {
 public:
  // Everything a front end is made from; see NewFrontend, NewUseCapabilityTool, CloneForAgent.
  struct Fields {
    std::shared_ptr<mcp::Host> host;
    base::Context lifeCtx;
    std::vector<mcp::Spec> specs;  // only without a runtime
    MCPCapabilityRuntime runtime;
    std::shared_ptr<tool::Registry> registry;
    capability::Ledger ledger;
    capability::Audit audit;
    CatalogFunc catalog;
    std::shared_ptr<mcpProxySharedState> state;  // a fresh one when null
  };
  explicit UseCapabilityTool(Fields f);

  std::string Name() const override { return std::string(kUseCapabilityName); }
  std::string Description() const override { return std::string(kUseCapabilityDescription); }
  // True; every resolution carries its own read-only flag.
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kUseCapabilitySchema); }

  base::Result<tool::ResolvedCall> ResolveCall(const base::Context& ctx,
                                               std::string_view args) override;
  // Resolves and runs the call, keeping the ledger and audit as the turn loop would.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view args) override;

  // A front end for another agent: the same host, lifetime, specs, runtime, registry, catalogue and
  // shared state, with its own ledger and audit.
  std::shared_ptr<UseCapabilityTool> CloneForAgent(capability::Ledger ledger,
                                                   capability::Audit audit) const;
  // The same; null for a null tool.
  static std::shared_ptr<UseCapabilityTool> CloneForAgent(
      const std::shared_ptr<UseCapabilityTool>& t, capability::Ledger ledger,
      capability::Audit audit);
  // The live tools the proxy last saw, by server (disabled servers not filtered); none when none.
  std::optional<capability::CachedToolTable> ConnectedProxyTools() const;

  const MCPCapabilityRuntime& runtime() const { return runtime_; }
  const capability::Ledger& ledger() const { return ledger_; }
  const capability::Audit& audit() const { return audit_; }

 private:
  friend class runtimeBoundMCPTool;
  friend class onDemandMCPTool;
  friend class onDemandMCPConnect;

  // ---- List, inspect, decline (capproxy.cpp) ----

  // The catalogue function's result; an empty catalogue without one.
  capability::Catalog currentCatalog() const;
  // True without a runtime; else known and enabled.
  bool serverEnabled(std::string_view name) const;
  // With a runtime its enabled spec; without, the first fixed spec of exactly that name.
  std::optional<mcp::Spec> specFor(std::string_view name) const;
  // With a runtime its rows; without, one enabled row per fixed spec (first of a name wins).
  std::vector<mcpRuntimeServer> configuredServers() const;
  const std::shared_ptr<mcpProxySharedState>& ensureState() const { return state_; }

  base::Result<std::string> listServers() const;
  base::Result<std::string> inspect(const base::Context& ctx, std::string_view id);
  base::Result<tool::ResolvedCall> resolveDecline(tool::ResolvedCall r, std::string_view reason);

  // ---- Proxied MCP calls (defined in proxycall.cpp) ----

  // A hold of the dispatch lock and the server's current, authorised spec (a deep copy). The hold
  // is empty without a runtime; the caller releases it on every way out.
  struct authorizedServer {
    DispatchHold release;
    mcp::Spec spec;
  };

  // Action "call" for the trimmed id; an error only for a malformed id.
  base::Result<tool::ResolvedCall> resolveCall(const base::Context& ctx, std::string_view id,
                                               std::string_view args, tool::ResolvedCall r);
  // A whole-server call: the listing of a connected server, or the connect pseudo-tool.
  tool::ResolvedCall resolveServerConnect(const base::Context& ctx, std::string_view server,
                                          tool::ResolvedCall r);
  // The finished "capability unavailable: <reason>" resolution; its Commit marks ledger_id
  // unavailable and counts a failed call.
  tool::ResolvedCall resolveUnavailable(tool::ResolvedCall r, std::string_view reason,
                                        std::string_view target_name,
                                        std::string_view ledger_id) const;
  base::Result<authorizedServer> lockAuthorizedRuntimeServer(const base::Context& ctx,
                                                             std::string_view server);
  // Runs work under the dispatch hold after checking that target still belongs to the server's
  // current spec.
  base::Error withRuntimeBoundMCP(const base::Context& ctx, std::string_view server,
                                  const tool::ToolPtr& target,
                                  const std::function<base::Error()>& work);
  // target wrapped as a runtimeBoundMCPTool when a runtime exists, else target.
  tool::ToolPtr bindRuntimeMCP(tool::ToolPtr target, const mcp::Spec& spec);
  // Under a hold: the live tools, connecting the server when needed (5 s wait).
  base::Result<mcp::ToolPtrs> ensureServerToolsForSpec(const base::Context& ctx,
                                                       std::string_view server,
                                                       const mcp::Spec& spec);
  // Live tools of a connected server, recorded in the shared state; serverTools takes the hold.
  base::Result<mcp::ToolPtrs> serverTools(const base::Context& ctx, std::string_view server);
  base::Result<mcp::ToolPtrs> serverToolsForSpec(const base::Context& ctx, std::string_view server,
                                                 const mcp::Spec& spec);
  // "connected MCP server %q; %d tools:\n<tool list JSON>"; listServerTools takes the hold.
  base::Result<std::string> listServerTools(const base::Context& ctx, std::string_view server);
  base::Result<std::string> listServerToolsForSpec(const base::Context& ctx,
                                                   std::string_view server, const mcp::Spec& spec);

  // ---- Fields ----
  std::shared_ptr<mcp::Host> host_;
  base::Context lifeCtx_;
  std::vector<mcp::Spec> specs_;
  MCPCapabilityRuntime runtime_;
  // Held weakly: the tool is registered in this registry.
  std::weak_ptr<tool::Registry> registry_;
  capability::Ledger ledger_;
  capability::Audit audit_;
  CatalogFunc catalog_;
  std::shared_ptr<mcpProxySharedState> state_;
};

// A stand-alone proxy without a runtime: a background lifetime, the fixed specs (copied), no
// catalogue and a fresh shared state.
std::shared_ptr<UseCapabilityTool> NewUseCapabilityTool(std::shared_ptr<mcp::Host> host,
                                                        const std::vector<mcp::Spec>& specs,
                                                        std::shared_ptr<tool::Registry> registry,
                                                        capability::Ledger ledger,
                                                        capability::Audit audit);

}  // namespace kestovan::agent
