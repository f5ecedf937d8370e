// Link placeholders for operations another change implements; removed when they arrive.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/app.h"

namespace kestovan::desktop {

void App::registerProjectRoot(std::string_view) {}

void App::invalidateTopicSessionIndexForPath(std::string_view) {}

void App::emitProjectTreeChangedForSessionDirs(const std::vector<std::string>&) {}

bool App::sessionPathHasNoContent(std::string_view, std::string_view) { return false; }

}  // namespace kestovan::desktop
