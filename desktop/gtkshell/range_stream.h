// A GInputStream over a byte range of an open file: the web view reads a file answer of the
// asset chain through it, in pieces, so no file is read into memory whole. Reads use pread, so
// the descriptor's offset is never moved; the stream owns the descriptor and closes it.
#pragma once

#include <gio/gio.h>

#include <cstdint>

namespace kestovan::desktop::gtkshell {

// length bytes of fd from offset (fewer when the file ends first).
GInputStream* NewRangeInputStream(int fd, int64_t offset, int64_t length);

}  // namespace kestovan::desktop::gtkshell
