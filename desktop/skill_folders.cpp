// The skills page's operations: folder pickers, skill folders, skill switches, refresh and command reload.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSkillFolderOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
