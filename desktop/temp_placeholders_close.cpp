// Link placeholders for functions other parts of the desktop provide; zero results, no behaviour.
#include <memory>
#include <string_view>

#include "base/error.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_meta.h"

namespace kestovan::desktop {

base::Error App::saveTabSessionMetaForCurrentSession(const std::shared_ptr<WorkspaceTab>&) {
  return {};
}

bool App::sessionPathHasNoContent(std::string_view, std::string_view) { return false; }

TabMeta App::tabMeta(const std::shared_ptr<WorkspaceTab>&, bool) const { return {}; }

void App::enrichTabMeta(TabMeta&) {}

void App::emitProjectTreeChanged() {}

}  // namespace kestovan::desktop
