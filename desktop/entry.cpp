#include "desktop/entry.h"

#include <algorithm>
#include <iostream>

#include "base/context.h"
#include "base/env.h"
#include "desktop/app.h"
#include "desktop/bridge.h"
#include "desktop/codegraph_reaper.h"
#include "desktop/services.h"
#include "desktop/shell_support.h"
#include "desktop/window_state.h"
#include "desktop/zoom_factor.h"

namespace kestovan::desktop {

namespace {

constexpr int kDefaultWidth = 1240;
constexpr int kDefaultHeight = 720;
constexpr int kMinWidth = 760;
constexpr int kMinHeight = 480;

}  // namespace

int RunDesktop(const std::vector<std::string>& args, const ShellRunner& runShell,
               AssetHandler bundle) {
  AskPassResult askPass =
      RunRemoteAskPassHelper(base::Background(), args, base::env::Lookup, std::cout);
  if (askPass.handled) return askPass.code;

  capturePreviousFatalCrash();
  installFatalCrashOutput();
  // "launch" and "--detach" (from the launcher), "-safe-mode" and "--safe-mode" are accepted; like
  // every other argument they change nothing.

  // Code-graph servers this run starts are recorded, so a later run can end them should this
  // one not get to (App::reapOrphanCodeGraph).
  installCodeGraphServerRecorder();
  PreviousRunObservation previous = NewStartupTracker("").ObservePreviousRun();
  std::shared_ptr<App> app = NewApp();
  app->previousRun = previous;
  app->processArgs = args;

  ShellOptions options;
  options.title = "Kestovan";
  options.singleInstance = singleInstanceLock(app);
  options.fileDrop = true;
  auto [window, windowValid] = loadWindowState();
  options.width = windowValid && window.Width > 0 ? static_cast<int>(window.Width) : kDefaultWidth;
  options.height =
      windowValid && window.Height > 0 ? static_cast<int>(window.Height) : kDefaultHeight;
  options.minWidth = kMinWidth;
  options.minHeight = kMinHeight;
  // A saved size below the window's minimum (valid from 400 by 300) would be enlarged by the
  // window anyway; the minimum wins from the start.
  options.width = std::max(options.width, kMinWidth);
  options.height = std::max(options.height, kMinHeight);
  options.frameless = true;
  options.startHidden = true;
  options.background = {26, 26, 46, 255};
  auto [zoom, zoomValid] = loadZoomFactor();
  options.zoomFactor = zoomValid ? zoom : 1.0;
  options.logger = newCrashCaptureLogger(NewConsoleShellLogger(), app);
  options.assets = ChainAssetHandlers(
      {
          [app](AssetHandler next) { return app->jsProfilingMiddleware(std::move(next)); },
          [app](AssetHandler next) { return app->remoteMarkdownImageMiddleware(std::move(next)); },
          [app](AssetHandler next) { return app->workspaceMediaMiddleware(std::move(next)); },
          [app](AssetHandler next) { return app->themeAssetMiddleware(std::move(next)); },
      },
      std::move(bundle));
  options.gpuDisabled = windowsWebview2GPUDisabled();
  options.linuxGpuPolicy = linuxWebviewGpuPolicy("/dev/dri/renderD*");
  options.programName = "Kestovan";
  options.onStartup = [app](ShellContext ctx) { app->startup(std::move(ctx)); };
  options.onDomReady = [app](ShellContext ctx) { app->domReady(std::move(ctx)); };
  options.onBeforeClose = [app](ShellContext ctx) { return app->beforeClose(std::move(ctx)); };
  options.onShutdown = [app](ShellContext ctx) { app->shutdown(std::move(ctx)); };
  auto bridge = std::make_shared<Bridge>();
  app->BindOperations(*bridge);
  bridge->SetAllowedOrigin("kestovan://app");
  options.bridge = bridge;
  options.app = app;

  base::Error err = runShell(std::move(options));
  bridge->Close();
  if (err) {
    std::cerr << "Error: " << err.Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace kestovan::desktop
