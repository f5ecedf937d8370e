/*
 * Serialises edits of config files with a process-wide mutex and one lock file per resolved config
 * path, kept below the OS user's home. A lock call takes the mutex, resolves the paths, takes the
 * lock files and then pins each logical path to the file it resolved to. While the pins last, path
 * resolution in this process returns the pinned file, even if a symlink has been changed since.
 * The returned releaser undoes this with the mutex last. The user config lock differs in one
 * point: if its lock file fails, it goes on with the mutex alone and records the error.
 */
#include "config/editlock.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "base/digest.h"
#include "base/format.h"
#include "filelock/filelock.h"
#include "filelock/local_token.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::config {

namespace {

constexpr std::chrono::seconds kUserLockTimeout{5};
constexpr std::chrono::seconds kFilesLockTimeout{5};

// The process edit mutex. A token rather than a std::mutex: its holder may be released on another
// thread than the one that locked, and a waiter gives up when its context ends.
filelock::LocalToken& editMutex() {
  static filelock::LocalToken token;
  return token;
}

// Takes the process edit mutex within ctx; the holder gives it back.
base::Result<base::Releaser> takeEditMutex(const base::Context& ctx) {
  if (base::Error err = editMutex().Take(ctx)) {
    return base::Fail(base::Errorf("lock config edits: {}", err));
  }
  // Captures nothing: editMutex() hands out the same static token again when the releaser runs.
  return base::Releaser([] { editMutex().Give(); });
}

// Logical key to the resolved file of every held edit lock.
struct PinTable {
  // Path lookups share this lock; setting and erasing pins takes it exclusively.
  std::shared_mutex mu;
  std::map<std::string, std::string> pins;
};
PinTable& pinTable() {
  static PinTable table;
  return table;
}

// Why the present holder of the user edit lock has no lock file, or no error. It has its own mutex
// because readers need not hold the edit mutex.
struct FailureSlot {
  std::mutex mu;
  base::Error err;
};
FailureSlot& userLockFailure() {
  static FailureSlot slot;
  return slot;
}

struct AccountHook {
  std::mutex mu;
  OSAccountLookup lookup = paths::hostOSAccount;
};
AccountHook& accountHook() {
  static AccountHook hook;
  return hook;
}

// The lookup is copied under the lock and called after it is released. A slow lookup then blocks
// nobody, and one that itself installs a ScopedOSAccountLookup does not deadlock on the hook's
// mutex.
base::Result<paths::OSAccount> currentOSAccount() {
  OSAccountLookup lookup;
  {
    std::lock_guard lock(accountHook().mu);
    lookup = accountHook().lookup;
  }
  if (!lookup) return base::Fail(base::NewError("no account lookup"));
  return lookup();
}

}  // namespace

// Each scope puts back what it found, so nested scopes must end in reverse order. If A and then B
// are installed and A ends first, the host lookup returns while B still lives, and the end of B
// then reinstalls A's.
ScopedOSAccountLookup::ScopedOSAccountLookup(OSAccountLookup lookup) {
  std::lock_guard lock(accountHook().mu);
  saved_ = std::exchange(accountHook().lookup, std::move(lookup));
}

ScopedOSAccountLookup::~ScopedOSAccountLookup() {
  std::lock_guard lock(accountHook().mu);
  accountHook().lookup = std::move(saved_);
}

// ---------------------------------------------------------------------------------------------
// Path resolution.

base::Result<std::string> evalSymlinksAllowMissing(std::string_view path) {
  return paths::EvalSymlinksAllowMissing(path);
}

// Decides by the relative path and not by a text prefix: from "/p", "/p/a" is "a" and lies within,
// while "/pq/a" is "../pq/a" and does not. Links are no concern here, so both arguments should be
// resolved first.
bool pathWithinRoot(std::string_view folder, std::string_view path) {
  auto rel = paths::Rel(folder, path);
  if (!rel || paths::IsAbs(*rel)) return false;
  if (*rel == ".") return true;
  // Testing for "../" with its slash keeps a file whose name merely starts with two dots, such as
  // "..x", inside.
  if (*rel == ".." || rel->starts_with("../")) return false;
  return true;
}

// Makes the path absolute and follows its links; a missing file is allowed. A project file must
// also end up inside its own folder: if "/p/c.toml" links to "/q/x", the call fails.
base::Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool user_rules) {
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(base::NewError("config path is empty"));
  auto abs = paths::Abs(trimmed);
  if (!abs) {
    return base::Fail(
        base::Errorf("resolve config path {}: {}", base::Quote(trimmed), abs.error()));
  }
  auto resolved = evalSymlinksAllowMissing(*abs);
  if (!resolved) {
    return base::Fail(base::Errorf("resolve {} config path {}: {}", user_rules ? "user" : "project",
                                   base::Quote(*abs), resolved.error()));
  }
  std::string file = paths::CleanPath(*resolved);
  // User files skip the check below, so their links may lead to another folder.
  if (user_rules) return file;

  // The folder comes from the path before its own link is followed; taken from the resolved file,
  // the check could never fail. It is then resolved itself, or a project reached through a linked
  // directory would seem to lie outside its root.
  const std::string folder = paths::Dir(*abs);
  auto root = evalSymlinksAllowMissing(folder);
  if (!root) {
    return base::Fail(
        base::Errorf("resolve project root {}: {}", base::Quote(folder), root.error()));
  }
  std::string resolved_root = paths::CleanPath(*root);
  if (!pathWithinRoot(resolved_root, file)) {
    return base::Fail(base::NewError(
        fmt::format("project config path {} resolves outside project root {}: {}",
                    base::Quote(*abs), base::Quote(resolved_root), base::Quote(file))));
  }
  return file;
}

// A pin wins and user_rules is then not looked at, because the rules were applied when the lock
// resolved its target.
base::Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_rules) {
  if (auto pinned = pinnedConfigEditPath(path)) return *pinned;
  return resolveConfigAccessPathUnpinned(path, user_rules);
}

base::Result<std::string> resolveConfigReadPath(std::string_view path) {
  return resolveConfigAccessPath(path, paths::isUserConfigPath(path));
}

base::Result<ConfigPathStat> statConfigPath(std::string_view path) {
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return base::Fail(resolved.error());
  struct stat st;
  if (::stat(resolved->c_str(), &st) == 0) return ConfigPathStat{*resolved, true};
  // A missing file is a normal answer: the resolved path comes back with false. Other failures,
  // such as a denied search of a folder, are errors.
  if (errno == ENOENT) return ConfigPathStat{*resolved, false};
  // Saved first, since building the message may change errno.
  const int err = errno;
  return base::Fail(base::ErrnoError("stat " + *resolved, err));
}

// ---------------------------------------------------------------------------------------------
// Pins.

base::Result<std::string> configEditPathKey(std::string_view path) {
  // The key is the trimmed absolute path with its links not followed, so a pin is found under the
  // name a caller uses. Two links to one file have two keys.
  const std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return base::Fail(base::NewError("lock config edits: empty config path"));
  auto abs = paths::Abs(trimmed);
  if (!abs) return base::Fail(base::Errorf("lock config edits: resolve path: {}", abs.error()));
  return *abs;
}

// Call it with the edit mutex held. The releaser erases by key without asking who set the pin, so
// of two overlapping holders of a key the first to finish would remove the other's pin.
base::Releaser activateConfigEditPins(const std::vector<ConfigEditTarget>& targets) {
  std::vector<std::string> keys;
  {
    std::unique_lock lock(pinTable().mu);
    for (const ConfigEditTarget& t : targets) {
      pinTable().pins[t.logicalKey] = t.resolvedPath;
      keys.push_back(t.logicalKey);
    }
  }
  return base::Releaser([keys = std::move(keys)] {
    std::unique_lock lock(pinTable().mu);
    for (const std::string& key : keys) pinTable().pins.erase(key);
  });
}

// A path that yields no key counts as not pinned; the caller then resolves it the ordinary way and
// reports the error there.
std::optional<std::string> pinnedConfigEditPath(std::string_view path) {
  auto key = configEditPathKey(path);
  if (!key) return std::nullopt;
  std::shared_lock lock(pinTable().mu);
  auto it = pinTable().pins.find(*key);
  if (it == pinTable().pins.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------------------------------------
// Lock files.

base::Result<std::string> configEditLockRegistryDir() {
  auto account = currentOSAccount();
  if (!account) {
    return base::Fail(base::Errorf("lock config edits: resolve OS user: {}", account.error()));
  }
  // The first of uid, user name and home that is not blank names the directory. With a blank uid
  // and the user name "ann", the hash is taken from "ann".
  std::string identity(base::TrimSpace(account->uid));
  if (identity.empty()) identity = base::TrimSpace(account->username);
  if (identity.empty()) identity = base::TrimSpace(account->home);
  if (identity.empty()) {
    return base::Fail(base::NewError("lock config edits: OS user identity unavailable"));
  }
  const std::string_view home = base::TrimSpace(account->home);
  // Needed even when the uid gave an identity, because the directory lies below home.
  if (home.empty())
    return base::Fail(base::NewError("lock config edits: OS user home unavailable"));
  return paths::Join({paths::CleanPath(home), ".kestovan", "locks",
                      "config-edits-" + base::Sha256Hex(identity, 8)});
}

// Expects the resolved path, so that different links to one file meet at the same lock. Hashing
// turns the path into a single file name without separators.
base::Result<std::string> configFileEditLockPathResolved(std::string_view resolved_path) {
  auto dir = configEditLockRegistryDir();
  if (!dir) return base::Fail(dir.error());
  // Case variants of a path share one lock file: that only serialises a little more.
  std::string name = paths::CleanPath(resolved_path);
  std::replace(name.begin(), name.end(), '\\', '/');
  name = base::ToLowerASCII(name);
  return paths::Join({*dir, base::Sha256Hex(name) + ".lock"});
}

// Gathers the three things a lock needs: the key to pin, the file it stands for and the lock file.
base::Result<ConfigEditTarget> resolveConfigEditTarget(std::string_view path) {
  auto key = configEditPathKey(path);
  if (!key) return base::Fail(key.error());
  const std::string_view trimmed = base::TrimSpace(path);
  const bool user_rules = paths::isUserConfigPath(trimmed) ||
                          paths::samePath(trimmed, paths::legacyConfigPath()) ||
                          paths::samePath(trimmed, paths::UserCredentialsPath());
  // Resolved without pins, so the target is where the links lead now and not what another holder
  // pinned earlier.
  auto resolved = resolveConfigAccessPathUnpinned(trimmed, user_rules);
  if (!resolved) return base::Fail(base::Errorf("lock config edits: {}", resolved.error()));
  auto lock_path = configFileEditLockPathResolved(*resolved);
  if (!lock_path) return base::Fail(lock_path.error());
  return ConfigEditTarget{*key, *resolved, *lock_path};
}

base::Result<base::Releaser> acquireConfigEditLockPath(const base::Context& ctx,
                                                       std::string_view lock_path) {
  const std::string dir = paths::Dir(lock_path);
  if (base::Error err = fileutil::MkdirAll(dir, 0700)) {
    return base::Fail(base::Errorf("lock config edits: create lock directory: {}", err));
  }
  struct stat st;
  // lstat looks at the last path component itself. With stat, a link to a directory would pass as
  // a directory, and the chmod below would then change the link's target.
  if (::lstat(dir.c_str(), &st) != 0) {
    const int err = errno;
    return base::Fail(base::Errorf("lock config edits: inspect lock directory: {}",
                                   base::ErrnoError("lstat " + dir, err)));
  }
  if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("lock config edits: unsafe lock directory"));
  }
  // Applies to a directory that existed before as well, which may have had a wider mode.
  if (::chmod(dir.c_str(), 0700) != 0) {
    const int err = errno;
    return base::Fail(base::Errorf("lock config edits: secure lock directory: {}",
                                   base::ErrnoError("chmod " + dir, err)));
  }
  auto held = filelock::Acquire(ctx, lock_path);
  if (!held) return base::Fail(base::Errorf("lock config edits: {}", held.error()));
  return std::move(*held);
}

base::Result<base::Releaser> acquireConfigEditLockPathWithTimeout(
    const base::Context& ctx, std::string_view lock_path, std::chrono::nanoseconds timeout) {
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, timeout);
  auto result = acquireConfigEditLockPath(lock_ctx, lock_path);
  // The timeout limits the wait alone; the lock in result is held on after the cancel.
  cancel();
  return result;
}

// Takes the lock file and nothing else: no edit mutex and no pins.
base::Result<base::Releaser> acquireConfigFileEditLockWithTimeout(
    const base::Context& ctx, std::string_view path, std::chrono::nanoseconds timeout) {
  auto target = resolveConfigEditTarget(path);
  if (!target) return base::Fail(target.error());
  return acquireConfigEditLockPathWithTimeout(ctx, target->lockPath, timeout);
}

// ---------------------------------------------------------------------------------------------
// Edit locks.

base::Result<base::Releaser> LockUserConfigEdits(const base::Context& ctx) {
  // One deadline for the mutex and the lock file; the timer goes when this returns.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kUserLockTimeout);
  base::Releaser stop_timer([cancel = cancel] { cancel(); });
  auto mutex = takeEditMutex(lock_ctx);
  if (!mutex) return base::Fail(mutex.error());
  // From here on nothing fails the call. If the lock file is not free before the deadline, the
  // caller still gets a releaser, but holds just the mutex, without lock file or pins, and learns
  // of it through currentUserConfigEditLockError().
  base::Error failure;
  base::Releaser file;
  base::Releaser pins;
  auto target = resolveConfigEditTarget(paths::UserConfigPath());
  if (!target) {
    failure = target.error();
  } else if (auto taken = acquireConfigEditLockPath(lock_ctx, target->lockPath); !taken) {
    failure = taken.error();
  } else {
    file = std::move(*taken);
  }
  if (failure) {
    std::lock_guard lock(userLockFailure().mu);
    userLockFailure().err = failure;
  } else {
    pins = activateConfigEditPins({*target});
  }
  base::Releaser forget_failure([] {
    std::lock_guard lock(userLockFailure().mu);
    userLockFailure().err = base::Error();
  });
  // The mutex goes last. If it went before the failure is cleared, the next holder could record
  // its own error and have it wiped by this releaser.
  return base::InOrder(std::move(pins), std::move(file), std::move(forget_failure),
                       std::move(*mutex));
}

// Says something about the caller's own lock only while the caller holds it; at other times it
// reports on whoever holds the user lock now.
base::Error currentUserConfigEditLockError() {
  std::lock_guard lock(userLockFailure().mu);
  return userLockFailure().err;
}

// Unlike the user lock, this fails as a whole. If the third of three lock files times out, the two
// already taken and the mutex are given back on return.
base::Result<base::Releaser> lockConfigFilesEdits(const base::Context& ctx,
                                                  const std::vector<std::string>& paths) {
  // One deadline for the mutex and all lock files together; the timer goes when this returns,
  // after whatever a failure leaves to give back.
  auto [lock_ctx, cancel] = base::WithTimeout(ctx, kFilesLockTimeout);
  base::Releaser stop_timer([cancel = cancel] { cancel(); });
  auto mutex = takeEditMutex(lock_ctx);
  if (!mutex) return base::Fail(mutex.error());
  std::vector<ConfigEditTarget> targets;
  std::set<std::string> seen_keys;
  for (const std::string& path : paths) {
    if (base::TrimSpace(path).empty()) continue;
    auto target = resolveConfigEditTarget(path);
    if (!target) return base::Fail(target.error());
    // Drops repeats of one logical path. Two links to the same file both stay, as each name needs
    // its own pin.
    if (!seen_keys.insert(target->logicalKey).second) continue;
    targets.push_back(std::move(*target));
  }
  if (targets.empty()) return base::Fail(base::NewError("lock config edits: no config paths"));

  std::vector<std::string> lock_paths;
  for (const ConfigEditTarget& t : targets) lock_paths.push_back(t.lockPath);
  // A fixed order keeps two processes that lock the same files from each holding one and waiting
  // for the other. Sorting also brings equal paths together, which unique needs to remove them.
  std::sort(lock_paths.begin(), lock_paths.end());
  lock_paths.erase(std::unique(lock_paths.begin(), lock_paths.end()), lock_paths.end());

  // The newest first, so the lock files go back in reverse order of taking.
  base::Releaser files;
  for (const std::string& lock_path : lock_paths) {
    if (base::Error err = fileutil::MkdirAll(paths::Dir(lock_path), 0700)) {
      return base::Fail(base::Errorf("lock config edits: create lock directory: {}", err));
    }
    auto taken = acquireConfigEditLockPath(lock_ctx, lock_path);
    if (!taken) return base::Fail(base::Errorf("lock config edits: {}", taken.error()));
    files = base::InOrder(std::move(*taken), std::move(files));
  }
  // Pins are set once each lock file is held and are erased before any is given back, so no pin
  // outlives its lock.
  return base::InOrder(activateConfigEditPins(targets), std::move(files), std::move(*mutex));
}

base::Result<base::Releaser> LockConfigFilesEdits(const base::Context& ctx,
                                                  const std::vector<std::string>& paths) {
  return lockConfigFilesEdits(ctx, paths);
}

// A blank path is skipped like any other in the list, so it ends in the "no config paths" error.
base::Result<base::Releaser> LockConfigFileEdits(const base::Context& ctx, std::string_view path) {
  return lockConfigFilesEdits(ctx, {std::string(path)});
}

}  // namespace kestovan::config
