// What the entry hands the shell besides the App: the GPU switches of the web view, the
// single-instance lock settings and the logger that turns web-view process failures into crash
// reports.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "desktop/shell.h"

namespace kestovan::desktop {

class App;

// True when the web view is to start without GPU acceleration.
bool windowsWebview2GPUDisabled();
// The Linux GPU policy: on demand when a render node matching pattern opens read-write, else
// never.
WebviewGpuPolicy linuxWebviewGpuPolicy(std::string_view pattern);
// The lock settings (none when KESTOVAN_DEV is set); a second start brings app's window back.
std::optional<SingleInstanceLock> singleInstanceLock(const std::shared_ptr<App>& app);
// The shell's logger around delegate; failures it recognises are counted on app (may be null).
std::shared_ptr<ShellLogger> newCrashCaptureLogger(std::shared_ptr<ShellLogger> delegate,
                                                   std::shared_ptr<App> app);

}  // namespace kestovan::desktop
