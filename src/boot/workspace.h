// The paths a runtime works on: its workspace root, the additional folders it may write, and the
// places its tools must never read. Paths are compared by a key that is cleaned, absolute and has
// its symbolic links resolved; lists of paths are merged without duplicates by that key, the first
// spelling kept. The letter case is part of the key (Linux file systems tell "X" from "x") unless
// the built-in tools' case-folding switch is on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::boot {

// The requested root unchanged when it is not empty; else the nearest git working tree enclosing
// the current folder, else the current folder; "" when the current folder is unknown.
std::string resolveWorkspaceRoot(std::string_view requested);

// The nearest of dir (made absolute, else cleaned) and its ancestors up to "/" holding a git
// marker; nothing when there is none.
std::optional<std::string> nearestGitRoot(std::string_view dir);

// Whether path exists (links followed) as a folder or a regular file: a repository's ".git"
// folder, or the ".git" file of a linked worktree or submodule.
bool isGitMarker(std::string_view path);

// The additional folders of a runtime: each non-blank entry trimmed, joined to the workspace root
// (trimmed; "." when blank) when relative, its links resolved; it must be a folder. Folders that
// resolve to one place appear once. Errors (%q the entry as given): "resolve workspace root: %w",
// "resolve additional directory %q: %w", "inspect additional directory %q: %w", "additional
// path %q is not a directory".
base::Result<std::vector<std::string>> normalizeAdditionalDirs(
    std::string_view workspace_root, const std::vector<std::string>& dirs);

// A copy of base (unchanged) followed by the cleaned form of each further path whose comparison
// key neither base nor an earlier path has.
std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base,
                                           const std::vector<std::string>& more);

// The comparison key of a path: cleaned, absolute (when the working folder is known), links
// resolved as far as the path exists.
std::string pathComparisonKey(std::string_view path);

// The forbidden read roots of a runtime: sandbox.forbid_read for the workspace root plus the
// user's credentials file (its real path) when it exists as a non-folder; empty without
// configuration. Registers the configuration's credential variable names process-wide (kept out
// of child processes, redacted) on every call.
std::vector<std::string> RuntimeForbidReadRoots(const config::Config* cfg,
                                                std::string_view workspace_root);

// `Current workspace: "<root>"` with the root quoted and escaped; "" for an empty root.
std::string currentWorkspacePromptLine(std::string_view workspace_root);

}  // namespace kestovan::boot
