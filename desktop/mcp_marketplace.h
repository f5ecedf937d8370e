// The capability panel's view of the public MCP registry: one search answer and its entries, the
// registry client's own entries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"
#include "mcpregistry/mcpregistry.h"

namespace kestovan::desktop {

// How long one marketplace call may take in all.
inline constexpr auto kMCPMarketplaceDeadline = std::chrono::seconds(20);
// The number of servers a search asks for.
inline constexpr int kMCPMarketplaceSearchLimit = 50;

// One registry server; its JSON is the registry's entry form with "args" always a list.
using MCPMarketplaceEntryView = mcpregistry::Entry;

struct MCPMarketplaceView {
  std::vector<MCPMarketplaceEntryView> servers;  // "servers", in the registry's order
  bool cached = false;                           // "cached"
  std::string warning;                           // "warning", omitted when empty

  bool operator==(const MCPMarketplaceView&) const = default;
};

base::Json ToJson(const MCPMarketplaceView& v);

// The registry cache file; "" when the user cache folder is unknown.
std::string mcpRegistryCachePath();

}  // namespace kestovan::desktop
