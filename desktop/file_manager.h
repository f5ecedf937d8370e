// The system's file manager and default applications, as the desktop hands workspace paths to
// them: opening a file with its default application, and showing a file selected in its folder.
// Both are process-wide function values so that tests can put recorders in their place.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace kestovan::desktop {

using pathHandler = std::function<base::Error(const std::string& absPath)>;

// Opens the absolute path with its default application; a file that could run (executable,
// ".desktop" entry, script) is revealed instead of opened.
base::Error openWorkspacePath(const std::string& absPath);
// Shows the absolute path selected in the file manager.
base::Error revealPath(const std::string& absPath);

// The platform's own handlers.
base::Error defaultOpenPath(const std::string& absPath);
base::Error defaultRevealPath(const std::string& absPath);

// Replaces the two handlers for its lifetime (tests); an empty handler keeps the current one.
class scopedFileManager {
 public:
  scopedFileManager(pathHandler open, pathHandler reveal);
  ~scopedFileManager();
  scopedFileManager(const scopedFileManager&) = delete;
  scopedFileManager& operator=(const scopedFileManager&) = delete;

 private:
  pathHandler savedOpen_;
  pathHandler savedReveal_;
};

}  // namespace kestovan::desktop

namespace kestovan::desktop {

// The page's request for a confirmation. JSON keys: "title", "message", "detail",
// "confirmLabel", "cancelLabel", "destructive".
struct NativeConfirmRequest {
  std::string Title;
  std::string Message;
  std::string Detail;
  std::string ConfirmLabel;
  std::string CancelLabel;
  bool Destructive = false;
};

struct ConfirmDialogOptions;
// The shell's question for the page's request: a warning when destructive (with the cancel
// button as the default), else a question; the title falls back to the message, the text is the
// message and the detail with an empty line between them; "OK" and "Cancel" as default labels.
ConfirmDialogOptions confirmDialogOptions(const NativeConfirmRequest& request);

}  // namespace kestovan::desktop
