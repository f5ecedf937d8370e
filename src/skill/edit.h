// Helpers of the skill editing operations of Store (Create, CreateWithContent, UpdateContent,
// Delete in edit.cpp), exposed for their tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "fileutil/fd.h"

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

}  // namespace kestovan::skill
