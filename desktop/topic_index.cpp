// The topic-session index of session folders, and the App's topic lookups over its known session
// folders.
#include "desktop/topic_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "desktop/app.h"
#include "desktop/projects.h"
#include "desktop/session_list_cache.h"
#include "paths/paths.h"
#include "session/lease.h"
#include "session/load.h"
#include "session/meta.h"
#include "session/session.h"
#include "session/sidefiles.h"
#include "store/naming.h"

namespace kestovan::desktop {

namespace {

// What tells that a file changed.
struct fileStamp {
  bool exists = false;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int64_t ctimeNs = 0;
  uint64_t ino = 0;
  bool operator==(const fileStamp&) const = default;
};

int64_t nanosOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

fileStamp stampOf(const struct stat& st) {
  return {.exists = true,
          .size = static_cast<int64_t>(st.st_size),
          .mtimeNs = nanosOf(st.st_mtim),
          .ctimeNs = nanosOf(st.st_ctim),
          .ino = static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

// The transcript's content as last read, with the stamp of the file it was read from: read again
// when the file changed.
struct topicSessionRecord::contentProbe {
  std::string path;
  std::mutex mu;
  bool known = false;  // mu
  fileStamp stamp;     // mu
  bool has = false;    // mu
};

bool topicSessionRecord::hasContent() const {
  if (!content) return false;
  struct stat st {};
  if (::stat(content->path.c_str(), &st) != 0) return false;
  const fileStamp now = stampOf(st);
  std::lock_guard lock(content->mu);
  if (content->known && content->stamp == now) return content->has;
  bool has = false;
  if (now.size > 0) {
    auto loaded = session::LoadSession(content->path);
    // A transcript that cannot be loaded is not taken for an empty one.
    has = !loaded || (*loaded)->HasContent();
  }
  content->known = true;
  content->stamp = now;
  content->has = has;
  return has;
}

const std::vector<topicSessionRecord>* topicSessionIndex::sessionsOf(
    std::string_view topicID) const {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return nullptr;
  auto it = byTopic.find(id);
  return it == byTopic.end() ? nullptr : &it->second;
}

namespace {

// One transcript of a folder as last read.
struct fileEntry {
  fileStamp transcript;
  fileStamp meta;
  std::string topicID;
  topicSessionRecord record;
};

struct dirCache {
  std::mutex mu;
  std::map<std::string, fileEntry> files;          // mu: by file name
  std::shared_ptr<const topicSessionIndex> index;  // mu
  fileStamp folder;                                // mu: the folder when index was made
  int64_t scannedAtNs = 0;                         // mu: when that scan started
};

std::mutex cachesMu;
std::map<std::string, std::shared_ptr<dirCache>> caches;  // cachesMu: by cleaned folder

std::shared_ptr<dirCache> cacheFor(const std::string& dir) {
  std::lock_guard lock(cachesMu);
  auto& c = caches[dir];
  if (!c) c = std::make_shared<dirCache>();
  return c;
}

struct dirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

struct scannedFile {
  std::string name;
  fileStamp transcript;
  fileStamp meta;
};

// The visible transcripts of the folder with the stamps of them and their ".meta" files.
base::Result<std::vector<scannedFile>> scanFolder(const std::string& dir) {
  std::unique_ptr<DIR, dirCloser> d(opendir(dir.c_str()));
  if (!d) {
    const int err = errno;
    if (err == ENOENT) return std::vector<scannedFile>{};
    return base::Fail(base::ErrnoError("open " + dir, err));
  }
  std::vector<std::string> names;
  std::set<std::string> all;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr) {
      if (const int err = errno; err != 0) {
        return base::Fail(base::ErrnoError("readdir " + dir, err));
      }
      break;
    }
    std::string name = e->d_name;
    if (e->d_type != DT_DIR && store::IsSessionTranscriptName(name)) names.push_back(name);
    all.insert(std::move(name));
  }
  std::vector<scannedFile> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    // A session whose removal is pending ("<stem>.cleanup-pending.json") is not listed.
    const std::string stem = name.substr(0, name.size() - std::string_view(".jsonl").size());
    if (all.contains(stem + std::string(session::kCleanupPendingSuffix))) continue;
    struct stat st {};
    if (fstatat(dirfd(d.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(st.st_mode)) {
      continue;
    }
    scannedFile f{.name = name, .transcript = stampOf(st), .meta = {}};
    const std::string metaName = name + ".meta";
    if (all.contains(metaName) &&
        fstatat(dirfd(d.get()), metaName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      f.meta = stampOf(st);
    }
    out.push_back(std::move(f));
  }
  return out;
}

fileEntry readEntry(const std::string& dir, const scannedFile& f, const fileEntry* old) {
  fileEntry e;
  e.transcript = f.transcript;
  e.meta = f.meta;
  e.record.path = paths::Join({dir, f.name});
  e.record.scope = "global";
  e.record.updatedAt = base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::nanoseconds(f.transcript.mtimeNs)));
  if (f.meta.exists) {
    if (auto meta = session::LoadBranchMeta(e.record.path); meta && *meta) {
      const session::BranchMeta& m = **meta;
      e.topicID = std::string(base::TrimSpace(m.TopicID));
      e.record.scope = m.DefaultScope();
      e.record.workspaceRoot = m.WorkspaceRoot;
      if (m.UpdatedAt && *m.UpdatedAt != base::Time{}) e.record.updatedAt = *m.UpdatedAt;
    }
  }
  if (old != nullptr && old->record.content) {
    e.record.content = old->record.content;
  } else {
    e.record.content = std::make_shared<topicSessionRecord::contentProbe>();
    e.record.content->path = e.record.path;
  }
  return e;
}

bool newerFirst(const topicSessionRecord& a, const topicSessionRecord& b) {
  if (a.updatedAt != b.updatedAt) return a.updatedAt > b.updatedAt;
  return a.path < b.path;
}

}  // namespace

base::Result<std::shared_ptr<const topicSessionIndex>> topicSessionIndexForDir(
    std::string_view dir) {
  const std::string clean = cleanDesktopPath(dir);
  if (clean.empty()) return base::Fail(base::NewError("session dir is required"));
  std::shared_ptr<dirCache> cache = cacheFor(clean);
  std::lock_guard lock(cache->mu);
  // Files are added, removed and (".meta" files always) rewritten by renames in the folder, which
  // change the folder's own times: an unchanged folder has an unchanged index.
  struct stat folderStat {};
  fileStamp folder;
  if (::stat(clean.c_str(), &folderStat) == 0) folder = stampOf(folderStat);
  // File times are coarse (a few milliseconds): a folder changed shortly before the last scan
  // could change again without a new time, so only an older folder time is trusted.
  constexpr int64_t kRacyNs = 100'000'000;
  if (cache->index && folder.exists && folder == cache->folder &&
      std::max(folder.mtimeNs, folder.ctimeNs) < cache->scannedAtNs - kRacyNs) {
    return cache->index;
  }
  struct timespec started {};
  clock_gettime(CLOCK_REALTIME, &started);
  auto scanned = scanFolder(clean);
  if (!scanned) return base::Fail(scanned.error());
  cache->folder = folder;
  cache->scannedAtNs = nanosOf(started);

  bool changed = !cache->index || scanned->size() != cache->files.size();
  std::map<std::string, fileEntry> files;
  for (const scannedFile& f : *scanned) {
    auto old = cache->files.find(f.name);
    if (old != cache->files.end() && old->second.transcript == f.transcript &&
        old->second.meta == f.meta) {
      files.emplace(f.name, old->second);
      continue;
    }
    changed = true;
    files.emplace(f.name, readEntry(clean, f, old == cache->files.end() ? nullptr : &old->second));
  }
  if (!changed) return cache->index;

  auto index = std::make_shared<topicSessionIndex>();
  index->dir = clean;
  for (const auto& [name, e] : files) {
    if (!e.topicID.empty()) index->byTopic[e.topicID].push_back(e.record);
  }
  for (auto& [topic, list] : index->byTopic) std::sort(list.begin(), list.end(), newerFirst);
  cache->files = std::move(files);
  cache->index = index;
  return cache->index;
}

bool topicSessionIndexHasContentTopic(const topicSessionIndex& index, std::string_view topicID) {
  const auto* list = index.sessionsOf(topicID);
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(),
                     [](const topicSessionRecord& r) { return r.hasContent(); });
}

bool topicSessionIndexHasForeignLeaseTopic(const topicSessionIndex& index,
                                           std::string_view topicID) {
  const auto* list = index.sessionsOf(topicID);
  if (list == nullptr) return false;
  return std::any_of(list->begin(), list->end(), [](const topicSessionRecord& r) {
    return session::SessionLeaseHeldByOtherRuntime(r.path);
  });
}

std::string findTopicSession(std::string_view dir, std::string_view topicID) {
  if (base::TrimSpace(topicID).empty()) return "";
  auto index = topicSessionIndexForDir(dir);
  if (!index) return "";
  const auto* list = (*index)->sessionsOf(topicID);
  return list == nullptr || list->empty() ? std::string() : list->front().path;
}

void dropTopicSessionIndexForPath(std::string_view sessionPath) {
  const std::string dir = cleanDesktopPath(sessionListCacheDirForPath(sessionPath));
  if (dir.empty()) return;
  std::lock_guard lock(cachesMu);
  caches.erase(dir);
}

// ---- the App's lookups ----

std::pair<std::string, std::string> App::findTopicSessionForTargetByContent(
    std::string_view scope, std::string_view root, std::string_view topicID, bool requireContent) {
  const std::string topic(base::TrimSpace(topicID));
  if (topic.empty()) return {};
  const bool project = base::TrimSpace(scope) == "project";
  const topicSessionRecord* best = nullptr;
  std::string bestDir;
  std::vector<std::shared_ptr<const topicSessionIndex>> keep;
  std::set<std::string> seen;
  for (const std::string& dir : knownSessionDirs()) {
    auto index = topicSessionIndexForDir(dir);
    if (!index || !seen.insert((*index)->dir).second) continue;
    keep.push_back(*index);
    const auto* list = (*index)->sessionsOf(topic);
    if (list == nullptr) continue;
    for (const topicSessionRecord& r : *list) {
      if (project ? r.scope != "project" || !sameProjectRoot(r.workspaceRoot, root)
                  : r.scope != "global") {
        continue;
      }
      if (requireContent && !r.hasContent()) continue;
      if (best == nullptr || newerFirst(r, *best)) {
        best = &r;
        bestDir = (*index)->dir;
      }
      // The list is newest first: the first match is this folder's newest.
      break;
    }
  }
  if (best == nullptr) return {};
  return {best->path, bestDir};
}

std::pair<std::string, std::string> App::findTopicSessionForTarget(std::string_view scope,
                                                                   std::string_view root,
                                                                   std::string_view topicID) {
  return findTopicSessionForTargetByContent(scope, root, topicID, false);
}

void App::invalidateTopicSessionIndexForPath(std::string_view sessionPath) {
  dropTopicSessionIndexForPath(sessionPath);
}

// No session-list cache is kept: each of these only tells the page that the tree changed.
void App::emitProjectTreeChanged() { emitProjectTreeChangedEvent(); }

void App::emitProjectTreeChangedForSessionDirs(const std::vector<std::string>&) {
  emitProjectTreeChangedEvent();
}

void App::emitProjectTreeMetadataChanged() { emitProjectTreeChangedEvent(); }

}  // namespace kestovan::desktop
