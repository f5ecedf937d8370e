/*
 * Waits on a background task for the start-up delay and, when the front end is still not ready by
 * then, shows the window and a warning. The timer raises a signal, awaitStartupFallback waits for
 * it or for the end of tasksCtx_, and startupReady decides the rest.
 */
#include "desktop/startup_fallback.h"

#include "desktop/app.h"

namespace kestovan::desktop {

const std::string_view kStartupDelayedTitle = "Kestovan startup delayed / Kestovan 启动延迟";

const std::string_view kStartupDelayedMessage =
    "The desktop interface did not become ready within 15 seconds. An unavailable system proxy "
    "or a web view failure may be blocking startup. Check the system proxy, then restart "
    "Kestovan. If the problem continues, reinstall Kestovan.\n"
    "\n"
    "桌面界面在 15 秒内未能就绪。"
    "不可用的系统代理或网页视图故障可能阻塞了启动。"
    "请检查系统代理后重启 Kestovan；"
    "如果问题仍然存在，请重新安装 Kestovan。";

bool awaitStartupFallback(const base::Context& done, const base::ReadySignal& timer,
                          const std::function<bool()>& ready) {
  if (!timer.Wait(done)) return false;
  return !ready();
}

void App::startWindowsWebView2StartupFallback(const ShellContext& ctx) {
  if (!ctx) return;
  goSafe("startupFallback", [this, ctx] {
    auto timer = NewSignal();
    auto fire = clock->AfterFunc(kStartupFallbackDelay, [timer] { timer->Raise(); });
    bool late = awaitStartupFallback(tasksCtx_, *timer, [this] { return startupReady.load(); });
    // Needed when the context ended first: the timer is then still pending.
    fire->Stop();
    if (!late) return;
    ctx->Show();
    // The front end may have become ready while the window was being shown, and the warning would
    // then be wrong.
    if (startupReady.load()) return;
    DialogOptions dialog;
    dialog.type = "warning";
    dialog.title = std::string(kStartupDelayedTitle);
    dialog.message = std::string(kStartupDelayedMessage);
    dialog.buttons = {"OK"};
    dialog.defaultButton = "OK";
    (void)ctx->MessageDialog(dialog);
  });
}

}  // namespace kestovan::desktop
