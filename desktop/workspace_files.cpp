#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/workspace_files.h"

namespace kestovan::desktop {

void App::bindFileViewOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
