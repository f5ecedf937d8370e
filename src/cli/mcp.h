// The "mcp" command: MCP server declarations managed from a shell (add, get, list, remove, enable,
// disable, retry, update, import, and the registry's browse and install). New servers are proven
// by a readiness probe before they are saved into the user configuration.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/dispatch.h"
#include "config/config.h"
#include "mcp/install_result.h"
#include "mcp/server_spec.h"

namespace kestovan::cli {

// The words after "mcp"; 0 success, 1 failure, 2 usage error.
int mcpCommand(const ArgList& args);
int mcpCommandWith(const ArgList& args, std::FILE* out, std::FILE* err);

// Starts or connects the server once (45 s for the whole attempt), completes the handshake and
// lists its tools; the host is closed before it returns. The result and the error unchanged.
std::pair<mcp::MCPInstallResult, base::Error> probeMCPReadiness(const config::PluginEntry& entry);
// The probe add, update and install call for servers the user declares (replaceable; default
// probeMCPReadiness). "update" of a server the workspace declares probes it with probeMCPSpec
// instead, on purpose: that probe runs under the launch grant the user approved, which a
// replacement could not honour.
std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>&
mcpReadinessProbe();

// Saves a new global server (source "user_config", auto_start true when unset).
base::Error persistCLIInstalledMCP(const std::string& root, config::PluginEntry entry);

// The working directory, "." when it cannot be read or is blank.
std::string mcpCLIWorkspaceRoot();

// ---- Subcommands (the words after the subcommand's own word) ----

int mcpAddCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpGetCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpList(std::FILE* out, std::FILE* err);
int mcpRemoveCLI(const ArgList& args, std::FILE* out, std::FILE* err);
// "enable" (on) or "disable" (off).
int mcpEnableCLI(const ArgList& args, bool on, std::FILE* out, std::FILE* err);
int mcpRetryCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpUpdateCLI(const ArgList& args, std::FILE* out, std::FILE* err);
int mcpImportCLI(std::FILE* out, std::FILE* err);

// The "get" listing of one declaration.
void printMCPEntry(std::FILE* out, const config::PluginEntry& entry);

// The question before a workspace-declared server is launched for the first time, put on the
// terminal: true for "y" or "yes". None when standard input or standard error is no terminal
// (nobody to ask, or nobody who sees the question). Replaceable for the tests.
using mcpLaunchConfirmFunc = std::function<std::optional<bool>(std::string_view question)>;
mcpLaunchConfirmFunc& mcpLaunchConfirm();
// The default confirmation over the given input descriptor and output stream: none unless both
// are terminals; else the question written to out and one line read from in (false when none
// can be read).
std::optional<bool> mcpAskLaunchOn(int in, std::FILE* out, std::string_view question);

// The launch settings the probe uses for a declaration of the given source (a blank source is
// "user_config"), with the workspace root as given.
mcp::Spec mcpProbeSpec(const config::PluginEntry& entry, std::string_view root);
// The probe over prepared settings: a fresh host, 45 s in all, closed on every way out.
std::pair<mcp::MCPInstallResult, base::Error> probeMCPSpec(const mcp::Spec& spec);

// The refusal of an added server whose name the effective configuration already declares (any
// source); none when the name is free.
base::Error mcpNameTakenError(const config::Config& cfg, std::string_view name);

// ---- Parsing "mcp add" (pure) ----

// One server declaration from the words after "add": name, type, command, arguments,
// environment, address and headers only.
base::Result<config::PluginEntry> parseMCPAdd(const std::vector<std::string>& words);
// Whether the trimmed word begins with "http://" or "https://" (exact case).
bool looksLikeRemoteMCPURL(std::string_view word);
// A server name from the first label of the address's host; "remote-mcp" when there is none.
std::string defaultMCPNameFromURL(std::string_view url);
// A server name from the launched program's operand; "mcp-server" when there is none.
std::string defaultMCPNameFromArgv(std::string_view command, const std::vector<std::string>& args);
// The same with the path rules of Windows (the backslash also separates) or of this system.
std::string defaultMCPNameFromArgvFor(std::string_view command,
                                      const std::vector<std::string>& args, bool windows);
// The first operand of a package runner's arguments (options and their values skipped), trimmed;
// empty when there is none.
std::string firstMCPCommandOperand(const std::vector<std::string>& args);
// Lower case letters a-z, digits and single inner hyphens; possibly empty.
std::string sanitizeMCPName(std::string_view text);

}  // namespace kestovan::cli
