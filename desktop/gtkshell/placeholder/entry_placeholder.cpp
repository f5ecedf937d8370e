// TEMPORARY: the desktop entry, until the App lands: the window options of the desktop program, a
// bridge with "Platform" and "CloseMainWindow", the window centred and shown at DOM ready, and the
// single-instance lock unless KESTOVAN_DEV is set.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/env.h"
#include "desktop/bridge.h"
#include "desktop/entry.h"

namespace kestovan::desktop {

int RunDesktop(const std::vector<std::string>&, const ShellRunner& runShell, AssetHandler bundle) {
  struct Holder {
    std::mutex mu;
    ShellContext shell;
    std::atomic<bool> ready{false};
    std::jthread fallback;
  };
  auto holder = std::make_shared<Holder>();
  auto bridge = std::make_shared<Bridge>();
  bridge->SetAllowedOrigin("kestovan://app");
  bridge->Bind("Platform", [] { return std::string("linux"); });
  bridge->Bind("CloseMainWindow", [holder] {
    std::lock_guard lock(holder->mu);
    if (holder->shell) holder->shell->Quit();
  });
  ShellOptions options;
  options.title = "Kestovan";
  options.programName = "Kestovan";
  options.assets = std::move(bundle);
  options.bridge = bridge;
  options.onStartup = [holder](ShellContext ctx) {
    // Held by the shell until the page is ready, then shown by the page.
    ctx->Emit("placeholder:started", base::Json::array({"held until ready"}));
    // The window is shown anyway, with a warning, when the page is not ready in 15 s.
    holder->fallback = std::jthread([holder, ctx] {
      if (ctx->Context().WaitFor(std::chrono::seconds(15)) || holder->ready) return;
      ctx->Show();
      ctx->MessageDialog(DialogOptions{"warning",
                                       "Kestovan startup delayed / Kestovan 启动延迟",
                                       "The desktop interface did not become ready.",
                                       {"OK"},
                                       "OK"});
    });
    std::lock_guard lock(holder->mu);
    holder->shell = std::move(ctx);
  };
  options.onDomReady = [holder](ShellContext ctx) {
    ctx->Centre();
    ctx->Show();
    holder->ready = true;
  };
  options.onBeforeClose = [](ShellContext) { return false; };
  options.onShutdown = [holder](ShellContext) {
    std::lock_guard lock(holder->mu);
    holder->shell.reset();
  };
  // The fallback's thread ends with the shell's context; joined before the holder goes.
  struct JoinFallback {
    std::shared_ptr<Holder> holder;
    ~JoinFallback() {
      if (holder->fallback.joinable()) holder->fallback.join();
    }
  } join{holder};
  if (base::env::Get("KESTOVAN_DEV").empty()) {
    options.singleInstance =
        SingleInstanceLock{"dev.kestovan.desktop." + base::env::Get("KESTOVAN_HOME"),
                           [holder](std::vector<std::string>, std::string) {
                             std::lock_guard lock(holder->mu);
                             if (holder->shell) holder->shell->Show();
                           }};
  }
  if (base::Error err = runShell(std::move(options))) {
    std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
  }
  bridge->Close();
  return 0;
}

}  // namespace kestovan::desktop
