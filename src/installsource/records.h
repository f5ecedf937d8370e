// The records every part of the install tool shares: the tool object's construction fields and
// the callbacks its callers supply, the JSON contract of the tool (request, response, action,
// kindTally) with its key names and omission rules, the risk levels and the fixed patterns.
//
// Field names follow the JSON keys with a capital first letter (OK, PlanID, URL and MCP written
// out in capitals); lower-case fields are internal and never serialised.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "config/config.h"
#include "netclient/http.h"
#include "pluginpkg/package.h"

namespace re2 {
class RE2;
}

namespace kestovan::installsource {

using StringMap = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------------------------
// Risk levels.

// "low", "medium" or "high".
using RiskLevel = std::string;
inline constexpr std::string_view riskLow = "low";
inline constexpr std::string_view riskMedium = "medium";
inline constexpr std::string_view riskHigh = "high";

// ---------------------------------------------------------------------------------------------
// Callbacks the callers supply.

// What connecting one MCP server in the running session gave: the number of tools it now offers
// and a function that undoes the connection (may be empty).
struct MCPConnectResult {
  int64_t ToolCount = 0;
  std::function<void()> Disconnect;
};

// Connects one MCP server entry in the running session.
using MCPConnector =
    std::function<base::Result<MCPConnectResult>(const base::Context&, const config::PluginEntry&)>;
// Removes a running server of that name and drops its tools; true when one was running.
using OnDisconnectFunc = std::function<bool(std::string_view name)>;

struct action;
// Given copies of the planned actions: no error to approve, an error (whose text reaches the
// model) to refuse.
using ApprovalFunc =
    std::function<base::Error(const base::Context&, const std::vector<action>& actions)>;

// A plugin source prepared as a local folder: the folder, the commit it was pinned to (may be
// empty) and the function that removes what was prepared (may be empty).
struct preparedPlugin {
  std::string root;
  std::string commit;
  std::function<void()> cleanup;
};
// Prepares a plugin source (context, source text, mode text).
using PreparePluginFunc = std::function<base::Result<preparedPlugin>(
    const base::Context&, std::string_view source, std::string_view mode)>;

// ---------------------------------------------------------------------------------------------
// The JSON contract.

// The tool's decoded arguments. Keys are matched without regard to letter case, unknown keys are
// ignored and a value of the wrong JSON type fails the whole decode.
struct request {
  std::string Op;
  std::string Source;
  std::string Kind;
  bool Apply = false;
  std::string Scope;
  std::string Mode;
  std::string Name;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  StringMap Headers;
  std::string Tier;
  bool Replace = false;
  std::optional<bool> Strict;  // absent means true
  std::string PlanID;

  // True when the request named a valid scope (set by normalizeScope's caller).
  bool scopeExplicit = false;

  bool operator==(const request&) const = default;
};

// Actions per kind; every count is always written.
struct kindTally {
  int64_t Skill = 0;
  int64_t MCP = 0;
  int64_t Plugin = 0;

  bool operator==(const kindTally&) const = default;
};

// A parsed skill of the skill install actions.
struct skillCandidate;

// One planned or applied step. The first four keys are always written; the others are left out
// when empty, zero or false.
struct action {
  std::string Kind;
  std::string Action;
  std::string Status;
  installsource::RiskLevel RiskLevel;
  std::vector<std::string> RiskReasons;
  std::string Name;
  std::string Source;
  std::string Target;
  std::string ConfigPath;
  std::string Scope;
  std::string Mode;
  std::string Transport;
  std::string URL;
  std::string Command;
  std::vector<std::string> Args;
  StringMap Env;
  StringMap Headers;
  std::vector<std::string> Skills;
  int64_t SkillCount = 0;
  std::vector<std::string> Agents;
  int64_t AgentCount = 0;
  std::vector<std::string> Commands;
  int64_t CommandCount = 0;
  std::string Commit;
  std::string Layout;
  std::string InstallRoot;
  std::string CanonicalPath;
  bool Discoverable = false;
  bool Indexed = false;
  int64_t ToolCount = 0;
  std::string Compatibility;
  std::vector<std::string> MappedCapabilities;
  std::vector<pluginpkg::CompatibilityIssue> SkippedCapabilities;
  int64_t HookCount = 0;
  std::string ManifestKind;
  std::string Version;
  std::vector<std::string> Warnings;
  std::string Error;
  std::string Next;

  // Internal, never serialised.
  config::PluginEntry entry;                    // the MCP server entry to persist
  std::shared_ptr<const skillCandidate> skill;  // the skill to install
  std::function<void()> disconnect;             // undoes a connection made by the apply
  std::string preparedRoot;                     // a temporary folder prepared for a package
  std::function<void()> cleanup;                // removes prepared resources

  // A copy for the approval callback, a response or the plan id: entry, skill, preparedRoot and
  // cleanup cleared (disconnect is kept).
  action publicCopy() const;
};

// The tool's answer.
struct response {
  bool OK = false;
  std::string Status;
  std::string Op;
  bool Applied = false;
  std::string Source;
  std::string Name;
  std::string Kind;
  kindTally Kinds;
  std::string Scope;
  std::string Mode;
  std::string PlanID;
  std::vector<action> Actions;
  std::vector<std::string> Warnings;
  std::string Error;
  std::string Next;
};

// JSON forms: keys in the documented order with the documented omissions. Tables are written
// with their keys sorted.
base::Json ToJson(const request& r);
base::Json ToJson(const kindTally& k);
base::Json ToJson(const action& a);
base::Json ToJson(const response& r);

// Decoding: a text that is not a JSON object (null decodes to the empty record) or a member of
// the wrong type fails with the decoder's "json: ..." error.
base::Result<request> DecodeRequest(std::string_view text);
base::Result<action> DecodeAction(const base::Json& v);
base::Result<response> DecodeResponse(std::string_view text);

// ---------------------------------------------------------------------------------------------
// The tool object.

// The install tool's construction fields. It keeps nothing else between executions.
struct installSourceTool {
  std::string root;          // absolute workspace root
  std::string home;          // the user's home folder, for "~" in paths
  std::string kestovanHome;  // the product home: user configuration, global skills, package state
  netclient::HTTPClient httpClient;  // the guarded client every fetch goes through
  MCPConnector connectMCP;           // may be empty
  OnDisconnectFunc onDisconnect;     // may be empty
  ApprovalFunc approval;             // may be empty
  PreparePluginFunc preparePlugin;   // replaces the standard plugin preparation; may be empty
  // Where the code-hosting site's raw files and contents listings are fetched from (scheme and
  // host, no trailing slash). Tests point them at a local server.
  std::string gitHubRawBase = "https://raw.githubusercontent.com";
  std::string gitHubAPIBase = "https://api.github.com";

  // The scope an install of this kind from this source writes to: the request's scope when it
  // named one; else for "mcp" "project" when the source is a ".mcp.json" inside the root and
  // "global" otherwise; for other kinds "project" when there is a root, else "global".
  std::string installScope(std::string_view kind, std::string_view source,
                           const request& req) const;
  // The configuration file a scope edits: the user configuration file for "global" when it is
  // known; otherwise, and for every other scope, "kestovan.toml" in the root.
  std::string configPath(std::string_view scope) const;
  // A user-given path: trimmed; a leading "~/" or "~\" (or a lone "~") means the home folder; a
  // relative path is taken against the root; the result made absolute (when possible) and clean.
  std::string resolvePath(std::string_view path) const;
  // Whether source is a ".mcp.json" file (any letter case) at or below the root; never for a URL.
  bool isProjectMCPJSONSource(std::string_view source) const;
};

// ---------------------------------------------------------------------------------------------
// Fixed patterns.

// "^[a-zA-Z0-9._-]+$": package, owner and repository names.
const re2::RE2& namePattern();
bool matchesNamePattern(std::string_view s);
// "^[0-9a-fA-F]{40}$": a full commit id.
const re2::RE2& commitPattern();
bool isFullCommitID(std::string_view s);

// An IPv4 network: its first address and prefix length.
struct ipv4Network {
  std::array<uint8_t, 4> addr{};
  int bits = 0;
  constexpr bool Contains(const std::array<uint8_t, 4>& ip) const {
    const auto word = [](const std::array<uint8_t, 4>& a) {
      return uint32_t{a[0]} << 24 | uint32_t{a[1]} << 16 | uint32_t{a[2]} << 8 | uint32_t{a[3]};
    };
    const uint32_t mask = bits <= 0 ? 0 : bits >= 32 ? ~uint32_t{0} : ~uint32_t{0} << (32 - bits);
    return (word(ip) & mask) == (word(addr) & mask);
  }
};
// The shared carrier range 100.64.0.0/10.
inline constexpr ipv4Network carrierRange{{100, 64, 0, 0}, 10};

}  // namespace kestovan::installsource
