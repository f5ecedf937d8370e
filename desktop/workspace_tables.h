// Fixed tables of the workspace file panel: the entry names no listing shows, the build output
// folders listings hide, and the media types the preview knows by extension. Filled on first use,
// read-only afterwards.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace kestovan::desktop {

using WorkspaceNameSet = std::set<std::string, std::less<>>;

// Names hidden at any depth, file or folder, compared exactly (case-sensitive).
const WorkspaceNameSet& workspaceHiddenEntryNames();
// Folder paths relative to the workspace root, with "/", hidden as build output.
const WorkspaceNameSet& workspaceBuildOutputDirs();
// Lower-case extension (with its dot) -> MIME type of the media preview.
const std::map<std::string, std::string, std::less<>>& workspaceMediaMIMETypes();

// Whether an entry of that name is left out of every listing.
bool workspaceEntryHidden(std::string_view name);
// Whether the folder at relPath (relative to the root, "/"-separated) is build output: only an
// exact match, so the same names deeper in the tree are listed.
bool workspaceBuildOutputDir(std::string_view relPath);
// The preview's MIME type of an extension (with its dot, any letter case); "" when it has none.
std::string workspaceMediaMIMEType(std::string_view ext);

}  // namespace kestovan::desktop
