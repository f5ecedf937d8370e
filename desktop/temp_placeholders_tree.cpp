// TEMP: link placeholders for functions other branches are building; empty results only.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/session_titles.h"
#include "desktop/topic_migration.h"

namespace kestovan::desktop {

base::Error setSessionTitle(std::string_view, std::string_view, std::string_view) { return {}; }
std::vector<std::string> migrateLegacySessionsIntoGlobalTopics(std::string_view) { return {}; }

}  // namespace kestovan::desktop
