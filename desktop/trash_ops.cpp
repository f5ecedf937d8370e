#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindTrashOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
