// Browsing and resolving servers of the public MCP registry for the capability panel. Every call
// builds its own registry client over the shared cache file, so nothing is kept in the App.
#include "desktop/mcp_marketplace.h"

#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "mcpregistry/mcpregistry.h"

namespace kestovan::desktop {

namespace {

// The client of one call: the default HTTP client (15 s per request, the proxy variables only),
// the shared cache file and the App's clock, which dates the cache entries.
mcpregistry::Client marketplaceClient(const std::string& baseURL, base::Clock* clock) {
  mcpregistry::Client c = mcpregistry::New(mcpRegistryCachePath());
  if (!base::TrimSpace(baseURL).empty()) c.BaseURL = baseURL;
  c.Now = clock;
  return c;
}

}  // namespace

base::Json ToJson(const MCPMarketplaceView& v) {
  base::Json servers = base::Json::array();
  for (const MCPMarketplaceEntryView& e : v.servers) {
    servers.push_back(mcpregistry::EntryToJson(e, /*alwaysListArgs=*/true));
  }
  base::Json o = base::Json::object();
  o["servers"] = std::move(servers);
  o["cached"] = v.cached;
  if (!v.warning.empty()) o["warning"] = v.warning;
  return o;
}

std::string mcpRegistryCachePath() { return mcpregistry::DefaultCachePath(); }

base::Result<MCPMarketplaceView> App::MCPMarketplace(const std::string& query) {
  auto [ctx, cancel] = base::WithTimeout(tasksContext(), kMCPMarketplaceDeadline);
  const mcpregistry::Client client = marketplaceClient(mcpRegistryBaseURL, clock);
  auto found = client.Search(ctx, query, kMCPMarketplaceSearchLimit);
  cancel();
  if (!found) return base::Fail(found.error());
  MCPMarketplaceView view;
  view.servers = std::move(found->Entries);
  view.cached = found->FromCache;
  view.warning = std::move(found->Warning);
  return view;
}

base::Result<MCPMarketplaceEntryView> App::MCPMarketplaceResolve(const std::string& name) {
  auto [ctx, cancel] = base::WithTimeout(tasksContext(), kMCPMarketplaceDeadline);
  const mcpregistry::Client client = marketplaceClient(mcpRegistryBaseURL, clock);
  auto resolved = client.Resolve(ctx, name);
  cancel();
  if (!resolved) return base::Fail(resolved.error());
  // Only what installs without manual setup is offered; the declaration itself is made again by
  // the installation.
  if (auto entry = resolved->Match.PluginEntry(""); !entry) return base::Fail(entry.error());
  return std::move(resolved->Match);
}

void App::bindMCPMarketplaceOperations(Bridge& bridge) {
  bridge.Bind("MCPMarketplace", [this](const std::string& query) { return MCPMarketplace(query); });
  bridge.Bind("MCPMarketplaceResolve",
              [this](const std::string& name) -> base::Result<base::Json> {
                auto entry = MCPMarketplaceResolve(name);
                if (!entry) return base::Fail(entry.error());
                return mcpregistry::EntryToJson(*entry, /*alwaysListArgs=*/true);
              });
}

}  // namespace kestovan::desktop
