// A folder handle through which only names beneath the folder can be opened: a name or link
// that would lead outside is refused, never opened. Every read confined to a root (instruction
// files, prompt references, attachments) opens through it.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "fileutil/fd.h"

namespace kestovan::fileutil {

// How ConfinedRoot opens a name beneath it.
enum class ConfinedOpenMode {
  // openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS; the element walk where the kernel lacks
  // openat2.
  kAuto,
  // Element by element with openat(O_NOFOLLOW) from the folder, resolving links itself.
  kWalk,
};

// Both modes give the same answers: a link is followed while it stays beneath the root (at most
// kConfinedMaxLinks of them per name, else ELOOP); a relative link target is resolved from the
// link's folder; ".." may step back up but never above the root; an absolute name or link target
// is refused (EXDEV), as are magic links such as /proc/self/fd entries.
inline constexpr int kConfinedMaxLinks = 40;

// What a ConfinedRoot does with a symbolic link on the way to a name.
enum class ConfinedLinks {
  // Followed while it stays beneath the root, as above.
  kFollowBeneath,
  // Refused wherever it stands, as a folder of the name or as the name itself (ELOOP), even
  // when it points beneath the root: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or the
  // element walk. For reads whose names were checked to pass through no link, so that a link
  // put in place after the check is refused rather than followed.
  kRefuse,
};

class ConfinedRoot {
 public:
  // The folder dir (its path should already have its links resolved) opened as a root; none when
  // it cannot be opened as a folder. Links in dir itself are followed; links beneath it are
  // handled as links says.
  static std::optional<ConfinedRoot> Open(const std::string& dir,
                                          ConfinedLinks links = ConfinedLinks::kFollowBeneath);

  // Opens rel (a relative path; "." is the root itself) read-only beneath the root; an invalid Fd
  // (errno set) when it does not exist, cannot be opened, or leads outside the root. A folder may
  // be opened too: readers check what they got.
  Fd OpenFile(std::string_view rel) const;
  // Opens the folder rel beneath the root for reading its entries (ENOTDIR for a file).
  Fd OpenDir(std::string_view rel) const;
  // The status of what rel names beneath the root (links followed as above); false with errno
  // set when it cannot be reached.
  bool Stat(std::string_view rel, struct stat* st) const;
  // Opens rel beneath the root with the given open flags (O_CLOEXEC is added) and, with O_CREAT,
  // the mode of a new file; for writers confined to the root. Links resolve as above.
  Fd OpenWith(std::string_view rel, int flags, mode_t mode = 0) const;
  // The root folder's own descriptor (O_PATH), for *at calls on single names directly beneath it.
  int DirFd() const { return dir_.get(); }

 private:
  ConfinedRoot(Fd dir, ConfinedLinks links) : dir_(std::move(dir)), links_(links) {}
  Fd openBeneath(std::string_view rel, int flags, mode_t mode = 0) const;
  Fd openWalk(std::string_view rel, int flags, mode_t mode) const;

  Fd dir_;
  ConfinedLinks links_;
};

// One entry of a folder, its kind as lstat gives it: a link is neither a folder nor followed.
struct DirEntry {
  std::string name;
  bool is_dir = false;

  bool operator==(const DirEntry&) const = default;
};

// The entries of the opened folder dir (without "." and ".."), in the order the system gives
// them; the descriptor is consumed. A failure is an ErrnoError "<op> <what>: ...".
base::Result<std::vector<DirEntry>> ReadDirEntries(Fd dir, std::string_view what);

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
