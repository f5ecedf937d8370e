// The process's working folder as the desktop chooses it.
#pragma once

namespace kestovan::desktop {

// The remembered workspace when it is a folder, else the current one when it is writable, else
// the user's home folder.
void ensureWorkspace();

}  // namespace kestovan::desktop
