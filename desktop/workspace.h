// The last workspace folder ("desktop-workspace" in the state folder) and the working folder the
// desktop starts in. The desktop resolves every path it uses absolutely: ensureWorkspace changes
// the process's working folder, so nothing may rely on a relative path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::desktop {

// "desktop-workspace" in the state folder; "" when the state folder is unknown.
std::string workspaceStatePath();
// Remembers path as the last workspace (written as given, 0644; the state folder made 0755).
// Nothing for an empty path or an unknown state folder; failures are ignored.
void saveWorkspace(std::string_view path);
// Forgets the last workspace (failures ignored).
void clearWorkspace();
// The last workspace (trimmed); "" when it cannot be read.
std::string loadWorkspace();

// The start-up working folder: the last workspace when it is a folder the process can change
// into; else the current one when it is writable; else the user's home folder (failures
// ignored).
void ensureWorkspace();
// Whether a file can be created in the working folder (a ".kestovan-wtest-" file, removed again).
bool cwdWritable();

// "desktop-workspaces.json" in the state folder (the workspace list of older versions); "" when
// the state folder is unknown.
std::string workspaceListPath();
// The old workspace list: entries trimmed, empty ones and later exact duplicates dropped, in
// order; none when the file is missing or damaged.
std::vector<std::string> loadWorkspaces();
// Rewrites the old list (absolute entries, two-space JSON, 0644) without the absolute form of path;
// a missing list is created empty. Nothing for a blank path; failures are ignored.
void forgetWorkspace(std::string_view path);

// The last element of the path; the path itself when that is empty, "." or a root ("/").
std::string workspaceName(std::string_view path);
// The folder a dialog opens in: the nearest existing folder of path, else the working folder,
// else the user's home folder; "" when all fail.
std::string dialogDefaultDirectory(std::string_view path);
// The path itself when it is an existing folder, else its nearest existing ancestor ("/" at
// most); "" for a blank path or when none exists.
std::string nearestExistingDirectory(std::string_view path);

}  // namespace kestovan::desktop
