// The plugins page of the desktop: one row per installed plugin package with what it offers
// (counts, details, compatibility, parse and hook warnings), and the requests the page's install,
// update and removal send to the "install_source" tool.
//
// Packages are untrusted input. Listing, planning, installing and the doctor only read manifests
// and copy files; none of them starts a hook, an MCP server or anything else of a package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::command {
struct Command;
}
namespace kestovan::hook {
struct RuntimeChecker;
}
namespace kestovan::pluginpkg {
struct Package;
}

namespace kestovan::desktop {

// Detail rows. "name" (and "event") are always written, the other keys only when not empty.
struct PluginSkillView {
  std::string Name;         // "name"
  std::string Description;  // "description"
  std::string Path;         // "path"
  std::string Invocation;   // "invocation": "/<plugin>:<skill>"
  std::string RunAs;        // "runAs"

  bool operator==(const PluginSkillView&) const = default;
};

struct PluginAgentView {
  std::string Name;                       // "name"
  std::string Description;                // "description"
  std::string Path;                       // "path"
  std::string Invocation;                 // "invocation": "/<plugin>:agent:<agent>"
  std::string Model;                      // "model"
  std::vector<std::string> AllowedTools;  // "allowedTools"

  bool operator==(const PluginAgentView&) const = default;
};

struct PluginCommandView {
  std::string Name;              // "name"
  std::string Description;       // "description"
  std::string ArgHint;           // "argHint"
  std::string Path;              // "path"
  std::string Invocation;        // "invocation": "/<plugin>:<command>"
  bool Shadowed = false;         // "shadowed": the session resolves the name to another command
  std::string ShadowedByPlugin;  // "shadowedByPlugin": that command's plugin ("" for a user one)

  bool operator==(const PluginCommandView&) const = default;
};

struct PluginHookView {
  std::string Event;        // "event"
  std::string Match;        // "match"
  std::string Command;      // "command"
  std::string ContextFile;  // "contextFile"
  std::string Description;  // "description"

  bool operator==(const PluginHookView&) const = default;
};

struct PluginMCPServerView {
  std::string Name;         // "name"
  std::string DisplayName;  // "displayName"
  std::string Description;  // "description"
  std::string Transport;    // "transport"
  std::string Command;      // "command"
  std::string URL;          // "url"
  bool AutoStart = false;   // "autoStart"

  bool operator==(const PluginMCPServerView&) const = default;
};

struct PluginCompatibilityIssueView {
  std::string Capability;  // "capability"
  std::string Path;        // "path", omitted when empty
  std::string Reason;      // "reason"

  bool operator==(const PluginCompatibilityIssueView&) const = default;
};

// One row of the plugins page. Keys in this order; "name", "root", "enabled" and the four counts
// up to "mcpServers" are always written, every other key only when not empty, zero or false.
struct PluginView {
  std::string Name;                                               // "name"
  std::string Version;                                            // "version"
  std::string Description;                                        // "description"
  std::string Source;                                             // "source"
  std::string Root;                                               // "root"
  std::string ManifestKind;                                       // "manifestKind"
  bool Enabled = false;                                           // "enabled"
  int Skills = 0;                                                 // "skills"
  int Commands = 0;                                               // "commands"
  int Hooks = 0;                                                  // "hooks"
  int MCPServers = 0;                                             // "mcpServers"
  int Agents = 0;                                                 // "agents"
  std::string Compatibility;                                      // "compatibility"
  std::vector<std::string> MappedCapabilities;                    // "mappedCapabilities"
  std::vector<PluginCompatibilityIssueView> SkippedCapabilities;  // "skippedCapabilities"
  std::vector<PluginSkillView> SkillDetails;                      // "skillDetails"
  std::vector<PluginAgentView> AgentDetails;                      // "agentDetails"
  std::vector<PluginCommandView> CommandDetails;                  // "commandDetails"
  std::vector<PluginHookView> HookDetails;                        // "hookDetails"
  std::vector<PluginMCPServerView> MCPServerDetails;              // "mcpServerDetails"
  std::vector<std::string> Warnings;                              // "warnings"
  std::string Error;                                              // "error"

  bool operator==(const PluginView&) const = default;
};

// The options of a plan and an install. PlanID is the "planId" of the plan the user saw; an
// install (other than a dry run) applies only that plan.
struct PluginInstallOptions {
  bool DryRun = false;   // "dryRun"
  bool Link = false;     // "link"
  bool Replace = false;  // "replace"
  std::string Name;      // "name"
  std::string PlanID;    // "planId"

  bool operator==(const PluginInstallOptions&) const = default;
};

base::Json ToJson(const PluginCompatibilityIssueView& v);
base::Json ToJson(const PluginSkillView& v);
base::Json ToJson(const PluginAgentView& v);
base::Json ToJson(const PluginCommandView& v);
base::Json ToJson(const PluginHookView& v);
base::Json ToJson(const PluginMCPServerView& v);
base::Json ToJson(const PluginView& v);
base::Json ToJson(const std::vector<PluginView>& rows);
// Every key omitted when empty.
base::Json ToJson(const PluginInstallOptions& o);
// Unknown keys are ignored and null or a missing key keeps the default; another JSON type is
// refused ("plugin install options: \"<key>\" must be a boolean|string").
base::Result<PluginInstallOptions> PluginInstallOptionsFromJson(const base::Json& j);

// Fills the counts, compatibility, warnings and detail rows of row from a parsed package; the
// invocations are made from row.Name, the name the state records.
void applyPluginPackageDetails(PluginView& row, const std::vector<std::string>& warnings,
                               const pluginpkg::Package& pkg);

// Marks the commands of an enabled row that the session resolves to some other command.
void decoratePluginCommandConflicts(PluginView& row,
                                    const std::vector<command::Command>& sessionCommands);

// The tool arguments of a plan (install false) or an install of source.
base::Json pluginInstallRequest(std::string_view source, const PluginInstallOptions& opts,
                                bool install);

// The doctor's warnings for the hooks of pkg that checker finds unable to run with bashPath.
std::vector<std::string> pluginRuntimeWarnings(const hook::RuntimeChecker& checker,
                                               std::string_view bashPath,
                                               const pluginpkg::Package& pkg);

// The failure a removal's tool answer reports, or none when "ok" is true: its "error", else the
// first failed action's error, else "plugin %q is not installed" when nothing matched.
base::Error pluginRemovalFailure(std::string_view name, std::string_view toolText);

}  // namespace kestovan::desktop
