#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSwitchOperations(Bridge&) {}

}  // namespace kestovan::desktop
