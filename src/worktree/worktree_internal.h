// The steps of the worktree package that its tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::worktree {

// What inspect found: the Availability fields (Available true), the commit HEAD resolves to, the
// project folder's place in the repository as git prints it ("a/b/", "" at the top) and the
// repository's common git folder (absolute, cleaned).
struct inspection {
  std::string RepoRoot;
  std::string Branch;
  bool SourceDirty = false;
  std::string HeadCommit;
  std::string Prefix;
  std::string CommonDir;
};
// The checks of a project folder in order; the first that fails is the error.
base::Result<inspection> inspect(const base::Context& ctx, std::string_view projectFolder);

// One git run in folder: standard output whole, standard error trimmed, and the error (the
// context's once the time limit or the caller's context ended, else git's own failure).
struct gitResult {
  std::string Stdout;
  std::string Stderr;
  base::Error Err;
};
gitResult runGit(const base::Context& ctx, std::string_view folder,
                 const std::vector<std::string>& args);

// 10 lower-case hex digits from 5 bytes of the system's cryptographic source.
base::Result<std::string> randomID();
// A folder name that every file system takes; may be empty.
std::string safePathComponent(std::string_view name);
// ": " and git's trimmed error output, cut to 500 bytes and "…"; "" for none.
std::string stderrSuffix(std::string_view stderrText);

}  // namespace kestovan::worktree
