// The controller's MCP manager: the link between the runtime's MCP host and the tool registry the
// executor offers to the model. Whenever the set of servers changes while a session is open (a
// server connected, registered for a lazy start, disconnected, removed or hidden) the registry
// follows under the server's tool-name prefix, "mcp__" + the normalised server name + "__".
//
// Registering a server's tools: resume the prefix (a hidden server becomes visible again), remove
// the tools under it, then add the new list in order; the count is the list's length, also when
// there is no registry.
//
// Locks: mu_ guards the host and registry references only, and is held just to read them or to
// make the host on the first connection. The host and the registry have their own locks; no lock
// of the manager is held while a server is contacted. The host may be shared with other
// controllers; the registry belongs to this controller's executor.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "control/extensions.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "mcp/server_spec.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace kestovan::control {

// How long a connect or on-demand registration waits for the tools of a server that is running
// already.
inline constexpr base::Duration kMCPConnectedToolsTimeout = std::chrono::seconds(5);

class hostMCPManager final : public mcpManager {
 public:
  // host may be null (a new empty host is made by the first connection), reg may be null (no
  // tools are registered anywhere); servers start and live under plugin_ctx.
  hostMCPManager(std::shared_ptr<mcp::Host> host, std::shared_ptr<tool::Registry> reg,
                 base::Context plugin_ctx);

  std::shared_ptr<mcp::Host> hostRef() override;
  std::shared_ptr<tool::Registry> registry() override;

  // Connects the server now (a running one is asked for its current tools instead) and
  // registers its tools; the host's error unchanged, with nothing registered.
  base::Result<int> connectSpec(const mcp::Spec& spec) override;
  // A running server's real tools, else placeholders from its cached schema (or one connect
  // placeholder) that start it on first call.
  base::Result<int> registerSpecOnDemand(const mcp::Spec& spec) override;
  bool disconnect(std::string_view name) override;
  int removeToolPrefix(std::string_view name) override;
  bool suspendToolPrefix(std::string_view name) override;
  void registerTool(tool::ToolPtr t) override;

  std::vector<std::string> serverNames() override;
  std::vector<mcp::Prompt> prompts() override;
  std::vector<mcp::Failure> failures() override;
  // "no MCP servers connected" without a host.
  base::Result<std::string> readResource(const base::Context& ctx, std::string_view server,
                                         std::string_view uri) override;

 private:
  struct taken {
    std::shared_ptr<mcp::Host> host;
    std::shared_ptr<tool::Registry> reg;
    base::Context ctx;
  };
  // The references, making the host when there is none.
  taken take();
  base::Result<mcp::ToolPtrs> connectedTools(const taken& t, std::string_view name);
  static int registerServerTools(const std::shared_ptr<tool::Registry>& reg,
                                 std::string_view server, const mcp::ToolPtrs& tools);

  std::mutex mu_;
  std::shared_ptr<mcp::Host> host_;
  std::shared_ptr<tool::Registry> reg_;
  const base::Context plugin_ctx_;
};

// The manager New installs when Parts has none: over the given host and the executor's registry
// when there is an executor or a host, else the neutral noMCPManager.
std::shared_ptr<mcpManager> newControllerMCPManager(std::shared_ptr<mcp::Host> host,
                                                    const std::shared_ptr<agent::Agent>& executor,
                                                    base::Context plugin_ctx);

}  // namespace kestovan::control
