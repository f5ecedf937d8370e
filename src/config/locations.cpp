/*
 * Works out where the user's configuration, state, cache and credentials live, on top of a small
 * set of path functions that treat paths as plain text. Locations are computed anew on each call
 * from environment variables and from the per-user folder callbacks, which sit in one
 * mutex-guarded slot that ScopedOSFolders swaps for its lifetime. An empty string means that a
 * location cannot be determined, and callers must test for it before joining anything to it. A
 * KESTOVAN_HOME value takes the place of the usual home and also switches off the legacy
 * locations.
 */
#include "config/locations.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "base/env.h"
#include "base/format.h"
#include "config/expand.h"

namespace kestovan::config {

namespace fspath {

// Works on the text alone: nothing is looked up on disk and links are not resolved. Repeated
// slashes and "." elements vanish, ".." removes the element before it, and an empty result becomes
// ".".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] cannot be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch above has already taken a final lone dot, so path[r + 1] is in range here.
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        // For "/a/b/../c", out is "/a/b" here and w stops at 2, the slash before "b". That leaves
        // "/a", and the next element makes it "/a/c".
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A leading ".." of a relative path has nothing to cancel, so it is kept and fenced off:
        // "../../a" stays whole. In a rooted path neither branch applies and "/.." becomes "/".
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      while (r < n && path[r] != '/') out.push_back(path[r++]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Empty elements are skipped, and if all are empty the result is "" and not ".". A later element
// that starts with a slash does not restart the path: "/a" and "/b" give "/a/b".
std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined.push_back('/');
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

// A relative path is taken from the working directory, so the result depends on when it is called.
// It fails only if that directory cannot be read.
base::Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::string buf(4096, '\0');
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    // ERANGE means only that the buffer is too small, so it is doubled and the call repeated.
    if (errno != ERANGE) return base::Fail(base::ErrnoError("getwd"));
    buf.resize(buf.size() * 2);
  }
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return Join({buf, path});
}

// Finds the first element in which the two cleaned paths differ, climbs out of what is left of the
// base and appends what is left of the target. From "/a/b" to "/a/c/d" the paths part at index 3,
// which gives "../c/d".
base::Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  const bool base_slashed = !base.empty() && base[0] == '/';
  const bool targ_slashed = !targ.empty() && targ[0] == '/';
  auto cannot = [&] {
    return base::Fail(
        base::NewError(fmt::format("rel: can't make {} relative to {}", target_path, base_path)));
  };
  // An absolute and a relative path share no known starting point.
  if (base_slashed != targ_slashed) return cannot();
  // Position base[b0:bi] and targ[t0:ti] at the first differing elements.
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  for (;;) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (std::string_view(targ).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Climbing back out of a ".." would need the name of the folder it left, which the text does not
  // hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return cannot();
  if (b0 != bl) {
    size_t seps = 0;
    // One ".." is needed for each leftover base element, which is one more than the slashes
    // between them.
    for (size_t i = b0; i < bl; ++i) seps += base[i] == '/';
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out.push_back('/');
      out += std::string_view(targ).substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

// The last slash is kept in the cut so that the parent of "/a" is "/" and not empty. A path
// without a slash gives ".".
std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  if (i == std::string_view::npos) return Clean("");
  return Clean(path.substr(0, i + 1));
}

// Trailing slashes are ignored, so "/a/b/" gives "b". A path made only of slashes gives "/".
std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 0 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path = path.substr(i + 1);
  return std::string(path);
}

}  // namespace fspath

namespace {

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Follows links, so a dangling link counts as absent, as does a path that stat cannot reach for
// another reason. A folder counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// An absolute, existing-or-not value of $XDG_*; relative values are ignored.
std::string absoluteEnv(std::string_view name) {
  std::string v = base::env::Get(name);
  return fspath::IsAbs(v) ? v : std::string();
}

// $HOME wins over the account's home folder, and a failed account lookup gives "".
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
  return home.empty() ? std::string() : fspath::Join({home, ".config"});
}

std::string hostCacheDir() {
  std::string xdg = absoluteEnv("XDG_CACHE_HOME");
  if (!xdg.empty()) return xdg;
  std::string home = hostHomeDir();
  return home.empty() ? std::string() : fspath::Join({home, ".cache"});
}

// A function-local static is built on first use, so the lock is ready even for code that runs
// during static initialisation.
std::mutex& foldersMutex() {
  static std::mutex mu;
  return mu;
}

// The caller must hold foldersMutex() while it uses the returned reference.
std::shared_ptr<const OSFolders>& foldersSlot() {
  static std::shared_ptr<const OSFolders> slot = std::make_shared<const OSFolders>(HostOSFolders());
  return slot;
}

// Calling an empty std::function would throw, so a callback left unset reads as an unknown folder.
std::string call(const std::function<std::string()>& fn) { return fn ? fn() : std::string(); }

bool isWindows() { return CurrentOSFolders().platform == Platform::kWindows; }

std::string stateRoot() { return MemoryUserDir(); }

// Each code point mapped to its simple lower case (Windows names are case-insensitive beyond
// ASCII too); bytes that are not valid UTF-8 are kept as they are.
std::string lowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 0;
    char32_t c = base::DecodeRune(s, i, n);
    // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 marks a byte that could not be
    // decoded.
    if (c == 0xFFFD && n == 1) {
      out += s[i];
    } else if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else {
      base::AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    i += n;
  }
  return out;
}

}  // namespace

base::Result<OSAccount> hostOSAccount() {
  const uid_t uid = ::getuid();
  // sysconf gives -1 when the system states no limit, hence the starting size of 16384.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  for (;;) {
    struct passwd pw;
    struct passwd* result = nullptr;
    int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &result);
    // Large entries are retried with a doubled buffer. From 16384 that is six doublings up to 1
    // MiB, after which ERANGE is returned as an error.
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0) {
      return base::Fail(base::ErrnoError(fmt::format("user: lookup userid {}", uid), rc));
    }
    // A zero return code with no result means that the lookup worked but the user id has no entry.
    if (result == nullptr) {
      return base::Fail(base::NewError(fmt::format("user: unknown userid {}", uid)));
    }
    // The fields of result point into buf, so they are copied into strings before buf goes away.
    OSAccount account;
    account.uid = std::to_string(uid);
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

// Returns a copy, so callbacks run after the lock is released and may themselves call back into
// this function without a deadlock.
OSFolders CurrentOSFolders() {
  std::lock_guard lock(foldersMutex());
  return *foldersSlot();
}

// The replacement is process-wide, not per thread. Nested values must end in reverse order,
// because each one puts back the folders it found.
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
// Trimming makes a blank cache folder count as none.
std::string osUserCacheDir() { return trimmed(call(CurrentOSFolders().user_cache_dir)); }

// Turns a variable into an absolute, cleaned folder. With home "/h", the value " ~/x/../k " is
// trimmed, its "~/" is replaced by the home folder and the result is "/h/k".
std::string cleanEnvDir(std::string_view name) {
  std::string value = trimmed(base::env::Get(name));
  // Must return before the Abs step, which would turn an unset variable into the working
  // directory.
  if (value.empty()) return "";
  value = ExpandVars(value);
  std::string home = userHomeDir();
  if (!home.empty()) {
    if (value == "~") {
      value = home;
    } else if (value.starts_with("~/") || value.starts_with("~\\")) {
      value = fspath::Join({home, std::string_view(value).substr(2)});
    }
  }
  if (!fspath::IsAbs(value)) {
    if (auto abs = fspath::Abs(value)) value = *abs;
  }
  return fspath::Clean(value);
}

// Compares text after making both paths absolute, so two names joined by a link count as
// different. An empty path matches nothing, not even another empty one.
bool samePath(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  auto canonical = [](std::string_view p) {
    auto abs = fspath::Abs(p);
    return abs ? *abs : fspath::Clean(p);
  };
  return canonical(a) == canonical(b);
}

// The first spelling of a path keeps its place, so callers add paths in order of precedence.
void appendUniquePath(std::vector<std::string>& list, std::string_view path) {
  std::string_view t = base::TrimSpace(path);
  if (t.empty()) return;
  std::string cleaned = fspath::Clean(t);
  for (const std::string& existing : list) {
    if (samePath(existing, cleaned)) return;
  }
  list.push_back(std::move(cleaned));
}

std::string IsolatedHomeDir() { return cleanEnvDir("KESTOVAN_HOME"); }

// The platforms differ in order: Windows prefers the configuration folder, elsewhere "~/.kestovan"
// comes first and the configuration folder is used only when no home is known.
std::string KestovanHomeDir() {
  std::string isolated = IsolatedHomeDir();
  if (!isolated.empty()) return isolated;
  const std::string home = userHomeDir();
  const std::string config = osUserConfigDir();
  if (isWindows()) {
    if (!config.empty()) return fspath::Join({config, "kestovan"});
    if (!home.empty()) return fspath::Join({home, "AppData", "Roaming", "kestovan"});
    return "";
  }
  if (!home.empty()) return fspath::Join({home, ".kestovan"});
  if (!config.empty()) return fspath::Join({config, "kestovan"});
  return "";
}

std::string UserConfigPath() {
  std::string dir = KestovanHomeDir();
  return dir.empty() ? std::string() : fspath::Join({dir, "config.toml"});
}

std::string legacyOSSupportDir() {
  if (!IsolatedHomeDir().empty()) return "";
  std::string config = osUserConfigDir();
  if (config.empty()) return "";
  std::string dir = fspath::Join({config, "kestovan"});
  // Where the configuration folder already holds the current home, as on Windows, there is no
  // separate legacy folder to report.
  if (samePath(dir, KestovanHomeDir())) return "";
  return dir;
}

// Both $XDG_CONFIG_HOME and "~/.config" are tried; if they are the same folder, the second is
// dropped as a duplicate.
std::vector<std::string> legacyXDGConfigPaths() {
  std::vector<std::string> out;
  if (!IsolatedHomeDir().empty() || isWindows()) return out;
  std::string xdg = cleanEnvDir("XDG_CONFIG_HOME");
  if (!xdg.empty()) appendUniquePath(out, fspath::Join({xdg, "kestovan", "config.toml"}));
  std::string home = userHomeDir();
  if (!home.empty()) {
    appendUniquePath(out, fspath::Join({home, ".config", "kestovan", "config.toml"}));
  }
  return out;
}

std::string LegacyUserConfigPath() {
  std::string support = legacyOSSupportDir();
  if (support.empty()) return "";
  std::string path = fspath::Join({support, "config.toml"});
  if (samePath(path, UserConfigPath())) return "";
  return path;
}

// One file may appear twice here: with home "/h", "/h/.config/kestovan/config.toml" can come from
// both legacy sources. isUserConfigPath only looks for a match, so a repeat does no harm there.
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
  auto abs_path = fspath::Abs(t);
  for (const std::string& candidate_raw : userConfigCandidatePaths()) {
    std::string_view candidate = base::TrimSpace(candidate_raw);
    if (candidate.empty()) continue;
    auto abs_candidate = fspath::Abs(candidate);
    // If the working directory is unavailable, a relative path has no absolute form, and the
    // cleaned texts are compared instead.
    bool match = (abs_path && abs_candidate) ? *abs_path == *abs_candidate
                                             : fspath::Clean(t) == fspath::Clean(candidate);
    if (match) return true;
  }
  return false;
}

// The first existing file wins: current, then legacy, then the XDG paths. If none exists the
// current path is returned all the same, so a result does not prove that there is a file.
std::string userConfigLoadPath() {
  std::string primary = UserConfigPath();
  if (primary.empty()) return LegacyUserConfigPath();
  if (exists(primary)) return primary;
  std::string legacy = LegacyUserConfigPath();
  if (!legacy.empty() && exists(legacy)) return legacy;
  for (const std::string& xdg : legacyXDGConfigPaths()) {
    if (!samePath(xdg, primary) && exists(xdg)) return xdg;
  }
  return primary;
}

std::string legacyConfigPath() {
  if (!IsolatedHomeDir().empty()) return "";
  std::string home = userHomeDir();
  if (home.empty()) return "";
  return fspath::Join({home, ".kestovan", "config.json"});
}

// Keeps the search order of userConfigLoadPath but leaves out the current file and lists each path
// once.
std::vector<std::string> LegacyUserConfigPaths() {
  std::vector<std::string> out;
  const std::string primary = UserConfigPath();
  if (std::string support = legacyOSSupportDir(); !support.empty()) {
    std::string path = fspath::Join({support, "config.toml"});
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

// An explicit cache folder wins. Otherwise an isolated home keeps its cache inside itself, and
// only then is the per-user cache folder of the system used.
std::string CacheDir() {
  std::string cache = cleanEnvDir("KESTOVAN_CACHE_HOME");
  if (!cache.empty()) return cache;
  std::string isolated = IsolatedHomeDir();
  if (!isolated.empty()) return fspath::Join({isolated, "cache"});
  std::string os_cache = osUserCacheDir();
  if (!os_cache.empty()) return fspath::Join({os_cache, "kestovan"});
  return "";
}

namespace {
std::string underHome(std::initializer_list<std::string_view> rest) {
  std::string home = KestovanHomeDir();
  // Join skips empty elements, so without this test an unknown home would yield the relative path
  // "remote".
  if (home.empty()) return "";
  std::string out = home;
  for (std::string_view e : rest) out = fspath::Join({out, e});
  return out;
}
// Does not depend on KESTOVAN_HOME or KESTOVAN_CACHE_HOME, so runs with different homes but one
// system cache folder agree on the lease and lock folders.
std::string underOSCache(std::string_view leaf) {
  std::string cache = osUserCacheDir();
  if (cache.empty()) return "";
  return fspath::Join({cache, "kestovan", leaf});
}
std::string underState(std::string_view leaf) {
  std::string state = stateRoot();
  if (state.empty()) return "";
  return fspath::Join({state, leaf});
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

std::string ProjectSessionDir(std::string_view workspace_root) {
  std::string root = trimmed(workspace_root);
  std::string state = stateRoot();
  if (root.empty() || state.empty()) return "";
  // The slug is built from the absolute path, so a workspace gets the same folder whether it is
  // given relative or absolute. With state "/s", root "/w/app" gives
  // "/s/projects/-w-app/sessions".
  auto abs = fspath::Abs(root);
  std::string absolute = abs ? *abs : root;
  return fspath::Join({state, "projects", WorkspaceSlug(absolute), "sessions"});
}

// Separators and drive colons become dashes so that the path fits in one folder name. On Windows
// case is folded first: "C:\Work" gives "c--work".
std::string WorkspaceSlug(std::string_view path) {
  std::string slug = isWindows() ? lowerUnicode(path) : std::string(path);
  for (char& c : slug) {
    if (c == '\\' || c == '/' || c == ':') c = '-';
  }
  return BoundFilenameComponent(slug, 255);
}

// Names within the limit, counted in bytes, pass unchanged, and a limit of zero or less means no
// limit. A longer name is cut and gets a hash of the full name, so names with the same beginning
// stay apart.
std::string BoundFilenameComponent(std::string_view name, int limit) {
  if (limit <= 0 || name.size() <= static_cast<size_t>(limit)) return std::string(name);
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : name) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  // A limit below 17 cannot hold the hash; the prefix then is empty (callers pass 200 and up).
  size_t keep = limit > 17 ? static_cast<size_t>(limit - 17) : 0;
  // The dash and 16 hex digits take 17 bytes, so a limit of 255 keeps 238. The cut may split a
  // multi-byte character, and the loop below then drops bytes until the prefix is valid UTF-8.
  std::string_view prefix = name.substr(0, keep);
  while (!prefix.empty() && !base::ValidUTF8(prefix)) prefix.remove_suffix(1);
  return fmt::format("{}-{:016x}", prefix, hash);
}

// A project file in the workspace takes precedence over the user's file; "" means that neither
// exists.
std::string SourcePathForRoot(std::string_view workspace_root) {
  std::string candidate = (workspace_root.empty() || workspace_root == ".")
                              ? std::string("kestovan.toml")
                              : fspath::Join({fspath::Clean(workspace_root), "kestovan.toml"});
  if (exists(candidate)) return candidate;
  std::string load = userConfigLoadPath();
  // The check is needed because userConfigLoadPath may name a file that is not there.
  if (!load.empty() && exists(load)) return load;
  return "";
}

// For showing to people, not for opening: nothing here expands the "~" again. With home "/h" the
// path "/h/.kestovan/config.toml" shows as "~/.kestovan/config.toml".
std::string userConfigDisplayPath() {
  std::string path = UserConfigPath();
  if (path.empty()) return "<os-config-dir>/kestovan/config.toml";
  std::string home = userHomeDir();
  if (!home.empty()) {
    auto rel = fspath::Rel(home, path);
    // A relative path that starts with ".." leaves the home folder, so the full path is shown
    // instead.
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

}  // namespace kestovan::config
