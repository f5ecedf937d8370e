// The skills page: the active session's skills and the folders the skill store searches.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSkillViewOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
