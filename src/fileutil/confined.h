// A folder handle through which only names beneath the folder can be opened: a name or link
// that would lead outside is refused, never opened. Every read confined to a root (instruction
// files, prompt references, attachments) opens through it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "fileutil/fd.h"

namespace kestovan::fileutil {

// How ConfinedRoot opens a name beneath it.
enum class ConfinedOpenMode {
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (links that stay beneath the folder are
  // followed); the element walk where the kernel lacks openat2.
  kAuto,
  // Element by element with openat(O_NOFOLLOW) from the folder: any link and any ".." element is
  // refused.
  kWalk,
};

class ConfinedRoot {
 public:
  // The folder dir (its path should already have its links resolved) opened as a root; none when
  // it cannot be opened as a folder.
  static std::optional<ConfinedRoot> Open(const std::string& dir);

  // Opens rel (a relative, cleaned path) read-only beneath the root; an invalid Fd (errno set)
  // when it does not exist, cannot be opened, or leads outside the root. A folder may be opened
  // too: readers check what they got.
  Fd OpenFile(std::string_view rel) const;

 private:
  explicit ConfinedRoot(Fd dir) : dir_(std::move(dir)) {}
  Fd openWalk(std::string_view rel) const;

  Fd dir_;
};

// Replaces the open mode of every ConfinedRoot for its lifetime (tests), restoring the previous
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

}  // namespace kestovan::fileutil
