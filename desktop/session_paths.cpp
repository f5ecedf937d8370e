#include "desktop/session_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "base/format.h"
#include "paths/locations.h"
#include "paths/paths.h"
#include "store/naming.h"

namespace kestovan::desktop {

bool pathOutsideDir(std::string_view folder, std::string_view target) {
  auto rel = paths::Rel(folder, target);
  if (!rel) return true;
  const std::string& r = *rel;
  return r == "." || r == ".." || r.starts_with("../") || paths::IsAbs(r);
}

base::Result<validatedSessionPath> validateSessionPath(std::string_view dir,
                                                       std::string_view path) {
  const std::string given(path);
  if (base::TrimSpace(path).empty()) return base::Fail(base::NewError("empty session path"));
  auto abs_dir = paths::Abs(dir);
  if (!abs_dir) return base::Fail(abs_dir.error());
  auto abs_path = paths::IsAbs(path) ? paths::Abs(path) : paths::Abs(paths::Join({*abs_dir, path}));
  if (!abs_path) return base::Fail(abs_path.error());
  const std::string base_name = paths::Base(*abs_path);
  if (!store::IsSessionTranscriptName(base_name)) {
    return base::Fail(base::NewError("not a session file: " + given));
  }
  if (pathOutsideDir(*abs_dir, *abs_path)) {
    return base::Fail(base::NewError("session path outside session dir: " + given));
  }
  struct stat st {};
  if (::lstat(abs_path->c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) return base::Fail(base::ErrnoError("lstat " + *abs_path, err));
  } else if (S_ISDIR(st.st_mode)) {
    return base::Fail(base::NewError("not a session file: " + given));
  }
  // Also for a file that does not exist yet: a linked folder on its way would have it written
  // somewhere else. The deepest existing ancestor is resolved.
  auto real_dir = paths::EvalSymlinksAllowMissing(*abs_dir);
  const std::string resolved_dir = real_dir ? *real_dir : *abs_dir;
  auto real_path = paths::EvalSymlinksAllowMissing(*abs_path);
  if (!real_path) return base::Fail(real_path.error());
  if (pathOutsideDir(resolved_dir, *real_path)) {
    return base::Fail(base::NewError("session path escapes session dir: " + given));
  }
  return validatedSessionPath{.path = *abs_path, .base = base_name};
}

}  // namespace kestovan::desktop
