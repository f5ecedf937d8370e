#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/provider_views.h"

namespace kestovan::desktop {

void App::bindProviderEntryOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
