// The "plugin" command: installs and removes plugin packages through the install-source
// tool, lists the installed ones, shows one package's capabilities, checks that it can run here
// and switches it on or off. Exit codes: 0 success, 1 failure, 2 usage error.
//
// The installed packages are those of "plugin-packages.json" in the program's home folder. This
// command changes only their enabled flag itself; installing and removing are the tool's.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "cli/dispatch.h"
#include "hook/inspect.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::cli {

// The words after "plugin".
int pluginCommand(const ArgList& args);
int pluginCommandWith(const ArgList& args, std::FILE* out, std::FILE* err);

// The usage text, without a final line feed.
std::string_view pluginUsageText();

// ---- install and remove (their own small parsers: exact options, anywhere, never combined) ----

struct pluginInstallArgs {
  std::string source;
  bool yes = false;
  bool dryRun = false;
  bool link = false;
  bool replace = false;
  std::string name;  // as typed; the last "--name" wins
};
// Errors: "--name requires a value", "unknown plugin install flag %q", "plugin install requires
// exactly one source".
base::Result<pluginInstallArgs> parsePluginInstallArgs(const ArgList& args);

struct pluginRemoveArgs {
  std::string name;
  bool yes = false;
};
// Errors: "unknown plugin remove flag %q", "plugin remove requires a plugin name".
base::Result<pluginRemoveArgs> parsePluginRemoveArgs(const ArgList& args);

// The tool's request for an install: "apply" (false with --dry-run), "kind" "plugin", "mode"
// ("link" or "copy"), "name" (trimmed, only when not blank), "replace", "source"; keys sorted.
base::Json pluginInstallRequest(const pluginInstallArgs& a);

// Runs one install-source request (its JSON text, keys sorted) and answers the result text.
using pluginToolExecutor = std::function<base::Result<std::string>(const std::string& request)>;
// The install-source tool of the working folder, the user's home and the program's home, a fresh
// one per request, under the policy that an apply carries an earlier plan's "planId" and is
// approved; the approver says yes, as every caller holds the user's "--yes".
base::Result<std::string> pluginExecuteInstallSource(const std::string& request);

// Refuses without "--yes" or "--dry-run" before anything is touched. A dry run prints the
// plan; "--yes" plans, then applies that plan (its "planId", approved by the "--yes"), and prints
// the apply's result. A plan whose "ok" is not true, or that does not decode or names no
// "planId", is printed and ends the install (exit 1).
int pluginInstallCommand(const ArgList& args, std::FILE* out, std::FILE* err);
// The same over a given executor.
int pluginInstallCommandWith(const ArgList& args, std::FILE* out, std::FILE* err,
                             const pluginToolExecutor& execute);
// Refuses without "--yes"; then the tool's uninstall of the name in the global scope.
int pluginRemoveCommand(const ArgList& args, std::FILE* out, std::FILE* err);

// Runs one request through pluginExecuteInstallSource (or the given executor). Prints the result
// on out; exit 0 when its "ok" is true, 1 otherwise, also for an execution error or a result
// that does not decode (not a JSON object, an "ok" that is not a boolean; both on err).
int runInstallSourceJSON(const base::Json& request, std::FILE* out, std::FILE* err);
int runInstallSourceJSONWith(const base::Json& request, std::FILE* out, std::FILE* err,
                             const pluginToolExecutor& execute);

// ---- the installed packages ----

// The entry with exactly that name in the program's home folder; std::nullopt when none.
base::Result<std::optional<pluginpkg::InstalledPlugin>> findInstalledPlugin(std::string_view name);

int pluginListCommand(std::FILE* out, std::FILE* err);
int pluginShowCommand(const ArgList& args, std::FILE* out, std::FILE* err);
// Skills (with the usage lines), commands, hooks and MCP servers of the inventory, each section
// only when it has entries; slash names are "/<plugin>:<name>".
void printPluginInventory(std::FILE* out, std::string_view plugin,
                          const pluginpkg::Inventory& inventory);
// Checks the package's skill and command folders, prints its parse warnings, then checks that
// its hooks can start here (the host's checker, or the given one): each hook that cannot is an
// "unavailable <event> hook: <error>" line on err, then the remediation line (exit 1).
int pluginDoctorCommand(const ArgList& args, std::FILE* out, std::FILE* err);
int pluginDoctorCommandWith(const ArgList& args, std::FILE* out, std::FILE* err,
                            const hook::RuntimeChecker& checker);
int pluginSetEnabledCommand(const ArgList& args, bool enabled, std::FILE* out, std::FILE* err);

}  // namespace kestovan::cli
