// TEMP: link placeholders for functions other branches are building; empty results only.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_titles.h"
#include "desktop/topic_files.h"
#include "desktop/topic_migration.h"
#include "paths/locations.h"
#include "session/list.h"
#include "worktree/worktree.h"

namespace kestovan::desktop {

bool containsDesktopString(const std::vector<std::string>&, std::string_view) { return false; }
std::vector<std::string> uniqueStrings(const std::vector<std::string>&) { return {}; }
std::vector<std::string> pinnedTopicIDs(const std::vector<std::string>&,
                                        const std::vector<std::string>&) {
  return {};
}
std::string normalizeProjectColor(std::string_view) { return ""; }
desktopProjectFile loadProjectsFile() { return {}; }
base::Error updateProjectsFile(const projectsFileChange&) { return {}; }
base::Error addProject(std::string_view, std::string_view) { return {}; }
base::Error setTopicTitleWithSource(std::string_view, std::string_view, std::string_view,
                                    std::string_view) {
  return {};
}
base::Error setSessionTitle(std::string_view, std::string_view, std::string_view) { return {}; }
std::map<std::string, std::string> loadTopicTitles(std::string_view) { return {}; }
std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view) { return {}; }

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
bool isAutomaticRecoverySessionPath(std::string_view) { return false; }
bool sessionInfoIsAutomaticRecovery(const session::SessionInfo&) { return false; }

}  // namespace kestovan::desktop

namespace kestovan::paths {
std::string DeliveryWorktreeDir() { return ""; }
}  // namespace kestovan::paths

namespace kestovan::worktree {
bool IsManagedPath(std::string_view, std::string_view) { return false; }
}  // namespace kestovan::worktree
