/*
 * Reduces a path to one comparable spelling by two separate routes. The POSIX route makes the path
 * absolute and then asks the file system to resolve its links, so its result depends on the
 * process's working folder and on what exists at the time of the call. The Windows route works on
 * text alone, with the folder passed in by the caller.
 */
#include "session/pathkey.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/format.h"
#include "filelock/filelock.h"
#include "paths/paths.h"

namespace kestovan::session {

namespace {

// realpath(3): the path with every link resolved, or nothing when any part of it cannot be.
bool realPath(const std::string& path, std::string& out) {
  // A null buffer makes realpath allocate the result with malloc, so it is copied and then
  // released with free, not delete.
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  out.assign(real);
  std::free(real);
  return true;
}

bool startsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() &&
         base::ToLowerASCII(s.substr(0, prefix.size())) == base::ToLowerASCII(prefix);
}

}  // namespace

std::string resolvePathThroughExistingAncestor(std::string_view path) {
  std::string current = paths::CleanPath(path);
  std::vector<std::string> missing;  // nearest to the leaf first
  std::string resolved;
  // Climbs one folder per failed lookup. If only /r/via exists, /r/via/a/s.jsonl leaves missing as
  // {s.jsonl, a}, which is why the names are joined back in reverse.
  for (;;) {
    if (realPath(current, resolved)) break;
    std::string parent = paths::Dir(current);
    // A path that is its own parent is the top; without this test the loop would never end.
    if (parent == current) return std::string(path);
    missing.push_back(paths::Base(current));
    current = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    resolved = paths::Join({resolved, *it});
  }
  return resolved;
}

std::string canonicalSessionSavePath(std::string_view path) {
  std::string cleaned = paths::CleanPath(base::TrimSpace(path));
  auto abs = paths::Abs(cleaned);
  return resolvePathThroughExistingAncestor(abs ? *abs : cleaned);
}

std::string CanonicalSessionPath(std::string_view path) {
  // Has to come before cleaning, which would turn a blank path into the working folder.
  if (base::TrimSpace(path).empty()) return "";
  return canonicalSessionSavePath(path);
}

std::string trimWindowsLongPathPrefix(std::string_view path) {
  // Tested first because this prefix also begins with the shorter one below, which would leave
  // "UNC\server" behind.
  if (startsWithFold(path, "\\\\?\\UNC\\")) return "\\\\" + std::string(path.substr(8));
  if (path.starts_with("\\\\?\\")) return std::string(path.substr(4));
  return std::string(path);
}

std::string windowsSessionPathKey(std::string_view path, std::string_view cwd) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return "";
  std::string unprefixed = trimWindowsLongPathPrefix(trimmed);
  auto canonical = filelock::CanonicalLockPath(unprefixed, filelock::Platform::kWindows, cwd);
  if (!canonical) return "";
  std::string key = std::move(*canonical);
  // Changes separators only; the letter case was already folded by CanonicalLockPath.
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  return key;
}

}  // namespace kestovan::session
