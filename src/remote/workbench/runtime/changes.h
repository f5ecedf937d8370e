// Workspace changes and git views of the workbench runtime: the files a session or the working
// tree has changed, the diff of one of them, the commit history and the contents of one commit.
//
// Two sources are merged: the session's file checkpoints (from the controller, when it lists them)
// and the git working tree of the workspace. Git is optional; without it the session's own
// changes are still listed. Every git run goes through gitrun (no repository configuration can
// start a program), with the runtime's own settings in front of the command, a 5-second limit
// and a byte limit on its output, so no request waits longer than 5 s for one command and no
// answer fills memory. Nothing is cached and nothing here takes a server lock.
//
// Names that cannot travel as workspace-relative paths (on this host: names holding ":" or "\")
// are left out of the change and commit-file lists, each with a log line, so that one odd file
// does not fail the whole answer.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitrun/gitrun.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::workbench::runtime {

namespace protocol = remote::protocol;

// ---- limits
inline constexpr size_t kGitProtocolLimit = size_t{8} << 20;  // most commands' output
inline constexpr size_t kGitSmallLimit = 1024;                // branch, short head, head check
inline constexpr size_t kChangeTextLimit = size_t{1} << 20;   // file, baseline, diff, patch body
inline constexpr size_t kGitHistoryLimit = 100;               // commits answered (101 asked)
inline constexpr int64_t kDefaultChangePage = 200;

// The error of a cut answer through gitOutput.
extern const base::Error ErrGitOutputLimit;  // "git output exceeded protocol limit"

// One entry of the working-tree status.
struct runtimeGitStatus {
  std::string path;     // workspace-relative, "/"-separated
  std::string oldPath;  // the source of a rename or copy, else empty
  std::string status;   // the two porcelain letters, blanks trimmed; "??" untracked
  bool operator==(const runtimeGitStatus&) const = default;
};

// gitStatus's answer.
struct gitStatusResult {
  std::vector<runtimeGitStatus> entries;
  std::string branch;  // "@<short hash>" on a detached head; empty when unknown
};

// One changed file while the list is built.
struct runtimeChange {
  protocol::ChangedFile file;
  bool hasSession = false;
  bool hasGit = false;
  bool hasTime = false;  // file.LatestTimeMs was set by a checkpoint
};

// gitOutputBounded's answer: the bytes, or none and cut when more than the limit arrived.
struct gitBoundedOutput {
  std::string out;
  bool cut = false;
};

// The git runs of one request, in the workspace, one after the other. The repository's filter
// drivers are looked up once for all of them. Not for use by two threads at once.
class gitWorkspace {
 public:
  gitWorkspace(const base::Context& ctx, std::string root);
  const std::string& root() const { return root_; }

  // git <the runtime's settings> <args>, run in the workspace under 5 s; standard output read up
  // to limit bytes (one more ends the run and marks the answer cut, with no bytes). A failed
  // start, a non-zero exit, the time limit and the request's end are errors.
  base::Result<gitBoundedOutput> gitOutputBounded(size_t limit, std::vector<std::string> args);
  // The same; a cut answer fails with ErrGitOutputLimit.
  base::Result<std::string> gitOutput(size_t limit, std::vector<std::string> args);

 private:
  base::Context ctx_;
  std::string root_;
  gitrun::Runner runner_;
};

// The arguments every run gets ahead of the command's own.
const std::vector<std::string>& gitSettingsArgs();

// Told of each name left out of a list (the name as read).
using droppedName = std::function<void(std::string_view name)>;

// ---- paths
// Trimmed, lexically cleaned, "/"-separated relative path; empty for ".", "..", "../...",
// absolute paths and names that are not portable relative paths here (":" anywhere, "\" outside
// Windows).
std::string normalizeGitPath(std::string_view path);
// A relative path through normalizeGitPath; an absolute one made relative to root first (paths
// outside root come out empty).
std::string normalizeWorkspacePath(std::string_view root, std::string_view path);
// The path without the repository prefix (empty when it lies outside it), normalised.
std::string trimGitPrefix(std::string_view prefix, std::string_view path);
// Whether a non-empty name was refused for holding a character a relative path cannot carry,
// rather than for where it points: such names are logged when left out.
bool unportableName(std::string_view path);

// ---- paging
// 0 for the empty cursor; n for "<kind>:<n>" (n >= 0, decimal); else "invalid cursor".
base::Result<int64_t> pageOffset(std::string_view cursor, std::string_view kind);

template <class T>
struct pagedList {
  std::vector<T> items;
  bool hasMore = false;
  protocol::Cursor nextCursor;  // "<kind>:<end>" when hasMore
};
template <class T>
pagedList<T> pageOf(const std::vector<T>& all, int64_t offset, int64_t limit,
                    std::string_view kind) {
  pagedList<T> p;
  const size_t n = all.size();
  const size_t from = offset < 0 ? 0 : std::min(static_cast<size_t>(offset), n);
  const size_t count = limit <= 0 ? 0 : static_cast<size_t>(limit);
  const size_t to = count >= n - from ? n : from + count;
  p.items.assign(all.begin() + static_cast<std::ptrdiff_t>(from),
                 all.begin() + static_cast<std::ptrdiff_t>(to));
  if (to < n) {
    p.hasMore = true;
    p.nextCursor = std::string(kind) + ":" + std::to_string(to);
  }
  return p;
}
inline pagedList<protocol::ChangedFile> pageChangedFiles(
    const std::vector<protocol::ChangedFile>& files, int64_t offset, int64_t limit,
    std::string_view kind) {
  return pageOf(files, offset, limit, kind);
}

// ---- parsing
// The files of `diff-tree --name-status -z` output: status, path; for "R"/"C" status, old path
// then new path. Records whose path is refused are dropped (unportable names told to dropped).
std::vector<protocol::GitCommitFile> parseGitCommitFiles(std::string_view out,
                                                         const droppedName& dropped = {});
// The working-tree status entries of `status --porcelain=v1 -z` output, paths relative to the
// workspace at prefix inside the repository.
std::vector<runtimeGitStatus> parseGitStatus(std::string_view out, std::string_view prefix,
                                             const droppedName& dropped = {});
// The length of body's first limit bytes (all of a shorter body), backed off to the start of a
// UTF-8 sequence that the cut would split, so a cut text never ends in half a character.
size_t utf8Cut(std::string_view body, size_t limit);

// ---- the git and file views
// Prefix, status and branch of the workspace's working tree. Fails when git is missing, the
// folder is not inside a repository the user may use, or a command fails or runs too long.
base::Result<gitStatusResult> gitStatus(gitWorkspace& git, const droppedName& dropped = {});

struct workspaceText {
  std::string text;  // UTF-8
  bool exists = false;
  bool tooLarge = false;
};
// The current text of a workspace file, read without following links, at most limit bytes.
base::Result<workspaceText> runtimeWorkspaceText(std::string_view root, std::string_view path,
                                                 size_t limit);

// The diff of path against baseline (none: the file is new), as the session's checkpoints see it.
base::Result<protocol::WorkspaceChangeDetailResult> checkpointWorkspaceChangeDetail(
    std::string_view root, std::string_view path, const std::optional<std::string>& baseline,
    const protocol::ChangeSource& source);
// The git diff of one status entry; second is false when git has nothing to say about it and
// the caller should look at the checkpoints.
std::pair<protocol::WorkspaceChangeDetailResult, bool> gitWorkspaceChangeDetail(
    gitWorkspace& git, std::string_view path, std::string_view status_path,
    std::string_view old_path, std::string_view status);

}  // namespace kestovan::remote::workbench::runtime
