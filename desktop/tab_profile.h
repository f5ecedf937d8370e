// The settings a tab pins into its session's branch metadata (scope, workspace root, topic, token
// mode, interaction mode, tool-approval mode and a running goal), read back as the tab's session
// profile when a tab opens that session; and the workspace binding a session records.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "desktop/tab_build.h"

namespace kestovan::session {
struct BranchMeta;
}
namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

struct WorkspaceTab;

// Defaults: "full", "normal", "ask", no goal.
struct tabSessionProfile {
  std::string tokenMode = "full";
  std::string mode = "normal";
  std::string toolApprovalMode = "ask";
  std::string goal;
};

struct tabSessionMetaSnapshot {
  std::string metaPath;
  std::string scope;
  std::string workspaceRoot;
  std::string topicID;
  std::string topicTitle;
  std::string tokenMode;
  std::string mode;
  std::string toolApprovalMode;
  std::string goal;
};

// The workspace a session belongs to.
struct sessionBinding {
  std::string path;           // validated against its session folder
  std::string scope;          // "project" or "global"
  std::string workspaceRoot;  // the normalised project root, or the global workspace folder
  std::string topicID;
  std::string topicTitle;
};

// The tab's settings as they are pinned (metaPath left empty): scope, root and topic as stored,
// the token mode, mode and tool-approval mode normalised, the goal trimmed. mu held at least
// shared.
tabSessionMetaSnapshot tabSessionMetaFieldsLocked(const WorkspaceTab* tab);
// Replaces mode, tool-approval mode and goal by the controller's: the mode of its two axes, its
// approval mode normalised, its goal (trimmed) only while it runs. Nothing for a null controller.
void takeControllerSessionMetaFields(control::SessionAPI* ctrl, tabSessionMetaSnapshot& s);
// The normalised tool-approval mode, "yolo" in place of "ask" when the mode approves tools
// automatically ("yolo", "plan-yolo").
std::string toolApprovalModeForTabMode(std::string_view mode, std::string_view approval);
// The default profile when the metadata cannot be loaded or does not exist.
tabSessionProfile loadTabSessionProfile(std::string_view sessionPath);
tabSessionProfile tabSessionProfileFromMeta(std::string_view sessionPath,
                                            const session::BranchMeta& meta);
// Sets the tab's token mode, mode, tool-approval mode and goal from the profile (the caller holds
// App::mu exclusively).
void applyTabSessionProfile(WorkspaceTab* tab, const tabSessionProfile& p);
// The first folder the path resolves in (pinnedTabSessionPath), then the second; else the
// canonical path when absolute; else "".
std::string tabSessionMetaPathForSession(std::string_view firstDir, std::string_view secondDir,
                                         std::string_view sessionPath);
// loadPinnedTabSessionWithPreload, also finding an absolute pin whose file moved into dir when
// migrationFallback is set.
pinnedTabSession loadPinnedTabSessionWithPreloadAndMigrationFallback(
    std::string_view dir, std::string_view pinned, const loadedTabSession& preloaded,
    bool migrationFallback);

// The binding a session's metadata records (scope "project" only when exactly "project").
std::optional<sessionBinding> sessionBindingFromMeta(std::string_view sessionPath,
                                                     const session::BranchMeta& meta);
// The folders a session of that metadata would live in.
std::vector<std::string> sessionBindingCandidateDirs(const session::BranchMeta& meta);
// "Session belongs to <new>; switched tab from <old> to match the saved session."
std::string sessionBindingWorkspaceNotice(std::string_view oldScope, std::string_view oldRoot,
                                          std::string_view newScope, std::string_view newRoot);
// "project workspace \"<root>\"" (quotes in the root escaped) or "global workspace".
std::string describeSessionBindingWorkspace(std::string_view scope, std::string_view root);

}  // namespace kestovan::desktop
