// Where the program keeps its files: the home, state and cache roots, the user configuration file
// and its legacy locations, the credentials file, session and lock folders, and the configuration
// file of a workspace. Nothing here holds state or caches: every call reads the environment (and,
// where said, the file system) again. An empty path means "unknown"; no function here fails.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::paths {

// Which path rules apply. Only the pure rules (home folder layout, legacy locations, workspace
// slugs) differ; the file system is always the host's.
enum class Platform { kPosix, kWindows };

// The operating system's per-user folders and the platform. Each lookup returns "" when the
// folder is unknown; an unset function counts as unknown.
struct OSFolders {
  Platform platform = Platform::kPosix;
  std::function<std::string()> user_home_dir;
  std::function<std::string()> user_config_dir;
  std::function<std::string()> user_cache_dir;
};

// The operating system's record of the current account.
struct OSAccount {
  std::string uid;
  std::string username;
  std::string home;
};
// getpwuid_r of the real user id.
base::Result<OSAccount> hostOSAccount();

// The host's lookups: home is $HOME, else the account record's home; the configuration and cache
// folders are $XDG_CONFIG_HOME / $XDG_CACHE_HOME when absolute (a relative value is ignored), else
// ~/.config and ~/.cache.
OSFolders HostOSFolders();
// The lookups in force (the host's unless a test replaced them).
OSFolders CurrentOSFolders();

// Replaces the lookups for its lifetime (tests). Restores the previous ones on destruction.
class ScopedOSFolders {
 public:
  explicit ScopedOSFolders(OSFolders folders);
  ~ScopedOSFolders();
  ScopedOSFolders(const ScopedOSFolders&) = delete;
  ScopedOSFolders& operator=(const ScopedOSFolders&) = delete;

 private:
  OSFolders saved_;
};

// The program's home folder: KESTOVAN_HOME, else ~/.kestovan (on Windows the roaming application
// data folder + "kestovan").
std::string KestovanHomeDir();
inline std::string kestovanHomeDir() { return KestovanHomeDir(); }
// KESTOVAN_HOME by the directory-variable rule, else "".
std::string IsolatedHomeDir();
// Home folder + "config.toml": the file every save of the user scope writes.
std::string UserConfigPath();
inline std::string userConfigPath() { return UserConfigPath(); }
inline std::string userConfigDir() { return KestovanHomeDir(); }
// The user configuration file to read: UserConfigPath when it exists, else the first existing
// legacy location, else UserConfigPath.
std::string userConfigLoadPath();
// Legacy support folder + "config.toml", unless that is UserConfigPath itself.
std::string LegacyUserConfigPath();
inline std::string legacyUserConfigPath() { return LegacyUserConfigPath(); }
// UserConfigPath, LegacyUserConfigPath and the legacy XDG paths that are known, in that order.
std::vector<std::string> userConfigCandidatePaths();
// Whether path names one of userConfigCandidatePaths (exactly, letter case included).
bool isUserConfigPath(std::string_view path);
inline bool IsUserConfigPath(std::string_view path) { return isUserConfigPath(path); }
// ~/.kestovan/config.json, the legacy JSON configuration; "" with KESTOVAN_HOME set.
std::string legacyConfigPath();
// The legacy user configuration files that differ from UserConfigPath.
std::vector<std::string> LegacyUserConfigPaths();
// Every configuration file the program manages (the built-in tools protect them).
std::vector<std::string> KestovanManagedConfigPaths();
// The state root: KESTOVAN_STATE_HOME, else the home folder.
std::string MemoryUserDir();
inline std::string userSupportDir() { return MemoryUserDir(); }
// The cache root: KESTOVAN_CACHE_HOME, else KESTOVAN_HOME + "cache", else the OS cache folder +
// "kestovan".
std::string CacheDir();
inline std::string userCacheDir() { return CacheDir(); }
std::string RemoteStateDir();
std::string RemoteKnownHostsPath();
std::string MissingReasoningWarnStateDir();
// Always under the OS cache folder, whatever KESTOVAN_HOME / KESTOVAN_CACHE_HOME say.
std::string WorkspaceLeaseDir();
std::string RepairMutationLockDir();
// Home folder + ".env".
std::string UserCredentialsPath();
std::string ArchiveDir();
std::string SessionDir();
// The managed delivery worktrees: KESTOVAN_STATE_HOME, else KESTOVAN_HOME, else (on Windows) the
// local application data folder + "kestovan", else the state folder, joined with "worktrees";
// "" when none is known.
std::string DeliveryWorktreeDir();
// State root + "projects" + WorkspaceSlug(absolute root) + "sessions".
std::string ProjectSessionDir(std::string_view workspace_root);
// A folder name for a workspace path: separators and ":" become "-" (lower-cased first on
// Windows), bounded to 255 bytes.
std::string WorkspaceSlug(std::string_view path);
// name when it fits in limit bytes (or limit <= 0); otherwise its longest prefix of at most
// limit - 17 bytes that is valid UTF-8, "-" and the FNV-1a 64 hash of the whole name in 16 hex
// digits.
std::string BoundFilenameComponent(std::string_view name, int limit);
inline std::string boundFilenameComponent(std::string_view name, int limit) {
  return BoundFilenameComponent(name, limit);
}
// The configuration file that applies to a workspace: its "kestovan.toml" when present, else the
// user configuration file to read when present, else "".
std::string SourcePathForRoot(std::string_view workspace_root);
inline std::string SourcePath() { return SourcePathForRoot("."); }
// UserConfigPath for people to read ("~/..." under the user's home folder).
std::string userConfigDisplayPath();

// Internal helpers, shared with the edit locks.
// The directory-variable rule: trimmed, ${VAR} references expanded, "~" expanded, made absolute,
// cleaned; "" when unset or blank.
std::string cleanEnvDir(std::string_view name);
// A user-given path whose references are expanded: a leading "~", "~/" or "~\" made the user's
// home folder (unchanged when that is unknown), made absolute against the working folder (when
// known) and cleaned. Letter case is kept.
std::string absUserPath(std::string_view path);
// Both non-empty and equal once made absolute and cleaned (byte for byte).
bool samePath(std::string_view a, std::string_view b);
// What samePath compares: the path made absolute and cleaned ("" for ""). Callers that compare
// many paths make each key once.
std::string samePathKey(std::string_view path);
// Appends the trimmed, cleaned path unless it is blank or samePath finds it listed already.
void appendUniquePath(std::vector<std::string>& list, std::string_view path);
std::string legacyOSSupportDir();
std::vector<std::string> legacyXDGConfigPaths();
// The user's home folder as the OS reports it, "" when unknown.
std::string userHomeDir();
// The OS per-user configuration and cache folders, "" when unknown.
std::string osUserConfigDir();
std::string osUserCacheDir();

}  // namespace kestovan::paths
