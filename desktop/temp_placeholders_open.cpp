// Link placeholders for functions other work provides; zero results, no behaviour.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"
#include "desktop/session_dirs.h"
#include "desktop/tab_profile.h"

namespace kestovan::desktop {

tabSessionProfile loadTabSessionProfile(std::string_view) { return {}; }
void applyTabSessionProfile(WorkspaceTab*, const tabSessionProfile&) {}
std::vector<std::string> App::knownSessionDirs() { return {}; }
// The return type spells out App:: because it stands before the declarator; the body is already in
// class scope. The result counts as success and carries a default-constructed pair.
base::Result<App::sessionDirAndPath> App::sessionDirForPath(std::string_view) {
  return sessionDirAndPath{};
}
base::Result<TabMeta> App::keepOnlyVisibleTab(std::string_view) { return TabMeta{}; }
// Reports success without touching the disk.
base::Error removeDesktopSessionArtifacts(std::string_view) { return {}; }

}  // namespace kestovan::desktop
