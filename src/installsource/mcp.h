// MCP server install actions: the `install_mcp_server` actions built from the four kinds of MCP
// source (a remote endpoint address, a local executable, a package name for a package launcher,
// the server entries of a ".mcp.json" declaration file), the declaration file reader and its
// validation, the risk rating, and the two apply operations.
//
// The builders only compute and never fail: what is doubtful travels in the action's risk
// reasons. The apply operations are the only ones that change configuration files and live
// servers. An install first reads the configuration and connects the server live without the
// edit lock, then re-reads the file under the edit lock, refuses an entry that changed meanwhile,
// and writes the file last; a failure after a live change undoes it.
//
// Credentials: the public Env and Headers of an action show a credential's name with the value
// "[redacted]" (references such as "${API_TOKEN}" stay visible); the whole entry travels only in
// the action's internal field. A literal credential is never written into a project file: such
// an install is refused and asks for a "${NAME}" reference.
//
// The operations the tool object offers are free functions taking the tool first.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/config.h"
#include "installsource/records.h"

namespace kestovan::installsource {

// ---------------------------------------------------------------------------------------------
// Action builders.

// The `install_mcp_server` action for one server entry: scope, configuration path, transport,
// normalised command line and tier, the reviewer's copies of the entry's fields (credential
// values masked) and the risk. source is the text the action came from.
action mcpEntryAction(const installSourceTool& t, std::string_view source, const request& req,
                      config::PluginEntry entry);

// The risk level and the reasons (those given first, then the credential-header and eager-tier
// reasons): "high" for an eager tier or a header that carries credentials, else "medium".
std::pair<RiskLevel, std::vector<std::string>> mcpActionRisk(std::vector<std::string> reasons,
                                                             const config::PluginEntry& entry);

// A remote endpoint: transport from the request ("sse" when the address mentions "sse" and the
// request leaves it open, else "http"), the request's name or one from the address.
action remoteMCPAction(const installSourceTool& t, std::string_view endpoint, const request& req);
// A local executable: the request's name or the sanitised base name without its extension; the
// request's command or the path itself.
action localExecutableMCPAction(const installSourceTool& t, std::string_view path,
                                const request& req);
// The request's Source as a package name: "npx -y <package>" unless the request names a command.
action packageMCPAction(const installSourceTool& t, const request& req);

// ---------------------------------------------------------------------------------------------
// Declaration files.

// The server entries of a ".mcp.json" in name order, the warnings gathered, and the error that
// ended the read. Without an error there is at least one entry; with one there are none, and the
// warnings are those gathered before it.
struct mcpJSONFile {
  std::vector<config::PluginEntry> entries;
  std::vector<std::string> warnings;
  base::Error err;
};

// Reads the file as text (any encoding the project's text reader understands); a read error is
// returned alone.
mcpJSONFile readMCPJSON(const std::string& path);
mcpJSONFile parseMCPJSON(std::string_view content);

// Name, transport and the URL or command a transport needs; errManifestInvalid on the first
// failure.
base::Error validateMCPEntry(const config::PluginEntry& entry);

// ---------------------------------------------------------------------------------------------
// Credentials.

// Whether a table entry with a non-blank value carries a credential: a credential-like name
// (auth, token, secret, credential, API key, cookie, password, private or access key, or a name
// that ends in "_key" or "-key") or a value holding credential material (a bearer scheme, a
// well-known token form, user information in a URL).
bool isCredentialEntry(std::string_view name, std::string_view value);
// Whether a value holds only "${NAME}" references (with "${NAME:-default}"), optionally after one
// authorisation scheme word such as "Bearer".
bool isCredentialReference(std::string_view value);
// The table for display: credential values that are not references become "[redacted]".
StringMap maskCredentialValues(const StringMap& m);

// The refusal of an entry that would put a literal credential into a project file (the
// configuration path is not a user configuration file): errManifestInvalid asking for a
// "${NAME}" reference. No error for a user configuration file or an entry without literals.
base::Error projectCredentialRefusal(const config::PluginEntry& entry,
                                     std::string_view config_path);

// ---------------------------------------------------------------------------------------------
// Apply operations.

// Installs the action's server: refuses an existing entry unless the request replaces it,
// disconnects the old live server (replace), connects the new one, checks the entry, and writes
// it under the edit lock after re-reading the file. Sets the action's ToolCount and disconnect.
base::Error applyInstallMCP(const installSourceTool& t, const base::Context& ctx, action& a,
                            const request& req);
// Undoes the live changes of a failed install: the new connection's disconnect, then (when the
// old server was disconnected) the old server connected again; the reconnect's error.
base::Error rollbackMCPReplace(const installSourceTool& t, const base::Context& ctx, action& a,
                               bool disconnected, bool connected,
                               const config::PluginEntry& previous);
// Connects the previous entry again (nothing without a connector or a name); the connect error.
base::Error restoreMCP(const installSourceTool& t, const base::Context& ctx,
                       const config::PluginEntry& previous);
// Removes the entry named by the action from its configuration file under the edit lock, then
// disconnects the live server. A name that is not configured succeeds without any change.
base::Error applyRemoveMCP(const installSourceTool& t, const base::Context& ctx, const action& a,
                           const request& req);

}  // namespace kestovan::installsource
