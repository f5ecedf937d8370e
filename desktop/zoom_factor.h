// The web view's zoom factor across restarts: "desktop-zoom.json" in the state folder,
// {"zoomFactor": <number>}, valid from 0.5 to 2. The shell takes it only at start.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace kestovan::desktop {

inline constexpr double kZoomMin = 0.5;
inline constexpr double kZoomMax = 2.0;

std::string zoomFactorPath();
// The saved factor and true when the file reads and holds a number from 0.5 to 2; else 0, false.
std::pair<double, bool> loadZoomFactor();
// The factor clamped to [0.5, 2], written in its shortest number form.
base::Error saveZoomFactor(double factor);

}  // namespace kestovan::desktop
