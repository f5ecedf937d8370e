#include "desktop/session_dirs.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "control/binding.h"
#include "control/controller.h"
#include "desktop/display_turns.h"
#include "desktop/telemetry.h"
#include "paths/locations.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/reconcile.h"
#include "session/removal.h"
#include "session/session.h"
#include "session/sidefiles.h"

namespace kestovan::desktop {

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

base::Error reconcileDesktopCleanupPending(std::string_view folder,
                                           displaySideFiles* displayFiles) {
  return session::ReconcileCleanupPending(
      folder,
      [displayFiles](const std::string& path, const std::string&,
                     const session::CleanupPendingMeta& meta) -> base::Error {
        if (meta.Operation == "delete") return {};
        return removeDesktopSessionArtifacts(path, displayFiles);
      });
}

base::Error removeDesktopSessionArtifacts(std::string_view sessionPath,
                                          displaySideFiles* displayFiles) {
  const std::string path(base::TrimSpace(sessionPath));
  if (path.empty()) return {};
  auto guard = session::AcquireSessionRemovalGuard(base::Background(), path);
  if (!guard) {
    if (base::Is(guard.error(), session::ErrSessionLeaseHeld)) {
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
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (base::Error err = displayFiles->removeSessionDisplay(dir, path)) return err;
  return displayFiles->removeSessionPlannerDisplay(dir, path);
}

std::string controllerSessionDir(control::SessionAPI* ctrl) {
  if (ctrl != nullptr && !base::TrimSpace(ctrl->SessionDir()).empty()) return ctrl->SessionDir();
  return desktopSessionDir("");
}

}  // namespace kestovan::desktop
