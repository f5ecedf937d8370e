// Which workbench target is active: the local agent runtime or one remote workbench on an SSH
// host. The Manager is the single authority on the active target, on the one remote connection
// that exists or is being made, and on the generation numbers that tell asynchronous work (a
// connect attempt, a callback of an old connection, a request of the page) that it has been
// overtaken. It performs no I/O and starts no task; the desktop's connect flow, the client's
// callbacks and the request paths call it and act on its answers.
//
//   auto [id, gen, err] = m.BeginRemoteConnect("h1", "/srv/app");   // attempt gen
//   ... transport initialised ...  m.MarkRemoteConnected(gen);
//   auto active = m.ActivateRemote(gen);                            // remote is the target
//   if (m.IsStale(active->IdentityGen, active->RequestSeq)) drop the result;
//
// Concurrency: any task may call any operation. One mutex serialises them (none calls out while
// holding it); IsStale reads the atomic counters without it. The counters only move under the
// mutex, and the identity generation and request sequence always move together.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::remote::workbench::target {

// A target kind: "local" or "ssh".
using Kind = std::string;
inline constexpr std::string_view kKindLocal = "local";
inline constexpr std::string_view kKindSSH = "ssh";

struct Identity {
  target::Kind Kind;
  std::string HostID;     // empty for local
  std::string Workspace;  // empty for local

  // "ssh:" + HostID + ":" + Workspace for "ssh"; "local" for any other kind (the empty one too).
  std::string String() const;
  bool operator==(const Identity&) const = default;
};

// Exactly {"local", "", ""}.
Identity LocalIdentity();

// What the page offers for reconnecting.
struct RemoteHint {
  std::string HostID;
  std::string Workspace;
  std::string Label;
  bool operator==(const RemoteHint&) const = default;
};

// One remote connection, made or being made; Identity is always of kind "ssh".
struct RemoteState {
  struct Identity Identity;
  bool Connected = false;   // the transport reached the initialised state
  uint64_t Generation = 0;  // the attach generation of the attempt that produced it
  bool operator==(const RemoteState&) const = default;
};

// The active target with the counters that identify the state an operation left the manager in.
struct ActiveTarget {
  struct Identity Identity;
  uint64_t IdentityGen = 0;
  uint64_t RequestSeq = 0;
  bool operator==(const ActiveTarget&) const = default;
};

// BeginRemoteConnect's attempt: the identity being connected and its attach generation.
struct ConnectAttempt {
  struct Identity Identity;
  uint64_t Generation = 0;
  bool operator==(const ConnectAttempt&) const = default;
};

// MarkRemoteDisconnected's answer: the active target after it, and whether the report applied.
struct DisconnectResult {
  ActiveTarget Active;
  bool Changed = false;
};

// The errors, for callers that tell them apart with base::Is.
inline const base::Error ErrConnectInProgress =
    base::NewError("remote connection already in progress");
inline const base::Error ErrRemoteBusy =
    base::NewError("remote target is busy; cancel the turn before switching hosts");
inline const base::Error ErrStaleGeneration = base::NewError("stale remote generation");
inline const base::Error ErrNotConnected = base::NewError("remote not connected");
inline const base::Error ErrDisconnectBusy =
    base::NewError("cannot disconnect while a remote turn is running");

class Manager {
 public:
  // The local identity active, identity generation 1, attach generation and request sequence 0,
  // no remote, no attempt, an empty hint, not busy.
  Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  ActiveTarget Active() const;
  bool Connecting() const;
  RemoteHint LastRemoteHint() const;
  void RememberRemote(std::string_view hostID, std::string_view workspace, std::string_view label);
  // Makes the local identity active and moves both counters; remote and attempt stay.
  ActiveTarget SwitchLocal();
  // Starts attempt G (the next attach generation) for {"ssh", hostID, workspace}; the active
  // target does not change. Fails, changing nothing, while an attempt is in progress or while an
  // existing remote is busy.
  base::Result<ConnectAttempt> BeginRemoteConnect(std::string_view hostID,
                                                  std::string_view workspace);
  // Marks attempt G connected, else "stale remote generation".
  base::Error MarkRemoteConnected(uint64_t generation);
  // Drops attempt G; false (nothing changed) when G is not the attempt in progress.
  bool AbortRemoteConnect(uint64_t generation);
  // A connected attempt G becomes the remote (replacing a previous one, which the caller closes)
  // and the active target; a connected remote G is activated again. Else "remote not connected".
  base::Result<ActiveTarget> ActivateRemote(uint64_t generation);
  void SetRemoteBusy(bool busy);
  // SetRemoteBusy for the remote of generation G only while it is connected; false (nothing
  // changed) otherwise, so a late report of a lost or replaced connection cannot mark a remote
  // busy that no turn end will ever clear.
  bool SetRemoteBusyFor(uint64_t generation, bool busy);
  // The loss of the connected remote G: kept, disconnected, not busy; the local target active
  // when a remote was. Changed is false (and nothing changes) for any other generation.
  DisconnectResult MarkRemoteDisconnected(uint64_t generation);
  std::optional<RemoteState> Remote() const;
  // Forgets the remote and any attempt, the local target active; fails while busy.
  base::Error DetachRemote();
  // Whether either value differs from the current counter. Takes no lock.
  bool IsStale(uint64_t identityGen, uint64_t requestSeq) const;
  // The remote when it is not the active target (connected or not), else none.
  std::optional<RemoteState> RemoteBackground() const;

 private:
  ActiveTarget activeLocked() const;  // mu_ held
  void activateLocked(Identity id);   // mu_ held: sets the target, moves both counters

  mutable std::mutex mu_;
  Identity active_;                        // mu_
  std::atomic<uint64_t> identityGen_{1};   // written under mu_
  std::atomic<uint64_t> attachGen_{0};     // written under mu_
  std::atomic<uint64_t> requestSeq_{0};    // written under mu_, always with identityGen_
  std::optional<RemoteState> remote_;      // mu_
  std::optional<RemoteState> connecting_;  // mu_
  RemoteHint lastRemote_;                  // mu_
  bool busyRemote_ = false;                // mu_
};

}  // namespace kestovan::remote::workbench::target
