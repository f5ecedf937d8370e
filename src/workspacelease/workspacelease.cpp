/*
 * Grants one workspace's write lease to one owner at a time by taking an in-process token first
 * and an exclusive file lock second. Copies of an Owner share one OwnerState, which holds the run
 * and background counts, the lease flags and the releaser. AcquireWrite lets a single task per
 * owner do the acquiring while others wait for its outcome. The end of a run, the end of a
 * background hold and a finished acquisition all lead to applyRelease, which gives the lease back
 * once both counts are zero. Waiting, joining and releasing happen outside the mutexes, because
 * those steps can block or need the same locks.
 */
#include "workspacelease/workspacelease.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <list>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "base/format.h"
#include "filelock/filelock.h"
#include "filelock/local_token.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

namespace kestovan::workspacelease {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 75ms;

// Process-wide: two owners of one workspace (two desktop tabs) share one token.
std::shared_ptr<filelock::LocalToken> lookupLocal(const std::string& key) {
  static filelock::LocalTokenTable table;
  return table.Get(key);
}

base::Result<std::string> absPath(std::string_view path) {
  if (path.starts_with('/')) return paths::CleanPath(path);
  std::string cwd(PATH_MAX, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      // Saved first, because formatting the message may change errno.
      const int err = errno;
      return base::Fail(base::ErrnoError(fmt::format("getcwd {}", path), err));
    }
    cwd.resize(cwd.size() * 2);
  }
  // Cuts the buffer at the terminating NUL; otherwise the padding would end up inside the joined
  // path.
  cwd.resize(std::char_traits<char>::length(cwd.c_str()));
  return paths::CleanPath(cwd + "/" + std::string(path));
}

}  // namespace

namespace detail {

// mu guards the counts, flags, acquireDone and releaseSystem, and tasks_mu guards the retainer
// list. The fields above mu are set by New before the owner is handed out and stay unchanged
// afterwards. clock is a borrowed pointer, so the clock must outlive the owner.
struct OwnerState {
  std::string lockPath;
  WaitNotice onWait;
  std::shared_ptr<filelock::LocalToken> local;
  base::Clock* clock = nullptr;

  mutable std::mutex mu;
  int activeRuns = 0;
  int background = 0;
  bool acquired = false;
  bool acquiring = false;
  bool waiting = false;
  base::ChanPtr<std::monostate> acquireDone;
  // Holds both the file lock and the in-process token, not the file lock alone.
  base::Releaser releaseSystem;

  // The tasks of background holds. Cancelling bg ends their waits when the owner goes away.
  struct Retainer {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::mutex tasks_mu;
  std::list<Retainer> retainers;
  base::Context bg;
  base::CancelFunc cancel_bg;

  OwnerState() { std::tie(bg, cancel_bg) = base::WithCancel(base::Background()); }

  // The retainer threads use this object through a plain reference, so they are cancelled and
  // joined before any member goes away. Neither mutex is held while joining, since a finishing
  // thread still needs mu. The lease is then taken back whatever activeRuns says, as no handle is
  // left to end those runs.
  ~OwnerState() {
    cancel_bg();
    std::list<Retainer> tasks;
    {
      std::lock_guard lock(tasks_mu);
      tasks.swap(retainers);
    }
    tasks.clear();  // joins
    base::Releaser release;
    {
      std::lock_guard lock(mu);
      release = std::move(releaseSystem);
      acquired = false;
    }
  }

  // Gives the lease back when it is held and nothing keeps it.
  void applyRelease() {
    base::Releaser release;  // given back outside the mutex
    {
      std::lock_guard lock(mu);
      if (!acquired || acquiring || activeRuns > 0 || background > 0) return;
      // Cleared before the lock is really given back. An AcquireWrite arriving in between starts a
      // new acquisition and queues on the token until the release has run.
      acquired = false;
      release = std::move(releaseSystem);
    }
  }

  // One acquisition: the in-process token, then the lock file. Returns their holder.
  base::Result<base::Releaser> acquire(const base::Context& ctx) {
    bool noticed = false;
    // Fires once per acquisition, whether the token or the lock file causes the first wait. The
    // callback runs without mu, so it may call State.
    auto notice = [&] {
      if (noticed) return;
      noticed = true;
      {
        std::lock_guard lock(mu);
        waiting = true;
      }
      if (onWait) onWait();
    };
    if (!local->TryTake()) {
      notice();
      if (base::Error err = local->Take(ctx)) return base::Fail(err);
    }
    // Gives the token back on every way out, after the file lock when there is one.
    base::Releaser token([token = local] { token->Give(); });
    // The token stays held while polling, so within one process a single owner per workspace tries
    // the lock file.
    for (;;) {
      auto held = filelock::tryLockFile(lockPath);
      if (held) {
        // The file lock goes first, then the token. In the other order the next owner in this
        // process could get the token, find the file still locked and sleep a whole poll interval.
        return base::InOrder(std::move(*held), std::move(token));
      }
      if (!base::Is(held.error(), filelock::errFileLockHeld)) {
        return base::Fail(base::Errorf("acquire workspace write lease: {}", held.error()));
      }
      // Held by another process: poll until it lets go.
      notice();
      if (base::Error err = clock->Sleep(ctx, kPollInterval)) return base::Fail(err);
    }
  }

  void reapFinishedRetainers() {
    std::list<Retainer> done;
    {
      std::lock_guard lock(tasks_mu);
      for (auto it = retainers.begin(); it != retainers.end();) {
        // Taken before the splice, which moves the node into done; stepping from it afterwards
        // would walk the wrong list.
        auto next = std::next(it);
        if (it->finished->load()) done.splice(done.end(), retainers, it);
        it = next;
      }
    }
    done.clear();  // joins threads that have already finished their work
  }
};

}  // namespace detail

workspacelease::State Owner::State() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  return {state_->acquired, state_->waiting};
}

void Owner::BeginRun() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->activeRuns;
}

void Owner::EndRun() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    // Without the floor, a surplus EndRun would leave -1, the next BeginRun would bring it to 0,
    // and the lease could be given back during an active run.
    if (state_->activeRuns > 0) --state_->activeRuns;
  }
  state_->applyRelease();
}

// The first caller acquires with its own ctx; later callers wait on its channel and then look
// again. If that attempt failed or was cancelled, a waiter starts its own, so one caller's error
// is not passed on to the others.
base::Error Owner::AcquireWrite(const base::Context& ctx) {
  if (!state_) return {};
  detail::OwnerState& s = *state_;
  for (;;) {
    std::unique_lock lock(s.mu);
    if (s.acquired) return {};
    if (!s.acquiring) {
      s.acquiring = true;
      auto done = base::MakeChan<std::monostate>();
      s.acquireDone = done;
      lock.unlock();
      auto release = s.acquire(ctx);
      lock.lock();
      s.acquiring = false;
      s.waiting = false;
      if (release) {
        s.acquired = true;
        s.releaseSystem = std::move(*release);
      }
      // Closed after the flags are set and while mu is still held, so a woken waiter sees the
      // outcome. The local done is used because acquireDone may be replaced by a later attempt.
      done->Close();
      lock.unlock();
      // An EndRun during the acquisition found nothing to release, so the check is repeated here;
      // otherwise the lease could stay held with no run behind it.
      s.applyRelease();
      return release ? base::Error() : release.error();
    }
    // Another task of this owner is acquiring: wait for its outcome and look again.
    auto done = s.acquireDone;
    lock.unlock();
    done->Recv(ctx);
    // An open channel means the wait ended because of ctx, not because the other task finished.
    if (!done->Closed()) return ctx.Err();
  }
}

void Owner::RetainUntil(DoneSignal done) {
  if (!state_ || !done) return;
  detail::OwnerState& s = *state_;
  {
    // Checking acquired and raising the count under one lock keeps a concurrent EndRun from giving
    // the lease back in between.
    std::lock_guard lock(s.mu);
    if (!s.acquired) return;
    ++s.background;
  }
  s.reapFinishedRetainers();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(s.tasks_mu);
  s.retainers.push_back({std::jthread([&s, done = std::move(done), finished] {
                           done->Recv(s.bg);
                           {
                             std::lock_guard lock(s.mu);
                             --s.background;
                           }
                           s.applyRelease();
                           // Set as the very last step, so joining a thread marked finished takes
                           // next to no time.
                           finished->store(true);
                         }),
                         finished});
}

std::string Owner::LockPath() const { return state_ ? state_->lockPath : std::string(); }

base::Result<std::string> CanonicalWorkspace(std::string_view path) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(base::NewError("workspace root is empty"));
  auto abs = absPath(trimmed);
  if (!abs) return base::Fail(base::Errorf("resolve workspace root: {}", abs.error()));
  std::string resolved = *abs;
  if (char* real = ::realpath(abs->c_str(), nullptr)) {
    resolved = paths::CleanPath(real);
    std::free(real);
  } else if (const int err = errno; err != ENOENT) {
    return base::Fail(
        base::Errorf("canonicalize workspace root: {}", base::ErrnoError("realpath " + *abs, err)));
  }
  // The nearest folder with a ".git" entry (a directory, or a worktree's file) is the workspace.
  struct stat st {};
  std::string dir = resolved;
  // A path to a file starts the search at its folder. A path that does not exist is searched from
  // itself upwards, so its existing parents can still supply the root.
  if (::stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) dir = paths::Dir(dir);
  for (;;) {
    std::string marker = dir == "/" ? "/.git" : dir + "/.git";
    // With /a/repo/.git present, /a/repo/src gives /a/repo. lstat does not follow links, so a
    // ".git" that is a dangling link counts as well.
    if (::lstat(marker.c_str(), &st) == 0) return dir;
    if (dir == "/") return resolved;
    dir = paths::Dir(dir);
  }
}

// "/Work/App" and "/work/app" both hash as "/work/app" and therefore share one lock file and one
// token. Changing this folding would give running processes different keys for the same workspace,
// and they would no longer exclude each other.
std::string LeaseKey(std::string_view canonical_workspace) {
  std::string identity(canonical_workspace);
  for (char& c : identity) {
    if (c == '\\') c = '/';
  }
  return base::Sha256Hex(base::ToLowerASCII(identity));
}

base::Result<Owner> New(std::string_view workspace_root, std::string_view lease_dir,
                        WaitNotice on_wait, base::Clock& clock) {
  // Resolved before the lease folder is created, so a bad workspace path leaves nothing behind on
  // disk.
  auto canonical = CanonicalWorkspace(workspace_root);
  if (!canonical) return base::Fail(canonical.error());
  std::string dir(base::TrimSpace(lease_dir));
  if (dir.empty()) return base::Fail(base::NewError("workspace lease directory is unavailable"));
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("create workspace lease directory: {}", err));
  }
  std::string key = LeaseKey(*canonical);
  auto state = std::make_shared<detail::OwnerState>();
  state->lockPath = paths::CleanPath(dir + "/" + key + ".lock");
  state->onWait = std::move(on_wait);
  state->local = lookupLocal(key);
  state->clock = &clock;
  return Owner(std::move(state));
}

}  // namespace kestovan::workspacelease
