/*
 * Keeps the registry that records which tab owns the runtime of a session, so that two tabs of
 * this process don't drive the same one. A record is found by its ID, which the tab stores, and by
 * session key once it has one; its owner is a weak reference, checked on lookup. Methods ending in
 * Locked need mu held by the caller, exclusively where they change the maps. A session switch
 * reserves the new key, then commits it or rolls it back, while a starting tab claims its session
 * and may attach to an existing runtime instead. Epochs mark successive states of a runtime and
 * are passed to the tab's event sink.
 */
#include "desktop/session_runtime.h"

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/random.h"
#include "desktop/app.h"
#include "desktop/rebuild_errors.h"
#include "desktop/tab.h"
#include "desktop/tab_identity.h"
#include "desktop/tab_sink.h"
#include "session/lease.h"
#include "session/writer.h"

namespace kestovan::desktop {

namespace {

// How long a claim waits for a starting runtime before it looks again.
constexpr auto kClaimRecheck = std::chrono::milliseconds(250);

void tellSinkEpoch(const std::shared_ptr<WorkspaceTab>& tab, const std::string& epoch) {
  if (tab->sink) tab->sink->setRuntimeEpoch(epoch);
}

// Wakes the waiters and drops the signal, so a null readyCh means there is nothing to wait for. A
// waiter in claimSessionRuntime holds its own shared pointer and can still use the signal after
// the reset.
void closeRuntimeReadyChannelLocked(desktopSessionRuntime& rt) {
  if (!rt.readyCh) return;
  rt.readyCh->Raise();
  rt.readyCh.reset();
}

}  // namespace

// The holder fields are left out when unset; a HolderPID of 0 means the holder isn't known.
base::Json ToJson(const SessionRuntimeIssue& issue) {
  base::Json v = base::Json::object();
  v["code"] = issue.Code;
  v["message"] = issue.Message;
  v["retryable"] = issue.Retryable;
  if (issue.HolderPID != 0) v["holderPid"] = issue.HolderPID;
  if (!issue.HolderHost.empty()) v["holderHost"] = issue.HolderHost;
  if (!issue.AcquiredAt.empty()) v["acquiredAt"] = issue.AcquiredAt;
  return v;
}

base::Json ToJson(const SessionRuntimeView& view) {
  base::Json v = base::Json::object();
  v["phase"] = view.Phase;
  v["epoch"] = view.Epoch;
  if (view.Issue) v["issue"] = ToJson(*view.Issue);
  return v;
}

// The null check matters: once the owner has expired, lock() gives null, which would otherwise
// compare equal to a null tab.
bool desktopSessionRuntime::ownedBy(const std::shared_ptr<WorkspaceTab>& tab) const {
  return tab && Owner.lock() == tab;
}

// Falls back to a time stamp when no random hex could be had, so making an ID doesn't fail. The
// random result and the time are parameters, which lets both branches be run with fixed input.
std::string sessionRuntimeIDFrom(std::string_view prefix, const base::Result<std::string>& hex,
                                 base::Time now) {
  std::string id(prefix);
  id += '_';
  id += hex ? *hex : utcIDStamp(now, '.');
  return id;
}

std::string newSessionRuntimeID(std::string_view prefix) {
  return sessionRuntimeIDFrom(prefix, base::RandomHex(12), base::RealClock().Now());
}

// Null means no error. Only a held lease is marked retryable; other errors become startup_failed
// with their own message. Holder details are filled in only if the error carries lease info, and
// an unset acquisition time stays empty. A lease taken at 12:00:05.9 is reported as 12:00:05,
// since floor drops the fraction.
std::shared_ptr<const SessionRuntimeIssue> sessionRuntimeIssueForError(const base::Error& err) {
  if (!err) return nullptr;
  auto issue = std::make_shared<SessionRuntimeIssue>();
  issue->Code = "startup_failed";
  if (!base::Is(err, session::ErrSessionLeaseHeld)) {
    issue->Message = err.Message();
    return issue;
  }
  issue->Code = "session_lease_held";
  issue->Message = sessionLeaseBusyError("", err).Message();
  issue->Retryable = true;
  if (const auto* lease = base::As<session::SessionLeaseError>(err); lease && lease->Info) {
    issue->HolderPID = lease->Info->PID;
    issue->HolderHost = std::string(base::TrimSpace(lease->Info->Hostname));
    if (lease->Info->AcquiredAt != base::Time{}) {
      // Whole seconds, as the front end shows them.
      issue->AcquiredAt =
          base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(lease->Info->AcquiredAt));
    }
  }
  return issue;
}

// A PID is unique only on one machine and is reused over time, so the writer ID and the trimmed
// host name must match as well. A lease error without holder info counts as not ours.
bool sameCurrentProcessLease(const base::Error& err) {
  const auto* lease = base::As<session::SessionLeaseError>(err);
  if (!lease || !lease->Info) return false;
  const session::SessionLeaseInfo& info = *lease->Info;
  return info.PID == static_cast<int64_t>(::getpid()) &&
         info.WriterID == session::sessionWriterID() &&
         base::TrimSpace(info.Hostname) == base::TrimSpace(session::sessionHostName());
}

// --- the registry ---

bool App::runtimeOwnerLiveLocked(const desktopSessionRuntime& rt) const {
  auto owner = rt.Owner.lock();
  if (!owner) return false;
  if (auto it = tabs.find(owner->ID); it != tabs.end() && it->second == owner) return true;
  for (const auto& [key, tab] : detachedSessions) {
    if (tab == owner) return true;
  }
  return false;
}

// Removes every key that leads to the record, because during a reservation both the old and the
// new key do. Pass a pointer of your own, not a reference to a map element, as the erase would
// destroy it midway.
void App::removeSessionRuntimeMappingsLocked(const runtimePtr& rt) {
  if (!rt) return;
  std::erase_if(runtimeBySessionKey, [&](const auto& kv) { return kv.second == rt; });
  if (auto it = runtimeByID.find(rt->ID); it != runtimeByID.end() && it->second == rt) {
    runtimeByID.erase(it);
  }
}

// Can erase a stale record, so it needs mu held exclusively even though it looks like a plain
// lookup. The result may belong to another tab; callers that need their own must check ownedBy.
App::runtimePtr App::liveSessionRuntimeForKeyLocked(std::string_view key,
                                                    const std::shared_ptr<WorkspaceTab>& tab) {
  auto it = runtimeBySessionKey.find(std::string(key));
  if (it == runtimeBySessionKey.end()) return nullptr;
  runtimePtr rt = it->second;
  if (rt->ownedBy(tab) || runtimeOwnerLiveLocked(*rt)) return rt;
  // A closed tab's leftover entry: it must not keep the session from its next writer.
  removeSessionRuntimeMappingsLocked(rt);
  return nullptr;
}

// Starts in the starting phase with an open ready signal, or goes straight to ready if the tab
// already has a ready controller.
App::runtimePtr App::newSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                             std::string_view key) {
  if (!tab) return nullptr;
  auto rt = std::make_shared<desktopSessionRuntime>(newSessionRuntimeID("runtime"));
  rt->Epoch = newSessionRuntimeID("epoch");
  rt->Phase = std::string(kRuntimeStarting);
  rt->readyCh = std::make_shared<base::ReadySignal>();
  rt->Owner = tab;
  if (tab->Ctrl && tab->Ready) {
    rt->Phase = std::string(kRuntimeReady);
    closeRuntimeReadyChannelLocked(*rt);
  }
  if (!key.empty()) {
    auto it = runtimeBySessionKey.find(std::string(key));
    // If another tab owns the key, the new record stays without one and is reachable only by ID.
    if (it == runtimeBySessionKey.end() || it->second->ownedBy(tab)) {
      rt->Key = std::string(key);
      runtimeBySessionKey[rt->Key] = rt;
    }
  }
  runtimeByID[rt->ID] = rt;
  tab->runtimeID = rt->ID;
  tellSinkEpoch(tab, rt->Epoch);
  return rt;
}

// Checks the owner as well as the ID, so a tab carrying an ID whose record belongs to another tab
// gets null. It changes nothing, so a shared lock is enough.
App::runtimePtr App::runtimeForTabLocked(const std::shared_ptr<WorkspaceTab>& tab) const {
  if (!tab) return nullptr;
  std::string_view id = base::TrimSpace(tab->runtimeID);
  if (id.empty()) return nullptr;
  auto it = runtimeByID.find(std::string(id));
  if (it == runtimeByID.end() || !it->second->ownedBy(tab)) return nullptr;
  return it->second;
}

// Leaving the starting phase wakes the waiters on failure as well as on success, so they can look
// again. The epoch stays as it is; only advanceSessionRuntimeEpochLocked replaces it on an
// existing record.
void App::setSessionRuntimePhaseLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                       std::string_view phase, const base::Error& err) {
  if (!tab) return;
  runtimePtr rt = runtimeForTabLocked(tab);
  if (!rt) {
    const std::string key = sessionRuntimeKey(tab->SessionPath);
    if (!key.empty()) {
      // Another tab's state is never overwritten.
      if (auto other = liveSessionRuntimeForKeyLocked(key, tab); other && !other->ownedBy(tab)) {
        return;
      }
    }
    rt = newSessionRuntimeLocked(tab, key);
  }
  rt->Phase = std::string(phase);
  rt->Issue = sessionRuntimeIssueForError(err);
  if (phase == kRuntimeStarting) {
    // An error passed along with the starting phase is dropped. A runtime that starts again needs
    // a new signal, as the earlier one was raised and released.
    rt->Issue = nullptr;
    if (!rt->readyCh) rt->readyCh = std::make_shared<base::ReadySignal>();
  } else {
    closeRuntimeReadyChannelLocked(*rt);
  }
  tellSinkEpoch(tab, rt->Epoch);
}

// The new epoch invalidates any reservation made under the old one:
// sessionRuntimePathTransitionValidLocked compares the two and refuses the commit.
std::string App::advanceSessionRuntimeEpochLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return "";
  runtimePtr rt = runtimeForTabLocked(tab);
  if (!rt) rt = newSessionRuntimeLocked(tab, sessionRuntimeKey(tab->SessionPath));
  rt->Epoch = newSessionRuntimeID("epoch");
  rt->Phase = std::string(kRuntimeReady);
  rt->Issue = nullptr;
  closeRuntimeReadyChannelLocked(*rt);
  tellSinkEpoch(tab, rt->Epoch);
  return rt->Epoch;
}

SessionRuntimeView App::sessionRuntimeViewLocked(const std::shared_ptr<WorkspaceTab>& tab) const {
  SessionRuntimeView view{.Phase = std::string(kRuntimeStarting)};
  if (!tab) return view;
  if (runtimePtr rt = runtimeForTabLocked(tab)) {
    view.Phase = rt->Phase;
    view.Epoch = rt->Epoch;
    if (rt->Issue) view.Issue = *rt->Issue;
    return view;
  }
  // Without a record the phase is worked out from the tab's own fields and the epoch stays empty.
  // A ready controller wins over a recorded startup error, and the lease issue made here names no
  // holder.
  if (tab->Ctrl && tab->Ready) {
    view.Phase = std::string(kRuntimeReady);
  } else if (tab->StartupErrLeaseHeld) {
    view.Phase = std::string(kRuntimeLeaseBlocked);
    view.Issue =
        *sessionRuntimeIssueForError(base::MakeError<session::SessionLeaseError>("", std::nullopt));
  } else if (!base::TrimSpace(tab->StartupErr).empty()) {
    view.Phase = std::string(kRuntimeFailed);
    view.Issue = SessionRuntimeIssue{.Code = "startup_failed", .Message = tab->StartupErr};
  }
  return view;
}

// False means no tab, or a session owned by another live tab. An empty key returns true with
// nothing bound.
bool App::bindSessionRuntimeKeyLocked(const std::shared_ptr<WorkspaceTab>& tab,
                                      std::string_view sessionPath) {
  if (!tab) return false;
  const std::string key = sessionRuntimeKey(sessionPath);
  if (key.empty()) return true;
  if (auto other = liveSessionRuntimeForKeyLocked(key, tab); other && !other->ownedBy(tab)) {
    return false;
  }
  runtimePtr rt = runtimeForTabLocked(tab);
  if (!rt) {
    newSessionRuntimeLocked(tab, key);
    return true;
  }
  if (rt->Key != key) {
    // The old key is erased only while it still leads to this record; by now it may belong to
    // another tab's runtime.
    if (auto it = runtimeBySessionKey.find(rt->Key);
        !rt->Key.empty() && it != runtimeBySessionKey.end() && it->second == rt) {
      runtimeBySessionKey.erase(it);
    }
    rt->Key = key;
  }
  runtimeBySessionKey[key] = rt;
  return true;
}

// Points the new key at the tab's runtime but leaves its Key alone. When switching from A to B,
// both keys lead to the same record until commit removes A or rollback removes B, so other tabs
// are kept off both meanwhile. An empty reservation, for a null tab or empty key, makes the later
// calls do nothing.
base::Result<sessionRuntimeReservation> App::reserveSessionRuntimePath(
    const std::shared_ptr<WorkspaceTab>& tab, std::string_view sessionPath) {
  const std::string key = sessionRuntimeKey(sessionPath);
  if (!tab || key.empty()) return sessionRuntimeReservation{};
  std::unique_lock lock(mu);
  if (auto other = liveSessionRuntimeForKeyLocked(key, tab); other && !other->ownedBy(tab)) {
    return base::Fail(
        base::Errorf("{}: local runtime already owns session", session::ErrSessionLeaseHeld));
  }
  runtimePtr rt = runtimeForTabLocked(tab);
  if (!rt) rt = newSessionRuntimeLocked(tab, sessionRuntimeKey(tab->currentSessionPath()));
  sessionRuntimeReservation r{
      .runtime = rt, .tab = tab, .previousKey = rt->Key, .key = key, .epoch = rt->Epoch};
  runtimeBySessionKey[key] = rt;
  return r;
}

void App::moveSessionRuntimeKeyLocked(const sessionRuntimeReservation& r) {
  if (!r.previousKey.empty() && r.previousKey != r.key) {
    if (auto it = runtimeBySessionKey.find(r.previousKey);
        it != runtimeBySessionKey.end() && it->second == r.runtime) {
      runtimeBySessionKey.erase(it);
    }
  }
  r.runtime->Key = r.key;
  runtimeBySessionKey[r.key] = r.runtime;
}

void App::commitSessionRuntimePath(const sessionRuntimeReservation& r) {
  if (!r.runtime || r.key.empty()) return;
  std::unique_lock lock(mu);
  moveSessionRuntimeKeyLocked(r);
}

// Fails if the record was released, changed owner or epoch, or lost the reserved key since the
// reservation. Key may already equal the new key, so repeating a finished commit is accepted.
bool App::sessionRuntimePathTransitionValidLocked(const sessionRuntimeReservation& r) const {
  if (!r.runtime || r.key.empty()) return false;
  auto byID = runtimeByID.find(r.runtime->ID);
  if (byID == runtimeByID.end() || byID->second != r.runtime) return false;
  if (!r.runtime->ownedBy(r.tab) || r.runtime->Epoch != r.epoch) return false;
  if (r.runtime->Key != r.previousKey && r.runtime->Key != r.key) return false;
  auto byKey = runtimeBySessionKey.find(r.key);
  return byKey != runtimeBySessionKey.end() && byKey->second == r.runtime;
}

bool App::commitSessionRuntimePathLocked(const sessionRuntimeReservation& r) {
  if (!sessionRuntimePathTransitionValidLocked(r)) return false;
  moveSessionRuntimeKeyLocked(r);
  return true;
}

// When the reserved key is the one the runtime already had, there is nothing to undo, and erasing
// it would drop the tab's current binding.
void App::rollbackSessionRuntimePath(const sessionRuntimeReservation& r) {
  if (!r.runtime || r.key.empty() || r.key == r.previousKey) return;
  std::unique_lock lock(mu);
  if (auto it = runtimeBySessionKey.find(r.key);
      it != runtimeBySessionKey.end() && it->second == r.runtime) {
    runtimeBySessionKey.erase(it);
  }
}

// A true result can only come from attaching to an existing runtime. False also covers a removed
// tab, a finished context and the case where the key was free and is now bound to this tab.
bool App::claimSessionRuntime(const std::shared_ptr<WorkspaceTab>& tab,
                              std::string_view sessionPath, const base::Context& ctx) {
  const std::string key = sessionRuntimeKey(sessionPath);
  if (!tab || key.empty()) return false;
  for (;;) {
    std::shared_ptr<base::ReadySignal> ready;
    {
      std::unique_lock lock(mu);
      if (tab->removed) return false;
      if (auto it = tabs.find(tab->ID); it == tabs.end() || it->second != tab) return false;
      // The tab is registered here, so an entry of its own counts as live.
      runtimePtr rt = liveSessionRuntimeForKeyLocked(key, tab);
      if (rt) {
        if (rt->ownedBy(tab) || rt->Phase != kRuntimeStarting || !rt->readyCh) {
          lock.unlock();
          return attachExistingSessionRuntime(tab, sessionPath, tasksContext());
        }
        ready = rt->readyCh;
      } else {
        // A detached session with a controller can still be attached even when the registry has no
        // live record for its key.
        auto detached = detachedSessions.find(key);
        if (detached != detachedSessions.end() && detached->second && detached->second->Ctrl) {
          lock.unlock();
          return attachExistingSessionRuntime(tab, sessionPath, tasksContext());
        }
        bindSessionRuntimeKeyLocked(tab, sessionPath);
        return false;
      }
    }
    // Another tab is still starting this session: wait for it outside mu, then look again.
    auto [waitCtx, cancel] = base::WithTimeout(ctx, kClaimRecheck, *clock);
    ready->Wait(waitCtx);
    cancel();
    if (ctx.Done()) return false;
  }
}

// The mappings go before mu is released, so a woken waiter finds the key free and can bind it.
// Code still holding the record sees the closing phase.
void App::releaseSessionRuntimeLocked(const std::shared_ptr<WorkspaceTab>& tab) {
  if (!tab) return;
  if (runtimePtr rt = runtimeForTabLocked(tab)) {
    rt->Phase = std::string(kRuntimeClosing);
    closeRuntimeReadyChannelLocked(*rt);
    removeSessionRuntimeMappingsLocked(rt);
  }
  tab->runtimeID.clear();
}

}  // namespace kestovan::desktop
