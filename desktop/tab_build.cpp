// Building a tab's controller.
#include "desktop/tab_build.h"

#include <string>
#include <string_view>

#include "desktop/tab.h"

namespace kestovan::desktop {

bool loadedTabSession::matches(std::string_view otherPath) const {
  if (!session) return false;
  const std::string key = sessionRuntimeKey(path);
  return !key.empty() && key == sessionRuntimeKey(otherPath);
}

}  // namespace kestovan::desktop
