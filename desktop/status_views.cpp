#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindStatusOperations(Bridge&) {}

}  // namespace kestovan::desktop
