// Where a desktop tab's sessions live and how a build loads one: the session folder of a
// workspace root, and the removal of a session's files.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::session {
class Session;
}
namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

class displaySideFiles;
class WorkspaceTab;

// The project session folder of the trimmed root (of the working folder when the root is
// blank); the global session folder when that cannot be told.
std::string desktopSessionDir(std::string_view workspaceRoot);
// The controller's session folder when it reports one, else desktopSessionDir("").
std::string controllerSessionDir(control::SessionAPI* ctrl);

// What a tab's current session path is made of. The fields are copied under a hold of the App's
// mu (at least shared); the controller is asked for its path only once the hold is released, so
// no controller call runs under mu.
struct tabSessionPathInputs {
  std::string stored;
  std::string leaseKey;
  std::shared_ptr<control::SessionAPI> ctrl;

  // Copies the tab's fields: the caller holds mu at least shared.
  explicit tabSessionPathInputs(const WorkspaceTab& tab);
  // The tab's currentSessionPath from the copies (asks the controller): called without mu.
  std::string path() const;
};

// Deletes what a session owns on disk (transcript, side files, checkpoints and jobs, subagent
// transcripts, the cleanup mark, then its lease and lock files) under its removal guard, then its
// display and planner-display entries in displayFiles (null: none are kept); "" does nothing. A
// lease held by another runtime, in this process or another, gives "session is in use by another
// Kestovan window or process" (wrapping the lease error).
base::Error removeDesktopSessionArtifacts(std::string_view sessionPath,
                                          displaySideFiles* displayFiles);

}  // namespace kestovan::desktop
