// The window controls the front end's own title bar calls, the window state it saves, and the
// restart.
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "base/log.h"
#include "desktop/app.h"
#include "desktop/single_instance.h"
#include "desktop/window_state.h"
#include "proc/command.h"

namespace kestovan::desktop {

void App::MinimiseMainWindow() {
  if (ShellContext ctx = shellContext()) ctx->Minimise();
}

void App::ToggleMaximiseMainWindow() {
  if (ShellContext ctx = shellContext()) ctx->ToggleMaximise();
}

bool App::IsMainWindowMaximised() {
  ShellContext ctx = shellContext();
  return ctx && ctx->IsMaximised();
}

void App::CloseMainWindow() {
  ShellContext ctx = shellContext();
  if (!ctx) return;
  if (beforeClose(ctx)) return;
  forceQuit.store(true);
  ctx->Quit();
}

base::Error App::SaveWindowState(int64_t width, int64_t height, int64_t x, int64_t y,
                                 bool maximised) {
  return saveWindowState({width, height, x, y, maximised});
}

base::Error App::RestartApplication() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return base::Errorf("restart: find the running program: {}", ec.message());
  // Nothing else is written on the way out, so the sessions are saved first; the next process
  // must be able to take the single-instance lock while this one still runs.
  snapshotAllTabs();
  ReleaseHeldSingleInstance();
  auto cmd = std::make_unique<proc::Command>(exe.string(), processArgs);
  cmd->Stdout = proc::Stdio::Inherit();
  cmd->Stderr = proc::Stdio::Inherit();
  if (base::Error err = cmd->Start()) {
    // The lock went first so that the new process could take it; this one now runs on without
    // it, and a second start will not find it.
    base::log::Warn(
        "desktop: restart failed; this process runs on without the single-instance lock",
        {{"err", err}});
    return base::Errorf("restart: {}", err);
  }
  // The new process is not waited for: this one ends now.
  (void)cmd.release();
  exitProcess(0);
  return {};
}

}  // namespace kestovan::desktop
