// Capability diagnostics: one report of everything that extends the agent in a workspace
// (instruction documents, skills, custom commands, hooks, plugin packages, MCP servers), each with
// its origin and state, and the findings (Issue) that say what is wrong and how to fix it.
//
// Collecting is read-only: the configuration is loaded without migrations, nothing is printed and
// nothing is started unless a live probe is asked for. Paths appear only in display form
// ("<workspace>/...", "~/...", "<external>/base") and error texts are sanitised (display.h).
//
//   capdiag::Report r = capdiag::Collect({.Root = root, .Live = live, .Timeout = timeout});
//   std::fputs((json ? capdiag::ToJsonText(r) : capdiag::RenderText(r)).c_str(), stdout);
//   return capdiag::HasErrorSeverity(r) ? 1 : 0;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace kestovan::mcp {
class Host;
}
namespace kestovan::config {
struct Config;
}

namespace kestovan::capdiag {

// Every list below is written as an array ([] when empty) unless marked "omitted when empty";
// strings, integers and flags marked so are left out when "", 0 or false.

struct Summary {
  int64_t Errors = 0;       // "errors"
  int64_t Warnings = 0;     // "warnings"
  int64_t Infos = 0;        // "infos"
  int64_t Instructions = 0;  // "instructions"
  int64_t Skills = 0;       // "skills" (winners)
  int64_t Commands = 0;     // "commands" (winners)
  int64_t Hooks = 0;        // "hooks" (entries)
  int64_t Plugins = 0;      // "plugins"
  int64_t MCPServers = 0;   // "mcp_servers"

  bool operator==(const Summary&) const = default;
};

struct InstructionDoc {
  std::string Path;       // "path"
  std::string Scope;      // "scope"
  std::string Directory;  // "directory", omitted when empty
  int64_t Depth = 0;      // "depth"
  int64_t Order = 0;      // "order", 1-based

  bool operator==(const InstructionDoc&) const = default;
};

struct InstructionsReport {
  std::vector<InstructionDoc> Docs;  // "docs"

  bool operator==(const InstructionsReport&) const = default;
};

struct RootInfo {
  std::string Path;    // "path"
  std::string Scope;   // "scope", omitted when empty
  std::string Status;  // "status"

  bool operator==(const RootInfo&) const = default;
};

struct AssetEntry {
  std::string Name;         // "name"
  std::string Description;  // "description", omitted when empty
  std::string Scope;        // "scope", omitted when empty
  std::string Path;         // "path"
  std::string Status;       // "status"
  std::string WinnerPath;   // "winner_path", omitted when empty
  std::string Error;        // "error", omitted when empty
  std::string RunAs;        // "run_as", omitted when empty

  bool operator==(const AssetEntry&) const = default;
};

struct AssetReport {
  std::vector<RootInfo> Roots;      // "roots"
  std::vector<AssetEntry> Entries;  // "entries"
  int64_t Winners = 0;              // "winners"
  int64_t Shadowed = 0;             // "shadowed"
  int64_t Disabled = 0;             // "disabled", omitted when 0
  int64_t ParseErrors = 0;          // "parse_errors", omitted when 0

  bool operator==(const AssetReport&) const = default;
};

struct HookSource {
  std::string Scope;       // "scope": "project", "plugin" or "global"
  std::string Path;        // "path"
  std::string Status;      // "status": "missing", "unreadable", "malformed", "empty", "ok"
  int64_t HookCount = 0;   // "hook_count"
  std::string ParseError;  // "parse_error", omitted when empty

  bool operator==(const HookSource&) const = default;
};

struct HookEntry {
  std::string Event;        // "event"
  std::string Match;        // "match", omitted when empty
  std::string Command;      // "command", omitted when empty
  std::string ContextFile;  // "context_file", omitted when empty
  std::string Description;  // "description", omitted when empty
  int64_t TimeoutMS = 0;    // "timeout_ms", omitted when 0
  std::string Scope;        // "scope"
  std::string Source;       // "source"
  bool Blocking = false;    // "blocking"

  bool operator==(const HookEntry&) const = default;
};

struct HookReport {
  bool TrustedProject = false;       // "trusted_project"
  bool ProjectDefinesHooks = false;  // "project_defines_hooks"
  std::vector<HookSource> Sources;   // "sources"
  std::vector<HookEntry> Entries;    // "entries"

  bool operator==(const HookReport&) const = default;
};

struct PluginPackageInfo {
  std::string Name;                   // "name"
  bool Enabled = false;               // "enabled"
  std::string Version;                // "version", omitted when empty
  std::string Root;                   // "root"
  std::string ManifestKind;           // "manifest_kind", omitted when empty
  int64_t Skills = 0;                 // "skills"
  int64_t Commands = 0;               // "commands"
  int64_t Hooks = 0;                  // "hooks"
  int64_t MCPServers = 0;             // "mcp_servers"
  std::vector<std::string> Warnings;  // "warnings", omitted when empty
  std::string Status;  // "status": "ok", "disabled", "missing_root", "invalid_manifest"

  bool operator==(const PluginPackageInfo&) const = default;
};

struct PluginPackageReport {
  std::string StatePath;                    // "state_path", omitted when empty
  std::vector<PluginPackageInfo> Packages;  // "packages"

  bool operator==(const PluginPackageReport&) const = default;
};

struct MCPToolInfo {
  std::string Name;              // "name"
  bool ReadOnlyHint = false;     // "read_only_hint", omitted when false
  bool DestructiveHint = false;  // "destructive_hint", omitted when false

  bool operator==(const MCPToolInfo&) const = default;
};

struct MCPServerInfo {
  std::string Name;                    // "name"
  std::string Source;                  // "source", omitted when empty
  std::string SourcePath;              // "source_path", omitted when empty
  bool Effective = false;              // "effective"
  std::string PackageOwner;            // "package_owner", omitted when empty
  std::string Transport;               // "transport"
  std::string StartIntent;             // "start_intent": "automatic" or "off"
  std::string Command;                 // "command", omitted when empty
  std::string URLHost;                 // "url_host", omitted when empty
  std::vector<std::string> EnvKeys;    // "env_keys", omitted when empty
  std::vector<std::string> HeaderKeys;  // "header_keys", omitted when empty
  std::string RuntimeStatus;           // "runtime_status", omitted when empty
  int64_t ToolCount = 0;               // "tool_count", omitted when 0
  std::vector<MCPToolInfo> Tools;      // "tools", omitted when empty
  std::string Error;                   // "error", omitted when empty
  std::string StartupStage;            // "startup_stage", omitted when empty
  int64_t StartupElapsedMS = 0;        // "startup_elapsed_ms", omitted when 0
  std::string Stderr;                  // "stderr", omitted when empty

  bool operator==(const MCPServerInfo&) const = default;
};

struct MCPReport {
  std::vector<MCPServerInfo> Servers;  // "servers"

  bool operator==(const MCPReport&) const = default;
};

struct Issue {
  std::string Severity;     // "severity": "error", "warning" or "info"
  std::string Code;         // "code"
  std::string Subsystem;    // "subsystem"
  std::string Name;         // "name", omitted when empty
  std::string Source;       // "source", omitted when empty
  std::string Message;      // "message"
  std::string Remediation;  // "remediation", omitted when empty
  std::string SettingsTab;  // "settings_tab", omitted when empty

  bool operator==(const Issue&) const = default;
};

struct Report {
  int64_t SchemaVersion = 1;          // "schema_version"
  std::string Root = "<workspace>";   // "root"
  bool Live = false;                  // "live"
  capdiag::Summary Summary;           // "summary"
  InstructionsReport Instructions;    // "instructions"
  AssetReport Skills;                 // "skills"
  AssetReport Commands;               // "commands"
  HookReport Hooks;                   // "hooks"
  PluginPackageReport Plugins;        // "plugins"
  MCPReport MCP;                      // "mcp"
  std::vector<Issue> Issues;          // "issues"

  bool operator==(const Report&) const = default;
};

struct CollectOptions {
  std::string Root;         // workspace root; blank: the working directory
  bool Live = false;        // run the live MCP probe
  base::Duration Timeout{0};  // per-server probe timeout (Live only); 0: 5 s
  // A running host whose runtime state is merged into the MCP section (read only); Live wins.
  std::shared_ptr<mcp::Host> Host;
  std::string HomeDir;          // blank: the operating system's
  std::string KestovanHomeDir;  // blank: HomeDir/.kestovan when HomeDir is given, else the default
};

// The report; never fails, every problem is an Issue.
Report Collect(const CollectOptions& opts);
// Collect for a workspace whose session runtime may not be running: without a host and without a
// live probe the report also says (an "info" issue "mcp.runtime_unavailable") that it shows the
// static configuration only; the issues are sorted and the summary counted again.
Report CollectWithRuntimeUnavailable(const CollectOptions& opts);
// The issue CollectWithRuntimeUnavailable adds.
Issue runtimeUnavailableIssue();
// True when any issue's severity is exactly "error".
bool HasErrorSeverity(const Report& r);

// JSON form: keys in declaration order, omission rules above.
base::Json ToJson(const Report& r);
// Two-space indentation, "<", ">", "&" escaped, a final newline.
std::string ToJsonText(const Report& r);

// The plain-text report; ends with the last MCP line (no empty line after it).
std::string RenderText(const Report& r);
// The four lines printed before a live probe, joined by "\n" without a final one.
std::string LiveWarningMessage();

// ---- Steps (exposed for the probe and for tests) ---------------------------------------------

// Maps a path to its display form against the absolute root and the resolved home.
using DisplayFunc = std::function<std::string(std::string_view)>;

// Stable sort: severity "error" < "warning" < "info" (other values rank as "error"), then
// code, name and source in byte order.
void sortIssues(std::vector<Issue>& issues);
Summary buildSummary(const Report& r);

// The live probe: starts every automatic server of cfg in a private host bounded by timeout
// (0 or less: 5 s; clamped to 1 s..60 s) and records what happened in servers. Returns its
// issues.
std::vector<Issue> probeLiveMCP(std::vector<MCPServerInfo>& servers, const config::Config* cfg,
                                std::string_view root, std::string_view home,
                                base::Duration timeout);
// Reads a running host's state into servers (nothing is started or changed in the host).
void mergeRuntimeHost(std::vector<MCPServerInfo>& servers, mcp::Host* host,
                      std::string_view root, std::string_view home, std::vector<Issue>& issues);

}  // namespace kestovan::capdiag
