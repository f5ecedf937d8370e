// TEMP: link placeholders for functions other branches build; dropped once they are merged.
#include <string>
#include <string_view>
#include <vector>

#include "desktop/session_list_cache.h"
#include "desktop/topic_index.h"

namespace kestovan::desktop {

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
