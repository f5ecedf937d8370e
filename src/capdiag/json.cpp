// The JSON form of the capability report: keys in declaration order, the marked empty values
// left out, every other list an array ([] when empty).
#include "base/json.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_put.h"
#include "capdiag/capdiag.h"

namespace kestovan::capdiag {

namespace {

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
  base::PutText(o, "directory", d.Directory);
  o["depth"] = d.Depth;
  o["order"] = d.Order;
  return o;
}

base::Json rootJson(const RootInfo& r) {
  base::Json o = base::Json::object();
  o["path"] = r.Path;
  base::PutText(o, "scope", r.Scope);
  o["status"] = r.Status;
  return o;
}

base::Json assetEntryJson(const AssetEntry& e) {
  base::Json o = base::Json::object();
  o["name"] = e.Name;
  base::PutText(o, "description", e.Description);
  base::PutText(o, "scope", e.Scope);
  o["path"] = e.Path;
  o["status"] = e.Status;
  base::PutText(o, "winner_path", e.WinnerPath);
  base::PutText(o, "error", e.Error);
  base::PutText(o, "run_as", e.RunAs);
  return o;
}

base::Json assetReportJson(const AssetReport& a) {
  base::Json o = base::Json::object();
  o["roots"] = arrayOf(a.Roots, rootJson);
  o["entries"] = arrayOf(a.Entries, assetEntryJson);
  o["winners"] = a.Winners;
  o["shadowed"] = a.Shadowed;
  base::PutNumber(o, "disabled", a.Disabled);
  base::PutNumber(o, "parse_errors", a.ParseErrors);
  return o;
}

base::Json hookSourceJson(const HookSource& s) {
  base::Json o = base::Json::object();
  o["scope"] = s.Scope;
  o["path"] = s.Path;
  o["status"] = s.Status;
  o["hook_count"] = s.HookCount;
  base::PutText(o, "parse_error", s.ParseError);
  return o;
}

base::Json hookEntryJson(const HookEntry& e) {
  base::Json o = base::Json::object();
  o["event"] = e.Event;
  base::PutText(o, "match", e.Match);
  base::PutText(o, "command", e.Command);
  base::PutText(o, "context_file", e.ContextFile);
  base::PutText(o, "description", e.Description);
  base::PutNumber(o, "timeout_ms", e.TimeoutMS);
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
  base::PutText(o, "version", p.Version);
  o["root"] = p.Root;
  base::PutText(o, "manifest_kind", p.ManifestKind);
  o["skills"] = p.Skills;
  o["commands"] = p.Commands;
  o["hooks"] = p.Hooks;
  o["mcp_servers"] = p.MCPServers;
  base::PutTexts(o, "warnings", p.Warnings);
  o["status"] = p.Status;
  return o;
}

base::Json pluginReportJson(const PluginPackageReport& p) {
  base::Json o = base::Json::object();
  base::PutText(o, "state_path", p.StatePath);
  o["packages"] = arrayOf(p.Packages, pluginPackageJson);
  return o;
}

base::Json toolJson(const MCPToolInfo& t) {
  base::Json o = base::Json::object();
  o["name"] = t.Name;
  base::PutTrue(o, "read_only_hint", t.ReadOnlyHint);
  base::PutTrue(o, "destructive_hint", t.DestructiveHint);
  return o;
}

base::Json serverJson(const MCPServerInfo& s) {
  base::Json o = base::Json::object();
  o["name"] = s.Name;
  base::PutText(o, "source", s.Source);
  base::PutText(o, "source_path", s.SourcePath);
  o["effective"] = s.Effective;
  base::PutText(o, "package_owner", s.PackageOwner);
  o["transport"] = s.Transport;
  o["start_intent"] = s.StartIntent;
  base::PutText(o, "command", s.Command);
  base::PutText(o, "url_host", s.URLHost);
  base::PutTexts(o, "env_keys", s.EnvKeys);
  base::PutTexts(o, "header_keys", s.HeaderKeys);
  base::PutText(o, "runtime_status", s.RuntimeStatus);
  base::PutNumber(o, "tool_count", s.ToolCount);
  if (!s.Tools.empty()) o["tools"] = arrayOf(s.Tools, toolJson);
  base::PutText(o, "error", s.Error);
  base::PutText(o, "startup_stage", s.StartupStage);
  base::PutNumber(o, "startup_elapsed_ms", s.StartupElapsedMS);
  base::PutText(o, "stderr", s.Stderr);
  return o;
}

base::Json issueJson(const Issue& i) {
  base::Json o = base::Json::object();
  o["severity"] = i.Severity;
  o["code"] = i.Code;
  o["subsystem"] = i.Subsystem;
  base::PutText(o, "name", i.Name);
  base::PutText(o, "source", i.Source);
  o["message"] = i.Message;
  base::PutText(o, "remediation", i.Remediation);
  base::PutText(o, "settings_tab", i.SettingsTab);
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
