// A folder handle through which only names beneath the folder can be opened (internal to the
// package): a name or link that would lead outside is refused, never opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fileutil/fd.h"

namespace kestovan::instruction {

// How confinedRoot opens a name beneath it.
enum class ConfinedOpenMode {
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (links that stay beneath the folder are
  // followed); the element walk where the kernel lacks openat2.
  kAuto,
  // Element by element with openat(O_NOFOLLOW) from the folder: any link and any ".." element is
  // refused.
  kWalk,
};

class confinedRoot {
 public:
  // The folder dir (its path should already have its links resolved) opened as a root; none when
  // it cannot be opened as a folder.
  static std::optional<confinedRoot> Open(const std::string& dir);

  // Opens rel (a relative, cleaned path) read-only beneath the root; an invalid Fd (errno set)
  // when it does not exist, cannot be opened, or leads outside the root. A folder may be opened
  // too: readers check what they got.
  fileutil::Fd OpenFile(std::string_view rel) const;

 private:
  explicit confinedRoot(fileutil::Fd dir) : dir_(std::move(dir)) {}
  fileutil::Fd openWalk(std::string_view rel) const;

  fileutil::Fd dir_;
};

// Replaces the open mode of every confinedRoot for its lifetime (tests), restoring the previous
// one on destruction.
class ScopedConfinedOpenMode {
 public:
  explicit ScopedConfinedOpenMode(ConfinedOpenMode mode);
  ~ScopedConfinedOpenMode();
  ScopedConfinedOpenMode(const ScopedConfinedOpenMode&) = delete;
  ScopedConfinedOpenMode& operator=(const ScopedConfinedOpenMode&) = delete;

 private:
  ConfinedOpenMode saved_;
};

}  // namespace kestovan::instruction
