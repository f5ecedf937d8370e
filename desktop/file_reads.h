// File reads with a time limit, for what the desktop shows: a folder on a drive that does not
// answer must not hold up the sidebar. Reads run on a fixed pool of 16 readers shared by the
// process; a slot stays taken until its read really ends (a read cannot be cancelled), and a
// read that finds every slot taken fails at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::desktop {

inline constexpr int kPendingFileReads = 16;
inline constexpr std::chrono::milliseconds kDisplayReadLimit{200};

// The file's text (UTF-8; UTF-16 and a byte-order mark accepted). A limit of 0 or less reads
// without one. "too many pending file reads" when the pool is full; "timed out after 200ms
// reading <base name>" past the limit.
base::Result<std::string> readFileWithTimeout(std::string_view path,
                                              std::chrono::milliseconds limit);

}  // namespace kestovan::desktop
