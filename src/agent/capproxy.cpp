/*
 * Answers the list, inspect and decline actions of the capability proxy tool and routes call to
 * the proxied-call members. ResolveCall is the hub: it decodes the arguments, picks the branch by
 * action, and hands back a resolution that either carries a finished result or names a target to
 * run. Execute drives the same path itself, running Commit or the target and updating the ledger
 * and audit around it. Without a runtime the server data comes from the fixed specs; with one, the
 * runtime alone decides. Front ends made by cloning share the proxy state but keep their own
 * ledger and audit.
 */
#include "agent/capproxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "agent/proxycall.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"
#include "mcp/authorization.h"
#include "mcp/schema_cache.h"
#include "mcp/tools.h"

namespace kestovan::agent {

namespace jd = base::jsondecode;

const std::string_view kUseCapabilityDescription =
    "Stable capability proxy: list configured MCP servers without starting them, inspect "
    "Skill/MCP metadata, call MCP tools (including auto_start=false servers) without changing the "
    "provider tool schema, or decline a prefer capability with a non-empty reason. Skills still "
    "use run_skill; this tool only proxies MCP. The Planner leaves destructive MCP for the "
    "Executor; ordinary writer-capable agents trust installed or project-authorized MCP subject "
    "to explicit deny and mutation guards.";

// Only action is required by the schema, since the other needs depend on it. ResolveCall and
// resolveDecline check those at run time: an id for inspect, call and decline, and a non-blank
// reason for decline.
const std::string_view kUseCapabilitySchema =
    R"({"type":"object","properties":{)"
    R"("action":{"type":"string","description":"list | inspect | call | decline"},)"
    R"("capability_id":{"type":"string","description":"Capability id such as skill:review, )"
    R"(mcp-server:github, or mcp-tool:github/search_issues. Not required for action=list."},)"
    R"("arguments":{"type":"object","description":"Raw MCP tool arguments for action=call"},)"
    R"("reason":{"type":"string","description":"Required non-empty reason when action=decline"}},)"
    R"("required":["action"]})";

const std::string_view kListServersNote =
    "list does not start MCP servers. Call action=call on mcp-server:<name> to connect after "
    "authorization, or mcp-tool:<server>/<tool> for a concrete tool.";

namespace {

std::string capTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// Every answer: two-space indentation, "<", ">" and "&" escaped.
std::string capAnswerJSON(const base::Json& v, bool sort_keys = false) {
  return base::WriteJson(v, {.indent = "  ", .sort_keys = sort_keys});
}

// An empty list becomes JSON null, not [], so profiles and requires are present in the entry
// whether or not they hold anything.
base::Json capStringListOrNull(const std::vector<std::string>& items) {
  if (items.empty()) return nullptr;
  return base::Json(items);
}

// The entry's description: a free map, so its keys are written sorted.
std::string capEntryJSON(const capability::Entry& e) {
  base::Json d = base::Json::object();
  d["auto_start"] = e.AutoStart;
  d["auto_use"] = e.AutoUse;
  d["description"] = e.Description;
  d["id"] = e.ID;
  d["kind"] = e.Kind;
  d["name"] = e.Name;
  d["profiles"] = capStringListOrNull(e.Profiles);
  d["read_only"] = e.ReadOnly;
  d["requires"] = capStringListOrNull(e.Requires);
  d["status"] = e.Status;
  d["tool_name"] = e.ToolName;
  return capAnswerJSON(d, true);
}

// The decoded arguments of one call.
struct capArgs {
  std::string action;
  std::string capability_id;
  std::string arguments;  // raw JSON; "" when absent
  std::string reason;
};

// Turns the raw text into typed fields, stopping at the first field that fails to decode. A bare
// JSON null counts as no arguments: every field stays empty, and ResolveCall then rejects the
// empty action as unknown.
base::Result<capArgs> capDecodeArgs(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const base::Json& v = *parsed;
  capArgs out;
  if (v.is_null()) return out;
  if (!v.is_object()) return tl::unexpected(jd::TypeError(v, "use_capability arguments", "object"));
  if (auto err = jd::DecodeString(jd::Field(v, "action"), out.action, "action")) {
    return tl::unexpected(err);
  }
  if (auto err =
          jd::DecodeString(jd::Field(v, "capability_id"), out.capability_id, "capability_id")) {
    return tl::unexpected(err);
  }
  if (auto err = jd::DecodeString(jd::Field(v, "reason"), out.reason, "reason")) {
    return tl::unexpected(err);
  }
  if (const base::Json* a = jd::Field(v, "arguments")) {
    // Kept as given (numbers keep their literal form); only the layout is compacted.
    out.arguments = base::WriteJson(*a, {.escape_html = false});
  }
  return out;
}

}  // namespace

// The list answer is written without key sorting, so the order of these assignments is the order
// the reader sees.
base::Json listServerInfoJSON(const listServerInfo& info) {
  base::Json o = base::Json::object();
  o["name"] = info.name;
  o["capability_id"] = info.capability_id;
  o["status"] = info.status;
  o["authorized"] = info.authorized;
  o["connected"] = info.connected;
  return o;
}

// ---- Tool rows ----

base::Result<std::string> inspectToolInfoJSON(const std::vector<inspectToolInfo>& rows) {
  // No rows gives the text "null", not "[]". An inspect whose tool filter matches nothing
  // therefore ends in "Tools:" followed by null.
  if (rows.empty()) return std::string("null");
  base::Json list = base::Json::array();
  for (const inspectToolInfo& row : rows) {
    base::Json o = base::Json::object();
    o["id"] = row.id;
    o["name"] = row.name;
    o["description"] = row.description;
    o["read_only"] = row.read_only;
    // The schema text is parsed and embedded as nested JSON rather than as a quoted string. One
    // schema that does not parse fails the whole list, because there is no way to embed it, and
    // the error names the tool it belongs to.
    if (!row.input_schema.empty()) {
      auto schema = base::ParseJsonKeepNumbers(row.input_schema);
      if (!schema) {
        return tl::unexpected(
            base::Errorf("json: error calling MarshalJSON for input_schema of {}: {}", row.name,
                         schema.error()));
      }
      o["input_schema"] = std::move(*schema);
    }
    list.push_back(std::move(o));
  }
  return capAnswerJSON(list);
}

base::Result<std::string> inspectToolListJSON(std::string_view server, const mcp::ToolPtrs& tools) {
  std::vector<inspectToolInfo> rows;
  rows.reserve(tools.size());
  for (const auto& t : tools) {
    // Null entries are dropped, so the result can have fewer rows than tools has elements.
    if (!t) continue;
    inspectToolInfo row;
    // The id needs the server's own raw tool name, which only tools with MCP metadata can give.
    // Other tools still get a row, with an empty id.
    if (const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get())) {
      row.id = capability::MCPToolID(server, meta->MCPRawToolName());
    }
    row.name = t->Name();
    row.description = t->Description();
    row.read_only = t->ReadOnly();
    row.input_schema = t->Schema();
    rows.push_back(std::move(row));
  }
  return inspectToolInfoJSON(rows);
}

mcp::ToolPtrs filterInspectTools(const mcp::ToolPtrs& tools, std::string_view raw) {
  // Trimming serves only this blank test; the comparison below uses raw exactly as passed.
  if (base::TrimUnicodeSpace(raw).empty()) return tools;
  for (const auto& t : tools) {
    // A dynamic_cast of a null pointer gives null, so null entries are passed over here without a
    // check of their own.
    const auto* meta = dynamic_cast<const tool::MCPMetadata*>(t.get());
    if (meta != nullptr && meta->MCPRawToolName() == raw) return {t};
  }
  return {};
}

// ---- Construction ----

UseCapabilityTool::UseCapabilityTool(Fields f)
    : host_(std::move(f.host)),
      lifeCtx_(std::move(f.lifeCtx)),
      specs_(std::move(f.specs)),
      runtime_(std::move(f.runtime)),
      registry_(std::move(f.registry)),
      ledger_(std::move(f.ledger)),
      audit_(std::move(f.audit)),
      catalog_(std::move(f.catalog)),
      state_(f.state ? std::move(f.state) : std::make_shared<mcpProxySharedState>()) {}

std::shared_ptr<UseCapabilityTool> NewUseCapabilityTool(std::shared_ptr<mcp::Host> host,
                                                        const std::vector<mcp::Spec>& specs,
                                                        std::shared_ptr<tool::Registry> registry,
                                                        capability::Ledger ledger,
                                                        capability::Audit audit) {
  // The specs are cloned one by one, so the tool works on its own set. The empty runtime passed
  // below is what makes serverEnabled, specFor and configuredServers fall back to these specs, and
  // the null state makes the constructor create a fresh one.
  std::vector<mcp::Spec> copied;
  copied.reserve(specs.size());
  for (const mcp::Spec& s : specs) copied.push_back(cloneMCPSpec(s));
  return std::make_shared<UseCapabilityTool>(UseCapabilityTool::Fields{
      .host = std::move(host),
      .lifeCtx = base::Background(),
      .specs = std::move(copied),
      .runtime = {},
      .registry = std::move(registry),
      .ledger = std::move(ledger),
      .audit = std::move(audit),
      .catalog = nullptr,
      .state = nullptr,
  });
}

std::shared_ptr<UseCapabilityTool> UseCapabilityTool::CloneForAgent(capability::Ledger ledger,
                                                                    capability::Audit audit) const {
  // The registry is held weakly, so lock() gives null once its owner has gone, and the clone then
  // starts without a registry. Passing state_ on is what ties the clones together.
  return std::make_shared<UseCapabilityTool>(Fields{
      .host = host_,
      .lifeCtx = lifeCtx_,
      .specs = specs_,
      .runtime = runtime_,
      .registry = registry_.lock(),
      .ledger = std::move(ledger),
      .audit = std::move(audit),
      .catalog = catalog_,
      .state = state_,  // never null; a null one would be replaced by a fresh state
  });
}

std::shared_ptr<UseCapabilityTool> UseCapabilityTool::CloneForAgent(
    const std::shared_ptr<UseCapabilityTool>& t, capability::Ledger ledger,
    capability::Audit audit) {
  if (!t) return nullptr;
  return t->CloneForAgent(std::move(ledger), std::move(audit));
}

std::optional<capability::CachedToolTable> UseCapabilityTool::ConnectedProxyTools() const {
  return ensureState()->snapshotLiveTools();
}

// ---- Internal views ----

capability::Catalog UseCapabilityTool::currentCatalog() const {
  if (!catalog_) return {};
  return catalog_();
}

bool UseCapabilityTool::serverEnabled(std::string_view name) const {
  if (!runtime_) return true;
  return runtime_.serverEnabled(name);
}

// With a runtime the fixed specs are not consulted at all, so a server it does not report as
// enabled yields nothing here even if specs_ has it.
std::optional<mcp::Spec> UseCapabilityTool::specFor(std::string_view name) const {
  if (runtime_) return runtime_.enabledSpec(name);
  for (const mcp::Spec& s : specs_) {
    if (s.Name == name) return cloneMCPSpec(s);
  }
  return std::nullopt;
}

// Without a runtime, blank and repeated names are dropped and the rest sorted. Specs named "git",
// "db", "git" and "" give two rows, db and then git, the latter from the first "git" spec.
std::vector<mcpRuntimeServer> UseCapabilityTool::configuredServers() const {
  if (runtime_) return runtime_.configuredServers();
  std::vector<mcpRuntimeServer> out;
  std::unordered_set<std::string> seen;
  for (const mcp::Spec& s : specs_) {
    std::string name = capTrimmed(s.Name);
    // insert both tests and records the name. It stores a copy, so name can still be moved into
    // the row below.
    if (name.empty() || !seen.insert(name).second) continue;
    mcpRuntimeServer row;
    row.spec = cloneMCPSpec(s);
    row.entry.name = std::move(name);
    row.enabled = true;
    out.push_back(std::move(row));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.spec.Name < b.spec.Name; });
  return out;
}

// ---- Resolution ----

base::Result<tool::ResolvedCall> UseCapabilityTool::ResolveCall(const base::Context& ctx,
                                                                std::string_view args) {
  auto decoded = capDecodeArgs(args);
  if (!decoded) return tl::unexpected(base::Errorf("invalid args: {}", decoded.error()));
  // The action is matched without regard to case or outer spaces, so " List " works as "list". The
  // id is only trimmed and keeps its case.
  const std::string action = base::ToLowerUnicode(base::TrimUnicodeSpace(decoded->action));
  const std::string id = capTrimmed(decoded->capability_id);

  // These fields are filled before branching so that each kind of resolution carries them; Execute
  // later reads ProxyAction, CapabilityID and Args from it.
  tool::ResolvedCall r;
  r.DisplayName = std::string(kUseCapabilityName);
  r.ProxyAction = action;
  r.CapabilityID = id;
  r.Args = decoded->arguments;

  if (action == "call") {
    if (id.empty())
      return tl::unexpected(base::NewError("capability_id is required for action=call"));
    return resolveCall(ctx, id, decoded->arguments, std::move(r));
  }
  if (action == "list" || action == "inspect") {
    if (action == "inspect" && id.empty()) {
      return tl::unexpected(base::NewError("capability_id is required for action=inspect"));
    }
    auto answer = action == "list" ? listServers() : inspect(ctx, id);
    if (!answer) {
      // In these audit calls the first flag marks a list or inspect, the second a call, and the
      // third a failure. List and inspect are recorded here at resolution, so Execute does not
      // record them again.
      audit_.RecordMCPProxy(true, false, true);
      return tl::unexpected(answer.error());
    }
    audit_.RecordMCPProxy(true, false, false);
    // The answer is already complete, so there is no target to run; this flag sends Execute down
    // its finished-result branch.
    r.SkipExecute = true;
    r.ReadOnly = true;
    r.Result = std::move(*answer);
    return r;
  }
  if (action == "decline") {
    if (id.empty()) {
      return tl::unexpected(base::NewError("capability_id is required for action=decline"));
    }
    return resolveDecline(std::move(r), decoded->reason);
  }
  // The error quotes the action as the model sent it, not the trimmed lower-case form used for
  // matching.
  return tl::unexpected(base::NewError(fmt::format(
      "unknown action {}; use list, inspect, call, or decline", base::Quote(decoded->action))));
}

base::Result<tool::ResolvedCall> UseCapabilityTool::resolveDecline(tool::ResolvedCall r,
                                                                   std::string_view reason) {
  const std::string why = capTrimmed(reason);
  if (why.empty()) return tl::unexpected(base::NewError("reason is required for action=decline"));
  // Only an entry the ledger knows and marks as required blocks the decline. An id without a
  // ledger entry passes this check.
  if (auto entry = ledger_.Get(r.CapabilityID);
      entry && entry->Policy == capability::kAutoUseRequire) {
    return tl::unexpected(base::NewError(
        fmt::format("cannot decline a require capability {}", base::Quote(r.CapabilityID))));
  }
  r.SkipExecute = true;
  r.ReadOnly = true;
  r.Result = fmt::format("declined capability {}: {}", r.CapabilityID, why);
  // Resolving changes nothing in the ledger; the decline is recorded only when the caller runs
  // Commit. The lambda captures everything by value, so it does not depend on this tool still
  // existing. If MarkDeclined fails, its error is returned and the decline is not counted in the
  // audit.
  r.Commit = [ledger = ledger_, audit = audit_, id = r.CapabilityID, why]() mutable {
    if (auto err = ledger.MarkDeclined(id, why)) return err;
    audit.RecordDecline();
    return base::Error();
  };
  return r;
}

base::Result<std::string> UseCapabilityTool::listServers() const {
  const std::vector<mcpRuntimeServer> rows = configuredServers();
  const std::vector<mcp::Failure> failures =
      host_ ? host_->Failures() : std::vector<mcp::Failure>{};
  base::Json servers = base::Json::array();
  for (const mcpRuntimeServer& row : rows) {
    const std::string name = capTrimmed(row.spec.Name);
    if (name.empty()) continue;
    // Stored authorization is merged into a separate spec, and that resolved spec serves both the
    // authorized flag and the client lookup, so the two describe the same configuration.
    const mcp::Spec resolved = mcp::ResolveStoredAuthorization(base::Background(), row.spec);
    listServerInfo info;
    info.name = name;
    info.capability_id = capability::MCPServerID(name);
    info.authorized = resolved.ServerAuthorized();
    info.connected = row.enabled && info.authorized && host_ && host_->HasClientForSpec(resolved);
    // The order of these tests sets which status wins. A disabled server shows as disabled even if
    // it failed earlier, and a connected one shows as ready despite an old failure. A recorded
    // failure counts only when its error text is not blank.
    if (!row.enabled) {
      info.status = capability::kStatusDisabled;
    } else if (info.connected) {
      info.status = capability::kStatusReady;
    } else if (std::any_of(failures.begin(), failures.end(), [&](const mcp::Failure& f) {
                 return f.Name == name && !base::TrimUnicodeSpace(f.Error).empty();
               })) {
      info.status = capability::kStatusFailed;
    } else {
      info.status = capability::kStatusConfigured;
    }
    servers.push_back(listServerInfoJSON(info));
  }
  base::Json answer = base::Json::object();
  answer["note"] = kListServersNote;
  answer["servers"] = std::move(servers);
  return capAnswerJSON(answer);
}

base::Result<std::string> UseCapabilityTool::inspect(const base::Context& ctx,
                                                     std::string_view id) {
  const capability::Catalog catalog = currentCatalog();
  const auto entry = catalog.Lookup(id);
  // The entry must carry exactly the requested id, so a lookup that lands on an entry with a
  // different id is treated as unknown.
  if (!entry || entry->ID != id) {
    return tl::unexpected(base::NewError(fmt::format("unknown capability_id {}", base::Quote(id))));
  }
  std::string d = capEntryJSON(*entry);
  if (entry->Kind != capability::kKindMCPServer && entry->Kind != capability::kKindMCPTool) {
    return d;
  }

  // Source names the server; ConnectName stands in when Source is blank.
  std::string server = capTrimmed(entry->Source).empty() ? entry->ConnectName : entry->Source;
  std::string raw;
  // For a tool entry the id itself names server and tool: "mcp-tool:github/search_issues" gives
  // github and search_issues. The server part fills in a missing name. If it disagrees with the
  // entry, only the description is returned, so tools of another server are not shown under this
  // id.
  if (entry->Kind == capability::kKindMCPTool) {
    auto parts = parseMCPCapabilityID(id);
    if (!parts) return d;
    if (base::TrimUnicodeSpace(server).empty()) server = parts->server;
    if (server != parts->server) return d;
    raw = std::move(parts->tool);
  }
  if (base::TrimUnicodeSpace(server).empty()) return d;

  // This comes before both tool sources, so a disabled server shows neither live nor cached tools.
  if (runtime_ && !serverEnabled(server)) return d + "\n\nServer is disabled in this session.";

  if (host_ && host_->HasClient(server)) {
    auto tools = serverTools(ctx, server);
    // A listing failure is reported inside a successful answer, so the model still gets the
    // description. A schema that cannot be embedded, by contrast, fails the whole inspect.
    if (!tools) return d + "\n\nTool listing failed: " + tools.error().Message();
    auto list = inspectToolListJSON(server, filterInspectTools(*tools, raw));
    if (!list) return tl::unexpected(list.error());
    return d + "\n\nTools:\n" + *list;
  }

  const auto spec = specFor(server);
  if (spec) {
    // With no live client, the tools come from the cached schema and nothing is started. An empty
    // cached table is treated like a missing one and leads to the connect hint below.
    if (auto cached = mcp::LoadCachedSchemaForSpec(*spec); cached && !cached->Tools.empty()) {
      std::vector<inspectToolInfo> rows;
      for (const mcp::CachedTool& t : cached->Tools) {
        // raw is empty when a whole server is inspected, which keeps every tool; for a tool id
        // only the exact raw name stays.
        if (!raw.empty() && t.Name != raw) continue;
        rows.push_back({.id = capability::MCPToolID(server, t.Name),
                        .name = mcp::ModelToolName(server, t.Name),
                        .description = t.Description,
                        .read_only = t.ReadOnly,
                        .input_schema = t.Schema});
      }
      auto list = inspectToolInfoJSON(rows);
      if (!list) return tl::unexpected(list.error());
      return d + "\n\nTools (from cached schema; server not started):\n" + *list;
    }
    return d +
           "\n\nServer not connected and no cached tool schema; call "
           "use_capability(action=\"call\", capability_id=\"mcp-server:" +
           server + "\") to connect (after approval) and list its tools.";
  }
  return d;
}

// ---- Direct execution ----

base::Result<std::string> UseCapabilityTool::Execute(const base::Context& ctx,
                                                     std::string_view args) {
  auto r = ResolveCall(ctx, args);
  if (!r) return tl::unexpected(r.error());
  if (r->SkipExecute) {
    // Commit runs before the result is released: if it fails, the caller gets that error instead
    // of the answer.
    if (r->Commit) {
      if (auto err = r->Commit()) return tl::unexpected(err);
    }
    // A call can also finish during resolution, for example listing a connected server, and is
    // then recorded as a success here. An unavailable call is left out because its own Commit has
    // already recorded the failure.
    if (r->ProxyAction == "call" && !r->Unavailable) {
      ledger_.MarkSucceeded(r->CapabilityID);
      audit_.RecordMCPProxy(false, true, false);
    }
    return r->Result;
  }
  if (!r->Target) {
    return tl::unexpected(
        base::NewError(fmt::format("no target tool resolved for {}", r->CapabilityID)));
  }
  // Marked before the target runs, so the ledger shows the attempt while it is in progress; the
  // outcome is then set by MarkFailed or MarkSucceeded.
  ledger_.MarkInvoked(r->CapabilityID);
  audit_.RecordMCPProxy(false, true, false);
  auto out = r->Target->Execute(ctx, r->Args);
  if (!out) {
    ledger_.MarkFailed(r->CapabilityID, out.error().Message());
    audit_.RecordMCPProxy(false, true, true);
    return out;
  }
  ledger_.MarkSucceeded(r->CapabilityID);
  return out;
}

}  // namespace kestovan::agent
