// Checkpoints, rewinds, forks and summaries of a tab's conversation from the history view.
#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindCheckpointOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
