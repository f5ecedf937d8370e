// The JSON form of the capability report: keys in declaration order, the marked empty values
// left out, every other list an array ([] when empty).
#include "base/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "capdiag/capdiag.h"

namespace kestovan::capdiag {

namespace {

void putString(base::Json& obj, const char* key, const std::string& value) {
  if (!value.empty()) obj[key] = value;
}

void putInt(base::Json& obj, const char* key, int64_t value) {
  if (value != 0) obj[key] = value;
}

void putBool(base::Json& obj, const char* key, bool value) {
  if (value) obj[key] = true;
}

base::Json stringArray(const std::vector<std::string>& values) {
  base::Json arr = base::Json::array();
  for (const std::string& v : values) arr.push_back(v);
  return arr;
}

void putStrings(base::Json& obj, const char* key, const std::vector<std::string>& values) {
  if (!values.empty()) obj[key] = stringArray(values);
}

template <typename T, typename F>
base::Json arrayOf(const std::vector<T>& items, F&& each) {
  base::Json arr = base::Json::array();
  for (const T& item : items) arr.push_back(each(item));
  return arr;
}

base::Json summaryJson(const Summary& s) {
  base::Json o = base::Json::object();
  o["errors"] = s.Errors;
  o["warnings"] = s.Warnings;
  o["infos"] = s.Infos;
  o["instructions"] = s.Instructions;
  o["skills"] = s.Skills;
  o["commands"] = s.Commands;
  o["hooks"] = s.Hooks;
  o["plugins"] = s.Plugins;
  o["mcp_servers"] = s.MCPServers;
  return o;
}

base::Json instructionDocJson(const InstructionDoc& d) {
  base::Json o = base::Json::object();
  o["path"] = d.Path;
  o["scope"] = d.Scope;
  putString(o, "directory", d.Directory);
  o["depth"] = d.Depth;
  o["order"] = d.Order;
  return o;
}

base::Json rootJson(const RootInfo& r) {
  base::Json o = base::Json::object();
  o["path"] = r.Path;
  putString(o, "scope", r.Scope);
  o["status"] = r.Status;
  return o;
}

base::Json assetEntryJson(const AssetEntry& e) {
  base::Json o = base::Json::object();
  o["name"] = e.Name;
  putString(o, "description", e.Description);
  putString(o, "scope", e.Scope);
  o["path"] = e.Path;
  o["status"] = e.Status;
  putString(o, "winner_path", e.WinnerPath);
  putString(o, "error", e.Error);
  putString(o, "run_as", e.RunAs);
  return o;
}

base::Json assetReportJson(const AssetReport& a) {
  base::Json o = base::Json::object();
  o["roots"] = arrayOf(a.Roots, rootJson);
  o["entries"] = arrayOf(a.Entries, assetEntryJson);
  o["winners"] = a.Winners;
  o["shadowed"] = a.Shadowed;
  putInt(o, "disabled", a.Disabled);
  putInt(o, "parse_errors", a.ParseErrors);
  return o;
}

base::Json hookSourceJson(const HookSource& s) {
  base::Json o = base::Json::object();
  o["scope"] = s.Scope;
  o["path"] = s.Path;
  o["status"] = s.Status;
  o["hook_count"] = s.HookCount;
  putString(o, "parse_error", s.ParseError);
  return o;
}

base::Json hookEntryJson(const HookEntry& e) {
  base::Json o = base::Json::object();
  o["event"] = e.Event;
  putString(o, "match", e.Match);
  putString(o, "command", e.Command);
  putString(o, "context_file", e.ContextFile);
  putString(o, "description", e.Description);
  putInt(o, "timeout_ms", e.TimeoutMS);
  o["scope"] = e.Scope;
  o["source"] = e.Source;
  o["blocking"] = e.Blocking;
  return o;
}

base::Json hookReportJson(const HookReport& h) {
  base::Json o = base::Json::object();
  o["trusted_project"] = h.TrustedProject;
  o["project_defines_hooks"] = h.ProjectDefinesHooks;
  o["sources"] = arrayOf(h.Sources, hookSourceJson);
  o["entries"] = arrayOf(h.Entries, hookEntryJson);
  return o;
}

base::Json pluginPackageJson(const PluginPackageInfo& p) {
  base::Json o = base::Json::object();
  o["name"] = p.Name;
  o["enabled"] = p.Enabled;
  putString(o, "version", p.Version);
  o["root"] = p.Root;
  putString(o, "manifest_kind", p.ManifestKind);
  o["skills"] = p.Skills;
  o["commands"] = p.Commands;
  o["hooks"] = p.Hooks;
  o["mcp_servers"] = p.MCPServers;
  putStrings(o, "warnings", p.Warnings);
  o["status"] = p.Status;
  return o;
}

base::Json pluginReportJson(const PluginPackageReport& p) {
  base::Json o = base::Json::object();
  putString(o, "state_path", p.StatePath);
  o["packages"] = arrayOf(p.Packages, pluginPackageJson);
  return o;
}

base::Json toolJson(const MCPToolInfo& t) {
  base::Json o = base::Json::object();
  o["name"] = t.Name;
  putBool(o, "read_only_hint", t.ReadOnlyHint);
  putBool(o, "destructive_hint", t.DestructiveHint);
  return o;
}

base::Json serverJson(const MCPServerInfo& s) {
  base::Json o = base::Json::object();
  o["name"] = s.Name;
  putString(o, "source", s.Source);
  putString(o, "source_path", s.SourcePath);
  o["effective"] = s.Effective;
  putString(o, "package_owner", s.PackageOwner);
  o["transport"] = s.Transport;
  o["start_intent"] = s.StartIntent;
  putString(o, "command", s.Command);
  putString(o, "url_host", s.URLHost);
  putStrings(o, "env_keys", s.EnvKeys);
  putStrings(o, "header_keys", s.HeaderKeys);
  putString(o, "runtime_status", s.RuntimeStatus);
  putInt(o, "tool_count", s.ToolCount);
  if (!s.Tools.empty()) o["tools"] = arrayOf(s.Tools, toolJson);
  putString(o, "error", s.Error);
  putString(o, "startup_stage", s.StartupStage);
  putInt(o, "startup_elapsed_ms", s.StartupElapsedMS);
  putString(o, "stderr", s.Stderr);
  return o;
}

base::Json issueJson(const Issue& i) {
  base::Json o = base::Json::object();
  o["severity"] = i.Severity;
  o["code"] = i.Code;
  o["subsystem"] = i.Subsystem;
  putString(o, "name", i.Name);
  putString(o, "source", i.Source);
  o["message"] = i.Message;
  putString(o, "remediation", i.Remediation);
  putString(o, "settings_tab", i.SettingsTab);
  return o;
}

}  // namespace

base::Json ToJson(const Report& r) {
  base::Json o = base::Json::object();
  o["schema_version"] = r.SchemaVersion;
  o["root"] = r.Root;
  o["live"] = r.Live;
  o["summary"] = summaryJson(r.Summary);
  base::Json instructions = base::Json::object();
  instructions["docs"] = arrayOf(r.Instructions.Docs, instructionDocJson);
  o["instructions"] = std::move(instructions);
  o["skills"] = assetReportJson(r.Skills);
  o["commands"] = assetReportJson(r.Commands);
  o["hooks"] = hookReportJson(r.Hooks);
  o["plugins"] = pluginReportJson(r.Plugins);
  base::Json mcp = base::Json::object();
  mcp["servers"] = arrayOf(r.MCP.Servers, serverJson);
  o["mcp"] = std::move(mcp);
  o["issues"] = arrayOf(r.Issues, issueJson);
  return o;
}

std::string ToJsonText(const Report& r) {
  return base::WriteJson(ToJson(r), base::JsonWriteOptions{
                                        .indent = "  ",
                                        .escape_html = true,
                                        .trailing_newline = true,
                                    });
}

}  // namespace kestovan::capdiag
