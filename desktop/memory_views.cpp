#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMemoryViewOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
