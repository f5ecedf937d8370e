/*
 * Checks one plugin declaration and returns the first problem found, or an empty error when there
 * is none. Name, time-outs and transport are checked in that order, so the later messages can
 * count on a name that is not blank. The function reads its argument alone and changes nothing.
 */
#include "config/mcp/checks.h"

#include "base/format.h"

namespace kestovan::config {

base::Error validatePlugin(const PluginEntry& p) {
  if (base::TrimSpace(p.name).empty()) return base::NewError("plugin: name is required");
  const std::string name = base::Quote(p.name);
  if (p.startup_timeout_seconds < 0) {
    return base::NewError(fmt::format("plugin {}: startup_timeout_seconds must be >= 0", name));
  }
  if (p.call_timeout_seconds < 0) {
    return base::NewError(fmt::format("plugin {}: call_timeout_seconds must be >= 0", name));
  }
  for (const auto& [tool, seconds] : p.tool_timeout_seconds) {
    if (base::TrimSpace(tool).empty()) {
      return base::NewError(
          fmt::format("plugin {}: tool_timeout_seconds contains an empty tool name", name));
    }
    if (seconds < 0) {
      return base::NewError(
          fmt::format("plugin {}: tool_timeout_seconds[{}] must be >= 0", name, base::Quote(tool)));
    }
  }
  // An absent type counts as stdio, so a name and a command are enough to pass. Trimming and
  // lower-casing serve the comparison; p.type itself is left unchanged for the messages below.
  const std::string type = base::ToLowerASCII(base::TrimSpace(p.type));
  if (type.empty() || type == "stdio") {
    if (base::TrimSpace(p.command).empty()) {
      return base::NewError(fmt::format("plugin {}: command is required for a stdio server", name));
    }
    return {};
  }
  if (type == "http" || type == "sse" || type == "streamable-http") {
    if (base::TrimSpace(p.url).empty()) {
      return base::NewError(
          fmt::format("plugin {}: url is required for a {} server", name, p.type));
    }
    return {};
  }
  return base::NewError(
      fmt::format("plugin {}: unknown type {} (want stdio|http|sse)", name, base::Quote(p.type)));
}

}  // namespace kestovan::config
