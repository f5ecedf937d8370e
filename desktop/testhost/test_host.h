// The browser test host: a desktop::Shell without a display. It serves the asset chain and the
// page <-> shell protocol over HTTP on 127.0.0.1 so that a browser driven by the tests can load
// the front end, and it simulates the window (visibility, minimised and maximised state,
// position, size, dialogs, one 1920x1080 screen), recording every shell operation in order. Paths
// handed to the system's file manager are recorded too ("OpenPath <abs>", "RevealPath <abs>")
// instead of being opened.
//
// Ready line on standard output (flushed once the server accepts connections):
//   kestovan-desktop-testhost: listening http://127.0.0.1:<port>/#token=<64 hex digits>
//
// Routes (every one but the assets needs "Authorization: Bearer <token>"):
//   POST /__kestovan_bridge/call           one call of the page (Origin must be the host's own)
//   GET  /__kestovan_bridge/events         the event stream (text/event-stream)
//   GET  /__kestovan_testhost/state        the simulated window and the operations so far (JSON)
//   POST /__kestovan_testhost/close        the window's close button: {"keptOpen": bool}
//   POST /__kestovan_testhost/media-token  {"path": abs[, "mime", "kind"]} -> {"token", "url"}
//   POST /__kestovan_testhost/emit         {"name", "payload": [...]}: Emit as the App would
//   anything else                          the asset chain of the options
//
// The run ends after Quit (or the close route) when the before-close hook lets the window close,
// or at SIGTERM/SIGINT (which consult the hook but end either way): open event streams end, the
// server stops, the shutdown hook runs, and then the shell context is cancelled.
#pragma once

#include "base/error.h"
#include "desktop/shell.h"

namespace kestovan::desktop {

// Runs the test host with the options until the application ends (a ShellRunner).
base::Error RunTestHostShell(ShellOptions options);

}  // namespace kestovan::desktop
