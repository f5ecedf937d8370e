// Scopes, configuration paths and user-given paths of the install tool, and the host lookups.
#include "installsource/scopes.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "installsource/classify.h"
#include "installsource/records.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::installsource {

namespace {

// The lookups are process-wide: tests replace them, every install reads them.
std::mutex& hostLookupsMu() {
  static std::mutex mu;
  return mu;
}
hostLookups& hostLookupsInForce() {
  // The table is built on first use from the struct's default members, so it holds working lookups
  // before any test replaces them. Use the returned reference only while holding the mutex above.
  static hostLookups l;
  return l;
}
hostLookups currentHostLookups() {
  std::lock_guard lock(hostLookupsMu());
  // The table is copied out under the lock, and the lookup then runs on the copy with the lock
  // released. A lookup that itself asks for another one therefore does not block on this
  // non-recursive mutex.
  return hostLookupsInForce();
}

}  // namespace

base::Result<std::string> defaultCurrentDir() {
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return base::Fail(base::ErrnoError("getwd"));
  return std::string(buf);
}

base::Result<std::string> defaultUserHomeDir() {
  const paths::OSFolders folders = paths::CurrentOSFolders();
  // An unset function counts as an empty home, so both cases end in the same error.
  std::string home = folders.user_home_dir ? folders.user_home_dir() : std::string();
  if (home.empty()) return base::Fail(base::NewError("$HOME is not defined"));
  return home;
}

base::Result<struct stat> defaultLstat(std::string_view path) {
  struct stat st {};
  const std::string p(path);
  if (::lstat(p.c_str(), &st) != 0) return base::Fail(base::ErrnoError("lstat " + p));
  return st;
}

base::Result<std::string> currentDir() { return currentHostLookups().currentDir(); }
base::Result<std::string> userHomeDir() { return currentHostLookups().userHomeDir(); }
base::Result<struct stat> lstatPath(std::string_view path) {
  return currentHostLookups().lstat(path);
}

scopedHostLookups::scopedHostLookups(hostLookups l) {
  std::lock_guard lock(hostLookupsMu());
  // The previous table is kept here, so nested scopes must end in reverse order of creation to get
  // back to the first one.
  saved_ = std::exchange(hostLookupsInForce(), std::move(l));
}

scopedHostLookups::~scopedHostLookups() {
  std::lock_guard lock(hostLookupsMu());
  hostLookupsInForce() = std::move(saved_);
}

// ---------------------------------------------------------------------------------------------
// The tool's scope and path rules.

std::string installSourceTool::installScope(std::string_view kind, std::string_view source,
                                            const request& req) const {
  if (req.scopeExplicit && !req.Scope.empty()) return req.Scope;
  // A workspace root is not enough for this kind: the source must also be a .mcp.json file inside
  // that root.
  if (kind == "mcp") return isProjectMCPJSONSource(source) ? "project" : "global";
  return base::TrimUnicodeSpace(root).empty() ? "global" : "project";
}

bool installSourceTool::isProjectMCPJSONSource(std::string_view source) const {
  if (isURL(source)) return false;
  if (base::ToLowerASCII(paths::Base(source)) != ".mcp.json") return false;
  const std::string_view trimmedRoot = base::TrimUnicodeSpace(root);
  if (trimmedRoot.empty()) return false;
  auto absRoot = paths::Abs(trimmedRoot);
  auto absSource = paths::Abs(source);
  if (!absRoot || !absSource) return false;
  auto rel = paths::Rel(*absRoot, *absSource);
  if (!rel) return false;
  // The relative path leaves the root when it is ".." or begins with "../". For root /w,
  // /w/..foo/.mcp.json gives "..foo/.mcp.json" and counts as inside, while /.mcp.json gives
  // "../.mcp.json" and does not.
  return *rel == ".mcp.json" || (*rel != ".." && !rel->starts_with("../"));
}

std::string installSourceTool::configPath(std::string_view scope) const {
  if (scope == "global") {
    // An unknown user path is no error: the global scope then shares the workspace's file with the
    // other scopes.
    if (std::string user = paths::UserConfigPath(); !user.empty()) return user;
  }
  return paths::Join({root, "kestovan.toml"});
}

std::string installSourceTool::resolvePath(std::string_view path) const {
  std::string p(base::TrimUnicodeSpace(path));
  if (p == "~") {
    p = home;
  } else if (p.starts_with("~/") || p.starts_with("~\\")) {
    p = paths::Join({home, std::string_view(p).substr(2)});
  }
  // With an empty home, "~" has become an empty path here and so resolves to the root. "~bob/x"
  // matched neither form above and is joined to the root as it stands.
  if (!paths::IsAbs(p)) p = paths::Join({root, p});
  if (auto abs = paths::Abs(p)) return *abs;
  return paths::CleanPath(p);
}

}  // namespace kestovan::installsource
