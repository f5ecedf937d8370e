/*
 * Works out where settings, state, caches, sessions and worktrees live. The platform's home,
 * config and cache folders come from a process-wide set of functions that ScopedOSFolders can
 * swap; the KESTOVAN_* variables override the locations built on them. Paths are worked out anew
 * on each call, so a changed environment or folder set takes effect at once. An empty string means
 * that a location is unknown, and the functions building on it check for that before joining
 * anything to it.
 */
#include "paths/locations.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/digest.h"
#include "base/env.h"
#include "base/format.h"
#include "base/unicode.h"
#include "paths/expand.h"
#include "paths/paths.h"

namespace kestovan::paths {

namespace {

// stat follows symbolic links, so a dangling link does not exist here, while a directory does.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An absolute, existing-or-not value of $XDG_*; relative values are ignored.
std::string absoluteEnv(std::string_view name) {
  std::string v = base::env::Get(name);
  return IsAbs(v) ? v : std::string();
}

// HOME wins over the account database, which is asked only when HOME is unset or empty. A failed
// account lookup ends as an empty string, not as an error.
std::string hostHomeDir() {
  std::string home = base::env::Get("HOME");
  if (!home.empty()) return home;
  auto account = hostOSAccount();
  return account ? account->home : std::string();
}

std::string hostConfigDir() {
  std::string xdg = absoluteEnv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = hostHomeDir();
  return home.empty() ? std::string() : Join({home, ".config"});
}

std::string hostCacheDir() {
  std::string xdg = absoluteEnv("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = hostHomeDir();
  return home.empty() ? std::string() : Join({home, ".cache"});
}

// A function-local static is built on first use, so the mutex is ready even for callers that run
// during static initialisation.
std::mutex& foldersMutex() {
  static std::mutex mu;
  return mu;
}

// Hold foldersMutex for as long as the returned reference is in use; the slot itself has no
// protection. It starts out with the host's folders.
std::shared_ptr<const OSFolders>& foldersSlot() {
  static std::shared_ptr<const OSFolders> slot = std::make_shared<const OSFolders>(HostOSFolders());
  return slot;
}

// A folder function that was left unset counts as an unknown folder; calling it would throw.
std::string call(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

bool isWindows() { return CurrentOSFolders().platform == Platform::kWindows; }

std::string stateRoot() { return MemoryUserDir(); }

// Each code point mapped to its simple lower case (Windows names are case-insensitive beyond
// ASCII too); bytes that are not valid UTF-8 are kept as they are.
std::string lowerUnicode(std::string_view s) { return base::ToLowerUnicode(s); }

}  // namespace

base::Result<OSAccount> hostOSAccount() {
  const uid_t uid = ::getuid();
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when there is no fixed limit; 16384 bytes is then the first try.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // The buffer doubles until the entry fits, but no longer once it has reached 1 MiB: from 16384
    // bytes that is six doublings. After that ERANGE is reported like any other error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return base::Fail(base::ErrnoError(fmt::format("user: lookup userid {}", uid), rc));
    }
    // A zero return code with a null result means that the lookup worked but the user has no
    // entry.
    if (result == nullptr) {
      return base::Fail(base::NewError(fmt::format("user: unknown userid {}", uid)));
    }
    OSAccount account;
    account.uid = std::to_string(uid);
    // The fields point into buf, so they are copied into strings before it goes away. A null field
    // becomes "", as a std::string must not be built from a null pointer.
    account.username = result->pw_name ? result->pw_name : "";
    account.home = result->pw_dir ? result->pw_dir : "";
    return account;
  }
}

OSFolders HostOSFolders() {
  OSFolders f;
  f.platform = Platform::kPosix;
  f.user_home_dir = hostHomeDir;
  f.user_config_dir = hostConfigDir;
  f.user_cache_dir = hostCacheDir;
  return f;
}

// Returns a copy so that the lock is released before a caller runs one of the folder functions;
// such a function may then ask for the current folders itself without a deadlock.
OSFolders CurrentOSFolders() {
  std::lock_guard lock(foldersMutex());
  return *foldersSlot();
}

// The swap is visible to the whole process, not just to this thread, and the lock covers only the
// swap itself. Nested guards must end in reverse order, since each one puts back the set it found.
ScopedOSFolders::ScopedOSFolders(OSFolders folders) {
  std::lock_guard lock(foldersMutex());
  saved_ = *foldersSlot();
  foldersSlot() = std::make_shared<const OSFolders>(std::move(folders));
}

ScopedOSFolders::~ScopedOSFolders() {
  std::lock_guard lock(foldersMutex());
  foldersSlot() = std::make_shared<const OSFolders>(std::move(saved_));
}

std::string userHomeDir() { return call(CurrentOSFolders().user_home_dir); }
std::string osUserConfigDir() { return call(CurrentOSFolders().user_config_dir); }
// Only the cache folder is trimmed; the home and config folders are passed on as their functions
// return them.
std::string osUserCacheDir() { return base::Trimmed(call(CurrentOSFolders().user_cache_dir)); }

// Trimming comes first so that a blank value counts as unset. Expansion comes before absUserPath
// so that a value such as "${HOME}/x" is judged absolute or relative by its expanded form, and a
// "~" brought in by a variable still works.
std::string cleanEnvDir(std::string_view name) {
  std::string value = base::Trimmed(base::env::Get(name));
  if (value.empty()) return "";
  return absUserPath(ExpandVars(value));
}

std::string absUserPath(std::string_view path) {
  std::string value(path);
  // Only a bare "~" or one followed by a separator means the home folder; "~name" is an ordinary
  // relative name. With home "/home/u", "~/x" drops its first two characters and becomes
  // "/home/u/x". If the home folder is unknown, the "~" stays as written.
  if (value == "~" || value.starts_with("~/") || value.starts_with("~\\")) {
    if (std::string home = userHomeDir(); !home.empty()) {
      value = value.size() == 1 ? home : Join({home, std::string_view(value).substr(2)});
    }
  }
  if (!IsAbs(value)) {
    // When no absolute form can be found, the cleaned path is returned instead, so the result may
    // still be relative.
    if (auto abs = Abs(value)) return *abs;
  }
  return CleanPath(value);
}

std::string samePathKey(std::string_view path) {
  if (path.empty()) return "";
  auto abs = Abs(path);
  return abs ? *abs : CleanPath(path);
}

// An empty path equals nothing, not even another empty one, so two unknown locations are never
// taken for the same place.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  return samePathKey(a) == samePathKey(b);
}

// Keeps the order of arrival and the first spelling of each path. Entries are compared through
// samePath, so a relative and an absolute spelling of one place count as duplicates, and blank
// input is skipped.
void appendUniquePath(std::vector<std::string>& list, std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return;
  std::string cleaned = CleanPath(t);
  for (const std::string& existing : list) {
    if (samePath(existing, cleaned)) return;
  }
  list.push_back(std::move(cleaned));
}

std::string IsolatedHomeDir() { return cleanEnvDir("KESTOVAN_HOME"); }

// KESTOVAN_HOME beats everything. After that Windows prefers the config folder and falls back to
// the home folder, while other platforms do the reverse: "/home/u" gives "/home/u/.kestovan", and
// the config folder is used only when no home is known.
std::string KestovanHomeDir() {
  std::string isolated = IsolatedHomeDir();
  if (!isolated.empty()) return isolated;
  const std::string home = userHomeDir();
  const std::string config = osUserConfigDir();
  if (isWindows()) {
    if (!config.empty()) return Join({config, "kestovan"});
    if (!home.empty()) return Join({home, "AppData", "Roaming", "kestovan"});
    return "";
  }
  if (!home.empty()) return Join({home, ".kestovan"});
  if (!config.empty()) return Join({config, "kestovan"});
  return "";
}

std::string UserConfigPath() {
  std::string dir = KestovanHomeDir();
  return dir.empty() ? std::string() : Join({dir, "config.toml"});
}

std::string legacyOSSupportDir() {
  // With an isolated home the older locations are left out, so settings from the user's real
  // folders do not leak into it.
  if (!IsolatedHomeDir().empty()) return "";
  std::string config = osUserConfigDir();
  if (config.empty()) return "";
  std::string dir = Join({config, "kestovan"});
  // On Windows the home directory normally is this very folder, so there is no separate older one
  // to report.
  if (samePath(dir, KestovanHomeDir())) return "";
  return dir;
}

std::vector<std::string> legacyXDGConfigPaths() {
  std::vector<std::string> out;
  if (!IsolatedHomeDir().empty() || isWindows()) return out;
  // Unlike absoluteEnv, cleanEnvDir expands references and makes a relative value absolute instead
  // of ignoring it. If the variable names ~/.config, the entry added below is the same path and is
  // listed once.
  std::string xdg = cleanEnvDir("XDG_CONFIG_HOME");
  if (!xdg.empty()) appendUniquePath(out, Join({xdg, "kestovan", "config.toml"}));
  std::string home = userHomeDir();
  if (!home.empty()) {
    appendUniquePath(out, Join({home, ".config", "kestovan", "config.toml"}));
  }
  return out;
}

std::string LegacyUserConfigPath() {
  std::string support = legacyOSSupportDir();
  if (support.empty()) return "";
  std::string path = Join({support, "config.toml"});
  if (samePath(path, UserConfigPath())) return "";
  return path;
}

// The current path comes first, then the older ones. One file may appear twice, which does no harm
// to isUserConfigPath, as it only asks whether some candidate matches.
std::vector<std::string> userConfigCandidatePaths() {
  std::vector<std::string> out;
  if (std::string p = UserConfigPath(); !p.empty()) out.push_back(std::move(p));
  if (std::string p = LegacyUserConfigPath(); !p.empty()) out.push_back(std::move(p));
  for (std::string& p : legacyXDGConfigPaths()) {
    if (!p.empty()) out.push_back(std::move(p));
  }
  return out;
}

bool isUserConfigPath(std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return false;
  auto abs_path = Abs(t);
  for (const std::string& candidate_raw : userConfigCandidatePaths()) {
    std::string_view candidate = base::TrimSpace(candidate_raw);
    if (candidate.empty()) continue;
    auto abs_candidate = Abs(candidate);
    // Both sides are compared in the same form: absolute if both could be made so, otherwise both
    // merely cleaned.
    bool match = (abs_path && abs_candidate) ? *abs_path == *abs_candidate
                                             : CleanPath(t) == CleanPath(candidate);
    if (match) return true;
  }
  return false;
}

std::string userConfigLoadPath() {
  std::string primary = UserConfigPath();
  if (primary.empty()) return LegacyUserConfigPath();
  if (exists(primary)) return primary;
  std::string legacy = LegacyUserConfigPath();
  if (!legacy.empty() && exists(legacy)) return legacy;
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (!samePath(xdg, primary) && exists(xdg)) return xdg;
  }
  // With no file found anywhere the current path is returned all the same, so a non-empty result
  // does not prove that the file exists; SourcePathForRoot checks again.
  return primary;
}

std::string legacyConfigPath() {
  if (!IsolatedHomeDir().empty()) return "";
  std::string home = userHomeDir();
  if (home.empty()) return "";
  return Join({home, ".kestovan", "config.json"});
}

// The older TOML paths without the current one, each listed once. With "/home/u" as home and
// XDG_CONFIG_HOME unset, the host's config folder and the ~/.config entry both lead to
// "/home/u/.config/kestovan/config.toml", which is added a single time.
std::vector<std::string> LegacyUserConfigPaths() {
  std::vector<std::string> out;
  const std::string primary = UserConfigPath();
  if (std::string support = legacyOSSupportDir(); !support.empty()) {
    std::string path = Join({support, "config.toml"});
    if (!samePath(path, primary)) out.push_back(std::move(path));
  }
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (samePath(xdg, primary)) continue;
    bool listed = false;
    for (const std::string& existing : out) listed = listed || samePath(existing, xdg);
    if (!listed) out.push_back(xdg);
  }
  return out;
}

std::vector<std::string> KestovanManagedConfigPaths() {
  std::vector<std::string> out;
  // The current path goes in first, so it keeps its place when a later entry names the same file.
  // An unknown path is dropped by appendUniquePath.
  appendUniquePath(out, UserConfigPath());
  for (const std::string& p : LegacyUserConfigPaths()) appendUniquePath(out, p);
  if (std::string legacy = legacyConfigPath(); !legacy.empty()) appendUniquePath(out, legacy);
  return out;
}

std::string MemoryUserDir() {
  std::string state = cleanEnvDir("KESTOVAN_STATE_HOME");
  if (!state.empty()) return state;
  return KestovanHomeDir();
}

// KESTOVAN_CACHE_HOME is used as it is, an isolated home gets a "cache" subfolder, and otherwise
// the platform's cache folder gets a "kestovan" one.
std::string CacheDir() {
  std::string cache = cleanEnvDir("KESTOVAN_CACHE_HOME");
  if (!cache.empty()) return cache;
  std::string isolated = IsolatedHomeDir();
  if (!isolated.empty()) return Join({isolated, "cache"});
  std::string os_cache = osUserCacheDir();
  if (!os_cache.empty()) return Join({os_cache, "kestovan"});
  return "";
}

namespace {
std::string underHome(std::initializer_list<std::string_view> rest) {
  std::string home = KestovanHomeDir();
  if (home.empty()) return "";
  std::string out = home;
  for (std::string_view e : rest) out = Join({out, e});
  return out;
}
// Built on the platform's cache folder alone, so neither KESTOVAN_HOME nor KESTOVAN_CACHE_HOME
// moves the leases and locks: runs with different settings but the same cache folder still meet
// there.
std::string underOSCache(std::string_view leaf) {
  std::string cache = osUserCacheDir();
  if (cache.empty()) return "";
  return Join({cache, "kestovan", leaf});
}
std::string underState(std::string_view leaf) {
  std::string state = stateRoot();
  if (state.empty()) return "";
  return Join({state, leaf});
}
}  // namespace

std::string RemoteStateDir() { return underHome({"remote"}); }
std::string RemoteKnownHostsPath() { return underHome({"remote", "known_hosts"}); }
std::string MissingReasoningWarnStateDir() { return underHome({"state"}); }
std::string UserCredentialsPath() { return underHome({".env"}); }
std::string WorkspaceLeaseDir() { return underOSCache("workspace-leases"); }
std::string RepairMutationLockDir() { return underOSCache("repair-mutation-locks"); }
std::string ArchiveDir() { return underState("archive"); }
std::string SessionDir() { return underState("sessions"); }

std::string DeliveryWorktreeDir() {
  if (std::string state = cleanEnvDir("KESTOVAN_STATE_HOME"); !state.empty()) {
    return Join({state, "worktrees"});
  }
  if (std::string home = IsolatedHomeDir(); !home.empty()) return Join({home, "worktrees"});
  // The state root on Windows would lie in the config folder by default; worktrees go to the cache
  // folder or, failing that, to the local application data under home.
  if (isWindows()) {
    if (std::string cache = osUserCacheDir(); !cache.empty()) {
      return Join({cache, "kestovan", "worktrees"});
    }
    std::string home = userHomeDir();
    if (home.empty()) return "";
    return Join({home, "AppData", "Local", "kestovan", "worktrees"});
  }
  // Reached only when neither override is set, so the state root is KestovanHomeDir, for instance
  // "/home/u/.kestovan/worktrees".
  return underState("worktrees");
}

std::string ProjectSessionDir(std::string_view workspace_root) {
  std::string root = base::Trimmed(workspace_root);
  std::string state = stateRoot();
  if (root.empty() || state.empty()) return "";
  auto abs = Abs(root);
  // The slug is taken from the absolute path, so a relative and an absolute spelling of one
  // workspace share a session folder. "/home/u/app" gives "projects/-home-u-app/sessions" under
  // the state root.
  std::string absolute = abs ? *abs : root;
  return Join({state, "projects", WorkspaceSlug(absolute), "sessions"});
}

std::string WorkspaceSlug(std::string_view path) {
  // Lower-casing on Windows gives spellings that differ only in case one slug: "C:\Src\App"
  // becomes "c--src-app".
  std::string slug = isWindows() ? lowerUnicode(path) : std::string(path);
  for (char& c : slug) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return BoundFilenameComponent(slug, 255);
}

// A limit of zero or less means no limit. A longer name keeps a prefix and gains "-" and 16 hex
// digits, 17 bytes in all: with limit 255 the prefix has at most 238. The hash covers the whole
// name, so long names with a common beginning still get different results, barring a hash
// collision.
std::string BoundFilenameComponent(std::string_view name, int limit) {
  if (limit <= 0 || name.size() <= static_cast<size_t>(limit)) return std::string(name);
  const uint64_t hash = base::Fnv1a64(name);
  // A limit below 17 cannot hold the hash; the prefix then is empty (callers pass 200 and up).
  size_t keep = limit > 17 ? static_cast<size_t>(limit - 17) : 0;
  // The cut may fall inside a multi-byte character, so the prefix shrinks until it is valid UTF-8
  // and can end up shorter than keep.
  std::string_view prefix = name.substr(0, keep);
  while (!prefix.empty() && !base::ValidUTF8(prefix)) prefix.remove_suffix(1);
  return fmt::format("{}-{:016x}", prefix, hash);
}

// A project's own file wins over the user's settings. For an empty root or "." the result is the
// bare relative name, which depends on the current directory.
std::string SourcePathForRoot(std::string_view workspace_root) {
  std::string candidate = (workspace_root.empty() || workspace_root == ".")
                              ? std::string("kestovan.toml")
                              : Join({CleanPath(workspace_root), "kestovan.toml"});
  if (exists(candidate)) return candidate;
  std::string load = userConfigLoadPath();
  if (!load.empty() && exists(load)) return load;
  return "";
}

std::string userConfigDisplayPath() {
  std::string path = UserConfigPath();
  if (path.empty()) return "<os-config-dir>/kestovan/config.toml";
  std::string home = userHomeDir();
  if (!home.empty()) {
    auto rel = Rel(home, path);
    // A path outside the home folder would need ".." to reach it and is shown in full instead.
    // Inside it, "/home/u/.kestovan/config.toml" is shown as "~/.kestovan/config.toml".
    if (rel && !rel->starts_with("..")) {
      std::string out = "~/" + *rel;
      for (char& c : out) {
        if (c == '\\') c = '/';
      }
      return out;
    }
  }
  return path;
}

}  // namespace kestovan::paths
