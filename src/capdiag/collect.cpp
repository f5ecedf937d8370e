// Collecting the capability report: the sections read from disk, their findings, and the order
// and counts of the finished report.
#include "capdiag/collect.h"

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/format.h"
#include "capdiag/capdiag.h"
#include "capdiag/display.h"
#include "command/command.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/mcp/commands.h"
#include "config/mcp/plugins.h"
#include "config/mcpedit/edit.h"
#include "fileutil/encoding/encoding.h"
#include "hook/config.h"
#include "hook/inspect.h"
#include "hook/payload.h"
#include "memory/set.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"
#include "skill/store.h"

namespace kestovan::capdiag {

namespace fs = std::filesystem;

namespace {

// These three spellings are compared as plain text by severityRank, buildSummary and
// HasErrorSeverity, so a finding has to carry one of them exactly to be ordered and counted as
// meant.
constexpr std::string_view kSevError = "error";
constexpr std::string_view kSevWarning = "warning";
constexpr std::string_view kSevInfo = "info";

// Stores the text as given, without redacting anything, so callers pass sources and messages that
// are already in display or sanitized form. An empty name, source or tab means the finding has
// none.
Issue makeIssue(std::string_view severity, std::string_view code, std::string_view subsystem,
                std::string_view name, std::string_view source, std::string message,
                std::string_view remediation, std::string_view tab) {
  Issue i;
  i.Severity = severity;
  i.Code = code;
  i.Subsystem = subsystem;
  i.Name = name;
  i.Source = source;
  i.Message = std::move(message);
  i.Remediation = remediation;
  i.SettingsTab = tab;
  return i;
}

// The error_code overload keeps a deleted or unreadable working directory from throwing. The
// failure shows as an empty string, which collectWith turns into ".".
std::string workingDirectory() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// A missing or inaccessible path gives false instead of an exception, so collectPlugins reports
// both as a missing package root.
bool isDirectory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// An existing file system entry that is not a folder (links followed).
bool isNonDirectory(const std::string& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Lower ranks sort first: warning is 1, info is 2, and everything else, error included, is 0.
int severityRank(std::string_view severity) {
  if (severity == kSevWarning) return 1;
  if (severity == kSevInfo) return 2;
  return 0;
}

}  // namespace

// ---- Steps ------------------------------------------------------------------------------------

DisplayFunc displayFuncFor(std::string root, std::string home) {
  // The closure owns both strings, so the returned function stays usable after the caller's copies
  // are changed or destroyed.
  return [root = std::move(root), home = std::move(home)](std::string_view path) {
    return displayPath(path, root, home);
  };
}

// Lists the loaded instruction documents in load order and turns each loader diagnostic into a
// warning. Documents and diagnostics are independent, so a document can be listed although one of
// its imports was reported.
InstructionsReport collectInstructions(std::string_view root, std::string_view home,
                                       const DisplayFunc& display, std::vector<Issue>& issues) {
  std::string user_dir = paths::MemoryUserDir();
  // The home passed in is used only when the memory library names no user folder. With home
  // "/home/u" the fallback is "/home/u/.kestovan"; if home is blank too, the value goes to the
  // loader as it is.
  if (base::TrimSpace(user_dir).empty() && !base::TrimSpace(home).empty()) {
    user_dir = paths::Join({home, ".kestovan"});
  }
  const memory::Set set = memory::Load(root, user_dir);
  InstructionsReport out;
  out.Docs.reserve(set.Docs.size());
  for (size_t i = 0; i < set.Docs.size(); ++i) {
    const instruction::Document& d = set.Docs[i];
    // Order is the one-based position in the loaded set, so the document at index 0 is shown as 1.
    out.Docs.push_back(InstructionDoc{
        .Path = display(d.Path),
        .Scope = d.Scope,
        .Directory = display(d.Directory),
        .Depth = d.Depth,
        .Order = static_cast<int64_t>(i) + 1,
    });
  }
  for (const instruction::Diagnostic& d : set.InstructionDiagnostics) {
    // The source path is preferred because it names the file the finding is attributed to; a blank
    // one falls back to the diagnostic's own path.
    const std::string& source = base::TrimSpace(d.SourcePath).empty() ? d.Path : d.SourcePath;
    // The resolver quotes the files it names by their absolute paths: they are shown in display
    // form like every other path of the report.
    issues.push_back(makeIssue(
        kSevWarning, "instruction." + d.Code, "instructions", "", display(source),
        redactAbsolutePaths(d.Message, root, home),
        "Fix or remove the referenced instruction import, then start a new session", "memory"));
  }
  return out;
}

// Asks the skill store for an inspection under the configured paths, exclusions and depth, then
// copies its candidates into the report. The status decides the counter and the finding: a winner
// is flagged only for a blank description, while disabled and shadowed skills give info findings.
// A candidate with another status is still listed, but is neither counted nor reported.
AssetReport collectSkills(std::string_view root, std::string_view home,
                          std::string_view program_home, const config::Config* cfg,
                          const DisplayFunc& display, std::vector<Issue>& issues) {
  skill::Options opts;
  opts.HomeDir = home;
  opts.KestovanHomeDir = program_home;
  opts.ProjectRoot = root;
  opts.CustomPaths = config::SkillCustomPaths(cfg);
  opts.ExcludedPaths = config::SkillExcludedPaths(cfg);
  opts.Disabled = config::DisabledSkillNames(cfg);
  opts.MaxDepth = static_cast<int>(config::SkillMaxDepth(cfg));
  opts.Stderr = [](std::string_view) {};  // the report prints nothing
  const skill::Inspection inspection = skill::Store(std::move(opts)).Inspect();

  AssetReport out;
  for (const skill::Root& r : inspection.Roots) {
    out.Roots.push_back(RootInfo{.Path = display(r.Dir), .Scope = r.Scope, .Status = r.Status});
  }
  for (const skill::Candidate& c : inspection.Candidates) {
    AssetEntry e;
    e.Name = c.Name;
    e.Description = c.Description;
    e.Scope = c.Scope;
    e.Path = display(c.Path);
    e.Status = c.Status;
    // Without a reported winner the field keeps its default value, and no empty path goes through
    // display.
    if (!c.WinnerPath.empty()) e.WinnerPath = display(c.WinnerPath);
    e.RunAs = c.RunAs;
    if (c.Status == skill::kCandidateWinner) {
      ++out.Winners;
      if (base::TrimSpace(c.Description).empty()) {
        // Name and path are read from the entry here, so the findings have to be raised before the
        // entry is moved into the list at the end of the loop.
        issues.push_back(
            makeIssue(kSevWarning, "skill.missing_description", "skills", e.Name, e.Path,
                      "skill has no description frontmatter; index quality is reduced",
                      "Add a one-line description: field to the skill frontmatter", "skills"));
      }
    } else if (c.Status == skill::kCandidateDisabled) {
      ++out.Disabled;
      issues.push_back(makeIssue(kSevInfo, "skill.disabled", "skills", e.Name, e.Path,
                                 "skill is listed in disabled_skills and will not load",
                                 "Remove the name from [skills].disabled_skills to re-enable",
                                 "skills"));
    } else if (c.Status == skill::kCandidateShadowed) {
      ++out.Shadowed;
      issues.push_back(makeIssue(
          kSevInfo, "skill.shadowed", "skills", e.Name, e.Path,
          "skill is shadowed by a higher-priority winner at " + e.WinnerPath,
          "Rename, remove, or disable the lower-priority skill if the winner is unintended",
          "skills"));
    }
    out.Entries.push_back(std::move(e));
  }
  return out;
}

// Works like collectSkills, but its directories come from the root alone and its roots carry no
// scope. Here a later directory overrides an earlier one, so the shadowed file is the earlier one.
AssetReport collectCommands(std::string_view root, const DisplayFunc& display,
                            std::vector<Issue>& issues) {
  const command::InspectResult inspection = command::Inspect(config::CommandDirsForRoot(root));
  AssetReport out;
  for (const command::RootInfo& r : inspection.roots) {
    out.Roots.push_back(RootInfo{.Path = display(r.Dir), .Scope = "", .Status = r.Status});
  }
  for (const command::Candidate& c : inspection.candidates) {
    AssetEntry e;
    e.Name = c.Name;
    e.Description = c.Description;
    e.Path = display(c.Path);
    e.Status = c.Status;
    if (!c.WinnerPath.empty()) e.WinnerPath = display(c.WinnerPath);
    // The sanitized parse error stays on the entry, while the finding raised for it below has a
    // fixed message. A reader who needs the cause finds it in the entry.
    e.Error = sanitizeErrText(c.Error);
    if (c.Status == command::CandidateWinner) {
      ++out.Winners;
    } else if (c.Status == command::CandidateShadowed) {
      ++out.Shadowed;
      issues.push_back(
          makeIssue(kSevInfo, "command.shadowed", "commands", e.Name, e.Path,
                    "command is overridden by later directory winner at " + e.WinnerPath,
                    "Remove or rename the earlier command file if the override is unintended", ""));
    } else if (c.Status == command::CandidateError) {
      ++out.ParseErrors;
      issues.push_back(makeIssue(kSevError, "command.read_failed", "commands", e.Name, e.Path,
                                 "failed to read or parse command file",
                                 "Fix file permissions/encoding or remove the broken file", ""));
    }
    out.Entries.push_back(std::move(e));
  }
  return out;
}

// Built apart from the raise helper in collectHooks because its message comes from a runtime
// check's error, which is sanitized here before it is shown.
Issue hookRuntimeIssue(const HookEntry& entry, const base::Error& err) {
  return makeIssue(kSevError, "hook.shell_unavailable", "hooks", entry.Event, entry.Source,
                   sanitizeErr(err),
                   "Install Git for Windows, or configure [tools.shell] prefer=\"bash\" and path "
                   "to a usable bash.exe, then re-run doctor capabilities",
                   "hooks");
}

// Reports the hook settings files first and then their entries. The checks on an entry are
// independent of one another, so one entry can raise several findings, and it is listed whatever
// they say.
HookReport collectHooks(std::string_view root, std::string_view home, std::string_view program_home,
                        const config::Config* cfg, const DisplayFunc& display,
                        const CollectHost& host, std::vector<Issue>& issues) {
  std::string hook_home(home);
  // A blank home is replaced by the parent of the program home: "/home/u/.kestovan" gives
  // "/home/u". The result is used only for redacting command text below, not for finding the
  // settings.
  if (base::TrimSpace(hook_home).empty() && !base::TrimSpace(program_home).empty()) {
    hook_home = paths::Dir(program_home);
  }
  // The hook report resolves the program's home folder one way only, as the configuration does
  // (hook/inspect.h): the settings files are those the runtime would read.
  const hook::Inspection inspection = hook::Inspect(root);
  // Without a configuration the runtime check gets default options instead of a shell preference
  // and path.
  const hook::RuntimeOptions runtime =
      cfg ? hook::RuntimeOptionsForShell(cfg->tools.shell.prefer, cfg->tools.shell.path)
          : hook::RuntimeOptions{};

  HookReport out;
  out.TrustedProject = inspection.TrustedProject;
  out.ProjectDefinesHooks = inspection.ProjectDefines;
  for (const hook::SourceStatus& s : inspection.Sources) {
    HookSource src{.Scope = s.scope,
                   .Path = display(s.Path),
                   .Status = s.Status,
                   .HookCount = s.HookCount,
                   .ParseError = sanitizeErrText(s.ParseError)};
    // Malformed settings raise an error, but the source is still listed with its status and
    // sanitized parse error.
    if (s.Status == hook::SourceMalformed) {
      issues.push_back(makeIssue(kSevError, "hook.malformed_settings", "hooks", "", src.Path,
                                 "hooks settings JSON is malformed",
                                 "Fix JSON syntax in the settings file", "hooks"));
    }
    out.Sources.push_back(std::move(src));
  }
  for (const hook::Entry& raw : inspection.Entries) {
    HookEntry e;
    e.Event = raw.event;
    e.Match = raw.Match;
    // The redacted command and the display paths are for the reader. The checks below work on the
    // raw entry, because display text need not name a real file.
    e.Command = redactCommandDisplay(raw.Command, root, hook_home);
    e.ContextFile = display(raw.ContextFile);
    e.Description = raw.Description;
    e.TimeoutMS = raw.Timeout;
    e.Scope = raw.scope;
    e.Source = display(raw.Source);
    e.Blocking = hook::IsBlocking(raw.event);

    // Captures the entry by reference and reads its event and source at each call, so it must not
    // be called after the entry is moved into the list.
    auto raise = [&](std::string_view severity, std::string_view code, std::string message,
                     std::string_view remediation) {
      issues.push_back(makeIssue(severity, code, "hooks", e.Event, e.Source, std::move(message),
                                 remediation, "hooks"));
    };
    const bool command_blank = base::TrimSpace(raw.Command).empty();
    const bool context_blank = base::TrimSpace(raw.ContextFile).empty();
    // Either field alone is enough: an entry with a blank command and a context file passes here,
    // and its file is then checked further down.
    if (command_blank && context_blank) {
      raise(kSevError, "hook.missing_command", "hook entry has neither command nor contextFile",
            "Set command or contextFile for the hook entry");
    }
    // An empty function skips the check, so a caller of collectWith can leave it out or substitute
    // its own. An error that tests true means the entry cannot run.
    if (host.checkEntryRuntime) {
      if (base::Error err = host.checkEntryRuntime(raw, runtime)) {
        issues.push_back(hookRuntimeIssue(e, err));
      }
    }
    // A blank contextFile is left out, so an entry without one does not get this error as well.
    if (!context_blank && !hook::ContextFileUsable(raw.ContextFile)) {
      raise(kSevError, "hook.missing_context_file", "hook contextFile is missing or unreadable",
            "Create a readable regular context file or fix the path in the hook entry");
    }
    // The matcher is validated only for events that use one, so text left in Match for other
    // events raises nothing. An empty message from the validator means the matcher is valid.
    if (hook::UsesToolMatcher(raw.event)) {
      if (std::string msg = hook::ValidateMatcher(raw.Match); !msg.empty()) {
        raise(kSevError, "hook.invalid_matcher", std::move(msg),
              "Use an anchored regex (or empty/*); remember matchers are fully anchored");
      }
    }
    if (!hook::IsKnownEvent(raw.event)) {
      raise(kSevWarning, "hook.unknown_event", "hook event is not one of the 13 supported events",
            "Use a supported event name from the hooks documentation");
    }
    out.Entries.push_back(std::move(e));
  }
  return out;
}

// Reads the record of installed packages and compares it with what is on disk. A broken package is
// listed with a status and an error, and the loop goes on, so one bad package does not hide the
// others.
PluginPackageReport collectPlugins(std::string_view program_home, std::string_view root,
                                   std::string_view home, const DisplayFunc& display,
                                   std::vector<Issue>& issues) {
  PluginPackageReport out;
  // Without a program home there is no state file: a relative "plugin-packages.json" would be
  // read from the workspace, which is not the user's record of installed packages.
  if (base::TrimSpace(program_home).empty()) return out;
  out.StatePath = display(paths::Join({program_home, pluginpkg::StateFileName}));
  auto state = pluginpkg::LoadState(program_home);
  // Without a readable state there are no packages to list, so the report returns with just the
  // state path and this error.
  if (!state) {
    issues.push_back(makeIssue(kSevError, "plugin.state_read_failed", "plugins", "", out.StatePath,
                               "failed to read plugin-packages state",
                               "Ensure Kestovan home is readable or reinstall packages",
                               "plugins"));
    return out;
  }
  std::vector<pluginpkg::InstalledPlugin> installed = std::move(state->Plugins);
  // Sorting by name keeps the report independent of the order in the state file; the stable sort
  // leaves entries of equal name in their recorded order.
  std::stable_sort(installed.begin(), installed.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
  for (const pluginpkg::InstalledPlugin& p : installed) {
    // The resolved path is kept apart from info.Root, which holds the display form, because the
    // disk checks below need the real location.
    const std::string resolved = pluginpkg::ResolveRoot(program_home, p.Root);
    PluginPackageInfo info;
    info.Name = p.Name;
    info.Enabled = p.Enabled;
    info.Version = p.Version;
    info.Root = display(resolved);
    info.ManifestKind = p.ManifestKind;
    info.Status = "ok";
    auto raise = [&](std::string_view severity, std::string_view code, std::string message,
                     std::string_view remediation) {
      issues.push_back(makeIssue(severity, code, "plugins", info.Name, info.Root,
                                 std::move(message), remediation, "plugins"));
    };
    // This test comes before parsing so that a vanished folder is reported as a missing root and
    // not as an invalid manifest.
    if (!isDirectory(resolved)) {
      info.Status = "missing_root";
      raise(kSevError, "plugin.missing_root", "plugin package root directory is missing",
            "Reinstall the plugin package or remove it from plugin-packages.json");
      out.Packages.push_back(std::move(info));
      continue;
    }
    auto parsed = pluginpkg::ParseDir(resolved);
    if (!parsed) {
      info.Status = "invalid_manifest";
      raise(kSevError, "plugin.invalid_manifest",
            "plugin package manifest is invalid: " + sanitizeErr(parsed.error()),
            "Fix kestovan-plugin.json / Codex / Claude plugin manifest");
      out.Packages.push_back(std::move(info));
      continue;
    }
    const pluginpkg::CapabilityCountsResult counts = parsed->package.CapabilityCounts();
    info.Skills = counts.skills;
    info.Commands = counts.commands;
    info.Hooks = counts.hooks;
    info.MCPServers = counts.mcp_servers;
    // The kind recorded at installation wins; the parsed manifest only fills a blank one.
    if (info.ManifestKind.empty()) info.ManifestKind = parsed->package.ManifestKind;
    // A note quotes the package's files as the reader found them, by absolute paths.
    for (const std::string& raw_note : parsed->warnings) {
      std::string note = sanitizeErrTextWithPaths(raw_note, root, home);
      // The list takes a copy here because the next statement moves the note into the finding.
      info.Warnings.push_back(note);
      raise(kSevWarning, "plugin.compatibility", std::move(note),
            "Review plugin package documentation for unsupported Claude/Codex features");
    }
    // Set last, and reached only by packages that passed both disk checks. A disabled package
    // whose folder is gone therefore shows "missing_root", not "disabled". Compatibility warnings
    // leave the status unchanged.
    if (!info.Enabled) info.Status = "disabled";
    out.Packages.push_back(std::move(info));
  }
  return out;
}

// Folds the accepted spellings into one name: blank becomes "stdio" and " Streamable_HTTP "
// becomes "http". An unknown type such as "WS" comes back as "ws", which isValidTransport then
// rejects.
std::string transportOf(std::string_view type) {
  const std::string t = base::LowerTrimmed(type);
  if (t.empty() || t == "stdio") return "stdio";
  if (t == "sse") return "sse";
  if (t == "http" || t == "streamable-http" || t == "streamable_http") return "http";
  return t;
}

bool isValidTransport(std::string_view transport) {
  return transport == "stdio" || transport == "http" || transport == "sse";
}

// Returns the names without their values, so environment and header contents stay out of the
// report. Blank names are dropped.
std::vector<std::string> sortedKeys(const config::StringMap& values) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : values) {
    if (!base::TrimSpace(key).empty()) keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());  // a std::map's order is byte order already
  return keys;
}

// A text search, not a JSON parse: the name counts as found wherever it stands in double quotes.
// For "docs" the text "docs2" in quotes does not match, because the closing quote is part of the
// search. An unreadable file gives "toml".
std::string guessMCPSource(std::string_view root, std::string_view name) {
  auto text = fileutil::encoding::ReadFileUTF8(paths::Join({root, ".mcp.json"}));
  if (text && text->find("\"" + std::string(name) + "\"") != std::string::npos) return "mcp_json";
  return "toml";
}

std::optional<std::string> lookPath(std::string_view name) { return base::env::LookPath(name); }

// An absolute path is tested on disk alone. Other names are looked up on PATH first and then tried
// as a path relative to the process's current directory. A directory does not count as a command.
bool commandExists(std::string_view command) {
  const std::string c = base::Trimmed(command);
  if (c.empty()) return false;
  if (paths::IsAbs(c)) return isNonDirectory(c);
  if (lookPath(c)) return true;
  return isNonDirectory(c);
}

// Describes the configured servers without starting them. Runtime facts are added afterwards by
// collectWith, which hands the resulting server list to the live probe or the session host.
MCPReport collectMCP(const config::Config* cfg, std::string_view root, std::string_view home,
                     const DisplayFunc& display, std::vector<Issue>& issues) {
  MCPReport out;
  if (cfg == nullptr) return out;
  // Sorts a copy, because the configuration is const and its own server order must stay as loaded.
  std::vector<config::PluginEntry> servers = cfg->plugins;
  std::stable_sort(servers.begin(), servers.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  config::MCPConfigPathFinder finder{std::string(root)};
  for (const config::PluginEntry& p : servers) {
    MCPServerInfo info;
    info.Name = p.name;
    info.Effective = true;
    info.StartIntent = p.ShouldAutoStart() ? "automatic" : "off";
    info.Transport = transportOf(p.type);
    info.EnvKeys = sortedKeys(p.env);
    info.HeaderKeys = sortedKeys(p.headers);
    // A package owner takes precedence over the entry's own source, and such a server gets no
    // source path. For the rest, the recorded source is used and the guess from .mcp.json applies
    // only when it is blank.
    if (auto owner = config::PluginPackageOwner(*cfg, p.name)) {
      info.Source = config::MCPSourcePluginPackage;
      info.PackageOwner = *owner;
    } else {
      info.Source = base::Trimmed(p.source);
      if (info.Source.empty()) info.Source = guessMCPSource(root, p.name);
      if (std::string path = finder.PathFor(p); !base::TrimSpace(path).empty()) {
        info.SourcePath = display(path);
      }
    }
    // The two fields exclude each other: an unsupported transport counts as remote here and shows
    // the host of its URL instead of a command.
    if (info.Transport == "stdio") {
      info.Command = redactCommandDisplay(p.command, root, home);
    } else {
      info.URLHost = urlHostOnly(p.url);
    }

    auto raise = [&](std::string_view severity, std::string_view code, std::string message,
                     std::string_view remediation) {
      issues.push_back(makeIssue(severity, code, "mcp", info.Name, info.Source, std::move(message),
                                 remediation, "mcp"));
    };
    // This error does not end the checks. Type "ws" with an empty url raises both
    // mcp.invalid_transport and, further down, mcp.missing_url. The message quotes the type as
    // configured, not its folded form.
    if (!base::TrimSpace(p.type).empty() && !isValidTransport(info.Transport)) {
      raise(kSevError, "mcp.invalid_transport", "unsupported MCP transport " + p.type,
            "Use type stdio, http, or sse");
    }
    if (info.Transport == "stdio") {
      if (base::TrimSpace(p.command).empty()) {
        raise(kSevError, "mcp.missing_command", "stdio MCP server has empty command",
              "Set command (and optional args) for the server");
      } else if (!commandExists(p.command)) {
        // Reached only for a non-blank command, so a server gets either this warning or the
        // missing-command error, not both.
        raise(kSevWarning, "mcp.command_not_found",
              "MCP command is not found via static PATH lookup (GUI/login-shell PATH may still "
              "resolve it at runtime)",
              "Use an absolute command path, set PATH in the server env, or verify with session "
              "runtime / --live");
      }
    } else if (base::TrimSpace(p.url).empty()) {
      raise(kSevError, "mcp.missing_url", "remote MCP server has empty url",
            "Set a valid http(s) URL for the server");
    }
    out.Servers.push_back(std::move(info));
  }
  return out;
}

// ---- The report -------------------------------------------------------------------------------

void sortIssues(std::vector<Issue>& issues) {
  // Orders by severity, then code, name and source, so an error with code "z" comes before a
  // warning with code "a". Findings equal in all four keep the order in which they were collected.
  std::stable_sort(issues.begin(), issues.end(), [](const Issue& a, const Issue& b) {
    const int ra = severityRank(a.Severity);
    const int rb = severityRank(b.Severity);
    if (ra != rb) return ra < rb;
    if (a.Code != b.Code) return a.Code < b.Code;
    if (a.Name != b.Name) return a.Name < b.Name;
    return a.Source < b.Source;
  });
}

// Derives the totals from the report as it stands, so the sections and the issues have to be in
// place first. Skills and commands count winners only, whereas hooks, plugins and MCP servers
// count listed entries, including disabled or faulty ones.
Summary buildSummary(const Report& r) {
  Summary s;
  for (const Issue& i : r.Issues) {
    if (i.Severity == kSevError) {
      ++s.Errors;
    } else if (i.Severity == kSevWarning) {
      // What is neither an error nor a warning falls through to the info count below, so the three
      // counters add up to the number of issues.
      ++s.Warnings;
    } else {
      ++s.Infos;
    }
  }
  s.Instructions = static_cast<int64_t>(r.Instructions.Docs.size());
  s.Skills = r.Skills.Winners;
  s.Commands = r.Commands.Winners;
  s.Hooks = static_cast<int64_t>(r.Hooks.Entries.size());
  s.Plugins = static_cast<int64_t>(r.Plugins.Packages.size());
  s.MCPServers = static_cast<int64_t>(r.MCP.Servers.size());
  return s;
}

// Scans the issues themselves, so the answer does not depend on the summary having been built.
bool HasErrorSeverity(const Report& r) {
  return std::any_of(r.Issues.begin(), r.Issues.end(),
                     [](const Issue& i) { return i.Severity == kSevError; });
}

// Binds the hook runtime check to the real one. Collect uses this host, while collectWith accepts
// another in its place.
CollectHost HostCollectHost() {
  return CollectHost{
      .checkEntryRuntime = [](const hook::Entry& entry, const hook::RuntimeOptions& opts) {
        return hook::CheckEntryRuntime(entry, opts);
      }};
}

// Settles root, home and program home, loads the configuration, and then lets the sections append
// to one shared issue list. Runtime results follow the static MCP section because they work on its
// servers. Sorting and counting come last.
Report collectWith(const CollectOptions& opts, const CollectHost& host) {
  // The configuration's view of installed packages (their MCP servers) needs the package reader.
  pluginpkg::RegisterInstalledPackageLoader();

  // The root falls back from the option to the working directory and then to ".". It is made
  // absolute before use; if that fails, the value chosen so far is kept.
  std::string root = opts.Root;
  if (base::TrimSpace(root).empty()) root = workingDirectory();
  if (root.empty()) root = ".";
  if (auto abs = paths::Abs(root)) root = std::move(*abs);
  std::string home = opts.HomeDir;
  if (base::TrimSpace(home).empty()) home = paths::userHomeDir();
  std::string program_home = opts.KestovanHomeDir;
  if (base::TrimSpace(program_home).empty()) {
    // An explicit HomeDir option moves the program home with it: "/t/h" gives "/t/h/.kestovan".
    // The option is tested, not the resolved home, so that a home filled in by default still leads
    // to the standard lookup.
    program_home = !base::TrimSpace(opts.HomeDir).empty() ? paths::Join({opts.HomeDir, ".kestovan"})
                                                          : paths::KestovanHomeDir();
  }
  // Copies root and home, so it has to be built after both have their final values.
  const DisplayFunc display = displayFuncFor(root, home);

  std::vector<Issue> issues;
  config::Config cfg;
  if (auto loaded = config::LoadForRootReadOnly(root)) {
    cfg = std::move(*loaded);
  } else {
    // Default settings let the remaining sections still be collected after a failed load; the
    // failure itself becomes an error in the report.
    cfg = config::Default();
    issues.push_back(
        makeIssue(kSevError, "config.load_failed", "config", "", "",
                  "failed to load configuration: " +
                      sanitizeErrTextWithPaths(loaded.error().Message(), root, home),
                  "Fix kestovan.toml / config.toml syntax, then re-run doctor capabilities", ""));
  }

  Report r;
  r.Live = opts.Live;
  r.Instructions = collectInstructions(root, home, display, issues);
  r.Skills = collectSkills(root, home, program_home, &cfg, display, issues);
  r.Commands = collectCommands(root, display, issues);
  r.Hooks = collectHooks(root, home, program_home, &cfg, display, host, issues);
  r.Plugins = collectPlugins(program_home, root, home, display, issues);
  r.MCP = collectMCP(&cfg, root, home, display, issues);

  // A live probe takes precedence over a session host when both are given. Either way the server
  // list can be updated in place, and new findings join the list before it is sorted.
  if (opts.Live) {
    std::vector<Issue> live = probeLiveMCP(r.MCP.Servers, &cfg, root, home, opts.Timeout);
    issues.insert(issues.end(), std::make_move_iterator(live.begin()),
                  std::make_move_iterator(live.end()));
  } else if (opts.Host) {
    mergeRuntimeHost(r.MCP.Servers, opts.Host.get(), root, home, issues);
  }

  sortIssues(issues);
  r.SchemaVersion = 1;
  // A fixed label stands in for the root so that this field does not reveal the absolute path.
  r.Root = "<workspace>";
  // The issues have to be moved in before buildSummary runs, since it counts them from the report
  // and not from the local list.
  r.Issues = std::move(issues);
  r.Summary = buildSummary(r);
  return r;
}

Report Collect(const CollectOptions& opts) { return collectWith(opts, HostCollectHost()); }

Issue runtimeUnavailableIssue() {
  return makeIssue(kSevInfo, "mcp.runtime_unavailable", "mcp", "", "",
                   "no active session Host; showing static configuration only",
                   "Open or select a workspace chat tab, then refresh with session runtime enabled",
                   "mcp");
}

// Adds the note that no session is available, but only when neither a host nor a live probe was
// asked for; otherwise the report is returned unchanged.
Report CollectWithRuntimeUnavailable(const CollectOptions& opts) {
  Report r = Collect(opts);
  if (opts.Host || opts.Live) return r;
  r.Issues.push_back(runtimeUnavailableIssue());
  // The added finding sits at the end and is missing from the totals, so the list is sorted again
  // and the summary rebuilt, which raises Infos by one.
  sortIssues(r.Issues);
  r.Summary = buildSummary(r);
  return r;
}

}  // namespace kestovan::capdiag
