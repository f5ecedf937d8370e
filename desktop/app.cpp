// The application object: construction, the bound operations of this step, new tab entries with
// their new-session defaults, and saving every tab's session.
#include "desktop/app.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "botruntime/botruntime.h"
#include "config/accessors.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "control/controller.h"
#include "desktop/bridge.h"
#include "desktop/display_sidecars.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_runtime.h"

namespace kestovan::desktop {

// Sets up the root context for background tasks at once, so tasksContext() is usable before
// startup runs; the cancel function is kept because cancelling is what ends that context.
// exitProcess stays a replaceable member, and a restart calls it as its last step.
App::App() {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  tasksCtx_ = std::move(ctx);
  tasksCancel_ = std::move(cancel);
  exitProcess = [](int code) {
    // std::_Exit runs no exit handlers or static destructors and need not write out buffered
    // streams, so all open output streams are flushed first.
    std::fflush(nullptr);
    std::_Exit(code);
  };
}

App::~App() {
  // A committed workbench client calls back into the App from its own tasks: it goes first.
  stopWorkbench();
  // The join comes before the runtime is closed: a refresh still running on a task could otherwise
  // start a gateway after that close.
  joinTasks();
  // A refresh that ran into shutdown may have started a gateway after the shutdown's stop; its
  // callbacks reach into the App (through the bridge hub), so it ends before any member does.
  if (botRuntime) botRuntime->close("stopped", "bot runtime stopped");
  // Then the hub's delivery, which sends through the runtime.
  if (botBridge) botBridge->Close();
}

// The App has to live in a shared_ptr, because it derives from enable_shared_from_this. An App
// constructed directly has neither botRuntime nor botBridge, which is why the destructor tests
// both for null.
std::shared_ptr<App> NewApp() {
  auto app = std::make_shared<App>();
  // The media token store (256 entries, 10 minutes), the bot runtime (stopped) and the bot bridge
  // hub; the terminal manager joins here when it arrives. Nothing is started and no file is read.
  app->mediaTokens = app->ensureMediaTokenStore();
  app->displayFiles = newFileDisplaySideFiles();
  app->botRuntime = std::make_shared<desktopBotRuntime>(app->botClock);
  // A deleted session's chats are no longer bound to it.
  app->forgetAutoSessionMappingsForPath = botruntime::ForgetAutoSessionMappingsForPath;
  // The bridge hub sends its chat notifications through the runtime.
  app->botBridge = app->newBotBridge();
  return app;
}

std::string App::Platform() const { return "linux"; }

// Gives a copy from one atomic load. Code that uses the context several times should keep that
// copy, since startup or shutdown may store another value between two calls.
ShellContext App::shellContext() const { return ctx_.load(); }

// Each handler captures the bare this pointer and so does not keep the App alive. The strings are
// the names the page calls by, so renaming one here also changes the page's side of the call.
void App::BindOperations(Bridge& bridge) {
  // The App outlives the bridge: whoever runs the shell holds both.
  bridge.Bind("Platform", [this] { return Platform(); });
  bridge.Bind("MinimiseMainWindow", [this] { MinimiseMainWindow(); });
  bridge.Bind("ToggleMaximiseMainWindow", [this] { ToggleMaximiseMainWindow(); });
  bridge.Bind("IsMainWindowMaximised", [this] { return IsMainWindowMaximised(); });
  bridge.Bind("CloseMainWindow", [this] { CloseMainWindow(); });
  bridge.Bind("SaveWindowState",
              [this](int64_t width, int64_t height, int64_t x, int64_t y, bool maximised) {
                return SaveWindowState(width, height, x, y, maximised);
              });
  bridge.Bind("GetDesktopZoomFactor", [this] { return GetDesktopZoomFactor(); });
  bridge.Bind("SetDesktopZoomFactor",
              [this](double factor) { return SetDesktopZoomFactor(factor); });
  bridge.Bind("RestartApplication", [this] { return RestartApplication(); });
  // From here each helper binds the operations of one area; a new area needs its own call in this
  // list before the page can reach it.
  bindTurnOperations(bridge);
  bindModeOperations(bridge);
  bindSessionOperations(bridge);
  bindSwitchOperations(bridge);
  bindStatusOperations(bridge);
  bindCatalogueOperations(bridge);
  bindHistoryOperations(bridge);
  bindTopicOperations(bridge);
  bindSessionListOperations(bridge);
  bindPromptHistoryOperations(bridge);
  bindProjectTreeOperations(bridge);
  bindTrashOperations(bridge);
  bindSessionDeleteOperations(bridge);
  bindTopicTrashOperations(bridge);
  bindRebindOperations(bridge);
  bindMCPViewOperations(bridge);
  bindMCPRuntimeOperations(bridge);
  bindCheckpointOperations(bridge);
  bindWorkspaceOperations(bridge);
  bindMCPManageOperations(bridge);
  bindMCPSwitchOperations(bridge);
  bindMCPMarketplaceOperations(bridge);
  bindSkillViewOperations(bridge);
  bindSkillFolderOperations(bridge);
  bindSettingsOperations(bridge);
  bindFileViewOperations(bridge);
  bindProviderEntryOperations(bridge);
  bindProviderKeyOperations(bridge);
  bindNativeOperations(bridge);
  bindSettingsViewOperations(bridge);
  bindMemoryViewOperations(bridge);
  bindMemorySuggestionOperations(bridge);
  bindWorkspaceChangeOperations(bridge);
  bindThemeOperations(bridge);
  bindThemeEditOperations(bridge);
  bindBotSettingsOperations(bridge);
  bindBotConnectionOperations(bridge);
  bindBotRuntimeOperations(bridge);
  bindSettingsSetterOperations(bridge);
  bindHooksSettingsOperations(bridge);
  bindExportOperations(bridge);
  bindPluginOperations(bridge);
  bindSubagentOperations(bridge);
  bindProviderRemovalOperations(bridge);
  bindGitHistoryOperations(bridge);
  bindAttachmentOperations(bridge);
  bindRemotePrefsOperations(bridge);
  bindRemoteConnectionOperations(bridge);
  bindRemoteFileOperations(bridge);
  bindRemoteHostOperations(bridge);
  bindWorkbenchStateOperations(bridge);
  bindWorkbenchProviderOperations(bridge);
  bindWorkbenchConnectOperations(bridge);
  bindBotBridgeOperations(bridge);
  bridge.Bind("ListTabs", [this] {
    // Starts from an explicit array so that no open tabs gives [] to the page; a default-made Json
    // would be null.
    base::Json out = base::Json::array();
    for (const TabMeta& m : ListTabs()) out.push_back(ToJson(m));
    return out;
  });
  bridge.Bind("SetActiveTab", [this](const std::string& tabID) { return SetActiveTab(tabID); });
  bridge.Bind("ReorderTabs",
              [this](const std::vector<std::string>& tabIDs) { return ReorderTabs(tabIDs); });
  bridge.Bind("CloseTab", [this](const std::string& tabID) { return CloseTab(tabID); });
  // The strings are taken by value and live until the handler returns, as OpenProjectTab receives
  // only views of them.
  bridge.Bind("OpenProjectTab", [this](std::string workspaceRoot, std::string topicID) {
    return OpenProjectTab(workspaceRoot, topicID);
  });
  bridge.Bind("OpenGlobalTab", [this](std::string topicID) { return OpenGlobalTab(topicID); });
  bridge.Bind("OpenTopicSession", [this](std::string scope, std::string workspaceRoot,
                                         std::string topicID, std::string sessionPath) {
    return OpenTopicSession(scope, workspaceRoot, topicID, sessionPath);
  });
  bridge.Bind("ActivateTopic", [this](std::string scope, std::string workspaceRoot,
                                      std::string topicID, std::string sessionPath) {
    return ActivateTopic(scope, workspaceRoot, topicID, sessionPath);
  });
  bridge.Bind("EnsureBlankTab", [this](std::string scope, std::string workspaceRoot) {
    return EnsureBlankTab(scope, workspaceRoot);
  });
  bridge.Bind("EnsureBlankSurface", [this](std::string scope, std::string workspaceRoot) {
    return EnsureBlankSurface(scope, workspaceRoot);
  });
}

// ---- new tab entries ----

std::string resolveNewSessionModel(const config::Config* cfg) {
  if (cfg == nullptr) return "";
  // The normalisation below takes a mutable pointer, so it works on a copy and the caller's
  // configuration stays as it was.
  config::Config copy = *cfg;
  std::string ref(base::TrimSpace(copy.default_model));
  config::normalizeLegacyMimoCustomProvidersForRefs(&copy, {ref});
  config::ModelChoice choice = config::ResolveDesktopNewSessionModel(&copy);
  // A failed resolution gives the same "" as a null configuration; callers cannot tell the two
  // apart.
  return choice.ok ? choice.ref : "";
}

// The two defaults can come from different configurations. The model follows the project's
// configuration when the trimmed scope is "project", the root is not blank and its configuration
// loads; otherwise it follows the user's. The approval mode is read from the user's configuration
// in every case, so a project file cannot change it here.
App::NewSessionDefaults App::desktopNewSessionDefaults(std::string_view scope,
                                                       std::string_view root) {
  config::Config user = loadUserConfigForEdit();
  const config::Config* modelCfg = &user;
  // Declared outside the if because modelCfg may point into it until the model is resolved.
  std::optional<config::Config> rootCfg;
  std::string trimmedRoot(base::TrimSpace(root));
  if (base::TrimSpace(scope) == "project" && !trimmedRoot.empty()) {
    // A project configuration that does not load is no error here: modelCfg still points at the
    // user's.
    if (auto loaded = config::LoadForRoot(trimmedRoot)) {
      rootCfg = std::move(*loaded);
      modelCfg = &*rootCfg;
    }
  }
  NewSessionDefaults d;
  d.model = resolveNewSessionModel(modelCfg);
  d.toolApprovalMode = normalizeToolApprovalMode(
      config::NormalizeToolApprovalMode(user.desktop.default_tool_approval_mode));
  return d;
}

std::shared_ptr<WorkspaceTab> App::createTabEntry(std::string_view scope, std::string_view root,
                                                  std::string_view topicID) {
  return createTabEntryWithID(scope, root, topicID, newTabID());
}

// Fills a tab from the new-session defaults and the stored topic title. It loads configuration,
// file work that the lock rules keep outside mu, so call it without that lock. Registering the tab
// and giving it a sink are left to the caller.
std::shared_ptr<WorkspaceTab> App::createTabEntryWithID(std::string_view scope,
                                                        std::string_view root,
                                                        std::string_view topicID,
                                                        std::string_view tabID) {
  NewSessionDefaults d = desktopNewSessionDefaults(scope, root);
  // Global topics are looked up under an empty root, whatever root was passed. Only this
  // comparison trims the scope; the tab stores scope and root as given.
  auto sources =
      loadTopicTitleSources(base::TrimSpace(scope) == "global" ? std::string_view() : root);
  auto tab = std::make_shared<WorkspaceTab>(std::string(tabID));
  // Not registered yet: nobody else can reach the tab, so no lock is needed.
  tab->Scope = std::string(scope);
  tab->WorkspaceRoot = std::string(root);
  tab->TopicID = std::string(topicID);
  tab->TopicTitle = topicTitleForTab(scope, root, topicID);
  // A topic without a stored source leaves topicTitleSource at its initial value.
  if (auto it = sources.find(std::string(topicID)); it != sources.end()) {
    tab->topicTitleSource = it->second;
  }
  tab->model = d.model;
  tab->tokenMode = "full";
  // Derived from the approval mode so that the two fields agree: "yolo" gives mode "yolo", any
  // other value gives "normal".
  tab->mode = d.toolApprovalMode == "yolo" ? "yolo" : "normal";
  tab->toolApprovalMode = d.toolApprovalMode;
  return tab;
}

// ---- saving sessions ----

base::Error App::snapshotTab(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return {};
  std::shared_ptr<control::SessionAPI> ctrl;
  bool readOnly = false;
  {
    // Controller and read-only flag are copied in one hold, so they belong together. The block
    // ends the hold before Snapshot runs, as controllers are not called under mu, and the copied
    // pointer keeps the controller alive if the tab loses it meanwhile.
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
    readOnly = tab->ReadOnly;
  }
  // Nothing to save counts as success, so no error does not prove that a save took place.
  if (readOnly || !ctrl) return {};
  return ctrl->Snapshot();
}

// Copies the tabs out under a shared hold, so callers can work on them without mu; a tab may be
// closed by the time it is used. Open tabs come first, then detached ones, each group in key
// order.
std::vector<std::shared_ptr<WorkspaceTab>> App::distinctTabsShared() const {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  std::set<const WorkspaceTab*> seen;
  std::shared_lock lock(mu);
  for (const auto* m : {&tabs, &detachedSessions}) {
    for (const auto& [id, tab] : *m) {
      // Identity is the tab object, not its key: one found in tabs and again in detachedSessions
      // is listed once, at its first place. Null entries are skipped.
      if (tab && seen.insert(tab.get()).second) out.push_back(tab);
    }
  }
  return out;
}

// Must be called without mu, which the listing and then each snapshotTab take for themselves. A
// failed save is logged and the loop goes on, so one bad tab does not keep the rest from being
// saved; the caller learns of failures only through the log.
void App::snapshotAllTabs() {
  for (const auto& tab : distinctTabsShared()) {
    if (base::Error err = snapshotTab(tab)) {
      base::log::Warn("desktop: snapshot all tabs failed", {{"tab", tab->ID}, {"err", err}});
    }
  }
}

}  // namespace kestovan::desktop
