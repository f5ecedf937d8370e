// The topic-session index of session folders, and the App's topic lookups over its known session
// folders.
#include "desktop/topic_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_list_cache.h"
#include "desktop/session_paths.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/meta.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

// Finds the sessions of a topic by indexing the metadata files that lie beside a folder's
// transcripts. A lookup first takes a snapshot of the folder's file signatures; if it equals the
// one stored with the index, that index is reused, otherwise a new one is built and takes its
// place. Stored indexes are never changed after that, so the mutex guards just the map, and a
// caller may go on using an index that has since been replaced. The topic lookups then filter the
// matches and pick the newest, within one folder or across the App's known ones.
constexpr std::string_view kMetaSuffix = ".meta";

// What one transcript's metadata gave the index: its trimmed topic id ("" leaves it out).
struct indexedTranscript {
  std::string topicID;
  topicSessionMatch match;
};

// A stored index with what each transcript gave, so a rebuild reads again only the metadata
// files whose signature changed.
struct builtTopicIndex {
  topicSessionDirIndex index;
  // Keyed by transcript file name. Transcripts without a topic are kept here too, so their
  // unchanged metadata is not read again either.
  std::map<std::string, indexedTranscript> byName;
};

std::mutex topicSessionIndexStoreMu;
std::map<std::string, std::shared_ptr<const builtTopicIndex>>
    topicSessionIndexStore;  // topicSessionIndexStoreMu

// The returned pointer shares ownership of the whole built object but points at its index member,
// so nothing is copied and both live equally long.
std::shared_ptr<const topicSessionDirIndex> publicIndex(
    const std::shared_ptr<const builtTopicIndex>& built) {
  return {built, &built->index};
}

std::shared_ptr<const topicSessionDirIndex> emptyTopicIndex() {
  static const auto empty = std::make_shared<const topicSessionDirIndex>();
  return empty;
}

struct dirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// A binary search, so sigs must be sorted by Name, as topicSessionDirSnapshot leaves it. The
// result points into the vector and is null when the name is absent.
const topicSessionFileSignature* signatureOf(const std::vector<topicSessionFileSignature>& sigs,
                                             std::string_view name) {
  auto it = std::lower_bound(
      sigs.begin(), sigs.end(), name,
      [](const topicSessionFileSignature& s, std::string_view n) { return s.Name < n; });
  return it != sigs.end() && it->Name == name ? &*it : nullptr;
}

indexedTranscript readTranscriptMeta(const std::string& path) {
  indexedTranscript out;
  auto meta = session::LoadBranchMeta(path);
  // A failed load and absent metadata both give an empty topic id, which keeps the transcript out
  // of the index.
  if (!meta || !*meta) return out;
  const session::BranchMeta& m = **meta;
  out.topicID = std::string(base::TrimSpace(m.TopicID));
  out.match = {.path = path,
               .updatedAt = m.UpdatedAt.value_or(base::Time{}),
               .scope = m.Scope == "project" ? "project" : "global",
               .workspaceRoot = m.WorkspaceRoot};
  return out;
}

int64_t unixNanos(const timespec& t) {
  // Widened before multiplying, so the product is computed in 64 bits whatever the width of
  // time_t.
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

// The list belongs to the index, so the caller must hold the index for as long as it uses the
// pointer. A blank id and an unknown one both give null.
const std::vector<topicSessionMatch>* topicSessionDirIndex::sessionsOf(
    std::string_view topicID) const {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return nullptr;
  auto it = byTopic.find(id);
  return it == byTopic.end() ? nullptr : &it->second;
}

std::string topicSessionDirKey(std::string_view dir) { return cleanDesktopPath(dir); }

base::Result<std::pair<std::vector<topicSessionFileSignature>, std::vector<std::string>>>
topicSessionDirSnapshot(std::string_view dir) {
  const std::string folder(dir);
  std::unique_ptr<DIR, dirCloser> d(opendir(folder.c_str()));
  if (!d) {
    // Saved at once, because building the message can allocate and change errno.
    const int err = errno;
    return base::Fail(base::ErrnoError("open " + folder, err));
  }
  std::vector<topicSessionFileSignature> sigs;
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // cleared before the call.
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (const int err = errno; err != 0) {
        return base::Fail(base::ErrnoError("readdir " + folder, err));
      }
      break;
    }
    const std::string_view name = e->d_name;
    const bool transcript = store::IsSessionTranscriptName(name);
    if (e->d_type == DT_DIR || (!transcript && !name.ends_with(".jsonl.meta"))) continue;
    struct stat st {};
    // Some file systems leave d_type unknown, so folders are ruled out again here. A file that
    // vanished since it was listed is skipped, and a symbolic link is described by itself, not its
    // target.
    if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    // Inode and change time also reveal a file that was replaced or rewritten with the same size
    // and modification time.
    sigs.push_back({.Name = std::string(name),
                    .Size = static_cast<int64_t>(st.st_size),
                    .ModTime = unixNanos(st.st_mtim),
                    .Inode = static_cast<uint64_t>(st.st_ino),
                    .ChangeTime = unixNanos(st.st_ctim)});
    if (transcript) names.emplace_back(name);
  }
  // readdir gives no fixed order. Sorting lets two snapshots be compared element by element and
  // makes signatureOf's search valid.
  std::sort(sigs.begin(), sigs.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  std::sort(names.begin(), names.end());
  return std::pair{std::move(sigs), std::move(names)};
}

bool topicSessionSignaturesEqual(const std::vector<topicSessionFileSignature>& a,
                                 const std::vector<topicSessionFileSignature>& b) {
  return a == b;
}

base::Result<std::shared_ptr<const topicSessionDirIndex>> topicSessionIndexForDir(
    std::string_view dir) {
  const std::string key = topicSessionDirKey(dir);
  if (key.empty()) return emptyTopicIndex();
  auto snap = topicSessionDirSnapshot(key);
  if (!snap) {
    // A folder that does not exist simply has no sessions; other failures go to the caller.
    if (base::ErrnoOf(snap.error()) == ENOENT) return emptyTopicIndex();
    return base::Fail(snap.error());
  }
  auto& [sigs, names] = *snap;
  std::shared_ptr<const builtTopicIndex> stored;
  {
    std::lock_guard lock(topicSessionIndexStoreMu);
    if (auto it = topicSessionIndexStore.find(key); it != topicSessionIndexStore.end()) {
      // Copying the pointer keeps the old index alive for the rebuild, even if another thread
      // erases or replaces the entry meanwhile.
      stored = it->second;
    }
  }
  if (stored && topicSessionSignaturesEqual(stored->index.signature, sigs)) {
    return publicIndex(stored);
  }

  // Built without the lock.
  auto built = std::make_shared<builtTopicIndex>();
  for (const std::string& name : names) {
    const std::string metaName = name + std::string(kMetaSuffix);
    const topicSessionFileSignature* now = signatureOf(sigs, metaName);
    std::optional<indexedTranscript> got;
    if (stored && now != nullptr) {
      const topicSessionFileSignature* before = signatureOf(stored->index.signature, metaName);
      auto old = stored->byName.find(name);
      // When a transcript grows but its .meta file stays the same, the folder's signature differs
      // and the index is rebuilt, yet this entry is taken over without reading.
      if (before != nullptr && *before == *now && old != stored->byName.end()) got = old->second;
    }
    if (!got) got = readTranscriptMeta(paths::Join({key, name}));
    // Must come before the next statement, which moves the topic id and match away. As names are
    // sorted, each topic's list is in file name order.
    if (!got->topicID.empty()) built->index.byTopic[got->topicID].push_back(got->match);
    built->byName.emplace(name, std::move(*got));
  }
  // These signatures were taken before the metadata was read, so a file changed during the build
  // differs in the next snapshot and is read again. The move has to wait until the loop has
  // finished searching sigs.
  built->index.signature = std::move(sigs);

  std::shared_ptr<const builtTopicIndex> result = std::move(built);
  {
    std::lock_guard lock(topicSessionIndexStoreMu);
    // Two threads may build the same folder at once; the later one to get here replaces the
    // other's entry.
    topicSessionIndexStore[key] = result;
  }
  return publicIndex(result);
}

// Stops at the first session with content. Unlike topicSessionMatches, it also counts sessions
// whose cleanup is pending.
bool topicSessionIndexHasContentTopic(const topicSessionDirIndex& index, std::string_view topicID) {
  const auto* list = index.sessionsOf(topicID);
  return list != nullptr && std::any_of(list->begin(), list->end(), [](const auto& m) {
           return sessionFileHasConversationContent(m.path);
         });
}

bool topicSessionIndexHasForeignLeaseTopic(const topicSessionDirIndex& index,
                                           std::string_view topicID) {
  const auto* list = index.sessionsOf(topicID);
  return list != nullptr && std::any_of(list->begin(), list->end(), [](const auto& m) {
           return session::SessionLeaseHeldByOtherRuntime(m.path);
         });
}

// Cleanup is checked on each call because the index does not record it. The matches are copies and
// outlive the index; a folder that cannot be read gives none.
std::vector<topicSessionMatch> topicSessionMatches(std::string_view dir, std::string_view topicID) {
  auto index = topicSessionIndexForDir(dir);
  if (!index) return {};
  const auto* list = (*index)->sessionsOf(topicID);
  if (list == nullptr) return {};
  std::vector<topicSessionMatch> out;
  for (const topicSessionMatch& m : *list) {
    if (!session::IsCleanupPending(m.path)) out.push_back(m);
  }
  return out;
}

std::string findTopicSession(std::string_view dir, std::string_view topicID) {
  if (base::TrimSpace(dir).empty() || base::TrimSpace(topicID).empty()) return "";
  const topicSessionMatch* best = nullptr;
  base::Time bestAt{};
  const std::vector<topicSessionMatch> matches = topicSessionMatches(dir, topicID);
  for (const topicSessionMatch& m : matches) {
    // bestAt starts at the default time, which is also what a session without an update time
    // carries, so such a session is never chosen. On equal times the first by file name stays.
    if (m.updatedAt > bestAt) {
      best = &m;
      bestAt = m.updatedAt;
    }
  }
  return best == nullptr ? std::string() : best->path;
}

bool topicSessionMatchMatchesTarget(const topicSessionMatch& m, std::string_view scope,
                                    std::string_view root) {
  // Any scope but "project" is taken as global, and root is then ignored.
  if (scope != "project") return m.scope.empty() || m.scope == "global";
  return m.scope == "project" && sameProjectRoot(m.workspaceRoot, root);
}

void invalidateTopicSessionIndex(std::string_view dir) {
  const std::string key = topicSessionDirKey(dir);
  if (key.empty()) return;
  std::lock_guard lock(topicSessionIndexStoreMu);
  // The next lookup has nothing to compare with or take over, so it reads the folder's metadata
  // afresh.
  topicSessionIndexStore.erase(key);
}

void invalidateTopicSessionIndexForPath(std::string_view sessionPath) {
  if (base::TrimSpace(sessionPath).empty()) return;
  invalidateTopicSessionIndex(sessionListCacheDirForPath(sessionPath));
}

// ---- the App's lookups ----

std::pair<std::string, std::string> App::findTopicSessionForTargetByContent(
    std::string_view scope, std::string_view root, std::string_view topicID, bool requireContent) {
  const std::string topic(base::TrimSpace(topicID));
  if (topic.empty()) return {};
  // Being empty at first, this lets a session without an update time win when there is no better
  // one, unlike in findTopicSession.
  std::optional<topicSessionMatch> best;
  std::string bestDir;
  for (const std::string& dir : knownSessionDirs()) {
    for (topicSessionMatch& m : topicSessionMatches(dir, topic)) {
      // The cheap test first: reading the transcript is left for sessions of the target.
      if (!topicSessionMatchMatchesTarget(m, scope, root)) continue;
      // The newest wins across all known folders. On equal times the smaller path does, so the
      // result does not depend on the order of the folders.
      if (best && !(m.updatedAt > best->updatedAt ||
                    (m.updatedAt == best->updatedAt && m.path < best->path))) {
        continue;
      }
      // Only a session that would win has its transcript read.
      if (requireContent && !sessionFileHasConversationContent(m.path)) continue;
      // The matches are this loop's own copies, so moving one out leaves the index intact.
      best = std::move(m);
      bestDir = dir;
    }
  }
  if (!best) return {};
  return {best->path, bestDir};
}

// Returns the path and its folder, both empty when nothing fits; sessions without conversation
// content count as well.
std::pair<std::string, std::string> App::findTopicSessionForTarget(std::string_view scope,
                                                                   std::string_view root,
                                                                   std::string_view topicID) {
  return findTopicSessionForTargetByContent(scope, root, topicID, false);
}

}  // namespace kestovan::desktop
