// Link placeholders for functions another part of the desktop provides.
#include <memory>

#include "desktop/app.h"

namespace kestovan::desktop {

void App::repriceTabUsageForCurrentCurrency(const std::shared_ptr<WorkspaceTab>&) {}

}  // namespace kestovan::desktop
