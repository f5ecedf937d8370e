// Importing MCP servers from cc-switch, a tool that keeps MCP server definitions for several
// coding agents and records per server which of them it is switched on for.
//
// Its data folder is ".cc-switch" in the user's home folder (the operating system's notion, not
// the program's home). The servers switched on for this program are read from its SQLite database
// "cc-switch.db" through the `sqlite3` program (read-only, JSON output; where the database has no
// column for this program, the servers switched on for Codex), or, without a database, from the
// first of its legacy JSON files "config.json", "config.json.migrated", "config.json.bak" that
// lists one. Nothing is read when the program's home is isolated (KESTOVAN_HOME set). Reading
// never writes and takes no lock; it stops at the first bad server. Chosen servers are copied
// into the user configuration file under its edit lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"

namespace kestovan::config {

// One server offered by the import picker.
struct MCPImportCandidate {
  PluginEntry Entry;  // as read, without source
  bool Recommended = false;
  // Labels in rule order; "recommended" first when Recommended is set. Never empty.
  StringList Reasons;
};

struct MCPImportCounts {
  int found = 0;
  int added = 0;
  int updated = 0;
  bool operator==(const MCPImportCounts&) const = default;
};

// The servers cc-switch switches on for this program; none when it keeps no data here (no
// database, no legacy file with servers). Files that exist but cannot be read are errors. The
// sqlite3 runs are bound to ctx.
base::Result<std::vector<PluginEntry>> LoadCCSwitchMCP(const base::Context& ctx);
// One candidate per server of LoadCCSwitchMCP, in its order.
base::Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates(const base::Context& ctx);
// LoadCCSwitchMCP, then the import of all its servers.
base::Result<MCPImportCounts> ImportCCSwitchMCP(const base::Context& ctx);
// Imports the given servers into the user configuration file (source "user_config"): a new name
// is appended, a known one replaced whole. found is the number of entries; a name listed twice
// counts once as added and once as updated. The file is loaded and saved also for an empty list.
base::Result<MCPImportCounts> ImportCCSwitchMCPEntries(const base::Context& ctx,
                                                       const std::vector<PluginEntry>& entries);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

// The data folder, or the home folder's failure.
base::Result<std::string> ccSwitchDataDir();
base::Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(const base::Context& ctx,
                                                         const std::string& db_path);
// Whether the database has table mcp_servers, and whether it has the column "enabled_kestovan".
struct ccSwitchDBShape {
  bool has_table = false;
  bool has_kestovan_column = false;
};
base::Result<ccSwitchDBShape> ccSwitchDBInspect(const base::Context& ctx,
                                                const std::string& sqlite3,
                                                const std::string& db_path);
// One row of the query's JSON output.
struct CCSwitchMCPRow {
  std::string id;
  std::string name;
  std::string server_config;
};
base::Result<std::vector<CCSwitchMCPRow>> decodeCCSwitchRows(std::string_view output);
base::Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(
    const std::vector<CCSwitchMCPRow>& rows);
// A legacy JSON file's switched-on servers; a read error is returned unchanged.
base::Result<std::vector<PluginEntry>> loadCCSwitchLegacyConfig(const std::string& path);
MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry);
base::Result<MCPImportCounts> importMCPEntries(const base::Context& ctx,
                                               std::vector<PluginEntry> entries);

}  // namespace kestovan::config
