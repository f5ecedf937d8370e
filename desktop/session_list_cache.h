// The process's cache of session-folder listings (kept 30 s) guarded by version stamps, so a slow
// listing never stores what an invalidation has made stale, and the folding of a listing into the
// per-session and per-topic maps the project tree is built from.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "session/list.h"

namespace kestovan::desktop {

struct sessionListCacheToken {
  uint64_t globalVersion = 0;
  uint64_t dirVersion = 0;
};

struct sessionListCacheEntry {
  std::vector<session::SessionInfo> infos;
  // The session runtime key of each of infos, in the same order ("" where a path yields none),
  // resolved once when the folder is listed.
  std::vector<std::string> keys;
  std::map<std::string, std::string> titles;  // by file base name
  base::Time cachedAt{};                      // set by put
};

// A folder's listing with the runtime keys of its sessions.
sessionListCacheEntry makeSessionListCacheEntry(std::vector<session::SessionInfo> infos,
                                                std::map<std::string, std::string> titles);

class sessionListCache {
 public:
  // The clock entries are aged on (tests: a fake clock). Not owned; outlives the cache.
  explicit sessionListCache(base::Clock* clock = &base::RealClock()) : clock_(clock) {}

  // The listing when younger than 30 s (an older one is dropped); null when there is none. The
  // listing is shared, never copied, and never changes once stored.
  std::shared_ptr<const sessionListCacheEntry> get(std::string_view dir);
  sessionListCacheToken versionToken(std::string_view dir);
  // Stored only while the token is current. The entry, shared, whether stored or not.
  std::shared_ptr<const sessionListCacheEntry> put(std::string_view dir,
                                                   sessionListCacheEntry entry,
                                                   const sessionListCacheToken& token);
  // False (nothing done) when no path yields a key.
  bool invalidateDirs(const std::vector<std::string>& dirs);
  bool forgetDirs(const std::vector<std::string>& dirs);
  void invalidate();

 private:
  base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const sessionListCacheEntry>> entries_;  // mu_
  std::map<std::string, uint64_t> dirVersions_;                                  // mu_
  uint64_t dirVersionSeq_ = 0;                                                   // mu_
  std::atomic<uint64_t> globalVersion_{0};
};

// The one cache of the process.
sessionListCache& desktopSessionListCache();
// The parent folder of the trimmed session path; "" for an empty path.
std::string sessionListCacheDirForPath(std::string_view sessionPath);
std::string sessionListCacheDirKey(std::string_view dir);

// What the project tree knows of one topic across its sessions.
struct topicSummary {
  int64_t turns = 0;
  int64_t adoptedRecoveryTurns = 0;
  int64_t lastActivityAt = 0;  // Unix ms, never below 0
  bool hasNormalSession = false;
  bool hasRecoveryOnly = false;
  bool hasAdoptedRecovery = false;
  int64_t displayTurns() const {
    return turns > adoptedRecoveryTurns ? turns : adoptedRecoveryTurns;
  }
};

// "global::<id>" for the scope "global", else "project:<projectRootKey(root)>:<id>".
std::string topicSummaryKey(std::string_view scope, std::string_view workspaceRoot,
                            std::string_view topicID);
// A listed session and the stored titles of its folder.
struct listedSession {
  const session::SessionInfo* info = nullptr;
  const std::map<std::string, std::string>* titles = nullptr;
  // The session's own title (trimmed), else the one stored for its file; "" when neither is set.
  std::string title() const;
};
// By session runtime key. Keys and sessions point into the listings they were merged from.
using listedSessions = std::unordered_map<std::string_view, listedSession>;

// Folds one folder's listing into the caller's maps (session runtime key -> session; topic key ->
// summary). The caller keeps the listing alive while it uses the sessions.
void mergeSessionInfos(std::string_view dir, const sessionListCacheEntry& listing,
                       listedSessions& sessionsByKey,
                       std::map<std::string, topicSummary>& summaries);

}  // namespace kestovan::desktop
