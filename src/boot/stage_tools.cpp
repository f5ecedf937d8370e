// Stage 13 of Build: tool registry, sandbox settings and built-in tools.
#include "boot/stage_tools.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "boot/workspace.h"
#include "config/accessors.h"
#include "paths/locations.h"
#include "sandbox/confine.h"
#include "tool/builtin/grep.h"
#include "tool/builtin/workspace.h"

namespace kestovan::boot {

namespace {

// Printed only when the shell preference is left on auto, so setting prefer to "powershell" is
// what silences it.
constexpr std::string_view kToolsPowerShellWarning =
    "warning: bash not found on PATH; the shell tool will run commands under Windows PowerShell. "
    "Install Git for Windows or WSL to use bash, or set [tools.shell] prefer=\"powershell\" to "
    "silence this.";

}  // namespace

std::vector<std::string> toolsWriteRoots(const config::Config& cfg, const std::string& root,
                                         const std::vector<std::string>& additional,
                                         bool workspace_only) {
  // Returns before the configuration is read, so allow_write, a configured workspace_root and the
  // additional folders all drop out together.
  if (workspace_only) return {root};
  std::vector<std::string> roots = config::WriteRootsForRoot(&cfg, root);
  roots.insert(roots.end(), additional.begin(), additional.end());
  // Merging both groups into an empty list puts the configured roots through the duplicate check
  // too. With allow_write holding /srv/a, /srv/a/ and /srv/b, and /srv/b, /w and /srv/c added for
  // root /w, the result is /w, /srv/a, /srv/b, /srv/c.
  return appendUniquePaths({}, roots);
}

std::string toolsSearchPath(const config::Config& cfg, const std::string& root,
                            std::ostream* warnings) {
  // A ripgrep path from the project file must lie outside the workspace.
  const bool rg_from_project = cfg.project_keys.contains({"tools", "search", "rg_path"});
  // The origin travels with the path because only a project's rg_path is held to the
  // outside-the-workspace rule, and workspace_root is what that rule is measured against.
  return tool::builtin::ResolveSearch(
      tool::builtin::SearchSetting{
          .engine = cfg.tools.search.engine,
          .rg_path = cfg.tools.search.rg_path,
          .rg_path_origin =
              rg_from_project ? sandbox::SettingOrigin::kProject : sandbox::SettingOrigin::kUser,
          .workspace_root = root,
      },
      warnings);
}

std::string toolsBashMode(const config::Config& cfg, std::string_view override_mode) {
  const std::string_view trimmed = base::TrimSpace(override_mode);
  // The trimmed text is returned as it stands, with no check that it names a known mode: "
  // enforce " gives "enforce", while "   " falls through to the configuration.
  if (!trimmed.empty()) return std::string(trimmed);
  return config::BashModeForGOOS(&cfg, "linux");
}

// Fills the result from top to bottom and makes the tools last, because toolsWorkspace copies its
// settings out of the partly built result. A field set after addBuiltins would not reach the
// tools.
toolsStage buildToolsStage(const buildState& st, const toolsStageHost& host) {
  namespace builtin = tool::builtin;
  std::ostream& warnings = st.opts.Stderr ? *st.opts.Stderr : std::cerr;
  const config::Config& cfg = st.cfg;

  toolsStage out;
  out.registry = tool::NewRegistry();
  builtin::Workspace confined = toolsConfinement(cfg, st.workspace_root,
                                                 {.additional_dirs = st.additional_dirs,
                                                  .workspace_only = st.opts.WorkspaceOnly,
                                                  .bash_mode = st.opts.SandboxBashOverride,
                                                  .network = st.opts.SandboxNetworkOverride});
  // The sandbox spec holds its own copies of both root lists, so moving the outer lists out leaves
  // the spec intact.
  out.write_roots = std::move(confined.WriteRoots);
  out.forbid_read_roots = std::move(confined.ForbidReadRoots);
  out.sandbox = std::move(confined.Sandbox);
  // toolsConfinement leaves the shell unset; it has to be in place before toolsWorkspace copies
  // the sandbox.
  out.sandbox.Shell = st.shell;
  out.managed = std::move(confined.Managed);
  out.duved = std::move(confined.Duved);

  // The host is asked only when the mode is enforced, and the answer changes nothing but the
  // warning: Mode keeps its value.
  if (out.sandbox.Enforce()) {
    const bool available = host.bash_sandbox_available ? host.bash_sandbox_available()
                                                       : sandbox::HostBwrap().has_value();
    if (!available) warnings << kBashSandboxUnavailableWarning << "\n";
  }
  if (autoShellPrefer(cfg.tools.shell.prefer) && st.shell.Kind == sandbox::ShellKind::kPowerShell) {
    warnings << kToolsPowerShellWarning << "\n";
  }

  out.rg_path = toolsSearchPath(cfg, st.workspace_root, &warnings);

  out.bash_timeout = std::chrono::seconds(config::BashTimeoutSeconds(&cfg));
  out.paths = builtin::NewPathResolver();

  out.builtin_names = cfg.tools.enabled;
  bool skip = false;
  if (st.economy) {
    out.builtin_names = tokenEconomyBuiltins(cfg.tools.enabled);
    skip = out.builtin_names.empty();  // an empty list would mean every built-in tool
  }
  // The registry is empty here but not null, and the sandbox, roots and search path are already
  // filled, so later stages can use them.
  if (skip) return out;

  builtin::RegisterBuiltins();
  addBuiltins(*out.registry, out.builtin_names, toolsWorkspace(st, out), &warnings);
  out.builtins_registered = true;
  return out;
}

tool::builtin::Workspace toolsConfinement(const config::Config& cfg, const std::string& root,
                                          const toolsConfinementOverrides& overrides) {
  namespace builtin = tool::builtin;
  builtin::Workspace ws;
  ws.WriteRoots = toolsWriteRoots(cfg, root, overrides.additional_dirs, overrides.workspace_only);
  ws.ForbidReadRoots = RuntimeForbidReadRoots(&cfg, root);
  ws.Sandbox.Mode = toolsBashMode(cfg, overrides.bash_mode);
  // The same root lists go to the file tools and to the sandbox, so a shell command and a file
  // edit meet the same limits. Changing one list alone would make them differ.
  ws.Sandbox.WriteRoots = ws.WriteRoots;
  ws.Sandbox.ForbidReadRoots = ws.ForbidReadRoots;
  // An override that holds false still counts: network = true with an override of false gives
  // false. Only an absent override leaves the configured value.
  ws.Sandbox.Network = overrides.network.value_or(cfg.sandbox.network);
  ws.Managed = builtin::NewManagedConfigPaths(paths::KestovanManagedConfigPaths());
  // With workspace_only the guard gets no allowed roots, so an allow_write entry that covers the
  // session folder opens nothing.
  ws.Duved = builtin::NewSessionDataDuved(
      paths::MemoryUserDir(),
      overrides.workspace_only ? std::vector<std::string>{} : config::AllowWriteRoots(&cfg));
  return ws;
}

tool::builtin::Workspace toolsWorkspace(const buildState& st, const toolsStage& tools) {
  tool::builtin::Workspace ws;
  ws.WorkDir = st.workspace_root;
  ws.WriteRoots = tools.write_roots;
  ws.ForbidReadRoots = tools.forbid_read_roots;
  ws.Sandbox = tools.sandbox;
  ws.BashTimeout = tools.bash_timeout;
  ws.Search = tool::builtin::SearchSpec{tools.rg_path};
  ws.Proxy = st.proxy;
  // The resolver is handed on by pointer, so folders registered in it later reach tools that
  // already exist.
  ws.Paths = tools.paths;
  ws.Duved = tools.duved;
  ws.Managed = tools.managed;
  ws.FileOverlay = st.opts.FileOverlay;
  ws.TerminalRunner = st.opts.TerminalRunner;
  return ws;
}

}  // namespace kestovan::boot
