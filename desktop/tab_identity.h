// Tab ids, the global workspace folder and the goal a restored tab keeps.
#pragma once

#include <string>
#include <string_view>

namespace kestovan::desktop {

// "tab_" and 32 random hex digits.
std::string newTabID();
// The global workspace folder, created; the plain path when creation failed.
std::string globalTabWorkspaceRoot();
// The goal a tab restored with this session path and saved goal keeps: "" unless the session's
// goal state says it still runs.
std::string runningTabSessionGoal(std::string_view sessionPath, std::string_view goal);

}  // namespace kestovan::desktop
