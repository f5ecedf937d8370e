/*
 * Flattens registry rows, skills and MCP declarations into one list of entries, then merges, sorts
 * and fingerprints it. BuildCatalog runs the three append helpers over a single list, settles
 * shared ids by status rank and moves the survivors out in order. The public per-kind builders run
 * the same helpers but neither merge nor sort. LoadCachedToolsForSpecs prepares two of the tables
 * that the server entries are later derived from. Server names are trimmed on both sides, which is
 * what makes the table lookups match.
 */
#include "capability/catalog.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "base/unicode.h"
#include "mcp/tools.h"
#include "skill/store.h"

namespace kestovan::capability {

namespace {

// The tools whose registration makes skills usable without connecting the skill source.
bool skillToolsRegistered(const std::vector<tool::ContractEntry>& tools) {
  return std::any_of(tools.begin(), tools.end(), [](const tool::ContractEntry& t) {
    return t.Name == "run_skill" || t.Name == "read_skill" || t.Name == "read_only_skill";
  });
}

// Null means the server is absent. The table's transparent comparator allows the search without
// building a std::string; the pointer stays good only as long as the table's element does.
template <typename T>
const T* findServer(const ServerTable<T>& table, std::string_view server) {
  const auto it = table.find(server);
  return it == table.end() ? nullptr : &it->second;
}

// An absent server and one stored as false read the same.
bool tableSaysTrue(const ServerTable<bool>& table, std::string_view server) {
  const bool* v = findServer(table, server);
  return v != nullptr && *v;
}

// Hands out a reference in every case: the static empty list for an absent server or a null list,
// otherwise the list owned by the table, which must therefore outlive the use.
const std::vector<mcp::CachedTool>& toolsOf(const CachedToolTable& table, std::string_view server) {
  static const std::vector<mcp::CachedTool> kNone;
  const auto* v = findServer(table, server);
  return v == nullptr || *v == nullptr ? kNone : **v;
}

// The order of the tests is the precedence: a server that is both disabled and connected is
// "disabled", and a recorded failure outweighs a connection. An empty failure text does not count
// as a failure.
Status serverStatus(std::string_view server, const MCPTables& mcp) {
  if (tableSaysTrue(mcp.Disabled, server)) return Status(kStatusDisabled);
  if (const std::string* f = findServer(mcp.Failures, server); f != nullptr && !f->empty()) {
    return Status(kStatusFailed);
  }
  if (tableSaysTrue(mcp.Connected, server)) return Status(kStatusReady);
  // A server missing from a given CacheCurrent table counts as not current, so it is "stale" if it
  // has cached tools and "configured" if it has none.
  if (mcp.CacheCurrent && !tableSaysTrue(*mcp.CacheCurrent, server) &&
      !toolsOf(mcp.CachedTools, server).empty()) {
    return Status(kStatusStale);
  }
  return Status(kStatusConfigured);
}

}  // namespace

std::string ToolID(std::string_view name) { return std::string(kToolIDPrefix).append(name); }

std::string MCPToolID(std::string_view server, std::string_view tool) {
  std::string id(kMCPToolIDPrefix);
  id.append(server).append("/").append(tool);
  return id;
}

std::string MCPServerID(std::string_view server) {
  return std::string(kMCPServerIDPrefix).append(server);
}

std::string SkillID(std::string_view name) { return std::string(kSkillIDPrefix).append(name); }

// "disabled" falls to 0 along with unknown texts, so any ranked status can replace it.
int rankStatus(std::string_view status) {
  if (status == kStatusReady) return 4;
  if (status == kStatusConfigured) return 3;
  if (status == kStatusStale) return 2;
  if (status == kStatusFailed) return 1;
  return 0;
}

std::string normalize(std::string_view s) { return lower(base::TrimUnicodeSpace(s)); }

std::string lower(std::string_view s) {
  return base::ToLowerUnicode(s, base::InvalidUTF8::kReplace);
}

// The empty result leaves the default to the caller: " Prefer " gives "prefer", while "always"
// gives "" and appendSkillEntries then picks a policy.
AutoUse normalizeAutoUse(std::string_view v) {
  const std::string n = normalize(v);
  if (n == kAutoUseRequire || n == kAutoUsePrefer || n == kAutoUseSuggest || n == kAutoUseOff) {
    return n;
  }
  return {};
}

std::vector<std::string> cleanList(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  // The views point into items, which does not change here. Views into out would dangle, since its
  // strings move when the vector grows.
  std::unordered_set<std::string_view> seen;
  for (const std::string& item : items) {
    const std::string_view t = base::TrimUnicodeSpace(item);
    if (t.empty() || !seen.insert(t).second) continue;
    out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> normalizeProfiles(const std::vector<std::string>& profiles) {
  std::vector<std::string> out;
  for (const std::string& p : profiles) {
    // Normalising comes before both tests, so {"Economy ", "economy", "fast"} yields just
    // {"economy"}. A linear search is enough, as out never holds more than three names.
    std::string n = normalize(p);
    if (n != kProfileEconomy && n != kProfileBalanced && n != kProfileDelivery) continue;
    if (std::find(out.begin(), out.end(), n) != out.end()) continue;
    out.push_back(std::move(n));
  }
  return out;
}

// The result depends on the order of the entries, so BuildCatalog calls it after sorting. A
// changed description or trigger does not alter it. The 8 is a byte count, giving 16 hex digits.
std::string catalogFingerprint(const std::vector<Entry>& entries) {
  std::string data;
  for (const Entry& e : entries) {
    data.append(e.ID).append("|").append(e.Kind).append("|").append(e.Status).append("|");
    data.append(e.AutoUse).append("\n");
  }
  return base::Sha256Hex(data, 8);
}

namespace {

// The entries are large (about 500 bytes): the builders append to one list the caller sized.
void appendToolEntries(std::vector<Entry>& out, const std::vector<tool::ContractEntry>& tools) {
  for (const tool::ContractEntry& t : tools) {
    Entry e;
    e.Description = std::string(base::TrimUnicodeSpace(t.Description));
    e.Status = kStatusReady;
    e.ReadOnly = t.ReadOnly;
    e.ToolName = t.Name;
    // A row named "mcp__gh__search" gets the id "mcp-tool:gh/search", the same id
    // appendMCPServerEntries forms for a listed tool, which lets BuildCatalog merge the two.
    // ToolName keeps the registered name.
    if (const auto mcp = tool::SplitMCPName(t.Name)) {
      e.ID = MCPToolID(mcp->Server, mcp->Tool);
      e.Kind = kKindMCPTool;
      e.Name = mcp->Server + "/" + mcp->Tool;
      e.Source = mcp->Server;
      e.ConnectName = mcp->Server;
    } else {
      e.ID = ToolID(t.Name);
      e.Kind = kKindTool;
      e.Name = t.Name;
    }
    out.push_back(std::move(e));
  }
}

// With a profile, only the skills allowed in it, with their profiles normalised.
void appendSkillEntries(std::vector<Entry>& out, const std::vector<skill::Skill>& skills,
                        const std::vector<tool::ContractEntry>& tools,
                        std::optional<std::string_view> profile) {
  const bool registered = skillToolsRegistered(tools);
  for (const skill::Skill& s : skills) {
    if (profile && !skill::AllowedInProfile(*profile, s)) continue;
    Entry e;
    e.ID = SkillID(s.Name);
    e.Kind = kKindSkill;
    e.Name = s.Name;
    e.Description = s.Description;
    e.Source = s.Scope;
    // Without a registered skill tool the skill is only "configured", and ConnectSource below
    // names what has to be connected first.
    e.Status = registered ? kStatusReady : kStatusConfigured;
    e.Cost = std::string(base::TrimUnicodeSpace(s.Cost));
    e.AutoUse = normalizeAutoUse(s.AutoUse);
    // Applies only when the skill states no recognised policy; an explicit "off" is kept. A skill
    // with triggers is then preferred, one without is merely suggested.
    if (e.AutoUse.empty()) e.AutoUse = s.Triggers.empty() ? kAutoUseSuggest : kAutoUsePrefer;
    e.Triggers = cleanList(s.Triggers);
    e.NegativeTriggers = cleanList(s.NegativeTriggers);
    e.NeedsFreshData = s.NeedsFreshData;
    e.ToolName = kRunSkillTool;
    if (!registered) e.ConnectSource = kConnectSourceSkills;
    e.Requires = cleanList(s.Requires);
    // Without a profile the names are only trimmed and freed of repeats, so one that is not a
    // known profile survives here.
    e.Profiles = profile ? normalizeProfiles(s.Profiles) : cleanList(s.Profiles);
    out.push_back(std::move(e));
  }
}

void appendMCPServerEntries(std::vector<Entry>& out, const std::vector<tool::ContractEntry>& tools,
                            const std::vector<config::PluginEntry>& servers, const MCPTables& mcp) {
  std::unordered_set<std::string> handled;
  for (const config::PluginEntry& decl : servers) {
    const std::string server(base::TrimUnicodeSpace(decl.name));
    // The first declaration of a name wins; a later one with the same trimmed name is skipped
    // together with its tools.
    if (server.empty() || !handled.insert(server).second) continue;

    Entry s;
    s.ID = MCPServerID(server);
    s.Kind = kKindMCPServer;
    s.Name = server;
    s.Description = "MCP server " + server;
    s.Source = server;
    s.Status = serverStatus(server, mcp);
    s.ConnectSource = kConnectSourceMCP;
    s.ConnectName = server;
    s.AutoStart = decl.ShouldAutoStart();
    // Copied whatever the status is, so a disabled server still shows its recorded failure.
    if (const std::string* f = findServer(mcp.Failures, server); f != nullptr) {
      s.FailureReason = *f;
    }

    // The proxy's tools stand for the server unless the registry holds its live tools; a ready
    // server's tools are registry rows already; otherwise the cache lists them.
    const std::vector<mcp::CachedTool>* listed = nullptr;
    // Set on the same branches as listed and read only when listed is not null.
    Status tool_status;
    const auto& proxy = toolsOf(mcp.ProxyTools, server);
    const std::string prefix = mcp::ToolPrefix(server);
    // A single registry name with the server's prefix is taken as proof that its live tools are
    // registered.
    const bool registered = std::any_of(tools.begin(), tools.end(),
                                        [&](const auto& t) { return t.Name.starts_with(prefix); });
    // Three outcomes: proxy tools are listed as "ready" even if the server itself is only
    // "configured"; a server that is not ready lists its cached tools; a ready one without that
    // proxy case lists nothing and leaves its tools to the registry rows.
    if (!proxy.empty() && !registered) {
      listed = &proxy;
      tool_status = kStatusReady;
    } else if (s.Status != kStatusReady) {
      listed = &toolsOf(mcp.CachedTools, server);
      // Only "stale" is handed down; cached tools of a failed or disabled server are listed as
      // "configured".
      tool_status = s.Status == kStatusStale ? kStatusStale : kStatusConfigured;
    }
    // Taken before s is moved into the list, because s must not be read after that.
    const bool auto_start = s.AutoStart;
    out.push_back(std::move(s));
    if (listed == nullptr) continue;

    for (const mcp::CachedTool& t : *listed) {
      const std::string name(base::TrimUnicodeSpace(t.Name));
      if (name.empty()) continue;
      Entry e;
      e.ID = MCPToolID(server, name);
      e.Kind = kKindMCPTool;
      e.Name = server + "/" + name;
      e.Description = std::string(base::TrimUnicodeSpace(t.Description));
      e.Source = server;
      e.Status = tool_status;
      e.ReadOnly = t.ReadOnly;
      e.Destructive = t.Destructive;
      // The name the model calls is built separately from the id, which joins server and tool with
      // a slash.
      e.ToolName = mcp::ModelToolName(server, name);
      e.ConnectSource = kConnectSourceMCP;
      e.ConnectName = server;
      e.AutoStart = auto_start;
      out.push_back(std::move(e));
    }
  }
}

// An upper bound of MCPServerEntries' length.
size_t mcpEntriesBound(const std::vector<config::PluginEntry>& servers, const MCPTables& mcp) {
  // Counts both tables in full, although a server lists from one of them at most and a table may
  // name undeclared servers. The result serves only to reserve space, so being too high is
  // harmless.
  size_t n = servers.size();
  for (const auto* table : {&mcp.CachedTools, &mcp.ProxyTools}) {
    for (const auto& [server, tools] : *table) n += tools ? tools->size() : 0;
  }
  return n;
}

}  // namespace

std::vector<Entry> ToolEntries(const std::vector<tool::ContractEntry>& tools) {
  std::vector<Entry> out;
  out.reserve(tools.size());
  appendToolEntries(out, tools);
  return out;
}

std::vector<Entry> SkillEntries(const std::vector<skill::Skill>& skills,
                                const std::vector<tool::ContractEntry>& tools) {
  std::vector<Entry> out;
  out.reserve(skills.size());
  appendSkillEntries(out, skills, tools, std::nullopt);
  return out;
}

std::vector<Entry> SkillEntriesFiltered(const std::vector<skill::Skill>& skills,
                                        const std::vector<tool::ContractEntry>& tools,
                                        std::string_view profile) {
  std::vector<Entry> out;
  // The profile is passed on even when it is empty; unlike BuildCatalog, this function does not
  // turn "" into "balanced".
  appendSkillEntries(out, skills, tools, profile);
  return out;
}

std::vector<Entry> MCPServerEntries(const std::vector<tool::ContractEntry>& tools,
                                    const std::vector<config::PluginEntry>& servers,
                                    const MCPTables& mcp) {
  std::vector<Entry> out;
  out.reserve(mcpEntriesBound(servers, mcp));
  appendMCPServerEntries(out, tools, servers, mcp);
  return out;
}

Catalog BuildCatalog(const std::vector<tool::ContractEntry>& tools,
                     const std::vector<skill::Skill>& skills,
                     const std::vector<config::PluginEntry>& servers, std::string_view profile,
                     const MCPTables& mcp) {
  std::vector<Entry> all;
  all.reserve(tools.size() + skills.size() + mcpEntriesBound(servers, mcp));
  // Registry rows go in first, so on equal rank they keep their place and content against tools
  // listed later for a server.
  appendToolEntries(all, tools);
  appendSkillEntries(all, skills, tools, profile.empty() ? kProfileBalanced : profile);
  appendMCPServerEntries(all, tools, servers, mcp);

  // One entry per id: the first keeps its place; a later one replaces its content only when its
  // status ranks strictly higher (a registered tool the cache also lists stays "ready").
  std::vector<size_t> kept;
  kept.reserve(all.size());
  // The keys are views of the IDs inside all, so all must neither grow nor give up its strings
  // until the merge loop is done.
  std::unordered_map<std::string_view, size_t> at;
  at.reserve(all.size());
  for (size_t i = 0; i < all.size(); ++i) {
    // The value is a position in kept, not in all. If entry 1 is "stale" and entry 5 has the same
    // id and is "ready", 4 > 2 puts 5 into the slot that held 1; with equal ranks the slot stays
    // as it is.
    const auto [it, fresh] = at.try_emplace(all[i].ID, kept.size());
    if (fresh) {
      kept.push_back(i);
    } else if (rankStatus(all[i].Status) > rankStatus(all[kept[it->second]].Status)) {
      kept[it->second] = i;
    }
  }
  // Entries are large: sort their positions, then move each once.
  std::stable_sort(kept.begin(), kept.end(), [&](size_t a, size_t b) {
    const Entry &x = all[a], &y = all[b];
    // Kinds compare as text, giving "mcp-server", "mcp-tool", "skill", "tool". Ids are unique by
    // now, so the order does not depend on the input order.
    if (x.Kind != y.Kind) return x.Kind < y.Kind;
    return x.ID < y.ID;
  });
  Catalog c;
  c.Entries.reserve(kept.size());
  // The indices in kept are distinct, so no entry is moved from twice. The fingerprint has to read
  // c.Entries, as the strings in all are gone after this.
  for (const size_t i : kept) c.Entries.push_back(std::move(all[i]));
  c.Fingerprint = catalogFingerprint(c.Entries);
  return c;
}

// Takes the list by value: a caller that moves it in hands it over without copying the tools.
CachedToolList ShareCachedTools(std::vector<mcp::CachedTool> tools) {
  return std::make_shared<const std::vector<mcp::CachedTool>>(std::move(tools));
}

CachedToolsForSpecs LoadCachedToolsForSpecs(const std::vector<mcp::Spec>& specs) {
  CachedToolsForSpecs out;
  for (const mcp::Spec& spec : specs) {
    const std::string name(base::TrimUnicodeSpace(spec.Name));
    if (name.empty()) continue;
    // The key is computed from the present spec. A schema stored under another key is still
    // returned, with current false, which serverStatus can turn into "stale".
    auto [schema, current] = mcp::LoadCachedSchemaAny(name, mcp::SchemaCacheKey(spec));
    if (!schema || schema->Tools.empty()) continue;
    // Both tables are written together, so they hold the same servers; a later spec with the same
    // trimmed name replaces both values.
    out.CachedTools.insert_or_assign(name, ShareCachedTools(std::move(schema->Tools)));
    out.CacheCurrent.insert_or_assign(name, current);
  }
  return out;
}

// Scans linearly and returns a copy, which stays usable after the catalogue is gone.
std::optional<Entry> Catalog::Lookup(std::string_view id) const {
  id = base::TrimUnicodeSpace(id);
  for (const Entry& e : Entries) {
    if (e.ID == id) return e;
  }
  return std::nullopt;
}

// Blank ids are skipped, so an empty or all-blank list is ready. With "tool:a" ready and "skill:x"
// only "configured", {"tool:a", " ", " skill:x"} gives Missing {"skill:x"} and Ready false.
Readiness Catalog::RequiresReady(const std::vector<std::string>& ids) const {
  Readiness r;
  for (const std::string& raw : ids) {
    const std::string_view id = base::TrimUnicodeSpace(raw);
    if (id.empty()) continue;
    const auto it =
        std::find_if(Entries.begin(), Entries.end(), [&](const Entry& e) { return e.ID == id; });
    if (it == Entries.end() || it->Status != kStatusReady) r.Missing.emplace_back(id);
  }
  r.Ready = r.Missing.empty();
  return r;
}

}  // namespace kestovan::capability
