// A front end's hold on one session file, and the teardown of a deleted session's jobs.
//
// SessionLeaseKeeper holds the cross-process lease of the one session file a front end has bound,
// so that two processes never write the same transcript. It holds no lease or exactly one:
// Rebind takes the new lease before it lets the old one go, so a refused rebind keeps the
// session the front end already has.
//
//   SessionLeaseKeeper keeper;
//   if (auto err = keeper.Rebind(path)) show(SessionInUseMessage(err));
//   ctl->SetOnSessionRecovered([&](const SessionRecoveryInfo& i) {
//     return keeper.HandleSessionRecovered(i);
//   });
//   ...
//   keeper.Release();
//
// SessionDestroyHandle is what Controller::BeginDestroySession hands back: the session's running
// jobs have been killed; Wait, WaitAll and Finish see the teardown through.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "jobs/jobs.h"
#include "session/lease.h"

namespace kestovan::control {

struct SessionRecoveryInfo;

class SessionLeaseKeeper {
 public:
  // Blank path: releases the held lease. The path of the held lease (by canonical form): keeps
  // it. Otherwise acquires the path's lease, then releases the old one; a failed acquisition is
  // returned unchanged and the old lease stays held.
  base::Error Rebind(std::string_view path);
  // Follows a committed recovery copy: Rebind to its (trimmed) RecoveryPath; nothing when blank.
  // A lease held elsewhere gives "bind recovery session: <in-use text>; close the other Kestovan
  // window or process first"; any other failure is logged and reported as "bind recovery
  // session: unable to secure recovered transcript".
  base::Error HandleSessionRecovered(const SessionRecoveryInfo& info);
  // Releases the held lease, if any. Idempotent.
  void Release();
  // The canonical path of the held lease, or "".
  std::string HeldPath();

 private:
  base::Error rebindLocked(std::string_view path);

  std::mutex mu_;
  std::shared_ptr<session::SessionLease> lease_;
};

// The user's text for a lease held elsewhere: "this session is in use by another Kestovan process
// (pid N on HOST, since HH:MM)" from the holder's record (host and time only when known), or
// "this session is in use by another Kestovan window or process" without a record naming a pid.
std::string SessionInUseMessage(const base::Error& err);
// The same followed by "; close the other Kestovan window or process first".
std::string SessionInUseAdvice(const base::Error& err);

// The teardown of one session's jobs.
struct SessionDestroyHandle {
  // Waits up to the job manager's teardown grace; the jobs that had not ended.
  std::function<jobs::TeardownResult()> Wait;
  // Waits without limit until every stopped job has ended.
  std::function<void()> WaitAll;
  // The same, given up when ctx ends: true once every stopped job has ended.
  std::function<bool(const base::Context& ctx)> WaitAllUntil;
  // Makes the job manager forget the session and its jobs.
  std::function<void()> Finish;
  // There were jobs to stop (the teardown goes on in the background).
  bool Async = false;
};

// One entry of a session's files, in removal order (sessionArtifacts).
struct sessionArtifact {
  enum kind_t { kTree, kFile, kSubagents, kMarker };
  std::string path;  // kSubagents: the parent branch id
  kind_t kind = kFile;
};
// Everything a session keeps on disk, in the order it is removed: the jobs folder, the
// transcript, the front end's own files of the session (after_transcript, in order), its side
// files, the guardian transcript, its cursor and side files, the checkpoint folder, the subagent
// transcripts of the session, and the cleanup-pending marker last.
std::vector<sessionArtifact> sessionArtifacts(std::string_view path,
                                              std::span<const std::string> after_transcript = {});
// Removes them in that order; missing ones are no failure, the first other failure is returned
// and what follows stays (the marker included). An empty path does nothing.
base::Error removeSessionArtifacts(std::string_view path,
                                   std::span<const std::string> after_transcript = {});
base::Error RemoveSessionArtifacts(std::string_view path,
                                   std::span<const std::string> after_transcript = {});
// Finishes the removals of folder whose cleanup-pending marker is still there, after the
// folder's side-file reconciliation; failures as "<session path>: <cause>", joined.
base::Error ReconcileCleanupPending(std::string_view folder);

// A resume after this long without activity finds the provider's prompt cache gone.
inline constexpr base::Duration kColdResumeIdle = std::chrono::hours(24);

class Controller;
// A front end's shutdown: the controllers it replaced (in the order given, oldest first) are
// released, then the bound one is closed, then the keeper's lease goes (keeper may be null), so
// the last save of the bound session still runs under the lease.
void ShutdownSession(const std::vector<std::shared_ptr<Controller>>& older,
                     const std::shared_ptr<Controller>& bound, SessionLeaseKeeper* keeper);

class jobsBinding;
// The job binding over a job manager: the bound session is the manager's active session (its
// branch id and artifact folder), job views and notes are that session's.
std::shared_ptr<jobsBinding> newManagerJobs(std::shared_ptr<jobs::Manager> manager);

}  // namespace kestovan::control
