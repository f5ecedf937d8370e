/*
 * Checks the window's backend first, because gdk_x11_get_server_time takes X11 windows and not
 * Wayland ones.
 */
#include "desktop/gtkshell/x11_time.h"

#include <gdk/gdkx.h>

namespace kestovan::desktop::gtkshell {

guint32 WindowServerTime(GdkWindow* window) {
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_get_server_time(window);
  return GDK_CURRENT_TIME;
}

}  // namespace kestovan::desktop::gtkshell
