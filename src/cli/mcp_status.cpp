// "/mcp list": the MCP status report.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "cli/cards.h"
#include "cli/chat_views.h"
#include "cli/theme.h"

namespace kestovan::cli {

// The plain status list: one row per connected server with its counts, one per start failure.
// (The MCP manager draws the full panel.)
std::string renderMCPStatus(int width, const std::vector<mcp::ServerStatus>& servers,
                            const std::vector<mcp::Prompt>& prompts,
                            const std::vector<mcp::Resource>& resources,
                            const std::vector<mcp::Failure>& failures) {
  std::string out = accent("MCP servers");
  for (const mcp::ServerStatus& s : servers) {
    out += "\n" + clampPlain(fmt::format("  · {}  {} · {} tools · {} prompts · {} resources",
                                         s.Name, s.Transport, s.Tools, s.Prompts, s.Resources),
                             width);
  }
  for (const mcp::Failure& f : failures) {
    const std::string stage = f.Stage.empty() ? std::string() : f.Stage + ": ";
    out += "\n" + clampPlain(fmt::format("  ✗ {}  {}{}", f.Name, stage, f.Error), width);
  }
  if (!prompts.empty() || !resources.empty()) {
    out += "\n" +
           dim(fmt::format("  {} prompts · {} resources in all", prompts.size(), resources.size()));
  }
  return out;
}

}  // namespace kestovan::cli
