// The description of one MCP server: how it is launched or reached, its limits and its identity.
// A plain value, copied freely.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "sandbox/shell.h"

namespace kestovan::config {
struct PluginEntry;
}
namespace kestovan::mcplaunch {
class Manager;
}

namespace kestovan::mcp {

// How a stdio server process runs: "confined" or "host".
using MCPProcessMode = std::string;
inline constexpr std::string_view kProcessModeConfined = "confined";
inline constexpr std::string_view kProcessModeHost = "host";

// Limits used when neither the server nor the host sets one.
inline constexpr base::Duration kDefaultStartupTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kDefaultCallTimeout = std::chrono::seconds(300);

struct Spec {
  std::string Name;     // the configured server name
  std::string Package;  // the plugin package that declared it, or empty
  std::string Type;     // transport kind as configured ("", "stdio", "http", "sse", ...)
  std::string Command;  // program of a stdio server
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;  // added to a stdio server's environment
  std::string URL;                         // endpoint of an HTTP or SSE server
  std::map<std::string, std::string> Headers;
  base::Duration DefaultStartupTimeout{0};  // host-wide start-up limit
  base::Duration StartupTimeout{0};         // this server's start-up limit; 0: unset
  base::Duration DefaultCallTimeout{0};     // host-wide per-request limit
  base::Duration CallTimeout{0};            // this server's per-request limit; 0: unset
  // Per-tool limits, keyed by the tool name as the server reports it.
  std::map<std::string, base::Duration> ToolTimeouts;
  std::string Dir;            // working folder of a stdio server
  std::string WorkspaceRoot;  // the session's workspace folder
  // Receives a copy of a stdio server's error output, chunk by chunk; optional.
  std::function<void(std::string_view)> Stderr;
  // The workspace's launch grants and launcher locks; optional.
  std::shared_ptr<mcplaunch::Manager> LaunchManager;
  // "user_config", "project_config", "project_mcp_json", "legacy_user_config" or
  // "plugin_package".
  std::string ConfigSource;
  bool Authorized = false;
  bool RequireLaunchApproval = false;
  std::vector<std::string> LaunchArgs;
  std::vector<std::string> LauncherIdentityArgs;
  std::string LauncherLocator;
  std::string LauncherResolvedVersion;
  std::string LauncherDigest;
  MCPProcessMode ProcessMode;
  sandbox::Spec Sandbox;  // used when the process mode is "confined"
  std::string StateDir;   // the server's private state folder
  std::string StripRawPrefix;
  bool LowPriority = false;

  // "confined" exactly when ProcessMode is "confined" (no trimming, no case folding), else "host".
  MCPProcessMode ResolvedProcessMode() const;
  // StartupTimeout, else DefaultStartupTimeout, else 30 s (0 or less counts as unset).
  base::Duration ResolvedStartupTimeout() const;
  bool ServerAuthorized() const { return Authorized; }
};

// The start-up limit of a Spec (the same rule as Spec::ResolvedStartupTimeout).
base::Duration startupTimeout(const Spec& spec);

// A Spec holding only what the declaration says of the server itself: name, type, command,
// arguments, environment, URL and headers, copied as they are (the caller expands references
// first). Launch trust, limits and isolation are the runtime builder's to add.
Spec SpecFromPluginEntry(const config::PluginEntry& entry);

}  // namespace kestovan::mcp
