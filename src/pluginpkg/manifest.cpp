// Reading a package folder: the manifest candidates in fixed order, path lists, hooks, the
// conventional folders of Claude-format packages, the built-in start-up hooks and validation.
// A candidate that fails for any reason gives way to the next; only "none found" reaches the
// caller.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "command/command.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"
#include "pluginpkg/dir_probe.h"
#include "pluginpkg/manifest_steps.h"
#include "pluginpkg/package.h"

namespace kestovan::pluginpkg {
namespace {

namespace jd = base::jsondecode;

// Paths relative to the package root. ParseDir tries them in this order and names them in the same
// order in its error.
constexpr std::string_view kNativeManifestFile = "kestovan-plugin.json";
constexpr std::string_view kCodexManifestFile = ".codex-plugin/plugin.json";
constexpr std::string_view kClaudeManifestFile = ".claude-plugin/plugin.json";

// The conventional folders of Claude-format packages, in the order they are tried.
constexpr std::array<std::string_view, 2> kClaudeSkillDirs = {"skills", ".claude/skills"};
constexpr std::array<std::string_view, 2> kClaudeCommandDirs = {"commands", ".claude/commands"};
constexpr std::array<std::string_view, 1> kClaudeAgentDirs = {"agents"};

// The keys of a manifest file as decoded, before normalisation. Path lists stay raw: they take
// three forms.
struct manifestKeys {
  // Text as written in the file; baseManifest trims it.
  std::string name, version, description, homepage, repository;
  base::Json skills;  // null when absent
  base::Json commands;
  std::map<std::string, std::vector<Hook>> hooks;  // native only
  std::map<std::string, MCPServer> mcp_servers;    // native only
};

// The encoding reader also takes UTF-16 text with a byte-order mark. A failed read and a failed
// parse both come back as an error, which makes ParseDir move on to the next candidate.
base::Result<base::Json> readJSONFile(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) return base::Fail(text.error());
  return base::ParseJsonKeepNumbers(*text);
}

// null gives a default server. The || chain stops at the first field that fails, because a set
// error counts as true, so the order of the lines decides which error is returned.
base::Result<MCPServer> decodeMCPServer(const base::Json& v) {
  MCPServer s;
  if (v.is_null()) return s;
  if (!v.is_object()) return base::Fail(jd::TypeError(v, "Go value", "pluginpkg.MCPServer"));
  using jd::Field;
  base::Error err;
  (err = jd::DecodeString(Field(v, "type"), s.Type, "MCPServer.type")) ||
      (err = jd::DecodeString(Field(v, "command"), s.Command, "MCPServer.command")) ||
      (err = jd::DecodeStringList(Field(v, "args"), s.Args, "MCPServer.args")) ||
      (err = jd::DecodeStringMap(Field(v, "env"), s.Env, "MCPServer.env")) ||
      (err = jd::DecodeString(Field(v, "url"), s.URL, "MCPServer.url")) ||
      (err = jd::DecodeStringMap(Field(v, "headers"), s.Headers, "MCPServer.headers")) ||
      (err = jd::DecodeOptionalBool(Field(v, "auto_start"), s.AutoStart, "MCPServer.auto_start")) ||
      (err = jd::DecodeString(Field(v, "tier"), s.Tier, "MCPServer.tier")) ||
      (err = jd::DecodeString(Field(v, "display_name"), s.DisplayName, "MCPServer.display_name")) ||
      (err = jd::DecodeString(Field(v, "description"), s.Description, "MCPServer.description")) ||
      (err = jd::DecodeBool(Field(v, "imported"), s.Imported, "MCPServer.imported"));
  if (err) return base::Fail(err);
  return s;
}

// Returns the first error and may leave out partly filled; readManifestKeys then drops the whole
// record, so the partial map goes no further.
base::Error decodeHooks(const base::Json* v, std::map<std::string, std::vector<Hook>>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) return jd::TypeError(*v, "manifest.hooks", "map[string][]pluginpkg.Hook");
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The entry is created before its value is looked at, so an event with null gets an empty
    // list. normalizeHooks later leaves such an event out.
    std::vector<Hook>& list = out[it.key()];
    list.clear();
    if (it.value().is_null()) continue;
    if (!it.value().is_array()) {
      return jd::TypeError(it.value(), "manifest.hooks", "[]pluginpkg.Hook");
    }
    for (const base::Json& elem : it.value()) {
      auto h = DecodeHook(elem);
      if (!h) return h.error();
      list.push_back(std::move(*h));
    }
  }
  return {};
}

// Servers are stored under their key as written, without trimming; validateManifest refuses the
// manifest when a key is not a valid name.
base::Error decodeMCPServers(const base::Json* v, std::map<std::string, MCPServer>& out) {
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_object()) {
    return jd::TypeError(*v, "manifest.mcpServers", "map[string]pluginpkg.MCPServer");
  }
  for (auto it = v->begin(); it != v->end(); ++it) {
    auto s = decodeMCPServer(it.value());
    if (!s) return s.error();
    out[it.key()] = std::move(*s);
  }
  return {};
}

// Reads and decodes a manifest file; native manifests also carry hooks and MCP servers.
base::Result<manifestKeys> readManifestKeys(const std::string& path, bool native) {
  auto doc = readJSONFile(path);
  if (!doc) return base::Fail(doc.error());
  manifestKeys k;
  // A file holding only null gives empty keys. The candidate is still refused later, because an
  // empty name fails in validateManifest.
  if (doc->is_null()) return k;
  if (!doc->is_object()) return base::Fail(jd::TypeError(*doc, "Go value", "pluginpkg.manifest"));
  using jd::Field;
  base::Error err;
  (err = jd::DecodeString(Field(*doc, "name"), k.name, "manifest.name")) ||
      (err = jd::DecodeString(Field(*doc, "version"), k.version, "manifest.version")) ||
      (err = jd::DecodeString(Field(*doc, "description"), k.description, "manifest.description")) ||
      (err = jd::DecodeString(Field(*doc, "homepage"), k.homepage, "manifest.homepage")) ||
      (err = jd::DecodeString(Field(*doc, "repository"), k.repository, "manifest.repository"));
  // For the other formats these two keys are not decoded, so a value of the wrong type there
  // cannot fail the candidate at this point.
  if (!err && native) {
    (err = decodeHooks(Field(*doc, "hooks"), k.hooks)) ||
        (err = decodeMCPServers(Field(*doc, "mcpServers"), k.mcp_servers));
  }
  if (err) return base::Fail(err);
  // Without the key the Json stays null, which parseSkillPaths reads as an empty list.
  if (const base::Json* s = Field(*doc, "skills")) k.skills = *s;
  if (const base::Json* c = Field(*doc, "commands")) k.commands = *c;
  return k;
}

// The cleaned form of a path relative to the package root, or the escape error.
base::Result<std::string> cleanRelativePath(std::string_view path) {
  std::string cleaned = paths::CleanPath(base::TrimSpace(path));
  // The check needs the cleaned path, because climbing may only show once the parts are resolved:
  // "a/../../x" becomes "../x" and is refused. "..foo" passes, as it is an ordinary name.
  if (paths::IsAbs(cleaned) || cleaned == ".." || cleaned.starts_with("../")) {
    return base::Fail(base::NewError(fmt::format(
        "plugin path {} must be relative and stay inside the plugin root", base::Quote(cleaned))));
  }
  return cleaned;
}

}  // namespace

base::Error validateRelativePath(std::string_view path) {
  // Gives only the verdict. The caller's path is not changed, so an accepted path may still be in
  // uncleaned form.
  auto cleaned = cleanRelativePath(path);
  return cleaned ? base::Error() : cleaned.error();
}

// Entries trimmed and cleaned ("" and "." name the root), refused when they leave the root,
// without repeats, sorted.
base::Result<std::vector<std::string>> cleanPathList(const std::vector<std::string>& entries) {
  // The set both removes repeats and sorts: "b", "./a" and "a/" become "a", "b". The order of the
  // file is lost, and one bad entry fails the whole list.
  std::set<std::string> out;
  for (const std::string& e : entries) {
    auto cleaned = cleanRelativePath(e);
    if (!cleaned) return base::Fail(cleaned.error());
    out.insert(std::move(*cleaned));
  }
  return std::vector<std::string>(out.begin(), out.end());
}

namespace {

// The three forms of a path list: one string, an array of strings, an array of objects whose
// "path" holds the path. Null elements read as empty strings (the root).
bool decodePathForms(const base::Json& raw, std::vector<std::string>& out) {
  if (raw.is_string()) {
    out.push_back(raw.get<std::string>());
    return true;
  }
  if (!raw.is_array()) return false;
  // The kind is settled for the whole array before reading it, so strings and objects cannot be
  // mixed: ["a",{"path":"b"}] is not all strings and then fails at "a", which is no object. null
  // fits either kind.
  const bool strings = std::all_of(
      raw.begin(), raw.end(), [](const base::Json& e) { return e.is_string() || e.is_null(); });
  for (const base::Json& e : raw) {
    std::string path;
    if (strings) {
      if (e.is_string()) path = e.get<std::string>();
    } else if (e.is_object()) {
      // An object without "path" leaves the string empty and so names the root; a "path" of the
      // wrong type fails the whole list.
      if (jd::DecodeString(jd::Field(e, "path"), path, "path")) return false;
    } else if (!e.is_null()) {
      return false;
    }
    out.push_back(std::move(path));
  }
  return true;
}

}  // namespace

base::Result<std::vector<std::string>> parseSkillPaths(const base::Json& raw,
                                                       std::string_view field) {
  if (raw.is_null()) return std::vector<std::string>();
  std::vector<std::string> entries;
  // field appears only in the error for a wrong form. A path that leaves the root gets the error
  // of cleanPathList, which names the path and not the key.
  if (!decodePathForms(raw, entries)) {
    return base::Fail(base::NewError(
        fmt::format("{} must be a path string, string array, or object array", field)));
  }
  return cleanPathList(entries);
}

// Builds a new map, so events that differ only in outer blanks, such as "Stop" and " Stop ", end
// up in one list. An event gets an entry only when one of its hooks is kept.
std::map<std::string, std::vector<Hook>> normalizeHooks(
    const std::map<std::string, std::vector<Hook>>& hooks) {
  std::map<std::string, std::vector<Hook>> out;
  for (const auto& [event, list] : hooks) {
    const std::string name = base::Trimmed(event);
    for (Hook h : list) {
      h.Command = base::Trimmed(h.Command);
      h.ContextFile = base::Trimmed(h.ContextFile);
      h.Cwd = base::Trimmed(h.Cwd);
      h.Shell = base::LowerTrimmed(h.Shell);
      // This decides how validateHook treats the command: as a shell line it is not checked as a
      // path. With "args" present the flag stays as it was read.
      if (!h.Shell.empty() && !h.ArgsSet) h.ShellCommand = true;
      // Tested after trimming, so a command of blanks counts as empty. The hook is dropped without
      // an error, where validateHook would fail the whole manifest.
      if (h.Command.empty() && h.ContextFile.empty()) continue;
      out[name].push_back(std::move(h));
    }
  }
  return out;
}

bool validHookShell(std::string_view shell) {
  // Trims and lower-cases by itself, so the answer does not depend on normalizeHooks having run.
  const std::string s = base::LowerTrimmed(shell);
  return s.empty() || s == "auto" || s == "bash" || s == "pwsh" || s == "cmd" || s == "powershell";
}

namespace {

base::Error validateHook(const Hook& h) {
  if (h.Command.empty() && h.ContextFile.empty()) {
    return base::NewError("hook command or contextFile is required");
  }
  // With "args" the shell name is not checked: "zsh" passes there, and fails the manifest when the
  // same hook has no "args".
  if (!h.ArgsSet && !validHookShell(h.Shell)) {
    return base::NewError(
        fmt::format("hook shell {} is not supported (use auto, bash, powershell, pwsh, or cmd)",
                    base::Quote(h.Shell)));
  }
  // A shell command is a line of text and not a path, so "../run --x" passes. An absolute program
  // passes too, which the Codex start hook needs when the root is absolute.
  if (!h.Command.empty() && !h.ShellCommand && !paths::IsAbs(h.Command)) {
    if (base::Error err = validateRelativePath(h.Command)) return err;
  }
  if (!h.ContextFile.empty()) {
    if (base::Error err = validateRelativePath(h.ContextFile)) return err;
  }
  // An absolute working folder is accepted, while an absolute context file is refused by the check
  // above.
  if (!h.Cwd.empty() && !paths::IsAbs(h.Cwd)) {
    if (base::Error err = validateRelativePath(h.Cwd)) return err;
  }
  return {};
}

}  // namespace

// Reports the first rule that fails, in the order name, path lists, hooks, server names, root. It
// only reads m, so parseNative can run it both before and after the compatibility step.
base::Error validateManifest(const std::string& root, const Manifest& m) {
  if (!IsValidName(m.Name)) {
    return base::NewError(fmt::format("invalid plugin name {}", base::Quote(m.Name)));
  }
  for (const auto* list : {&m.Skills, &m.Commands, &m.Agents}) {
    for (const std::string& entry : *list) {
      if (base::Error err = validateRelativePath(entry)) return err;
    }
  }
  for (const auto& [event, hooks] : m.Hooks) {
    if (base::TrimSpace(event).empty()) return base::NewError("hook event is required");
    for (const Hook& h : hooks) {
      if (base::Error err = validateHook(h)) return err;
    }
  }
  for (const auto& [name, server] : m.MCPServers) {
    if (!IsValidName(name)) {
      return base::NewError(fmt::format("invalid MCP server name {}", base::Quote(name)));
    }
  }
  // Comes last, so a missing root is reported only for a manifest whose content passes.
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return base::ErrnoError("stat " + root);
  return {};
}

// Whether entry is in list, comparing the list's items cleaned.
bool containsPathEntry(const std::vector<std::string>& list, std::string_view entry) {
  // Only the items are cleaned. The caller must pass entry in clean form, such as "commands",
  // which then matches "./commands" and "commands/".
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return paths::CleanPath(item) == entry; });
}

// A folder holding at least one sub-folder with a regular "SKILL.md".
bool dirContainsSkill(const std::string& dir) {
  std::vector<DirEntry> entries;
  if (!listDir(dir, entries)) return false;
  // listDir does not follow links, so a linked sub-folder is not counted, while its SKILL.md may
  // itself be a link to a regular file.
  return std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) {
    return e.dir && isRegularFile(paths::Join({dir, e.name, "SKILL.md"}));
  });
}

namespace {

void applyClaudeConventionDirs(const std::string& root, Manifest& m) {
  // Listed skills replace the conventional folders altogether, whereas commands and agents below
  // are added beside the listed ones. The test stands outside the loop so that adding "skills"
  // does not keep ".claude/skills" from being added too.
  if (m.Skills.empty()) {
    for (std::string_view dir : kClaudeSkillDirs) {
      if (dirContainsSkill(paths::Join({root, dir}))) m.Skills.emplace_back(dir);
    }
  }
  for (std::string_view dir : kClaudeCommandDirs) {
    // Loading is the test here: a folder that exists but yields no command is left out.
    if (command::Load({paths::Join({root, dir})}).commands.empty()) continue;
    if (!containsPathEntry(m.Commands, dir)) m.Commands.emplace_back(dir);
  }
  for (std::string_view dir : kClaudeAgentDirs) {
    if (loadAgentRefs(paths::Join({root, dir})).empty()) continue;
    if (!containsPathEntry(m.Agents, dir)) m.Agents.emplace_back(dir);
  }
}

void appendRootClaudeInstructions(const std::string& root, Manifest& m) {
  if (!isRegularFile(paths::Join({root, "CLAUDE.md"}))) return;
  Hook h;
  h.ContextFile = "CLAUDE.md";
  h.Cwd = ".";
  h.Description = "Plugin CLAUDE.md startup context from " + m.Name;
  // Appending keeps the hooks already under this event and runs the context hook after them in the
  // list.
  m.Hooks["SessionStart"].push_back(std::move(h));
}

CompatibilityResult applyClaudeCompatibility(const std::string& root, Manifest& m) {
  // Goes first, so m already holds the CLAUDE.md hook when it is handed to the next call.
  appendRootClaudeInstructions(root, m);
  return appendClaudeCompatibility(root, m);
}

// The manifest's common part: the five strings trimmed and the two path lists.
base::Result<Manifest> baseManifest(const manifestKeys& k) {
  // Agents, hooks and servers stay empty here; the callers add them as their format allows.
  Manifest m;
  m.Name = base::Trimmed(k.name);
  m.Version = base::Trimmed(k.version);
  m.Description = base::Trimmed(k.description);
  m.Homepage = base::Trimmed(k.homepage);
  m.Repository = base::Trimmed(k.repository);
  auto skills = parseSkillPaths(k.skills, "skills");
  if (!skills) return base::Fail(skills.error());
  auto commands = parseSkillPaths(k.commands, "commands");
  if (!commands) return base::Fail(commands.error());
  m.Skills = std::move(*skills);
  m.Commands = std::move(*commands);
  return m;
}

ParseResult finishPackage(const std::string& root, std::string_view kind, Manifest m,
                          CompatibilityResult compat) {
  ParseResult r;
  r.package.Root = root;
  r.package.ManifestKind = std::string(kind);
  r.package.manifest = std::move(m);
  // Takes the package as an argument, so root, kind and manifest have to be filled in before this
  // call.
  r.package.compatibility = compatibilityFor(compat.issues, r.package);
  r.warnings = std::move(compat.warnings);
  return r;
}

base::Result<ParseResult> parseNative(const std::string& file, const std::string& root) {
  auto keys = readManifestKeys(file, true);
  if (!keys) return base::Fail(keys.error());
  auto m = baseManifest(*keys);
  if (!m) return base::Fail(m.error());
  // Must come before validation, so that blank hooks are already dropped and the shell rule has
  // been applied.
  m->Hooks = normalizeHooks(keys->hooks);
  m->MCPServers = std::move(keys->mcp_servers);
  // This check stops a bad manifest before the compatibility step runs; the second one covers what
  // that step added to m, such as the CLAUDE.md hook.
  if (base::Error err = validateManifest(root, *m)) return base::Fail(err);
  CompatibilityResult compat = applyClaudeCompatibility(root, *m);
  if (base::Error err = validateManifest(root, *m)) return base::Fail(err);
  return finishPackage(root, ManifestKindNative, std::move(*m), std::move(compat));
}

base::Result<ParseResult> parseCodexLike(const std::string& file, const std::string& root,
                                         std::string_view kind, bool codex_start_hook) {
  // With native false the file's own hooks and servers are not read, so the hooks of this manifest
  // are those added by the steps below. The single validation at the end covers them too.
  auto keys = readManifestKeys(file, false);
  if (!keys) return base::Fail(keys.error());
  auto m = baseManifest(*keys);
  if (!m) return base::Fail(m.error());
  if (codex_start_hook) {
    std::string hook_file = paths::Join({root, "hooks", "session-start-codex"});
    if (isRegularFile(hook_file)) {
      Hook h;
      h.Command = std::move(hook_file);
      h.Cwd = root;
      h.Description = "Codex-compatible session start hook from " + m->Name;
      // Nothing has filled Hooks yet, so assigning the list loses nothing. The CLAUDE.md hook is
      // appended later and comes second.
      m->Hooks["SessionStart"] = {std::move(h)};
    }
  }
  // Has to run before validation and finishPackage, so that both see the added folders.
  if (kind == ManifestKindClaude) applyClaudeConventionDirs(root, *m);
  CompatibilityResult compat = applyClaudeCompatibility(root, *m);
  if (base::Error err = validateManifest(root, *m)) return base::Fail(err);
  return finishPackage(root, kind, std::move(*m), std::move(compat));
}

}  // namespace

base::Result<ParseResult> ParseDir(std::string_view dir) {
  // Cleaning drops a trailing slash, so the package root reads the same with or without it.
  const std::string root = paths::CleanPath(dir);
  // The first candidate that reads, decodes and validates wins; the causes of the others are
  // not reported.
  if (auto r = parseNative(paths::Join({root, kNativeManifestFile}), root)) return r;
  if (auto r =
          parseCodexLike(paths::Join({root, kCodexManifestFile}), root, ManifestKindCodex, true)) {
    return r;
  }
  if (auto r = parseCodexLike(paths::Join({root, kClaudeManifestFile}), root, ManifestKindClaude,
                              false)) {
    return r;
  }
  return base::Fail(base::NewError(fmt::format("no {}, {}, or {} found", kNativeManifestFile,
                                               kCodexManifestFile, kClaudeManifestFile)));
}

}  // namespace kestovan::pluginpkg
