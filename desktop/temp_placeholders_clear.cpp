// Link placeholders for functions another part of the desktop provides; dropped on integration.
#include <string_view>

#include "desktop/tab.h"

namespace kestovan::desktop {

void WorkspaceTab::resetTelemetry(std::string_view) {}

}  // namespace kestovan::desktop
