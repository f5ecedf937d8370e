#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMCPRuntimeOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
