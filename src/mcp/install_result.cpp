#include "mcp/install_result.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "mcp/host.h"
#include "mcp/schema_cache.h"
#include "mcp/tools.h"
#include "secrets/redact.h"

namespace kestovan::mcp {

base::Json installResultJSON(const MCPInstallResult& r) {
  return {{"name", r.Name},
          {"state", r.State},
          {"toolCount", r.ToolCount},
          {"action", r.Action},
          {"message", r.Message}};
}

MCPInstallResult ReadyInstallResult(std::string_view name, int64_t tool_count) {
  std::string trimmed = base::Trimmed(name);
  std::string message =
      fmt::format("{} is available with {} tools", base::Quote(trimmed), tool_count);
  return {std::move(trimmed), "ready", tool_count, "none", std::move(message)};
}

MCPInstallResult InstallResultForError(std::string_view name, const base::Error& err) {
  if (!err) return ReadyInstallResult(name, 0);
  MCPInstallResult r{base::Trimmed(name), "issue", 0, "retry",
                     secrets::RedactCredentials(err.Message())};
  if (requiresLaunchApproval(err)) {
    r.State = "action_required";
    r.Action = "authorize";
    return r;
  }
  const std::string lower = base::ToLowerASCII(err.Message());
  if (lower.find("auth") != std::string::npos || lower.find("forbidden") != std::string::npos) {
    r.State = "action_required";
    r.Action = "authenticate";
  }
  return r;
}

std::pair<MCPInstallResult, base::Error> Host::InstallAndConnectWithLifecycle(
    const base::Context& life, const base::Context& call, Spec spec) {
  const std::string name = base::Trimmed(spec.Name);
  if (name.empty()) {
    return {MCPInstallResult{"", "issue", 0, "retry", "MCP server name is required"},
            base::NewError("mcp install: name is required")};
  }
  if (spec.ProcessMode.empty()) spec.ProcessMode = std::string(kProcessModeHost);
  if (!spec.RequireLaunchApproval) spec.Authorized = true;
  auto tools = EnsureConnectedWithLifecycle(life, call, 0, spec);
  if (!tools) return {InstallResultForError(name, tools.error()), tools.error()};

  const auto count = static_cast<int64_t>(tools->size());
  if (options_.SkipPersistence) return {ReadyInstallResult(name, count), base::Error()};
  std::vector<ListedTool> listed;
  for (const auto& t : *tools) {
    if (const auto* remote = dynamic_cast<const remoteTool*>(t.get())) {
      listed.push_back(remote->listed());
    }
  }
  CachedSchema schema;
  schema.CacheKey = SchemaCacheKey(spec);
  schema.Capabilities["tools"] = !tools->empty();
  schema.Tools = cacheableToolsOf(listed);
  // A failed write is logged there and leaves the result alone.
  (void)SaveCachedSchema(spec.Name, std::move(schema));
  return {ReadyInstallResult(name, count), base::Error()};
}

std::pair<MCPInstallResult, base::Error> Host::InstallAndConnect(const base::Context& ctx,
                                                                 const Spec& spec) {
  return InstallAndConnectWithLifecycle(ctx, ctx, spec);
}

}  // namespace kestovan::mcp
