// The folders saved sessions live in, as the support commands search them: the global session
// folder, the project session folder of the working directory, and every "sessions" folder under
// the state folder's "projects" tree (sessions of other workspaces).
#pragma once

#include <string>
#include <vector>

namespace kestovan::doctor {

// Absolute (kept as given when that fails), each once, blank ones skipped, sorted by byte order.
// The walk of "projects" does not descend into a "sessions" folder it added and skips entries it
// cannot read.
std::vector<std::string> sessionBundleSearchDirs();

}  // namespace kestovan::doctor
