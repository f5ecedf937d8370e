// The steps of Collect, shared with the tests and the benchmark. Each step appends its own issues
// (unsorted) to the list it is given and returns its section.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capdiag/capdiag.h"
#include "config/config.h"
#include "hook/inspect.h"

namespace kestovan::capdiag {

// What Collect asks of the machine beyond reading files; tests replace parts.
struct CollectHost {
  // Whether a hook can start here (hook::CheckEntryRuntime; only Windows can fail it).
  std::function<base::Error(const hook::Entry& entry, const hook::RuntimeOptions& opts)>
      checkEntryRuntime;
};
// The host's checks.
CollectHost HostCollectHost();

// Collect with the given host checks.
Report collectWith(const CollectOptions& opts, const CollectHost& host);

// displayPath against the absolute root and the resolved home.
DisplayFunc displayFuncFor(std::string root, std::string home);

InstructionsReport collectInstructions(std::string_view root, std::string_view home,
                                       const DisplayFunc& display, std::vector<Issue>& issues);
AssetReport collectSkills(std::string_view root, std::string_view home,
                          std::string_view program_home, const config::Config* cfg,
                          const DisplayFunc& display, std::vector<Issue>& issues);
AssetReport collectCommands(std::string_view root, const DisplayFunc& display,
                            std::vector<Issue>& issues);
HookReport collectHooks(std::string_view root, std::string_view home, std::string_view program_home,
                        const config::Config* cfg, const DisplayFunc& display,
                        const CollectHost& host, std::vector<Issue>& issues);
// The root and home sanitise the packages' compatibility notes, which may name files by their
// absolute paths.
PluginPackageReport collectPlugins(std::string_view program_home, std::string_view root,
                                   std::string_view home, const DisplayFunc& display,
                                   std::vector<Issue>& issues);
MCPReport collectMCP(const config::Config* cfg, std::string_view root, std::string_view home,
                     const DisplayFunc& display, std::vector<Issue>& issues);

// The hook.shell_unavailable error of a hook that cannot start here.
Issue hookRuntimeIssue(const HookEntry& entry, const base::Error& err);
// The declared MCP type trimmed and lower-cased, with "" as "stdio" and the Streamable-HTTP
// spellings as "http".
std::string transportOf(std::string_view type);
// "stdio", "http" or "sse".
bool isValidTransport(std::string_view transport);
// The keys that are not blank (kept as written), in byte order.
std::vector<std::string> sortedKeys(const config::StringMap& values);
// "mcp_json" when the root's ".mcp.json" reads and names the server in double quotes, else "toml".
std::string guessMCPSource(std::string_view root, std::string_view name);
// Whether the trimmed command names a program: an absolute path that exists and is no folder, a
// program found on PATH, or a file (no folder) of that relative name in the working directory.
bool commandExists(std::string_view command);
// The executable search-path lookup.
std::optional<std::string> lookPath(std::string_view name);

}  // namespace kestovan::capdiag
