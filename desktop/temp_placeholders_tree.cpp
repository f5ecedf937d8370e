// TEMP: link placeholders for functions other branches are building; empty results only.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/session_list_cache.h"
#include "desktop/session_titles.h"
#include "desktop/topic_migration.h"
#include "session/list.h"

namespace kestovan::desktop {

base::Error setSessionTitle(std::string_view, std::string_view, std::string_view) { return {}; }

sessionListCache& desktopSessionListCache() {
  static sessionListCache cache;
  return cache;
}
std::optional<sessionListCacheEntry> sessionListCache::get(std::string_view) {
  return std::nullopt;
}
void sessionListCache::invalidate() {}
sessionListCacheToken sessionListCache::versionToken(std::string_view) { return {}; }
void sessionListCache::put(std::string_view, std::vector<session::SessionInfo>,
                           std::map<std::string, std::string>, const sessionListCacheToken&) {}
std::string topicSummaryKey(std::string_view, std::string_view, std::string_view) { return ""; }
void mergeSessionInfos(std::string_view, const std::vector<session::SessionInfo>&,
                       const std::map<std::string, std::string>&,
                       std::map<std::string, session::SessionInfo>&,
                       std::map<std::string, std::string>&, std::map<std::string, topicSummary>&) {}

std::vector<std::string> migrateLegacySessionsIntoGlobalTopics(std::string_view) { return {}; }

}  // namespace kestovan::desktop
