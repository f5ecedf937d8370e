// The marks a controller build running on its own task checks: a closed tab is marked removed
// and its build cancelled; a replaced controller starts a new build generation.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "desktop/app.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

namespace {

void cancelBuildLocked(WorkspaceTab& tab) {
  if (auto cancel = std::exchange(tab.buildCancel, nullptr)) cancel();
}

}  // namespace

void App::markTabRemoved(const std::shared_ptr<WorkspaceTab>& tab) {
  std::unique_lock lock(mu);
  markTabRemovedLocked(tab);
}

void App::markTabRemovedLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  tab->removed = true;
  cancelBuildLocked(*tab);
}

void App::supersedeTabBuildLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  ++tab->buildGeneration;
  cancelBuildLocked(*tab);
}

bool App::tabBuildSuperseded(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation) const {
  if (!tab) return true;
  std::shared_lock lock(mu);
  return tabBuildSupersededLocked(tab, generation);
}

bool App::tabBuildSupersededLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                   uint64_t generation) const {
  if (!tab || tab->removed) return true;
  auto it = tabs.find(tab->ID);
  if (it == tabs.end() || it->second != tab) return true;
  return generation != 0 && tab->buildGeneration != generation;
}

}  // namespace kestovan::desktop
