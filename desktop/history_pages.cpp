#include "desktop/history_pages.h"

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindHistoryOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
