// Managed delivery worktrees: whether a project folder can get a Git worktree of its own on a
// new delivery branch (Inspect), making one below the managed worktree folder (Create), and
// whether a path lies inside that folder (IsManagedPath).
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::worktree {

struct Availability {
  bool Available = false;
  std::string Reason;  // the failed check's message
  std::string RepoRoot;
  std::string Branch;  // empty on a detached HEAD
  bool SourceDirty = false;
};
base::Json ToJson(const Availability& a);

struct Worktree {
  std::string WorkspaceRoot;  // the worktree joined with the project's place in the repository
  std::string WorktreeRoot;
  std::string SourceRoot;
  std::string Branch;
  std::string BaseCommit;
  bool SourceDirty = false;
};

// Never fails: a failed check is Available false with its message.
Availability Inspect(const base::Context& ctx, std::string_view projectFolder);
// The Worktree is empty on every error.
base::Result<Worktree> Create(const base::Context& ctx, std::string_view projectFolder,
                              std::string_view storageFolder);
// Strictly inside the managed folder.
bool IsManagedPath(std::string_view path, std::string_view managedDir);

}  // namespace kestovan::worktree
