// The capability panel's view of the public MCP registry: one search answer and its entries, a
// field-by-field copy of the registry client's entries.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/json.h"

namespace kestovan::mcpregistry {
struct Entry;
}

namespace kestovan::desktop {

// How long one marketplace call may take in all.
inline constexpr auto kMCPMarketplaceDeadline = std::chrono::seconds(20);
// The number of servers a search asks for.
inline constexpr int kMCPMarketplaceSearchLimit = 50;

struct MCPMarketplaceEntryView {
  std::string name;               // "name"
  std::string suggestedName;      // "suggestedName"
  std::string title;              // "title", omitted when empty
  std::string description;        // "description", omitted when empty
  std::string version;            // "version", omitted when empty
  std::string repositoryUrl;      // "repositoryUrl", omitted when empty
  bool installable = false;       // "installable"
  std::string unavailableReason;  // "unavailableReason", omitted when empty
  std::string transport;          // "transport", omitted when empty
  std::string command;            // "command", omitted when empty
  std::vector<std::string> args;  // "args", always written ([] for none)
  std::string url;                // "url", omitted when empty

  bool operator==(const MCPMarketplaceEntryView&) const = default;
};

struct MCPMarketplaceView {
  std::vector<MCPMarketplaceEntryView> servers;  // "servers", in the registry's order
  bool cached = false;                           // "cached"
  std::string warning;                           // "warning", omitted when empty

  bool operator==(const MCPMarketplaceView&) const = default;
};

MCPMarketplaceEntryView marketplaceEntryView(const mcpregistry::Entry& e);

base::Json ToJson(const MCPMarketplaceEntryView& v);
base::Json ToJson(const MCPMarketplaceView& v);

// The registry cache file; "" when the user cache folder is unknown.
std::string mcpRegistryCachePath();

}  // namespace kestovan::desktop
