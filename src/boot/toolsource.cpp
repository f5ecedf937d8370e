/*
 * Turns a word the model wrote into a canonical source name and then into one call of the matching
 * enabler. One static table drives the word lookup, the list of available sources and the
 * dispatch, so these agree on names. Execute decodes the arguments, normalizes the word, and lets
 * executeLocked either run the enabler under the mutex or hand back an MCP connector, which
 * Execute calls once the mutex is free. Failures travel as error results from the step that found
 * them.
 */
#include "boot/toolsource.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/unicode.h"

namespace kestovan::boot {

namespace {

// Shared by the table row and by the branch in executeLocked, which must match because that row
// has no enabler to fall back on.
constexpr std::string_view kToolSourceMCP = "mcp";

// One source: its canonical name, its enabler (none for "mcp") and the words accepted for it.
struct toolSourceRow {
  std::string_view name;
  // A pointer to member, not an enabler: the table is shared by all connectors, and each applies
  // it to its own e_.
  toolSourceEnabler toolSourceEnablers::*enabler;
  std::vector<std::string_view> words;
};

// Built once, on the first call, and never changed, so pointers into it stay valid. Words must be
// lower case, because the input is lower-cased before an exact comparison. A row's own name has to
// be among its words as well, since normalizeToolSource looks at nothing else. Were a word in two
// rows, the earlier row would win.
const std::array<toolSourceRow, 14>& toolSourceTable() {
  using E = toolSourceEnablers;
  static const std::array<toolSourceRow, 14> rows = {{
      {"search", &E::search, {"search", "searches", "grep", "find"}},
      {"files",
       &E::files,
       {"files", "file", "file-ops", "file_ops", "file-operations", "file_operations"}},
      {"workflow", &E::workflow, {"workflow", "workflows", "todo", "todos"}},
      {"sessions",
       &E::sessions,
       {"sessions", "session", "history", "conversation", "conversations"}},
      {"memory", &E::memory, {"memory", "memories", "remember"}},
      {"commands",
       &E::commands,
       {"commands", "command", "slash", "slash-command", "slash_command"}},
      {"skills", &E::skills, {"skills", "skill"}},
      {"read_only_skill",
       &E::readOnlySkill,
       {"read_only_skill", "read-only-skill", "readonly_skill", "readonly_skills",
        "read-only-skills", "read_only_skills"}},
      {kToolSourceMCP, nullptr, {"mcp", "server", "servers", "plugin", "plugins"}},
      {"lsp", &E::lsp, {"lsp", "language_server", "language-servers"}},
      {"web_fetch", &E::webFetch, {"web_fetch", "webfetch", "web", "fetch"}},
      {"install_source", &E::install, {"install_source", "install", "installer"}},
      {"task", &E::task, {"task", "subagent", "subagents"}},
      {"read_only_task",
       &E::readOnlyTask,
       {"read_only_task", "read-only-task", "readonly_task", "research_task", "readonly_subagent",
        "research-subagent", "read-only-subagent", "read_only_subagent"}},
  }};
  return rows;
}

// Expects a canonical name, not an accepted word: "web_fetch" finds its row, "web" gives null.
const toolSourceRow* toolSourceRowFor(std::string_view canonical) {
  for (const toolSourceRow& row : toolSourceTable()) {
    if (row.name == canonical) return &row;
  }
  return nullptr;
}

std::string joinToolSourceNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

struct toolSourceArgs {
  std::string source;
  std::string name;
};

// Absent fields stay empty and are not an error here: "{}" decodes to two empty strings, and
// Execute then rejects the empty source as unknown.
base::Result<toolSourceArgs> decodeToolSourceArgs(std::string_view raw) {
  auto parsed = base::ParseJsonKeepNumbers(raw);
  if (!parsed) return base::Fail(parsed.error());
  toolSourceArgs a;
  // A JSON null counts as no arguments, so it has to be let through before the object check, which
  // would refuse it.
  if (parsed->is_null()) return a;
  namespace jd = base::jsondecode;
  if (!parsed->is_object()) {
    return base::Fail(jd::TypeError(*parsed, "", "boot.toolSourceArgs"));
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(*parsed, "source"), a.source, "toolSourceArgs.source")) {
    return base::Fail(err);
  }
  if (base::Error err =
          jd::DecodeString(jd::Field(*parsed, "name"), a.name, "toolSourceArgs.name")) {
    return base::Fail(err);
  }
  return a;
}

}  // namespace

// Trimming comes before the table lookup, so " GREP " becomes "grep" and yields "search". Inner
// spaces and other separators are kept, so a spelling matches only if the table lists it.
std::string normalizeToolSource(std::string_view word) {
  const std::string w = base::ToLowerUnicode(base::TrimUnicodeSpace(word));
  for (const toolSourceRow& row : toolSourceTable()) {
    if (std::find(row.words.begin(), row.words.end(), w) != row.words.end()) {
      return std::string(row.name);
    }
  }
  return {};
}

std::string toolSourceConnector::Schema() const {
  base::Json schema = {
      {"type", "object"},
      {"properties",
       {{"source",
         {{"type", "string"},
          {"description",
           "Tool source to enable: search, files, workflow, sessions, memory, commands, skills, "
           "read_only_skill, mcp, lsp, web_fetch, install_source, task, or read_only_task."}}},
        {"name",
         {{"type", "string"},
          {"description",
           "For source=mcp, the configured server name. Omit to list configured MCP servers "
           "without connecting them."}}}}},
      {"required", base::Json::array({"source"})},
  };
  return base::WriteJson(schema);
}

std::vector<std::string> toolSourceConnector::availableSources() const {
  std::vector<std::string> out;
  for (const toolSourceRow& row : toolSourceTable()) {
    // The mcp row has no enabler pointer. A connector or a list of server names is enough for it,
    // because listing works without a connector. Reading e_ needs no lock, since it is const after
    // construction.
    const bool present =
        row.enabler ? static_cast<bool>(e_.*row.enabler) : (e_.mcp || !e_.mcpNames.empty());
    if (present) out.emplace_back(row.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<std::string> toolSourceConnector::Execute(const base::Context& ctx,
                                                       std::string_view args) {
  auto a = decodeToolSourceArgs(args);
  if (!a) return base::Fail(base::Errorf("invalid args: {}", a.error()));
  // From here on two spellings are in play: the canonical one selects the source, while a->source,
  // as the model wrote it, goes into error messages.
  const std::string source = normalizeToolSource(a->source);
  if (source.empty()) {
    return base::Fail(base::Errorf("unknown tool source {}; available: {}", base::Quote(a->source),
                                   joinToolSourceNames(availableSources())));
  }
  const std::string name(base::TrimUnicodeSpace(a->name));
  lockedOutcome out = executeLocked(ctx, source, name, a->source);
  // The MCP connection may start a process and wait for it: outside the lock.
  if (out.connect) return out.connect(ctx, name);
  return std::move(out.result);
}

toolSourceConnector::lockedOutcome toolSourceConnector::executeLocked(const base::Context& ctx,
                                                                      std::string_view source,
                                                                      std::string_view name,
                                                                      std::string_view written) {
  // Held until return, so it also covers the enabler call at the end. An enabler that called
  // Execute on this same connector would block on itself, because std::mutex is not recursive.
  std::lock_guard lock(mu_);
  if (source == kToolSourceMCP) {
    if (!name.empty()) {
      // The connector is copied out of e_, so the caller can invoke it without the lock.
      if (e_.mcp) return {std::string(), e_.mcp};
      return {base::Fail(base::NewError("MCP source is unavailable in this session")), nullptr};
    }
    if (e_.mcpNames.empty()) {
      return {std::string("No configured MCP servers are available in this session."), nullptr};
    }
    // A copy, because e_ is const. Sorting must come first, since std::unique drops only
    // neighbouring repeats: {"b", "a", "b"} becomes {"a", "b"}.
    std::vector<std::string> names = e_.mcpNames;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return {"Configured MCP servers: " + joinToolSourceNames(names) +
                ". Call connect_tool_source again with source=\"mcp\" and name set to connect "
                "one server.",
            nullptr};
  }
  const toolSourceRow* row = toolSourceRowFor(source);
  if (!row || !row->enabler) {
    return {base::Fail(base::Errorf("unknown tool source {}", base::Quote(written))), nullptr};
  }
  return {runSourceInstaller(ctx, row->name, e_.*row->enabler), nullptr};
}

base::Result<std::string> toolSourceConnector::runSourceInstaller(
    const base::Context& ctx, std::string_view source, const toolSourceEnabler& enabler) {
  // An empty std::function would throw when called, so an absent enabler is turned into an error
  // that carries the canonical name.
  if (!enabler) return base::Fail(base::Errorf("{} source is unavailable in this session", source));
  return enabler(ctx);
}

std::shared_ptr<toolSourceConnector> NewToolSourceConnector(toolSourceEnablers enablers) {
  return std::make_shared<toolSourceConnector>(std::move(enablers));
}

}  // namespace kestovan::boot
