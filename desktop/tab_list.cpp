// The tab list the front end shows: one TabMeta per open tab, in tab order. The tabs' fields are
// copied under mu (read); the controllers and the session metadata files are read after it was
// released.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_runtime.h"
#include "paths/paths.h"
#include "session/meta.h"

namespace kestovan::desktop {

namespace {

// What ListTabs copies of one tab under mu.
struct tabCopy {
  tabRuntimeSnapshot snap;
  SessionRuntimeView runtime;
  std::string id;
  std::string topicTitleSource;
  std::string leaseKey;
  bool active = false;
};

TabMeta metaOf(const tabCopy& c, int locale) {
  const tabRuntimeSnapshot& s = c.snap;
  TabMeta m;
  m.ID = c.id;
  m.Scope = s.scope;
  m.WorkspaceRoot = s.workspaceRoot;
  m.WorkspaceName = s.scope == "global" ? "Global" : workspaceName(s.workspaceRoot);
  m.WorkspacePath = s.workspaceRoot;
  m.TopicID = s.topicID;
  m.TopicTitle = localizedTopicTitle(s.topicTitle, c.topicTitleSource, locale);
  m.SessionPath = WorkspaceTab::currentSessionPathOf(s.sessionPath, c.leaseKey, s.ctrl.get());
  m.ReadOnly = s.readOnly;
  m.Label = s.label;
  m.Ready = c.runtime.Phase == kRuntimeReady && s.ctrl != nullptr;
  m.Runtime = c.runtime;
  if (s.ctrl) {
    control::RuntimeStatus st = s.ctrl->RuntimeStatus();
    m.Running = st.Busy();
    m.PendingPrompt = st.PendingPrompt;
    m.BackgroundJobs = st.BackgroundJobs;
    m.CancelRequested = st.CancelRequested;
    m.Cancellable = st.Cancellable;
  }
  m.Mode = s.currentMode();
  m.CollaborationMode = s.collaborationMode();
  m.ToolApprovalMode = s.currentToolApprovalMode();
  m.TokenMode = boot::NormalizeTokenMode(s.tokenMode);
  m.Goal = s.currentGoal();
  m.GoalStatus = s.currentGoalStatus();
  if (!m.SessionPath.empty()) {
    auto meta = session::LoadBranchMeta(m.SessionPath);
    if (meta && *meta && (*meta)->Recovered) {
      m.Recovered = true;
      m.RecoveryReason = (*meta)->RecoveryReason;
      m.RecoveryDigest = (*meta)->RecoveryDigest;
      m.RecoveryParentID = (*meta)->ParentID;
    }
  }
  m.StartupErr = s.startupErr;
  m.Active = c.active;
  m.Cwd = s.workspaceRoot;
  return m;
}

}  // namespace

base::Json ToJson(const TabMeta& m) {
  base::Json j = base::Json::object();
  auto str = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto flag = [&](const char* key, bool v) {
    if (v) j[key] = true;
  };
  j["id"] = m.ID;
  j["scope"] = m.Scope;
  j["workspaceRoot"] = m.WorkspaceRoot;
  j["workspaceName"] = m.WorkspaceName;
  str("workspacePath", m.WorkspacePath);
  str("gitBranch", m.GitBranch);
  flag("isolatedWorktree", m.IsolatedWorktree);
  j["topicId"] = m.TopicID;
  j["topicTitle"] = m.TopicTitle;
  str("sessionPath", m.SessionPath);
  flag("readOnly", m.ReadOnly);
  str("projectColor", m.ProjectColor);
  j["label"] = m.Label;
  j["ready"] = m.Ready;
  j["runtime"] = ToJson(m.Runtime);
  j["running"] = m.Running;
  flag("pendingPrompt", m.PendingPrompt);
  flag("remoteControlled", m.RemoteControlled);
  if (m.BackgroundJobs != 0) j["backgroundJobs"] = m.BackgroundJobs;
  flag("cancelRequested", m.CancelRequested);
  j["cancellable"] = m.Cancellable;
  j["mode"] = m.Mode;
  j["collaborationMode"] = m.CollaborationMode;
  j["toolApprovalMode"] = m.ToolApprovalMode;
  j["tokenMode"] = m.TokenMode;
  str("goal", m.Goal);
  str("goalStatus", m.GoalStatus);
  flag("recovered", m.Recovered);
  str("recoveryReason", m.RecoveryReason);
  str("recoveryDigest", m.RecoveryDigest);
  str("recoveryParentId", m.RecoveryParentID);
  str("startupErr", m.StartupErr);
  j["active"] = m.Active;
  j["cwd"] = m.Cwd;
  return j;
}

std::vector<TabMeta> App::ListTabs() {
  auto collect = [this](const std::vector<std::string>& order) {
    std::vector<tabCopy> out;
    for (const std::string& id : order) {
      auto it = tabs.find(id);
      if (it == tabs.end() || !it->second) continue;
      const WorkspaceTab& tab = *it->second;
      out.push_back(tabCopy{.snap = snapshotTabRuntimeLocked(&tab),
                            .runtime = sessionRuntimeViewLocked(it->second),
                            .id = tab.ID,
                            .topicTitleSource = tab.topicTitleSource,
                            .leaseKey = tab.sessionLeaseRuntimeKey(),
                            .active = id == activeTabID});
    }
    return out;
  };
  std::vector<tabCopy> copies;
  bool drifted = false;
  {
    std::shared_lock lock(mu);
    auto [order, changed] = orderedTabIDsSnapshotLocked();
    drifted = changed;
    if (!drifted) copies = collect(order);
  }
  if (drifted) {
    // Repaired in memory only; the tab file keeps its order until the next save.
    std::unique_lock lock(mu);
    copies = collect(orderedTabIDsLocked());
  }
  const int locale = desktopLocale.load();
  std::vector<TabMeta> out;
  out.reserve(copies.size());
  for (const tabCopy& c : copies) out.push_back(metaOf(c, locale));
  return out;
}

}  // namespace kestovan::desktop
