// The desktop program's application object: the one object bound to the front end (each bound
// operation is a call the page can make), the owner of every tab and of the services of the other
// desktop parts, and the four lifecycle hooks the shell calls (startup, domReady, beforeClose,
// shutdown).
//
// Lock order, outermost first: workbenchTransitionMu, singleSurfaceMu, runtimeRebuildMu,
// runtimeAdmissionMu, a tab's turnStartMu, sessionRemovalMu, a tab's reconcileMu, mu, then the
// leaf locks (a tab's sessionLeaseMu, tabsSaveMu, ...). Controllers, files and the shell are
// never called while mu is held (the tab-file write of saveTabsLocked excepted).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/ready_signal.h"
#include "base/release.h"
#include "base/rwmutex.h"
#include "capdiag/capdiag.h"
#include "netclient/http.h"
#include "desktop/assets.h"
#include "desktop/attachments_app.h"
#include "desktop/bot_bridge.h"
#include "desktop/bot_connection_app.h"
#include "desktop/bot_runtime_app.h"
#include "desktop/checkpoints.h"
#include "desktop/delivery_worktree.h"
#include "desktop/deferred_rebuild.h"
#include "desktop/display_turns.h"
#include "desktop/git_history.h"
#include "desktop/history_pages.h"
#include "desktop/hooks_settings_app.h"
#include "desktop/mcp_marketplace.h"
#include "desktop/memory_suggestions.h"
#include "desktop/memory_views.h"
#include "desktop/metrics_app.h"
#include "desktop/plugin_packages_app.h"
#include "desktop/project_tree.h"
#include "desktop/projects.h"
#include "desktop/prompt_history.h"
#include "desktop/remote_app.h"
#include "desktop/remote_workbench.h"
#include "desktop/workbench.h"
#include "desktop/runtime_locks.h"
#include "desktop/safe_tasks.h"
#include "desktop/services.h"
#include "desktop/session_list.h"
#include "desktop/session_runtime.h"
#include "desktop/settings_app.h"
#include "desktop/shared_host.h"
#include "desktop/shell.h"
#include "desktop/skills_view.h"
#include "desktop/subagents_app.h"
#include "desktop/tab.h"
#include "desktop/tab_build.h"
#include "desktop/tab_meta.h"
#include "desktop/tab_profile.h"
#include "desktop/tab_sink.h"
#include "desktop/theme_app.h"
#include "desktop/theme_edit.h"
#include "desktop/topic_ops.h"
#include "desktop/turn_admission.h"
#include "desktop/views.h"
#include "desktop/workspace_changes.h"
#include "desktop/workspace_files.h"
#include "desktop/workspaces.h"

namespace kestovan::config {
struct Config;
struct NotificationsConfig;
struct ProviderEntry;
}  // namespace kestovan::config
namespace kestovan::dedozevuzere {
struct Summary;
}
namespace kestovan::event {
class Sink;
}
namespace kestovan::mcp {
struct MCPInstallResult;
struct Spec;
}
namespace kestovan::notify {
class Sender;
}
namespace kestovan::control {
struct InvocationRequest;
struct SessionDestroyHandle;
struct ToolResultData;
}  // namespace kestovan::control

namespace kestovan::desktop {

class Bridge;
class mediaTokenStore;
struct BotSettingsView;
struct MCPServerInput;
struct NativeConfirmRequest;
struct ProviderModelCatalogUpdate;
struct ProviderView;
struct SettingsView;
struct ThemeDesktopState;
struct DesktopStartupSettingsView;

struct tabRuntimeSnapshot;
struct tabSessionPathInputs;
struct tabsFileSnapshot;
struct modelSwitchTiming;
struct sessionRebindCandidate;

class App : public std::enable_shared_from_this<App> {
 public:
  App();
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- lifecycle hooks (called by the shell) ---
  void startup(ShellContext ctx);
  void domReady(ShellContext ctx);
  bool beforeClose(ShellContext ctx);
  void shutdown(ShellContext ctx);

  // Declares every bound operation on the bridge.
  void BindOperations(Bridge& bridge);

  // --- bound operations ---
  std::string Platform() const;
  // Window controls (nothing without a shell context).
  void MinimiseMainWindow();
  void ToggleMaximiseMainWindow();
  bool IsMainWindowMaximised();
  void CloseMainWindow();
  // Window state and zoom.
  base::Error SaveWindowState(int64_t width, int64_t height, int64_t x, int64_t y, bool maximised);
  double GetDesktopZoomFactor();
  base::Error SetDesktopZoomFactor(double factor);
  // Saves every tab, drops the single-instance lock, starts this executable again with the same
  // arguments and ends the process with code 0; an error only when the start failed.
  base::Error RestartApplication();

  // --- asset-server middlewares, in chain order ---
  AssetHandler jsProfilingMiddleware(AssetHandler next);
  AssetHandler remoteMarkdownImageMiddleware(AssetHandler next);
  AssetHandler workspaceMediaMiddleware(AssetHandler next);
  AssetHandler themeAssetMiddleware(AssetHandler next);
  std::shared_ptr<mediaTokenStore> ensureMediaTokenStore();

  // --- used by the shell support (logger, single-instance lock) ---
  void showMainWindowFrom(std::string_view source);
  void recordDiagnosticMetric(std::string_view signal, std::string_view detail);

  // --- start-up, close and the window ---
  // Restores the saved tabs (or builds the one "Global" tab); run once by startup on a task.
  void restoreOrBuildTabs();
  // A new tab under a fresh id / the given id; neither registered nor given a sink.
  std::shared_ptr<WorkspaceTab> createTabEntry(std::string_view scope, std::string_view root,
                                               std::string_view topicID);
  std::shared_ptr<WorkspaceTab> createTabEntryWithID(std::string_view scope, std::string_view root,
                                                     std::string_view topicID,
                                                     std::string_view tabID);
  struct NewSessionDefaults {
    std::string model;
    std::string toolApprovalMode;
  };
  NewSessionDefaults desktopNewSessionDefaults(std::string_view scope, std::string_view root);
  // Starts building the tab's controller (the tab stays without one for now).
  void startTabControllerBuild(const std::shared_ptr<WorkspaceTab>& tab);
  // Saves one tab's session now: its controller's Snapshot unless read-only or absent.
  base::Error snapshotTab(const std::shared_ptr<WorkspaceTab>& tab);
  void snapshotAllTabs();

  // A tray that can bring the window back; waits up to 500 ms for it to be ready.
  bool backgroundCloseHasRestorePath();
  bool waitForTrayReady(base::Duration timeout);
  bool isTrayReady() const;
  std::shared_ptr<base::ReadySignal> trayReadySignal() const;
  // The tray: started (reports true; none can be shown here yet, so its ready signal is never
  // raised), given its ready signal, marked ready, ended.
  bool startTray();
  void setTray(std::shared_ptr<base::ReadySignal> readySignal);
  void markTrayReady();
  void stopTray();

  void quitApp();
  void hideForBackground(const ShellContext& ctx);
  void showFromBackground(const ShellContext& ctx, bool maximised);
  void markTabsRestored();
  // Never null: before startup a signal that is already closed.
  std::shared_ptr<base::ReadySignal> tabsRestoredSignal() const;
  void saveWindowStateSync();
  void startWindowsWebView2StartupFallback(const ShellContext& ctx);
  // Start-up services of the neighbours; each does nothing until its service exists.
  void enableDeferredRebuildRetry();
  void reapOrphanCodeGraph();
  void refreshBotRuntime();
  void sendStartupPing();
  void flushMetrics();
  void flushPendingCrash();
  // The recovery copy sweep (the task "recoveryGC"): once the tabs are restored, then every 6
  // hours on clock, until tasksContext() ends; no sweep when it ends before the restore.
  void startRecoveryGC();

  // Runs fn on a task the App owns under that name (joined by shutdown and the destructor);
  // false once shutdown has joined the tasks (fn is then not run).
  bool goSafe(std::string name, std::function<void()> fn);
  // Ends when the shell's context ends, at shutdown or when the App goes.
  base::Context tasksContext() const { return tasksCtx_; }
  // Sets desktopLocale from a language tag: 3 "zh-tw"/"zh-hant", 2 other "zh", else 1.
  void setDesktopLocale(std::string_view tag);
  // "New session", "新的会话" or "新的會話" by desktopLocale (0 counts as Simplified Chinese).
  std::string localizedDefaultTopicTitle() const;
  // A default title with source "auto" in the desktop's language; others as they are.
  std::string localizedTopicTitle(std::string_view title, std::string_view source) const;
  std::string forkTopicTitle(std::string_view title) const;

  // --- tab persistence ---
  // Writes the tab file from the open tabs; the caller holds mu exclusively.
  void saveTabsLocked();
  // The id for a restored tab: the trimmed saved id when free, else a fresh one (mu held).
  std::string restoredTabIDLocked(std::string_view savedID);
  // The ids of tabOrder naming open tabs, each once, then the other open tabs by id, and whether
  // that differs from tabOrder (mu held).
  std::pair<std::vector<std::string>, bool> orderedTabIDsSnapshotLocked() const;
  // The same ids, stored in tabOrder when they differ from it (mu held exclusively).
  std::vector<std::string> orderedTabIDsLocked();
  // Removes every occurrence of the id from tabOrder (mu held exclusively).
  void removeTabOrderLocked(std::string_view id);
  // The two halves of saveTabsLocked, for callers that write after releasing mu: the snapshot
  // (mu held exclusively; repairs tabOrder and takes the next version) and its write (without
  // mu; skipped when a newer snapshot is already on disk; failures are dropped).
  tabsFileSnapshot saveTabsCollectLocked();
  void saveTabsWrite(const tabsFileSnapshot& snapshot);
  // A fresh tab id that no tab in tabs has (mu held).
  std::string newUniqueTabIDLocked() const;
  // Whether the configured layout shows one tab at a time: the user configuration as the
  // settings view reads it (loadDesktopUserConfigForView), true when it cannot be read. Reads the
  // file; takes mu shared for the active tab's root, so the caller must not hold mu.
  bool singleSurfaceLayoutEnabled();

  // --- tab lookups (tab_lookup.cpp) ---
  // The active tab: the open tab activeTabID names; null when it names none. The Locked forms
  // expect mu held (at least shared); the others take it shared. What they return may change as
  // soon as the lock is released.
  std::shared_ptr<WorkspaceTab> activeTab() const;
  std::shared_ptr<WorkspaceTab> activeTabLocked() const;
  std::shared_ptr<control::SessionAPI> activeCtrl() const;
  std::shared_ptr<control::SessionAPI> activeCtrlLocked() const;
  // A blank id (after trimming) means the active tab; any other id is looked up as given.
  std::shared_ptr<WorkspaceTab> tabByID(std::string_view id) const;
  std::shared_ptr<WorkspaceTab> tabByIDLocked(std::string_view id) const;
  std::shared_ptr<control::SessionAPI> ctrlByTabID(std::string_view id) const;

  // --- turn admission and submission (turns.cpp) ---
  // Bound operations; an id that is blank after trimming means the active tab. Refusals:
  // "message cannot be empty", "channel session is read-only", "workspace is still starting",
  // "workspace failed to start: ...", control::ErrTurnAlreadyRunning (the value itself).
  base::Error SubmitToTab(std::string_view tabID, std::string_view text);
  base::Error SubmitDisplayToTab(std::string_view tabID, std::string_view display,
                                 std::string_view text);
  base::Error SubmitDeliveryRecoveryToTab(std::string_view tabID, std::string_view display,
                                          std::string_view text);
  base::Error SubmitInvocationsToTab(std::string_view tabID, std::string_view display,
                                     std::string_view text,
                                     const std::vector<control::InvocationRequest>& invocations);
  base::Error SubmitEditedDisplayToTab(std::string_view tabID, std::string_view display,
                                       std::string_view text, std::string_view editedOriginal);
  base::Error RunShellForTab(std::string_view tabID, std::string_view command);
  // The first message of a goal, sent only while the execution target is still the one the page
  // saw (kind, identity generation, request sequence); the ids of the approval requests the new
  // approval mode answered.
  base::Result<std::vector<std::string>> SubmitInitialGoalToTab(
      std::string_view tabID, std::string_view goal, std::string_view display,
      std::string_view input, const std::vector<control::InvocationRequest>& invocations,
      std::string_view collaborationMode, std::string_view toolApprovalMode,
      std::string_view targetKind, int64_t identityGeneration, int64_t requestSequence);
  void CancelTab(std::string_view tabID);
  base::Error SteerForTab(std::string_view tabID, std::string_view text);
  void Approve(std::string_view approvalID, bool allow, bool session, bool persistent);
  void ApproveTab(std::string_view tabID, std::string_view approvalID, bool allow, bool session,
                  bool persistent);
  base::Error ResolveRecoveryTab(std::string_view tabID, std::string_view approvalID,
                                 std::string_view action, std::string_view note);
  void AnswerQuestionForTab(std::string_view tabID, std::string_view promptID,
                            std::vector<event::AskAnswer> answers);
  base::Error CompactForTab(std::string_view tabID);
  // Every runtime (open tabs and detached sessions, each once) emits its pending prompts again.
  void ReplayPendingPrompts();
  // Recovery checkpoints are always on: the setters are accepted and change nothing.
  void SetRecoveryCheckpointEnabled(bool on);
  void SetRecoveryCheckpointEnabledTab(std::string_view tabID, bool on);
  bool RecoveryCheckpointEnabled() const;
  bool RecoveryCheckpointEnabledTab(std::string_view tabID) const;
  // The active-tab forms.
  base::Error Submit(std::string_view text);
  base::Error SubmitDisplay(std::string_view display, std::string_view text);
  base::Error RunShell(std::string_view command);
  void Cancel();
  base::Error Steer(std::string_view text);
  base::Error ResolveRecovery(std::string_view approvalID, std::string_view action,
                              std::string_view note);
  void AnswerQuestion(std::string_view promptID, std::vector<event::AskAnswer> answers);
  base::Error Compact();

  // An admitted turn: the admission (locks held, turn-in-flight mark set) and the controller.
  struct admittedTurn {
    std::unique_ptr<tabTurnAdmission> admission;
    std::shared_ptr<control::SessionAPI> ctrl;
  };
  // Turn admission of the tab; reclaim: the desktop user acts on the tab (ends a chat takeover).
  base::Result<admittedTurn> beginTabTurn(std::string_view tabID, bool reclaim);
  // "/effort" forms run as the effort command without admission; any other text is a turn.
  // bot: the text comes from a chat, not from the desktop user.
  base::Error submitToTab(std::string_view tabID, std::string_view text, bool bot);
  // A user turn whose events also reach extra (may be null) while it runs; whether it started.
  bool submitUserTurnToTabWithSink(std::string_view tabID, std::string_view text,
                                   std::shared_ptr<event::Sink> extra);
  base::Result<std::vector<std::string>> submitInitialGoalToLocalTab(
      std::string_view tabID, std::string_view toolApprovalMode, std::string_view goal,
      std::string_view display, std::string_view input,
      const std::vector<control::InvocationRequest>& invocations);
  // Installs the desktop's display recorder on a controller built for a tab (none yet).
  void bindControllerDisplayRecorder(const std::shared_ptr<control::SessionAPI>& ctrl);
  // Whether a connected remote workbench is the active execution target.
  bool remoteWorkbenchActive() const;

  // --- interaction modes, goals and approval modes (tab_modes.cpp) ---
  // Bound operations; the lists are the ids of waiting approval requests the change answered.
  std::vector<std::string> SetModeForTab(std::string_view tabID, std::string_view mode);
  void SetMode(std::string_view mode);
  void SetCollaborationModeForTab(std::string_view tabID, std::string_view mode);
  void SetCollaborationMode(std::string_view mode);
  void SetPlanMode(bool on);
  base::Result<std::vector<std::string>> SetComposerProfileForTab(
      std::string_view tabID, std::string_view collaborationMode, std::string_view toolApprovalMode,
      std::string_view goal);
  base::Error SetGoal(std::string_view goal);
  base::Error SetGoalForTab(std::string_view tabID, std::string_view goal);
  base::Error ClearGoal();
  base::Error ClearGoalForTab(std::string_view tabID);
  bool ResumeGoalForTab(std::string_view tabID);
  void SetAutoApproveTools(bool on);
  void SetBypass(bool on);
  void SetToolApprovalMode(std::string_view mode);
  std::vector<std::string> SetToolApprovalModeForTab(std::string_view tabID, std::string_view mode);
  void setPlanModeForTab(std::string_view tabID, bool on);

  // --- usage telemetry (telemetry.cpp) ---
  // Reprices the tab's usage in the pricing currency now in force and rewrites its side file.
  void repriceTabUsageForCurrentCurrency(const std::shared_ptr<WorkspaceTab>& tab);
  // Queues a rewrite of the side file of the session's transcript with the tab's totals, on a
  // write task of the tab (on the caller's task once the App's tasks are closed).
  void writeTabTelemetry(const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath);

  // --- display turns (display_turns.cpp) ---
  // The history views' side files the tab model writes (made by NewApp; tests put in their own).
  std::shared_ptr<displaySideFiles> displayFiles;
  // Every tab's queued display writes get their last try (shutdown).
  void flushAllPendingDisplayWrites();

  // --- history pages (history_pages.cpp) ---
  // Bound operations; they never fail (an unknown tab, a failed read or remote request: an empty
  // list or page). A blank tab id means the active tab.
  std::vector<HistoryMessage> History();
  std::vector<HistoryMessage> HistoryForTab(std::string_view tabID);
  desktop::HistoryPage HistoryPage(int64_t turnBound, int64_t pageSize);
  desktop::HistoryPage HistoryPageForTab(std::string_view tabID, int64_t turnBound,
                                         int64_t pageSize);
  std::vector<int64_t> HistoryCheckpointTurnsForTab(std::string_view tabID);
  // The remote workbench behind the views (null: the active target is local; tests put in a
  // fake).
  std::shared_ptr<remoteWorkbenchSeam> remoteWorkbench;
  // The active target's kind is "ssh".
  bool activeWorkbenchTargetIsRemote() const;
  // The connected client of the active remote target (ok false otherwise).
  activeRemoteWorkbenchView activeRemoteWorkbench() const;

  // --- autosave and topic titles (autosave.cpp, topic_titles.cpp) ---
  void scheduleTabSnapshot(std::string_view tabID);
  void tabSnapshotLoop(const std::shared_ptr<WorkspaceTab>& tab);
  bool maybeAutoTitleTopic(const std::shared_ptr<WorkspaceTab>& tab);
  // (title, stored)
  std::pair<std::string, bool> autoTitleTopicFromSession(std::string_view root,
                                                         std::string_view topicID,
                                                         std::string_view sessionPath);
  bool shouldApplyAutoTopicTitle(std::string_view root, std::string_view topicID,
                                 std::string_view title, int stage, int userTurns,
                                 std::string_view basisHash);
  struct topicTitleFallback {
    std::string title;
    std::string source;
    bool found = false;
  };
  topicTitleFallback topicTitleFallbackForOpen(std::string_view root, std::string_view topicID,
                                               std::string_view sessionPath);
  // Title and source on every open or detached tab of the topic.
  void updateOpenTopicTitle(std::string_view topicID, std::string_view title,
                            std::string_view source);
  // The title into the metadata of every session of the topic in the known session folders; the
  // folders in which something changed.
  std::vector<std::string> updateTopicSessionTitles(std::string_view topicID,
                                                    std::string_view title);
  // Sets the tab's autosave closing and waits for the save in flight (quiesceTabAutosave without
  // the last try of the display writes, which shutdown gives all tabs at once).
  void stopTabAutosave(const std::shared_ptr<WorkspaceTab>& tab);

  // --- new and cleared sessions (new_session.cpp) ---
  base::Error NewSession();
  base::Error NewSessionForTab(std::string_view tabID);
  base::Error ClearSession();
  base::Error ClearSessionForTab(std::string_view tabID);
  void assignFreshSessionTopic(const std::shared_ptr<WorkspaceTab>& tab);
  // A tab without a topic gets one before a user turn (turn submission, bot bridge).
  void ensureTabTopicIndexedForUserTurn(const std::shared_ptr<WorkspaceTab>& tab);
  void clearTabGoal(const std::shared_ptr<WorkspaceTab>& tab);
  // Replaces the runtime of a tab whose controller still has work.
  base::Error clearActiveSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                        const std::shared_ptr<control::SessionAPI>& ctrl);
  // removeDesktopSessionArtifacts with the App's display side files.
  base::Error removeSessionArtifacts(std::string_view sessionPath);
  // The reconciler of interrupted session removals handed to every controller build; it leaves
  // the moves of delayedTrash to their tasks.
  std::function<base::Error(std::string_view folder)> cleanupPendingReconciler();
  // delayedDesktopSessionCleanup of the session on a task of the App, its wait given up at
  // shutdown; once shutdown has joined the tasks the handles are only finished (the
  // cleanup-pending marker has the next start finish).
  void startDelayedSessionCleanup(std::string sessionPath,
                                  std::vector<control::SessionDestroyHandle> handles);
  // Finishes the handles once every job of theirs has ended, on a task of the App whose wait is
  // given up at shutdown (then, or past shutdown, they are finished at once). For jobs whose
  // session keeps its files because it could not be marked.
  void finishDestroyHandlesOnceEnded(std::vector<control::SessionDestroyHandle> handles);
  // Gives the tab a new topic titled as new (onlyWithoutTopic: only when it has none) and indexes
  // it; whether the tab got one.
  bool indexFreshTopicForTab(const std::shared_ptr<WorkspaceTab>& tab, bool onlyWithoutTopic);
  // A controller for the tab assembled like its current one from the snapshot (root, session
  // folder, shared host, recovery callbacks, the root's notifications: from cfg when given, else
  // loaded), reporting to sink, with the model, effort and token mode given.
  base::Result<std::shared_ptr<control::SessionAPI>> assembleReplacementController(
      const std::shared_ptr<WorkspaceTab>& tab, const desktop::tabRuntimeSnapshot& snap,
      std::shared_ptr<event::Sink> sink, std::string model, std::optional<std::string> effort,
      std::string tokenMode, const config::Config* cfg = nullptr);

  // --- model, effort and token-mode switches (switches.cpp) ---
  std::vector<ModelInfo> Models();
  std::vector<ModelInfo> ModelsForTab(std::string_view tabID);
  EffortInfo Effort();
  EffortInfo EffortForTab(std::string_view tabID);
  base::Error SetModel(std::string_view ref);
  base::Error SetModelForTab(std::string_view tabID, std::string_view ref);
  base::Error SetEffort(std::string_view effort);
  base::Error SetEffortForTab(std::string_view tabID, std::string_view effort);
  base::Error SetTokenMode(std::string_view mode);
  base::Error SetTokenModeForTab(std::string_view tabID, std::string_view mode);
  // The tab's model resolved with fallback in its root's configuration: (reference, fell back).
  base::Result<std::pair<std::string, bool>> resolvedModelForTab(
      const std::shared_ptr<WorkspaceTab>& tab);
  // The tab's provider entry (re-bound to its pinned session first) with its effort applied.
  base::Result<config::ProviderEntry> currentProviderEntryForTab(std::string_view tabID);
  base::Error applyProviderEffortConfig(const config::ProviderEntry& entry,
                                        std::string_view effort);
  // Receives the phase timings of every model switch past its no-op test.
  std::function<void(const modelSwitchTiming&)> modelSwitchTimingHook;
  // One rebuild of a tab's controller for a changed setting (the three switches, the settings
  // rebuilds, "/effort"): a new controller built with the plan's values, resumed from the old
  // one's conversation and swapped in, the old one closed afterwards. A failure before the swap
  // leaves the tab as it was. runtimeRebuildMu is held by the caller; the tab's turnStartMu is
  // taken here (the TurnLocked form: held by the caller too).
  struct tabRebuildPlan;
  base::Error rebuildTabControllerLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                         const tabRebuildPlan& plan);
  base::Error rebuildTabControllerTurnLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                             const tabRebuildPlan& plan);
  base::Error setModelForTabLocked(const std::shared_ptr<WorkspaceTab>& tab, std::string_view ref,
                                   modelSwitchTiming& timing);

  // --- session status views (status_views.cpp) ---
  ContextInfo ContextUsage();
  ContextInfo ContextUsageForTab(std::string_view tabID);
  BalanceInfo Balance();
  BalanceInfo BalanceForTab(std::string_view tabID);
  std::vector<JobView> Jobs();
  std::vector<JobView> JobsForTab(std::string_view tabID);
  base::Result<bool> CancelJob(std::string_view jobID);
  base::Result<bool> CancelJobForTab(std::string_view tabID, std::string_view jobID);
  desktop::Meta Meta();
  desktop::Meta MetaForTab(std::string_view tabID);
  DedoZevuzereStatusView DedoZevuzereCurrent();
  DedoZevuzereStatusView DedoZevuzereStatus(std::string_view tabID);
  std::vector<DedoZevuzereStatusView> DedoZevuzereList(std::string_view tabID);
  std::vector<DedoZevuzereFindingView> DedoZevuzereFindings(std::string_view tabID, int limit);
  base::Error DedoZevuzereOpenTask(std::string_view tabID);
  base::Error DedoZevuzereRecordEvidence(std::string_view tabID, std::string_view criterionID,
                                         const DedoZevuzereEvidenceView& evidence);
  bool imageInputEnabledForTab(std::string_view tabID);
  // The compact auto-research record of the tab's controller (mu held by the caller).
  std::optional<DedoZevuzereCompactView> compactDedoZevuzere(const WorkspaceTab* tab);
  // The configured official pricing currency, else the locale's ("CNY" / "USD").
  std::string desktopEffectivePricingCurrency(const config::Config* cfg) const;

  // --- command and capability catalogue (catalogue_views.cpp) ---
  std::vector<CommandInfo> Commands();
  SlashArgsResult SlashArgs(std::string_view input);
  CapabilitiesView Capabilities();
  // The capability panel's views (null: empty views).
  std::shared_ptr<capabilityViews> capabilities;
  // Shows any path (made absolute) selected in the system file manager (file_manager.h).
  base::Error RevealPath(std::string_view path);

  // --- status and catalogue helpers (status_views.cpp, user_config_view.cpp,
  // pricing_currency.cpp) ---
  // The user configuration for display, for the active workspace root: read-only, strict and
  // without credentials (user_config_view.h). Takes mu shared; the caller must not hold mu.
  base::Result<config::Config> loadDesktopUserConfigForView();
  // The active tab's root after re-binding it to its pinned session; "." without one.
  std::string activeWorkspaceRoot();
  // The currency balances are shown in: the effective pricing currency, "" when the user
  // configuration cannot be read.
  std::string balanceDisplayCurrency();
  // The controller of an open tab, else of the detached runtime with that id; the active tab's
  // for a blank id; null when none.
  std::shared_ptr<control::SessionAPI> ctrlForRuntimeTabID(std::string_view id) const;
  // The running background jobs of the controller, in its order ([] without one).
  static std::vector<JobView> jobsForCtrl(control::SessionAPI* ctrl);
  // Stops one job of the controller's session; false without a controller.
  static base::Result<bool> cancelJobForController(control::SessionAPI* ctrl,
                                                   std::string_view jobID);
  static std::optional<DedoZevuzereCompactView> compactDedoZevuzereFromController(
      control::SessionAPI* ctrl);
  // The controller's canonical to-do list; absent without a controller.
  static std::optional<std::vector<TodoView>> ctrlTodos(control::SessionAPI* ctrl);
  static DedoZevuzereStatusView dedoZevuzereStatusView(const dedozevuzere::Summary& s);
  // The global project's title for the scope "global", else the workspace's name.
  std::string tabWorkspaceNameForScope(std::string_view scope, std::string_view root) const;

  // --- tab listing and opening (tab_list.cpp, tab_open.cpp) ---
  // One view per open tab, in tab order (a drifted tabOrder is repaired in memory only).
  std::vector<TabMeta> ListTabs();
  // Bound openers: a tab already showing the session or the topic is reused, else a tab is made
  // (bound to the topic's newest session or a new empty one) and its build started.
  base::Result<TabMeta> OpenProjectTab(std::string_view workspaceRoot, std::string_view topicID);
  base::Result<TabMeta> OpenGlobalTab(std::string_view topicID);
  base::Result<TabMeta> OpenTopicSession(std::string_view scope, std::string_view workspaceRoot,
                                         std::string_view topicID, std::string_view sessionPath);
  // Opens the topic, then keeps only that tab open.
  base::Result<TabMeta> ActivateTopic(std::string_view scope, std::string_view workspaceRoot,
                                      std::string_view topicID, std::string_view sessionPath);
  base::Result<TabMeta> openProjectTab(std::string_view root, std::string_view topicID);
  base::Result<TabMeta> openProjectTabInactive(std::string_view root, std::string_view topicID);
  base::Result<TabMeta> openGlobalTab(std::string_view topicID);
  base::Result<TabMeta> openGlobalTabInactive(std::string_view topicID);
  base::Result<TabMeta> openTopicSession(std::string_view scope, std::string_view root,
                                         std::string_view topicID, std::string_view sessionPath);
  base::Result<TabMeta> openTopicTabWithActivation(std::string_view scope, std::string_view root,
                                                   std::string_view topicID,
                                                   std::string_view sessionPath, bool activate);
  // The view of a tab (mu held, shared or exclusive).
  // projects: the projects file already loaded (read here when null).
  TabMeta tabMeta(const std::shared_ptr<WorkspaceTab>& tab, bool active,
                  const desktopProjectFile* projects = nullptr) const;
  // Fills GitBranch of an active entry (no lock held).
  void enrichTabMeta(TabMeta& m);
  // The tab's scope and topic are these, and (for "project") its root is the same project root.
  static bool tabMatchesTopicTarget(const WorkspaceTab* tab, std::string_view scope,
                                    std::string_view root, std::string_view topicID);
  // addProject of the root (result ignored), then syncTabWorkspaceRootSpellings.
  void registerProjectRoot(std::string_view root);
  // Project tabs take the spelling the project list stores for their root.
  void syncTabWorkspaceRootSpellings();

  // --- blank tabs (blank_tabs.cpp) ---
  base::Result<TabMeta> EnsureBlankTab(std::string_view scope, std::string_view workspaceRoot);
  base::Result<TabMeta> EnsureBlankSurface(std::string_view scope, std::string_view workspaceRoot);
  base::Result<TabMeta> ensureBlankTab(std::string_view scope, std::string_view root,
                                       std::string_view tokenMode);
  base::Result<TabMeta> ensureBlankSurface(std::string_view scope, std::string_view root,
                                           std::string_view tokenMode);
  // A new empty session file in dir (0600, O_EXCL; up to three names), its branch meta ensured.
  static base::Result<std::string> createEmptySessionFile(std::string_view dir,
                                                          std::string_view name);
  // Pins scope, root, topic id and title into the session's branch meta under its meta lock.
  static base::Error pinSessionBranchMeta(std::string_view path, std::string_view scope,
                                          std::string_view root, std::string_view topicID,
                                          std::string_view title);
  // The same; on failure the session's files are removed.
  static base::Error pinNewEmptySessionBranchMeta(std::string_view path, std::string_view scope,
                                                  std::string_view root, std::string_view topicID,
                                                  std::string_view title);
  // True for a blank path, a 0-byte file or a session without content resolved in dir; false
  // when it does not resolve or cannot be read.
  static bool sessionPathHasNoContent(std::string_view dir, std::string_view path);
  bool blankTabSessionPathHasNoContent(const std::shared_ptr<WorkspaceTab>& tab) const;
  // Whether the open tab can serve as the blank tab of the scope and topic root (mu held).
  bool blankTabMatchesTargetLocked(const std::shared_ptr<WorkspaceTab>& tab, std::string_view scope,
                                   std::string_view topicRoot) const;
  // An existing topic still titled as new, without content and not open or leased elsewhere;
  // "" when none (mu held).
  std::string indexedBlankTopicIDLocked(std::string_view scope, std::string_view topicRoot);
  // An automatically titled topic of a reused blank tab gets the new-topic title back (mu held
  // exclusively).
  base::Error resetReusableBlankTabTitle(const std::shared_ptr<WorkspaceTab>& tab,
                                         std::string_view scope, std::string_view topicRoot);

  // --- topic and project operations (topic_ops.cpp) ---
  base::Result<TopicMeta> CreateTopic(std::string_view scope, std::string_view workspaceRoot,
                                      std::string_view title);
  base::Error RenameProject(std::string_view root, std::string_view title);
  base::Error SetProjectColor(std::string_view root, std::string_view color);
  base::Error SetProjectPinned(std::string_view root, bool pinned);
  base::Error ReorderProjects(const std::vector<std::string>& entries);
  base::Error RenameTopic(std::string_view topicID, std::string_view title);
  base::Error SetTopicPinned(std::string_view topicID, bool pinned);
  topicLocation findTopicLocation(std::string_view topicID);

  // --- the session list and session titles (session_list.cpp) ---
  // Never fails: every failure gives an empty list.
  std::vector<SessionMeta> ListSessions();
  base::Error RenameSession(std::string_view sessionPath, std::string_view title);

  // --- prompt history (prompt_history.cpp) ---
  // One page of the active session folder's prompts for a request (JSON or the legacy nonce text);
  // the CAPABILITY_UNAVAILABLE refusal for a remote target, a listing error of the folder.
  base::Result<PromptHistoryResult> ScanPromptHistory(std::string_view request);
  // Drops the cached tape, so the next scan reads the folder again (after a session was started,
  // cleared, removed, restored, purged, retitled or recovered).
  void invalidatePromptHistoryCache();
  std::mutex promptHistoryMu;
  std::shared_ptr<promptHistoryTape> promptHistoryTapeCache;  // promptHistoryMu

  // --- the session trash panel (trash_ops.cpp) ---
  // The trashed sessions of every known session folder, newest deletion first; never fails (an
  // empty list for a remote target; what cannot be read is left out).
  std::vector<SessionMeta> ListTrashedSessions();
  base::Error RestoreSession(std::string_view trashedPath);
  base::Error PurgeTrashedSession(std::string_view trashedPath);
  base::Error PurgeRecoveryCopy(std::string_view trashedPath);
  // A recovery copy whose parent session does not hold all of it is not purged on its own.
  inline static const base::Error errRecoverySessionContainsContent =
      base::NewError("recovery session contains content not preserved by its parent");
  // Brings the trashed session back into its session folder under its own file name; refused
  // while a tab's controller still destroys that session's jobs or a tab holds the session.
  // Takes sessionRemovalMu (then mu shared, for the checks).
  base::Error restoreSession(std::string_view trashedPath);
  // Deletes the trashed session for good. A recovery copy (recoveryCopy) goes only while its
  // parent covers it, and under the parent's removal guard. Takes sessionRemovalMu.
  base::Error purgeTrashedSession(std::string_view trashedPath, bool recoveryCopy);
  // Whether a controller of a tab (open or detached) writing to dir still destroys the jobs of
  // the session at livePath. The caller must not hold mu.
  bool sessionDestroying(std::string_view dir, std::string_view livePath);
  // Whether a tab (open or detached) holds the session at the canonical livePath of dir. The
  // caller must not hold mu.
  bool sessionOpen(std::string_view dir, std::string_view livePath);

  // --- session deletion and runtime teardown (session_delete.cpp) ---
  base::Error DeleteSession(std::string_view sessionPath);
  base::Error DeleteRecoveryCopy(std::string_view sessionPath);
  // One runtime taken off a tab (or out of detachedSessions) for a removal.
  struct removedSessionRuntime {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;  // null while the tab's build was running
    std::shared_ptr<tabEventSink> sink;
    std::string sessionDir;
    std::string sessionPath;
    std::string scope;
    std::string workspaceRoot;
    std::string topicID;
    bool readOnly = false;
  };
  // The replacement runtime to open when a removal left no tab.
  struct fallbackRuntimeTarget {
    bool needs = false;
    std::string scope;
    std::string workspaceRoot;
    std::string topicID;
  };
  struct removedSessionRuntimes {
    std::vector<removedSessionRuntime> removed;
    fallbackRuntimeTarget fallback;
  };
  using closedControllerSet = std::set<const control::SessionAPI*>;
  using releasedTabSet = std::set<const WorkspaceTab*>;
  // Every tab and detached runtime showing the session leaves the tab maps; the tab list is saved
  // (written after mu is released).
  removedSessionRuntimes removeSessionRuntimeBindings(std::string_view dir,
                                                      std::string_view canonicalPath);
  // The same for every tab and detached runtime of the topic (fallback without topic).
  removedSessionRuntimes removeTopicRuntimeBindings(std::string_view topicID);
  // Cuts the sinks, cancels and waits for running work, saves and detaches each controller.
  base::Error prepareRemovedSessionRuntimes(const std::vector<removedSessionRuntime>& removed);
  std::vector<control::SessionDestroyHandle> destroyHandlesForSession(
      std::string_view dir, std::string_view path,
      const std::vector<removedSessionRuntime>& removed);
  std::vector<control::SessionDestroyHandle> beginDestroySessionJobs(std::string_view dir,
                                                                     std::string_view path);
  // Closes (after destroy) every removed runtime of that session; the caller holds the runtime
  // mutation lock.
  void closeRemovedSessionRuntimesForSessionAfterDestroyAdmissionHeld(
      const std::vector<removedSessionRuntime>& removed, std::string_view dir,
      std::string_view path, closedControllerSet& closed);
  void closeRemovedSessionRuntime(closedControllerSet& closed, releasedTabSet& released,
                                  bool afterDestroy, const removedSessionRuntime& r);
  fallbackRuntimeTarget sessionDeleteFallbackTarget(const fallbackRuntimeTarget& target);
  base::Error openFallbackRuntime(const fallbackRuntimeTarget& target);
  // A new empty session without topic in a new, active tab of the scope and root.
  base::Error openTransientBlankRuntime(std::string_view scope, std::string_view root);
  // delayedDesktopSessionTrash of the session on a task of the App: waits for every job of the
  // handles, moves the session into the trash, finishes the handles. Once shutdown has joined the
  // tasks the handles are only finished (the "delete" mark has the next start move the files).
  // Either way the session stops counting as delayed (delayedTrash) once that is done.
  void startDelayedSessionTrash(std::string dir, std::string path, std::string key,
                                std::vector<control::SessionDestroyHandle> handles);
  // The sessions (by sessionRuntimeKey, each once per delayed move) whose move into the trash a
  // task of this App makes once their jobs have ended. The reconciler of controller builds leaves
  // their "delete" marks alone, so no build moves the files while the jobs still run (nor before
  // a later restore that the task would undo). A leaf lock of its own.
  class delayedTrashMoves {
   public:
    void add(std::string_view path);
    void remove(std::string_view path);
    bool contains(std::string_view path) const;

   private:
    mutable std::mutex mu_;
    std::multiset<std::string> keys_;  // mu_
  };
  // Shared with the reconcilers handed to controller builds.
  std::shared_ptr<delayedTrashMoves> delayedTrash = std::make_shared<delayedTrashMoves>();
  // Counts the session as delayed, then marks it cleanup-pending "delete" (a failed mark uncounts
  // it). startDelayedSessionTrash must follow a success.
  base::Error markSessionTrashDelayed(std::string_view path);
  // Bot chats bound to the session forget it (null: no bot bridge, nothing to forget).
  std::function<base::Error(std::string_view sessionPath)> forgetAutoSessionMappingsForPath;
  // The deletion behind both bound operations: the path resolved in the active tab's session
  // folder, else in the first known one that accepts it; recoveryCopy refuses a copy whose
  // content its parent lacks.
  base::Error deleteSession(std::string_view sessionPath, bool recoveryCopy);
  // What a teardown leaves to do once its locks are released.
  struct sessionTeardownOutcome {
    // Set once the bindings are removed, also when a later step fails.
    fallbackRuntimeTarget fallback;
    // Jobs outlived their grace: the session is marked "delete" and these wait for the move.
    std::vector<control::SessionDestroyHandle> delayed;
    // The move into the trash was tried (files may have moved even when it failed).
    bool moveTried = false;
  };
  // The teardown of the session under the runtime mutation lock and sessionRemovalMu. dir and
  // path as validated, key the trash key (the file name).
  base::Error deleteSessionTeardown(std::string_view dir, std::string_view path,
                                    std::string_view key, bool recoveryCopy,
                                    sessionTeardownOutcome& out);

  // --- topic deletion and trash (topic_trash.cpp) ---
  base::Error DeleteTopic(std::string_view topicID);
  base::Error TrashTopic(std::string_view topicID);
  // Forgets the topic (id as given): its entries in the topic files of every scope that lists or
  // titles it, then its lists in the projects file (the id goes to the deleted topics). Sessions
  // and tabs are left alone. Stops at the first failing file.
  base::Error deleteTopic(std::string_view topicID);
  // Moves every session of the topic into its folder's trash, takes down the topic's tabs and
  // detached runtimes, then deletes the topic; refused while a runtime of the topic has work.
  base::Error trashTopic(std::string_view topicID);
  // Some open or detached tab of the topic runs or finishes a turn, waits on a prompt or has a
  // running background job (mu taken shared).
  bool topicHasActiveRuntimeWork(std::string_view topicID);
  // One session a topic trash moves: its folder, canonical path and trash key (its file name).
  struct topicTrashTarget {
    std::string dir;
    std::string sessionPath;
    std::string key;
    bool operator==(const topicTrashTarget&) const = default;
  };
  // The sessions of the trimmed topic id, each (folder, path) once: those of the topic indexes of
  // the known session folders (not pending clean-up), then those the topic's tabs hold. Every
  // path is validated and checked for the move before anything changes; a session that a tab or
  // detached runtime of another topic (or none) holds is refused ("session is open: %s").
  base::Result<std::vector<topicTrashTarget>> topicTrashTargets(std::string_view topicID);

  // --- resuming and previewing saved sessions (session_rebind.cpp, rebind_candidate.cpp) ---
  base::Result<std::vector<HistoryMessage>> ResumeSession(std::string_view sessionPath);
  base::Result<desktop::HistoryPage> ResumeSessionPage(std::string_view sessionPath,
                                                       int64_t limit);
  base::Result<std::vector<HistoryMessage>> ResumeSessionForTab(std::string_view tabID,
                                                                std::string_view sessionPath);
  base::Result<desktop::HistoryPage> ResumeSessionPageForTab(std::string_view tabID,
                                                             std::string_view sessionPath,
                                                             int64_t limit);
  base::Result<std::vector<HistoryMessage>> OpenChannelSessionForTab(std::string_view tabID,
                                                                     std::string_view sessionPath);
  base::Result<desktop::HistoryPage> OpenChannelSessionPageForTab(std::string_view tabID,
                                                                  std::string_view sessionPath,
                                                                  int64_t limit);
  base::Result<std::vector<HistoryMessage>> PreviewSession(std::string_view sessionPath);
  // Switches the tab to the saved session (its canonical path); used by the topic openers.
  base::Error rebindTabToSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                     std::string_view sessionPath);
  // The switch itself (loaded may be null: the session is loaded here). A busy runtime goes on
  // detached; a detached runtime of the target comes back into the tab. Takes runtimeRebuildMu,
  // runtimeAdmissionMu and the tab's turnStartMu: the caller holds none of them, nor mu.
  base::Error rebindTabToLoadedSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                           std::string_view sessionPath,
                                           std::shared_ptr<session::Session> loaded);
  // What a reattach took off the tab, for the caller to close once mu is released.
  struct reattachedSessionRuntime {
    bool ok = false;
    std::shared_ptr<control::SessionAPI> oldCtrl;
    std::shared_ptr<tabEventSink> oldSink;
    std::shared_ptr<session::SessionLease> oldLease;
    std::string oldSharedHostKey;  // a reference to release ("" for none)
  };
  // Moves the detached runtime of the session into the tab, still the one snap describes; the
  // tab's own runtime is detached (detachCurrent) or handed back. Takes mu.
  reattachedSessionRuntime reattachDetachedSessionRuntimeForRebind(
      const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath, bool detachCurrent,
      const desktop::tabRuntimeSnapshot& snap);
  // The read-only flag of the open tab with exactly that id (nothing when absent or unchanged);
  // the tab list is saved. Takes mu.
  void setTabReadOnly(std::string_view tabID, bool readOnly);
  // "session is pending cleanup" for a session whose removal is to be finished, else its load.
  base::Result<std::shared_ptr<session::Session>> loadResumableSession(std::string_view path);
  // The replacement runtime of a switch (rebind_candidate.h); ownSharedHostRef: the candidate
  // takes its own reference on the tab's shared host. No lock of the App held.
  base::Result<std::shared_ptr<sessionRebindCandidate>> buildSessionRebindCandidate(
      const std::shared_ptr<WorkspaceTab>& tab, std::string_view path,
      const std::shared_ptr<session::Session>& loaded, bool ownSharedHostRef,
      const desktop::tabRuntimeSnapshot& snap, const tabSessionProfile& profile);
  // The target's lease (one this process left behind is reclaimed when nothing here uses the
  // session); a held lease gives sessionLeaseBusyError.
  base::Result<std::shared_ptr<session::SessionLease>> acquireCandidateSessionLease(
      const std::shared_ptr<WorkspaceTab>& tab, std::string_view path);
  // Tests: called on the switch's task between its steps ("saved", "leased"), locks held as then.
  std::function<void(std::string_view step)> rebindStepHook;
  // The resume family's common part: the path checked in the tab's controller folder, the tab
  // switched unless it shows the session already, then made writable or read-only.
  base::Result<std::shared_ptr<WorkspaceTab>> resumeSessionInTab(std::string_view tabID,
                                                                 std::string_view sessionPath,
                                                                 bool readOnly);
  void rebindStep(std::string_view step);

  // --- the MCP server view (mcp_view.cpp) ---
  // The active tab's servers as JSON rows ([] without an active tab or controller).
  base::Json MCPServers();
  // The rows behind MCPServers; also writes the tab's disabledMCP and mcpOrder back.
  std::vector<ServerView> mcpServersView();

  // --- runtime mutation gates and MCP fan-out (mcp_fanout.cpp) ---
  // Approves the launch of the configured server (persistently, when it needs approval) and
  // connects it on every controller that shares the active tab's MCP host.
  base::Error AuthorizeAndConnectMCPServer(std::string_view name);
  // Which tabs a turn-gate call covers: the tab and the controller copied with it under mu (null
  // while its build runs); called without mu.
  using turnGateFilter = std::function<bool(const WorkspaceTab& tab,
                                            const std::shared_ptr<control::SessionAPI>& ctrl)>;
  // Takes the turnStartMu of every open and detached tab that passes the filter (all without
  // one), in ascending byte order of tab id, then refuses with the busy error naming what when
  // any of them has active work (every lock taken is let go again). The caller holds
  // lockRuntimeMutation when it needs both, and releases in reverse order.
  [[nodiscard]] base::Result<std::function<void()>> lockRuntimeTurnGates(std::string_view what,
                                                                         turnGateFilter filter);
  // The turn gates of the tabs whose controller uses ctrl's MCP host (ctrl's own tab when it has
  // none); "no active session" without a controller.
  struct mcpHostGates {
    std::shared_ptr<mcp::Host> host;  // null: ctrl has no host
    std::function<void()> release;
  };
  [[nodiscard]] base::Result<mcpHostGates> lockMCPHostTurnGates(
      std::string_view what, const std::shared_ptr<control::SessionAPI>& ctrl);
  // Tests: called with each tab id right after its turnStartMu was taken.
  std::function<void(std::string_view tabID)> turnGateLockedHook;
  // One controller an MCP server change must reach; enabled: the server should be connected for
  // it (not switched off in its tab, or forced on by the caller).
  struct mcpControllerTarget {
    std::shared_ptr<control::SessionAPI> ctrl;
    bool enabled = false;
  };
  // The controllers of open and detached tabs that use host, one target each, active first; the
  // active controller alone (enabled) when none does. Without a host: the active controller
  // alone, enabled unless its tab switched the server off.
  std::vector<mcpControllerTarget> mcpControllersSharingHost(
      const std::shared_ptr<mcp::Host>& host, std::string_view name,
      const std::shared_ptr<control::SessionAPI>& active);
  // Every target suspends the server's tools, then the active controller disconnects it, then
  // the others; true when any disconnect removed something.
  static bool disconnectMCPServerControllers(std::string_view name,
                                             const std::shared_ptr<control::SessionAPI>& active,
                                             const std::vector<mcpControllerTarget>& targets);
  // Connects the entry through the enabled targets in order until one succeeds (that one starts
  // the server on the shared host), then through every other enabled target, those that failed
  // before included. The errors of that second walk joined; of the first when none succeeded.
  static base::Error reconnectMCPServerControllers(const std::vector<mcpControllerTarget>& targets,
                                                   const config::PluginEntry& entry);
  // Reconnection and authorisation of a configured server (under beginMCPHostChange(label,
  // what)): its launch approved first when asked and needed, then restarted for every controller
  // sharing the active one's host (that one forced on): disconnected everywhere, its failure
  // cleared, connected again; a failure is recorded and returned, a success switches the server
  // back on in the active tab.
  base::Error restartConfiguredMCPServer(std::string_view label, std::string_view what,
                                         std::string_view name, bool approveLaunch);
  // The user's approval of the entry's launch when its settings require it (at most 30 s).
  base::Error approveMCPLaunch(std::string_view workspaceRoot, const config::PluginEntry& entry);
  // After a removal: the targets' tabs forget the server (disabledMCP, and mcpOrder for a
  // non-empty name).
  void clearMCPServerTabState(std::string_view name,
                              const std::vector<mcpControllerTarget>& targets);
  // Every distinct controller of the open and detached tabs disconnects the server; true when any
  // removed something.
  bool disconnectMCPServerAllRuntimes(std::string_view name);
  // The launch settings of the configured server (the first entry named exactly name in the
  // root's effective configuration) or of the given entry, as the runtime builds them.
  base::Result<mcp::Spec> mcpLaunchSpec(std::string_view workspaceRoot, std::string_view name);
  base::Result<mcp::Spec> mcpLaunchSpecForEntry(std::string_view workspaceRoot,
                                                const config::PluginEntry& entry);
  base::Result<mcp::Spec> mcpLaunchSpecForEntryWithConfig(std::string_view workspaceRoot,
                                                          const config::Config& cfg,
                                                          const config::PluginEntry& entry);

  // --- checkpoints, rewinds, forks and summaries (checkpoints.cpp) ---
  // Bound operations; a blank tab id (and the forms without one) mean the active tab. While a
  // remote workbench is connected they are served by it (a fork is refused there). A tab that is
  // not ready is no error: no checkpoints, no tool result, nothing rewound or summarised, an
  // empty TabMeta for a fork. Read-only channel tabs refuse the changes.
  std::vector<CheckpointMeta> Checkpoints();
  std::vector<CheckpointMeta> CheckpointsForTab(std::string_view tabID);
  std::optional<control::ToolResultData> ToolResultForTab(std::string_view tabID,
                                                          std::string_view callID);
  // scope: "code", "conversation", anything else both.
  base::Error Rewind(int64_t index, std::string_view scope);
  base::Error RewindForTab(std::string_view tabID, int64_t index, std::string_view scope);
  // A new tab (and topic) on a copy of the conversation up to the turn; active when the source
  // tab was.
  base::Result<TabMeta> Fork(int64_t index);
  base::Result<TabMeta> ForkForTab(std::string_view tabID, int64_t index);
  base::Error SummarizeFrom(int64_t index);
  base::Error SummarizeFromForTab(std::string_view tabID, int64_t index);
  base::Error SummarizeUpTo(int64_t index);
  base::Error SummarizeUpToForTab(std::string_view tabID, int64_t index);
  // One Remote V1 request to the connected remote workbench, bounded by 30 seconds; refused with
  // "CAPABILITY_UNAVAILABLE: active target is local" without one.
  base::Result<base::Json> workbenchRequest(std::string_view method, const base::Json& params);

  // --- workspaces (workspaces.cpp) ---
  // The folder chooser ("Choose working folder", opening near the active tab's root), then
  // SwitchWorkspace of the choice; "" without a shell, on cancel, or with the chooser's error.
  base::Result<std::string> PickWorkspace();
  // Files a new topic under the folder (the user's home for "") and opens or activates its tab;
  // the tab's root.
  base::Result<std::string> SwitchWorkspace(std::string_view path);
  // The projects of the projects file, the active tab's (else the working folder's) marked.
  std::vector<WorkspaceMeta> ListWorkspaces();
  // Closes the workspace's tabs and detached runtimes and drops its project; refused while any
  // of them has work. Takes lockRuntimeMutation, sessionRemovalMu, then mu (released around the
  // saves and the closes). Nothing inside the folder is touched.
  base::Error RemoveWorkspace(std::string_view path);
  // Adds the old workspace list's folders that the projects file lacks (on every listing).
  void migrateLegacyWorkspacesIntoProjects();

  // --- the recovery copy sweep (recovery_gc.cpp) ---
  // One sweep of recoveryGCDirs at the clock's time; the number of copies moved to the trash.
  int sweepReclaimableRecoveryBranches();
  // Moves the reclaimable copies of the folders (covered, a day idle, held by no lease and shown
  // by no tab) into their folder's trash through DeleteSession; the number moved. A folder that
  // cannot be read and a copy that cannot be moved are logged and left.
  int reclaimRecoveryBranchesIn(const std::vector<std::string>& dirs, base::Time now);
  // Some open tab shows the session (by sessionRuntimeKey; detached runtimes not counted). Takes
  // mu shared.
  bool sessionOpenInAnyTab(std::string_view path);

  // --- MCP server installation and editing (mcp_manage.cpp) ---
  // Declares a new server in the user configuration after it connected in the active tab and in
  // every tab sharing its host that has it on. Refusals of the input (blank or taken name, a
  // failed connection) are results; failures of the desktop are errors.
  base::Result<mcp::MCPInstallResult> InstallMCPServer(const MCPServerInput& in);
  // InstallMCPServer: the tool count when ready, else an error with the result's message.
  base::Result<int64_t> AddMCPServer(const MCPServerInput& in);
  // Rewrites the declaration of name in its own file and reconnects it wherever it is on; a new
  // declaration that fails to connect is not written and the old one is connected again.
  base::Error UpdateMCPServer(std::string_view name, const MCPServerInput& in);

  // --- MCP server removal, reconnection and switches (mcp_switches.cpp) ---
  // Each works on the active tab and answers none or the error. Removal, reconnection and
  // clearing the authentication reach every controller sharing the active tab's MCP host (under
  // its turn gates); the switch and the tier change the active controller alone (busy check).
  // Removes the effective declaration from its source file and its activation override; a
  // declaration of the same name that it hid is registered in the sharers again.
  base::Error RemoveMCPServer(std::string_view name);
  // Stops the server everywhere and starts it again, forced on in the active tab.
  base::Error ReconnectMCPServer(std::string_view name);
  // Clears the stored credentials of the declaration and leaves the server disconnected.
  base::Error ClearMCPServerAuthentication(std::string_view name);
  // Stores the activation override; on: registers the server in the active tab (the override
  // restored when that fails); off: keeps its view in the tab's disabledMCP and suspends its
  // tools (shared host) or disconnects it (own host).
  base::Error SetMCPServerEnabled(std::string_view name, bool enabled);
  // Saves the tier ("eager" or "background"; auto-start switched on when it was false) and
  // connects the server in the active tab when it is not connected; a connection failure is
  // only recorded on the host. Without an active tab: saved for an empty workspace root.
  base::Error SetMCPServerTier(std::string_view name, std::string_view tier);
  // After a removal: each sharer whose workspace still declares the name (switched on) gets that
  // declaration registered on demand; failures are logged.
  static void restoreMCPServerFallbacks(std::string_view name,
                                        const std::vector<mcpControllerTarget>& targets);
  // The tab's controller registers the first entry named exactly name of its workspace's
  // effective configuration on demand; the number of its tools.
  base::Result<int> registerConfiguredMCPServerForTab(const std::shared_ptr<WorkspaceTab>& tab,
                                                      std::string_view name);

  // --- the MCP marketplace (mcp_marketplace.cpp) ---
  // Searches the public MCP registry for query (blank: no filter; 50 servers at most). When the
  // registry cannot be queried, the cached answer of at most 30 days for the same query, marked
  // cached with the failure as its warning; else the failure.
  base::Result<MCPMarketplaceView> MCPMarketplace(const std::string& query);
  // The registry server of that name (letter case aside), checked to install without manual
  // setup. Always asks the registry, never the cache.
  base::Result<MCPMarketplaceEntryView> MCPMarketplaceResolve(const std::string& name);
  // The registry's base address; blank: KESTOVAN_MCP_REGISTRY_URL, else the public registry. Set
  // before the App serves calls.
  std::string mcpRegistryBaseURL;

  // --- the skills view and skill roots (skills_view.cpp) ---
  // The active session's skills and the skill roots of its workspace; both empty without an
  // active tab or controller. Never fails. Takes mu shared only to find the controller.
  SkillsSettingsView SkillsSettings();
  // The built-in tools a subagent profile may be given, sorted by name.
  std::vector<ToolView> AvailableSubagentTools();
  // The roots view of the active workspace, from the cache while its entry is younger than
  // kSkillRootsCacheTTL (on clock) and has the same key; the caller owns the copy.
  std::vector<SkillRootView> cachedSkillRootsView();
  void invalidateSkillRootsCache();
  // Guards skillRootsCache; never held while configurations load or roots are walked.
  std::mutex skillRootsMu;
  desktop::skillRootsCache skillRootsCache;  // skillRootsMu

  // --- skill folder operations (skill_folders.cpp) ---
  // The folder choosers: "" when cancelled and before start-up; the dialog's error otherwise.
  // The skills chooser answers the skill root of the pick, the plugin chooser the cleaned pick.
  base::Result<std::string> PickSkillFolder();
  base::Result<std::string> PickPluginFolder();
  // Edits of the user configuration's [skills], each followed by a rebuild of the active tab
  // (a held session lease makes it a warning and a deferred rebuild); success empties the
  // skill-roots cache.
  base::Error AddSkillPath(std::string_view path);
  base::Error RemoveSkillPath(std::string_view path);
  base::Error SetSkillEnabled(std::string_view name, bool enabled);
  // Empties the skill-roots cache and rebuilds the active tab.
  base::Error RefreshSkills();
  // Reloads the active session's custom commands; refused while a turn runs.
  base::Error ReloadCommands();

  // --- the project tree (project_tree.cpp) ---
  // Never fails: what cannot be read counts as empty.
  std::vector<ProjectNode> ListProjectTree();
  std::mutex projectTreeMu;
  // How long a tree build waits for the listings of uncached session folders (on clock); a
  // listing still running then is left out of this tree and fills the cache for the next one.
  base::Duration projectTreeListingWindow = std::chrono::seconds(5);
  // Tests: runs on each listing task before the folder is listed (it may block or throw). Set
  // before the first tree build; each task keeps its own copy.
  std::function<void(const std::string& dir)> projectTreeListingHook;

  // --- projects and topics (projects.cpp) ---
  // The stored title (trimmed) of the topic under its scope's root; "Global" for the global
  // scope; else the new-topic title.
  std::string topicTitleForTab(std::string_view scope, std::string_view root,
                               std::string_view topicID);
  std::string loadTopicTitleSource(std::string_view root, std::string_view topicID);
  int64_t loadTopicCreatedAt(std::string_view root, std::string_view topicID);
  std::string globalProjectTitle() const;
  std::string globalProjectColor() const;
  std::string projectColor(std::string_view root) const;
  // The newest session of the topic in the known session folders matching scope and root (with
  // requireContent: only sessions with conversation); ties to the smaller path. {path, folder}.
  std::pair<std::string, std::string> findTopicSessionForTargetByContent(std::string_view scope,
                                                                         std::string_view root,
                                                                         std::string_view topicID,
                                                                         bool requireContent);
  std::pair<std::string, std::string> findTopicSessionForTarget(std::string_view scope,
                                                                std::string_view root,
                                                                std::string_view topicID);
  // "project-tree:changed" after dropping the session-list caches (all, or of those folders;
  // all when none yields a key); emitProjectTreeChangedEvent drops none.
  void emitProjectTreeChanged();
  void emitProjectTreeChangedForSessionDirs(const std::vector<std::string>& dirs);

  // --- session binding (session_binding.cpp) ---
  std::optional<sessionBinding> resolveSessionBinding(std::string_view sessionPath);
  std::optional<sessionBinding> sessionBindingInDir(std::string_view dir,
                                                    std::string_view sessionPath);
  // Re-targets the tab's scope, root, topic and session path; a changed workspace gives the tab a
  // warning notice.
  void applySessionBindingToTab(const std::shared_ptr<WorkspaceTab>& tab, const sessionBinding& b);
  std::pair<std::string, bool> reconcileTabWithSessionPath(const std::shared_ptr<WorkspaceTab>& tab,
                                                           std::string_view sessionPath);

  // --- pinned session profiles and session folders (tab_profile.cpp) ---
  base::Error saveTabSessionMeta(const std::shared_ptr<WorkspaceTab>& tab,
                                 std::string_view sessionPath);
  base::Error saveTabSessionMetaForCurrentSession(const std::shared_ptr<WorkspaceTab>& tab);
  std::optional<tabSessionMetaSnapshot> tabSessionMetaSnapshotForCurrentSession(
      const std::shared_ptr<WorkspaceTab>& tab);
  // Writes the snapshot's fields into the branch metadata of metaPath under its metadata lock
  // (defaults stored empty; a project's session folder decides scope and root); nothing for a
  // blank path.
  base::Error saveTabSessionMetaSnapshot(const tabSessionMetaSnapshot& s);
  void rememberTabSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path);
  // The folders to search for sessions, each once (absolute): the user session folder, the
  // global workspace's, every listed project's that exists, then those of the open and detached
  // tabs.
  std::vector<std::string> knownSessionDirs();
  // The known session folder holding the path and the checked path, or "session path outside
  // known session dirs: <path>".
  struct sessionDirAndPath {
    std::string dir;
    std::string path;
  };
  base::Result<sessionDirAndPath> sessionDirForPath(std::string_view sessionPath);

  // --- session directories and paths (session_dirs.cpp) ---
  // The folder the tab's running controller writes to when it holds the tab's session, else
  // tabSessionDir.
  std::string tabRuntimeSessionDir(const std::shared_ptr<WorkspaceTab>& tab) const;
  // The active tab's session folder: its pinned session's folder, else the runtime's or its own.
  std::string activeSessionDir();
  // The first known session folder whose trash accepts the path, or "trashed session path outside
  // known session dirs: <path>".
  base::Result<std::string> trashedSessionDir(std::string_view sessionPath);
  // The canonical session paths in dir of every open and detached tab (mu taken shared to copy).
  std::set<std::string> openSessionPaths(std::string_view dir);
  // The active tab's canonical session path when it lies in dir, else "".
  std::string activeSessionPath(std::string_view dir);
  // Whether the tab's current session, checked in dir, is exactly the canonical path (false for
  // no tab). Takes mu shared to copy the tab's fields, so the caller must not hold mu.
  bool tabMatchesSession(const std::shared_ptr<WorkspaceTab>& tab, std::string_view dir,
                         std::string_view canonicalPath) const;
  // The same on fields copied under the caller's hold of mu (released before this call): for
  // callers that go through several tabs in one hold.
  static bool tabMatchesSession(const tabSessionPathInputs& tab, std::string_view dir,
                                std::string_view canonicalPath);

  // --- detached runtimes (detached_runtime.cpp) ---
  // Keeps a closing tab's runtime (already out of tabs) running in detachedSessions.
  bool detachSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab);
  // Moves a live tab's runtime into a clone under detachedSessions (mu held exclusively).
  bool detachRuntimeForReplacementLocked(const std::shared_ptr<WorkspaceTab>& tab);
  // Moves source's runtime into target (mu held exclusively); app may be null.
  static void applyRuntimeTab(const std::shared_ptr<WorkspaceTab>& target,
                              const std::shared_ptr<WorkspaceTab>& source,
                              std::string_view sessionPath, const ShellContext& ctx, App* app);
  static std::shared_ptr<WorkspaceTab> cloneDetachedRuntimeTab(
      const std::shared_ptr<WorkspaceTab>& source, std::string_view sessionKey,
      std::string_view sessionPath);

  // --- tab activation, ordering and closing (tab_close.cpp) ---
  base::Error SetActiveTab(std::string_view tabID);
  base::Error ReorderTabs(const std::vector<std::string>& tabIDs);
  base::Error CloseTab(std::string_view tabID);
  base::Error closeTab(std::string_view tabID, bool allowDetach);
  base::Result<TabMeta> keepOnlyVisibleTab(std::string_view tabID);
  base::Error applySingleSurfaceTabPolicy();
  void removeVisibleTabRuntimeAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab);
  void closeTabRuntimeAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab);
  std::optional<std::string> transientBlankSessionArtifactPath(
      const std::shared_ptr<WorkspaceTab>& tab);
  void discardTransientBlankSessionArtifacts(std::string_view sessionPath);
  // Takes runtimeRebuildMu, then runtimeAdmissionMu exclusively; the releaser lets both go (the
  // admission lock first).
  [[nodiscard]] std::function<void()> lockRuntimeMutation(std::string_view label);
  // Waits for the tab's autosave in flight and lets none start again (before its controller
  // closes).
  void quiesceTabAutosave(const std::shared_ptr<WorkspaceTab>& tab);

  // --- tab and controller lookup, workspace admission (tab_workspace.cpp) ---
  struct tabAndCtrl {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
  };
  // The tab with that id (blank: the active tab) and its controller; a tab whose start-up found
  // its session lease held is retried first (and is no tab at all when it went meanwhile).
  tabAndCtrl tabAndCtrlByID(std::string_view id);
  tabAndCtrl activeTabAndCtrl() const;
  struct mcpRuntime {
    std::shared_ptr<WorkspaceTab> tab;
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string workspaceRoot;
  };
  mcpRuntime activeMCPRuntime() const;
  // An MCP change of the active tab's host under way: the runtime-mutation locks (label), the
  // active runtime, and the turn gates of the tabs sharing its host (refusals naming what),
  // released in reverse order when it goes.
  struct mcpHostChange {
    base::Releaser runtimeLocks;
    mcpRuntime rt;
    base::Releaser turnGates;
    std::shared_ptr<mcp::Host> host;  // null: the controller has no host
  };
  // "no active session" without an active tab or controller; the busy refusal of the gates.
  base::Result<mcpHostChange> beginMCPHostChange(std::string_view label, std::string_view what);
  // The tab's controller; null for a null tab or one no longer registered under its id.
  std::shared_ptr<control::SessionAPI> controllerForTab(
      const std::shared_ptr<WorkspaceTab>& tab) const;
  // The tab is the one tabs maps its id to (mu held).
  bool tabRegisteredLocked(const std::shared_ptr<WorkspaceTab>& tab) const;
  // The controller's session path (trimmed), else the tab's stored one.
  std::string currentSessionPathFor(const std::shared_ptr<WorkspaceTab>& tab) const;
  // The path after reconciling the tab with its pinned session, else the controller's.
  std::string reconciledSessionPathForTab(const std::shared_ptr<WorkspaceTab>& tab);
  // The tab's session directory: of its root, else its controller's, else of the working folder.
  std::string tabSessionDir(const std::shared_ptr<WorkspaceTab>& tab) const;
  bool tabIsReadOnly(const std::shared_ptr<WorkspaceTab>& tab) const;
  // snapshotTab before an action; a failure is logged, shown on the tab and wrapped in
  // "save current session before <action>: ..." ("save current session: ..." for no action).
  base::Error snapshotTabForAction(const std::shared_ptr<WorkspaceTab>& tab,
                                   std::string_view action);
  // The log line and the tab's warning notice of a failed save; "autosave" notices at most one
  // per 5 minutes.
  void reportTabSnapshotError(const std::shared_ptr<WorkspaceTab>& tab, std::string_view action,
                              const base::Error& err);
  // Why the tab cannot take work: "workspace failed to start: ..." or "workspace is still
  // starting". The Locked form expects mu held (at least shared).
  base::Error workspaceNotReadyErr(const std::shared_ptr<WorkspaceTab>& tab) const;
  base::Error workspaceNotReadyErrLocked(const std::shared_ptr<WorkspaceTab>& tab) const;
  // None only when the tab's runtime is ready with exactly this controller.
  base::Error workspaceRuntimeAdmissionErr(const std::shared_ptr<WorkspaceTab>& tab,
                                           const std::shared_ptr<control::SessionAPI>& ctrl) const;
  // Rebuilds an idle controller that no longer runs in the tab's workspace root, session
  // directory or pinned session. The AdmissionHeld form is for a caller that already holds
  // runtimeAdmissionMu; the other takes it shared.
  base::Error ensureTabControllerWorkspace(const std::shared_ptr<WorkspaceTab>& tab);
  base::Error ensureTabControllerWorkspaceAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab);

  // --- controller build (tab_build.cpp and its neighbours) ---
  // Builds synchronously with the App's context and generation 0 (only removal or replacement of
  // the tab supersedes it); returns when the build has ended.
  void buildTabController(const std::shared_ptr<WorkspaceTab>& tab);
  void buildTabControllerWithLoadedSession(const std::shared_ptr<WorkspaceTab>& tab,
                                           const loadedTabSession& loaded);
  // Holds runtimeAdmissionMu shared for the whole build proper.
  void buildTabControllerWithContext(const std::shared_ptr<WorkspaceTab>& tab,
                                     const loadedTabSession& loaded, const base::Context& ctx,
                                     uint64_t generation, base::CancelFunc cancel);
  // The build proper, for a caller that already holds runtimeAdmissionMu (shared or exclusive):
  // generation 0 turns the generation test off; cancel (may be empty) ends the build's context
  // when the build does not bind.
  void buildTabControllerWithContextAdmissionHeld(const std::shared_ptr<WorkspaceTab>& tab,
                                                  const loadedTabSession& loaded,
                                                  const base::Context& ctx, uint64_t generation,
                                                  base::CancelFunc cancel);
  // An immediate retry of a tab whose start-up found its session lease held; true when the tab
  // now has a controller.
  bool tryRecoverStartupLeaseHeldTab(const std::shared_ptr<WorkspaceTab>& tab);
  // "/effort" on a tab: shows the effort and its options, the usage line, or sets it; every
  // outcome is a notice on the tab.
  void runEffortCommandForTab(std::string_view tabID, std::string_view text);
  // A failure before any host or controller existed: recorded on the tab and its runtime entry
  // (nothing when the build is superseded), the whole lease released, a held lease scheduled for
  // a deferred start-up, then "agent:ready" for the tab.
  void recordTabStartupFailure(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                               const ShellContext& appCtx, const base::Error& err);
  // What a superseded build took, given back: the controller closed, one reference of the host
  // (key not empty) and the tab's lease of that key (key not empty) released.
  void abandonSupersededBuild(const std::shared_ptr<WorkspaceTab>& tab,
                              const std::shared_ptr<control::SessionAPI>& ctrl,
                              std::string_view hostKey, std::string_view leaseKey);
  // The end of a build: clears the tab's buildCancel while the generation still holds, then
  // ends the build's context unless keep is set (a bound controller lives on in it).
  void clearTabBuildCancel(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                           const base::CancelFunc& cancel, bool keep);
  // The sink handed to runtime assembly: inner, or a notification sink around it when the
  // settings enable notifications and a sender exists.
  std::shared_ptr<event::Sink> desktopControllerSink(std::shared_ptr<event::Sink> inner,
                                                     const config::NotificationsConfig& settings);
  // The platform sender, made once per App.
  std::shared_ptr<notify::Sender> desktopNotificationSender();
  // "CNY" for a Chinese desktop locale, else "USD".
  std::string desktopAutoPricingCurrency() const;
  // The shell's context, or a background context before start-up.
  base::Context bootContext() const;
  // Re-binds the tab to the workspace its pinned session (or its controller's) records: the bound
  // path and whether the tab was re-bound.
  std::pair<std::string, bool> reconcileTabWithPinnedSessionMeta(
      const std::shared_ptr<WorkspaceTab>& tab);
  // Binds the tab to the session path (its canonical form): the tab follows the workspace the
  // session records, the tab's settings are pinned into the session's metadata (best effort)
  // and the path is remembered.
  void persistTabSessionPath(const std::shared_ptr<WorkspaceTab>& tab, std::string_view path);
  // The controller's two recovery callbacks, for the tab (may be null).
  std::function<session::BranchMeta(const control::SessionRecoveryRequest&)> tabSessionRecoveryMeta(
      const std::shared_ptr<WorkspaceTab>& tab);
  std::function<base::Error(const control::SessionRecoveryInfo&)> handleTabSessionRecovered(
      const std::shared_ptr<WorkspaceTab>& tab);
  // Makes the controller of a build (tests put in their own); unset: runtime assembly.
  controllerBuildFunc controllerBuilder;
  // Every controller of a tab is assembled here: opts.Sink (the tab's sink) wrapped for the
  // desktop's notifications, the untrusted-workspace notice asked for, then controllerBuilder
  // or runtime assembly.
  base::Result<std::shared_ptr<control::SessionAPI>> assembleTabController(
      const base::Context& ctx, boot::Options opts,
      const config::NotificationsConfig& notifications);

  // --- rebuild guards (rebuild_errors.cpp) ---
  // Registers the session path for the tab's runtime and holds its lease (reserve, lease, then
  // commit or roll back); a lease this process still holds is re-taken when nothing else here
  // uses the session. Lease conflicts give sessionLeaseBusyError for the setting. No mu held.
  base::Error ensureTabSessionLeaseForRebuild(const std::shared_ptr<WorkspaceTab>& tab,
                                              std::string_view sessionPath,
                                              std::string_view setting);
  bool canReclaimCurrentProcessSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                            std::string_view sessionPath,
                                            const base::Error& leaseErr) const;
  // Every tab of tabs and of detachedSessions, each once (mu held).
  std::vector<std::shared_ptr<WorkspaceTab>> runtimeTabsLocked() const;

  // --- deferred rebuilds (deferred_rebuild.cpp) ---
  void scheduleDeferredRebuild(std::string_view tabID, std::string_view reason);
  void scheduleDeferredStartupBuild(std::string_view tabID);
  void clearDeferredRebuild(std::string_view tabID);
  void stopDeferredRebuildRetry();
  // One pass on a task of its own, once the App has started.
  void kickDeferredRebuildRetry();
  // The pending entries (tab id -> reason).
  std::map<std::string, std::string> deferredRebuildsSnapshot() const;
  // The retry loop's task is alive.
  bool deferredRebuildLoopRunning() const;

  // --- notices and settings rebuilds (settings_rebuild.cpp) ---
  // A notice (info / warn) on the tab's sink; nothing without the tab or its sink.
  void noticeForTab(std::string_view tabID, std::string_view text);
  void warnForTab(std::string_view tabID, std::string_view text);
  // Refuses active work of the active tab, saves the edit of the user configuration, then
  // rebuilds the active tab for the setting; a held lease gives the warning text (and a
  // deferred rebuild) instead of an error.
  std::pair<std::string, base::Error> applyConfigChangeWithWarning(
      std::string_view setting, const std::function<base::Error(config::Config&)>& edit);
  base::Error applyConfigChange(std::string_view setting,
                                const std::function<base::Error(config::Config&)>& edit);
  // Rebuilds the tab's controller for the setting (runtimeRebuildMu held by the caller); nothing
  // before start-up. The caller passes the tab it checked: the active tab may change meanwhile.
  base::Error rebuildSettingLocked(std::string_view setting,
                                   const std::shared_ptr<WorkspaceTab>& tab);
  // A rebuild of tab refused because the session's lease is held elsewhere becomes a warning:
  // the text "<setting> saved, but the current session could not refresh yet: <reason>" (setting
  // "settings" when blank), shown on that tab, and a deferred rebuild of it; result the text and
  // true. Any other error (and none), or no tab: "" and false.
  std::pair<std::string, bool> deferredRebuildWarning(std::string_view setting,
                                                      const std::shared_ptr<WorkspaceTab>& tab,
                                                      const base::Error& rebuildErr);

  // --- settings changes (settings_app.cpp) ---
  // The user configuration for editing, for the active workspace root / a root: the user file
  // over the defaults (credentials loaded) with the older user-level bot section while it
  // declares none; without one, the settings of an older user-level file; legacy provider access
  // filled. All in memory: nothing is written until the change is saved.
  // "cannot resolve user config directory" without a home.
  base::Result<userConfigEdit> loadDesktopUserConfigForEdit();
  base::Result<userConfigEdit> loadDesktopUserConfigForEditForRoot(std::string_view root);
  // loadDesktopUserConfigForView with the credentials loaded.
  base::Result<config::Config> loadDesktopUserConfigForViewWithCredentials();
  // Save only: under the user configuration's edit lock, load for editing, edit, save.
  base::Error applyConfigOnly(const std::function<base::Error(config::Config&)>& edit);
  // The active-work refusal of the active tab (none for a tab without controller); "no active
  // tab" after start-up without one, none before start-up.
  base::Error ensureActiveTabRebuildAllowed(std::string_view setting);
  // The same for every open tab; the first refusal met.
  base::Error ensureLiveControllersRuntimeMutationAllowed(std::string_view setting);
  // Takes runtimeRebuildMu and rebuilds tab (null: the active tab now) for the setting, then
  // starts the remote provider broker's refresh; nothing before start-up.
  base::Error rebuildSetting(std::string_view setting,
                             const std::shared_ptr<WorkspaceTab>& tab = nullptr);
  // The rebuild of one tab; the caller holds runtimeRebuildMu and the tab's turnStartMu (and
  // runtimeAdmissionMu exclusively when admissionHeld). Nothing before start-up; "currency"
  // reprices the tab's usage afterwards.
  base::Error rebuildSettingTurnLocked(std::string_view setting,
                                       const std::shared_ptr<WorkspaceTab>& tab,
                                       bool admissionHeld);
  // A failed rebuild build of a tab without a controller: its start-up error, Ready false, the
  // phase "lease_blocked" (and a "__startup__" deferred rebuild) or "failed", "agent:ready".
  void recordRebuildStartupFailure(const std::shared_ptr<WorkspaceTab>& tab,
                                   const base::Error& err);
  // Bound: rebuilds the active tab from the files on disk (a held lease: deferred, success).
  base::Error ReloadSettings();
  // SetCredential of the trimmed name and value: ("", error).
  std::pair<std::string, base::Error> saveProviderCredential(std::string_view name,
                                                             std::string_view value);
  // Refreshes the provider set offered to the active remote workbench (nothing without one).
  void refreshWorkbenchProviderBrokerAsync();
  void bindSettingsOperations(Bridge& bridge);

  // --- workspace file views (workspace_files.cpp) ---
  // Bound; never fail as calls (empty lists, the error in FilePreview::Err). A blank tab id means
  // the active tab.
  std::vector<DirEntry> ListDir(std::string_view path);
  std::vector<DirEntry> ListDirForTab(std::string_view tabID, std::string_view path);
  std::vector<DirEntry> SearchFileRefs(std::string_view query);
  std::vector<DirEntry> SearchFileRefsForTab(std::string_view tabID, std::string_view query);
  FilePreview ReadFile(std::string_view path);
  FilePreview ReadFileForTab(std::string_view tabID, std::string_view path);
  base::Error OpenWorkspacePath(std::string_view path);
  base::Error OpenWorkspacePathForTab(std::string_view tabID, std::string_view path);
  base::Error RevealWorkspacePath(std::string_view path);
  base::Error RevealWorkspacePathForTab(std::string_view tabID, std::string_view path);
  // The folder a tab works in: its root and controller; no tab and a blank id: "." (found); an id
  // naming no tab: not found.
  struct workspaceTarget {
    std::string root;
    std::shared_ptr<control::SessionAPI> ctrl;
    bool found = false;
  };
  workspaceTarget workspaceTargetForTab(std::string_view tabID) const;
  // workspaceBaseFromRoot of the active tab's reconciled root.
  base::Result<std::string> activeWorkspaceBase();
  // The local file behind a path of the tab: an external folder reference's folder, else the
  // path inside the tab's workspace.
  base::Result<std::string> workspaceOrExternalPathForTab(std::string_view tabID,
                                                          std::string_view path);
  void bindFileViewOperations(Bridge& bridge);

  // --- provider entries (provider_entries.cpp) ---
  base::Error SaveProvider(const ProviderView& view);
  base::Result<std::string> SaveProviderWithKey(const ProviderView& view, std::string_view key);
  base::Result<std::string> AddOfficialProviderAccess(std::string_view officialID,
                                                      std::string_view key);
  base::Result<std::string> AddProviderPresetAccess(std::string_view presetID,
                                                    std::string_view key);
  base::Error ResetProviderPresetAccess(std::string_view presetID);
  base::Result<std::vector<std::string>> SaveProviderModelCatalogs(
      const std::vector<ProviderModelCatalogUpdate>& updates);
  base::Result<std::vector<std::string>> FetchProviderModels(const ProviderView& view);
  std::map<std::string, std::vector<std::string>> FetchAllProviderModels(
      const std::vector<ProviderView>& views);
  // Builds the entry from the view and stores it (UpsertProvider), its name added to the access
  // list.
  base::Error saveProviderConfig(config::Config& cfg, const ProviderView& view);
  void bindProviderEntryOperations(Bridge& bridge);

  // --- provider keys and onboarding (provider_keys.cpp) ---
  base::Result<std::string> SetProviderKey(std::string_view keyEnv, std::string_view key);
  base::Result<std::string> SaveProviderKey(std::string_view keyEnv, std::string_view key);
  base::Error ClearProviderKey(std::string_view keyEnv);
  base::Result<std::string> ConnectKey(std::string_view key);
  bool NeedsOnboarding();
  // Puts the providers that use the key variable on the access list (the official provider added
  // for the default vendor's variable when none does); saves only when a name was added.
  base::Error ensureProviderAccessForKey(std::string_view keyEnv);
  void bindProviderKeyOperations(Bridge& bridge);
  // The client of ConnectKey's balance query (none: connectKeyDefaultHTTPClient()) and the
  // deadline of that query; tests replace both before start-up.
  std::optional<netclient::HTTPClient> connectKeyHTTPClient;
  // Release builds: none (the balance client's own default). Test builds
  // (KESTOVAN_TEST_ENDPOINTS): a direct client that trusts the authorities of the PEM file named
  // by KESTOVAN_TEST_VENDOR_CA_FILE and connects as KESTOVAN_TEST_VENDOR_CONNECT_TO maps
  // ("HOST:PORT:ADDR:PORT", comma-separated); unmapped hosts reach a closed loopback port.
  static std::optional<netclient::HTTPClient> connectKeyDefaultHTTPClient();
  base::Duration connectKeyTimeout = std::chrono::seconds(8);

  // --- native confirmation (file_manager.cpp) ---
  // A native question (or warning) dialog; true when the confirm button was pressed; false
  // without a shell context.
  base::Result<bool> ConfirmAction(const NativeConfirmRequest& request);
  void bindNativeOperations(Bridge& bridge);

  // --- settings view (settings_view.cpp) ---
  // Bound; never fails: a configuration that cannot be loaded gives the fallback view, which
  // carries the load error in LoadError.
  SettingsView Settings();
  // Bound; never fails: the effective configuration of the active workspace root read-only, else
  // the user configuration for display, else the built-in defaults with a load warning.
  DesktopStartupSettingsView DesktopStartupSettings();
  // Bound: DesktopStartupSettings after a hand edit of the file; the error is always none.
  std::pair<DesktopStartupSettingsView, base::Error> ReloadUserConfig();
  // Bound: shows the user configuration file (its folder while it does not exist) in the file
  // manager; "user config path is unavailable" without a home.
  base::Error OpenUserConfigPath();
  void bindSettingsViewOperations(Bridge& bridge);

  // --- memory views (memory_views.cpp) ---
  // Bound operations of the memory page; the ForTab forms act on the tab with that id (blank: the
  // active tab), the plain ones on the active tab. Without a controller nothing happens and
  // nothing fails: the empty view, no revisions, an empty path, an empty fact. While the active
  // workbench target is remote the view is empty, there are no revisions and every change fails
  // with remoteMemoryUnavailableErr. The controller's errors come back unchanged.
  MemoryView Memory();
  MemoryView MemoryForTab(std::string_view tabID);
  // The file the note went to; scope "user" or "local" exactly, anything else the project's.
  base::Result<std::string> Remember(std::string_view scope, std::string_view text);
  base::Result<std::string> RememberForTab(std::string_view tabID, std::string_view scope,
                                           std::string_view text);
  base::Error Forget(std::string_view reference);
  base::Error ForgetForTab(std::string_view tabID, std::string_view reference);
  base::Result<MemoryFact> RestoreArchivedMemory(std::string_view archivePath);
  base::Result<MemoryFact> RestoreArchivedMemoryForTab(std::string_view tabID,
                                                       std::string_view archivePath);
  // Newest revision first.
  std::vector<MemoryFact> MemoryRevisions(std::string_view reference);
  std::vector<MemoryFact> MemoryRevisionsForTab(std::string_view tabID,
                                                std::string_view reference);
  base::Result<MemoryFact> RestoreMemoryRevision(std::string_view reference, int64_t revision);
  base::Result<MemoryFact> RestoreMemoryRevisionForTab(std::string_view tabID,
                                                       std::string_view reference,
                                                       int64_t revision);
  // The path written.
  base::Result<std::string> SaveDoc(std::string_view path, std::string_view content);
  base::Result<std::string> SaveDocForTab(std::string_view tabID, std::string_view path,
                                          std::string_view content);
  void bindMemoryViewOperations(Bridge& bridge);

  // --- memory and skill suggestions (memory_suggestions.cpp) ---
  void bindMemorySuggestionOperations(Bridge& bridge);
  // The suggestions of the tab (blank id: the active tab), computed afresh from its session
  // folder: the empty view (available false) on a remote target, without tab, controller or
  // memory set. Takes mu shared for the lookups only.
  MemorySuggestionsView MemorySuggestions();
  MemorySuggestionsView MemorySuggestionsForTab(std::string_view tabID);
  // Saves the (possibly edited) suggestion as a fact through the tab's controller: the saved
  // file's path; "" without a controller. Errors: the remote refusal, "memory suggestion requires
  // description and body", the store's.
  base::Result<std::string> AcceptMemorySuggestion(const MemorySuggestion& s);
  base::Result<std::string> AcceptMemorySuggestionForTab(std::string_view tabID,
                                                         const MemorySuggestion& s);
  // Writes the suggestion as a new skill file of the tab's workspace (the global skill folder
  // for scope "global" or without a workspace): its path. Errors: the remote refusal, "skill
  // suggestion requires name, description, and body", the skill store's.
  base::Result<std::string> AcceptSkillSuggestion(const SkillSuggestion& s);
  base::Result<std::string> AcceptSkillSuggestionForTab(std::string_view tabID,
                                                        const SkillSuggestion& s);

  // --- workspace changes (workspace_changes.cpp) ---
  // Bound. The changed files of the tab's workspace (blank id: the active tab), merged from git
  // and the session's checkpoints; never fails: failures show as gitAvailable false with gitErr.
  // With a remote workbench target both are requests to the host and the tab id is not used.
  WorkspaceChangesView WorkspaceChanges(std::string_view tabID);
  // The diff of one file: git's, else the session's, else the empty detail.
  base::Result<WorkspaceChangeDetailView> WorkspaceChangeDetail(std::string_view tabID,
                                                                std::string_view path);
  // workspaceBaseFromRoot of the tab's root; "tab %q not found" for an unknown id.
  base::Result<std::string> workspaceBaseForTab(std::string_view tabID) const;
  void bindWorkspaceChangeOperations(Bridge& bridge);

  // ---- theme views and activation ----
  // (theme_app.cpp) Every theme operation holds themeMu from start to end; the Locked helpers
  // expect it held. Lock order: themeMu, then pendingThemeImportMu, then the configuration edit
  // lock (taken only inside the appearance write). After any change of the appearance in effect
  // the page receives kThemeChangedEvent ("theme:changed", no payload).
  // Bound. The six base styles, the official packs in display order, then the user packs (a pack
  // whose manifest does not load is left out); a failure to list the store fails the call.
  base::Result<std::vector<ThemePackView>> ListThemePacks();
  // Bound; never fail: a stored id that no longer resolves is cleared.
  ThemeActiveView GetActiveThemePack();
  ThemeExperienceView GetThemeExperience();
  // Bound. A blank id clears the active pack; a base style is refused (ActivateBaseStyle).
  base::Error ActivateThemePack(std::string_view id);
  // Bound. Writes the base style into the configuration (mode kept), then clears the active pack.
  base::Error ActivateBaseStyle(std::string_view name);
  base::Error RestoreGraphiteAppearance();
  base::Error DisableThemePack();
  base::Error ResetThemePack();
  // The view of one pack: a base style, an official pack or a user pack of the store.
  base::Result<ThemePackView> loadThemeViewLocked(std::string_view id, bool active);
  // Moves a base style stored as the active pack (older state files) into the configuration and
  // clears a stale id; rewrites the state file when it changed or was of an older schema.
  ThemeDesktopState migrateThemeDesktopStateLocked();
  // The mode and base style of the user configuration; never fails (defaults stand in).
  themeAppearance desktopAppearanceLocked();
  // Writes the base style into the configuration's desktop table with the mode read now.
  base::Error writeDesktopAppearanceLocked(std::string_view style);
  // kThemeChangedEvent on the App's queue, or themeChangedHook instead when set.
  void emitThemeChangedEvent();
  std::function<void()> themeChangedHook;  // set before start-up; replaces the event
  std::mutex themeMu;
  // The pending theme import slot's lock (theme package import); taken only inside themeMu.
  std::mutex pendingThemeImportMu;
  void bindThemeOperations(Bridge& bridge);

  // --- tab runtime ---
  // A copy of the tab's runtime fields, taken under mu (shared); the zero copy for a null tab.
  desktop::tabRuntimeSnapshot tabRuntimeSnapshot(const std::shared_ptr<WorkspaceTab>& tab) const;

  // The shell context; null before startup.
  ShellContext shellContext() const;

  // --- removal and superseded builds (tab_marks.cpp) ---
  // Marks the tab closed: no late build, claim or attach touches it; its build in flight is
  // cancelled. The Locked form expects mu held exclusively.
  void markTabRemoved(const std::shared_ptr<WorkspaceTab>& tab);
  void markTabRemovedLocked(const std::shared_ptr<WorkspaceTab>& tab);
  // Starts a new build generation and cancels the build in flight (mu held exclusively).
  void supersedeTabBuildLocked(const std::shared_ptr<WorkspaceTab>& tab);
  // A build of that generation must give up: the tab is gone, removed or replaced, or (for a
  // generation other than 0) a newer build started. The Locked form expects mu held.
  bool tabBuildSuperseded(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation) const;
  bool tabBuildSupersededLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                uint64_t generation) const;

  // --- session runtime registry (session_runtime.cpp) ---
  // "Locked" operations expect mu held exclusively (sessionRuntimeViewLocked: at least shared);
  // the others take mu themselves. A null tab makes each a no-op returning the zero value.
  using runtimePtr = std::shared_ptr<desktopSessionRuntime>;
  // A new entry for the tab: "starting" ("ready" for a tab with a ready controller), registered
  // under the key unless another owner's entry has it.
  runtimePtr newSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                     std::string_view key);
  runtimePtr runtimeForTabLocked(const std::shared_ptr<WorkspaceTab>& tab) const;
  // Sets the phase of the tab's entry (made for the key of its stored path when it has none,
  // unless another owner's entry holds that key: then nothing happens).
  void setSessionRuntimePhaseLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                    std::string_view phase, const base::Error& err);
  // A new epoch, phase "ready", no issue; returns the epoch.
  std::string advanceSessionRuntimeEpochLocked(const std::shared_ptr<WorkspaceTab>& tab);
  SessionRuntimeView sessionRuntimeViewLocked(const std::shared_ptr<WorkspaceTab>& tab) const;
  // Registers the tab's entry under the path's key; false when another owner's entry has it.
  bool bindSessionRuntimeKeyLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                   std::string_view sessionPath);
  // Maps the path's key to the tab's entry without changing its Key yet; fails with the wrapped
  // lease-held error when another owner's entry has the key.
  base::Result<sessionRuntimeReservation> reserveSessionRuntimePath(
      const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath);
  void commitSessionRuntimePath(const sessionRuntimeReservation& r);
  // The commit, only while the reservation still holds (same entry, owner and epoch).
  bool commitSessionRuntimePathLocked(const sessionRuntimeReservation& r);
  void rollbackSessionRuntimePath(const sessionRuntimeReservation& r);
  // Waits while another tab is starting this session, then takes over a runtime that already
  // serves it (true), or binds the key to the tab's entry (false). False also when the tab went
  // away or ctx ended.
  bool claimSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath,
                           const base::Context& ctx);
  // Moves a runtime that serves the session elsewhere (detached, or in another visible tab) into
  // the tab; its pending prompts are replayed to the tab.
  bool attachExistingSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                                    std::string_view sessionPath, const base::Context& ctx);
  // The tab's entry goes to "closing" and leaves the registry; the tab's runtimeID is cleared.
  void releaseSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab);
  // The owner is the tab registered under its id, or a detached runtime.
  bool runtimeOwnerLiveLocked(const desktopSessionRuntime& rt) const;

  // --- shared plugin hosts (shared_host.cpp) ---
  // One MCP host per workspace key ("__global__" for an empty root), counted by reference.
  std::shared_ptr<mcp::Host> acquireSharedHost(std::string_view key);
  // The host without taking a reference; null when none.
  std::shared_ptr<mcp::Host> lookupSharedHost(std::string_view key) const;
  // Drops one reference; the last closes the host (after sharedHostsMu is released).
  void releaseSharedHost(std::string_view key);
  // Releases the reference the tab holds (its SharedHostKey, taken off under mu).
  void releaseTabSharedHost(const std::shared_ptr<WorkspaceTab>& tab);
  // Closes every host left, whatever its count (shutdown).
  void closeAllSharedHosts();
  // --- front-end events ---
  // Queues the event on the App's own queue with the App's context (nothing without one).
  void emitRuntimeEvent(std::string name, base::Json payload = base::Json::array());
  // "agent:ready" with the first id trimmed, or without payload when none is given or it is
  // blank; readyHook instead when set. Nothing without a context.
  void emitReady(const ShellContext& ctx, const std::vector<std::string>& tabIDs = {});
  // A new epoch for the tab's runtime (phase "ready"), then "runtime:rebuilt" with it.
  void notifyTabRuntimeRebuilt(const std::shared_ptr<WorkspaceTab>& tab);
  // "runtime:rebuilt" (tab id, epoch): on the tab's own queue when its sink has a context, so it
  // is ordered with the tab's "agent:event" stream; else on the App's queue.
  void notifyTabRuntimeRebuiltAtEpoch(const std::shared_ptr<WorkspaceTab>& tab,
                                      std::string_view epoch);
  // The open tab with that id, else the detached runtime with it; null when neither (mu held).
  std::shared_ptr<WorkspaceTab> openOrDetachedTabLocked(std::string_view id) const;
  // Stores the activity status of the open (or detached) tab with that id; statuses other than
  // "thinking", "streaming", "waiting_confirmation", "paused", "error" and "background_job" are
  // stored as "". True only when the stored status changed.
  bool setTabActivityStatus(std::string_view tabID, std::string_view status);
  // "project-tree:changed" on the App's queue, or projectTreeChangedHook instead when set.
  void emitProjectTreeChangedEvent();

  // ---- bot settings ----
  // (bot_settings.cpp) Bound. The bot section replaced by the view, through applyConfigOnly
  // (desktop_watchers and feishu.outbound_media_roots kept); the load, edit or save error.
  base::Error SetBotSettings(const BotSettingsView& view);
  // One connection's tool approval mode (matched by id or runtime id) and its updated_at, then
  // the running bot told; "connection %q not found" with nothing saved when none matches.
  base::Error SetBotConnectionToolApprovalMode(std::string_view connectionID,
                                               std::string_view mode);
  // The trimmed name stored with the value as given in the credentials file, or removed from it;
  // "bot secret env name is empty" for a blank name, else the credential store's error.
  base::Error SetBotSecret(std::string_view name, std::string_view value);
  base::Error ClearBotSecret(std::string_view name);
  // After a change that can affect a running bot: refreshBotRuntime on the task
  // "refreshBotRuntime", only once start-up has run; never waited for.
  void startBotRuntimeRefresh();
  // The new mode handed to the running gateway's connection; false when no gateway runs.
  bool updateBotConnectionToolApprovalMode(std::string_view runtimeID, std::string_view mode);
  void bindBotSettingsOperations(Bridge& bridge);

  // ---- bots inside the desktop ----
  // (bot_runtime_app.cpp) The one bot runtime, made by NewApp (null in an App made without it:
  // every bot operation then does nothing, BotRuntimeStatus says "not started").
  std::shared_ptr<desktopBotRuntime> botRuntime;
  // Bound. The runtime's status; never fails.
  BotRuntimeStatusView BotRuntimeStatus();
  // The gateway's callback for a chat that changed its tool approval mode: the connection's (by
  // id or runtime id), else the bot's global mode, stored; the edit's error.
  base::Error persistRemoteBotToolApprovalMode(const bot::InboundMessage& msg,
                                               std::string_view mode);
  void bindBotRuntimeOperations(Bridge& bridge);
  // Tests: the clock of the runtime's and the connections' time stamps (null: the system clock).
  base::Clock* botClock = nullptr;

  // (bot_bridge_app.cpp) The one bridge hub, made by NewApp (null without it).
  std::shared_ptr<botBridgeHub> botBridge;
  // The hub with the App's callbacks, started.
  std::shared_ptr<botBridgeHub> newBotBridge();
  // The hub's callbacks.
  std::vector<bot::DesktopSessionInfo> bridgeSessions();
  std::shared_ptr<control::SessionAPI> bridgeCtrlByTabID(std::string_view tabID);
  void bridgeApprove(std::string_view tabID, std::string_view requestID, bool allow, bool session,
                     bool persist);
  void bridgeAnswer(std::string_view tabID, std::string_view questionID,
                    const std::vector<QuestionAnswer>& answers);
  void bridgeAnnounce(std::string_view tabID, std::string_view text);
  base::Error bridgeDrive(std::string_view tabID, std::string_view text,
                          const DesktopWatchRoute& route);
  base::Error bridgePersistWatchers(const std::vector<DesktopWatchRoute>& routes);
  // Bound. The chats that watch the desktop, sorted by key.
  std::vector<DesktopWatchRoute> BotDesktopWatchers();
  void bindBotBridgeOperations(Bridge& bridge);

  // (bot_connection_app.cpp) Bound. Checks of one configured connection; never fail.
  BotConnectionDiagnostic DiagnoseBotConnection(std::string_view connectionID);
  BotConnectionDiagnostic TestBotConnection(std::string_view connectionID,
                                            std::string_view targetChatID);
  // The chat recorded on the connection (a mapping added or refreshed) through applyConfigOnly.
  base::Error rememberBotConnectionRemote(std::string_view connectionID,
                                          std::string_view remoteChatID);
  void bindBotConnectionOperations(Bridge& bridge);
  // ---- usage metrics and start-up ping ----
  // (metrics_app.cpp, telemetry_app.cpp; sendStartupPing, flushMetrics and recordDiagnosticMetric
  // are declared with the start-up services above.)
  // The live aggregator of metrics, or null while metrics are off.
  std::shared_ptr<metricsAggregator> liveMetrics() const;
  // Not in a "dev" build, with cfg and a live aggregator: its settings snapshot, persisted.
  void recordSettingsMetricsSnapshot(const config::Config* cfg);
  // After desktop.metrics was saved as on: a new live aggregator unless one exists or the build
  // is "dev", then a snapshot of the configuration loaded again (none when it does not load).
  void metricsSwitchedOn();
  // After desktop.metrics was saved as off: the live aggregator is dropped (its counts since the
  // last persist with it); the pending file stays.
  void metricsSwitchedOff();
  // Sends one upload to the collection service's "/v1/metrics" (8 s, under the App's task
  // context, which ends with the window's and at shutdown): true when it completed with a
  // status below 300.
  bool postMetrics(std::string_view installId, std::string_view version, std::string_view os,
                   const std::vector<metricCounter>& counters);
  // The version the metrics and the ping report and judge "dev" by (tests set their own).
  std::string telemetryVersion{kProgramVersion};

  // ---- settings setters ----
  // Bound; each saves one change of the user configuration and returns only the error (a
  // refused value: the configuration's own message, nothing saved). The model, subagent,
  // permission, sandbox, network and agent setters save and rebuild the active tab ("settings",
  // refused while it has work running); the preferences are saved only.
  // Models and subagents (settings_models.cpp). A model reference is stored as "provider/model"
  // and accepted only through selectableDesktopModelRef.
  // The active tab's model follows; restored on any failure. "no active tab" without one.
  base::Error SetDefaultModel(std::string_view ref);
  base::Error SetPlannerModel(std::string_view ref);
  base::Error SetSubagentModel(std::string_view ref);
  base::Error SetSubagentEffort(std::string_view effort);
  base::Error SetSubagentProfileModel(std::string_view name, std::string_view ref);
  base::Error SetSubagentProfileEffort(std::string_view name, std::string_view effort);
  base::Error SetMaxSubagentDepth(int64_t depth);
  base::Error SetMaxSubagentConcurrency(int64_t n);
  base::Error SetMaxParallelWriters(int64_t n);
  // Validation only: "off" is the one value left.
  base::Error SetAutoPlan(std::string_view mode);
  base::Error SetDefaultToolApprovalMode(std::string_view mode);
  // Accepted and ignored.
  base::Error SetDefaultAutoRecoveryCheckpoint(bool on);
  // Permissions, sandbox, network, agent parameters and preferences (settings_general.cpp).
  base::Error SetPermissionMode(std::string_view mode);
  base::Error AddPermissionRule(std::string_view list, std::string_view rule);
  // A rule not in the list changes nothing, yet the file is saved and the tab rebuilt.
  base::Error RemovePermissionRule(std::string_view list, std::string_view rule);
  base::Error SetSandbox(std::string_view bash, bool network, std::string_view workspaceRoot,
                         const std::vector<std::string>& allowWrite, std::string_view shell);
  base::Error SetNetwork(std::string_view mode, std::string_view proxyURL, std::string_view noProxy,
                         std::string_view type, std::string_view server, int64_t port,
                         std::string_view username, std::string_view password);
  // The step limits are retired: both are stored as 0 whatever is passed.
  base::Error SetAgentParams(double temperature, int64_t maxSteps, int64_t plannerMaxSteps,
                             std::string_view systemPrompt);
  base::Error SetColdResumePrune(bool on);
  base::Error SetCloseBehavior(std::string_view behavior);
  base::Error SetDisplayMode(std::string_view mode);
  base::Error SetStatusBarStyle(std::string_view style);
  base::Error SetStatusBarItems(const std::vector<std::string>& items);
  base::Error SetDesktopAppearance(std::string_view theme, std::string_view style);
  // Saved, then a single-surface layout keeps one tab visible (that error is returned, the
  // layout stays saved).
  base::Error SetDesktopLayoutStyle(std::string_view style);
  base::Error SetDesktopCheckUpdates(bool on);
  // The channel is ignored: the stored one is cleared.
  base::Error SetDesktopUpdateChannel(std::string_view channel);
  base::Error SetDesktopTelemetry(bool on);
  // Saved, then the live aggregator made (once; none in a "dev" build) or dropped.
  base::Error SetDesktopMetrics(bool on);
  base::Error SetExpandThinking(bool on);
  base::Error SetDesktopConversationWidth(std::string_view width);
  // Sets the desktop language and appearance only where the configuration has none.
  base::Error MigrateDesktopPreferences(std::string_view language, std::string_view theme,
                                        std::string_view style);
  // Language, pricing currency and locale (settings_language.cpp).
  // Saved only, unless the effective pricing currency changes: then a "currency" rebuild of the
  // active tab and deferred ones of the others. Then the detected locale, the tray texts and
  // every live controller's response language follow.
  base::Error SetDesktopLanguage(std::string_view language);
  base::Error SetDesktopCurrency(std::string_view currency);
  // The system locale the page detected; never fails.
  base::Error SetTrayLocale(std::string_view locale);
  // Refused while any tab has work running; pushed into every live controller, none rebuilt.
  base::Error SetReasoningLanguage(std::string_view language);
  // The user configuration chooses no currency or language: prices follow desktopLocale (false
  // when it cannot be read).
  bool desktopPricingFollowsDetectedLocale();
  // Deferred "currency" rebuilds of the open tabs with a controller that are not being removed:
  // the others than the active one (only after start-up) / all of them.
  void scheduleCurrencyRefreshForOtherTabs();
  void scheduleCurrencyRefreshForAllTabs();
  // Each live controller gets its root's own setting when its project file sets one, else
  // language.
  void applyReasoningLanguageToLiveControllers(std::string_view language);
  void applyResponseLanguageToLiveControllers(std::string_view language);
  // The tray menu's texts: Chinese for exactly "zh", else English. The tray reads the choice
  // when it shows its menu.
  void updateTrayLocale(std::string_view language);
  std::atomic<bool> trayChineseTexts{false};
  void bindSettingsSetterOperations(Bridge& bridge);

  // ---- metrics switch ----
  // After desktop.metrics was saved: a live aggregator when the user configuration now says on
  // (metricsSwitchedOn), none when it says off, whatever the caller saved, so that two saves
  // close together end as the file ends; nothing when the file does not load.
  void applySavedMetricsSwitch();
  std::mutex metricsSwitchMu;  // a leaf: one switch follows the file at a time

  // ---- hooks settings ----
  // (hooks_settings_app.cpp) Bound. The hooks of the global file or of the active tab's project
  // file; never fails (a missing or broken file shows no hooks).
  HooksSettingsView HooksSettings(std::string_view scope);
  // The page's list saved for the active tab's project / for root: "unknown hook event %q", "no
  // active project workspace" or the file's error; nothing written then.
  base::Error SaveHooksSettings(std::string_view scope, const std::vector<HookConfigView>& hooks);
  base::Error SaveHooksSettingsForRoot(std::string_view scope, std::string_view root,
                                       const std::vector<HookConfigView>& hooks);
  // Records the workspace trust of the active tab's project / of root, as "/hooks trust" does,
  // but only for the files the user reviewed: token is the view's "trustToken"; when the files
  // are no longer those, "project files changed; review them again" and nothing is trusted.
  base::Error TrustProjectHooks(std::string_view token);
  base::Error TrustProjectHooksForRoot(std::string_view root, std::string_view token);
  // The trimmed root of the active tab when it is a project tab, else "" (mu shared).
  std::string activeHookProjectRoot() const;
  void bindHooksSettingsOperations(Bridge& bridge);

  // ---- export files ----
  // (export_files.cpp) Bound; no App lock is held across a dialog or a write.
  // The save dialog for the suggested name and MIME type; "" when cancelled or without a window.
  base::Result<std::string> PickExportFile(std::string_view suggested, std::string_view mime);
  // One payload (Base64 when base64) to path; nothing for a blank path.
  base::Error SaveExportFile(std::string_view path, std::string_view payload, bool base64);
  // One image to path, several as numbered files created all together or not at all.
  base::Error SaveExportImageFiles(std::string_view path, const std::vector<std::string>& payloads);
  void bindExportOperations(Bridge& bridge);

  // ---- plugin packages ----
  // (plugin_packages_app.cpp) Bound. The installed packages, one row each (a state file that
  // cannot be read: one row carrying only its error); never fails.
  std::vector<PluginView> Plugins();
  // The install-source tool's plan (JSON text) for source; nothing changes.
  base::Result<std::string> PlanPluginInstall(std::string_view source,
                                              const PluginInstallOptions& opts);
  // Applies the plan opts.PlanID names (a dry run needs none; a plan that no longer matches is
  // the tool's error), then clears the skill roots cache and rebuilds the active tab
  // ("plugins"). The tool's JSON text; refused while the active tab has work.
  base::Result<std::string> InstallPlugin(std::string_view source,
                                          const PluginInstallOptions& opts);
  // The plan / the apply of a fresh copy of an installed package from its recorded source.
  base::Result<std::string> PlanPluginUpdate(std::string_view name);
  base::Result<std::string> UpdatePlugin(std::string_view name, std::string_view planID);
  // Uninstalls the package under the runtime-mutation locks and every tab's turn gate; a tool
  // answer that is not "ok" is an error.
  base::Error RemovePlugin(std::string_view name);
  base::Error SetPluginEnabled(std::string_view name, bool enabled);
  // The row of that name with the hook runtime warnings; an unknown name gives a row with the
  // error "plugin is not installed".
  PluginView PluginDoctor(std::string_view name);
  // Runs the install-source tool for the active workspace root (user-initiated, no approval
  // callback; removal passes disconnect).
  base::Result<std::string> runPluginInstallSource(
      const base::Json& args, std::function<bool(std::string_view)> disconnect = nullptr);
  void bindPluginOperations(Bridge& bridge);

  // ---- subagent profiles ----
  // (subagents_app.cpp) Bound. Create, update and delete refuse before any file is touched: an
  // incomplete input, an unsupported scope, no active session, a busy active tab ("subagents"),
  // a taken or invalid name, a target that is no editable profile. After the write the skills
  // are refreshed (RefreshSkills); its failure is returned although the file was written.
  // The path of the created "SKILL.md".
  base::Result<std::string> CreateSubagentProfile(const SubagentProfileInput& in);
  // The input's own name and scope are not used.
  base::Error UpdateSubagentProfile(std::string_view name, std::string_view scope,
                                    const SubagentProfileInput& in);
  base::Error DeleteSubagentProfile(std::string_view name, std::string_view scope);
  // A read-only run of the input's system prompt, model, effort and allowed tools on the task
  // (at most 12 steps, nothing saved); its final answer. One per process: a second one while it
  // runs is refused at once.
  base::Result<std::string> TrySubagentProfile(std::string_view task,
                                               const SubagentProfileInput& in);
  // Cancels the try run in progress; nothing when none runs.
  void CancelTrySubagentProfile();
  // Guards only tryRunCancel, never the run.
  std::mutex tryRunMu;
  base::CancelFunc tryRunCancel;  // tryRunMu: the running try's, empty when none runs
  void bindSubagentOperations(Bridge& bridge);

  // ---- theme editing ----
  // (theme_edit.cpp) Saving, copying, deleting, importing and exporting user packs, and picking a
  // background image. Every operation but PickThemeBackground holds themeMu from start to end,
  // also while a native file chooser waits for the user; the pending slot's lock is taken inside
  // it. The store changes only by publishing a staged folder; staged folders are removed on every
  // way out, a pending import's excepted. "theme:changed" follows a change of the pack in effect.
  // Bound. Creates or (with replace) overwrites a user pack; images come as data URLs or stay
  // as stored.
  base::Result<ThemePackView> SaveThemePack(const ThemeSaveInput& input);
  // Bound. Any pack into a new user pack; a blank name gives the source's name + " Copy".
  base::Result<ThemePackView> CopyThemePack(std::string_view sourceID, std::string_view newID,
                                            std::string_view newName);
  // Bound. A user pack; the active id is cleared when it named the pack.
  base::Error DeleteThemePack(std::string_view id);
  // Bound. A package file (an empty path: the native chooser, or with replace the pending
  // import). An existing pack with replace off becomes the pending import (needsReplace).
  base::Result<ThemeImportResult> ImportThemePack(std::string_view path, bool replace);
  // Bound. Writes a user pack's package (an empty path: the native save chooser); returns the
  // path written, "" for a cancelled chooser.
  base::Result<std::string> ExportThemePack(std::string_view id, std::string_view path);
  // Bound. The native image chooser; the picked image as a data URL, "" when cancelled.
  base::Result<std::string> PickThemeBackground();
  // The pending import slot (pendingThemeImportMu). set removes an older slot's different
  // folder and returns the pending id; take empties the slot and hands its folder over; clear
  // removes the folder and empties the slot.
  std::string setPendingThemeImport(std::string_view id, const std::string& staging,
                                    ThemePackView view);
  std::optional<stagedThemeImport> takePendingThemeImport();
  void clearPendingThemeImport();
  std::optional<stagedThemeImport> pendingThemeImport;  // pendingThemeImportMu
  void bindThemeEditOperations(Bridge& bridge);

  // ---- provider removal ----
  // (provider_removal.cpp) Bound. Deletes the provider's table and its name from the access list;
  // the open tabs whose model uses it move to a fallback model and are built again, else the
  // active tab is rebuilt. Refused, changing nothing, while any tab works or when tabs use it and
  // no other configured provider with a model exists.
  base::Error DeleteProvider(std::string_view name);
  // Bound. For the official provider only its name leaves the access list (the table stays) and
  // the model settings and tabs move to the first other accessible provider with a model; refused
  // when tabs or default_model use it and there is none. Any other provider is deleted.
  base::Error RemoveProviderAccess(std::string_view name);
  base::Error deleteProviderAndRetargetTabs(std::string_view name);
  base::Error removeBuiltInProviderAccessAndRetargetTabs(std::string_view name);
  // The active tab rebuilt for the setting while lockRuntimeMutation and every turn gate are
  // held; nothing before start-up, "no active tab" after it without one.
  base::Error rebuildActiveSettingRuntimeMutationLocked(std::string_view label);
  void bindProviderRemovalOperations(Bridge& bridge);

  // ---- git history and delivery ----
  // (git_history.cpp) Bound. The local branches of the active workspace, in git's order ([] when
  // there are none), and a switch to one ("git checkout <name> --", bounded by 300 s on clock; a
  // failure reads "git checkout: " and git's own text). Both refuse a remote workbench target.
  base::Result<std::vector<std::string>> GitBranches();
  base::Error GitCheckout(std::string_view name);
  // The newest 100 commits of the tab's workspace (blank id: the active tab), of one path when
  // path is not empty; "tab %q not found" for an unknown id. Remote: "git/history".
  base::Result<std::vector<GitCommitView>> WorkspaceGitHistory(std::string_view tabID,
                                                               std::string_view path);
  // The files a commit changed below the workspace folder (relative to it), or with a path that
  // file's patch. Remote: "git/commitDetail".
  base::Result<GitCommitDetailView> WorkspaceGitCommitDetail(std::string_view tabID,
                                                             std::string_view hash,
                                                             std::string_view path);
  // (delivery_worktree.cpp) Bound. Whether the project folder can get a delivery worktree;
  // problems are in the result only (a remote workbench target: unavailable, with the
  // CAPABILITY_UNAVAILABLE refusal as the reason).
  worktree::Availability DeliveryWorktreeAvailability(std::string_view projectPath);
  // Makes the worktree below the managed worktree folder and opens a blank project tab on it in
  // the "delivery" token mode. The worktree package's errors unchanged; a tab that cannot be
  // opened leaves the worktree and says where it is. A remote target is refused.
  base::Result<DeliveryWorktreeOpenResult> CreateDeliveryWorktree(std::string_view projectPath);
  // (capdiag_app.cpp) Bound. The capability report of the active tab's workspace; with runtime,
  // the live MCP state of the tab's host, or the "mcp.runtime_unavailable" note without one.
  capdiag::Report CapabilityDiagnostics(bool includeRuntime);
  void bindGitHistoryOperations(Bridge& bridge);

  // ---- attachments ----
  // Bound; each acts on the active tab's workspace root (after re-binding the tab to its pinned
  // session), else on the process's working folder. The ForTab forms take a tab id (blank: the
  // active tab; an unknown id: "tab %q not found"). Results and failures are those of the
  // controller package's attachment functions (control/attachments.h).
  base::Result<std::string> SavePastedImage(std::string_view dataURL);
  base::Result<std::string> SavePastedImageForTab(std::string_view tabID, std::string_view dataURL);
  // The window's clipboard image (PNG) first; when the window has none or cannot read it, the
  // clipboard program's; neither: "read clipboard image: clipboard has no image".
  base::Result<std::string> SaveClipboardImage();
  base::Result<std::string> SaveClipboardImageForTab(std::string_view tabID);
  base::Result<std::string> SavePastedFile(std::string_view name, std::string_view dataURL);
  base::Result<std::string> SavePastedFileForTab(std::string_view tabID, std::string_view name,
                                                 std::string_view dataURL);
  base::Result<std::string> AttachmentDataURL(std::string_view path);
  base::Result<std::string> AttachmentDataURLForTab(std::string_view tabID, std::string_view path);
  // A path dropped onto the window: an image copied as an attachment (with its preview), else a
  // path inside the workspace referenced in place, else an outside folder registered with the
  // tab's controller, else a file copied as an attachment. A relative path is taken from the
  // workspace root; every path is cleaned lexically before it is looked at. An outside folder is
  // registered with the controller of the tab the call resolved first ("workspace is not ready"
  // once that tab is closed), as the very folder inspected: a folder that changes or that the
  // registry would read as another one fails with "attachment changed while opening".
  base::Result<DroppedItem> AttachDropped(std::string_view path);
  base::Result<DroppedItem> AttachDroppedForTab(std::string_view tabID, std::string_view path);
  // The tab an attachment call acts on (null: none, the working folder) and the absolute root it
  // works in, resolved once per call.
  struct attachmentTarget {
    std::shared_ptr<WorkspaceTab> tab;
    std::string root;
  };
  base::Result<attachmentTarget> attachmentRootForTab(std::string_view tabID);
  void bindAttachmentOperations(Bridge& bridge);

  // ---- remote preferences ----
  // "desktop-remote.json" (remote_prefs.h), under the process-wide preferences lock. Called once a
  // workbench connection to a configured host became active: remembers the host as the last one
  // and the workspace as its last; a failed write is ignored.
  void saveLastRemoteWorkspace(std::string_view hostID, std::string_view workspace);
  // Bound: the remembered workspace of a host, or "" (never fails).
  std::string RemoteLastWorkspace(std::string_view hostID);
  void bindRemotePrefsOperations(Bridge& bridge);

  // ---- remote hosts ----
  // The remote-host manager (remote_app.h), made on first use; remoteMu guards only the field.
  std::shared_ptr<desktopRemoteManager> remoteRT();
  // Takes the manager out and closes it (application shutdown).
  void stopRemoteRuntime();
  std::mutex remoteMu;
  std::shared_ptr<desktopRemoteManager> remoteRuntime;  // remoteMu
  // Connections and prompts (remote_app.cpp).
  base::Error ConnectRemoteHost(const std::string& hostID);
  void DisconnectRemoteHost(const std::string& hostID);
  std::vector<RemoteConnectionStatusView> RemoteConnectionStatuses();
  base::Error ConfirmRemoteHostKey(const std::string& hostID, bool accept);
  base::Error ConfirmRemoteSecret(const std::string& hostID, const std::string& promptID,
                                  std::string secret, bool accept);
  void bindRemoteConnectionOperations(Bridge& bridge);
  // Host list (remote_app_hosts.cpp): RemoteHosts, AddRemoteHost, UpdateRemoteHost,
  // RemoveRemoteHost, ScanSSHConfig.
  void bindRemoteHostOperations(Bridge& bridge);
  // Files, forwards and the serve server (remote_app_files.cpp): ListRemoteDir, ReadRemoteFile,
  // WriteRemoteFile, MkdirRemote, RenameRemotePath, DeleteRemotePath, RemoteForwards,
  // AddRemoteForward, RemoveRemoteForward, EnsureRemoteServer (on the "remoteEnsureServer"
  // task), StopRemoteServer, RemoteServerStatus, RemoteServerLogs.
  void bindRemoteFileOperations(Bridge& bridge);

  // ---- the remote workbench (workbench.h) ----
  // The kernel, made under remoteMu on first use and never replaced.
  workbenchKernel& workbench();
  std::mutex workbenchMadeMu;
  std::unique_ptr<workbenchKernel> workbenchState;  // workbenchMadeMu
  // Closes the committed workbench client (if any) and clears the kernel's remote state, so no
  // callback of it reaches the App afterwards (shutdown, destruction). Sends no events.
  void stopWorkbench();
  // The seam the views use: the scripted one of a test when set, else the kernel.
  remoteWorkbenchSeam& workbenchSeam() const;

  // Target state, switching and the trust prompt (workbench_state.cpp).
  base::Json WorkbenchActiveTarget();
  base::Json WorkbenchLastRemoteHint();
  base::Json WorkbenchSwitchLocal();
  base::Error WorkbenchDisconnectRemote();
  base::Error WorkbenchResolveProviderTrust(bool approved);
  std::optional<ProviderTrustPromptView> WorkbenchPendingProviderTrust();
  // Runs the tab action with transitionMu held; an SSH target is switched to local first and
  // the switch announced for the tab the action returned (else the active tab).
  base::Result<TabMeta> withWorkbenchLocalNavigation(
      const std::function<base::Result<TabMeta>()>& action);
  remote::workbench::target::RemoteHint workbenchLastRemoteHint();
  // "remote:workbench-target"; nothing before start-up.
  void emitWorkbenchTarget(std::string_view state, const remote::workbench::target::Identity& id,
                           uint64_t identityGen, uint64_t requestSeq, std::string_view error);
  // The id of the tab registered under the active tab id, else the active tab id ("" for none).
  std::string workbenchProjectionTabID() const;
  // "agent:ready" then "runtime:rebuilt" for the tab id (through the ordered emitter).
  void emitWorkbenchReady(std::string_view tabID);
  struct workbenchHostIdentityResult {
    std::string fingerprint, keyType, label;
  };
  base::Result<workbenchHostIdentityResult> workbenchHostIdentity(std::string_view hostID);
  // Asks the user and waits without limit (the App's context ends the wait).
  base::Error workbenchRequestTrust(std::string_view hostID, std::string_view label,
                                    std::string_view keyType, std::string_view fingerprint,
                                    std::string_view workspace,
                                    const std::vector<std::string>& refs);
  void bindWorkbenchStateOperations(Bridge& bridge);

  // Client callbacks into tabs (workbench_callbacks.cpp).
  remote::workbench::client::Callbacks workbenchClientCallbacks(uint64_t generation,
                                                                std::string tabID);

  // Catalogues, snapshots, the mirror and the request paths (workbench_snapshots.cpp).
  std::vector<TabMeta> workbenchProjectTabMetas(std::vector<TabMeta> tabs);
  std::optional<remote::protocol::SessionCatalogResult> workbenchSessionCatalog();
  void workbenchRefreshCatalog(uint64_t generation);
  void workbenchRefreshSnapshot(uint64_t generation, std::string_view tabID);
  // The same on a task of its own.
  void workbenchRefreshSnapshotAsync(uint64_t generation, std::string tabID);
  void workbenchRefreshCatalogAsync(uint64_t generation);
  void workbenchMirrorSnapshot(std::shared_ptr<remote::workbench::client::Client> client,
                               std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot);
  // (handled, error): handled false means the caller goes on locally.
  std::pair<bool, base::Error> workbenchSubmit(
      std::string_view input, std::string_view display, std::string_view editedOriginal,
      bool deliveryRecovery, const std::vector<control::InvocationRequest>& invocations);
  struct workbenchProfileChange {
    std::optional<std::string> model, effort, collaborationMode, tokenMode, toolApprovalMode,
        goal;
  };
  std::pair<bool, base::Error> workbenchSetProfile(const workbenchProfileChange& change);

  // Provider access and the broker refresh (workbench_providers.cpp).
  base::Error refreshWorkbenchProviderBroker();
  base::Result<std::string> WorkbenchRemoteRequest(std::string_view method,
                                                   std::string_view params);
  void bindWorkbenchProviderOperations(Bridge& bridge);

  // Connect (workbench_connect.cpp): WorkbenchConnectRemote, bound also as OpenRemoteWorkspace.
  base::Error WorkbenchConnectRemote(std::string_view hostID, std::string_view workspace);
  base::Result<std::string> workbenchEnsureRemoteCLI(std::string_view hostID,
                                                     const config::RemoteHostEntry& entry,
                                                     const remote::protocol::BuildID& build);
  base::Result<std::unique_ptr<remote::workbench::transport::Factory>> workbenchTransportFactory(
      std::string_view hostID, std::string_view remoteCLI, const config::RemoteHostEntry& entry);
  // The configuration the workbench reads: workbenchLoadConfig when a test set it, else
  // config::Load.
  base::Result<config::Config> workbenchConfig();
  std::function<base::Result<config::Config>()> workbenchLoadConfig;
  void bindWorkbenchConnectOperations(Bridge& bridge);

  // ---- remote request paths of the tab operations (workbench_requests.cpp) ----
  // The "session/submit" parameters (input already trimmed; the optional keys only when set).
  static base::Json workbenchSubmitParams(std::string_view input, std::string_view display,
                                          std::string_view editedOriginal, bool deliveryRecovery,
                                          const std::vector<control::InvocationRequest>& inv);
  // The initial goal on the remote workbench: it must be active and bound to tabID; transition
  // holds workbenchTransitionMu while the host answers and is released before the warning and
  // the refresh.
  base::Result<std::vector<std::string>> submitInitialGoalToRemoteTab(
      std::unique_lock<std::mutex>& transition, std::string_view tabID, std::string_view goal, std::string_view display,
      std::string_view input, const std::vector<control::InvocationRequest>& invocations,
      std::string_view collaborationMode, std::string_view toolApprovalMode);
  // Cancels the remote snapshot's current operation, else its turn, on a task of its own
  // (10 seconds; errors dropped).
  void workbenchCancelAsync(std::shared_ptr<const remote::protocol::SessionSnapshot> snapshot);
  // The expected turn of a remote guidance: the client's current turn, else the snapshot's.
  static std::string workbenchSteerTurnID(const activeRemoteWorkbenchView& view);

  // --- fields ---
  mutable base::RWMutex mu;
  std::map<std::string, std::shared_ptr<WorkspaceTab>> tabs;              // mu
  std::vector<std::string> tabOrder;                                      // mu
  std::string activeTabID;                                                // mu
  std::map<std::string, std::shared_ptr<WorkspaceTab>> detachedSessions;  // mu

  // The remote workbench's transition lock (target switches, tab openers, goal starts).
  std::mutex workbenchTransitionMu;
  std::mutex singleSurfaceMu;
  std::mutex sessionRemovalMu;
  // Their order is checked in test builds (runtime_locks.h).
  runtimeRebuildMutex runtimeRebuildMu;
  runtimeAdmissionMutex runtimeAdmissionMu{runtimeRebuildMu};

  std::mutex tabsSaveMu;
  uint64_t tabsSaveVersion = 0;         // mu
  uint64_t tabsLastWrittenVersion = 0;  // tabsSaveMu

  std::atomic<bool> forceQuit{false};
  std::atomic<bool> backgroundMaximised{false};
  std::atomic<int32_t> desktopLocale{0};
  std::atomic<bool> startupReady{false};

  // Made by NewApp on the real clock (re-made under mu when absent); a test puts in its own.
  std::shared_ptr<mediaTokenStore> mediaTokens;

  std::shared_ptr<base::ReadySignal> tabsRestored;  // mu
  bool trayReady = false;                           // mu
  std::shared_ptr<base::ReadySignal>
      trayReadyCh;  // mu: the tray's ready signal; null without a tray
  std::atomic<std::shared_ptr<metricsAggregator>> metrics;  // null: metrics off
  // Application-wide front-end events ("agent:ready", "project-tree:changed", ...), in order.
  asyncRuntimeEmitter runtimeEvents;
  std::function<void()> readyHook;               // mu: called instead of emitting "agent:ready"
  std::function<void()> projectTreeChangedHook;  // set before start-up; replaces the event
  PreviousRunObservation previousRun;            // stored by the entry before the shell starts

  // Time for every wait of the lifecycle (tests: a fake clock).
  base::Clock* clock = &base::RealClock();
  // The process's arguments after the program name (a restart passes them on).
  std::vector<std::string> processArgs;
  // Ends the process (a restart's last step).
  std::function<void(int code)> exitProcess;

  // Session runtime registry: runtime id -> entry, session key -> entry.
  std::map<std::string, runtimePtr> runtimeByID;          // mu
  std::map<std::string, runtimePtr> runtimeBySessionKey;  // mu

  // Shared plugin hosts by key. A leaf lock: a host is closed only after it is released.
  mutable std::mutex sharedHostsMu;
  std::map<std::string, sharedPluginHost> sharedHosts;  // sharedHostsMu

 private:
  // The bound operations of turns.cpp and tab_modes.cpp.
  void bindTurnOperations(Bridge& bridge);
  void bindModeOperations(Bridge& bridge);
  void bindSessionOperations(Bridge& bridge);  // new_session.cpp
  void bindSwitchOperations(Bridge& bridge);   // switches.cpp
  void bindStatusOperations(Bridge& bridge);   // status_views.cpp
  void bindCatalogueOperations(Bridge& bridge);
  // The bound operations of history_pages.cpp.
  void bindHistoryOperations(Bridge& bridge);        // catalogue_views.cpp
  void bindTopicOperations(Bridge& bridge);          // topic_ops.cpp
  void bindSessionListOperations(Bridge& bridge);    // session_list.cpp
  void bindPromptHistoryOperations(Bridge& bridge);  // prompt_history.cpp
  void bindProjectTreeOperations(Bridge& bridge);    // project_tree.cpp
  void bindTrashOperations(Bridge& bridge);          // trash_ops.cpp
  void bindSessionDeleteOperations(Bridge& bridge);  // session_delete.cpp
  void bindTopicTrashOperations(Bridge& bridge);     // topic_trash.cpp
  void bindRebindOperations(Bridge& bridge);         // session_rebind.cpp
  void bindMCPViewOperations(Bridge& bridge);        // mcp_view.cpp
  void bindMCPRuntimeOperations(Bridge& bridge);     // mcp_fanout.cpp
  void bindCheckpointOperations(Bridge& bridge);     // checkpoints.cpp
  void bindWorkspaceOperations(Bridge& bridge);      // workspaces.cpp
  void bindMCPManageOperations(Bridge& bridge);      // mcp_manage.cpp
  void bindMCPSwitchOperations(Bridge& bridge);      // mcp_switches.cpp
  void bindMCPMarketplaceOperations(Bridge& bridge);  // mcp_marketplace.cpp
  void bindSkillViewOperations(Bridge& bridge);      // skills_view.cpp
  void bindSkillFolderOperations(Bridge& bridge);    // skill_folders.cpp
  // The failure steps of a build that took the host (and maybe made a controller).
  void failTabBuild(const std::shared_ptr<WorkspaceTab>& tab, uint64_t generation,
                    const ShellContext& appCtx, const base::Error& err,
                    const std::shared_ptr<control::SessionAPI>& ctrl, std::string_view hostKey,
                    std::string_view releaseKey, bool releaseWholeLease,
                    std::string_view abandonLeaseKey);
  // Deferred rebuild internals.
  void startDeferredRebuildLoopLocked();
  void deferredRebuildLoop(base::Context stop);
  bool deferredRebuildTick(bool fromLoop);
  void retryDeferredRebuild(const std::string& tabID, const std::string& reason);
  void retryDeferredStartupBuild(const std::string& tabID,
                                 const std::shared_ptr<WorkspaceTab>& tab);
  bool tabHasRetryableStartupLeaseError(const std::shared_ptr<WorkspaceTab>& tab) const;
  base::Error rebuildStartupTabLocked(const std::shared_ptr<WorkspaceTab>& tab);
  bool deferredRebuildLeaseLooksFree(const std::shared_ptr<WorkspaceTab>& tab);

  std::once_flag notificationSenderOnce_;
  std::shared_ptr<notify::Sender> notificationSender_;  // set once under notificationSenderOnce_
  mutable deferredRebuildState deferredRebuild_;

  void stopBackgroundServices();
  void joinTasks();
  // The restored tab of a saved entry under the id (not registered; no sink).
  std::shared_ptr<WorkspaceTab> restoredTab(const desktopTabEntry& e, std::string_view id);
  // Drops the shell context of the App and of every tab's sink (the end of shutdown).
  void dropShellContexts();
  void recordHealthyConfigAfterReady();
  void removeSessionRuntimeMappingsLocked(const runtimePtr& rt);
  // The entry the key maps to, after dropping it when it belongs to neither the tab nor a live
  // owner (a closed tab's leftover); null when none.
  runtimePtr liveSessionRuntimeForKeyLocked(std::string_view key,
                                            const std::shared_ptr<WorkspaceTab>& tab);
  bool sessionRuntimePathTransitionValidLocked(const sessionRuntimeReservation& r) const;
  void moveSessionRuntimeKeyLocked(const sessionRuntimeReservation& r);
  std::vector<std::shared_ptr<WorkspaceTab>> distinctTabsShared() const;

  // Stored by startup, dropped at the end of shutdown; read from any thread (the single-instance
  // callback may read it while startup runs).
  std::atomic<ShellContext> ctx_;
  base::Context tasksCtx_;
  base::CancelFunc tasksCancel_;
  base::CancelRegistration tasksLink_;
  safeTaskSet tasks_;
};

// The model a new session starts with in that configuration, or "".
std::string resolveNewSessionModel(const config::Config* cfg);

// A new application object: nothing started, no file read.
std::shared_ptr<App> NewApp();

}  // namespace kestovan::desktop
