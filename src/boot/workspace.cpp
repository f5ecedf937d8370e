/*
 * Works out which folders a runtime uses and which paths its tools must not read, asking the file
 * system as it goes. Merging of path lists goes through appendUniquePaths, which compares entries
 * by pathComparisonKey, so different spellings of one place count as equal. The results depend on
 * the current folder and on the links present at the time of the call; no path is cached here.
 */
#include "boot/workspace.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/format.h"
#include "childenv/childenv.h"
#include "config/accessors.h"
#include "config/credentials/credential_sources.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "tool/builtin/confine.h"

namespace kestovan::boot {

// A requested root is taken as it is: it is neither made absolute nor checked for existence, and
// no git root is searched for.
std::string resolveWorkspaceRoot(std::string_view requested) {
  if (!requested.empty()) return std::string(requested);
  auto cwd = paths::Abs(".");
  if (!cwd) return "";
  if (auto root = nearestGitRoot(*cwd)) return *std::move(root);
  return *std::move(cwd);
}

std::optional<std::string> nearestGitRoot(std::string_view dir) {
  auto abs = paths::Abs(dir);
  std::string current = abs ? *std::move(abs) : paths::CleanPath(dir);
  for (;;) {
    // The folder itself is tested before its parents, so the innermost marker wins. With a marker
    // in /w/repo, a start at /w/repo/src tests that folder first and then returns /w/repo.
    if (isGitMarker(paths::Join({current, ".git"}))) return current;
    std::string parent = paths::Dir(current);
    // The parent of "/" is "/" itself, which ends the climb.
    if (parent == current) return std::nullopt;
    current = std::move(parent);
  }
}

bool isGitMarker(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

base::Result<std::vector<std::string>> normalizeAdditionalDirs(
    std::string_view workspace_root, const std::vector<std::string>& dirs) {
  std::vector<std::string> out;
  if (dirs.empty()) return out;
  // The local name hides the namespace only for plain uses; before "::" the compiler skips
  // variables, so base::Fail below still works.
  std::string base = base::Trimmed(workspace_root);
  if (base.empty()) base = ".";
  if (!paths::IsAbs(base)) {
    auto abs = paths::Abs(base);
    if (!abs) return base::Fail(base::Errorf("resolve workspace root: {}", abs.error()));
    base = *std::move(abs);
  }
  for (const std::string& entry : dirs) {
    const std::string trimmed = base::Trimmed(entry);
    if (trimmed.empty()) continue;
    const std::string joined = paths::IsAbs(trimmed) ? trimmed : paths::Join({base, trimmed});
    auto abs = paths::Abs(joined);
    if (!abs) {
      return base::Fail(
          base::Errorf("resolve additional directory {}: {}", base::Quote(entry), abs.error()));
    }
    auto real = paths::EvalSymlinksAllowMissing(*abs);
    if (!real) {
      return base::Fail(
          base::Errorf("resolve additional directory {}: {}", base::Quote(entry), real.error()));
    }
    struct stat st {};
    // The link resolution above accepts missing paths, so a folder that does not exist is first
    // noticed here.
    if (::stat(real->c_str(), &st) != 0) {
      return base::Fail(base::Errorf("inspect additional directory {}: {}", base::Quote(entry),
                                     base::ErrnoError("stat " + *real)));
    }
    if (!S_ISDIR(st.st_mode)) {
      return base::Fail(
          base::NewError("additional path " + base::Quote(entry) + " is not a directory"));
    }
    // Merging one entry at a time removes repeats and keeps the order in which the folders were
    // given.
    out = appendUniquePaths(out, {*real});
  }
  return out;
}

std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base,
                                           const std::vector<std::string>& more) {
  std::vector<std::string> out = base;
  std::vector<std::string> keys;
  keys.reserve(base.size() + more.size());
  // Keys are kept apart from the output, so base entries are compared in resolved form but
  // returned as written, including repeats within base.
  for (const std::string& p : base) keys.push_back(pathComparisonKey(p));
  for (const std::string& p : more) {
    std::string cleaned = paths::CleanPath(p);
    std::string key = pathComparisonKey(cleaned);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(cleaned));
  }
  return out;
}

std::string pathComparisonKey(std::string_view path) {
  std::string key = paths::CleanPath(path);
  // Each step that fails keeps the key from the step before, so a key is always produced, even for
  // a path that cannot be resolved.
  if (auto abs = paths::Abs(key)) key = *std::move(abs);
  if (auto real = paths::EvalSymlinksAllowMissing(key)) key = *std::move(real);
  // Only a case-insensitive file system makes "X" and "x" one folder.
  if (tool::builtin::CaseFolding()) key = base::ToLowerASCII(key);
  return key;
}

std::vector<std::string> RuntimeForbidReadRoots(const config::Config* cfg,
                                                std::string_view workspace_root) {
  if (cfg == nullptr) return {};
  // Done before any later return, so the names are registered even when there is no credentials
  // file.
  childenv::RegisterCredentialEnvKeys(config::CredentialEnvNames(*cfg));
  std::vector<std::string> roots = config::ForbidReadRootsForRoot(cfg, workspace_root);
  const std::string credentials = paths::UserCredentialsPath();
  struct stat st {};
  if (credentials.empty() || ::stat(credentials.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return roots;
  }
  auto real = paths::EvalSymlinksAllowMissing(credentials);
  // Goes through the merge so that a credentials file already listed is not added twice; if its
  // links cannot be resolved, the plain path is used.
  return appendUniquePaths(roots, {real ? *real : credentials});
}

std::string currentWorkspacePromptLine(std::string_view workspace_root) {
  if (workspace_root.empty()) return "";
  return "Current workspace: " + base::Quote(workspace_root);
}

}  // namespace kestovan::boot
