// The two recovery callbacks every controller build hands to runtime assembly: the metadata that
// seeds a recovery branch of a stale session, and the handling of a finished recovery (the tab
// takes the branch's lease and moves to it; the front end is told).
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/json.h"
#include "base/json_put.h"
#include "base/log.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_list_cache.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_runtime.h"
#include "desktop/topic_index.h"
#include "session/lease.h"
#include "session/meta.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kRecoveryBranchName = "Recovered unsaved changes from stale runtime";

}  // namespace

// The callback fills the metadata from the tab as it is when recovery happens, not as it was when
// the controller was built. It copies the tab's fields under the shared lock, passes the copy and
// the controller to takeControllerSessionMetaFields once the lock is released, and only then
// normalises scope and modes.
std::function<session::BranchMeta(const control::SessionRecoveryRequest&)>
App::tabSessionRecoveryMeta(const std::shared_ptr<WorkspaceTab>& tab) {
  // Weak: the controller holds the callback and the tab holds the controller.
  return [this, weak = std::weak_ptr<WorkspaceTab>(tab)](const control::SessionRecoveryRequest&) {
    auto tab = weak.lock();
    session::BranchMeta meta;
    meta.Name = std::string(kRecoveryBranchName);
    // With the tab gone, the branch still gets its name; the other fields keep their defaults.
    if (!tab) return meta;
    std::shared_ptr<control::SessionAPI> ctrl;
    tabSessionMetaSnapshot s;
    {
      // The lock covers only the copying. The copied shared_ptr keeps the controller alive for its
      // use after the lock is released.
      std::shared_lock lock(mu);
      ctrl = tab->Ctrl;
      s = tabSessionMetaFieldsLocked(tab.get());
      meta.Model = std::string(base::TrimSpace(tab->model));
    }
    takeControllerSessionMetaFields(ctrl.get(), s);
    std::string scope(base::TrimSpace(s.scope));
    std::string root(base::TrimSpace(s.workspaceRoot));
    // Anything but "project" becomes "global" and loses its root, so a global branch carries no
    // workspace root. A blank scope with root "/w" gives "global" and "".
    if (scope != "project") {
      scope = "global";
      root.clear();
    }
    meta.TopicID = s.topicID;
    meta.TopicTitle = s.topicTitle;
    meta.TokenMode = persistedTabTokenMode(s.tokenMode);
    meta.Scope = scope;
    meta.WorkspaceRoot = root;
    // The modes go in as stored forms, where a default is empty: "plan-yolo" stays, "normal"
    // becomes "".
    meta.Mode = persistedTabMode(s.mode);
    meta.ToolApprovalMode = persistedToolApprovalMode(s.toolApprovalMode);
    meta.Goal = s.goal;
    return meta;
  };
}

// The order matters: the lease comes first because it can fail, then the tab and the session map
// move to the new path, then telemetry, and the events go out last, when the state they announce
// is in place.
std::function<base::Error(const control::SessionRecoveryInfo&)> App::handleTabSessionRecovered(
    const std::shared_ptr<WorkspaceTab>& tab) {
  return [this, weak = std::weak_ptr<WorkspaceTab>(tab)](
             const control::SessionRecoveryInfo& info) -> base::Error {
    auto tab = weak.lock();
    const std::string recoveryPath(base::TrimSpace(info.RecoveryPath));
    // Without a recovery path there is nothing to move to: this counts as success and sends no
    // event.
    if (recoveryPath.empty()) return {};
    // A failed lease returns before the tab's path has changed, so the tab stays on its old
    // session. A missing or read-only tab skips the lease but still goes through the steps below.
    if (tab && !tabIsReadOnly(tab)) {
      if (base::Error err = ensureTabSessionLeaseForRebuild(tab, info.RecoveryPath, "")) {
        base::log::Warn("desktop: acquire recovery session lease",
                        {{"path", info.RecoveryPath}, {"err", err}});
        base::Json failed = base::Json::object();
        failed["reason"] =
            base::Is(err, session::ErrSessionLeaseHeld) ? "lease_held" : "lease_unavailable";
        emitRuntimeEvent("session:recovery-failed", base::Json::array({failed}));
        return base::Errorf("acquire recovery session lease: {}",
                            userFacingSessionLeaseError("", err));
      }
    }
    const bool project = base::TrimSpace(info.Meta.Scope) == "project";
    const std::string staleKey = sessionRuntimeKey(info.OriginalPath);
    const std::string recoveryKey = sessionRuntimeKey(info.RecoveryPath);
    invalidateTopicSessionIndexForPath(recoveryPath);
    if (tab) {
      std::unique_lock lock(mu);
      // Checked again under the exclusive lock, since the tab can be removed while the lease is
      // being acquired.
      if (!tab->removed) {
        if (!staleKey.empty() && !recoveryKey.empty()) {
          // The entry moves to the new key only if it holds this very tab; another tab found under
          // the stale key stays where it is.
          if (auto it = detachedSessions.find(staleKey);
              it != detachedSessions.end() && it->second == tab) {
            detachedSessions.erase(it);
            detachedSessions[recoveryKey] = tab;
          }
        }
        tab->SessionPath = canonicalTabSessionPath(info.RecoveryPath);
        // saveTabsLocked relies on mu being held here, and runs only while tabs still lists this
        // tab under its ID.
        if (auto it = tabs.find(tab->ID); it != tabs.end() && it->second == tab) {
          saveTabsLocked();
        }
      }
    }
    // Totals of the stale session (or of none yet) now belong to the recovery branch.
    const bool removed = [&] {
      // A missing tab counts as removed, which keeps the next condition from dereferencing a null
      // pointer.
      if (!tab) return true;
      std::shared_lock lock(mu);
      return tab->removed;
    }();
    if (!removed && !recoveryKey.empty() && tab->rebindTelemetrySession(staleKey, recoveryKey)) {
      writeTabTelemetry(tab, recoveryPath);
    }
    emitProjectTreeChangedForSessionDirs({sessionListCacheDirForPath(recoveryPath)});

    base::Json ev = base::Json::object();
    base::PutText(ev, "originalPath", info.OriginalPath);
    ev["recoveryPath"] = info.RecoveryPath;
    ev["scope"] = project ? "project" : "global";
    if (project) base::PutText(ev, "workspaceRoot", base::TrimSpace(info.Meta.WorkspaceRoot));
    base::PutText(ev, "topicId", info.Meta.TopicID);
    base::PutText(ev, "topicTitle", info.Meta.TopicTitle);
    base::PutText(ev, "recoveryReason", info.Meta.RecoveryReason);
    base::PutText(ev, "recoveryDigest", info.Meta.RecoveryDigest);
    base::PutText(ev, "recoveryParentId", info.Meta.ParentID);
    // The key is present only when true; its absence means false.
    if (info.Existing) ev["existing"] = true;
    emitRuntimeEvent("session:recovered", base::Json::array({ev}));
    return {};
  };
}

}  // namespace kestovan::desktop
