// Placeholder definitions, replaced by workbench_snapshots.cpp.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/app.h"
#include "desktop/views.h"
#include "desktop/workbench.h"

namespace kestovan::desktop {

// Hands project tabs back unchanged and forwards one kind of refresh. Only the synchronous
// snapshot refresh reaches the remote workbench; the catalog, mirror and asynchronous calls do
// nothing, so the asynchronous form does not lead to the synchronous one.
std::vector<TabMeta> App::workbenchProjectTabMetas(std::vector<TabMeta> tabs) { return tabs; }
void App::workbenchRefreshCatalog(uint64_t) {}
void App::workbenchRefreshSnapshot(uint64_t generation, std::string_view tabID) {
  // The test guards the dereference: with no remote workbench set, the refresh is a no-op.
  if (remoteWorkbench) remoteWorkbench->refreshSnapshot(generation, tabID);
}
void App::workbenchRefreshSnapshotAsync(uint64_t, std::string) {}
void App::workbenchRefreshCatalogAsync(uint64_t) {}
void App::workbenchMirrorSnapshot(std::shared_ptr<wbclient::Client>,
                                  std::shared_ptr<const remote::protocol::SessionSnapshot>) {}

}  // namespace kestovan::desktop
