// The window shell as the desktop core sees it: one native window showing the bundled front end,
// an asset server with middlewares, one bridge of bound operations, an event bus, native dialogs,
// window control and a single-instance lock. The core talks only to this interface; the GTK/WebKit
// shell (desktop/gtkshell) and the browser test host (desktop/testhost) implement it, and the core
// tests use a fake, so nothing below needs a display.
//
// Threads: every Shell operation may be called from any thread. Operations that only change the
// window (Show, Hide, Centre, ...) and Emit post their work to the shell's main loop and return at
// once; IsMaximised, Screens, the dialogs and ClipboardImage wait for the main loop, so callers never hold an App lock across them. The shell calls the lifecycle hooks on its
// own threads: startup before the page loads, domReady once the page reported that it subscribed
// to events, beforeClose whenever the window is asked to close, shutdown once after the main loop
// has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "desktop/assets.h"

namespace kestovan::desktop {

class App;
class Bridge;

// One screen of the display, in logical pixels.
struct Screen {
  int width = 0;
  int height = 0;
  bool primary = false;
  bool current = false;  // holds the window
};

// A native message dialog.
struct DialogOptions {
  std::string type;  // "info", "warning", "error" or "question"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;  // labels, in order; empty: one "OK"
  std::string defaultButton;         // one of buttons
};

// A native yes-or-no question with two buttons of its own. The answer is which button was
// pressed, never its label: two equal labels cannot confirm by accident.
struct ConfirmDialogOptions {
  std::string type;  // "warning" or "question"
  std::string title;
  std::string message;
  std::string confirmLabel = "OK";
  std::string cancelLabel = "Cancel";
  bool cancelIsDefault = false;  // the cancel button is the default (else the confirm button)
};

// A native folder chooser.
struct FolderDialogOptions {
  std::string title;
  std::string defaultDirectory;  // the folder it opens in ("": the chooser's own choice)
};

// One filter of a file chooser: its label and its patterns ("*.png", or several joined by ';').
struct FileFilter {
  std::string displayName;
  std::string pattern;
};

// A native file chooser, to open one file or to name one to save.
struct FileDialogOptions {
  std::string title;
  std::string defaultDirectory;  // the folder it opens in ("": the chooser's own choice)
  std::string defaultFilename;   // the name proposed by a save chooser
  std::vector<FileFilter> filters;  // in order; the first is selected
  bool canCreateDirectories = false;
  bool showHiddenFiles = false;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Ends when the shell's application ends (the main loop quit); background tasks of the core
  // that hold the shell wait on it.
  virtual base::Context Context() const = 0;

  virtual void Show() = 0;
  virtual void Hide() = 0;
  virtual void Minimise() = 0;
  virtual void Unminimise() = 0;
  virtual void Maximise() = 0;
  virtual void ToggleMaximise() = 0;
  virtual bool IsMaximised() = 0;
  virtual void Centre() = 0;
  virtual void SetPosition(int x, int y) = 0;
  // The screens of the display; an error when they cannot be listed.
  virtual base::Result<std::vector<Screen>> Screens() = 0;
  // Shows the dialog and waits until it is closed; returns the label of the button chosen.
  virtual base::Result<std::string> MessageDialog(const DialogOptions& options) = 0;
  // Shows the question and waits until it is closed; true when the confirm button was pressed,
  // false for the cancel button and for the dialog's own cancel action (Escape, closing it).
  virtual base::Result<bool> ConfirmDialog(const ConfirmDialogOptions& options) = 0;
  // Shows the folder chooser and waits until it is closed; returns the chosen folder's path, ""
  // when the user cancelled.
  virtual base::Result<std::string> FolderDialog(const FolderDialogOptions& options) = 0;
  // Shows the file chooser to open one existing file and waits until it is closed; returns the
  // chosen file's path, "" when the user cancelled.
  virtual base::Result<std::string> OpenFileDialog(const FileDialogOptions& options) = 0;
  // Shows the file chooser to name a file to save and waits until it is closed; returns the
  // chosen path, "" when the user cancelled. Whether it asks before naming an existing file is
  // the platform's behaviour.
  virtual base::Result<std::string> SaveFileDialog(const FileDialogOptions& options) = 0;
  // The image on the system clipboard as PNG bytes, waiting for the clipboard's owner; none when
  // the clipboard holds no image; an error when it could not be read.
  virtual base::Result<std::optional<std::string>> ClipboardImage() = 0;
  // Asks the application to end: the before-close hook is consulted first (a true answer keeps the
  // window open); otherwise the main loop ends and the shutdown hook runs.
  virtual void Quit() = 0;
  // Queues the event [name, ...payload] for the front end and returns; events of one caller reach
  // the page in the order emitted. payload is a JSON array of positional values. An event emitted
  // before the page subscribed is held until it does.
  virtual void Emit(std::string name, base::Json payload) = 0;
};

// The shell context handed to the lifecycle hooks and kept by the App.
using ShellContext = std::shared_ptr<Shell>;

// The shell's logger: the shell reports its own and the web view's messages through it.
class ShellLogger {
 public:
  virtual ~ShellLogger() = default;
  virtual void Print(std::string_view message) = 0;
  virtual void Trace(std::string_view message) = 0;
  virtual void Debug(std::string_view message) = 0;
  virtual void Info(std::string_view message) = 0;
  virtual void Warning(std::string_view message) = 0;
  virtual void Error(std::string_view message) = 0;
  // Prints, then ends the process.
  virtual void Fatal(std::string_view message) = 0;
};

// The default logger: one line per message on standard error ("INF | text", ...), Info and
// above.
std::shared_ptr<ShellLogger> NewConsoleShellLogger();

// The single-instance lock: a second process started with the same id hands its arguments and
// working directory to the first (which calls onSecondInstance) and ends.
struct SingleInstanceLock {
  std::string uniqueID;
  std::function<void(std::vector<std::string> args, std::string workingDir)> onSecondInstance;
};

// Linux GPU policy of the web view.
enum class WebviewGpuPolicy : int { Always = 0, OnDemand = 1, Never = 2 };

struct ShellOptions {
  std::string title;  // "Kestovan"
  int width = 1240;
  int height = 720;
  int minWidth = 760;
  int minHeight = 480;
  bool frameless = true;
  bool startHidden = true;
  struct Colour {
    uint8_t r = 26, g = 26, b = 46, a = 255;
  } background;
  bool fileDrop = true;  // drops reach the page as "shell:files-dropped" with absolute paths
  // The asset server: the whole middleware chain, ending in the bundled front end.
  AssetHandler assets;
  std::shared_ptr<ShellLogger> logger;
  std::function<void(ShellContext)> onStartup;
  std::function<void(ShellContext)> onDomReady;
  std::function<bool(ShellContext)> onBeforeClose;  // true keeps the window open
  std::function<void(ShellContext)> onShutdown;
  // The bound operations (the App's); the shell dispatches every call of the page to it.
  std::shared_ptr<Bridge> bridge;
  // The bound application object itself (the test host's test endpoints reach it).
  std::shared_ptr<App> app;
  // Opens an http(s) link the page tried to navigate to or open in a new window (the system
  // opener); unset: such links are dropped.
  std::function<void(std::string url)> openExternal;
  // Absent: any number of processes may run.
  std::optional<SingleInstanceLock> singleInstance;
  double zoomFactor = 1.0;
  bool gpuDisabled = false;  // GPU acceleration of the web view off (policy Never)
  WebviewGpuPolicy linuxGpuPolicy = WebviewGpuPolicy::OnDemand;
  std::string programName;  // "Kestovan": the program and window-class name
};

// Runs a shell with the options until the application ends; an error when it cannot start.
using ShellRunner = std::function<base::Error(ShellOptions options)>;

}  // namespace kestovan::desktop
