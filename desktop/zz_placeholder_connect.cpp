// Placeholder definitions, replaced by workbench_connect.cpp.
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

// Fails whatever the arguments and changes no state, so callers end up on their error path.
base::Error App::WorkbenchConnectRemote(std::string_view, std::string_view) {
  return base::NewError("placeholder");
}
base::Result<std::string> App::workbenchEnsureRemoteCLI(std::string_view,
                                                        const config::RemoteHostEntry&,
                                                        const remote::protocol::BuildID&) {
  return base::Fail(base::NewError("placeholder"));
}
// No Factory is created, so the caller receives an error and nothing to own.
base::Result<std::unique_ptr<remote::workbench::transport::Factory>> App::workbenchTransportFactory(
    std::string_view, std::string_view, const config::RemoteHostEntry&) {
  return base::Fail(base::NewError("placeholder"));
}
// Leaves the bridge as it was: no operation is bound here.
void App::bindWorkbenchConnectOperations(Bridge&) {}
// Refuses every peer. The factory pointer is not read, so a null one gets the same answer.
base::Error authorizeWorkbenchPeer(const remote::workbench::transport::Factory*, std::string_view) {
  return base::NewError("placeholder");
}

}  // namespace kestovan::desktop
