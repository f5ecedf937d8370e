// The session list of the history panel and session titles.
#include "desktop/session_list.h"

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindSessionListOperations(Bridge&) {}

}  // namespace kestovan::desktop
