// Placeholder definitions, replaced by workbench_state.cpp.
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

// Reports an empty workbench state: JSON views are empty objects, hints and tab IDs are blank, and
// events and bindings do nothing. Local navigation is the exception, as it runs the caller's
// action under the transition lock. Host identity and trust requests fail, whereas disconnecting
// and resolving trust return an empty error.
base::Json ToJson(const WorkbenchTargetStateView&) { return base::Json::object(); }
base::Json ToJson(const ProviderTrustPromptView&) { return base::Json::object(); }
base::Json hintJson(const wbtarget::RemoteHint&) { return base::Json::object(); }
base::Json App::WorkbenchActiveTarget() { return base::Json::object(); }
base::Json App::WorkbenchLastRemoteHint() { return base::Json::object(); }
base::Json App::WorkbenchSwitchLocal() { return base::Json::object(); }
base::Error App::WorkbenchDisconnectRemote() { return {}; }
base::Error App::WorkbenchResolveProviderTrust(bool) { return {}; }
std::optional<ProviderTrustPromptView> App::WorkbenchPendingProviderTrust() { return std::nullopt; }
base::Result<TabMeta> App::withWorkbenchLocalNavigation(
    const std::function<base::Result<TabMeta>()>& action) {
  // Held until the action has returned, so navigations through this method run one at a time, and
  // released too if the action throws. Unless the mutex is recursive, the action must not call
  // this method or lock it again.
  std::lock_guard lock(workbenchTransitionMu);
  return action();
}
wbtarget::RemoteHint App::workbenchLastRemoteHint() { return {}; }
void App::emitWorkbenchTarget(std::string_view, const wbtarget::Identity&, uint64_t, uint64_t,
                              std::string_view) {}
std::string App::workbenchProjectionTabID() const { return ""; }
void App::emitWorkbenchReady(std::string_view) {}
base::Result<App::workbenchHostIdentityResult> App::workbenchHostIdentity(std::string_view) {
  return base::Fail(base::NewError("placeholder"));
}
base::Error App::workbenchRequestTrust(std::string_view, std::string_view, std::string_view,
                                       std::string_view, std::string_view,
                                       const std::vector<std::string>&) {
  // Trust is never granted here: each request gets an error, and no prompt becomes pending.
  return base::NewError("placeholder");
}
void App::bindWorkbenchStateOperations(Bridge&) {}

}  // namespace kestovan::desktop
