#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindWorkspaceChangeOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
