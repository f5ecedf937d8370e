// The skill files built into the program image: a small read-only file tree (the files under
// src/skill/builtincontent/skills, embedded at build time) whose "SKILL.md" files are the embedded
// built-in skills. The skill package turns them into skills of the "builtin" scope.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "frontmatter/frontmatter.h"

namespace kestovan::skill::builtincontent {

// One parsed skill file of the tree.
struct SkillMarkdown {
  std::string Name;
  std::string Description;
  std::string RunAs;                // "runas", trimmed
  std::string Context;              // "context", trimmed
  std::string Agent;                // "agent", trimmed
  std::string Body;                 // the text after the front matter, trimmed
  std::string Path;                 // the path inside the tree, such as "kestovan-guide/SKILL.md"
  frontmatter::Fields Frontmatter;  // every front-matter key, lower-cased
};

// One file of a tree: its path (parts joined by "/", no leading "/") and its bytes.
struct TreeFile {
  std::string_view Path;
  std::string_view Data;
};

// The embedded tree, in no particular order.
std::vector<TreeFile> EmbeddedTree();

// Every "SKILL.md" (letter case ignored) of the embedded tree, parsed, in the order of a walk
// from the root in lexical order (a folder's entries by name, a folder's contents before its next
// sibling). The first parse error ends the walk and is returned.
base::Result<std::vector<SkillMarkdown>> All();
// The same over any tree (the embedded one, or a test's).
base::Result<std::vector<SkillMarkdown>> AllIn(std::vector<TreeFile> tree);

// Parses one skill file found at path in the tree: CR LF becomes LF, one leading byte-order mark
// is dropped, the front matter is split. The name is the trimmed "name", else the name of the
// file's folder; a file at the root of the tree without a name fails with
// "embedded skill <path>: missing name".
base::Result<SkillMarkdown> ParseSkillMarkdown(std::string_view path, std::string_view text);

namespace detail {
// Generated from the embedded files (cmake/embed.cmake).
std::string_view SkillTreeFile(std::string_view file_name);
std::vector<std::string_view> SkillTreeFileNames();
}  // namespace detail

}  // namespace kestovan::skill::builtincontent
