// Copying a folder into place and judging link targets: what skill installs and plugin package
// installs share.
//
// The copier never overwrites and never leaves the source: links are resolved, and only regular
// files that lie inside the (resolved) source are copied; everything else is passed over. The
// content cap is counted over the whole folder before the first byte is written, so a folder over
// the cap writes nothing. Created folders get 0755 and files 0755 or 0644 (by the source's execute
// bits), both under the process's umask; files are created exclusively.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::installsource {

// The most file content a copied folder may hold.
inline constexpr int64_t kMaxCopyDirBytes = 20971520;

// What a walk callback asks of the walker after one entry.
enum class walkStep { next, skipDir, stop };

// One entry of walkLexical: its path, its path relative to the root ("." for the root itself)
// and its file information (not following a final link). err is set when the entry (or, for a
// folder, its listing) could not be read; the callback decides whether that ends the walk.
struct walkEntry {
  std::string path;
  std::string rel;
  struct stat info {};
  base::Error err;
};

// Walks root and everything below it, the entries of each folder in byte order of their names,
// links not followed. The callback sees a folder before what it holds; skipDir on a folder skips
// what it holds, stop ends the walk. Returns the error the callback left in out_err, or none.
// A root that cannot be examined or a folder that cannot be listed is reported to the callback
// with err set (for a folder after the folder itself was reported).
using walkFunc = std::function<walkStep(const walkEntry& entry, base::Error& out_err)>;
base::Error walkLexical(const std::string& root, const walkFunc& fn);

// Copies the folder src into dst (created with its parents when missing). A ".git" folder (any
// letter case) is left out with what it holds. More than kMaxCopyDirBytes of file content fails
// with errManifestInvalid "skill directory exceeds 20971520 bytes" before anything is written.
// File system errors are returned; what was written before one stays (callers that need all or
// nothing copy into a staging folder).
base::Error copyDir(const std::string& src, const std::string& dst);

// Creates path exclusively with mode 0644 (under the umask) and writes data to it.
base::Error writeNewFile(const std::string& path, std::string_view data);

// Whether a link may point at target: a relative target is; an absolute one when, cleaned, it is
// the home folder or the workspace root or lies below one of them (exact, letter case included;
// empty folders are skipped). An empty target never is.
bool isLinkTargetSafe(std::string_view target, std::string_view home, std::string_view root);

// Moves the staged folder to dst unless something exists at dst (renameat2 with RENAME_NOREPLACE);
// an existing dst fails with EEXIST and the staged folder stays.
base::Error renameNoReplace(const std::string& staged, const std::string& dst);

// Creates a fresh empty folder next to dst (in dst's parent, which is created when missing), named
// "." + dst's base name + ".tmp-" + a random suffix, with mode 0755 under the umask. Its path.
base::Result<std::string> makeStagingDir(const std::string& dst);

// Creates the folder path with its missing parents, mode 0755 under the umask; an existing folder
// is fine.
base::Error makeDirs(const std::string& path);

// Removes path and everything below it; links are removed, never followed. A missing path is no
// error.
base::Error removeAll(const std::string& path);

}  // namespace kestovan::installsource
