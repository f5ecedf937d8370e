#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindMemorySuggestionOperations(Bridge& bridge) { (void)bridge; }

}  // namespace kestovan::desktop
