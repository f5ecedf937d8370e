#include "agent/registries.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/boundary.h"
#include "agent/pipeline.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "paths/shellmatch.h"

namespace kestovan::agent {

const std::vector<std::string> spawningToolNames = {
    "task",    "read_only_task", "run_skill", "read_only_skill",
    "explore", "research",       "review",    "security_review"};
const std::vector<std::string> fanOutToolNames = {"parallel_tasks", "fleet", "install_skill",
                                                  "install_source"};
const std::vector<std::string> backgroundJobToolNames = {"wait", "bash_output", "kill_shell"};
const std::vector<std::string> interactiveToolNames = {
    "ask", "bash_output", "complete_step", "slash_command", "todo_write", "wait"};
const std::vector<std::string> sourceConnectToolNames = {"connect_tool_source"};

namespace {

constexpr std::string_view kRegUseCapability = "use_capability";
constexpr std::string_view kRegDirectMCPPrefix = "mcp__";
constexpr std::string_view kRegServerIDPrefix = "mcp-server:";
constexpr std::string_view kRegToolIDPrefix = "mcp-tool:";

constexpr std::string_view kRegFilteredNote =
    "list is filtered to this subagent's allowed MCP servers.";

bool regListHas(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool regIsCapabilityID(std::string_view name) {
  return name.starts_with(kRegToolIDPrefix) || name.starts_with(kRegServerIDPrefix);
}

bool regHostMutating(const tool::Tool* t) {
  const auto* h = dynamic_cast<const tool::ReadOnlyExecutionHostMutationHint*>(t);
  return h && h->ReadOnlyExecutionHostMutation();
}

// The tools of reg in its order that keep() accepts, in a new registry.
template <typename Keep>
std::shared_ptr<tool::Registry> regKeepTools(const tool::Registry* reg, Keep keep) {
  auto out = tool::NewRegistry();
  if (!reg) return out;
  for (const std::string& name : reg->Names()) {
    tool::ToolPtr t = reg->Get(name);
    if (t && keep(name, t.get())) out->Add(std::move(t));
  }
  return out;
}

// The candidate names of an allowed-tools list: its expansion, or every name when it is empty.
std::vector<std::string> regCandidateNames(const tool::Registry* reg,
                                           const std::vector<std::string>& allowed) {
  return allowed.empty() ? reg->Names() : expandToolPatterns(reg, allowed);
}

}  // namespace

// ---- Building blocks ---------------------------------------------------------------------------

std::vector<std::string> expandToolPatterns(const tool::Registry* reg,
                                            const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  if (!reg) return out;
  std::set<std::string, std::less<>> seen;
  auto append = [&](const std::string& name) {
    if (seen.insert(name).second) out.push_back(name);
  };
  std::optional<std::vector<std::string>> names;  // read once, on the first pattern
  for (const std::string& entry : entries) {
    if (entry.find_first_of("*?[") == std::string::npos) {
      append(entry);
      continue;
    }
    if (!names) names = reg->Names();
    for (const std::string& name : *names) {
      base::Result<bool> hit = paths::MatchShellPattern(entry, name);
      if (!hit) break;  // malformed: matches nothing
      if (*hit) append(name);
    }
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterRegistry(const tool::Registry* reg,
                                               const std::vector<std::string>& allowed,
                                               const std::vector<std::string>& deny) {
  auto out = tool::NewRegistry();
  if (!reg) return out;
  for (const std::string& name : regCandidateNames(reg, allowed)) {
    if (regListHas(deny, name) || regIsCapabilityID(name)) continue;
    if (tool::ToolPtr t = reg->Get(name)) out->Add(std::move(t));
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* reg,
                                                       const std::vector<std::string>& deny) {
  return regKeepTools(reg, [&](const std::string& name, const tool::Tool* t) {
    if (regListHas(deny, name) || !t->ReadOnly()) return false;
    return !isInstalledMCPTool(t) || (mcpServerAuthorized(t) && !mcpDestructive(t));
  });
}

void stripDirectMCPTools(tool::Registry* reg) {
  if (reg) reg->RemovePrefix(kRegDirectMCPPrefix);
}

// ---- Execution filters -------------------------------------------------------------------------

std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* reg) {
  return regKeepTools(reg, [](const std::string& name, const tool::Tool* t) {
    if (name == kRegUseCapability) return true;
    if (name.starts_with(kRegDirectMCPPrefix)) return false;
    return t->ReadOnly() && !mcpDestructive(t) && !regHostMutating(t);
  });
}

std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* reg) {
  // Exactly what the read-only execution boundary lets a direct call run.
  return regKeepTools(reg, [](const std::string&, const tool::Tool* t) {
    return !readOnlyExecutionBlock(false, t, nullptr).has_value();
  });
}

// ---- Capability ids ----------------------------------------------------------------------------

std::optional<std::string> validMCPServerCapabilityID(std::string_view id) {
  if (!id.starts_with(kRegServerIDPrefix)) return std::nullopt;
  std::string_view name = base::TrimSpace(id.substr(kRegServerIDPrefix.size()));
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<MCPToolCapability> validMCPToolCapabilityID(std::string_view id) {
  if (!id.starts_with(kRegToolIDPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kRegToolIDPrefix.size());
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MCPToolCapability c{base::Trimmed(rest.substr(0, slash)), base::Trimmed(rest.substr(slash + 1))};
  if (c.Server.empty() || c.Tool.empty()) return std::nullopt;
  return c;
}

std::set<std::string> mcpCapabilityAllowlist(const tool::Registry* parent,
                                             const std::vector<std::string>& allowed) {
  std::set<std::string> ids;
  if (allowed.empty()) return ids;
  const std::vector<std::string> entries = parent ? expandToolPatterns(parent, allowed) : allowed;
  for (const std::string& raw : entries) {
    const std::string entry = base::Trimmed(raw);
    if (entry == kRegUseCapability) continue;
    if (entry.starts_with(kRegServerIDPrefix)) {
      if (auto server = validMCPServerCapabilityID(entry)) {
        ids.insert(std::string(kRegServerIDPrefix) + *server);
      }
      continue;
    }
    if (entry.starts_with(kRegToolIDPrefix)) {
      if (auto c = validMCPToolCapabilityID(entry)) {
        ids.insert(std::string(kRegToolIDPrefix) + c->Server + "/" + c->Tool);
      }
      continue;
    }
    if (parent) {
      if (tool::ToolPtr t = parent->Get(entry)) {
        if (auto b = tool::MCPBindingOf(*t)) {
          ids.insert(std::string(kRegToolIDPrefix) + b->Server + "/" + b->RawName);
          continue;
        }
      }
    }
    if (auto split = tool::SplitMCPName(entry)) {
      ids.insert(std::string(kRegToolIDPrefix) + split->Server + "/" + split->Tool);
    }
  }
  return ids;
}

std::set<std::string> serversFromCapabilityAllowlist(const std::set<std::string>& ids) {
  std::set<std::string> servers;
  for (const std::string& raw : ids) {
    const std::string id = base::Trimmed(raw);
    if (auto server = validMCPServerCapabilityID(id)) {
      servers.insert(*server);
    } else if (auto c = validMCPToolCapabilityID(id)) {
      servers.insert(c->Server);
    }
  }
  return servers;
}

// ---- List answers ------------------------------------------------------------------------------

std::string emptyCapabilityListResult(std::string_view note) {
  base::Json v = base::Json::object();
  v["note"] = base::TrimSpace(note).empty() ? std::string(kRegFilteredNote) : std::string(note);
  v["servers"] = base::Json::array();
  return base::IndentJson(v);
}

namespace {

namespace jd = base::jsondecode;

struct regListRow {
  std::string name;
  std::string capabilityID;
  std::string status;
  bool authorized = false;
  bool connected = false;
};

struct regListPayload {
  std::vector<regListRow> servers;
  std::string note;
};

base::Error regDecodeListRow(const base::Json& v, regListRow& row) {
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "servers", "agent.listServerInfo");
  if (auto e = jd::DecodeString(jd::Field(v, "name"), row.name, "servers.name")) return e;
  if (auto e = jd::DecodeString(jd::Field(v, "capability_id"), row.capabilityID,
                                "servers.capability_id"))
    return e;
  if (auto e = jd::DecodeString(jd::Field(v, "status"), row.status, "servers.status")) return e;
  if (auto e = jd::DecodeBool(jd::Field(v, "authorized"), row.authorized, "servers.authorized"))
    return e;
  return jd::DecodeBool(jd::Field(v, "connected"), row.connected, "servers.connected");
}

base::Result<regListPayload> regDecodeListPayload(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return base::Fail(parsed.error());
  regListPayload p;
  if (parsed->is_null()) return p;
  if (!parsed->is_object()) return base::Fail(jd::TypeError(*parsed, "", "agent.regListPayload"));
  if (auto e = jd::DecodeString(jd::Field(*parsed, "note"), p.note, "note")) return base::Fail(e);
  const base::Json* servers = jd::Field(*parsed, "servers");
  if (!servers || servers->is_null()) return p;
  if (!servers->is_array()) {
    return base::Fail(jd::TypeError(*servers, "servers", "[]agent.listServerInfo"));
  }
  for (const base::Json& v : *servers) {
    regListRow row;
    if (auto e = regDecodeListRow(v, row)) return base::Fail(e);
    p.servers.push_back(std::move(row));
  }
  return p;
}

}  // namespace

std::string filterCapabilityListResult(std::string_view text,
                                       const std::set<std::string>& servers) {
  if (servers.empty()) {
    return emptyCapabilityListResult(
        "list is filtered to this subagent's allowed MCP servers. No allowed MCP servers were "
        "resolved from the profile allowlist.");
  }
  base::Result<regListPayload> payload = regDecodeListPayload(text);
  if (!payload) {
    return emptyCapabilityListResult(
        "list is filtered to this subagent's allowed MCP servers. List payload was unreadable; "
        "returning no servers (fail-closed).");
  }
  base::Json rows = base::Json::array();
  for (const regListRow& r : payload->servers) {
    if (!servers.contains(base::Trimmed(r.name))) continue;
    base::Json row = base::Json::object();
    row["name"] = r.name;
    row["capability_id"] = r.capabilityID;
    row["status"] = r.status;
    row["authorized"] = r.authorized;
    row["connected"] = r.connected;
    rows.push_back(std::move(row));
  }
  std::string note = base::Trimmed(payload->note);
  if (note.empty()) {
    note = kRegFilteredNote;
  } else if (note.find("Filtered to this subagent") == std::string::npos) {
    note += " Filtered to this subagent's allowed MCP servers.";
  }
  base::Json out = base::Json::object();
  out["servers"] = std::move(rows);
  out["note"] = std::move(note);
  // The writer cannot fail on a value it built (invalid UTF-8 is written as U+FFFD).
  return base::IndentJson(out);
}

// ---- Restricted capability proxy ---------------------------------------------------------------

restrictedCapabilityProxy::restrictedCapabilityProxy(tool::ToolPtr inner,
                                                     std::set<std::string> allowed,
                                                     std::set<std::string> servers)
    : tool_(std::move(inner)),
      resolver_(dynamic_cast<tool::CallResolver*>(tool_.get())),
      allowed_(std::move(allowed)),
      servers_(std::move(servers)) {}

std::string restrictedCapabilityProxy::Name() const { return tool_->Name(); }
std::string restrictedCapabilityProxy::Description() const { return tool_->Description(); }
std::string restrictedCapabilityProxy::Schema() const { return tool_->Schema(); }
bool restrictedCapabilityProxy::ReadOnly() const { return tool_->ReadOnly(); }

base::Result<std::string> restrictedCapabilityProxy::check(std::string_view args) const {
  std::string action;
  std::string id;
  auto parsed = base::ParseJsonKeepNumbers(args);
  base::Error err = parsed ? base::Error() : parsed.error();
  if (!err && !parsed->is_null()) {
    if (!parsed->is_object()) {
      err = jd::TypeError(*parsed, "", "agent.restrictedCapabilityArgs");
    } else if (!(err = jd::DecodeString(jd::Field(*parsed, "action"), action,
                                        "restrictedCapabilityArgs.action"))) {
      err = jd::DecodeString(jd::Field(*parsed, "capability_id"), id,
                             "restrictedCapabilityArgs.capability_id");
    }
  }
  if (err) return base::Fail(base::Errorf("invalid args: {}", err));
  action = base::LowerTrimmed(action);
  if (action == "list") return action;
  id = base::Trimmed(id);
  if (id.empty()) return base::Fail(base::NewError("capability_id is required"));
  if (!allowed_.contains(id)) {
    return base::Fail(
        base::Errorf("capability {} is outside this subagent's allowed-tools", base::Quote(id)));
  }
  return action;
}

base::Result<tool::ResolvedCall> restrictedCapabilityProxy::ResolveCall(const base::Context& ctx,
                                                                        std::string_view args) {
  base::Result<std::string> action = check(args);
  if (!action) return base::Fail(action.error());
  base::Result<tool::ResolvedCall> r = resolver_->ResolveCall(ctx, args);
  if (r && *action == "list" && r->SkipExecute) {
    r->Result = filterCapabilityListResult(r->Result, servers_);
  }
  return r;
}

base::Result<std::string> restrictedCapabilityProxy::Execute(const base::Context& ctx,
                                                             std::string_view args) {
  base::Result<std::string> action = check(args);
  if (!action) return base::Fail(action.error());
  base::Result<std::string> out = tool_->Execute(ctx, args);
  if (out && *action == "list") return filterCapabilityListResult(*out, servers_);
  return out;
}

}  // namespace kestovan::agent
