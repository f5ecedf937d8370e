// The session runtime registry: one entry for every tab that has or is building a runtime, so
// that at most one live runtime (controller, sink, lease) writes a session file in this process.
// An entry records the session key it writes, the epoch every event of the tab carries, its phase
// and the start-up issue the front end shows. The registry maps live on App (runtimeByID,
// runtimeBySessionKey) and, with every entry field, are guarded by App::mu; the operations are
// App members (session_runtime.cpp).
//
// Phases: "starting" (a build is on its way; waiters of claimSessionRuntime block on the ready
// signal, which exists exactly in this phase), "ready", "lease_blocked", "failed" and "closing"
// (the entry left the registry).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/ready_signal.h"

namespace kestovan::desktop {

struct WorkspaceTab;

using SessionRuntimePhase = std::string;
inline constexpr std::string_view kRuntimeStarting = "starting";
inline constexpr std::string_view kRuntimeReady = "ready";
inline constexpr std::string_view kRuntimeLeaseBlocked = "lease_blocked";
inline constexpr std::string_view kRuntimeFailed = "failed";
inline constexpr std::string_view kRuntimeClosing = "closing";

// Why a runtime is not ready.
struct SessionRuntimeIssue {
  std::string Code;        // "startup_failed" or "session_lease_held"
  std::string Message;     // user-facing text
  bool Retryable = false;  // true only for "session_lease_held"
  int64_t HolderPID = 0;   // from the lease holder's record; 0 when unknown
  std::string HolderHost;  // that record's host name, trimmed
  std::string AcquiredAt;  // that record's time, RFC 3339 in UTC; "" when unknown

  bool operator==(const SessionRuntimeIssue&) const = default;
};

// "code", "message", "retryable", then "holderPid", "holderHost", "acquiredAt" when set.
base::Json ToJson(const SessionRuntimeIssue& issue);

// The runtime state the front end shows for a tab.
struct SessionRuntimeView {
  SessionRuntimePhase Phase;
  std::string Epoch;
  std::optional<SessionRuntimeIssue> Issue;

  bool operator==(const SessionRuntimeView&) const = default;
};

// "phase", "epoch", then "issue" when there is one.
base::Json ToJson(const SessionRuntimeView& view);

// One registry entry (owned by the registry maps; every field under App::mu).
struct desktopSessionRuntime {
  const std::string ID;  // "runtime_" + 24 hex digits
  std::string Key;       // the session key it is registered under; "" when none
  std::string Epoch;     // "epoch_" + 24 hex digits; replaced when a controller becomes ready
  SessionRuntimePhase Phase;
  std::shared_ptr<const SessionRuntimeIssue> Issue;  // null when none
  // The tab (visible or detached) whose runtime this is. Weak: a closed tab's leftover entry
  // does not keep its controller alive.
  std::weak_ptr<WorkspaceTab> Owner;
  // Raised and dropped when the entry leaves "starting"; non-null exactly in that phase.
  std::shared_ptr<base::ReadySignal> readyCh;

  explicit desktopSessionRuntime(std::string id) : ID(std::move(id)) {}
  bool ownedBy(const std::shared_ptr<WorkspaceTab>& tab) const;
};

// The result of reserving a session path for a tab's entry, passed by value to commit and
// rollback. The zero reservation (no entry) makes both do nothing.
struct sessionRuntimeReservation {
  std::shared_ptr<desktopSessionRuntime> runtime;
  std::shared_ptr<WorkspaceTab> tab;
  std::string previousKey;  // the entry's Key when reserved
  std::string key;          // the reserved key
  std::string epoch;        // the entry's Epoch when reserved
};

// prefix + "_" + 24 lower-case hex digits (12 random bytes); when the random source fails,
// prefix + "_" + the UTC time as YYYYMMDDhhmmss.nnnnnnnnn.
std::string newSessionRuntimeID(std::string_view prefix);
// The same with the random digits (or the random source's failure) and the time given.
std::string sessionRuntimeIDFrom(std::string_view prefix, const base::Result<std::string>& hex,
                                 base::Time now);

// The issue to show for a start-up error (null for none): "session_lease_held" (retryable, the
// busy text, the holder's pid, host and time when the lease error carries its record) for the
// lease-held error anywhere in the chain, else "startup_failed" with the error's text.
std::shared_ptr<const SessionRuntimeIssue> sessionRuntimeIssueForError(const base::Error& err);

// The error is (or wraps) a lease error whose holder record names this process: its pid, its
// session writer id and (trimmed) its host name.
bool sameCurrentProcessLease(const base::Error& err);

// The id of a detached runtime: "detached_" and the first 16 hex digits of the key's SHA-256
// (the same for every clone of one session).
std::string detachedRuntimeTabID(std::string_view sessionKey);

}  // namespace kestovan::desktop
