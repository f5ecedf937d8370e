/*
 * Turns the open tabs into a JSON file and back, and keeps the tab order and the saves in step. A
 * save runs in two halves: saveTabsCollectLocked copies the state and numbers it while the App's
 * mu is held, then saveTabsWrite encodes and replaces the file under tabsSaveMu, dropping a
 * snapshot older than the last one written. Reading is lenient: a missing file, broken JSON or a
 * member of the wrong type yields defaults instead of an error. The single-surface helpers cut a
 * loaded file down to one tab.
 */
#include "desktop/tabs_file.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "config/accessors.h"
#include "desktop/app.h"
#include "desktop/services.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// The first four members are written even when empty; the rest are left out at their default.
// Effort is optional, so a set but empty value is written as "" and stays distinct from an unset
// one.
base::Json entryJson(const desktopTabEntry& e) {
  base::Json v = base::Json::object();
  v["id"] = e.ID;
  v["scope"] = e.Scope;
  v["workspaceRoot"] = e.WorkspaceRoot;
  v["topicId"] = e.TopicID;
  if (!e.SessionPath.empty()) v["sessionPath"] = e.SessionPath;
  if (e.ReadOnly) v["readOnly"] = true;
  if (!e.Model.empty()) v["model"] = e.Model;
  if (e.Effort) v["effort"] = *e.Effort;
  if (!e.TokenMode.empty()) v["tokenMode"] = e.TokenMode;
  if (!e.Mode.empty()) v["mode"] = e.Mode;
  if (!e.Goal.empty()) v["goal"] = e.Goal;
  if (!e.ToolApprovalMode.empty()) v["toolApprovalMode"] = e.ToolApprovalMode;
  return v;
}

// Copies a string member when it is one; anything else leaves out untouched.
void readString(const base::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it != obj.end() && it->is_string()) out = it->get<std::string>();
}

// A member that is absent, null or of another type keeps its default, so one bad value does not
// cost the rest of the entry.
desktopTabEntry entryFrom(const base::Json& obj) {
  desktopTabEntry e;
  readString(obj, "id", e.ID);
  readString(obj, "scope", e.Scope);
  readString(obj, "workspaceRoot", e.WorkspaceRoot);
  readString(obj, "topicId", e.TopicID);
  readString(obj, "sessionPath", e.SessionPath);
  if (auto it = obj.find("readOnly"); it != obj.end() && it->is_boolean()) {
    e.ReadOnly = it->get<bool>();
  }
  readString(obj, "model", e.Model);
  if (auto it = obj.find("effort"); it != obj.end() && it->is_string()) {
    e.Effort = it->get<std::string>();
  }
  readString(obj, "tokenMode", e.TokenMode);
  readString(obj, "mode", e.Mode);
  readString(obj, "goal", e.Goal);
  readString(obj, "toolApprovalMode", e.ToolApprovalMode);
  return e;
}

// The persisted helpers reduce live values to their saved form, and an empty result makes
// entryJson leave the key out.
desktopTabEntry entryOfTab(const WorkspaceTab& tab) {
  return desktopTabEntry{
      .ID = tab.ID,
      .Scope = tab.Scope,
      .WorkspaceRoot = tab.WorkspaceRoot,
      .TopicID = tab.TopicID,
      .SessionPath = tab.currentSessionPath(),
      .ReadOnly = tab.ReadOnly,
      .Model = tab.model,
      .Effort = tab.effort,
      .TokenMode = persistedTabTokenMode(tab.tokenMode),
      .Mode = persistedTabMode(currentTabMode(&tab)),
      .Goal = persistedTabGoal(&tab),
      .ToolApprovalMode = persistedToolApprovalMode(currentTabToolApprovalMode(&tab)),
  };
}

}  // namespace

std::string desktopConfigDir() { return paths::KestovanHomeDir(); }

std::string encodeDesktopTabsFile(const desktopTabsFile& file) {
  base::Json v = base::Json::object();
  if (file.Tabs.empty()) {
    v["tabs"] = nullptr;
  } else {
    base::Json tabs = base::Json::array();
    for (const auto& e : file.Tabs) tabs.push_back(entryJson(e));
    v["tabs"] = std::move(tabs);
  }
  v["activeTab"] = file.ActiveTab;
  return base::WriteJson(v, {.indent = "  "});
}

desktopTabsFile decodeDesktopTabsFile(std::string_view text) {
  desktopTabsFile out;
  auto parsed = base::ParseJson(text);
  // Text that is not a JSON object gives an empty result, the same as a missing file.
  if (!parsed || !parsed->is_object()) return out;
  if (auto it = parsed->find("tabs"); it != parsed->end() && it->is_array()) {
    for (const auto& item : *it) {
      if (item.is_object()) out.Tabs.push_back(entryFrom(item));
    }
  }
  readString(*parsed, "activeTab", out.ActiveTab);
  return out;
}

desktopTabsFile loadTabsFile() {
  const std::string dir = desktopConfigDir();
  if (dir.empty()) return {};
  auto text = fileutil::encoding::ReadFileUTF8(paths::Join({dir, kDesktopTabsFileName}));
  if (!text) return {};
  return decodeDesktopTabsFile(*text);
}

bool singleSurfaceLayoutStyle(std::string_view style) {
  const std::string s = base::ToLowerASCII(base::TrimSpace(style));
  return s == "creation" || s == "workbench";
}

desktopTabsFile singleSurfaceTabsFile(desktopTabsFile file) {
  if (file.Tabs.size() < 2) return file;
  const std::string_view active = base::TrimSpace(file.ActiveTab);
  auto chosen = file.Tabs.begin();
  if (!active.empty()) {
    auto it = std::find_if(file.Tabs.begin(), file.Tabs.end(),
                           [&](const desktopTabEntry& e) { return e.ID == active; });
    if (it != file.Tabs.end()) chosen = it;
  }
  // The active id is copied from kept before kept is moved into the list; the other order would
  // read a moved-from string.
  desktopTabEntry kept = std::move(*chosen);
  desktopTabsFile out;
  out.ActiveTab = kept.ID;
  out.Tabs.push_back(std::move(kept));
  return out;
}

// A configuration that cannot be loaded counts as single surface.
bool App::singleSurfaceLayoutEnabled() {
  auto cfg = loadDesktopUserConfigForView();
  if (!cfg) return true;
  return singleSurfaceLayoutStyle(config::DesktopLayoutStyle(&*cfg));
}

// -----------------------------------------------------------------------------------------------
// Tab order and saves of the App.

std::pair<std::vector<std::string>, bool> App::orderedTabIDsSnapshotLocked() const {
  std::vector<std::string> ids;
  // The views point into tabOrder and the keys of tabs, which stay put here, and not into ids,
  // whose strings move when it grows.
  std::set<std::string_view> kept;
  for (const std::string& id : tabOrder) {
    if (tabs.contains(id) && kept.insert(id).second) ids.push_back(id);
  }
  bool found_missing = false;
  // tabs is ordered by id: the missing ones come in ascending byte order.
  for (const auto& [id, tab] : tabs) {
    if (kept.contains(id)) continue;
    ids.push_back(id);
    found_missing = true;
  }
  // With no tab missing, ids is tabOrder minus stale and repeated ids, so equal sizes mean equal
  // lists. The flag covers the case where one stale id and one missing tab cancel out: four ids
  // in, four out, yet different.
  const bool changed = found_missing || ids.size() != tabOrder.size();
  return {std::move(ids), changed};
}

std::vector<std::string> App::orderedTabIDsLocked() {
  auto [ids, changed] = orderedTabIDsSnapshotLocked();
  if (changed) tabOrder = ids;
  return ids;
}

// Drops each occurrence of the id; the tab itself stays in tabs, and the next ordering would
// append it again.
void App::removeTabOrderLocked(std::string_view id) { std::erase(tabOrder, id); }

tabsFileSnapshot App::saveTabsCollectLocked() {
  tabsFileSnapshot snap;
  snap.dir = desktopConfigDir();
  for (const std::string& id : orderedTabIDsLocked()) {
    auto it = tabs.find(id);
    if (it == tabs.end() || !it->second) continue;
    snap.file.Tabs.push_back(entryOfTab(*it->second));
  }
  snap.file.ActiveTab = activeTabID;
  // The number is taken while mu is held, so a higher version means a later view of the tabs.
  snap.version = ++tabsSaveVersion;
  return snap;
}

void App::saveTabsWrite(const tabsFileSnapshot& snapshot) {
  std::lock_guard lock(tabsSaveMu);
  // Writers may get here out of order. An equal version passes, so the same snapshot can be
  // written again.
  if (snapshot.version < tabsLastWrittenVersion) return;
  if (snapshot.dir.empty()) return;
  if (fileutil::MkdirAll(snapshot.dir, 0755)) return;
  const std::string target = paths::Join({snapshot.dir, kDesktopTabsFileName});
  const std::string tmp = target + ".tmp";
  // The temporary file has a fixed name; writes are serialised by tabsSaveMu in this process.
  if (fileutil::AtomicWriteFile(base::Background(), tmp, encodeDesktopTabsFile(snapshot.file),
                                0644)) {
    return;
  }
  // The new text reaches the target by replacement, so a failed write of the temporary file leaves
  // the previous tabs in place.
  if (fileutil::ReplaceFile(base::Background(), tmp, target)) {
    ::unlink(tmp.c_str());
    return;
  }
  // Advanced after the replacement succeeded; a failed save therefore does not block a retry of
  // the same snapshot.
  tabsLastWrittenVersion = snapshot.version;
}

// Does the file work while the caller still holds mu, which fixes the lock order as mu first, then
// tabsSaveMu.
void App::saveTabsLocked() { saveTabsWrite(saveTabsCollectLocked()); }

}  // namespace kestovan::desktop
