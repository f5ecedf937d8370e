// Helpers of the skill editing operations of Store (Create, CreateWithContent, UpdateContent,
// Delete in edit.cpp), exposed for their tests.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::skill {

// The starter template of Create for a skill named name: front matter with the name and a
// placeholder description, a heading with the name and tips for the author.
std::string stubBody(std::string_view name);

// Removes the folder dir and everything in it without following any symbolic link: a link inside
// is removed itself, never descended into, and dir itself must be a real folder, not a link to one
// ("remove <dir>: not a directory"). System call failures come back as errno errors naming the
// path.
base::Error removeTreeNoFollow(const std::string& dir);

}  // namespace kestovan::skill
