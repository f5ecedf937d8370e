// TEMPORARY stand-in for the App: the lifecycle hooks and the bound operations of the window, in
// their simplest form.
#include "desktop/app.h"

#include <memory>
#include <string>

#include "base/json.h"
#include "desktop/bridge.h"
#include "desktop/media.h"
#include "fileutil/atomic.h"
#include "paths/locations.h"

namespace kestovan::desktop {

// Holds the window's state and offers it to the page as named operations. The shell hands over its
// context at startup, and the window operations reach the window through that stored context.
// BindOperations registers lambdas that capture the raw this pointer, so the App must outlive
// every call the bridge still runs.
App::App() = default;
App::~App() = default;

std::shared_ptr<App> NewApp() {
  auto app = std::make_shared<App>();
  app->mediaTokens = std::make_shared<mediaTokenStore>();
  return app;
}

void App::startup(ShellContext ctx) { ctx_ = std::move(ctx); }

// The window is centred before it is shown, so that it does not appear in one place and jump to
// another.
void App::domReady(ShellContext ctx) {
  ctx->Centre();
  ctx->Show();
  startupReady = true;
}

// False lets the close go on; CloseMainWindow below gives up when it gets true.
bool App::beforeClose(ShellContext) {
  forceQuit = false;
  return false;
}

void App::shutdown(ShellContext) {}

ShellContext App::shellContext() const { return ctx_; }

std::string App::Platform() const { return "linux"; }

// Creates the store on first use if none is set. The lock keeps two simultaneous callers from
// making two stores, which would lose the tokens of one.
std::shared_ptr<mediaTokenStore> App::ensureMediaTokenStore() {
  std::unique_lock lock(mu);
  if (!mediaTokens) mediaTokens = std::make_shared<mediaTokenStore>();
  return mediaTokens;
}

AssetHandler App::remoteMarkdownImageMiddleware(AssetHandler next) { return next; }
AssetHandler App::themeAssetMiddleware(AssetHandler next) { return next; }

void App::BindOperations(Bridge& bridge) {
  bridge.Bind("Platform", [this] { return Platform(); });
  // The context is null until startup has stored one, so a call that comes earlier does nothing.
  bridge.Bind("MinimiseMainWindow", [this] {
    if (auto c = shellContext()) c->Minimise();
  });
  bridge.Bind("ToggleMaximiseMainWindow", [this] {
    if (auto c = shellContext()) c->ToggleMaximise();
  });
  bridge.Bind("IsMainWindowMaximised", [this] {
    auto c = shellContext();
    return c ? c->IsMaximised() : false;
  });
  bridge.Bind("CloseMainWindow", [this] {
    auto c = shellContext();
    if (!c || beforeClose(c)) return;
    // Has to follow beforeClose, which clears this flag.
    forceQuit = true;
    c->Quit();
  });
  bridge.Bind("SaveWindowState", [](int width, int height, int x, int y, bool maximised) {
    const base::Json state{
        {"width", width}, {"height", height}, {"x", x}, {"y", y}, {"maximised", maximised}};
    return fileutil::AtomicWriteFile(base::Background(),
                                     paths::userSupportDir() + "/desktop-window.json",
                                     base::CompactJson(state), 0644);
  });
  bridge.Bind("GetDesktopZoomFactor", [] { return 1.0; });
  bridge.Bind("SetDesktopZoomFactor", [](double) {});
  bridge.Bind("RestartApplication",
              [] { return base::NewError("restart: not available in this build"); });
}

}  // namespace kestovan::desktop
