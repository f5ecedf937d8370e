// Browsing and resolving servers of the public MCP registry for the capability panel.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMCPMarketplaceOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
