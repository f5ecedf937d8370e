#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindTopicTrashOperations(Bridge& /*bridge*/) {}

}  // namespace kestovan::desktop
