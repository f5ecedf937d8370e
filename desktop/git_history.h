// The git views beside the change list: the local branches of the active workspace and a switch
// to one of them, the newest commits of a workspace or of one file, and what one commit changed.
//
// Every value from the page reaches git where it cannot act as an option: a branch name or a
// commit hash that starts with "-" is refused, a hash must be 4 to 64 hexadecimal digits, a
// revision follows "--end-of-options", and a path follows "--" under "--literal-pathspecs"
// (a name holding "*" or ":(" names that file only). Runs go through gitrun like the change
// list's (no hooks, filter drivers emptied, no file monitor), each bounded by 30 seconds, a
// checkout by 300.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop {

// One history row. JSON: "hash", "author", "date", "message", all always present.
struct GitCommitView {
  std::string Hash;     // the full commit id
  std::string Author;   // the author's name
  std::string Date;     // the author date as git prints it by default (remote: RFC 3339)
  std::string Message;  // the subject line

  bool operator==(const GitCommitView&) const = default;
};

// What one commit changed. JSON: "diff" (present when set, even empty), "files" (left out when
// empty).
struct GitCommitDetailView {
  std::optional<std::string> Diff;  // the patch of one file
  std::vector<std::string> Files;   // the changed paths, relative to the workspace folder

  bool operator==(const GitCommitDetailView&) const = default;
};

base::Json ToJson(const GitCommitView& v);
base::Json ToJson(const std::vector<GitCommitView>& v);
base::Json ToJson(const GitCommitDetailView& v);

// ---- internals, shared with the tests

// Rows of the history page.
inline constexpr int kGitHistoryLimit = 100;
// The commit files a remote host is asked for.
inline constexpr int kRemoteCommitFileLimit = 1000;

// The refusal of a remote target for the branch operations.
base::Error errRemoteGitBranches();
// A value that would read as an option: "<what>: <name> <value> must not start with \"-\"".
base::Error gitOptionValueError(std::string_view what, std::string_view name,
                                std::string_view value);
// The hash when it is 4 to 64 hexadecimal digits (blanks around it removed); else "<what>:
// commit hash %q must be 4 to 64 hexadecimal digits".
base::Result<std::string> gitCommitHashArg(std::string_view what, std::string_view hash);

// The rows of `log -z` output in the "%H%x00%an%x00%ad%x00%s" format: groups of four fields, a
// trailing incomplete group dropped.
std::vector<GitCommitView> parseGitHistoryZ(std::string_view out);
// The paths of NUL-separated output, empty pieces dropped.
std::vector<std::string> splitGitPathsZ(std::string_view out);

}  // namespace kestovan::desktop
