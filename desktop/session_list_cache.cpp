// The session-folder listing cache, its folder keys, and the folding of a listing into the
// project tree's per-session and per-topic maps.
#include "desktop/session_list_cache.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <set>
#include <utility>

#include "base/format.h"
#include "desktop/projects.h"
#include "desktop/recovery_copies.h"
#include "desktop/tab.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// Compared with >= in get, so an entry aged exactly 30 s has already expired.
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

// The keys are made after the move, from the infos the entry now owns. Index i of keys has to
// belong to index i of infos, because mergeSessionInfos pairs the two by index; an empty key is
// therefore stored too rather than skipped.
sessionListCacheEntry makeSessionListCacheEntry(std::vector<session::SessionInfo> infos,
                                                std::map<std::string, std::string> titles) {
  sessionListCacheEntry entry{.infos = std::move(infos), .titles = std::move(titles)};
  entry.keys.reserve(entry.infos.size());
  for (const session::SessionInfo& s : entry.infos) entry.keys.push_back(sessionRuntimeKey(s.Path));
  return entry;
}

// Nothing removes entries on a timer: an expired one stays in the map until it is asked for,
// replaced or invalidated. The caller's pointer keeps its listing alive after the map has dropped
// it.
std::shared_ptr<const sessionListCacheEntry> sessionListCache::get(std::string_view dir) {
  const std::string key = sessionListCacheDirKey(dir);
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  const base::Time at = it->second->cachedAt;
  if (at == base::Time{} || clock_->Now() - at >= kSessionListCacheTTL) {
    entries_.erase(it);
    return nullptr;
  }
  return it->second;
}

// Take the token before reading the folder and hand it to put afterwards. A token taken after the
// read would hide an invalidation that happened during it.
sessionListCacheToken sessionListCache::versionToken(std::string_view dir) {
  const std::string key = sessionListCacheDirKey(dir);
  std::lock_guard lock(mu_);
  uint64_t& version = dirVersions_[key];
  // Zero is what operator[] creates for a folder without a version. Numbers start at 1 and come
  // from one counter for all folders: the first folder asked about gets 1, the next one 2.
  if (version == 0) version = ++dirVersionSeq_;
  return {.globalVersion = globalVersion_.load(), .dirVersion = version};
}

std::shared_ptr<const sessionListCacheEntry> sessionListCache::put(
    std::string_view dir, sessionListCacheEntry entry, const sessionListCacheToken& token) {
  const std::string key = sessionListCacheDirKey(dir);
  // A whole-cache invalidation since the token is seen without the lock.
  if (globalVersion_.load() != token.globalVersion) {
    return std::make_shared<const sessionListCacheEntry>(std::move(entry));
  }
  // The global version is compared again because invalidate may have run between the first check
  // and the lock. A folder without a version counts as 0, which no token from versionToken
  // carries, so a forgotten folder refuses listings begun earlier.
  std::lock_guard lock(mu_);
  auto v = dirVersions_.find(key);
  if (globalVersion_.load() != token.globalVersion ||
      (v == dirVersions_.end() ? 0 : v->second) != token.dirVersion) {
    return std::make_shared<const sessionListCacheEntry>(std::move(entry));
  }
  // The age counts from the moment of storing, not from the start of the listing.
  entry.cachedAt = clock_->Now();
  auto stored = std::make_shared<const sessionListCacheEntry>(std::move(entry));
  entries_[key] = stored;
  return stored;
}

bool sessionListCache::invalidateDirs(const std::vector<std::string>& dirs) {
  const std::set<std::string> keys = sessionListCacheKeys(dirs);
  if (keys.empty()) return false;
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) {
    // The version moves even when no entry is stored, since a listing of the folder may be under
    // way and its put must fail.
    dirVersions_[key] = ++dirVersionSeq_;
    entries_.erase(key);
  }
  return true;
}

// Unlike invalidateDirs this also drops the version, so the map does not grow with folders no
// longer in use. The next versionToken draws a higher number from the shared counter, so older
// tokens still do not match.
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
  // Raised while holding mu_, so put's second check cannot miss it; being atomic, it can also be
  // read by the first check without the lock.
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

std::string listedSession::title() const {
  if (!info) return "";
  // A custom title of blanks only counts as unset. The stored title is returned untrimmed.
  std::string title(base::TrimSpace(info->CustomTitle));
  if (title.empty() && titles) {
    auto it = titles->find(paths::Base(info->Path));
    if (it != titles->end()) title = it->second;
  }
  return title;
}

// Turns are added to what the summaries already hold, so merging one listing twice would count its
// normal sessions twice.
void mergeSessionInfos(std::string_view dir, const sessionListCacheEntry& listing,
                       listedSessions& sessionsByKey,
                       std::map<std::string, topicSummary>& summaries) {
  // The sessions of a folder mostly share one scope and root: their keys' common part is made
  // again only when these change.
  const std::string* prefixScope = nullptr;
  const std::string* prefixRoot = nullptr;
  std::string prefix;
  for (size_t i = 0; i < listing.infos.size(); ++i) {
    const session::SessionInfo& s = listing.infos[i];
    if (const std::string& key = listing.keys.at(i); !key.empty()) {
      // For a key already in the map only the value is replaced; the map's key still views the
      // string of the earlier listing, which must stay alive as well.
      sessionsByKey[key] = listedSession{.info = &s, .titles = &listing.titles};
    }
    // Only this test trims the id. The key uses it as it stands, so " t1" and "t1" are separate
    // topics.
    if (base::TrimSpace(s.TopicID).empty()) continue;
    if (!prefixScope || *prefixScope != s.Scope || *prefixRoot != s.WorkspaceRoot) {
      prefixScope = &s.Scope;
      prefixRoot = &s.WorkspaceRoot;
      prefix = topicSummaryKey(s.Scope, s.WorkspaceRoot, "");
    }
    topicSummary& sum = summaries[prefix + s.TopicID];
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(s.LastActivityAt.time_since_epoch())
            .count();
    if (sessionInfoIsAutomaticRecovery(s)) {
      if (recoveryCopyCoveredByParent(dir, s.Path)) {
        sum.hasRecoveryOnly = true;
      } else {
        sum.hasAdoptedRecovery = true;
        // Adopted copies contribute their largest turn count, not a sum: a normal session of 3
        // turns and an adopted copy of 7 display as 7, not 10.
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
