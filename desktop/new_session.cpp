#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSessionOperations(Bridge&) {}

}  // namespace kestovan::desktop
