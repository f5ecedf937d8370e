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

MCPMarketplaceEntryView marketplaceEntryView(const mcpregistry::Entry& e) {
  return MCPMarketplaceEntryView{.name = e.Name,
                                 .suggestedName = e.SuggestedName,
                                 .title = e.Title,
                                 .description = e.Description,
                                 .version = e.Version,
                                 .repositoryUrl = e.RepositoryURL,
                                 .installable = e.Installable,
                                 .unavailableReason = e.UnavailableReason,
                                 .transport = e.Transport,
                                 .command = e.Command,
                                 .args = e.Args,
                                 .url = e.URL};
}

base::Json ToJson(const MCPMarketplaceEntryView& v) {
  base::Json o = base::Json::object();
  auto text = [&o](const char* key, const std::string& value) {
    if (!value.empty()) o[key] = value;
  };
  o["name"] = v.name;
  o["suggestedName"] = v.suggestedName;
  text("title", v.title);
  text("description", v.description);
  text("version", v.version);
  text("repositoryUrl", v.repositoryUrl);
  o["installable"] = v.installable;
  text("unavailableReason", v.unavailableReason);
  text("transport", v.transport);
  text("command", v.command);
  o["args"] = base::Json::array();
  for (const std::string& a : v.args) o["args"].push_back(a);
  text("url", v.url);
  return o;
}

base::Json ToJson(const MCPMarketplaceView& v) {
  base::Json servers = base::Json::array();
  for (const MCPMarketplaceEntryView& e : v.servers) servers.push_back(ToJson(e));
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
  view.servers.reserve(found->Entries.size());
  for (const mcpregistry::Entry& e : found->Entries)
    view.servers.push_back(marketplaceEntryView(e));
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
  return marketplaceEntryView(resolved->Match);
}

void App::bindMCPMarketplaceOperations(Bridge& bridge) {
  bridge.Bind("MCPMarketplace", [this](const std::string& query) { return MCPMarketplace(query); });
  bridge.Bind("MCPMarketplaceResolve",
              [this](const std::string& name) { return MCPMarketplaceResolve(name); });
}

}  // namespace kestovan::desktop
