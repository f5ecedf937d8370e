// The desktop window on Linux: one frameless GTK 3 window holding a WebKitGTK web view that shows
// the front end from the "kestovan" scheme (answered by the asset chain on worker threads), with
// the page's calls arriving through the script message handler "kestovan" (the "shell:" ones
// handled here, the rest dispatched to the bridge) and events delivered in one batch per main
// loop turn. GTK runs on the thread that calls RunGtkShell; every Shell operation may come from
// any thread and is posted to it.
#pragma once

#include "base/error.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

// Runs the window until the application ends (the before-close hook let it close, then the
// shutdown hook ran). Returns no error at once when another process holds the single-instance
// lock (it was handed this start); an error when the display cannot be opened.
base::Error RunGtkShell(ShellOptions options);

}  // namespace kestovan::desktop
