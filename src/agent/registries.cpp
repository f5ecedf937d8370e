/*
 * Derives the tool registries of child agents and planners from a parent registry, which is read
 * but not changed. Names are chosen from an allowed list or from all tools, denied names are
 * dropped, and shells get a wrapper that fits the child. Tools with the direct MCP prefix are
 * withheld from children; they reach MCP through the capability proxy, attached whole or wrapped
 * in restrictedCapabilityProxy. That wrapper checks each call against ids worked out from the same
 * allowed list and cuts list answers down to the matching servers.
 */
#include "agent/registries.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/boundary.h"
#include "agent/capproxy.h"
#include "agent/capruntime.h"
#include "agent/pipeline.h"
#include "agent/subagentshell.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "paths/shellmatch.h"

namespace kestovan::agent {

// Denied to children at the depth limit and to planners at any depth.
const std::vector<std::string> spawningToolNames = {
    "task",    "read_only_task", "run_skill", "read_only_skill",
    "explore", "research",       "review",    "security_review"};
// Denied to every child built here, whatever its depth, and to planners.
const std::vector<std::string> fanOutToolNames = {"parallel_tasks", "fleet", "install_skill",
                                                  "install_source"};
const std::vector<std::string> backgroundJobToolNames = {"wait", "bash_output", "kill_shell"};
// Denied to read-only children and planners; writing children keep those not also in the
// background list. The overlap with that list is harmless, since a deny list is only searched.
const std::vector<std::string> interactiveToolNames = {
    "ask", "bash_output", "complete_step", "slash_command", "todo_write", "wait"};
const std::vector<std::string> sourceConnectToolNames = {"connect_tool_source"};

namespace {

constexpr std::string_view kRegUseCapability = "use_capability";
constexpr std::string_view kRegDirectMCPPrefix = "mcp__";
// The two id prefixes mark entries of an allowed list that name a server ("mcp-server:docs") or
// one of its tools ("mcp-tool:docs/find"). They are not registry names.
constexpr std::string_view kRegServerIDPrefix = "mcp-server:";
constexpr std::string_view kRegToolIDPrefix = "mcp-tool:";

constexpr std::string_view kRegFilteredNote =
    "list is filtered to this subagent's allowed MCP servers.";

// Trimmed of Unicode white space, as the capability proxy trims what it reads.
std::string regTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

bool regListHas(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

void regAppendAll(std::vector<std::string>& out, const std::vector<std::string>& names) {
  out.insert(out.end(), names.begin(), names.end());
}

// The spawners a read-only child loses below the depth limit: all but the read-only ones.
const std::vector<std::string> kRegWritingSpawners = {"task",     "run_skill", "explore",
                                                      "research", "review",    "security_review"};

// The depth limit (0 or less counts as 1) is reached.
bool regAtDepthLimit(int depth, int max_depth) { return depth >= std::max(max_depth, 1); }

// A front end for another agent without ledger or audit: a clone of the capability proxy, any
// other tool as it is.
tool::ToolPtr regCapabilityClone(const tool::ToolPtr& t) {
  // The clone gets an empty ledger and audit, so the other agent's calls are not booked on those
  // of the original.
  if (auto proxy = std::dynamic_pointer_cast<UseCapabilityTool>(t)) {
    return UseCapabilityTool::CloneForAgent(proxy, capability::Ledger(), capability::Audit());
  }
  return t;
}

// The shells of children. A nested child's shell gets one wrapper, never two: a wrapper that
// already refuses background runs stays as it is (the read-only policy refuses them too), and the
// read-only shell of a writing child's child wraps the shell under the foreground-only one.
tool::ToolPtr regForegroundShell(tool::ToolPtr bash) {
  // A non-null result means that the shell is wrapped already, so it is handed on unchanged.
  if (unwrapSubagentBash(bash)) return bash;
  return std::make_shared<foregroundOnlyBash>(std::move(bash));
}

tool::ToolPtr regReadOnlyShell(tool::ToolPtr bash) {
  if (dynamic_cast<const readOnlyBash*>(bash.get())) return bash;
  // A writing child's shell is foregroundOnlyBash over bash; its read-only child takes the bash
  // out and gets readOnlyBash over bash, not a wrapper over a wrapper.
  if (tool::ToolPtr inner = unwrapSubagentBash(bash)) bash = std::move(inner);
  return std::make_shared<readOnlyBash>(std::move(bash));
}

// Lets the filters skip such entries as tool names; attachSubagentCapabilityProxy reads them from
// the allowed list instead.
bool regIsCapabilityID(std::string_view name) {
  return name.starts_with(kRegToolIDPrefix) || name.starts_with(kRegServerIDPrefix);
}

bool regHostMutating(const tool::Tool* t) {
  const auto* h = dynamic_cast<const tool::ReadOnlyExecutionHostMutationHint*>(t);
  // A tool that does not implement the hint counts as not mutating the host.
  return h && h->ReadOnlyExecutionHostMutation();
}

// The tools of reg in its order that keep() accepts, in a new registry.
template <typename Keep>
std::shared_ptr<tool::Registry> regKeepTools(const tool::Registry* reg, Keep keep) {
  auto out = tool::NewRegistry();
  // A null registry gives an empty one and not null, so callers can use the result unchecked.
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
  // An empty list means "no restriction", not "nothing". reg must not be null here; the callers
  // return early in that case.
  return allowed.empty() ? reg->Names() : expandToolPatterns(reg, allowed);
}

}  // namespace

// ---- Building blocks ---------------------------------------------------------------------------

std::vector<std::string> expandToolPatterns(const tool::Registry* reg,
                                            const std::vector<std::string>& entries) {
  // Entries without a pattern character are kept even when the registry has no such tool, so
  // capability ids pass through and callers must expect Get() to find nothing. With tools bash and
  // grep, {"grep", "*"} gives grep, bash: order follows the first mention and each name appears
  // once.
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
    // The deny list wins over an explicit mention in the allowed list.
    if (regListHas(deny, name) || regIsCapabilityID(name)) continue;
    if (tool::ToolPtr t = reg->Get(name)) out->Add(std::move(t));
  }
  return out;
}

std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const tool::Registry* reg,
                                                       const std::vector<std::string>& deny) {
  return regKeepTools(reg, [&](const std::string& name, const tool::Tool* t) {
    // Being read-only is enough for an ordinary tool. An installed MCP tool must also come from an
    // authorized server and not be marked destructive.
    if (regListHas(deny, name) || !t->ReadOnly()) return false;
    return !isInstalledMCPTool(t) || (mcpServerAuthorized(t) && !mcpDestructive(t));
  });
}

void stripDirectMCPTools(tool::Registry* reg) {
  if (reg) reg->RemovePrefix(kRegDirectMCPPrefix);
}

// ---- Tool sets of children ---------------------------------------------------------------------

std::shared_ptr<tool::Registry> SubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth, int max_depth,
    const MCPCapabilityRuntime& runtime) {
  // With max_depth 2, a child at depth 1 keeps the spawning tools its allowed list admits, and a
  // child at depth 2 loses them.
  std::vector<std::string> deny = fanOutToolNames;
  if (regAtDepthLimit(depth, max_depth)) regAppendAll(deny, spawningToolNames);
  regAppendAll(deny, backgroundJobToolNames);
  auto reg = FilterRegistry(parent, allowed, deny);
  // An empty or pattern list can let direct MCP tools through the filter, so they are removed
  // afterwards instead of being listed in deny.
  stripDirectMCPTools(reg.get());
  // Gets the unexpanded allowed list and the parent, because the child no longer has the direct
  // tools from which the ids are worked out.
  attachSubagentCapabilityProxy(parent, reg.get(), allowed, runtime);
  if (tool::ToolPtr bash = reg->Get("bash")) reg->Add(regForegroundShell(std::move(bash)));
  return reg;
}

std::shared_ptr<tool::Registry> ReadOnlySubagentToolRegistryForDepthWithRuntime(
    const tool::Registry* parent, const std::vector<std::string>& allowed, int depth, int max_depth,
    const MCPCapabilityRuntime& runtime) {
  std::vector<std::string> deny = fanOutToolNames;
  // Below the limit read_only_task and read_only_skill stay possible, provided that they report
  // themselves read-only further down.
  regAppendAll(deny, regAtDepthLimit(depth, max_depth) ? spawningToolNames : kRegWritingSpawners);
  regAppendAll(deny, backgroundJobToolNames);
  regAppendAll(deny, interactiveToolNames);
  regAppendAll(deny, sourceConnectToolNames);
  auto reg = tool::NewRegistry();
  if (!parent) return reg;
  for (const std::string& name : regCandidateNames(parent, allowed)) {
    if (regListHas(deny, name) || regIsCapabilityID(name)) continue;
    tool::ToolPtr t = parent->Get(name);
    if (!t) continue;
    // The shell is admitted without asking ReadOnly(), because the wrapper is what holds it to
    // read-only use.
    if (name == "bash") {
      reg->Add(regReadOnlyShell(std::move(t)));
    } else if (!isInstalledMCPTool(t.get()) && !name.starts_with(kRegDirectMCPPrefix) &&
               t->ReadOnly()) {
      // Reached by read-only tools that are MCP neither by type nor by name prefix; both tests are
      // needed, as either sign alone rules a tool out.
      reg->Add(std::move(t));
    }
  }
  // Also removes a parent proxy that the loop may have copied, before attaching the child's own.
  attachSubagentCapabilityProxy(parent, reg.get(), allowed, runtime);
  return reg;
}

std::shared_ptr<tool::Registry> PlannerToolRegistry(const tool::Registry* parent) {
  std::vector<std::string> deny = spawningToolNames;
  deny.emplace_back("read_skill");
  regAppendAll(deny, fanOutToolNames);
  regAppendAll(deny, interactiveToolNames);
  auto read_only = FilterReadOnlyRegistry(parent, deny);
  // The second pass drops the parent's proxy object and the direct MCP tools that the read-only
  // filter accepts.
  auto reg = regKeepTools(read_only.get(), [](const std::string& name, const tool::Tool*) {
    return name != kRegUseCapability && !name.starts_with(kRegDirectMCPPrefix);
  });
  if (parent) {
    // The proxy comes back as a clone taken from the parent, whether or not it reports itself
    // read-only.
    if (tool::ToolPtr proxy = parent->Get(kRegUseCapability)) reg->Add(regCapabilityClone(proxy));
  }
  return reg;
}

// ---- Execution filters -------------------------------------------------------------------------

std::shared_ptr<tool::Registry> plannerExecutionRegistry(const tool::Registry* reg) {
  return regKeepTools(reg, [](const std::string& name, const tool::Tool* t) {
    // Tested first, so the proxy stays whatever it reports about being read-only. All other tools
    // must pass the three conditions below.
    if (name == kRegUseCapability) return true;
    if (name.starts_with(kRegDirectMCPPrefix)) return false;
    return t->ReadOnly() && !mcpDestructive(t) && !regHostMutating(t);
  });
}

std::shared_ptr<tool::Registry> strictReadOnlyExecutionRegistry(const tool::Registry* reg) {
  // Exactly what the read-only execution boundary lets a direct call run.
  return regKeepTools(reg, [](const std::string&, const tool::Tool* t) {
    // An empty optional means that nothing blocks the call. Using the boundary's own test keeps
    // this registry and the boundary from disagreeing.
    return !readOnlyExecutionBlock(false, t, nullptr).has_value();
  });
}

// ---- Capability proxy hand-on ------------------------------------------------------------------

void attachSubagentCapabilityProxy(const tool::Registry* parent, tool::Registry* child,
                                   const std::vector<std::string>& allowed,
                                   const MCPCapabilityRuntime& runtime) {
  if (!child) return;
  // Comes before every early return below, so a child that is entitled to no proxy does not keep
  // one copied from its parent.
  child->RemovePrefix(kRegUseCapability);
  tool::ToolPtr frontend = newSubagentCapabilityFrontend(parent, runtime);
  if (!frontend) return;
  // Naming use_capability itself grants the whole proxy, even when narrower MCP entries stand
  // beside it.
  const bool unrestricted =
      allowed.empty() || std::any_of(allowed.begin(), allowed.end(), [](const std::string& e) {
        return base::TrimUnicodeSpace(e) == kRegUseCapability;
      });
  if (unrestricted) {
    child->Add(std::move(frontend));
    return;
  }
  std::set<std::string> ids = mcpCapabilityAllowlist(parent, allowed);
  // A list such as {"bash", "grep"} holds no MCP entry, so the child gets no proxy at all.
  if (ids.empty()) return;
  std::set<std::string> servers = serversFromCapabilityAllowlist(ids);
  // The wrapper forwards ResolveCall, so a front end without that interface is not attached.
  if (servers.empty() || !dynamic_cast<tool::CallResolver*>(frontend.get())) return;
  child->Add(std::make_shared<restrictedCapabilityProxy>(std::move(frontend), std::move(ids),
                                                         std::move(servers)));
}

tool::ToolPtr newSubagentCapabilityFrontend(const tool::Registry* parent,
                                            const MCPCapabilityRuntime& runtime) {
  // A runtime takes precedence over the parent's proxy. Without either the result is null, and the
  // child stays without a proxy.
  if (runtime) return runtime.NewFrontend(capability::Ledger(), capability::Audit());
  if (!parent) return nullptr;
  tool::ToolPtr t = parent->Get(kRegUseCapability);
  return t ? regCapabilityClone(t) : nullptr;
}

// ---- Capability ids ----------------------------------------------------------------------------

std::optional<std::string> validMCPServerCapabilityID(std::string_view id) {
  if (!id.starts_with(kRegServerIDPrefix)) return std::nullopt;
  std::string_view name = base::TrimUnicodeSpace(id.substr(kRegServerIDPrefix.size()));
  // A slash separates server and tool in tool ids, so a server name may not hold one: "mcp-server:
  // docs " gives "docs", "mcp-server:a/b" gives nothing.
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::optional<MCPToolCapability> validMCPToolCapabilityID(std::string_view id) {
  if (!id.starts_with(kRegToolIDPrefix)) return std::nullopt;
  std::string_view rest = id.substr(kRegToolIDPrefix.size());
  // The first slash splits, so "mcp-tool:docs/a/b" means server "docs" and tool "a/b". Both parts
  // are trimmed and neither may be empty.
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  MCPToolCapability c{regTrimmed(rest.substr(0, slash)), regTrimmed(rest.substr(slash + 1))};
  if (c.Server.empty() || c.Tool.empty()) return std::nullopt;
  return c;
}

std::set<std::string> mcpCapabilityAllowlist(const tool::Registry* parent,
                                             const std::vector<std::string>& allowed) {
  // Turns the allowed list into ids of one uniform spelling, because the proxy later compares ids
  // exactly.
  std::set<std::string> ids;
  if (allowed.empty()) return ids;
  // Patterns need a registry to match against; without a parent the entries are taken literally.
  const std::vector<std::string> entries = parent ? expandToolPatterns(parent, allowed) : allowed;
  for (const std::string& raw : entries) {
    const std::string entry = regTrimmed(raw);
    if (entry == kRegUseCapability) continue;
    if (entry.starts_with(kRegServerIDPrefix)) {
      if (auto server = validMCPServerCapabilityID(entry)) {
        // Rebuilt from the trimmed name, so "mcp-server: docs" is stored as "mcp-server:docs". A
        // malformed id is dropped by the continue below and is not tried as a tool name.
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
        // A registered tool's binding holds the server and raw tool names, so it is preferred to
        // splitting the registry name.
        if (auto b = tool::MCPBindingOf(*t)) {
          ids.insert(std::string(kRegToolIDPrefix) + b->Server + "/" + b->RawName);
          continue;
        }
      }
    }
    // Covers MCP names the parent has not registered. Ordinary tool names do not split and add
    // nothing.
    if (auto split = tool::SplitMCPName(entry)) {
      ids.insert(std::string(kRegToolIDPrefix) + split->Server + "/" + split->Tool);
    }
  }
  return ids;
}

std::set<std::string> serversFromCapabilityAllowlist(const std::set<std::string>& ids) {
  std::set<std::string> servers;
  for (const std::string& raw : ids) {
    const std::string id = regTrimmed(raw);
    if (auto server = validMCPServerCapabilityID(id)) {
      servers.insert(*server);
    } else if (auto c = validMCPToolCapabilityID(id)) {
      // A tool id brings in its server too: {"mcp-tool:docs/find"} gives {"docs"}, so the list
      // shows the server of an allowed tool.
      servers.insert(c->Server);
    }
  }
  return servers;
}

// ---- List answers ------------------------------------------------------------------------------

std::string emptyCapabilityListResult(std::string_view note) {
  base::Json v = base::Json::object();
  v["note"] =
      base::TrimUnicodeSpace(note).empty() ? std::string(kRegFilteredNote) : std::string(note);
  // An explicit empty array, so a reader finds the member even when nothing is listed.
  v["servers"] = base::Json::array();
  return base::IndentJson(v);
}

namespace {

namespace jd = base::jsondecode;

// Holds the parts of a list answer that are passed on; other top-level members are lost in the
// rewrite.
struct regListPayload {
  std::vector<listServerInfo> servers;
  std::string note;
};

base::Error regDecodeListRow(const base::Json& v, listServerInfo& row) {
  // A null row keeps the default values. Its name is then empty and matches no server taken from a
  // valid id.
  if (v.is_null()) return {};
  if (!v.is_object()) return jd::TypeError(v, "servers", "agent.listServerInfo");
  if (auto e = jd::DecodeString(jd::Field(v, "name"), row.name, "servers.name")) return e;
  if (auto e = jd::DecodeString(jd::Field(v, "capability_id"), row.capability_id,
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
  // A missing or null list counts as empty, whereas any other type that is not an array is an
  // error.
  if (!servers || servers->is_null()) return p;
  if (!servers->is_array()) {
    return base::Fail(jd::TypeError(*servers, "servers", "[]agent.listServerInfo"));
  }
  for (const base::Json& v : *servers) {
    listServerInfo row;
    // One malformed row fails the whole payload, and the caller then lists no servers instead of a
    // partial answer.
    if (auto e = regDecodeListRow(v, row)) return base::Fail(e);
    p.servers.push_back(std::move(row));
  }
  return p;
}

}  // namespace

std::string filterCapabilityListResult(std::string_view text,
                                       const std::set<std::string>& servers) {
  // An empty set means that nothing is allowed, unlike an empty allowed-tools list, so it must not
  // fall through as "no filter".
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
  for (const listServerInfo& r : payload->servers) {
    // The row's name is trimmed, but the comparison is otherwise exact, including case.
    if (!servers.contains(regTrimmed(r.name))) continue;
    rows.push_back(listServerInfoJSON(r));
  }
  std::string note = regTrimmed(payload->note);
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

// Name, description, schema and read-only flag come from the wrapped tool, so the restriction
// shows only in what calls return.
std::string restrictedCapabilityProxy::Name() const { return tool_->Name(); }
std::string restrictedCapabilityProxy::Description() const { return tool_->Description(); }
std::string restrictedCapabilityProxy::Schema() const { return tool_->Schema(); }
bool restrictedCapabilityProxy::ReadOnly() const { return tool_->ReadOnly(); }

// Gives the trimmed, lower-case action when the call is allowed, so that both callers can
// recognize a list call without parsing again.
base::Result<std::string> restrictedCapabilityProxy::check(std::string_view args) const {
  std::string action;
  std::string id;
  auto parsed = base::ParseJsonKeepNumbers(args);
  base::Error err = parsed ? base::Error() : parsed.error();
  // Null arguments are accepted as an object without members; they then fail below for want of a
  // capability id.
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
  action = base::ToLowerUnicode(base::TrimUnicodeSpace(action));
  // Listing needs no id. It is let through here because the callers filter its answer.
  if (action == "list") return action;
  id = regTrimmed(id);
  if (id.empty()) return base::Fail(base::NewError("capability_id is required"));
  // Ids match as a whole: allowing "mcp-server:docs" does not by itself allow
  // "mcp-tool:docs/find", nor the other way round.
  if (!allowed_.contains(id)) {
    return base::Fail(
        base::Errorf("capability {} is outside this subagent's allowed-tools", base::Quote(id)));
  }
  return action;
}

base::Result<tool::ResolvedCall> restrictedCapabilityProxy::ResolveCall(const base::Context& ctx,
                                                                        std::string_view args) {
  // The check runs before the wrapped proxy sees the arguments, so a refused call has no effect
  // there.
  base::Result<std::string> action = check(args);
  if (!action) return base::Fail(action.error());
  if (!resolver_) return base::Fail(base::NewError("capability proxy cannot resolve calls"));
  base::Result<tool::ResolvedCall> r = resolver_->ResolveCall(ctx, args);
  // The proxy's own reading of the action counts too: whatever it lists is filtered.
  if (r && (*action == "list" || r->ProxyAction == "list") && r->SkipExecute) {
    // Applies when the resolved call already carries its answer; a list call that still has to be
    // executed is filtered in Execute.
    r->Result = filterCapabilityListResult(r->Result, servers_);
  }
  return r;
}

base::Result<std::string> restrictedCapabilityProxy::Execute(const base::Context& ctx,
                                                             std::string_view args) {
  // Checked again because Execute takes its own arguments and does not depend on an earlier
  // ResolveCall.
  base::Result<std::string> action = check(args);
  if (!action) return base::Fail(action.error());
  base::Result<std::string> out = tool_->Execute(ctx, args);
  // Errors and the answers to other actions are returned unchanged.
  if (out && *action == "list") return filterCapabilityListResult(*out, servers_);
  return out;
}

}  // namespace kestovan::agent
