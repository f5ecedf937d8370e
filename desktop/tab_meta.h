// The view of one open tab that the front end reads (ListTabs and the tab openers): where it
// works, its topic and session, its runtime state and its interaction settings.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "desktop/session_runtime.h"

namespace kestovan::desktop {

struct TabMeta {
  std::string ID;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string WorkspaceName;
  std::string WorkspacePath;      // omitted when empty
  std::string GitBranch;          // omitted when empty
  bool IsolatedWorktree = false;  // omitted when false
  std::string TopicID;
  std::string TopicTitle;
  std::string SessionPath;   // omitted when empty
  bool ReadOnly = false;     // omitted when false
  std::string ProjectColor;  // omitted when empty
  std::string Label;
  bool Ready = false;  // the runtime is "ready" and the tab has a controller
  SessionRuntimeView Runtime;
  bool Running = false;           // a turn runs, a prompt waits or background jobs run
  bool PendingPrompt = false;     // omitted when false
  bool RemoteControlled = false;  // omitted when false
  int64_t BackgroundJobs = 0;     // omitted when 0
  bool CancelRequested = false;   // omitted when false
  bool Cancellable = false;
  std::string Mode;
  std::string CollaborationMode;
  std::string ToolApprovalMode;
  std::string TokenMode;
  std::string Goal;        // omitted when empty
  std::string GoalStatus;  // omitted when empty
  bool Recovered = false;  // omitted when false; the recovery fields only when set
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string RecoveryParentID;
  std::string StartupErr;  // omitted when empty
  bool Active = false;
  std::string Cwd;
};

// The keys in field order: "id", "scope", "workspaceRoot", "workspaceName", "workspacePath",
// "gitBranch", "isolatedWorktree", "topicId", "topicTitle", "sessionPath", "readOnly",
// "projectColor", "label", "ready", "runtime", "running", "pendingPrompt", "remoteControlled",
// "backgroundJobs", "cancelRequested", "cancellable", "mode", "collaborationMode",
// "toolApprovalMode", "tokenMode", "goal", "goalStatus", "recovered", "recoveryReason",
// "recoveryDigest", "recoveryParentId", "startupErr", "active", "cwd".
base::Json ToJson(const TabMeta& m);

}  // namespace kestovan::desktop
