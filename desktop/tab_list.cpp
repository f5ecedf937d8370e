// The tab list the front end shows: one TabMeta per open tab, in tab order, built under mu (the
// one place that reads the project list, the session's branch metadata and the controller's
// runtime status while mu is held), and the git branch of the active entry added after it.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "boot/tokenmode.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/git_branch.h"
#include "desktop/projects.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_runtime.h"
#include "desktop/workspace.h"
#include "session/meta.h"

namespace kestovan::desktop {

namespace {

// The recovery facts of a session's branch metadata.
struct recoveryFacts {
  bool recovered = false;
  std::string reason;
  std::string digest;
  std::string parentID;
};

// The recovery facts by session path, read again when the ".meta" file changed. A leaf lock.
class recoveryFactsCache {
 public:
  recoveryFacts get(const std::string& sessionPath) {
    const std::string metaPath = session::BranchMetaPath(sessionPath);
    struct stat st {};
    if (metaPath.empty() || stat(metaPath.c_str(), &st) != 0) {
      std::lock_guard lock(mu_);
      entries_.erase(sessionPath);
      return {};
    }
    const stamp now{st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ino};
    {
      std::lock_guard lock(mu_);
      if (auto it = entries_.find(sessionPath); it != entries_.end() && it->second.first == now) {
        return it->second.second;
      }
    }
    recoveryFacts f;
    auto meta = session::LoadBranchMeta(sessionPath);
    if (meta && *meta && (*meta)->Recovered) {
      f = {.recovered = true,
           .reason = (*meta)->RecoveryReason,
           .digest = (*meta)->RecoveryDigest,
           .parentID = (*meta)->ParentID};
    }
    std::lock_guard lock(mu_);
    if (entries_.size() > 1024) entries_.clear();
    entries_[sessionPath] = {now, f};
    return f;
  }

 private:
  struct stamp {
    int64_t size;
    int64_t sec;
    int64_t nsec;
    uint64_t ino;
    bool operator==(const stamp&) const = default;
  };
  std::mutex mu_;
  std::map<std::string, std::pair<stamp, recoveryFacts>> entries_;
};

recoveryFactsCache& recoveryFactsOf() {
  static recoveryFactsCache cache;
  return cache;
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

TabMeta App::tabMeta(const std::shared_ptr<WorkspaceTab>& tab, bool active,
                     const desktopProjectFile* projects) const {
  TabMeta m;
  if (!tab) return m;
  const WorkspaceTab& t = *tab;
  const bool global = t.Scope == "global";
  std::optional<desktopProjectFile> loaded;
  if (projects == nullptr && (global || t.Scope == "project"))
    projects = &loaded.emplace(loadProjectsFile());
  m.ID = t.ID;
  m.Scope = t.Scope;
  m.WorkspaceRoot = t.WorkspaceRoot;
  m.WorkspaceName =
      global ? desktop::globalProjectTitle(*projects) : workspaceName(t.WorkspaceRoot);
  m.WorkspacePath = t.WorkspaceRoot;
  m.TopicID = t.TopicID;
  m.TopicTitle = localizedTopicTitle(t.TopicTitle, t.topicTitleSource);
  m.SessionPath = t.currentSessionPath();
  m.ReadOnly = t.ReadOnly;
  if (global) {
    m.ProjectColor = desktop::globalProjectColor(*projects);
  } else if (t.Scope == "project") {
    m.ProjectColor = desktop::projectColor(*projects, t.WorkspaceRoot);
  }
  m.Label = t.Label;
  m.Runtime = sessionRuntimeViewLocked(tab);
  m.Ready = m.Runtime.Phase == kRuntimeReady && t.Ctrl != nullptr;
  if (t.Ctrl) {
    const control::RuntimeStatus st = t.Ctrl->RuntimeStatus();
    m.Running = st.Busy();
    m.PendingPrompt = st.PendingPrompt;
    m.BackgroundJobs = st.BackgroundJobs;
    m.CancelRequested = st.CancelRequested;
    m.Cancellable = st.Cancellable;
  }
  m.Mode = currentTabMode(&t);
  m.CollaborationMode = currentTabCollaborationMode(&t);
  m.ToolApprovalMode = currentTabToolApprovalMode(&t);
  m.TokenMode = boot::NormalizeTokenMode(t.tokenMode);
  m.Goal = currentTabGoal(&t);
  m.GoalStatus = currentTabGoalStatus(&t);
  if (!m.SessionPath.empty()) {
    recoveryFacts f = recoveryFactsOf().get(m.SessionPath);
    m.Recovered = f.recovered;
    m.RecoveryReason = std::move(f.reason);
    m.RecoveryDigest = std::move(f.digest);
    m.RecoveryParentID = std::move(f.parentID);
  }
  if (botBridge) {
    const std::optional<std::set<std::string>> held = botBridge->remoteControlledTabs();
    m.RemoteControlled = held && held->count(t.ID) > 0;
  }
  m.StartupErr = t.StartupErr;
  m.Active = active;
  m.Cwd = t.WorkspaceRoot;
  return m;
}

void App::enrichTabMeta(TabMeta& m) {
  if (!m.Active) return;
  m.GitBranch = workspaceGitBranchForMeta(
      m.WorkspaceRoot, tasksContext(),
      [this](std::function<void()> fn) {
        return goSafe("refreshWorkspaceGitBranchForMeta", std::move(fn));
      },
      *clock);
}

std::vector<TabMeta> App::ListTabs() {
  // Read once, before mu is taken.
  const desktopProjectFile projects = loadProjectsFile();
  auto collect = [this, &projects](const std::vector<std::string>& order) {
    std::vector<TabMeta> out;
    out.reserve(order.size());
    for (const std::string& id : order) {
      auto it = tabs.find(id);
      if (it == tabs.end() || !it->second) continue;
      out.push_back(tabMeta(it->second, id == activeTabID, &projects));
    }
    return out;
  };
  std::vector<TabMeta> out;
  bool drifted = false;
  {
    std::shared_lock lock(mu);
    auto [order, changed] = orderedTabIDsSnapshotLocked();
    drifted = changed;
    if (!drifted) out = collect(order);
  }
  if (drifted) {
    // Repaired in memory only; the tab file keeps its order until the next save.
    std::unique_lock lock(mu);
    out = collect(orderedTabIDsLocked());
  }
  for (TabMeta& m : out) enrichTabMeta(m);
  // The remote tab shows the remote session while a remote workspace is connected.
  return workbenchProjectTabMetas(std::move(out));
}

}  // namespace kestovan::desktop
