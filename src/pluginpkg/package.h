// Plugin packages: folders that bundle skills, custom slash commands, agents, hooks and MCP server
// declarations. A package folder is read into one `Package` by ParseDir, from the native manifest
// ("kestovan-plugin.json"), a Codex manifest (".codex-plugin/plugin.json") or a Claude manifest
// (".claude-plugin/plugin.json"); Claude-format hook files, ".mcp.json" and agent files found at
// the root are mapped onto the same manifest, with a compatibility report of what could not be
// kept. Packages are plain values: nothing here caches or keeps one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::pluginpkg {

inline constexpr std::string_view ManifestKindNative = "kestovan";
inline constexpr std::string_view ManifestKindCodex = "codex";
inline constexpr std::string_view ManifestKindClaude = "claude";

// One hook of a package, in the manifest's JSON form.
struct Hook {
  std::string Match;
  std::string Command;
  std::vector<std::string> Args;
  bool ArgsSet = false;  // the JSON object had an "args" key (any letter case), even null or []
  std::string ContextFile;
  bool ShellCommand = false;
  std::string Shell;
  bool Async = false;
  std::string PayloadFormat;
  std::string Description;
  int64_t Timeout = 0;
  std::string Cwd;
  std::map<std::string, std::string> Env;

  bool operator==(const Hook&) const = default;
};

// Reads one hook object (record keys exact, then without letter case; unknown keys ignored; a
// value of the wrong type fails).
base::Result<Hook> DecodeHook(const base::Json& v);
base::Result<Hook> UnmarshalHook(std::string_view json);
// Writes one hook: keys in field order, empty values left out; with ArgsSet all keys sorted and
// "args" always present.
std::string MarshalHook(const Hook& h);

// One MCP server declared by a package.
struct MCPServer {
  std::string Type;
  std::string Command;
  std::vector<std::string> Args;
  std::map<std::string, std::string> Env;
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::optional<bool> AutoStart;  // absent means yes
  std::string Tier;
  std::string DisplayName;
  std::string Description;
  bool Imported = false;

  bool operator==(const MCPServer&) const = default;
};

// The normalised manifest, the same record for all three formats.
struct Manifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Homepage;
  std::string Repository;
  std::vector<std::string> Skills;                 // relative to the package root, "/" separators
  std::vector<std::string> Agents;                 // likewise (Claude-format packages only)
  std::vector<std::string> Commands;               // likewise
  std::map<std::string, std::vector<Hook>> Hooks;  // by event name
  std::map<std::string, MCPServer> MCPServers;     // by server name

  bool operator==(const Manifest&) const = default;
};

// One part of a foreign package that could not be mapped faithfully.
struct CompatibilityIssue {
  std::string Capability;  // "hooks" or "mcp"
  std::string Path;        // the file relative to the package root, "/" separators; may be ""
  std::string Reason;

  bool operator==(const CompatibilityIssue&) const = default;
};

// How much of a package maps: "full", "partial" or "none"; the capabilities offered after mapping
// ("skills", "commands", "agents", "hooks", "mcp", in that order) and the skipped parts.
struct Compatibility {
  std::string Status;
  std::vector<std::string> Mapped;
  std::vector<CompatibilityIssue> Skipped;

  bool operator==(const Compatibility&) const = default;
};
// {"status":..., "mapped":[...], "skipped":[{"capability","path","reason"}]} with empty lists and
// an empty path left out.
base::Json CompatibilityJson(const Compatibility& c);

// Inventory records: what a package offers.
struct SkillRef {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Invocation;  // "/" + Name
  std::string RunAs;       // "inline" or "subagent"

  bool operator==(const SkillRef&) const = default;
};

struct AgentRef {
  std::string Name;
  std::string Description;
  std::string Path;
  std::string Invocation;  // "/" + Name
  std::string Model;
  std::vector<std::string> AllowedTools;

  bool operator==(const AgentRef&) const = default;
};

struct CommandRef {
  std::string Name;
  std::string Description;
  std::string ArgHint;
  std::string Path;
  std::string Invocation;  // "/" + Name

  bool operator==(const CommandRef&) const = default;
};

struct HookRef {
  std::string Event;
  std::string Match;
  std::string Command;
  std::string ContextFile;
  std::string Description;

  bool operator==(const HookRef&) const = default;
};

struct MCPServerRef {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string Transport;
  std::string Command;
  std::string URL;
  bool AutoStart = true;

  bool operator==(const MCPServerRef&) const = default;
};

struct Inventory {
  std::vector<SkillRef> Skills;
  std::vector<AgentRef> Agents;
  std::vector<CommandRef> Commands;
  std::vector<HookRef> Hooks;
  std::vector<MCPServerRef> MCPServers;

  bool operator==(const Inventory&) const = default;
};

struct CapabilityCountsResult {
  int skills = 0;
  int commands = 0;
  int hooks = 0;
  int mcp_servers = 0;

  bool operator==(const CapabilityCountsResult&) const = default;
};

// One parsed package.
struct Package {
  std::string Root;          // the folder as given to ParseDir, lexically cleaned
  std::string ManifestKind;  // ManifestKindNative, ManifestKindCodex or ManifestKindClaude
  Manifest manifest;
  Compatibility compatibility;

  // The manifest's folders joined to Root, sorted.
  std::vector<std::string> SkillRoots() const;
  std::vector<std::string> AgentRoots() const;
  std::vector<std::string> CommandRoots() const;
  // Skills, commands, hooks (all events, built-in start hooks included) and MCP servers. Walks
  // the skill paths and loads the command folders on every call.
  CapabilityCountsResult CapabilityCounts() const;
  int AgentCount() const;
  pluginpkg::Inventory Inventory() const;
  // The agent files of AgentRoots, sorted by name (earlier folder first among equal names).
  std::vector<AgentRef> agentRefs() const;

  bool operator==(const Package&) const = default;
};

struct ParseResult {
  Package package;
  std::vector<std::string> warnings;  // parts of a Claude-format package that cannot be used
};
// Reads a package folder. Fails only with "no kestovan-plugin.json, .codex-plugin/plugin.json, or
// .claude-plugin/plugin.json found" when no manifest reads, decodes and validates.
base::Result<ParseResult> ParseDir(std::string_view dir);

// The package-name rule (also for MCP server, skill and agent names): trimmed, an ASCII letter or
// digit, then at most 63 letters, digits, ".", "_" or "-".
bool IsValidName(std::string_view name);

// A copy without blank keys; empty for an empty map.
std::map<std::string, std::string> cloneHookEnv(const std::map<std::string, std::string>& env);

// ---------------------------------------------------------------------------------------------
// Claude-format compatibility, used by ParseDir and exposed for the tests.

struct CompatibilityResult {
  std::vector<std::string> warnings;  // trimmed, unique, sorted
  std::vector<CompatibilityIssue> issues;
};
// Maps ".claude/settings.json", then "hooks/hooks.json", then ".mcp.json" of root into m.
CompatibilityResult appendClaudeCompatibility(std::string_view root, Manifest& m);
Compatibility compatibilityFor(const std::vector<CompatibilityIssue>& issues, const Package& p);
// The agent files directly inside one folder, in name order.
std::vector<AgentRef> loadAgentRefs(std::string_view dir);
// The internal name of a ".mcp.json" server: a valid name as it is, else a slug of at most 55
// bytes, "_" and eight hex digits of FNV-1a over the name and the identity JSON.
std::string claudeMCPServerID(std::string_view name, std::string_view transport,
                              std::string_view command, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env, std::string_view url,
                              const std::map<std::string, std::string>& headers);

}  // namespace kestovan::pluginpkg
