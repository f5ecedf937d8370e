// The last workspace folder ("desktop-workspace" in the state folder) and the working folder the
// desktop starts in. The desktop resolves every path it uses absolutely: ensureWorkspace changes
// the process's working folder, so nothing may rely on a relative path.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace kestovan::desktop
