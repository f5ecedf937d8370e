#include "desktop/session_dirs.h"

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "control/binding.h"
#include "paths/locations.h"
#include "session/load.h"
#include "session/reconcile.h"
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

base::Error reconcileDesktopCleanupPending(std::string_view folder) {
  return session::ReconcileCleanupPending(
      folder,
      [](const std::string& path, const std::string&,
         const session::CleanupPendingMeta& meta) -> base::Error {
        if (meta.Operation == "delete") return {};
        return control::RemoveSessionArtifacts(path);
      });
}

}  // namespace kestovan::desktop
