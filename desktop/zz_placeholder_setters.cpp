// Temporary stand-ins until the metrics service lands on this branch.
#include "desktop/app.h"

namespace kestovan::desktop {

void App::metricsSwitchedOn() {}
void App::metricsSwitchedOff() { metrics.store(nullptr); }

}  // namespace kestovan::desktop
