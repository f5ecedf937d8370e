/*
 * Remembers the last remote host and the last workspace per host in a small JSON file. A save
 * takes the lock, loads the whole file, changes two members and writes everything back; a lookup
 * loads the file again under the same lock, as nothing is cached between calls. Parsing and
 * formatting are separate from file access, so they work on plain text. Only the three known
 * members survive a load and save; other keys are dropped.
 */
#include "desktop/remote_prefs.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/json_decode.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kRemotePrefsFile = "desktop-remote.json";

}  // namespace

std::mutex& remotePrefsMutex() {
  static std::mutex mu;
  return mu;
}

std::string remotePrefsPath() {
  std::string dir = paths::userSupportDir();
  if (dir.empty()) return "";
  return (std::filesystem::path(dir) / kRemotePrefsFile).string();
}

remotePrefs parseRemotePrefs(std::string_view text) {
  namespace jd = base::jsondecode;
  remotePrefs prefs;
  // Numbers keep their original spelling, so a 1.50 inside explorerTab is not rewritten as 1.5.
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed || !parsed->is_object()) return prefs;
  const base::Json& j = *parsed;
  if (const base::Json* v = jd::Field(j, "lastHostId"); v && v->is_string()) {
    prefs.LastHostID = v->get<std::string>();
  }
  if (const base::Json* v = jd::Field(j, "lastWorkspaceByHost"); v && v->is_object()) {
    for (const auto& [host, workspace] : v->items()) {
      if (workspace.is_string()) prefs.LastWorkspaceByHost[host] = workspace.get<std::string>();
    }
  }
  // Taken whatever its type, because this code only carries the value along. A JSON null ends up
  // equal to an absent member.
  if (const base::Json* v = jd::Field(j, "explorerTab")) prefs.ExplorerTab = *v;
  return prefs;
}

std::string remotePrefsJSON(const remotePrefs& prefs) {
  base::Json j = base::Json::object();
  if (!prefs.LastHostID.empty()) j["lastHostId"] = prefs.LastHostID;
  if (!prefs.LastWorkspaceByHost.empty()) {
    base::Json byHost = base::Json::object();
    for (const auto& [host, workspace] : prefs.LastWorkspaceByHost) byHost[host] = workspace;
    j["lastWorkspaceByHost"] = std::move(byHost);
  }
  const base::Json& tab = prefs.ExplorerTab;
  // Null and the empty string both count as unset and leave the key out; other values, including
  // false or 0, are written.
  if (!tab.is_null() && !(tab.is_string() && tab.get_ref<const std::string&>().empty())) {
    j["explorerTab"] = tab;
  }
  return base::IndentJson(j);
}

remotePrefs loadRemotePrefs(const std::string& path) {
  if (path.empty()) return {};
  auto text = fileutil::ReadRegularFile(path);
  if (!text) return {};
  return parseRemotePrefs(*text);
}

base::Error saveRemotePrefs(const std::string& path, const remotePrefs& prefs) {
  if (path.empty()) return {};
  return fileutil::AtomicWriteFile(base::Background(), path, remotePrefsJSON(prefs), 0600);
}

void App::saveLastRemoteWorkspace(std::string_view hostID, std::string_view workspace) {
  // Held from the load to the end of the write. If it covered only the write, two savers could
  // load the same map and the later one would erase the other's host.
  std::lock_guard lock(remotePrefsMutex());
  std::string path = remotePrefsPath();
  if (path.empty()) return;
  remotePrefs prefs = loadRemotePrefs(path);
  prefs.LastHostID = std::string(hostID);
  prefs.LastWorkspaceByHost[std::string(hostID)] = std::string(workspace);
  // A failed write keeps the previous file: the preferences are a convenience, never an error.
  (void)saveRemotePrefs(path, prefs);
}

std::string App::RemoteLastWorkspace(std::string_view hostID) {
  std::lock_guard lock(remotePrefsMutex());
  remotePrefs prefs = loadRemotePrefs(remotePrefsPath());
  // An unknown host and an empty or missing file both give an empty string, so callers cannot tell
  // them apart.
  auto it = prefs.LastWorkspaceByHost.find(std::string(hostID));
  return it == prefs.LastWorkspaceByHost.end() ? std::string() : it->second;
}

void App::bindRemotePrefsOperations(Bridge& bridge) {
  bridge.Bind("RemoteLastWorkspace",
              [this](const std::string& hostID) { return RemoteLastWorkspace(hostID); });
}

}  // namespace kestovan::desktop
