// Stage 13 of Build: the runtime's tool registry with the built-in workspace tools (files,
// search, shell, jobs, web fetch, plans), all confined by one sandbox settings.
//
//   toolsStage tools = buildToolsStage(st);
//   // tools.registry: every later tool-registering stage adds to it
//   // tools.sandbox, tools.write_roots, tools.forbid_read_roots: also for MCP servers, subagents
//
// On Linux shell commands run under bubblewrap when the bash mode is "enforce" (the default;
// `bash = "off"` in [sandbox] turns it off). Where bubblewrap is missing or cannot start a
// sandbox, the mode stays "enforce": a shell command then runs only after the user approves a
// sandbox escape, and the stage says so on the error stream.
//
// The stage reads the configuration it is given. Runtime assembly filters it for workspace trust
// (trust::ApplyWorkspaceTrust) before any stage runs, so an untrusted project's loosening values
// (`network`, `bash = "off"`, `allow_write`, `workspace_root` of [sandbox], a shell or ripgrep
// program) never reach this stage.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "boot/build_stages.h"
#include "sandbox/shell.h"
#include "tool/builtin/confine.h"
#include "tool/builtin/pathresolve.h"
#include "tool/builtin/workspace.h"
#include "tool/registry.h"

namespace kestovan::boot {

struct toolsStage {
  std::shared_ptr<tool::Registry> registry;
  std::vector<std::string> write_roots;
  std::vector<std::string> forbid_read_roots;
  sandbox::Spec sandbox;  // Mode, WriteRoots, ForbidReadRoots, Network and Shell set
  tool::builtin::SessionDataDuved duved;
  tool::builtin::ManagedConfigPaths managed;
  // Outside folders the user refers to; registered later by the controller.
  std::shared_ptr<tool::builtin::PathResolver> paths;
  base::Duration bash_timeout{0};
  std::string rg_path;  // "" for the native search engine
  // The built-in names asked for (empty: every built-in tool), and whether any were registered:
  // false in the economy profile when `enabled` names no core economy tool.
  std::vector<std::string> builtin_names;
  bool builtins_registered = false;
};

// What the stage asks of the host; the zero value asks the host itself.
struct toolsStageHost {
  // Whether bubblewrap can confine a command here; empty: sandbox::HostBwrap().
  std::function<bool()> bash_sandbox_available;
};

// The start-up warning of an enforced bash sandbox that cannot be set up on this host.
inline constexpr std::string_view kBashSandboxUnavailableWarning =
    "warning: bash sandbox requested but unavailable on this host: bubblewrap (bwrap) is missing "
    "or cannot create a sandbox. The setting stays \"enforce\": shell commands run unconfined "
    "only after an approved sandbox escape, and are refused otherwise.";

// Stage 13. Never fails: missing programs and an unavailable sandbox only produce the warnings,
// one line each on the options' Stderr (the process's standard error when none is given).
toolsStage buildToolsStage(const buildState& st, const toolsStageHost& host = {});

// What a front end changes in the confinement of its tools; the zero value changes nothing.
struct toolsConfinementOverrides {
  std::vector<std::string> additional_dirs;  // more write roots, after the configuration's
  bool workspace_only = false;               // the workspace root the only write root
  std::string_view bash_mode;                // not blank: the bash sandbox mode
  std::optional<bool> network;               // the sandbox's network, in place of [sandbox]
};

// The confinement of the built-in tools for a workspace root: the write roots, the forbidden read
// roots, the sandbox (Mode, WriteRoots, ForbidReadRoots and Network; no shell), the session-data
// guard and the managed configuration paths of the returned workspace. The rest is left empty.
tool::builtin::Workspace toolsConfinement(const config::Config& cfg, const std::string& root,
                                          const toolsConfinementOverrides& overrides = {});

// The workspace configuration the built-in tools of the stage are made with (also for the tool
// groups registered later on demand).
tool::builtin::Workspace toolsWorkspace(const buildState& st, const toolsStage& tools);

// Helpers of the stage, exposed for its tests.

// The write roots: the workspace root alone with workspace_only; else the configuration's write
// roots for the root, then the additional folders, without duplicates (first spelling kept).
std::vector<std::string> toolsWriteRoots(const config::Config& cfg, const std::string& root,
                                         const std::vector<std::string>& additional,
                                         bool workspace_only);

// The ripgrep executable of [tools.search] for a workspace root ("" for the native engine); an
// rg_path the project file sets must be absolute and lie outside the root (else ignored, with a
// warning). Warnings go to warnings when it is not null.
std::string toolsSearchPath(const config::Config& cfg, const std::string& root,
                            std::ostream* warnings);

// The bash sandbox mode on Linux: the configured one, or the trimmed override when not blank.
std::string toolsBashMode(const config::Config& cfg, std::string_view override_mode);

}  // namespace kestovan::boot
