// Runtime state of the MCP section: the live probe, which starts the automatic servers in a host of
// its own for a bounded time, and the merge of a running host's state, which only reads.
//
// The probe keeps launch trust: a server the workspace declares itself ("kestovan.toml",
// ".mcp.json") starts only under a stored launch grant for exactly its launch identity, the same
// decision the runtime's launch settings carry in their Authorized flag. A server without one is
// not handed to the host at all and is reported failed with the runtime's blocked text, so that a
// diagnostic run of a cloned repository never starts the repository's programs.
#include "capdiag/probe.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/wayout.h"
#include "boot/stage_mcp.h"
#include "capdiag/capdiag.h"
#include "capdiag/display.h"
#include "config/config.h"
#include "mcp/authorization.h"
#include "mcp/client.h"
#include "mcp/host.h"
#include "mcp/launcher_pin.h"
#include "mcp/server_spec.h"

namespace kestovan::capdiag {

namespace {

constexpr std::string_view kNoToolsRemediation = "Check server configuration and authentication";

Issue mcpIssue(std::string_view severity, std::string_view code, std::string_view name,
               std::string message, std::string_view remediation) {
  return Issue{.Severity = std::string(severity),
               .Code = std::string(code),
               .Subsystem = "mcp",
               .Name = std::string(name),
               .Source = "",
               .Message = std::move(message),
               .Remediation = std::string(remediation),
               .SettingsTab = "mcp"};
}

// Name to position in the list as it stands now; for a name listed twice the later one wins.
std::map<std::string, size_t, std::less<>> indexByName(const std::vector<MCPServerInfo>& servers) {
  std::map<std::string, size_t, std::less<>> index;
  for (size_t i = 0; i < servers.size(); ++i) index[servers[i].Name] = i;
  return index;
}

MCPServerInfo* known(std::vector<MCPServerInfo>& servers,
                     const std::map<std::string, size_t, std::less<>>& index,
                     std::string_view name) {
  auto it = index.find(name);
  return it == index.end() ? nullptr : &servers[it->second];
}

std::vector<MCPToolInfo> toolList(const mcp::ServerStatus& s) {
  std::vector<MCPToolInfo> out;
  out.reserve(s.ToolList.size());
  for (const mcp::ToolInfo& t : s.ToolList) {
    out.push_back(MCPToolInfo{
        .Name = t.Name, .ReadOnlyHint = t.ReadOnlyHint, .DestructiveHint = t.DestructiveHint});
  }
  return out;
}

// A server the host reports that the section does not list.
MCPServerInfo runtimeOnlyServer(const mcp::ServerStatus& s, std::string_view status) {
  MCPServerInfo info;
  info.Name = s.Name;
  info.Effective = false;
  info.Transport = s.Transport;
  info.StartIntent = "automatic";
  info.RuntimeStatus = std::string(status);
  info.ToolCount = s.Tools;
  info.Tools = toolList(s);
  return info;
}

void applyFailure(MCPServerInfo& info, const mcp::Failure& f, std::string error,
                  std::string_view root, std::string_view home) {
  info.RuntimeStatus = "failed";
  info.Error = std::move(error);
  info.StartupStage = f.Stage;
  info.StartupElapsedMS = std::chrono::duration_cast<std::chrono::milliseconds>(f.Elapsed).count();
  info.Stderr = sanitizeErrTextWithPaths(f.Stderr, root, home);
}

// Whether the runtime would refuse to start the server: it needs the user's launch approval and
// no stored grant covers its current launch identity.
bool blockedByLaunchTrust(const mcp::Spec& spec) {
  return spec.RequireLaunchApproval && !spec.ServerAuthorized();
}

// The runtime's text for a blocked server: the one its start gives (with the launcher lock in
// force, so a changed identity says so), else the plain "blocked until the user authorizes it".
std::string launchTrustBlockedText(const mcp::Spec& spec) {
  if (auto locked = mcp::applyStoredLauncherLock(spec)) {
    auto resolved = mcp::resolveProjectLaunchAuthorization(base::Background(), *locked);
    if (!resolved && mcp::requiresLaunchApproval(resolved.error())) {
      return resolved.error().Message();
    }
  }
  return base::MakeError<mcp::launchApprovalError>(spec.Name, false).Message();
}

}  // namespace

base::Duration clampProbeTimeout(base::Duration timeout) {
  if (timeout <= base::Duration::zero()) timeout = kDefaultProbeTimeout;
  return std::clamp(timeout, kMinProbeTimeout, kMaxProbeTimeout);
}

std::vector<Issue> probeLiveMCP(std::vector<MCPServerInfo>& servers, const config::Config* cfg,
                                std::string_view root, std::string_view home,
                                base::Duration timeout) {
  std::vector<Issue> issues;
  if (cfg == nullptr) return issues;
  timeout = clampProbeTimeout(timeout);
  const auto index = indexByName(servers);

  std::vector<config::PluginEntry> probe;
  for (const config::PluginEntry& p : cfg->plugins) {
    if (p.ShouldAutoStart()) {
      probe.push_back(p);
      continue;
    }
    for (MCPServerInfo& s : servers) {
      if (s.Name == p.name) s.RuntimeStatus = "skipped";
    }
  }
  if (probe.empty()) return issues;

  const std::vector<mcp::Spec> specs = boot::PluginSpecsForRootWithOptions(probe, root, {});
  std::set<std::string, std::less<>> answered;
  std::vector<mcp::Spec> startable;
  for (const mcp::Spec& spec : specs) {
    if (!blockedByLaunchTrust(spec)) {
      startable.push_back(spec);
      continue;
    }
    // Never started; reported like a start that failed at its authorisation.
    answered.insert(spec.Name);
    const std::string error = sanitizeErrTextWithPaths(launchTrustBlockedText(spec), root, home);
    if (MCPServerInfo* info = known(servers, index, spec.Name)) {
      info->RuntimeStatus = "failed";
      info->Error = error;
      info->StartupStage = "authorization";
    }
    issues.push_back(mcpIssue("error", "mcp.start_failed", spec.Name, "live probe failed: " + error,
                              "Fix command/URL/auth; re-run with --live after changes"));
  }
  if (startable.empty()) return issues;

  auto [ctx, cancel] =
      base::WithTimeout(base::Background(), timeout * static_cast<int64_t>(startable.size() + 1));
  base::WayOut out;
  out.Add([cancel = cancel] { cancel(); });
  auto started = mcp::Start(ctx, startable,
                            mcp::StartPolicy{.PerPluginTimeout = timeout,
                                             .Concurrency = 4,
                                             .AbortOnError = false,
                                             .SkipPersistence = true});
  // The error result is not used: without a host nothing was started.
  std::shared_ptr<mcp::Host> host = started ? started->host : nullptr;
  if (!host) return issues;
  out.Add([host] { host->Close(); });  // runs before the cancel

  for (const mcp::ServerStatus& s : host->Servers()) {
    answered.insert(s.Name);
    if (MCPServerInfo* info = known(servers, index, s.Name)) {
      info->RuntimeStatus = "probed";
      info->ToolCount = s.Tools;
      info->Tools = toolList(s);
    } else {
      servers.push_back(runtimeOnlyServer(s, "probed"));
    }
    if (s.HasTools && s.Tools == 0) {
      issues.push_back(mcpIssue("warning", "mcp.no_tools", s.Name,
                                "live probe: MCP server connected but exposes no tools",
                                kNoToolsRemediation));
    }
  }

  for (const mcp::Failure& f : host->Failures()) {
    const std::string error = sanitizeErrTextWithPaths(f.Error, root, home);
    if (MCPServerInfo* info = known(servers, index, f.Name)) {
      applyFailure(*info, f, error, root, home);
    }
    issues.push_back(mcpIssue("error", "mcp.start_failed", f.Name, "live probe failed: " + error,
                              "Fix command/URL/auth; re-run with --live after changes"));
  }

  for (const config::PluginEntry& p : probe) {
    if (answered.contains(p.name)) continue;
    MCPServerInfo* info = known(servers, index, p.name);
    if (info == nullptr || !info->RuntimeStatus.empty()) continue;
    info->RuntimeStatus = "failed";
    info->Error = "no connection result within timeout";
    issues.push_back(mcpIssue("error", "mcp.start_failed", p.name,
                              "live probe: no result within " + base::FormatDuration(timeout),
                              "Increase --timeout or fix a hanging MCP server"));
  }
  return issues;
}

void mergeRuntimeHost(std::vector<MCPServerInfo>& servers, mcp::Host* host, std::string_view root,
                      std::string_view home, std::vector<Issue>& issues) {
  if (host == nullptr) return;
  const auto index = indexByName(servers);

  for (const mcp::ServerStatus& s : host->Servers()) {
    MCPServerInfo* info = known(servers, index, s.Name);
    if (info == nullptr) {
      servers.push_back(runtimeOnlyServer(s, "connected"));
      continue;
    }
    info->RuntimeStatus = "connected";
    info->ToolCount = s.Tools;
    info->Tools = toolList(s);
    if (s.HasTools && s.Tools == 0) {
      issues.push_back(mcpIssue("warning", "mcp.no_tools", s.Name,
                                "MCP server connected but exposes no tools", kNoToolsRemediation));
    }
  }

  for (const mcp::Failure& f : host->Failures()) {
    const std::string error = sanitizeErrTextWithPaths(f.Error, root, home);
    if (MCPServerInfo* info = known(servers, index, f.Name)) {
      applyFailure(*info, f, error, root, home);
    }
    issues.push_back(mcpIssue(
        "error", "mcp.start_failed", f.Name, "MCP server failed in the current session: " + error,
        "Inspect server logs, command/URL, and authentication; retry from Settings \u2192 MCP"));
  }

  for (const std::string& name : host->ConnectingServers()) {
    MCPServerInfo* info = known(servers, index, name);
    if (info != nullptr && info->RuntimeStatus.empty()) info->RuntimeStatus = "deferred";
  }

  for (MCPServerInfo& s : servers) {
    if (s.RuntimeStatus.empty() && s.StartIntent == "off") s.RuntimeStatus = "disabled";
  }
}

}  // namespace kestovan::capdiag
