// The session-folder listing cache, its folder keys, and the folding of a listing into the
// project tree's per-session and per-topic maps.
#include "desktop/session_list_cache.h"

#include <chrono>
#include <set>
#include <utility>

#include "base/format.h"
#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/tab.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr auto kSessionListCacheTTL = std::chrono::seconds(30);

// The keys of the paths, blank ones left out (repeats collapse).
std::set<std::string> sessionListCacheKeys(const std::vector<std::string>& dirs) {
  std::set<std::string> keys;
  for (const std::string& dir : dirs) {
    if (std::string key = sessionListCacheDirKey(dir); !key.empty()) keys.insert(std::move(key));
  }
  return keys;
}

}  // namespace

std::optional<sessionListCacheEntry> sessionListCache::get(std::string_view dir) {
  const std::string key = sessionListCacheDirKey(dir);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  const base::Time at = it->second.cachedAt;
  if (at == base::Time{} || clock_->Now() - at >= kSessionListCacheTTL) {
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

sessionListCacheToken sessionListCache::versionToken(std::string_view dir) {
  const std::string key = sessionListCacheDirKey(dir);
  std::lock_guard lock(mu_);
  uint64_t& version = dirVersions_[key];
  if (version == 0) version = ++dirVersionSeq_;
  return {.globalVersion = globalVersion_.load(), .dirVersion = version};
}

void sessionListCache::put(std::string_view dir, std::vector<session::SessionInfo> infos,
                           std::map<std::string, std::string> titles,
                           const sessionListCacheToken& token) {
  const std::string key = sessionListCacheDirKey(dir);
  // A whole-cache invalidation since the token is seen without the lock.
  if (globalVersion_.load() != token.globalVersion) return;
  std::lock_guard lock(mu_);
  if (globalVersion_.load() != token.globalVersion) return;
  auto v = dirVersions_.find(key);
  if ((v == dirVersions_.end() ? 0 : v->second) != token.dirVersion) return;
  entries_[key] = sessionListCacheEntry{
      .infos = std::move(infos), .titles = std::move(titles), .cachedAt = clock_->Now()};
}

bool sessionListCache::invalidateDirs(const std::vector<std::string>& dirs) {
  const std::set<std::string> keys = sessionListCacheKeys(dirs);
  if (keys.empty()) return false;
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    dirVersions_[key] = ++dirVersionSeq_;
    entries_.erase(key);
  }
  return true;
}

bool sessionListCache::forgetDirs(const std::vector<std::string>& dirs) {
  const std::set<std::string> keys = sessionListCacheKeys(dirs);
  if (keys.empty()) return false;
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    entries_.erase(key);
    dirVersions_.erase(key);
  }
  return true;
}

void sessionListCache::invalidate() {
  std::lock_guard lock(mu_);
  globalVersion_.fetch_add(1);
  entries_.clear();
  // dirVersionSeq_ keeps counting: a version handed out before is never handed out again.
  dirVersions_.clear();
}

sessionListCache& desktopSessionListCache() {
  static sessionListCache cache;
  return cache;
}

std::string sessionListCacheDirForPath(std::string_view sessionPath) {
  const std::string_view p = base::TrimSpace(sessionPath);
  if (p.empty()) return "";
  return paths::Dir(p);
}

std::string sessionListCacheDirKey(std::string_view dir) { return projectRootKey(dir); }

std::string topicSummaryKey(std::string_view scope, std::string_view workspaceRoot,
                            std::string_view topicID) {
  if (scope == "global") return "global::" + std::string(topicID);
  return "project:" + projectRootKey(workspaceRoot) + ":" + std::string(topicID);
}

void mergeSessionInfos(std::string_view dir, const std::vector<session::SessionInfo>& infos,
                       const std::map<std::string, std::string>& titles,
                       std::map<std::string, session::SessionInfo>& sessionsByKey,
                       std::map<std::string, std::string>& titlesByKey,
                       std::map<std::string, topicSummary>& summaries) {
  for (const session::SessionInfo& s : infos) {
    if (std::string key = sessionRuntimeKey(s.Path); !key.empty()) {
      sessionsByKey[key] = s;
      std::string title(base::TrimSpace(s.CustomTitle));
      if (title.empty()) {
        auto it = titles.find(paths::Base(s.Path));
        if (it != titles.end()) title = it->second;
      }
      titlesByKey[key] = std::move(title);
    }
    if (base::TrimSpace(s.TopicID).empty()) continue;
    topicSummary& sum = summaries[topicSummaryKey(s.Scope, s.WorkspaceRoot, s.TopicID)];
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(s.LastActivityAt.time_since_epoch())
            .count();
    if (sessionInfoIsAutomaticRecovery(s)) {
      if (sessionInfoIsUnmodifiedRecoveryCopy(dir, s)) {
        sum.hasRecoveryOnly = true;
      } else {
        sum.hasAdoptedRecovery = true;
        if (s.Turns > sum.adoptedRecoveryTurns) sum.adoptedRecoveryTurns = s.Turns;
      }
    } else {
      sum.hasNormalSession = true;
      sum.turns += s.Turns;
    }
    if (ms > sum.lastActivityAt) sum.lastActivityAt = ms;
  }
}

}  // namespace kestovan::desktop
