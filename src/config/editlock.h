// Path resolution and edit locks of configuration files.
//
// A read or write of a configuration file touches the file its path resolves to through symbolic
// links (also for files that do not exist yet); a project file must not resolve outside its own
// folder. Edits are serialised by one process-wide edit mutex and, across the processes of one OS
// account, by one lock file per resolved file in a registry under the account's home folder.
// While an edit lock is held, its paths are pinned: every resolution of them in this process gives
// the file that was locked.
//
// Calling order: take a lock, load, change, save, call the release function on every way out.
// The edit mutex is not re-entrant: code holding an edit lock takes no second one.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "config/locations.h"

namespace kestovan::config {

// Gives back what a lock operation took. It may be called any number of times, from any thread;
// only the first call acts.
using ReleaseFunc = std::function<void()>;

// Locks the user configuration file. Never fails: a failure is recorded (see
// currentUserConfigEditLockError) until the release function runs, and the process edit mutex is
// held either way.
ReleaseFunc LockUserConfigEdits();
// Locks one configuration file (LockConfigFilesEdits with one path).
base::Result<ReleaseFunc> LockConfigFileEdits(std::string_view path);
// Locks a set of configuration files; blank paths are skipped, duplicates locked once, lock files
// taken in ascending lock-path order within 5 seconds in total. A failure leaves nothing held.
base::Result<ReleaseFunc> LockConfigFilesEdits(const std::vector<std::string>& paths);
base::Result<ReleaseFunc> lockConfigFilesEdits(const std::vector<std::string>& paths);
// The lock file of one configuration file, without the process mutex and without pins (the
// credentials store's lock uses it inside its own mutex).
base::Result<ReleaseFunc> acquireConfigFileEditLockWithTimeout(std::string_view path,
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

struct configEditTarget {
  std::string logicalKey;
  std::string resolvedPath;
  std::string lockPath;
};

base::Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool user_rules);
// The cleaned path with its links resolved; missing trailing elements are joined back onto the
// resolved nearest existing ancestor.
base::Result<std::string> evalSymlinksAllowMissing(std::string_view path);
bool pathWithinRoot(std::string_view folder, std::string_view path);
base::Result<configEditTarget> resolveConfigEditTarget(std::string_view path);
// The key pins are recorded under: the trimmed path made absolute and cleaned. Letter case and
// backslashes are kept: they name different files here.
base::Result<std::string> configEditPathKey(std::string_view path);
base::Result<std::string> configEditLockRegistryDir();
base::Result<std::string> configFileEditLockPathResolved(std::string_view resolved_path);
base::Result<ReleaseFunc> acquireConfigEditLockPath(const base::Context& ctx,
                                                    std::string_view lock_path);
base::Result<ReleaseFunc> acquireConfigEditLockPathWithTimeout(std::string_view lock_path,
                                                               std::chrono::nanoseconds timeout);
// Records pins (logical key to resolved path) and returns their release function.
ReleaseFunc activateConfigEditPins(const std::vector<configEditTarget>& targets);
// The pinned resolved path of path, if an edit lock holds it.
std::optional<std::string> pinnedConfigEditPath(std::string_view path);

// The account record the lock registry is placed by (hostOSAccount unless a test replaced it).
using OSAccountLookup = std::function<base::Result<OSAccount>()>;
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
