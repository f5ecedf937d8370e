#include "cli/mcp.h"

#include <cstdio>

#include "cli/mcp_registry.h"

namespace kestovan::cli {

int mcpCommandWith(const ArgList&, std::FILE*, std::FILE* err) {
  std::fputs("mcp: not built yet\n", err);
  return 1;
}

int mcpCommand(const ArgList& args) { return mcpCommandWith(args, stdout, stderr); }

std::pair<mcp::MCPInstallResult, base::Error> probeMCPReadiness(const config::PluginEntry&) {
  return {{}, base::NewError("not built yet")};
}

std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>&
mcpReadinessProbe() {
  static std::function<std::pair<mcp::MCPInstallResult, base::Error>(const config::PluginEntry&)>
      probe = probeMCPReadiness;
  return probe;
}

base::Error persistCLIInstalledMCP(const std::string&, config::PluginEntry) {
  return base::NewError("not built yet");
}

std::string mcpCLIWorkspaceRoot() { return "."; }

}  // namespace kestovan::cli
