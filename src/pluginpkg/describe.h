// Plain texts about the installed plugin packages: the list and the detail view the chat's
// "/plugins" command and the controller's management commands show as they are, and the names
// the chat completes. Callers prefix an error's text with "plugins: " themselves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::pluginpkg {

// The names of all recorded packages, enabled or not, in ascending byte order.
base::Result<std::vector<std::string>> InstalledNames(std::string_view state_dir);

// The entry with exactly that name; std::nullopt when none is recorded.
base::Result<std::optional<InstalledPlugin>> FindInstalled(std::string_view state_dir,
                                                           std::string_view name);

// "plugins (N):", one line per package with its state, capability summary and description, and
// a closing hint; the two-line "none installed" text when nothing is recorded. Every package
// folder is parsed (disabled ones included); one that does not parse shows "invalid: <error>".
base::Result<std::string> InstalledListText(std::string_view state_dir);

// The detail view of one package: state, version, kind, folder, source (credentials hidden),
// counts, usage, inventory and the parser's warnings. An unknown name gives the text
// "plugin %q is not installed"; a package folder that does not parse is an error.
base::Result<std::string> InstalledShowText(std::string_view state_dir, std::string_view name);

// Internals, exposed for the tests.

// "3 skills / 1 commands / 2 hooks / 1 MCP" (only counts above 0), "no exported capabilities",
// or "invalid: <error>" when the entry's folder does not parse.
std::string pluginCapabilityText(std::string_view state_dir, const InstalledPlugin& entry);
// Appends the "commands:", "skills:", "hooks:" and "mcpServers:" groups (each line ending in a
// line feed), or the line saying there is no detailed inventory. Agents are not listed.
void appendInventoryText(std::string& out, std::string_view plugin, const Inventory& inventory);
// The words of text joined by single spaces.
std::string oneLine(std::string_view text);
// A source as shown: the user information of an address and the values of credential-looking
// query parameters replaced by "[redacted]", and well-known token forms masked.
std::string displaySource(std::string_view source);

}  // namespace kestovan::pluginpkg
