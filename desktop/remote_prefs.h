// "desktop-remote.json" in the state folder: the configured remote host of the last workbench
// connection and the last remote workspace of each host. Reading never fails (a missing,
// unreadable or malformed file reads as empty preferences); a failed write leaves the previous
// file in place. Every load-modify-save and every read runs under remotePrefsMutex().
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kestovan::desktop {

struct remotePrefs {
  std::string LastHostID;                                  // "lastHostId"
  std::map<std::string, std::string> LastWorkspaceByHost;  // "lastWorkspaceByHost"
  // "explorerTab": the JSON value as read (null: absent), written back unchanged.
  base::Json ExplorerTab;

  bool operator==(const remotePrefs&) const = default;
};

// The process-wide lock of the preferences file. A leaf lock: nothing else is taken under it.
std::mutex& remotePrefsMutex();

// The file's path in the state folder, or empty when there is no state folder.
std::string remotePrefsPath();
// The caller holds remotePrefsMutex(). Empty preferences for an empty path or a file that
// cannot be read or parsed; a member of the wrong type is skipped.
remotePrefs loadRemotePrefs(const std::string& path);
// The caller holds remotePrefsMutex(). Writes the object with two-space indentation, atomically
// with mode 0600; an empty path writes nothing.
base::Error saveRemotePrefs(const std::string& path, const remotePrefs& prefs);

// The JSON text of the file: two-space indentation, members left out when empty.
std::string remotePrefsJSON(const remotePrefs& prefs);
// The preferences of a file's text; empty ones for text that is not a JSON object.
remotePrefs parseRemotePrefs(std::string_view text);

}  // namespace kestovan::desktop
