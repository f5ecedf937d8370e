// Prompt history across the saved sessions of a folder.
#include "desktop/prompt_history.h"

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

void App::bindPromptHistoryOperations(Bridge&) {}

}  // namespace kestovan::desktop
