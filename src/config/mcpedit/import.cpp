/*
 * Finds the MCP servers that cc-switch has switched on, turns them into plugin entries, labels
 * them for a picker and merges them into the user configuration. LoadCCSwitchMCP picks one of two
 * routes: the database (inspect the table, query it, decode the rows, convert them) or, without
 * one, the legacy JSON files. Both routes build entries with pluginFromMCPServerSpec and pass them
 * through validatePlugin, so the picker and the import receive the same kind of entry whatever the
 * source. Writing goes through importMCPEntries, which takes the edit lock before it loads the
 * configuration and keeps it until the save is done. Nothing is remembered between calls, and a
 * failure at any step ends the call with an error instead of a partial list.
 */
#include "config/mcpedit/import.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "childenv/childenv.h"
#include "config/edit/save.h"
#include "config/editlock.h"
#include "config/load/load_edit.h"
#include "config/mcp/checks.h"
#include "config/mcp/json.h"
#include "config/mcp/project.h"
#include "config/mcpedit/edit.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "proc/command.h"
#include "proc/run.h"

namespace kestovan::config {

using base::Json;

namespace {

constexpr std::string_view kDatabase = "cc-switch.db";
// 64 << 20 is 67,108,864 bytes, which still fits the int in which the shift is computed.
constexpr size_t kOutputLimit = 64 << 20;

// Only the six fields that make a declaration; timeouts, auto-start and tier stay unset.
PluginEntry pluginFromMCPServerSpec(std::string name, const MCPServerSpec& spec) {
  PluginEntry p;
  p.name = std::move(name);
  p.type = spec.type;
  p.command = spec.command;
  p.args = spec.args;
  p.env = spec.env;
  p.url = spec.url;
  p.headers = spec.headers;
  return p;
}

// Adds the prefix that validatePlugin's own messages lack, so a bad server reads as "cc-switch
// import: plugin ...".
base::Error importError(const base::Error& cause) {
  return base::Errorf("cc-switch import: {}", cause);
}

// Runs sqlite3 with the arguments; its standard output, or the run's error.
base::Result<std::string> runSQLite(const base::Context& ctx, const std::string& sqlite3,
                                    std::vector<std::string> args) {
  // Args is replaced as a whole below and includes the program's own name as its first element.
  // Without this insert, sqlite3 would take "-readonly" for its name and lose the option.
  args.insert(args.begin(), sqlite3);
  auto cmd = std::make_shared<proc::Command>(ctx, sqlite3, std::vector<std::string>());
  cmd->Args = std::move(args);
  cmd->Env = childenv::ProcessEnv();
  auto out = proc::Capture::New(kOutputLimit);
  cmd->Stdout = out->AsStdio();
  proc::RunResult run = proc::RunCommand(ctx, cmd, proc::RunOptions{});
  if (run.err) return base::Fail(run.err);
  // A cut-off result must not reach the JSON parser, where it would look like damaged data; the
  // size is reported instead.
  if (out->Truncated()) {
    return base::Fail(base::NewError(fmt::format("output larger than {} bytes", kOutputLimit)));
  }
  return out->String();
}

// Returns true when stat fails, with err set so that the caller can ask base::ErrnoOf for the
// cause. On success err is left as it was.
bool hasStatError(const std::string& path, base::Error& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  err = base::ErrnoError("stat " + path);
  return true;
}

// Case-sensitive substring search, so callers pass a name already in lower case. A needle matches
// anywhere: "ynote" is found in "my-ynote".
bool containsAny(std::string_view s, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](std::string_view n) { return s.find(n) != std::string_view::npos; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Reading.

base::Result<std::string> ccSwitchDataDir() {
  const std::string home = paths::userHomeDir();
  if (home.empty()) {
    return base::Fail(base::Errorf("cc-switch import: resolve home: {}",
                                   base::NewError("home folder is not known")));
  }
  return paths::Join({home, ".cc-switch"});
}

base::Result<std::vector<PluginEntry>> LoadCCSwitchMCP(const base::Context& ctx) {
  // Tested before the home folder is resolved, so an isolated run returns an empty list even where
  // no home folder is known.
  if (!paths::IsolatedHomeDir().empty()) return std::vector<PluginEntry>();
  auto dir = ccSwitchDataDir();
  if (!dir) return base::Fail(dir.error());
  const std::string db = paths::Join({*dir, kDatabase});
  base::Error stat_err;
  // An existing database decides alone, even when it yields no servers. Only ENOENT leads on to
  // the legacy files; any other failure, such as a denied permission, is returned, as otherwise
  // older data would silently stand in for a database that is there.
  if (!hasStatError(db, stat_err)) return loadCCSwitchMCPDB(ctx, db);
  if (base::ErrnoOf(stat_err) != ENOENT) return base::Fail(stat_err);
  for (std::string_view file : {"config.json", "config.json.migrated", "config.json.bak"}) {
    auto servers = loadCCSwitchLegacyConfig(paths::Join({*dir, file}));
    if (!servers) {
      // This works because loadCCSwitchLegacyConfig passes read errors on unwrapped. A file that
      // exists but does not parse ends the search here, and the later names are not tried.
      if (base::ErrnoOf(servers.error()) == ENOENT) continue;
      return base::Fail(servers.error());
    }
    // A file with nothing switched on counts like a missing one, and the search goes on to the
    // next name.
    if (!servers->empty()) return servers;
  }
  // No database and no legacy file with servers (cc-switch never ran here): nothing to import.
  return std::vector<PluginEntry>();
}

base::Result<ccSwitchDBShape> ccSwitchDBInspect(const base::Context& ctx,
                                                const std::string& sqlite3,
                                                const std::string& db_path) {
  auto out =
      runSQLite(ctx, sqlite3,
                {"-readonly", db_path,
                 "SELECT COUNT(*) || ' ' || COUNT(CASE WHEN name = 'enabled_kestovan' THEN 1 "
                 "END) FROM pragma_table_info('mcp_servers')"});
  if (!out)
    return base::Fail(base::Errorf("cc-switch import: inspect {}: {}", db_path, out.error()));
  const std::string_view counts = base::TrimSpace(*out);
  const size_t space = counts.find(' ');
  const std::string_view column = space == std::string_view::npos ? "" : counts.substr(space + 1);
  // The name test can count at most one column, so the second number must be 0 or 1. Other output,
  // including empty output, becomes an error below rather than a guess about the table.
  if (space != std::string_view::npos && (column == "0" || column == "1")) {
    return ccSwitchDBShape{.has_table = counts.substr(0, space) != "0",
                           .has_kestovan_column = column == "1"};
  }
  return base::Fail(
      base::NewError(fmt::format("cc-switch import: inspect {}: unexpected mcp_servers columns {}",
                                 db_path, base::Quote(counts))));
}

base::Result<std::vector<PluginEntry>> loadCCSwitchMCPDB(const base::Context& ctx,
                                                         const std::string& db_path) {
  base::Error stat_err;
  // LoadCCSwitchMCP has already made this check, but the function can also be called directly. A
  // missing file is then reported as a stat failure before sqlite3 is looked up.
  if (hasStatError(db_path, stat_err)) return base::Fail(stat_err);
  std::optional<std::string> sqlite3 = base::env::LookPath("sqlite3");
  // The database exists by now and may hold servers, so a missing program is an error and not an
  // empty list.
  if (!sqlite3) {
    return base::Fail(
        base::NewError(fmt::format("cc-switch import: sqlite3 not found to read {}", db_path)));
  }
  auto shape = ccSwitchDBInspect(ctx, *sqlite3, db_path);
  if (!shape) return base::Fail(shape.error());
  if (!shape->has_table) return std::vector<PluginEntry>();  // an empty database: no servers
  // The query may only name a column that exists, or sqlite3 would reject the statement; hence the
  // inspection first. Comparing with 1 also leaves out rows whose flag is NULL. Sorting by id
  // after name fixes the order of rows that share a name.
  const std::string query =
      shape->has_kestovan_column
          ? "SELECT id, name, server_config FROM mcp_servers WHERE enabled_kestovan = 1 ORDER BY "
            "name, id"
          : "SELECT id, name, server_config FROM mcp_servers WHERE enabled_codex = 1 ORDER BY "
            "name, id";
  auto out = runSQLite(ctx, *sqlite3, {"-readonly", "-json", db_path, query});
  if (!out) return base::Fail(base::Errorf("cc-switch import: read {}: {}", db_path, out.error()));
  // For a result without rows sqlite3 can print nothing at all, even with -json. Empty text is not
  // valid JSON, so it has to be caught before the decoding.
  if (base::TrimSpace(*out).empty()) return std::vector<PluginEntry>();
  auto rows = decodeCCSwitchRows(*out);
  if (!rows) return base::Fail(rows.error());
  return ccSwitchRowsToPlugins(*rows);
}

base::Result<std::vector<CCSwitchMCPRow>> decodeCCSwitchRows(std::string_view output) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Errorf("cc-switch import: parse sqlite output: {}", cause));
  };
  auto v = base::ParseJsonKeepNumbers(base::TrimSpace(output));
  if (!v) return fail(v.error());
  std::vector<CCSwitchMCPRow> rows;
  if (v->is_null()) return rows;
  if (!v->is_array()) return fail(mcpjson::TypeError(*v, "", "[]config.ccSwitchMCPRow"));
  for (const Json& item : *v) {
    CCSwitchMCPRow row;
    // A null element passes this test, while a number, string or array fails the whole output.
    if (!item.is_null() && !item.is_object()) {
      return fail(mcpjson::TypeError(item, "", "config.ccSwitchMCPRow"));
    }
    base::Error err;
    // The chain stops at the first field that fails, and err then holds that field's error.
    if ((err = mcpjson::DecodeString(mcpjson::FieldOf(item, "id"), row.id, "ccSwitchMCPRow.id")) ||
        (err = mcpjson::DecodeString(mcpjson::FieldOf(item, "name"), row.name,
                                     "ccSwitchMCPRow.name")) ||
        (err = mcpjson::DecodeString(mcpjson::FieldOf(item, "server_config"), row.server_config,
                                     "ccSwitchMCPRow.server_config"))) {
      return fail(err);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

base::Result<std::vector<PluginEntry>> ccSwitchRowsToPlugins(
    const std::vector<CCSwitchMCPRow>& rows) {
  std::vector<PluginEntry> out;
  out.reserve(rows.size());
  for (const CCSwitchMCPRow& row : rows) {
    auto config_error = [&](const base::Error& cause) {
      return base::Fail(
          base::Errorf("cc-switch import: server {} config: {}", base::Quote(row.name), cause));
    };
    // server_config is a text column that itself contains JSON, so it needs a second parse after
    // the one that decoded the row.
    auto v = base::ParseJsonKeepNumbers(row.server_config);
    if (!v) return config_error(v.error());
    auto spec = decodeMCPServerSpec(*v, "mcpServerSpec");
    if (!spec) return config_error(spec.error());
    // The id comes first here and the name is only the fallback: id "ctx7" with name "Context 7"
    // gives "ctx7", while a blank id with name "docs" gives "docs". Configuration errors above
    // quote the name column, so the two kinds of message can name one row differently.
    std::string name(base::TrimSpace(row.id));
    if (name.empty()) name = row.name;
    PluginEntry p = pluginFromMCPServerSpec(std::move(name), *spec);
    if (base::Error err = validatePlugin(p)) return base::Fail(importError(err));
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<std::vector<PluginEntry>> loadCCSwitchLegacyConfig(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  // Left without the "parse" prefix so that LoadCCSwitchMCP can still recognise ENOENT.
  if (!text) return base::Fail(text.error());
  auto fail = [&](const base::Error& cause) {
    return base::Fail(base::Errorf("cc-switch import: parse {}: {}", path, cause));
  };
  auto root = base::ParseJsonKeepNumbers(*text);
  if (!root) return fail(root.error());
  if (!root->is_null() && !root->is_object()) {
    return fail(mcpjson::TypeError(*root, "", "config.ccSwitchLegacyConfig"));
  }
  const Json* mcp = mcpjson::FieldOf(*root, "mcp");
  if (mcp != nullptr && !mcp->is_null() && !mcp->is_object()) {
    return fail(mcpjson::TypeError(*mcp, "ccSwitchLegacyConfig.mcp", "object"));
  }
  // A missing or null "mcp" or "servers" means no servers, not an error; only a value of the wrong
  // kind fails.
  const Json* servers = mcp != nullptr ? mcpjson::FieldOf(*mcp, "servers") : nullptr;
  std::vector<PluginEntry> out;
  if (servers == nullptr || servers->is_null()) return out;
  if (!servers->is_object()) {
    return fail(mcpjson::TypeError(*servers, "ccSwitchLegacyConfig.mcp.servers", "map"));
  }
  // Every record is decoded before any is used, in byte order of the keys.
  std::map<std::string, const Json*> by_key;
  // The map stores pointers into root, so root must stay alive and unchanged until the loop below
  // has finished.
  for (auto it = servers->begin(); it != servers->end(); ++it) by_key[it.key()] = &it.value();
  for (const auto& [key, record] : by_key) {
    if (!record->is_null() && !record->is_object()) {
      return fail(mcpjson::TypeError(*record, "ccSwitchLegacyConfig.mcp.servers", "object"));
    }
    std::string id, name;
    bool codex = false;
    // Optional, so that an absent flag can be told from an explicit false; the choice of enabled
    // below depends on it.
    std::optional<bool> kestovan;
    const Json* apps = mcpjson::FieldOf(*record, "apps");
    if (apps != nullptr && !apps->is_null() && !apps->is_object()) {
      return fail(mcpjson::TypeError(*apps, "ccSwitchLegacyServer.apps", "object"));
    }
    base::Error err;
    if ((err = mcpjson::DecodeString(mcpjson::FieldOf(*record, "id"), id,
                                     "ccSwitchLegacyServer.id")) ||
        (err = mcpjson::DecodeString(mcpjson::FieldOf(*record, "name"), name,
                                     "ccSwitchLegacyServer.name")) ||
        (apps != nullptr &&
         ((err = mcpjson::DecodeBool(mcpjson::FieldOf(*apps, "codex"), codex,
                                     "ccSwitchLegacyServer.apps.codex")) ||
          (err = mcpjson::DecodeOptionalBool(mcpjson::FieldOf(*apps, "kestovan"), kestovan,
                                             "ccSwitchLegacyServer.apps.kestovan"))))) {
      return fail(err);
    }
    const Json* server = mcpjson::FieldOf(*record, "server");
    MCPServerSpec spec;
    // A record without "server" keeps an empty spec. That matters only if the record is switched
    // on, since validatePlugin then judges the result.
    if (server != nullptr) {
      auto decoded = decodeMCPServerSpec(*server, "ccSwitchLegacyServer.server");
      if (!decoded) return fail(decoded.error());
      spec = std::move(*decoded);
    }
    // An explicit flag for this program wins over the Codex one: kestovan false with codex true is
    // off, while codex true alone is on. The test comes after the decoding, so a malformed record
    // fails the file even when it is switched off.
    const bool enabled = kestovan.has_value() ? *kestovan : codex;
    if (!enabled) continue;
    // The reverse preference of the database rows: name first, then id, then the record's key.
    // With id "by-id" and no name under key "k1", the result is "by-id".
    std::string server_name = !name.empty() ? name : !id.empty() ? id : key;
    PluginEntry p = pluginFromMCPServerSpec(std::move(server_name), spec);
    if (base::Error verr = validatePlugin(p)) return base::Fail(importError(verr));
    out.push_back(std::move(p));
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The picker.

MCPImportCandidate classifyMCPImportCandidate(const PluginEntry& entry) {
  // The entry starts out recommended and the rules below can only clear the flag, so a later rule
  // cannot undo an earlier refusal. They are independent, and one entry may collect several
  // labels.
  MCPImportCandidate c{entry, true, {}};
  const std::string name = base::ToLowerASCII(entry.name);
  if (base::LowerTrimmed(entry.type) == "sse") {
    c.Reasons.push_back("unsupported sse");
    c.Recommended = false;
  }
  if (containsAny(name, {"chrome-devtools"})) {
    c.Reasons.push_back("browser/heavy");
    c.Recommended = false;
  }
  // Reduced to the last path element in lower case, so "/usr/bin/NPX" is treated as npx. For other
  // commands an "@latest" argument has no effect.
  const std::string command_base = base::ToLowerASCII(paths::Base(entry.command));
  if (command_base == "npx" || command_base == "uvx") {
    const bool latest = std::any_of(entry.args.begin(), entry.args.end(), [](const std::string& a) {
      return base::ToLowerASCII(a).find("@latest") != std::string::npos;
    });
    if (latest) {
      c.Reasons.push_back("@latest");
      c.Recommended = false;
    }
  }
  // The label is added for any header or environment variable, but these three name parts keep the
  // recommendation. "fetch" with a header stays recommended; "github" with a TOKEN does not.
  if (!entry.headers.empty() || !entry.env.empty()) {
    c.Reasons.push_back("auth/env");
    if (!containsAny(name, {"context7", "exa", "fetch"})) c.Recommended = false;
  }
  if (containsAny(name, {"flomo", "dida", "ynote", "youdao"})) {
    c.Reasons.push_back("personal");
    c.Recommended = false;
  }
  // Done last because the flag is final only after all the rules have run.
  if (c.Recommended) c.Reasons.insert(c.Reasons.begin(), "recommended");
  return c;
}

base::Result<std::vector<MCPImportCandidate>> LoadCCSwitchMCPCandidates(const base::Context& ctx) {
  auto entries = LoadCCSwitchMCP(ctx);
  if (!entries) return base::Fail(entries.error());
  std::vector<MCPImportCandidate> out;
  out.reserve(entries->size());
  for (const PluginEntry& e : *entries) out.push_back(classifyMCPImportCandidate(e));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Import.

base::Result<MCPImportCounts> importMCPEntries(const base::Context& ctx,
                                               std::vector<PluginEntry> entries) {
  const std::string path = paths::UserConfigPath();
  if (base::TrimSpace(path).empty()) {
    return base::Fail(base::NewError("cc-switch import: cannot resolve user config path"));
  }
  // The lock must come before the load. If it were taken only for the save, an edit made by
  // another process in between would be overwritten.
  auto lock = LockUserConfigEdits(ctx);
  if (!lock) return base::Fail(lock.error());
  // Lives until the function returns, so the lock covers the save and is also given up on the
  // early error returns.
  base::Releaser held = std::move(*lock);
  // The load reports no error here; for a file that does not parse, the failure comes from SaveTo,
  // which leaves the file as it is.
  Config cfg = LoadForEdit(path);
  std::set<std::string> known;
  for (const PluginEntry& p : cfg.plugins) known.insert(p.name);
  MCPImportCounts counts{static_cast<int>(entries.size()), 0, 0};
  for (PluginEntry& entry : entries) {
    // Read before the insert below, or each entry would count as updated. With "old" in the file,
    // the list fresh, old, fresh gives found 3, added 1, updated 2.
    const bool was_known = known.contains(entry.name);
    entry.source = std::string(MCPSourceUserConfig);
    // Returning here skips the save, so entries already merged are dropped with cfg and the file
    // stays unchanged.
    if (base::Error err = UpsertPlugin(cfg, entry)) return base::Fail(err);
    known.insert(entry.name);
    ++(was_known ? counts.updated : counts.added);
  }
  if (base::Error err = SaveTo(ctx, &cfg, path)) return base::Fail(err);
  return counts;
}

base::Result<MCPImportCounts> ImportCCSwitchMCPEntries(const base::Context& ctx,
                                                       const std::vector<PluginEntry>& entries) {
  // The by-value parameter receives a copy, so the source set during the import does not show in
  // the caller's list.
  return importMCPEntries(ctx, entries);
}

base::Result<MCPImportCounts> ImportCCSwitchMCP(const base::Context& ctx) {
  // Reading ends before importMCPEntries takes the lock, so a slow sqlite3 run does not hold up
  // other edits.
  auto entries = LoadCCSwitchMCP(ctx);
  if (!entries) return base::Fail(entries.error());
  return importMCPEntries(ctx, std::move(*entries));
}

}  // namespace kestovan::config
