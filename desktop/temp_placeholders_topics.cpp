// TEMP: link placeholders for functions other branches build; dropped once they are merged.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/session_list_cache.h"
#include "desktop/topic_files.h"
#include "desktop/topic_index.h"

namespace kestovan::desktop {

desktopProjectFile loadProjectsFile() { return {}; }
base::Error saveProjectsFile(desktopProjectFile) { return {}; }
base::Error updateProjectsFile(const projectsFileChange&) { return {}; }
base::Error prependTopicsInProjectsFileOpts(std::string_view, const std::vector<std::string>&,
                                            bool, bool) {
  return {};
}
base::Error prependTopicsInProjectsFile(std::string_view, const std::vector<std::string>&) {
  return {};
}
base::Error renameProject(std::string_view, std::string_view) { return {}; }
base::Error setProjectColor(std::string_view, std::string_view) { return {}; }
std::vector<std::string> uniqueStrings(const std::vector<std::string>&) { return {}; }
std::vector<std::string> prependUniqueString(const std::vector<std::string>&, std::string_view) {
  return {};
}
std::vector<std::string> removeString(const std::vector<std::string>&, std::string_view) {
  return {};
}
bool containsDesktopString(const std::vector<std::string>&, std::string_view) { return false; }
bool sameStringList(const std::vector<std::string>&, const std::vector<std::string>&) {
  return false;
}
bool projectRootInList(const std::vector<std::string>&, std::string_view) { return false; }

std::map<std::string, std::string> loadTopicTitles(std::string_view) { return {}; }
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

bool sessionOrderInfoIsUnmodifiedRecoveryCopy(std::string_view, const session::SessionOrderInfo&) {
  return false;
}

}  // namespace kestovan::desktop
