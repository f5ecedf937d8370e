#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSessionDeleteOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
