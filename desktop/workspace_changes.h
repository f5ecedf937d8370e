// The changes panel of a tab: which files of its workspace changed, merged from the git working
// tree and the session's own per-turn checkpoints, and the diff of one of them. Git runs go
// through gitrun (no repository configuration starts a program, no stored key reaches git's
// environment, no standard input, the process group killed on cancel and past the output limit)
// with "-c maintenance.auto=false" in front of each command; every text that enters a detail is
// capped at 2 MiB, so an oversized change says "truncated" instead of filling the web view.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "gitrun/gitrun.h"

namespace kestovan::desktop {

// One changed file. JSON: "path", "oldPath" (left out when empty), "sources", then "gitStatus",
// "turns", "latestPrompt" and "latestTime" (Unix milliseconds), each left out when empty.
struct WorkspaceChangeView {
  std::string Path;                  // workspace-relative, "/"-separated
  std::string OldPath;               // the source of a rename or copy git reports
  std::vector<std::string> Sources;  // "session" and/or "git", in that order
  std::string GitStatus;             // the two porcelain letters, blanks trimmed
  std::vector<int64_t> Turns;
  std::string LatestPrompt;
  int64_t LatestTime = 0;
};

// The change list. JSON: "files" (always an array), "gitAvailable", then "gitErr" and
// "gitBranch", left out when empty.
struct WorkspaceChangesView {
  std::vector<WorkspaceChangeView> Files;
  bool GitAvailable = false;
  std::string GitErr;
  std::string GitBranch;  // "@<short id>" on a detached head
};

// The detail of one file. JSON: "diff" (present when set, even empty: a binary change found in
// the contents), then "source", "added", "removed", "binary", "truncated", each left out when
// empty. No source: nothing to show.
struct WorkspaceChangeDetailView {
  std::optional<std::string> Diff;
  std::string Source;  // "git" or "session"
  int64_t Added = 0;
  int64_t Removed = 0;
  bool Binary = false;
  bool Truncated = false;  // too large to show; no diff then

  bool operator==(const WorkspaceChangeDetailView&) const = default;
};

base::Json ToJson(const WorkspaceChangeView& v);
base::Json ToJson(const WorkspaceChangesView& v);
base::Json ToJson(const WorkspaceChangeDetailView& v);

// ---- internals, shared with the git views

// Every text of a detail is capped at this many bytes.
inline constexpr int64_t kWorkspaceChangeTextLimit = int64_t{2} << 20;
// Each run of the list and the detail (the branch queries have their own 2 s).
inline constexpr auto kWorkspaceGitTimeout = std::chrono::seconds(30);

// One entry of the working tree's status, paths relative to the workspace.
struct gitStatusEntry {
  std::string Path;
  std::string OldPath;
  std::string Status;
  bool operator==(const gitStatusEntry&) const = default;
};

// The full argument list of a git view's run: "-c maintenance.auto=false" and then args
// (gitrun adds its safety arguments, "-c core.fsmonitor=false" among them, in front).
std::vector<std::string> workspaceGitCommand(std::vector<std::string> args);
// One git run in folder under timeout (on clock): its standard output, or the failure.
// opts.OutputLimit bounds what is kept; past it the run fails with gitrun::ErrOutputLimit, git
// already killed.
base::Result<std::string> workspaceGitOutputWithTimeout(const base::Context& ctx,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view folder,
                                                        std::vector<std::string> args,
                                                        const gitrun::Options& opts = {},
                                                        base::Clock& clock = base::RealClock());

// The status entries of the workspace at base, in git's order, paths without the base's prefix
// inside the repository; entries outside the base are dropped.
base::Result<std::vector<gitStatusEntry>> workspaceGitStatus(const base::Context& ctx,
                                                             std::string_view base);
// The branch shown with the list is workspaceGitBranch of desktop/git_branch.h.

// The path relative to base ("/"-separated, lexically clean); "" for a blank path, ".", and
// anything leaving base. An absolute path is made relative to base first.
std::string normalizeWorkspaceRelPath(std::string_view base, std::string_view path);
// A path git printed for the workspace at prefix inside the repository, without that prefix and
// normalised; "" when it lies outside the prefix.
std::string workspaceRelPathFromGitPrefix(std::string_view base, std::string_view prefix,
                                          std::string_view path);
// Entries of `status --porcelain=v1 -z` output as git wrote them (no prefix removed).
std::vector<gitStatusEntry> parseGitStatusPorcelainZ(std::string_view out);
// Added and removed lines of a unified patch (file headers not counted).
std::pair<int64_t, int64_t> tallyUnifiedPatch(std::string_view patch);

// The current text of the file at abs inside base: (text, exists, truncated). A missing file is
// no error; a symbolic link gives its target as the text; other non-regular files fail with
// "workspace change path %q is not a regular file". The file's folder is opened beneath base
// first: a folder link on the way that leads outside fails with ErrPermission, telling neither
// what lies there nor whether it exists.
struct workspaceText {
  std::string text;
  bool exists = false;
  bool truncated = false;
};
base::Result<workspaceText> workspaceCurrentText(std::string_view base, std::string_view abs);

// The session's diff of rel against prev (none: the file is new).
base::Result<WorkspaceChangeDetailView> workspaceCheckpointChangeDetail(
    std::string_view base, std::string_view rel, const std::optional<std::string>& prev);
// git's diff of rel; none when git has nothing to say (the caller then tries the checkpoints).
std::optional<WorkspaceChangeDetailView> workspaceGitChangeDetail(const base::Context& ctx,
                                                                  std::string_view base,
                                                                  std::string_view rel);

}  // namespace kestovan::desktop
