// A report on the hook configuration of a workspace, made without running anything: every
// settings source (the project file, each enabled plugin package, the global file) with its state,
// and every hook entry found in them, including entries the loader would skip. Beside it, matcher
// validation and the runtime checks that tell, before any hook runs, whether a hook would fail for
// want of a POSIX shell on this machine.
//
// The diagnostics and the `hook` subcommand both read the report, so it resolves the program's
// home folder one way only: the configuration's (KESTOVAN_HOME, else the platform's default),
// unless the caller names a home folder to inspect.
// Inspect never fails; sources and entries come in a fixed order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hook/config.h"
#include "hook/exec.h"

namespace kestovan::pluginpkg {
struct Package;
}  // namespace kestovan::pluginpkg

namespace kestovan::hook {

inline constexpr std::string_view SourceMissing = "missing";
inline constexpr std::string_view SourceUnreadable = "unreadable";
inline constexpr std::string_view SourceMalformed = "malformed";
inline constexpr std::string_view SourceOK = "ok";
inline constexpr std::string_view SourceEmpty = "empty";

// One settings source.
struct SourceStatus {
  hook::Scope scope;
  std::string Path;    // the settings file, or for a plugin package its manifest file
  std::string Status;  // one of the Source* values above
  int64_t HookCount = 0;
  std::string ParseError;  // the read or parse error for "unreadable" and "malformed"

  bool operator==(const SourceStatus&) const = default;
};

// One hook as configured.
struct Entry {
  hook::Event event;  // as written, known or not
  std::string Match;
  std::string Command;      // as written (plugin hooks: the command that would run)
  std::string ContextFile;  // as written (plugin hooks: resolved against the package root)
  std::string Description;
  int64_t Timeout = 0;  // milliseconds; 0 when not set
  hook::Scope scope;
  std::string Source;               // the settings file or the plugin manifest
  std::vector<std::string> Issues;  // left empty by Inspect; for the callers' judgements
  // The configuration that would run; read by CheckEntryRuntime.
  HookConfig runtimeConfig;
};

// One plugin hook that cannot run here.
struct RuntimeIssue {
  hook::Event event;
  std::string Description;  // the manifest hook's description
  base::Error Err;
};

struct Inspection {
  bool TrustedProject = false;  // a workspace root was given
  bool ProjectDefines = false;  // ProjectDefinesHooks of the root
  // Project, then one per enabled plugin package (by name), then global; entries likewise.
  std::vector<SourceStatus> Sources;
  std::vector<Entry> Entries;
};

// The hook sources and entries of a workspace (root may be empty: no project source) and of a
// program home folder: home when it is not empty, else paths::KestovanHomeDir(). Without a home
// of its own the legacy global file stands in for a missing global one, as when loading.
Inspection Inspect(std::string_view workspace_root, std::string_view home = {});

// The state of one settings file; a project file is read as the loader reads it (links kept
// inside its folder, regular files only).
SourceStatus inspectSettingsFile(const std::string& path, std::string_view scope);
// The entries of one parsed settings file: the 13 events in table order, then every other event
// key in byte order; entries in file order, blank commands included.
void appendInspectEntries(Inspection& out, const Settings* settings, std::string_view scope,
                          std::string_view source);
// The sources and entries of the enabled installed packages of home (nothing for a blank home):
// by package name, the manifest's events (known or not) in byte order, hooks in manifest order,
// each with the command and context file it would use here.
void appendPluginInspect(Inspection& out, std::string_view home);

// "" for a valid matcher (blank, "*", or one that compiles anchored as when matching), else
// "invalid matcher regex: <the compiler's message>".
std::string ValidateMatcher(std::string_view matcher);

// The [tools.shell] settings as runtime options: BashPath is the trimmed path when the trimmed
// prefer is "bash" in any letter case, else empty.
RuntimeOptions RuntimeOptionsForShell(std::string_view prefer, std::string_view path);

// Whether the hook can start on this platform: on Windows a hook that runs bash or sh with a
// command string fails with the Git Bash error when none is usable; nothing else fails.
base::Error CheckRuntime(const HookConfig& config, const RuntimeOptions& opts);
base::Error CheckEntryRuntime(const Entry& entry, const RuntimeOptions& opts);
// CheckRuntime of every manifest hook of the package in the form it would run here: events in
// byte order, hooks in manifest order; one issue per failing hook.
std::vector<RuntimeIssue> CheckPackageRuntime(const RuntimeOptions& opts,
                                              const pluginpkg::Package& pkg);

// The checks above for a named platform ("windows" or any other) and Git Bash resolver.
struct RuntimeChecker {
  std::string platform;
  HookBashResolver resolve;

  base::Error Check(const HookConfig& config, const RuntimeOptions& opts) const;
  std::vector<RuntimeIssue> CheckPackage(const RuntimeOptions& opts,
                                         const pluginpkg::Package& pkg) const;
};
// The running platform and its process-wide Git Bash discovery.
RuntimeChecker HostRuntimeChecker();

}  // namespace kestovan::hook
