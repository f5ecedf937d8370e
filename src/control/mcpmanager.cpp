/*
 * Connecting a server goes to the host first and to the registry second, so a failed connect
 * leaves the registered tools as they were. The methods work on shared_ptr copies taken under mu_,
 * which keep the host and registry alive while calls run without the lock. take() serves the two
 * paths that need a host, while the others use hostRef() or registry() and give an empty, zero,
 * false or error answer when the reference is null. Both connection paths end in
 * registerServerTools, which swaps the whole tool list under the server's prefix.
 */
#include "control/mcpmanager.h"

#include <optional>

#include "mcp/lazy.h"
#include "mcp/schema_cache.h"
#include "mcp/tools.h"

namespace kestovan::control {

hostMCPManager::hostMCPManager(std::shared_ptr<mcp::Host> host, std::shared_ptr<tool::Registry> reg,
                               base::Context plugin_ctx)
    : host_(std::move(host)), reg_(std::move(reg)), plugin_ctx_(std::move(plugin_ctx)) {}

std::shared_ptr<mcp::Host> hostMCPManager::hostRef() {
  std::lock_guard lock(mu_);
  return host_;
}

std::shared_ptr<tool::Registry> hostMCPManager::registry() {
  std::lock_guard lock(mu_);
  return reg_;
}

hostMCPManager::taken hostMCPManager::take() {
  std::lock_guard lock(mu_);
  // Check and creation share one lock, so two first connections running at once get the same host.
  if (!host_) host_ = mcp::NewHost();
  return {host_, reg_, plugin_ctx_};
}

base::Result<mcp::ToolPtrs> hostMCPManager::connectedTools(const taken& t, std::string_view name) {
  auto [ctx, cancel] = base::WithTimeout(t.ctx, kMCPConnectedToolsTimeout);
  auto tools = t.host->ToolsFor(ctx, name);
  // Runs before the result is returned, so the timeout context is released on success and on error
  // alike.
  cancel();
  return tools;
}

int hostMCPManager::registerServerTools(const std::shared_ptr<tool::Registry>& reg,
                                        std::string_view server, const mcp::ToolPtrs& tools) {
  if (reg) {
    const std::string prefix = mcp::ToolPrefix(server);
    // Must come before the Add calls: a prefix that is still suspended keeps new tools out.
    reg->ResumePrefix(prefix);
    reg->RemovePrefix(prefix);
    for (const auto& t : tools) reg->Add(t);
  }
  return static_cast<int>(tools.size());
}

base::Result<int> hostMCPManager::connectSpec(const mcp::Spec& spec) {
  const taken t = take();
  auto tools = t.host->addWithLifecycle(t.ctx, t.ctx, 0, spec);
  // Only the "already connected" error is turned into a tool query, which also serves the loser of
  // two simultaneous connects. Other errors go back to the caller.
  if (!tools && mcp::IsServerAlreadyConnected(tools.error())) tools = connectedTools(t, spec.Name);
  if (!tools) return base::Fail(tools.error());
  return registerServerTools(t.reg, spec.Name, *tools);
}

base::Result<int> hostMCPManager::registerSpecOnDemand(const mcp::Spec& spec) {
  const taken t = take();
  if (t.host->has(spec.Name)) {
    auto tools = connectedTools(t, spec.Name);
    if (!tools) return base::Fail(tools.error());
    return registerServerTools(t.reg, spec.Name, *tools);
  }
  const std::optional<mcp::CachedSchema> cached = mcp::LoadCachedSchemaForSpec(spec);
  // The schema pointer refers to the local optional, which lives until this function returns. The
  // count is that of the placeholders, for example 1 when no schema is cached.
  return registerServerTools(
      t.reg, spec.Name,
      mcp::LazyToolset(cached ? &*cached : nullptr, t.host, t.reg, t.ctx, false, spec));
}

bool hostMCPManager::disconnect(std::string_view name) {
  const std::shared_ptr<mcp::Host> host = hostRef();
  if (!host) return false;
  auto [prefix, removed] = host->Remove(name);
  if (removed) {
    if (auto reg = registry()) reg->RemovePrefix(prefix);
  }
  return removed;
}

// Works from the name alone, so it also clears placeholders of a server that never connected,
// which disconnect() leaves in place.
int hostMCPManager::removeToolPrefix(std::string_view name) {
  const std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return 0;
  return static_cast<int>(reg->RemovePrefix(mcp::ToolPrefix(name)));
}

// True means that there is a registry, not that any tool was hidden.
bool hostMCPManager::suspendToolPrefix(std::string_view name) {
  const std::shared_ptr<tool::Registry> reg = registry();
  if (!reg) return false;
  reg->SuspendPrefix(mcp::ToolPrefix(name));
  return true;
}

void hostMCPManager::registerTool(tool::ToolPtr t) {
  if (auto reg = registry()) reg->Add(std::move(t));
}

std::vector<std::string> hostMCPManager::serverNames() {
  const std::shared_ptr<mcp::Host> host = hostRef();
  return host ? host->ServerNames() : std::vector<std::string>{};
}

std::vector<mcp::Prompt> hostMCPManager::prompts() {
  const std::shared_ptr<mcp::Host> host = hostRef();
  return host ? host->Prompts() : std::vector<mcp::Prompt>{};
}

std::vector<mcp::Failure> hostMCPManager::failures() {
  const std::shared_ptr<mcp::Host> host = hostRef();
  return host ? host->Failures() : std::vector<mcp::Failure>{};
}

base::Result<std::string> hostMCPManager::readResource(const base::Context& ctx,
                                                       std::string_view server,
                                                       std::string_view uri) {
  const std::shared_ptr<mcp::Host> host = hostRef();
  if (!host) return base::Fail(ErrNoMCPServersConnected);
  return host->ReadResource(ctx, server, uri);
}

std::shared_ptr<mcpManager> newControllerMCPManager(std::shared_ptr<mcp::Host> host,
                                                    const std::shared_ptr<agent::Agent>& executor,
                                                    base::Context plugin_ctx) {
  if (!host && !executor) return std::make_shared<noMCPManager>();
  // With a host but no executor the registry stays null: servers still connect, but their tools
  // are registered nowhere.
  std::shared_ptr<tool::Registry> reg = executor ? executor->Tools() : nullptr;
  return std::make_shared<hostMCPManager>(std::move(host), std::move(reg), std::move(plugin_ctx));
}

}  // namespace kestovan::control
