#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/file_manager.h"

namespace kestovan::desktop {

void App::bindNativeOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
