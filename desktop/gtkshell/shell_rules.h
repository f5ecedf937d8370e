// The GTK shell's decisions that need no display: where the page may navigate, the origin the
// bridge is told, which calls the shell answers itself, the event batch script and the paths of
// dropped files. Kept apart from gtk_shell.cpp so they are tested without a window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::desktop::gtkshell {

// How the web process ended, as WebKitGTK reports it.
enum class WebProcessEnd { Crashed, ExceededMemoryLimit, TerminatedByAPI };

// The error line the shell logs for an ended web process, which the crash capture turns into a
// report and a "desktop_webview2_failure" count by its kind: a crash is a render process that
// exited (kind 1); one ended for its memory fits no named kind ("unknown"); one the shell ended
// itself is no failure (none).
std::optional<std::string> WebProcessFailureLine(WebProcessEnd end);

// The page's own address.
inline constexpr std::string_view kAppUrl = "kestovan://app/";
inline constexpr std::string_view kAppOrigin = "kestovan://app";

enum class Navigation {
  Allow,     // stays in the page (kestovan://app)
  External,  // an http(s) link: the system opener gets it
  Deny,
};

// The verdict for a navigation of the page's own frame (newWindow false) or a request to open a
// window (newWindow true, never allowed). extraAllowed: one more exact address the page may load
// (a test start address), empty for none.
Navigation ClassifyNavigation(std::string_view uri, bool newWindow,
                              std::string_view extraAllowed = {});

// "scheme://host[:port]" of an absolute URI, scheme and host lower-cased; empty when the text has
// no authority.
std::string OriginOf(std::string_view uri);

// A call the shell handles itself ("shell:ready", "shell:drag", "shell:resize").
struct ShellCall {
  std::string op;
  std::optional<std::string> arg;  // the first argument, when it is a string
};

// The call when message is a well-formed call of a "shell:" operation; none for anything else
// (other operations and malformed calls go to the bridge, which reports them).
std::optional<ShellCall> ParseShellCall(std::string_view message);

// The window edge of a "shell:resize" argument ("n", "ne", ... "nw"): 0 to 7 in the order of
// GdkWindowEdge (north-west, north, north-east, west, east, south-west, south, south-east);
// none for anything else.
std::optional<int> ResizeEdge(std::string_view edge);

// The event [name, ...payload]: payload's values when it is an array, nothing for null, else
// the one value.
base::Json EventOf(std::string_view name, const base::Json& payload);

// The script that delivers one batch of events to the page.
std::string EventBatchScript(const base::Json& events);

// The absolute paths of the local files among dropped URIs (text/uri-list lines; comments,
// other schemes and other hosts' files are left out).
std::vector<std::string> DroppedFilePaths(const std::vector<std::string>& uris);

}  // namespace kestovan::desktop::gtkshell
