// The X server's current time for a window, kept out of the shell's own file: the X11 headers
// define macros (Always, None, ...) that clash with ordinary names.
#pragma once

#include <gdk/gdk.h>

namespace kestovan::desktop::gtkshell {

// The server time when window is an X11 window, else GDK_CURRENT_TIME.
guint32 WindowServerTime(GdkWindow* window);

}  // namespace kestovan::desktop::gtkshell
