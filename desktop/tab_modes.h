// The interaction settings a tab pushes into its controller: the collaboration vocabulary and the
// goal hand-over (the App's bound setters are in app.h).
#pragma once

#include <string>
#include <string_view>

namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// Trimmed and lower-cased: "goal" and "plan" stay; anything else is "normal".
std::string normalizeCollaborationMode(std::string_view mode);
// Hands the trimmed goal to the controller (an empty one clears its goal), unless that very goal
// is already running there. Nothing without a controller.
void syncTabGoalToController(control::SessionAPI* ctrl, std::string_view goal);

}  // namespace kestovan::desktop
