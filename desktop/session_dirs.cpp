/*
 * Works out which folder holds a session's files and which session each tab shows, and deletes a
 * session's files from disk. The questions about tabs follow one pattern: the tab's path inputs
 * are copied under a shared lock on the App's mu, the lock is dropped, and only then is the path
 * computed and validated against a folder. Validation yields the path form that callers compare or
 * collect, so a tab whose path does not belong to the folder simply does not match.
 */
#include "desktop/session_dirs.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "control/binding.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/display_turns.h"
#include "desktop/session_paths.h"
#include "desktop/tab.h"
#include "desktop/tab_workspace.h"
#include "desktop/telemetry.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/removal.h"
#include "session/session.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

// Falls back in steps: a blank root becomes the process's current directory, and if that can't be
// read, or the project has no folder of its own, the general session folder is used.
std::string desktopSessionDir(std::string_view workspaceRoot) {
  std::string root(base::TrimSpace(workspaceRoot));
  if (root.empty()) {
    std::error_code ec;
    root = std::filesystem::current_path(ec).string();
    if (ec) root.clear();
  }
  if (!root.empty()) {
    std::string dir = paths::ProjectSessionDir(root);
    if (!dir.empty()) return dir;
  }
  return paths::SessionDir();
}

// A blank path counts as success with nothing removed. The removal guard is taken before any file
// is touched, so a session leased elsewhere fails here with its files intact.
base::Error removeDesktopSessionArtifacts(std::string_view sessionPath,
                                          displaySideFiles* displayFiles) {
  const std::string path(base::TrimSpace(sessionPath));
  if (path.empty()) return {};
  auto guard = session::AcquireSessionRemovalGuard(base::Background(), path);
  if (!guard) {
    if (base::Is(guard.error(), session::ErrSessionLeaseHeld)) {
      // The lease error stays wrapped as the cause under the readable message.
      return base::WrapError("session is in use by another Kestovan window or process",
                             {guard.error()});
    }
    return guard.error();
  }
  // The transcript with the desktop's usage side file and the session's own side files,
  // checkpoints and jobs, the subagent transcripts of the session and, last, the cleanup mark: a
  // removal cut short keeps its mark and is finished by the next reconciliation of the folder.
  const std::string telemetry[] = {telemetryPathFor(path)};
  if (base::Error err = control::RemoveSessionArtifacts(path, telemetry)) return err;
  if (base::Error err = (*guard)->RemoveSidecarsAndRelease()) return err;
  if (!displayFiles) return {};
  // The history views' entries go after the transcript: a removal cut short before this point
  // leaves a session whose display texts are still there.
  const std::string dir = paths::Dir(path);
  if (base::Error err = displayFiles->removeSessionDisplay(dir, path)) return err;
  return displayFiles->removeSessionPlannerDisplay(dir, path);
}

std::string controllerSessionDir(control::SessionAPI* ctrl) {
  if (ctrl != nullptr) {
    std::string dir = ctrl->SessionDir();
    if (!base::TrimSpace(dir).empty()) return dir;
  }
  return desktopSessionDir("");
}

// Reads the tab's fields, so callers here construct it while holding mu. The copied controller
// pointer is what lets path() run after the lock is released.
tabSessionPathInputs::tabSessionPathInputs(const WorkspaceTab& tab)
    : stored(tab.SessionPath), leaseKey(tab.sessionLeaseRuntimeKey()), ctrl(tab.Ctrl) {}

std::string tabSessionPathInputs::path() const {
  return WorkspaceTab::currentSessionPathOf(stored, leaseKey, ctrl.get());
}

// canonicalPath must already be in the form validateSessionPath returns, because the comparison is
// plain string equality.
bool App::tabMatchesSession(const std::shared_ptr<WorkspaceTab>& tab, std::string_view dir,
                            std::string_view canonicalPath) const {
  if (!tab) return false;
  const tabSessionPathInputs inputs = [&] {
    std::shared_lock lock(mu);
    return tabSessionPathInputs(*tab);
  }();
  return tabMatchesSession(inputs, dir, canonicalPath);
}

bool App::tabMatchesSession(const tabSessionPathInputs& tab, std::string_view dir,
                            std::string_view canonicalPath) {
  auto ok = validateSessionPath(dir, tab.path());
  return ok && ok->path == canonicalPath;
}

// Prefers the controller's folder, but falls back to the tab's own when there is no controller,
// its folder is unavailable or blank, or the tab's session lies outside it.
std::string App::tabRuntimeSessionDir(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return tabSessionDir(tab);
  std::optional<tabSessionPathInputs> inputs;
  {
    std::shared_lock lock(mu);
    if (tab->Ctrl) inputs.emplace(*tab);
  }
  if (inputs) {
    auto [dir, ok] = safeControllerSessionDir(inputs->ctrl.get());
    if (ok && !base::TrimSpace(dir).empty()) {
      // The controller's folder counts only while it holds the tab's session.
      const std::string path(base::TrimSpace(inputs->path()));
      // A tab without a session path yet has nothing to contradict the controller's folder.
      if (path.empty() || validateSessionPath(dir, path)) return dir;
    }
  }
  return tabSessionDir(tab);
}

// A path obtained by reconciling the tab with its pinned session wins over the runtime's folder,
// so reconciliation has to come first.
std::string App::activeSessionDir() {
  const std::shared_ptr<WorkspaceTab> tab = activeTab();
  if (auto [path, bound] = reconcileTabWithPinnedSessionMeta(tab); !base::TrimSpace(path).empty()) {
    return paths::Dir(path);
  }
  // Without a controller the runtime's folder is the tab's own.
  return tabRuntimeSessionDir(tab);
}

// The first known folder that accepts the path wins; if none does, the error names the path.
base::Result<std::string> App::trashedSessionDir(std::string_view sessionPath) {
  for (const std::string& dir : knownSessionDirs()) {
    if (validateTrashedSessionPath(dir, sessionPath)) return dir;
  }
  return base::Fail(
      base::Errorf("trashed session path outside known session dirs: {}", sessionPath));
}

// Tabs showing the same session collapse into one entry, and sessions outside dir are left out.
std::set<std::string> App::openSessionPaths(std::string_view dir) {
  std::vector<tabSessionPathInputs> copies;
  {
    std::shared_lock lock(mu);
    for (const auto& tab : runtimeTabsLocked()) copies.emplace_back(*tab);
  }
  std::set<std::string> out;
  for (const tabSessionPathInputs& c : copies) {
    if (auto ok = validateSessionPath(dir, c.path())) out.insert(std::move(ok->path));
  }
  return out;
}

// Empty both when no tab is active and when the active tab's session is not in dir.
std::string App::activeSessionPath(std::string_view dir) {
  std::optional<tabSessionPathInputs> inputs;
  {
    std::shared_lock lock(mu);
    if (auto tab = activeTabLocked()) inputs.emplace(*tab);
  }
  if (!inputs) return "";
  auto ok = validateSessionPath(dir, inputs->path());
  return ok ? ok->path : "";
}

}  // namespace kestovan::desktop
