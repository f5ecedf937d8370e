// The sidebar's topic and project operations.
#include "desktop/topic_ops.h"

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindTopicOperations(Bridge&) {}

}  // namespace kestovan::desktop
