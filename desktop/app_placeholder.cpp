// Temporary stand-ins for App methods the shell support calls, until the application object's
// own implementation arrives. Remove this file then.
#include "desktop/app.h"

namespace kestovan::desktop {

void App::showMainWindowFrom(std::string_view) {}
void App::recordDiagnosticMetric(std::string_view, std::string_view) {}

}  // namespace kestovan::desktop
