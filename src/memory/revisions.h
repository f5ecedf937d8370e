// Revision history of the memory store (internal to the package): every save copies the version it
// replaces into ".revisions/<id>/<revision as %09d>.md" of the store folder that held it, and
// restores write a new revision on top. The copies only grow; nothing prunes them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "memory/memory.h"

namespace kestovan::memory {

// A save or restore whose fact file was written but whose later step (its index line, removing the
// archived file) failed. Its message is the cause's; the result describes the file as written, so
// a caller can still report where the fact went.
class SaveIncompleteError final : public base::ErrorObject {
 public:
  SaveIncompleteError(SaveResult result, base::Error cause)
      : result_(std::move(result)), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  const SaveResult& Result() const { return result_; }

 private:
  SaveResult result_;
  base::Error cause_;
};

// The revision file name: revision 1 gives "000000001.md".
std::string revisionFileName(int64_t revision);

// The revision folder of id in a store folder: dir/.revisions/id. An id that is not a single local
// path element fails with "memory path escapes store: <id>".
base::Result<std::string> revisionDir(std::string_view dir, std::string_view id);

// The absolute, cleaned form of path (the cleaned path when no absolute form can be made).
std::string cleanMemoryPath(std::string_view path);

// Copies the bytes of file unchanged to dir/.revisions/id/<revision>.md (replacing an earlier copy
// of that revision). Nothing is done for an empty id or a revision below 1.
base::Error snapshotMemoryRevisionInDir(const std::string& dir, const std::string& file,
                                        std::string_view id, int64_t revision);
// snapshotMemoryRevisionInDir with the file's own folder, the fact's id and revision.
base::Error snapshotMemoryRevision(const std::string& path, const Memory& m);

// Writes a new file only while nothing exists at path: the complete content appears at once (a
// ".memory-*.tmp" file renamed without replacing). An existing file fails with errno EEXIST.
base::Error writeMemoryCreate(const std::string& path, std::string_view bytes,
                              mode_t mode = kFileMode);

// An archived fact found by the path of its file.
struct ArchivedMatch {
  std::string dir;   // the store folder whose ".archive" holds it
  std::string path;  // the archived file
  Memory memory;     // Scope defaulted by the store folder, Name slugged
};

// The archived fact whose file is the clean absolute path: only real files in a real ".archive"
// folder (links are passed over), readable as facts.
std::optional<ArchivedMatch> findArchivedByPath(const Store& store, std::string_view clean_path);

// The highest revision that the archives and the revision histories of both store folders hold
// for id; 0 when they hold none.
int64_t maxKnownRevision(const Store& store, std::string_view id);

// SaveWithOptions for callers that hold the store lock.
base::Result<SaveResult> saveUnlocked(const Store& store, const Memory& m, const SaveOptions& opts);

}  // namespace kestovan::memory
