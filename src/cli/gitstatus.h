// The workspace repository as the chat's footer shows it: the repository's folder name, the
// branch (or the short commit of a detached HEAD) and how dirty the working tree is, loaded by
// running git (gitrun) and rendered as a tag such as "kestovan@main  +12 -3 ?2".
//
// Loading never fails past its first step: once the top-level folder is known, a branch query,
// the numstat or the status that fails (a repository without commits, the time limit running out
// and failing every later run at once) leaves "HEAD" as a detached branch or counts of 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "cli/theme.h"
#include "tui/tui.h"

namespace kestovan::cli {

struct gitStatus {
  std::string Repo;       // base name of the repository's top-level folder
  std::string Branch;     // branch name, short commit name, or "HEAD"
  bool Detached = false;  // Branch is not a branch
  int64_t Added = 0;      // lines added in the working tree against HEAD, staged or not
  int64_t Removed = 0;
  int64_t Untracked = 0;  // untracked entries

  bool operator==(const gitStatus&) const = default;

  // Repo or Branch is blank: the tag is not shown.
  bool blank() const;
  // The repository name and the branch as drawn: trimmed, through the outside-text rule.
  std::string shownRepo() const;
  std::string shownBranch() const;

  // RenderRepo with the repository name in the accent colour.
  std::string Render() const;
  // "" when blank; else render with that repository text and the branch.
  std::string RenderRepo(std::string_view repoText) const;
  // The tag fitted into width (0 or less: no limit), the repository name in the colour; a tag
  // still too wide is cut to exactly width cells ending in "…".
  std::string RenderWithin(int width, const cliColor& color) const;
  // (repository text, branch text) shortened for width; unchanged for width 0 or less.
  std::pair<std::string, std::string> compactIdentity(int width) const;
  // The uncoloured counts: "" or two blanks and "+A -R" (both when either is above 0) and "?U".
  std::string dirtyPlain() const;
  // The repository text as given, a dimmed "@", the branch (warning colour when detached, else
  // the footer value colour), then the coloured counts after two blanks.
  std::string render(std::string_view repoText, std::string_view branchText) const;
};

// Carries one loaded status to the chat's update loop (an empty one clears the tag).
struct gitStatusMsg {
  gitStatus status;
};

// The status of the repository that holds folder (empty: this process's folder). Fails only
// when the top-level folder cannot be found ("empty git root" for an empty answer).
base::Result<gitStatus> loadGitStatus(const base::Context& ctx, std::string_view folder);
// Sums of the added and removed columns of "git diff --numstat"; "-" (binary) and unreadable
// fields count nothing.
std::pair<int64_t, int64_t> parseGitNumstat(std::string_view text);
// Lines of "git status --porcelain=v1" that start with "?? ".
int64_t countUntracked(std::string_view text);

// One limit for every git run of a refresh.
inline constexpr std::chrono::milliseconds kGitStatusTimeLimit{700};

// The deferred command that loads the status of this process's folder within kGitStatusTimeLimit
// (and the program's context) and delivers it as a gitStatusMsg, empty on failure.
tui::Cmd fetchGitStatus();

}  // namespace kestovan::cli
