#include "session/savelock.h"

#include <memory>
#include <string>

#include "filelock/local_token.h"
#include "session/pathkey.h"

namespace kestovan::session {

namespace {

using namespace std::chrono_literals;

// The per-path mutexes: a token per canonical key, so a holder may be released from another
// thread than the one that took it.
filelock::LocalTokenTable& savePathMutexes() {
  static filelock::LocalTokenTable table;
  return table;
}

}  // namespace

base::Releaser lockSessionSavePath(std::string_view path) {
  std::shared_ptr<filelock::LocalToken> token =
      savePathMutexes().Get(canonicalSessionSavePath(path));
  // The background context never ends, so Take only returns once the token is ours.
  (void)token->Take(base::Background());
  return base::Releaser([token] { token->Give(); });
}

base::Releaser LockSessionMetaPath(std::string_view path) { return lockSessionSavePath(path); }

base::Result<base::Releaser> lockSessionFile(const base::Context& ctx, std::string_view path,
                                             base::Clock& clock,
                                             const SessionFileLockTiming& timing) {
  const base::Time deadline = base::AddClamped(clock.Now(), timing.timeout);
  base::Duration pause = timing.pause > base::Duration::zero() ? timing.pause : 1ms;
  for (;;) {
    auto held = tryLockSessionFile(path);
    if (held) return held;
    if (!base::Is(held.error(), ErrSessionFileLockHeld)) return held;
    const base::Duration remaining = deadline - clock.Now();
    if (timing.timeout <= base::Duration::zero() || remaining <= base::Duration::zero()) {
      return base::Fail(ErrSessionFileLockHeld);
    }
    if (remaining < pause) pause = remaining;
    if (base::Error err = clock.Sleep(ctx, pause)) return base::Fail(err);
  }
}

}  // namespace kestovan::session
