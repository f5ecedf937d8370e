// The file errors that typically block a session file operation (a denied access, a file locked
// by another program, a full disk) as sentences a user can act on.
#pragma once

#include "base/error.h"

namespace kestovan::desktop {

// No error stays none. An error whose errno (its own or one it wraps) is EACCES or EPERM, EBUSY
// or ETXTBSY, ENOSPC or EDQUOT, or that is or wraps filelock's errFileLockHeld (a lock another
// holder keeps), is logged once as "desktop: session file operation blocked" and replaced by the
// user's sentence for it (the cause is not wrapped); every other error comes back unchanged and
// unlogged.
base::Error friendlySessionFileError(base::Error err);

}  // namespace kestovan::desktop
