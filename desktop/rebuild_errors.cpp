/*
 * Decides whether a tab's runtime may be rebuilt and words the refusals for the user. Active work
 * is read from the controller's status, and a held lease is recognised anywhere in an error chain
 * and wrapped, not replaced. The lease gate runs in a fixed order: reserve the session path in the
 * registry, take the lease, then commit; a failed lease is tried once more as a reclaim within
 * this process before the reservation is rolled back. The app's mutex guards the tab maps that the
 * reclaim check searches.
 */
#include "desktop/rebuild_errors.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "session/lease.h"
#include "session/writer.h"

namespace kestovan::desktop {

namespace {

// Both forms of the lease text start with these words, so the version that names a setting only
// appends to them.
constexpr std::string_view kLeaseBusyText =
    "this session is already open in another Kestovan window or still running in the "
    "background; close the other window or open a copy";

}  // namespace

// The flags print as words: a single background job gives "running=false; pending_prompt=false;
// background_jobs=1". The setting is inserted as it stands, not trimmed as in the lease text.
std::string rebuildBusyError::Message() const {
  return fmt::format(
      "active work is still running; running={}; pending_prompt={}; background_jobs={}; finish "
      "or cancel the current turn, answer pending prompts, and stop background jobs before "
      "changing {}",
      work.running, work.pendingPrompt, work.backgroundJobs, setting);
}

std::string sessionLeaseBusyError::Message() const {
  std::string_view name = base::TrimSpace(setting);
  if (name.empty()) return std::string(kLeaseBusyText);
  return fmt::format("{} before changing {}", kLeaseBusyText, name);
}

// Lets base::Is and base::As search on through the wrapped error. Without a cause the list is
// empty and the search ends here.
std::vector<base::Error> sessionLeaseBusyError::Causes() const {
  if (!err) return {};
  return {err};
}

activeRuntimeWork controllerActiveRuntimeWork(control::SessionAPI* ctrl) {
  if (ctrl == nullptr) return {};
  // One status call fills all three fields, so they describe the same moment.
  control::RuntimeStatus st = ctrl->RuntimeStatus();
  return {.running = st.Running,
          .pendingPrompt = st.PendingPrompt,
          .backgroundJobs = static_cast<int>(st.BackgroundJobs)};
}

bool controllerHasActiveRuntimeWork(control::SessionAPI* ctrl) {
  return controllerActiveRuntimeWork(ctrl).active();
}

base::Error rebuildControllerActiveWorkErrorFor(control::SessionAPI* ctrl, std::string setting) {
  // The same reading decides the refusal and goes into the error, so the text reports exactly the
  // work that caused it.
  activeRuntimeWork work = controllerActiveRuntimeWork(ctrl);
  if (!work.active()) return {};
  return base::MakeError<rebuildBusyError>(std::move(setting), work);
}

base::Error userFacingSessionLeaseError(std::string setting, const base::Error& err) {
  if (!err || !base::Is(err, session::ErrSessionLeaseHeld)) return err;
  // Wraps the whole error and not just the lease-held sentinel, so that details deeper in the
  // chain, such as the holder's record, can still be found.
  return base::MakeError<sessionLeaseBusyError>(std::move(setting), err);
}

std::string sessionPathAfterSnapshot(control::SessionAPI* ctrl, std::string_view path) {
  if (ctrl != nullptr) {
    std::string current(base::TrimSpace(ctrl->SessionPath()));
    if (!current.empty()) return current;
  }
  return std::string(path);
}

bool modelProviderAccessAllowed(const std::optional<std::vector<std::string>>& access,
                                std::string_view provider) {
  // An absent list differs from an empty one: the empty list passes this line, finds no entry in
  // the loop and refuses.
  if (!access) return true;
  std::string_view name = base::TrimSpace(provider);
  for (const auto& entry : *access) {
    if (base::TrimSpace(entry) == name) return true;
  }
  return false;
}

// ---- the lease gate ----

base::Error App::ensureTabSessionLeaseForRebuild(const std::shared_ptr<WorkspaceTab>& tab,
                                                 std::string_view sessionPath,
                                                 std::string_view setting) {
  // Reserving comes first, so a path that another tab's runtime owns is refused before any lease
  // is touched, and there is nothing to roll back.
  auto reserved = reserveSessionRuntimePath(tab, sessionPath);
  if (!reserved) {
    return userFacingSessionLeaseError(std::string(setting), reserved.error());
  }
  const sessionRuntimeReservation& r = *reserved;
  if (!tab) return {};
  // A read-only tab writes nothing and takes no lease.
  base::Error failure = tabIsReadOnly(tab) ? base::Error() : tab->ensureSessionLease(sessionPath);
  if (!failure) {
    commitSessionRuntimePath(r);
    return {};
  }
  if (canReclaimCurrentProcessSessionLease(tab, sessionPath, failure)) {
    auto lease = session::TryReclaimCurrentProcessSessionLease(sessionRuntimeKey(sessionPath));
    if (lease) {
      // The tab owns the lease before the registry entry is committed; a committed key thus stands
      // for a session whose lease is already held.
      tab->adoptSessionLease(std::move(*lease));
      commitSessionRuntimePath(r);
      return {};
    }
    // The reclaim's error replaces the first one, so the caller sees why the last attempt failed.
    failure = lease.error();
  }
  rollbackSessionRuntimePath(r);
  return userFacingSessionLeaseError(std::string(setting), failure);
}

// True only when the error is a lease-held one with its record, the session has a runtime key, and
// no other runtime of this process uses it.
bool App::canReclaimCurrentProcessSessionLease(const std::shared_ptr<WorkspaceTab>& tab,
                                               std::string_view sessionPath,
                                               const base::Error& leaseErr) const {
  if (!tab) return false;
  const std::string key = sessionRuntimeKey(sessionPath);
  if (key.empty()) return false;
  if (!base::Is(leaseErr, session::ErrSessionLeaseHeld)) return false;
  const auto* lease = base::As<session::SessionLeaseError>(leaseErr);
  if (lease == nullptr) return false;
  // When the holder is known, both process and writer must match: the same PID with a different
  // writer ID is still refused. An error without holder details passes on to the checks below.
  if (lease->Info && (lease->Info->PID != static_cast<int64_t>(::getpid()) ||
                      lease->Info->WriterID != session::sessionWriterID())) {
    return false;
  }
  // Held to the end of the function, since both the tab walk and the detached lookup read maps
  // guarded by mu.
  std::shared_lock lock(mu);
  for (const auto& other : runtimeTabsLocked()) {
    if (other == tab) continue;
    // A tab can use the session in two ways, by holding its lease or by having a controller on its
    // path, and either one blocks the reclaim.
    if (other->sessionLeaseRuntimeKey() == key) return false;
    if (other->Ctrl && sessionRuntimeKey(other->currentSessionPath()) == key) return false;
  }
  auto detached = detachedSessions.find(key);
  // A detached entry blocks only while it has a controller. This also catches an entry that is the
  // tab itself, which the loop skips.
  return detached == detachedSessions.end() || !detached->second || !detached->second->Ctrl;
}

// The caller must hold mu, shared or exclusive. A tab found in both maps is listed once, with the
// open tabs before the detached ones.
std::vector<std::shared_ptr<WorkspaceTab>> App::runtimeTabsLocked() const {
  std::vector<std::shared_ptr<WorkspaceTab>> out;
  for (const auto* m : {&tabs, &detachedSessions}) {
    for (const auto& [id, tab] : *m) {
      if (tab && std::find(out.begin(), out.end(), tab) == out.end()) out.push_back(tab);
    }
  }
  return out;
}

}  // namespace kestovan::desktop
