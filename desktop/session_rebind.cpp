#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindRebindOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
