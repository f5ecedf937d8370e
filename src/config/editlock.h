// Path resolution and edit locks of configuration files.
//
// A read or write of a configuration file touches the file its path resolves to through symbolic
// links (also for files that do not exist yet); a project file must not resolve outside its own
// folder. Edits are serialised by one process-wide edit mutex and, across the processes of one OS
// account, by one lock file per resolved file in a registry under the account's home folder.
// While an edit lock is held, its paths are pinned: every resolution of them in this process gives
// the file that was locked.
//
// Calling order: take a lock, load, change, save; the lock is given back when its holder goes out
// of scope (or on an earlier Release). The edit mutex is not re-entrant: code holding an edit lock
// takes no second one. Every wait is bounded by the caller's context and by the lock's own time
// limit (5 seconds), which covers the process edit mutex and the lock files together.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/release.h"
#include "paths/locations.h"

namespace kestovan::config {

// Locks the user configuration file. Once the process edit mutex is held it does not fail: a
// failure to take the lock file is recorded (see currentUserConfigEditLockError) until the holder
// is released, and the mutex stays held either way. Fails only when ctx ends, or the 5 seconds
// pass, before the mutex is free ("lock config edits: <ctx error>"); nothing is held then.
base::Result<base::Releaser> LockUserConfigEdits(const base::Context& ctx);
// Locks one configuration file (LockConfigFilesEdits with one path).
base::Result<base::Releaser> LockConfigFileEdits(const base::Context& ctx, std::string_view path);
// Locks a set of configuration files; blank paths are skipped, duplicates locked once, lock files
// taken in ascending lock-path order, the process mutex and all of them within 5 seconds in
// total. A failure leaves nothing held.
base::Result<base::Releaser> LockConfigFilesEdits(const base::Context& ctx,
                                                  const std::vector<std::string>& paths);
base::Result<base::Releaser> lockConfigFilesEdits(const base::Context& ctx,
                                                  const std::vector<std::string>& paths);
// The lock file of one configuration file, without the process mutex and without pins (the
// credentials store's lock uses it inside its own mutex), waited for within timeout and ctx.
base::Result<base::Releaser> acquireConfigFileEditLockWithTimeout(const base::Context& ctx,
                                                                  std::string_view path,
                                                                  std::chrono::nanoseconds timeout);

// The path a read or write of a configuration file touches: the pinned file while an edit lock
// holds the path, else the path made absolute with its links resolved (a missing tail allowed).
// Without the user rules the result must lie within the resolved folder of the path.
base::Result<std::string> resolveConfigAccessPath(std::string_view path, bool user_rules);
// resolveConfigAccessPath with the user rules exactly for user configuration files.
base::Result<std::string> resolveConfigReadPath(std::string_view path);

struct ConfigPathStat {
  std::string path;  // the resolved read path
  bool exists = false;
};
// Resolves the read path and examines it; a missing file is no error.
base::Result<ConfigPathStat> statConfigPath(std::string_view path);

// The failure of the current LockUserConfigEdits, or no error. Saves of the user scope refuse to
// write while there is one.
base::Error currentUserConfigEditLockError();

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the package and its tests.

struct ConfigEditTarget {
  std::string logicalKey;
  std::string resolvedPath;
  std::string lockPath;
};

base::Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool user_rules);
// The cleaned path with its links resolved; missing trailing elements are joined back onto the
// resolved nearest existing ancestor.
base::Result<std::string> evalSymlinksAllowMissing(std::string_view path);
bool pathWithinRoot(std::string_view folder, std::string_view path);
base::Result<ConfigEditTarget> resolveConfigEditTarget(std::string_view path);
// The key pins are recorded under: the trimmed path made absolute and cleaned. Letter case and
// backslashes are kept: they name different files here.
base::Result<std::string> configEditPathKey(std::string_view path);
base::Result<std::string> configEditLockRegistryDir();
base::Result<std::string> configFileEditLockPathResolved(std::string_view resolved_path);
base::Result<base::Releaser> acquireConfigEditLockPath(const base::Context& ctx,
                                                       std::string_view lock_path);
base::Result<base::Releaser> acquireConfigEditLockPathWithTimeout(const base::Context& ctx,
                                                                  std::string_view lock_path,
                                                                  std::chrono::nanoseconds timeout);
// Records pins (logical key to resolved path) and returns their holder.
base::Releaser activateConfigEditPins(const std::vector<ConfigEditTarget>& targets);
// The pinned resolved path of path, if an edit lock holds it.
std::optional<std::string> pinnedConfigEditPath(std::string_view path);

// The account record the lock registry is placed by (hostOSAccount unless a test replaced it).
using OSAccountLookup = std::function<base::Result<paths::OSAccount>()>;
// Replaces the account lookup for its lifetime (tests).
class ScopedOSAccountLookup {
 public:
  explicit ScopedOSAccountLookup(OSAccountLookup lookup);
  ~ScopedOSAccountLookup();
  ScopedOSAccountLookup(const ScopedOSAccountLookup&) = delete;
  ScopedOSAccountLookup& operator=(const ScopedOSAccountLookup&) = delete;

 private:
  OSAccountLookup saved_;
};

}  // namespace kestovan::config
