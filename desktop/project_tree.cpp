// The sidebar's project tree.
#include "desktop/project_tree.h"

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindProjectTreeOperations(Bridge&) {}

}  // namespace kestovan::desktop
