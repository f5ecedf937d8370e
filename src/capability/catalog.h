// The capability catalogue: the inventory from which every user turn is routed. One Entry for each
// registered tool, each skill allowed in the runtime profile, each configured MCP server and each
// MCP tool that is connected, cached on disk or reachable through the capability proxy.
//
// A catalogue is a plain value built from a snapshot the caller owns (BuildCatalog); it is never
// changed afterwards, so any number of tasks may read one at once. Nothing here fails: absent
// tables count as empty, blank and repeated list items are cleaned away. Only
// LoadCachedToolsForSpecs reads files (the MCP schema cache), once when a controller is wired.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "mcp/schema_cache.h"
#include "mcp/server_spec.h"
#include "skill/skill.h"
#include "tool/tool.h"

namespace kestovan::capability {

// The kind of an entry.
using Kind = std::string;
inline constexpr std::string_view kKindSkill = "skill";
inline constexpr std::string_view kKindTool = "tool";
inline constexpr std::string_view kKindMCPServer = "mcp-server";
inline constexpr std::string_view kKindMCPTool = "mcp-tool";

// The availability of an entry.
using Status = std::string;
inline constexpr std::string_view kStatusReady = "ready";
inline constexpr std::string_view kStatusConfigured = "configured";
inline constexpr std::string_view kStatusStale = "stale";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusDisabled = "disabled";

// The routing policy of an entry; empty for entries without one (tools, MCP servers and tools).
using AutoUse = std::string;
inline constexpr std::string_view kAutoUseRequire = "require";
inline constexpr std::string_view kAutoUsePrefer = "prefer";
inline constexpr std::string_view kAutoUseSuggest = "suggest";
inline constexpr std::string_view kAutoUseOff = "off";

// The runtime profile of a session.
using Profile = std::string;
inline constexpr std::string_view kProfileEconomy = "economy";
inline constexpr std::string_view kProfileBalanced = "balanced";
inline constexpr std::string_view kProfileDelivery = "delivery";

// Capability ids: the prefix and the name ("mcp-tool:" + server + "/" + tool).
inline constexpr std::string_view kToolIDPrefix = "tool:";
inline constexpr std::string_view kMCPToolIDPrefix = "mcp-tool:";
inline constexpr std::string_view kMCPServerIDPrefix = "mcp-server:";
inline constexpr std::string_view kSkillIDPrefix = "skill:";

std::string ToolID(std::string_view name);
std::string MCPToolID(std::string_view server, std::string_view tool);
std::string MCPServerID(std::string_view server);
std::string SkillID(std::string_view name);

// The tool the model calls to use a skill.
inline constexpr std::string_view kRunSkillTool = "run_skill";
// Connect sources of the connect_tool_source tool.
inline constexpr std::string_view kConnectSourceSkills = "skills";
inline constexpr std::string_view kConnectSourceMCP = "mcp";

// One capability. Fields that do not apply to the entry's kind are empty.
struct Entry {
  std::string ID;  // unique within a catalogue
  capability::Kind Kind;
  std::string Name;  // display name; server + "/" + tool for MCP tools
  std::string Description;
  // A skill's scope ("project", "global", "custom", "builtin"), an MCP entry's server, or empty.
  std::string Source;
  capability::Status Status;
  bool ReadOnly = false;
  bool Destructive = false;  // the MCP tool declares itself destructive
  std::string Cost;          // a skill's cost hint, trimmed
  capability::AutoUse AutoUse;
  std::vector<std::string> Triggers;          // phrases that route a skill
  std::vector<std::string> NegativeTriggers;  // phrases that keep the entry out of routing
  bool NeedsFreshData = false;
  // The tool the model calls: "run_skill", the model-visible MCP tool name, the registered name.
  std::string ToolName;
  // What connect_tool_source must connect first ("skills" or "mcp", and the server); empty when
  // nothing has to be connected.
  std::string ConnectSource;
  std::string ConnectName;
  std::vector<std::string> Requires;  // capability ids a skill needs ready
  std::vector<std::string> Profiles;  // runtime profiles a skill is limited to
  bool AutoStart = false;             // the MCP server starts automatically
  std::string FailureReason;          // an MCP server's recorded start-up failure

  bool operator==(const Entry&) const = default;
};

// The answer of Catalog::RequiresReady.
struct Readiness {
  bool Ready = true;
  // The trimmed ids that are absent or not ready, in input order, repeats kept.
  std::vector<std::string> Missing;

  bool operator==(const Readiness&) const = default;
};

struct Catalog {
  std::vector<Entry> Entries;  // sorted by Kind, then ID (byte order)
  std::string Fingerprint;     // 16 lower-case hex digits

  // The entry whose ID equals the trimmed id.
  std::optional<Entry> Lookup(std::string_view id) const;
  // Whether every non-blank id names a "ready" entry, with the ids that do not.
  Readiness RequiresReady(const std::vector<std::string>& ids) const;
};

// Tables keyed by the (trimmed) server name.
template <typename T>
using ServerTable = std::map<std::string, T, std::less<>>;
// A server's tool list, never changed once made: snapshots of the MCP state share one list (and
// its schema bytes) however often a catalogue is built. Null counts as empty.
using CachedToolList = std::shared_ptr<const std::vector<mcp::CachedTool>>;
using CachedToolTable = ServerTable<CachedToolList>;

// The list made immutable and shareable.
CachedToolList ShareCachedTools(std::vector<mcp::CachedTool> tools);

// The MCP state of a session as BuildCatalog and MCPServerEntries read it. Every table may be
// empty; CacheCurrent may also be absent, which is not the same as empty: only a given table
// marks servers with cached tools as "stale".
struct MCPTables {
  ServerTable<bool> Connected;                    // the MCP host has the server connected
  ServerTable<std::string> Failures;              // the host's recorded start-up failure
  ServerTable<bool> Disabled;                     // the server is switched off
  CachedToolTable CachedTools;                    // read from the server's schema cache
  std::optional<ServerTable<bool>> CacheCurrent;  // the cached key equals the current one
  CachedToolTable ProxyTools;                     // connected on demand by the capability proxy
};

// The catalogue of one snapshot: tools are the registry's contract rows (sorted by name), skills
// the store's enabled skills, servers the MCP declarations; profile "" means "balanced".
Catalog BuildCatalog(const std::vector<tool::ContractEntry>& tools,
                     const std::vector<skill::Skill>& skills,
                     const std::vector<config::PluginEntry>& servers, std::string_view profile,
                     const MCPTables& mcp = {});

// One entry per contract row, in order; "mcp__<server>__<tool>" rows become MCP-tool entries.
std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools);
// The entries of all skills; tools only decide whether the skill tools are registered ("ready")
// or must be connected first ("configured").
std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills,
                                const std::vector<tool::ContractEntry>& tools);
// The entries of the skills allowed in profile, with their profiles normalised.
std::vector<Entry> SkillEntriesFiltered(const std::vector<skill::Skill>& skills,
                                        const std::vector<tool::ContractEntry>& tools,
                                        std::string_view profile);
// The server entries, each followed by the tools listed for it.
std::vector<Entry> MCPServerEntries(const std::vector<tool::ContractEntry>& tools,
                                    const std::vector<config::PluginEntry>& servers,
                                    const MCPTables& mcp);

// The cached tools of each server and whether each cache is current, keyed by the trimmed
// trimmed server name; servers without a usable cache are in neither table.
struct CachedToolsForSpecs {
  CachedToolTable CachedTools;
  ServerTable<bool> CacheCurrent;
};
CachedToolsForSpecs LoadCachedToolsForSpecs(const std::vector<mcp::Spec>& specs);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the router, the ledger and the tests.

// Status rank, used when two entries share an id: "ready" 4, "configured" 3, "stale" 2,
// "failed" 1, anything else 0.
int rankStatus(std::string_view status);
// Lower-cased rune by rune (Unicode simple case mapping); invalid bytes become U+FFFD.
std::string lower(std::string_view s);
// Trimmed of Unicode white space, then lower-cased.
std::string normalize(std::string_view s);
// "require", "prefer", "suggest" and "off" after normalising; anything else "".
AutoUse normalizeAutoUse(std::string_view v);
// Items trimmed, empty ones and exact repeats dropped, first occurrences kept in order.
std::vector<std::string> cleanList(const std::vector<std::string>& items);
// Normalised items that are "economy", "balanced" or "delivery", repeats dropped.
std::vector<std::string> normalizeProfiles(const std::vector<std::string>& profiles);
// The first 16 hex digits of the SHA-256 over "ID|Kind|Status|AutoUse\n" of every entry.
std::string catalogFingerprint(const std::vector<Entry>& entries);

}  // namespace kestovan::capability
