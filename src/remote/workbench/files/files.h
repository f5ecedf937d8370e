// Workspace file access of the workbench runtime: a path a client gives relative to the
// workspace root becomes an absolute path inside the root that passes through no symbolic link,
// and folders and files are read under it. Nothing here creates, changes or removes a file, and
// nothing keeps state: every call looks at the file system as it is at that moment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/confined.h"

namespace kestovan::remote::workbench::files {

inline const base::Error ErrRootRequired = base::NewError("workspace root is required");
inline const base::Error ErrNotRelative = base::NewError("path must be relative to workspace");
inline const base::Error ErrEscapes = base::NewError("path escapes workspace");
inline const base::Error ErrSymlinkPath = base::NewError("symlink paths are not allowed");
inline const base::Error ErrSymlinkParent = base::NewError("symlink parent is not allowed");
inline const base::Error ErrNotRegularFile = base::NewError("not a regular file");
inline const base::Error ErrTooLarge = base::NewError("file exceeds max size");

// One entry of a listed folder: its name, and whether it is a folder itself (a link to a folder
// is not).
using Entry = fileutil::DirEntry;

struct Listing {
  std::vector<Entry> entries;  // sorted by name
  std::string path;            // the resolved absolute path of the folder
};

// The absolute, cleaned path of rel inside root (which may itself be reached through a link);
// the absolute root for an empty rel. A path that does not exist is fine. Errors: the sentinels
// above (ErrRootRequired .. ErrSymlinkParent), EINVAL for a root or path holding a NUL byte, or
// the failure to find the working folder for a relative root.
base::Result<std::string> ResolveRel(std::string_view root, std::string_view rel);

// The entries of the folder rel names (the root for an empty rel). Besides ResolveRel's errors,
// the system's error of opening or reading the folder ("open <path>: not a directory").
base::Result<Listing> ListDir(std::string_view root, std::string_view rel);

// The whole content of the regular file rel names; with max_bytes > 0 a larger file fails with
// ErrTooLarge (a file of exactly max_bytes is read). Besides ResolveRel's errors: the system's
// error of looking at, opening or reading it ("lstat <path>: no such file or directory"), or
// ErrNotRegularFile for a folder, device, socket or pipe.
base::Result<std::string> ReadFile(std::string_view root, std::string_view rel, int64_t max_bytes);

}  // namespace kestovan::remote::workbench::files
