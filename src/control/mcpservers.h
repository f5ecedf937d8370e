// MCP server management through the controller: adding a global server, connecting, registering
// lazily, importing, disconnecting, hiding and removing servers while a session runs. Every
// operation keeps three things in step: the configuration files (the user file, "kestovan.toml",
// ".mcp.json" and the activation store), the live host and tool registry (through the
// controller's mcpManager) and the capability runtime that "use_capability" consults.
//
// Launch trust. A server that the workspace declares itself ("kestovan.toml", ".mcp.json") needs
// the user's launch grant: its spec asks for launch approval and counts as authorised only while
// a stored grant matches its launch identity. Without one it never starts: lazy placeholders and
// the capability runtime report the launch-trust code's blocked text, and an explicit connect
// asks the approval manager, showing the exact command line or URL, and records a pinned launch
// grant only when the user allows it.
//
// Duplicated names. The configuration load keeps one declaration per name (a later file's takes
// the place of an earlier one; a project ".mcp.json" one replaces a user one, never a
// "kestovan.toml" one); every operation here works on that declaration, the one the
// configuration edits find too.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "config/config.h"
#include "control/approvals.h"
#include "mcp/server_spec.h"

namespace kestovan::control {

// The counts of ImportMCPEntries.
struct MCPImportCounts {
  int Imported = 0;  // every given declaration
  int Added = 0;
  int Updated = 0;
  int Connected = 0;
  int Failed = 0;
  int Skipped = 0;

  bool operator==(const MCPImportCounts&) const = default;
};

// The per-tool limits of a declaration: every entry whose trimmed name is not blank and whose
// value is above 0, by trimmed name; none when no entry remains.
std::optional<std::map<std::string, base::Duration>> controllerMCPToolTimeouts(
    const std::map<std::string, int64_t>& seconds);

// What the user is shown before a project-declared server's first launch: its command line (the
// command and its arguments, each quoted when it is empty or holds blanks or quotes) or its URL.
std::string mcpLaunchTarget(const mcp::Spec& spec);

// Puts the launch of a server the workspace declares itself to the user: true allows it; false
// refuses it with the launch-trust code's blocked text; an error refuses it with that error.
using mcpLaunchApprover = std::function<base::Result<bool>(const mcpLaunchApproval& request)>;

// The launch grant of a server the workspace declares itself (the controller's connect and the
// "mcp update" command): the stored launcher lock applied and the stored grant checked; without
// a grant for the current launch identity, approve (when set) is asked, and an allowed launch
// records a grant that pins the package launcher first, so that what runs is what was shown.
// The authorised settings, or why nothing may run.
base::Result<mcp::Spec> authorizeProjectMCPLaunch(const mcp::Spec& spec,
                                                  const mcpLaunchApprover& approve);

// The reason of a launch approval: the catalogue's text for a first or a changed launch, with
// the server's name and source as given.
std::string mcpLaunchApprovalReason(const mcpLaunchApproval& request);

// The declaration of name that the load kept (exact name), or null.
const config::PluginEntry* effectiveMCPDeclaration(const config::Config& cfg,
                                                   std::string_view name);

}  // namespace kestovan::control
