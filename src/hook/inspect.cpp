/*
 * Gathers hook settings into one Inspection without starting a hook. Each settings file is read
 * once by readSource, which turns read and parse failures into a status; appendSource then adds
 * that status and the file's entries together, so both lists follow the same order of sources.
 * Plugin packages arrive already parsed and go through appendPluginInspect, between the project
 * file and the global one. Entries carry a runtimeConfig beside the reported text, and the runtime
 * checks judge that configuration, ending in RuntimeChecker::Check.
 */
#include "hook/inspect.h"

#include <re2/re2.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/format.h"
#include "config/accessors.h"
#include "config/editlock.h"
#include "config/load_workspace.h"
#include "fileutil/encoding/encoding.h"
#include "hook/normalize.h"
#include "hook/windows.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace kestovan::hook {

namespace {

// A settings source read once: its state and, when it parsed, its content.
struct ReadSource {
  SourceStatus status;
  std::optional<Settings> settings;
};

// The text of a settings file. A project file comes with the repository and is read as the
// loader reads it, so the report shows what would load.
base::Result<std::string> readSettingsText(const std::string& path, std::string_view scope) {
  if (scope != ScopeProject) return fileutil::encoding::ReadFileUTF8(path);
  auto access = config::resolveConfigAccessPath(path, false);
  if (!access) return base::Fail(access.error());
  return config::readProjectFileUTF8(*access);
}

ReadSource readSource(const std::string& path, std::string_view scope) {
  ReadSource out;
  out.status.scope = scope;
  out.status.Path = path;
  // Missing is the starting state, so the early returns for a blank path and for ENOENT have
  // nothing more to set.
  out.status.Status = SourceMissing;
  if (base::TrimSpace(path).empty()) return out;
  auto text = readSettingsText(path, scope);
  if (!text) {
    // ENOENT alone means an absent file. Other failures, such as a folder in the file's place,
    // become unreadable and keep their message; the difference matters because Inspect tries the
    // legacy file only for a missing source.
    if (base::ErrnoOf(text.error()) == ENOENT) return out;
    out.status.Status = SourceUnreadable;
    out.status.ParseError = text.error().Message();
    return out;
  }
  auto settings = decodeSettings(*text);
  if (!settings) {
    out.status.Status = SourceMalformed;
    out.status.ParseError = settings.error().Message();
    return out;
  }
  // Known and unknown events both count, and so do blank entries: a Stop list of {"command":""}
  // and {} gives 2 and "ok", while a null list gives 0 and "empty".
  for (const auto& [event, entries] : settings->Hooks) {
    out.status.HookCount += static_cast<int64_t>(entries.size());
  }
  out.status.Status = out.status.HookCount > 0 ? SourceOK : SourceEmpty;
  out.settings = std::move(*settings);
  return out;
}

void appendSource(Inspection& out, const ReadSource& src) {
  out.Sources.push_back(src.status);
  // A missing, unreadable or malformed source has no settings, so null goes in here and the source
  // is listed without entries.
  appendInspectEntries(out, src.settings ? &*src.settings : nullptr, src.status.scope,
                       src.status.Path);
}

void appendEventEntries(Inspection& out, const std::string& event,
                        const std::vector<HookConfig>& hooks, std::string_view scope,
                        std::string_view source) {
  for (const HookConfig& h : hooks) {
    Entry e;
    e.event = event;
    e.Match = h.Match;
    e.Command = h.Command;
    e.ContextFile = h.ContextFile;
    e.Description = h.Description;
    e.Timeout = h.Timeout;
    e.scope = scope;
    e.Source = source;
    // What the runner would start: the command in the form the loader gives it.
    e.runtimeConfig = h;
    e.runtimeConfig.Command = NormalizeCommand(h.Command);
    out.Entries.push_back(std::move(e));
  }
}

}  // namespace

Inspection Inspect(std::string_view workspace_root, std::string_view home_override) {
  Inspection out;
  const std::string home =
      home_override.empty() ? paths::KestovanHomeDir() : std::string(home_override);
  if (!workspace_root.empty()) {
    out.TrustedProject = true;
    // Judged apart from the entries: a file with only blank commands yields entries while this
    // stays false.
    out.ProjectDefines = ProjectDefinesHooks(workspace_root);
    appendSource(out, readSource(ProjectSettingsPath(workspace_root), ScopeProject));
  }
  appendPluginInspect(out, home);
  // Without a home the path stays empty, which readSource reports as a missing source with no
  // path.
  const std::string global = home.empty() ? "" : paths::Join({home, "settings.json"});
  ReadSource src = readSource(global, ScopeGlobal);
  if (src.status.Status == SourceMissing) {
    // The old per-user settings folder stands in only for the default hook home: a hook home
    // given by the caller never falls back to it.
    const std::string legacy = home_override.empty() ? legacyGlobalSettingsPath("") : "";
    if (!legacy.empty()) {
      // The legacy file takes over when it is there in any state, even malformed. If both files
      // are absent, src keeps the path of the regular one.
      if (ReadSource old = readSource(legacy, ScopeGlobal); old.status.Status != SourceMissing) {
        src = std::move(old);
      }
    }
  }
  appendSource(out, src);
  return out;
}

SourceStatus inspectSettingsFile(const std::string& path, std::string_view scope) {
  return readSource(path, scope).status;
}

void appendInspectEntries(Inspection& out, const Settings* settings, std::string_view scope,
                          std::string_view source) {
  if (settings == nullptr) return;
  // Known events follow the table, not the file: keys zeta, Stop, Alpha and PreToolUse come out as
  // PreToolUse, Stop, Alpha, zeta.
  for (std::string_view event : Events()) {
    auto it = settings->Hooks.find(std::string(event));
    if (it != settings->Hooks.end()) appendEventEntries(out, it->first, it->second, scope, source);
  }
  // The map is ordered byte by byte.
  for (const auto& [event, hooks] : settings->Hooks) {
    // Known events were added by the first pass; without this test they would be listed twice.
    if (!IsKnownEvent(event)) appendEventEntries(out, event, hooks, scope, source);
  }
}

void appendPluginInspect(Inspection& out, std::string_view home) {
  if (base::TrimSpace(home).empty()) return;
  for (const pluginpkg::InstalledPackage& pkg : pluginpkg::LoadInstalled(home).packages) {
    const std::string& root = pkg.Package.Root;
    SourceStatus status;
    status.scope = ScopePlugin;
    status.Path = pluginManifestPath(pkg.Package);
    // Every event of the manifest, known or not, by name.
    for (const auto& [event, hooks] : pkg.Package.manifest.Hooks) {
      for (const pluginpkg::Hook& h : hooks) {
        Entry e;
        e.event = event;
        // Built first because the reported Command is copied from it, so for plugins the text
        // shown and the command checked are the same.
        e.runtimeConfig = pluginHookExecutionConfig(root, h);
        e.Match = h.Match;
        e.Command = e.runtimeConfig.Command;
        e.ContextFile = pluginPath(h.ContextFile, root);
        e.Description = h.Description;
        e.Timeout = h.Timeout;
        e.scope = ScopePlugin;
        e.Source = status.Path;
        out.Entries.push_back(std::move(e));
        ++status.HookCount;
      }
    }
    status.Status = status.HookCount > 0 ? SourceOK : SourceEmpty;
    // The status goes in after its entries, once HookCount is complete and each entry has copied
    // Path; the move gives up both strings.
    out.Sources.push_back(std::move(status));
  }
}

std::string ValidateMatcher(std::string_view matcher) {
  const std::string m = base::Trimmed(matcher);
  // A lone "*" means match everything here but is not a valid regex, so it must return before
  // compiling.
  if (m.empty() || m == "*") return "";
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  // The group makes the anchors hold for the whole pattern: "Bash|Edit" becomes "^(?:Bash|Edit)$",
  // whereas "^Bash|Edit$" would accept "Bashful".
  const re2::RE2 re("^(?:" + m + ")$", opts);
  if (re.ok()) return "";
  return "invalid matcher regex: " + re.error();
}

RuntimeOptions RuntimeOptionsForShell(std::string_view prefer, std::string_view path) {
  RuntimeOptions opts;
  if (base::LowerTrimmed(prefer) == "bash") opts.BashPath = base::Trimmed(path);
  return opts;
}

base::Error RuntimeChecker::Check(const HookConfig& config, const RuntimeOptions& opts) const {
  return checkRuntimeForPlatform(opts, platform, resolve, config);
}

std::vector<RuntimeIssue> RuntimeChecker::CheckPackage(const RuntimeOptions& opts,
                                                       const pluginpkg::Package& pkg) const {
  std::vector<RuntimeIssue> out;
  for (const auto& [event, hooks] : pkg.manifest.Hooks) {
    for (const pluginpkg::Hook& h : hooks) {
      // The configuration is built for the checker's platform, not the host's, so Windows rules
      // can be checked on another system.
      const HookConfig cfg = pluginHookExecutionConfigForPlatform(pkg.Root, platform, h);
      if (base::Error err = Check(cfg, opts)) out.push_back({event, h.Description, err});
    }
  }
  return out;
}

RuntimeChecker HostRuntimeChecker() {
  return {std::string(config::HostGOOS()), [](std::string_view configured) {
            // Discovery is reached only when a check calls the resolver; making the checker does
            // not start it.
            return HostWindowsHookShells().resolveWindowsHookBash(configured);
          }};
}

base::Error CheckRuntime(const HookConfig& config, const RuntimeOptions& opts) {
  return HostRuntimeChecker().Check(config, opts);
}

base::Error CheckEntryRuntime(const Entry& entry, const RuntimeOptions& opts) {
  return CheckRuntime(entry.runtimeConfig, opts);
}

std::vector<RuntimeIssue> CheckPackageRuntime(const RuntimeOptions& opts,
                                              const pluginpkg::Package& pkg) {
  return HostRuntimeChecker().CheckPackage(opts, pkg);
}

}  // namespace kestovan::hook
