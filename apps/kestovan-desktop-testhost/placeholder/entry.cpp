// TEMPORARY stand-in for the process entry: the App, its bridge and asset chain, and the shell.
#include "desktop/entry.h"

#include <cstdio>
#include <memory>

#include "desktop/app.h"
#include "desktop/bridge.h"

namespace kestovan::desktop {

// Builds the App and its bridge, puts the App's middlewares in front of the bundle, ties the
// shell's lifecycle hooks to the App and hands it all to the given shell runner. The bound
// operations and the media middleware hold plain pointers to the App, so the local app must stay
// alive throughout. Once the shell returns, closing the bridge finishes and joins its workers
// while the App still exists.
int RunDesktop(const std::vector<std::string>&, const ShellRunner& runShell, AssetHandler bundle) {
  auto app = NewApp();
  auto bridge = std::make_shared<Bridge>();
  app->BindOperations(*bridge);
  ShellOptions o;
  o.title = "Kestovan";
  o.programName = "Kestovan";
  const auto mw = [app](AssetHandler (App::*m)(AssetHandler)) -> AssetMiddleware {
    return [app, m](AssetHandler next) { return ((*app).*m)(std::move(next)); };
  };
  o.assets =
      ChainAssetHandlers({mw(&App::jsProfilingMiddleware), mw(&App::remoteMarkdownImageMiddleware),
                          mw(&App::workspaceMediaMiddleware), mw(&App::themeAssetMiddleware)},
                         std::move(bundle));
  o.onStartup = [app](ShellContext c) { app->startup(std::move(c)); };
  o.onDomReady = [app](ShellContext c) { app->domReady(std::move(c)); };
  o.onBeforeClose = [app](ShellContext c) { return app->beforeClose(std::move(c)); };
  o.onShutdown = [app](ShellContext c) { app->shutdown(std::move(c)); };
  o.bridge = bridge;
  o.app = app;
  const base::Error err = runShell(std::move(o));
  bridge->Close();
  if (err) std::fprintf(stderr, "Error: %s\n", err.Message().c_str());
  return 0;
}

}  // namespace kestovan::desktop
