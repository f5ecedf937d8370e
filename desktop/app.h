// The desktop program's application object: the one object bound to the front end (each bound
// operation is a call the page can make), the owner of every tab and of the services of the other
// desktop parts, and the four lifecycle hooks the shell calls (startup, domReady, beforeClose,
// shutdown).
//
// Lock order, outermost first: runtimeRebuildMu, runtimeAdmissionMu, a tab's turnStartMu, mu, then
// the leaf locks (a tab's sessionLeaseMu, tabsSaveMu, ...). Controllers, files and the shell are
// never called while mu is held (the tab-file write of saveTabsLocked excepted).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/rwmutex.h"
#include "desktop/assets.h"
#include "desktop/shell.h"
#include "desktop/tab.h"

namespace kestovan::desktop {

class Bridge;
class mediaTokenStore;
struct tabRuntimeSnapshot;
struct tabsFileSnapshot;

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

  // --- asset-server middlewares, in chain order ---
  AssetHandler jsProfilingMiddleware(AssetHandler next);
  AssetHandler remoteMarkdownImageMiddleware(AssetHandler next);
  AssetHandler workspaceMediaMiddleware(AssetHandler next);
  AssetHandler themeAssetMiddleware(AssetHandler next);
  std::shared_ptr<mediaTokenStore> ensureMediaTokenStore();

  // --- used by the shell support (logger, single-instance lock) ---
  void showMainWindowFrom(std::string_view source);
  void recordDiagnosticMetric(std::string_view signal, std::string_view detail);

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

  // --- tab runtime ---
  // A copy of the tab's runtime fields, taken under mu (shared); the zero copy for a null tab.
  desktop::tabRuntimeSnapshot tabRuntimeSnapshot(const std::shared_ptr<WorkspaceTab>& tab) const;

  // The shell context; null before startup.
  ShellContext shellContext() const;

  // --- fields ---
  mutable base::RWMutex mu;
  std::map<std::string, std::shared_ptr<WorkspaceTab>> tabs;              // mu
  std::vector<std::string> tabOrder;                                      // mu
  std::string activeTabID;                                                // mu
  std::map<std::string, std::shared_ptr<WorkspaceTab>> detachedSessions;  // mu

  std::mutex singleSurfaceMu;
  std::mutex sessionRemovalMu;
  std::mutex runtimeRebuildMu;
  base::RWMutex runtimeAdmissionMu;

  std::mutex tabsSaveMu;
  uint64_t tabsSaveVersion = 0;         // mu
  uint64_t tabsLastWrittenVersion = 0;  // tabsSaveMu

  std::atomic<bool> forceQuit{false};
  std::atomic<bool> backgroundMaximised{false};
  std::atomic<int32_t> desktopLocale{0};
  std::atomic<bool> startupReady{false};

  std::shared_ptr<mediaTokenStore> mediaTokens;  // made by NewApp; re-made under mu when absent
  // The clock of a store ensureMediaTokenStore makes; null for the real clock (tests set a fake
  // one before the first media token).
  base::Clock* mediaTokenClock = nullptr;

 private:
  ShellContext ctx_;  // written by startup before any task starts
};

// A new application object: nothing started, no file read.
std::shared_ptr<App> NewApp();

}  // namespace kestovan::desktop
