// Placeholders of the controller build's entry points so that this branch links on its own.
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "desktop/app.h"
#include "desktop/tab_build.h"

namespace kestovan::desktop {

void App::buildTabControllerWithContextAdmissionHeld(const std::shared_ptr<WorkspaceTab>&,
                                                     const loadedTabSession&,
                                                     const base::Context&, uint64_t,
                                                     base::CancelFunc) {}

bool App::tryRecoverStartupLeaseHeldTab(const std::shared_ptr<WorkspaceTab>&) { return false; }

void App::runEffortCommandForTab(std::string_view, std::string_view) {}

}  // namespace kestovan::desktop
