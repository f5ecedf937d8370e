// The built-in tool set of a workspace: one zero value of each built-in registered in the
// process-wide table at start-up, the configured instances a runtime gets for one workspace, and
// confined instances for runtimes without a workspace directory.
//
//   tool::builtin::RegisterBuiltins();                  // once, at start-up (idempotent)
//   Workspace ws{.WorkDir = root, .Paths = resolver, ...};
//   for (auto& t : ws.Tools(cfg.enabled)) registry->Add(t);
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "netclient/netclient.h"
#include "sandbox/shell.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/grep.h"
#include "tool/builtin/pathresolve.h"
#include "tool/tool.h"

namespace kestovan::tool::builtin {

// Registers the zero value of every built-in tool in the process-wide table. Runs once per
// process; later calls do nothing.
void RegisterBuiltins();

// What runtime assembly knows about one workspace. Passed by value; the resolver, the overlay and
// the terminal are shared with the controller.
struct Workspace {
  std::string WorkDir;                  // relative paths resolve against it
  std::vector<std::string> WriteRoots;  // empty with WorkDir set: WorkDir alone
  std::vector<std::string> ForbidReadRoots;
  sandbox::Spec Sandbox;
  base::Duration BashTimeout{0};  // zero or negative: no limit
  SearchSpec Search;
  netclient::ProxySpec Proxy;
  std::shared_ptr<PathResolver> Paths;
  SessionDataDuved Duved;
  ManagedConfigPaths Managed;
  std::shared_ptr<builtin::FileOverlay> FileOverlay;
  std::shared_ptr<builtin::TerminalRunner> TerminalRunner;

  // The registered built-ins sorted by name, each replaced by this workspace's configured
  // instance; with names, only the built-ins named there (exact names; unknown ones ignored).
  std::vector<ToolPtr> Tools(const std::vector<std::string>& names) const;
};

// Confined instances for a runtime without a workspace directory (relative paths resolve against
// the process's current directory).
// write_file, edit_file, multi_edit, move_file, notebook_edit, delete_range, delete_symbol.
std::vector<ToolPtr> ConfineWriters(const std::vector<std::string>& write_roots,
                                    const ManagedConfigPaths& managed,
                                    const SessionDataDuved& guard);
// read_file, ls, glob, code_index.
std::vector<ToolPtr> ConfineReaders(const std::vector<std::string>& forbid_read_roots);
// bash with the sandbox's shell (else the default shell) and the time limit, when one is given.
ToolPtr ConfineBash(const SessionDataDuved& guard, const sandbox::Spec& spec,
                    std::optional<base::Duration> timeout = std::nullopt);
// grep with a ripgrep path, a sandbox spec and forbidden read roots (kept as given).
ToolPtr ConfineSearch(std::string rg_path, const sandbox::Spec& spec,
                      std::vector<std::string> forbid_read_roots);
ToolPtr ConfineWebFetch(const netclient::ProxySpec& proxy);

// A copy of a bash tool whose enforced sandbox may write only the real forms of roots, and true;
// null and false for any other tool, a sandbox not enforced, or no usable root.
std::pair<ToolPtr, bool> RebindBashWriteRoots(const ToolPtr& t,
                                              const std::vector<std::string>& roots);

}  // namespace kestovan::tool::builtin
