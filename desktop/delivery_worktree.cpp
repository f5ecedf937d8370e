/*
 * Answers whether a project can get a delivery worktree, and creates one and opens a tab on it.
 * Both calls refuse a remote target first, then fetch the inspect or create function from a
 * replaceable, process-wide slot and run it. Creation has two stages, the worktree on disk and
 * then the tab, and a failure in the second does not undo the first.
 */
#include "desktop/delivery_worktree.h"

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/app.h"
#include "paths/locations.h"
#include "worktree/worktree.h"

namespace kestovan::desktop {

namespace {

// Guards the two slots only. The getters return a copy, so the function runs after the lock is
// released and a slow git call does not block a swap.
std::mutex functionsMu;
deliveryWorktreeInspector inspectFn;  // functionsMu: empty means worktree::Inspect
deliveryWorktreeCreator createFn;     // functionsMu: empty means worktree::Create

}  // namespace

base::Error errRemoteDeliveryWorktrees() {
  return base::NewError(
      "CAPABILITY_UNAVAILABLE: Remote Workbench does not expose delivery worktrees");
}

base::Json ToJson(const DeliveryWorktreeOpenResult& r) {
  base::Json j = base::Json::object();
  j["workspaceRoot"] = r.WorkspaceRoot;
  j["worktreeRoot"] = r.WorktreeRoot;
  j["sourceRoot"] = r.SourceRoot;
  j["branch"] = r.Branch;
  j["sourceDirty"] = r.SourceDirty;
  j["tab"] = ToJson(r.Tab);
  return j;
}

deliveryWorktreeInspector deliveryWorktreeInspect() {
  std::lock_guard lock(functionsMu);
  if (inspectFn) return inspectFn;
  return [](const base::Context& ctx, std::string_view folder) {
    return worktree::Inspect(ctx, folder);
  };
}

deliveryWorktreeCreator deliveryWorktreeCreate() {
  std::lock_guard lock(functionsMu);
  if (createFn) return createFn;
  return [](const base::Context& ctx, std::string_view folder, std::string_view storage) {
    return worktree::Create(ctx, folder, storage);
  };
}

deliveryWorktreeInspector swapDeliveryWorktreeInspector(deliveryWorktreeInspector f) {
  std::lock_guard lock(functionsMu);
  std::swap(inspectFn, f);
  // After the swap f holds the old slot value, which is empty if the default was in use; passing
  // it back therefore restores the default.
  return f;
}

deliveryWorktreeCreator swapDeliveryWorktreeCreator(deliveryWorktreeCreator f) {
  std::lock_guard lock(functionsMu);
  std::swap(createFn, f);
  return f;
}

// A remote target's project lies on its host: the path names nothing here, and nothing is
// inspected or made on this disk.
worktree::Availability App::DeliveryWorktreeAvailability(std::string_view projectPath) {
  if (activeWorkbenchTargetIsRemote()) {
    return worktree::Availability{.Reason = errRemoteDeliveryWorktrees().Message()};
  }
  // The path goes on exactly as given, unlike in CreateDeliveryWorktree, which trims it.
  return deliveryWorktreeInspect()(tasksContext(), projectPath);
}

base::Result<DeliveryWorktreeOpenResult> App::CreateDeliveryWorktree(std::string_view projectPath) {
  if (activeWorkbenchTargetIsRemote()) return base::Fail(errRemoteDeliveryWorktrees());
  const std::string path = base::Trimmed(projectPath);
  // git runs without any App lock; only the tab opening below takes them.
  auto created = deliveryWorktreeCreate()(tasksContext(), path, paths::DeliveryWorktreeDir());
  if (!created) return base::Fail(created.error());

  const bool single = singleSurfaceLayoutEnabled();
  base::Result<TabMeta> tab = withWorkbenchLocalNavigation([&]() -> base::Result<TabMeta> {
    // The layout decides where the project opens; both ways get the folder inside the worktree,
    // not the worktree's root, so a project in a subfolder stays in that subfolder.
    if (single) return ensureBlankSurface("project", created->WorkspaceRoot, "delivery");
    return ensureBlankTab("project", created->WorkspaceRoot, "delivery");
  });
  if (!tab) {
    // The worktree stays on disk, so the message names its root; without that the user could not
    // tell where it was left. Calling again makes a further worktree and does not reuse this one.
    return base::Fail(
        base::Errorf("isolated worktree was created at {} but Kestovan could not open it: {}",
                     created->WorktreeRoot, tab.error()));
  }
  return DeliveryWorktreeOpenResult{.WorkspaceRoot = created->WorkspaceRoot,
                                    .WorktreeRoot = created->WorktreeRoot,
                                    .SourceRoot = created->SourceRoot,
                                    .Branch = created->Branch,
                                    .SourceDirty = created->SourceDirty,
                                    .Tab = std::move(*tab)};
}

}  // namespace kestovan::desktop
