// Reading the files of a workspace that the configuration load takes in: the project
// "kestovan.toml", ".mcp.json" and ".env". A checked-out repository decides what these paths are,
// so a file is read only where its links lead inside its own folder, never through a link put in
// place after that check, and never when it is one of the user's credential files.
#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// The bytes of a project file at its access path (resolveConfigAccessPath without the user rules:
// links resolved and the result inside the resolved folder of the path). The file is opened
// without following a final link, so a link swapped in after the resolution fails the read
// instead of being followed; only a regular file is read (a FIFO would block the load). A file
// that is one of `refused` (the same device and inode, links followed) fails too. Errors are
// base::ErrnoError values: a missing file gives ENOENT, a refused one EACCES.
base::Result<std::string> readProjectFile(const std::string& access_path,
                                          const StringList& refused = {});
// readProjectFile converted from any text encoding to UTF-8.
base::Result<std::string> readProjectFileUTF8(const std::string& access_path,
                                              const StringList& refused = {});

}  // namespace kestovan::config
