#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMCPViewOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
