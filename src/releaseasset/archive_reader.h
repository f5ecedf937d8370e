// The libarchive reader the release code shares with the upgrade command, which takes the program
// out of a release archive too. Internal to those two: everything else uses releaseasset.h.
#pragma once

#include <memory>

#include "base/error.h"

struct archive;  // libarchive's handle

namespace kestovan::releaseasset {

// A libarchive reader, freed when it goes out of scope; and the reason it last failed.
struct ArchiveReadFree {
  void operator()(::archive* a) const;
};
using ArchiveReader = std::unique_ptr<::archive, ArchiveReadFree>;
base::Error archiveReadError(::archive* a);

}  // namespace kestovan::releaseasset
