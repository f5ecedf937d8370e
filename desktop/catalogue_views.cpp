#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindCatalogueOperations(Bridge&) {}

}  // namespace kestovan::desktop
