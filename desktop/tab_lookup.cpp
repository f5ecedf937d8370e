// The lookups of the active tab, of a tab by id and of their controllers.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"

namespace kestovan::desktop {

std::shared_ptr<WorkspaceTab> App::activeTabLocked() const {
  if (activeTabID.empty()) return nullptr;
  auto it = tabs.find(activeTabID);
  return it == tabs.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceTab> App::activeTab() const {
  std::shared_lock lock(mu);
  return activeTabLocked();
}

std::shared_ptr<control::SessionAPI> App::activeCtrlLocked() const {
  auto tab = activeTabLocked();
  return tab ? tab->Ctrl : nullptr;
}

std::shared_ptr<control::SessionAPI> App::activeCtrl() const {
  std::shared_lock lock(mu);
  return activeCtrlLocked();
}

std::shared_ptr<WorkspaceTab> App::tabByIDLocked(std::string_view id) const {
  if (base::TrimSpace(id).empty()) return activeTabLocked();
  // Any other id exactly as given: ids are never trimmed for the look-up.
  auto it = tabs.find(std::string(id));
  return it == tabs.end() ? nullptr : it->second;
}

std::shared_ptr<WorkspaceTab> App::tabByID(std::string_view id) const {
  std::shared_lock lock(mu);
  return tabByIDLocked(id);
}

std::shared_ptr<control::SessionAPI> App::ctrlByTabID(std::string_view id) const {
  std::shared_lock lock(mu);
  auto tab = tabByIDLocked(id);
  return tab ? tab->Ctrl : nullptr;
}

}  // namespace kestovan::desktop
