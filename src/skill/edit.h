// Helpers of the skill editing operations of Store (Create, CreateWithContent, UpdateContent,
// Delete in edit.cpp), exposed for their tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/fd.h"
#include "skill/store.h"

namespace kestovan::skill {

// The starter template of Create for a skill named name: front matter with the name and a
// placeholder description, a heading with the name and tips for the author.
std::string stubBody(std::string_view name);

// Opens root (links in root's own path are followed: a user may link a whole skills folder) and
// then each folder of rel below it without following a link ("open <path>: not a directory" or
// "too many levels of symbolic links" for a link on the way). rel "" or "." opens root itself.
base::Result<fileutil::Fd> openFolderBelow(const std::string& root, std::string_view rel);

// Removes the folder root/rel and everything in it, reached and emptied without following any
// symbolic link: the walk from root goes through real folders only (openFolderBelow), rel itself
// must be a real folder, and a link inside is removed itself, never descended into. System call
// failures come back as errno errors naming the path.
base::Error removeTreeNoFollow(const std::string& root, std::string_view rel);

// What removing a skill's files removes: a folder-form skill's folder (the skill file is named
// "SKILL.md") or a single-file skill's file. path is the target with its folder's links resolved;
// it lies strictly inside the resolved root root as rel.
struct RemovalTarget {
  std::string path;
  std::string root;
  std::string rel;
  bool folder = false;
};

// The target by the file status and the path alone, without resolving links (root and rel empty):
// path is the cleaned folder or file. Errors: the failed stat of the skill file; "refusing to
// remove unsafe skill directory %q" for a "SKILL.md" whose folder is "." or "/"; "skill path is
// not removable: <path>" for another path that is not a regular file (a link counts by what it
// points to).
base::Result<RemovalTarget> removalCandidate(std::string_view skill_path);

// The candidate resolved against the discovery roots: the folder (for a single file its parent
// folder) resolved with realpath must lie strictly inside a root resolved likewise, the first of
// them in order. A single file that is a link stays the link itself, never its target. Refused:
// a target that is a root or holds one ("refusing to remove unsafe skill directory %q"), one
// outside every root ("skill path is outside every skill root: <path>"), and any removal while
// a root cannot be resolved.
base::Result<RemovalTarget> resolveRemovalTarget(const std::vector<Root>& roots,
                                                 std::string_view skill_path);

// Removes a resolved target, reached from its root through real folders only: the folder with
// everything in it (removeTreeNoFollow), or the single file (a link is removed, not followed).
base::Error removeResolvedTarget(const RemovalTarget& target);

}  // namespace kestovan::skill
