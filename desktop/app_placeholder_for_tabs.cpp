/*
 * Gives App defaulted construction and destruction, and a factory that shares ownership.
 */
#include "desktop/app.h"

namespace kestovan::desktop {

App::App() = default;
App::~App() = default;
std::shared_ptr<App> NewApp() { return std::make_shared<App>(); }

}  // namespace kestovan::desktop
