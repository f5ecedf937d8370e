// TEMP: link placeholders for functions other branches build; dropped once they are merged.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/session_list_cache.h"
#include "desktop/topic_files.h"
#include "desktop/topic_index.h"

namespace kestovan::desktop {

std::map<std::string, std::string> loadTopicTitles(std::string_view) { return {}; }
std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view) { return {}; }
base::Result<std::map<std::string, std::string>> loadTopicTitlesForUpdate(std::string_view) {
  return std::map<std::string, std::string>{};
}
base::Result<std::map<std::string, std::string>> loadTopicTitleSourcesForUpdate(
    std::string_view) {
  return std::map<std::string, std::string>{};
}
base::Error saveTopicTitles(std::string_view, const std::map<std::string, std::string>&) {
  return {};
}
base::Error saveTopicTitleSources(std::string_view, const std::map<std::string, std::string>&) {
  return {};
}
base::Error setTopicTitleWithSource(std::string_view, std::string_view, std::string_view,
                                    std::string_view) {
  return {};
}
base::Error setTopicCreatedAt(std::string_view, std::string_view, int64_t) { return {}; }
base::Error ensureTopicIndexed(std::string_view, std::string_view, std::string_view,
                               std::string_view, std::string_view) {
  return {};
}

std::vector<topicSessionMatch> topicSessionMatches(std::string_view, std::string_view) {
  return {};
}
void invalidateTopicSessionIndex(std::string_view) {}
void invalidateTopicSessionIndexForPath(std::string_view) {}
bool sessionListCache::invalidateDirs(const std::vector<std::string>&) { return false; }
sessionListCache& desktopSessionListCache() {
  static sessionListCache cache;
  return cache;
}

}  // namespace kestovan::desktop
