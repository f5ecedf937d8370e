// Stand-ins for the App's constructor, destructor and NewApp, so the media code links and runs
// on its own; the application's own file replaces this one.
#include <memory>

#include "desktop/app.h"

namespace kestovan::desktop {

App::App() = default;
App::~App() = default;

std::shared_ptr<App> NewApp() { return std::make_shared<App>(); }

}  // namespace kestovan::desktop
