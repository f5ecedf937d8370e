// The file primitives of the research task store, all through one descriptor on the store root.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "dedozevuzere/records.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"

namespace kestovan::dedozevuzere::detail {

// A descriptor on the store root. Names are relative to it; none may lead outside it (absolute
// names, ".." above the root, links pointing out are refused with EXDEV).
class StoreRoot {
 public:
  // Opens the folder; the ErrnoError "open <dir>" when it cannot be opened.
  static base::Result<StoreRoot> Open(const std::string& dir);

  const fileutil::ConfinedRoot& confined() const { return root_; }

  // The whole file. Errors are ErrnoErrors "open <rel>" / "read <rel>".
  base::Result<std::string> ReadFile(const std::string& rel) const;
  // Replaces rel with data through a temporary file in rel's folder (flushed, then renameat).
  // Errors: ErrnoErrors naming the step.
  base::Error WriteFileAtomic(const std::string& rel, std::string_view data, mode_t mode) const;
  // Creates (or truncates) rel with mode and writes data in place.
  base::Error WriteFileInPlace(const std::string& rel, std::string_view data, mode_t mode) const;
  // Opens rel for appending, creating it with 0644.
  base::Result<fileutil::Fd> OpenAppend(const std::string& rel) const;
  // The folder rel and its missing parents, each made with mkdirat(mode).
  base::Error MkdirAll(const std::string& rel, mode_t mode) const;
  // mkdirat of one name directly beneath the root: EEXIST tells that it exists.
  int MkdirName(const std::string& name, mode_t mode) const;
  // Removes the entry name directly beneath the root with everything in it, following no link
  // (a link is removed itself). A missing entry is fine.
  base::Error RemoveAll(const std::string& name) const;
  // The status of name directly beneath the root, links not followed; errno on failure.
  bool LstatName(const std::string& name, struct stat* st) const;
  // The status of rel (links beneath the root followed).
  bool Stat(const std::string& rel, struct stat* st) const { return root_.Stat(rel, st); }
  // Takes an exclusive flock on the folder rel, waiting as long as needed; released when the
  // returned descriptor closes.
  base::Result<fileutil::Fd> LockFolder(const std::string& rel) const;

 private:
  explicit StoreRoot(fileutil::ConfinedRoot root) : root_(std::move(root)) {}
  fileutil::ConfinedRoot root_;
};

// A state file: two-space indentation and a final "\n", replaced atomically with mode 0644.
// Error: "dedozevuzere: write <rel>: <cause>".
base::Error WriteJSONFile(const StoreRoot& root, const std::string& rel, const base::Json& v);
// A state file read as UTF-8 (byte-order marks, UTF-16 and GB18030 converted) and parsed with its
// literal numbers. Errors: "read <rel>: <cause>", "parse <rel>: <cause>".
base::Result<base::Json> ReadJSONFile(const StoreRoot& root, const std::string& rel);

// Splits rel into its folder ("." when none) and its last element.
std::pair<std::string, std::string> SplitRel(const std::string& rel);

}  // namespace kestovan::dedozevuzere::detail

namespace kestovan::dedozevuzere::detail {

// Decodes the lines of a findings file. Lines are read with simdjson's DOM (the full reads of a
// goal turn go through every finding several times); a line it refuses, or one holding a value
// of the wrong type, goes to the value-tree reader, whose verdict and error text win. Both follow
// the record rules of FindingFromJson. Not for concurrent use.
class FindingLineReader {
 public:
  FindingLineReader();
  ~FindingLineReader();
  FindingLineReader(const FindingLineReader&) = delete;
  FindingLineReader& operator=(const FindingLineReader&) = delete;

  // padded: at least kLinePadding bytes after the line are readable (in the same buffer).
  base::Result<Finding> Read(std::string_view line, bool padded = false);
  static constexpr size_t kLinePadding = 64;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestovan::dedozevuzere::detail
