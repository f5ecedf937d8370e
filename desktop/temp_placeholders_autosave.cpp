// Link placeholders for functions another part of this wave implements; dropped at integration.
#include <memory>

#include "desktop/app.h"
#include "desktop/display_turns.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

void flushPendingDisplayWrites(const std::shared_ptr<tabDisplayState>&) {}
void App::flushAllPendingDisplayWrites() {}
std::shared_ptr<tabDisplayState> WorkspaceTab::displayBufferState() { return nullptr; }

}  // namespace kestovan::desktop
