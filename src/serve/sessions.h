// The routes that change which session file the controller works on or remove a saved session:
// "/new", "/fork", "/resume" and "/delete-session" (serve/sessions.cpp). The first three hold the
// host's bindMu for their whole run and move the session lease with the controller; deletion
// holds it while it checks the session and takes its lease, refuses the current session and any
// session another process holds, stays inside the session folder and, when background jobs of
// the session do not stop in time, hides the session at once and removes its files later.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "control/binding.h"
#include "control/delayed_removal.h"
#include "jobs/jobs.h"
#include "serve/handlers.h"
#include "serve/http.h"
#include "session/lease.h"

namespace kestovan::serve {

// Waits for the session's jobs within the job manager's own bound and ends the destroy when none
// timed out; the jobs that timed out. Without Wait: Finish, and no jobs.
jobs::TeardownResult finishSessionDestroy(const control::SessionDestroyHandle& h);

// Removes a saved session (the transcript path) with everything it keeps on disk: the removal of
// the session controller's own list (control::RemoveSessionArtifacts: the transcript, its side
// files, the guardian transcript, the job and checkpoint folders, the subagent records of the
// session, and the cleanup-pending marker last). Missing files are skipped; the first other
// failure is returned and what follows it stays, the marker included.
base::Error removeSessionFiles(std::string_view path);

// A removal gate: given up once the server stops waiting, so that a removal whose jobs end
// later touches nothing (its marker finishes it at the next start).
using delayedDeleteGate = control::DelayedRemovalGate;

// The delayed removal of a deleted session on its own task: waits without a bound for the
// session's jobs (WaitAll), removes the files (a failure is logged as "serve: delayed session
// delete failed" with "path" and "err"; the marker then stays and the session stays hidden) and
// ends the destroy (Finish). A gate given up before the files go leaves everything as it is.
void delayedSessionDelete(const std::string& path, const control::SessionDestroyHandle& h,
                          delayedDeleteGate* gate = nullptr);

// The delayed removals a server started, each on a thread of its own.
class delayedDeletes {
 public:
  // The session's lease (may be null) is held until the removal has ended, so that the session
  // cannot be resumed while its files go.
  void start(std::string path, control::SessionDestroyHandle h,
             std::shared_ptr<session::SessionLease> lease = nullptr);
  // Waits up to limit for every removal started so far; the ones still waiting for their jobs
  // then are given up (their threads are let go). True when all had ended.
  bool wait(base::Duration limit) { return removals_.Wait(limit); }

 private:
  control::DelayedRemovals removals_{"serve: start delayed session delete"};
};

// The lease keeper of the host rebound to path (an empty path releases it); success without one.
base::Error rebindSessionLease(handlerHost& host, std::string_view path);

// The four routes over a host.
class sessionHandlers {
 public:
  explicit sessionHandlers(handlerHost& host) : host_(host) {}

  // POST /new: a fresh session of the session folder; the lease follows.
  void newSession(const Request& req, Response& res);
  // POST /fork {"turn", "name"}: the conversation up to that turn in a new file, switched to;
  // answers {"path"}.
  void fork(const Request& req, Response& res);
  // POST /resume {"path"}: a saved session of the session folder (links resolved, strictly
  // inside it) continued; refused while a turn runs.
  void resume(const Request& req, Response& res);
  // POST /delete-session {"name"}: a saved session other than the current one removed.
  void deleteSession(const Request& req, Response& res);

  delayedDeletes& deletes() { return deletes_; }

 private:
  handlerHost& host_;
  delayedDeletes deletes_;
};

}  // namespace kestovan::serve
