// The workspace operations: picking, switching, listing and removing workspace folders.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindWorkspaceOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
