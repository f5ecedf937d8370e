// Delivery worktrees from the desktop: whether a project can move its work into an isolated git
// worktree on a new branch, and making one and opening a project tab on it in the "delivery"
// token mode. The worktree mechanics belong to src/worktree; the two function values below stand
// in for its Inspect and Create, so tests can put their own in.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/tab_meta.h"
#include "worktree/worktree.h"

namespace kestovan::desktop {

// The result of CreateDeliveryWorktree. JSON: "workspaceRoot", "worktreeRoot", "sourceRoot",
// "branch", "sourceDirty", "tab", all always present.
struct DeliveryWorktreeOpenResult {
  std::string WorkspaceRoot;  // the project folder inside the new worktree
  std::string WorktreeRoot;
  std::string SourceRoot;
  std::string Branch;
  bool SourceDirty = false;  // the source had changes the worktree does not hold
  TabMeta Tab;               // the tab opened on WorkspaceRoot
};
base::Json ToJson(const DeliveryWorktreeOpenResult& r);

using deliveryWorktreeInspector =
    std::function<worktree::Availability(const base::Context&, std::string_view projectFolder)>;
using deliveryWorktreeCreator = std::function<base::Result<worktree::Worktree>(
    const base::Context&, std::string_view projectFolder, std::string_view storageFolder)>;

// The refusal of a remote workbench target: "CAPABILITY_UNAVAILABLE: Remote Workbench does not
// expose delivery worktrees" (the availability's reason, the creation's error).
base::Error errRemoteDeliveryWorktrees();

// The functions in use (by default worktree::Inspect and worktree::Create).
deliveryWorktreeInspector deliveryWorktreeInspect();
deliveryWorktreeCreator deliveryWorktreeCreate();
// Put in another (empty: the default again); each returns the one it replaces.
deliveryWorktreeInspector swapDeliveryWorktreeInspector(deliveryWorktreeInspector f);
deliveryWorktreeCreator swapDeliveryWorktreeCreator(deliveryWorktreeCreator f);

}  // namespace kestovan::desktop
