// One tab of the desktop window: where it works (scope, workspace root, topic), the session file
// it writes, the controller that runs that session, the settings for the next controller and the
// cross-process lease of the session file. The App owns every tab (tabs, detachedSessions).
//
// Guards: fields marked "mu" are read and written under the App's mu (writers exclusively,
// readers at least shared), also for a tab no longer registered. The lease fields have their own
// lock, taken last: no other desktop lock is taken while sessionLeaseMu is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "desktop/mcp_view.h"
#include "desktop/telemetry.h"
#include "session/lease.h"

namespace kestovan::control {
class SessionAPI;
}
namespace kestovan::event {
struct Event;
}

namespace kestovan::desktop {

class tabEventSink;
struct tabDisplayState;
struct HistoryMessage;

// The identity of a session file everywhere in the desktop (registry, leases, detached runtimes,
// duplicate checks): the canonical session key of the tab's canonical path; "" for a blank path.
std::string sessionRuntimeKey(std::string_view path);

struct WorkspaceTab {
  const std::string ID;  // "tab_" + 32 hex digits; "detached_" + 16 for a detached runtime

  std::string Scope;                          // mu: "global" or "project"
  std::string WorkspaceRoot;                  // mu
  std::string SharedHostKey;                  // mu
  std::string TopicID;                        // mu
  std::string TopicTitle;                     // mu
  std::string topicTitleSource;               // mu: "auto" or "manual"
  std::string SessionPath;                    // mu: canonical (canonicalTabSessionPath)
  bool ReadOnly = false;                      // mu: a channel session shown read-only
  std::shared_ptr<control::SessionAPI> Ctrl;  // mu
  std::string Label;                          // mu
  bool Ready = false;                         // mu
  std::string StartupErr;                     // mu
  bool StartupErrLeaseHeld = false;           // mu
  std::string runtimeID;                      // mu

  std::shared_ptr<session::SessionLease> sessionLease;  // sessionLeaseMu
  std::mutex sessionLeaseMu;
  // The key the lease covers: written under sessionLeaseMu, read by anyone (its own leaf lock;
  // an atomic shared_ptr's embedded spin lock is invisible to the race checker).
  mutable std::mutex sessionLeaseKeyMu;
  std::string sessionLeaseKey;  // sessionLeaseKeyMu

  std::shared_ptr<tabEventSink> sink;  // mu
  std::function<void()> buildCancel;   // mu
  uint64_t buildGeneration = 0;        // mu
  bool removed = false;                // mu
  std::mutex reconcileMu;
  std::mutex turnStartMu;
  std::string ActivityStatus;  // mu

  std::mutex saveMu;
  bool saving = false;               // saveMu
  bool saveAgain = false;            // saveMu
  int saveFailures = 0;              // saveMu
  base::Time lastAutosaveWarnAt{};   // saveMu
  bool closing = false;              // saveMu
  std::condition_variable saveCond;  // on saveMu

  std::string model;                  // mu
  std::optional<std::string> effort;  // mu
  std::string tokenMode;              // mu
  std::string mode;                   // mu
  std::string goal;                   // mu
  std::string toolApprovalMode;       // mu
  // The MCP servers switched off in this tab, each with its view when it was switched off, and
  // the tab's display order of servers; both copied when the tab is cloned or forked.
  std::map<std::string, ServerView> disabledMCP;  // mu
  std::vector<std::string> mcpOrder;              // mu

  // Usage and read telemetry of the session named by telemetrySessionKey (telemetry.cpp).
  mutable std::mutex telemMu;
  std::vector<readFileRecord> readTelemetry;  // telemMu
  sessionUsageStats usageTelemetry;           // telemMu
  std::string telemetrySessionKey;            // telemMu
  telemetryWriteState telemWrites;            // its own lock, inside telemMu

  // Display state of the running turn (display_turns.cpp); shared with a detached clone.
  std::mutex displayStateMu;
  std::shared_ptr<tabDisplayState> displayState;  // displayStateMu

  explicit WorkspaceTab(std::string id) : ID(std::move(id)) {}
  WorkspaceTab(const WorkspaceTab&) = delete;
  WorkspaceTab& operator=(const WorkspaceTab&) = delete;

  // The path the tab writes: the stored path when its key is the lease's, else the controller's
  // path when it has one, else the stored path (trimmed). Callers hold mu at least shared.
  std::string currentSessionPath() const;
  // The same rule on copies of the fields (the controller may be null), for callers that read
  // the fields under mu and call the controller after releasing it.
  static std::string currentSessionPathOf(std::string_view storedPath, std::string_view leaseKey,
                                          control::SessionAPI* ctrl);
  // The controller runs a turn, waits on a prompt or has background jobs.
  bool hasActiveRuntimeWork() const;

  // Takes the lease of the path's session (nothing for a blank key; nothing touched when the
  // held lease already covers it; callers leave read-only tabs out). The new lease is held before the old one is
  // released; on failure the old one stays and the error is returned as it is.
  base::Error ensureSessionLease(std::string_view sessionPath);
  void releaseSessionLease();
  // Takes the lease out without releasing it (to hand it to another tab object).
  std::shared_ptr<session::SessionLease> takeSessionLease();
  // Installs lease (may be null) and releases the old one unless it is the same lease.
  void adoptSessionLease(std::shared_ptr<session::SessionLease> lease);
  // Releases the lease only when it covers that session key.
  void releaseSessionLeaseForKey(std::string_view key);

  void storeSessionLeaseRuntimeKey(std::string_view key);
  std::string sessionLeaseRuntimeKey() const;

  // --- telemetry (telemetry.cpp); each takes telemMu ---
  void recordReadFile(std::string_view path, int64_t turn, int64_t timeMs, int64_t offset,
                      int64_t limit, bool truncated);
  void recordTurnStarted(int64_t nowMs);
  void recordTurnDone(int64_t nowMs);
  void recordUsage(const event::Event& e);
  // Recomputes the cost with the pricing by source; false: nothing was changed.
  bool repriceUsage(const std::map<std::string, std::optional<provider::Pricing>>& pricing);
  tabTelemetrySnapshot telemetrySnapshot() const;
  // Empties the totals and binds them to the path's session.
  void resetTelemetry(std::string_view sessionPath);
  // Makes sure the totals belong to that session (loads its side file when they do not).
  void syncTelemetryToSession(std::string_view sessionPath);
  // The snapshot with a running turn counted up to nowMs.
  tabTelemetrySnapshot telemetrySnapshotAt(int64_t nowMs) const;
  // Replaces the totals with the session's side file and binds them to its key.
  void loadTelemetryForSession(std::string_view sessionPath);
  // Moves totals bound to staleKey (or to no session) to recoveryKey; true when it did.
  bool rebindTelemetrySession(std::string_view staleKey, std::string_view recoveryKey);
  // Queues a write of the side file of the session; true when the caller must run
  // runTelemetryWrites (no write task is running).
  bool queueTelemetryWrite(std::string_view sessionPath, base::Clock* clock);
  // The write task: writes until nothing is queued.
  void runTelemetryWrites();
  // Waits until every queued side-file write is done (tests, shutdown).
  void waitTelemetryWrites();

  // --- display turns (display_turns.cpp) ---
  std::shared_ptr<tabDisplayState> displayBufferState();
  void adoptDisplayState(std::shared_ptr<tabDisplayState> state);
  void resetDisplayTurn();
  void recordDisplayEvent(const event::Event& e);
  std::vector<HistoryMessage> takeDisplayTurn(bool keepExecutorOutput);
};

// adoptSessionLease on a tab that may be absent: without a tab the lease is released.
void adoptSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                       std::shared_ptr<session::SessionLease> lease);

}  // namespace kestovan::desktop
