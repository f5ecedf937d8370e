// Removing, reconnecting, clearing the authentication of, switching and tiering MCP servers.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMCPSwitchOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
