#include "fileref/fileref.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/confined.h"
#include "fileutil/fd.h"

namespace kestovan::fileref {

namespace {

constexpr int kMaxEntries = 10000;
constexpr size_t kMaxFolders = 5;

// Skipped wherever they occur, as folders (not entered) and as files (not listed).
constexpr std::array<std::string_view, 7> kSkipNames = {
    ".codex", ".DS_Store", ".git", ".npm", ".pnpm-store", "node_modules", "Thumbs.db"};
// Folder names skipped wherever they occur.
constexpr std::array<std::string_view, 2> kSkipFolderNames = {"build", "dist"};
// Folders skipped only at exactly these paths below the searched folder. The last one is where
// the desktop shell generates the web view's bindings into the front-end sources.
constexpr std::array<std::string_view, 6> kSkipFolderPaths = {
    "bin", "npm/.stage", "site/.astro", "stage", "tmp", "desktop/frontend/bindings"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Lower-cases letters of every script; bytes that are not UTF-8 stay as they are.
void appendLower(std::string& out, std::string_view s) { base::AppendLowerUnicode(out, s); }

struct Entry {
  std::string name;
  unsigned char type;  // DT_* (DT_UNKNOWN when the file system does not say)
};

// Sorted listings of large folders, kept between searches (a search runs on every keystroke, and
// reading and sorting a folder of 100,000 entries takes far longer than a frame). A listing is
// used again only while the folder's identity and its change stamps are those it was read
// under, and only when it was read well after the folder's last change: time stamps are coarse,
// so an entry added in the same tick as an earlier one would otherwise go unseen.
constexpr size_t kCachedFolderMinEntries = 1000;
constexpr size_t kCachedFolders = 8;
constexpr auto kStampSettle = std::chrono::milliseconds(50);

struct FolderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  timespec mtime{};
  timespec ctime{};

  bool operator==(const FolderStamp& o) const {
    return dev == o.dev && ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

struct CachedFolder {
  FolderStamp stamp;
  std::shared_ptr<const std::vector<Entry>> entries;
};

class FolderCache {
 public:
  std::shared_ptr<const std::vector<Entry>> Find(const FolderStamp& stamp) {
    std::lock_guard lock(mu_);
    for (auto it = folders_.begin(); it != folders_.end(); ++it) {
      if (it->stamp.dev != stamp.dev || it->stamp.ino != stamp.ino) continue;
      if (!(it->stamp == stamp)) {
        folders_.erase(it);
        return nullptr;
      }
      folders_.splice(folders_.begin(), folders_, it);  // most recently used first
      return it->entries;
    }
    return nullptr;
  }

  void Keep(const FolderStamp& stamp, std::shared_ptr<const std::vector<Entry>> entries) {
    std::lock_guard lock(mu_);
    folders_.push_front({stamp, std::move(entries)});
    if (folders_.size() > kCachedFolders) folders_.pop_back();
  }

 private:
  std::mutex mu_;
  std::list<CachedFolder> folders_;
};

FolderCache& folderCache() {
  static FolderCache* cache = new FolderCache();
  return *cache;
}

std::chrono::nanoseconds sinceEpoch(const timespec& t) {
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

class Walker {
 public:
  Walker(const fileutil::ConfinedRoot& root, std::string query, bool hidden)
      : root_(root), query_(std::move(query)), hidden_(hidden) {}

  void Walk(int dir_fd, const std::string& rel) {
    std::shared_ptr<const std::vector<Entry>> listing = sortedEntries(dir_fd);
    for (const Entry& e : *listing) {
      if (stopped_) return;
      if (++visited_ > kMaxEntries) {
        stopped_ = true;
        return;
      }
      std::string path = rel.empty() ? e.name : rel + "/" + e.name;
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(root_.DirFd(), path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      const bool is_hidden = e.name[0] == '.';
      if (type == DT_DIR) {
        if (contains(kSkipNames, e.name) || contains(kSkipFolderNames, e.name) ||
            contains(kSkipFolderPaths, path) || (is_hidden && !hidden_)) {
          continue;
        }
        if (lowerContains(e.name)) folders_.push_back({path, true});
        // Opened from the root by path, so that at most one folder is open at a time, through a
        // root that refuses every link on the way: a folder swapped for a link since it was
        // listed is never followed out of the tree.
        fileutil::Fd fd = root_.OpenDir(path);
        if (!fd) continue;
        Walk(fd.Release(), path);
        continue;
      }
      if (type != DT_REG || contains(kSkipNames, e.name) || (is_hidden && !hidden_)) continue;
      if (lowerContains(e.name)) {
        names_.push_back({std::move(path), false});
      } else if (lowerContains(path)) {
        // The query holds no "/", so a match in the path is a match in one of its segments.
        paths_.push_back({std::move(path), false});
      }
    }
  }

  std::vector<SearchResult> Results(size_t limit) {
    auto by_path = [](const SearchResult& a, const SearchResult& b) { return a.Path < b.Path; };
    std::sort(folders_.begin(), folders_.end(), by_path);
    std::sort(names_.begin(), names_.end(), by_path);
    std::sort(paths_.begin(), paths_.end(), by_path);
    std::vector<SearchResult> out;
    for (size_t i = 0; i < folders_.size() && i < kMaxFolders && out.size() < limit; ++i) {
      out.push_back(std::move(folders_[i]));
    }
    for (auto* list : {&names_, &paths_}) {
      for (size_t i = 0; i < list->size() && out.size() < limit; ++i) {
        out.push_back(std::move((*list)[i]));
      }
    }
    return out;
  }

 private:
  // The folder's entries in byte order of their names (from the cache when it holds them); the
  // folder is closed.
  static std::shared_ptr<const std::vector<Entry>> sortedEntries(int fd) {
    struct stat st;
    std::optional<FolderStamp> stamp;
    if (fstat(fd, &st) == 0) {
      stamp = FolderStamp{st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
      if (auto cached = folderCache().Find(*stamp)) {
        close(fd);
        return cached;
      }
    }
    auto entries = std::make_shared<std::vector<Entry>>(readEntries(fd));
    std::sort(entries->begin(), entries->end(),
              [](const Entry& a, const Entry& b) { return a.name < b.name; });
    if (stamp && entries->size() >= kCachedFolderMinEntries) {
      const auto now = std::chrono::system_clock::now().time_since_epoch();
      const auto changed = std::max(sinceEpoch(stamp->mtime), sinceEpoch(stamp->ctime));
      if (now - changed > kStampSettle) folderCache().Keep(*stamp, entries);
    }
    return entries;
  }

  // Reads every entry of the folder and closes it.
  static std::vector<Entry> readEntries(int fd) {
    std::vector<Entry> entries;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      close(fd);
      return entries;
    }
    while (struct dirent* d = readdir(dir)) {
      std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      entries.push_back({std::string(name), d->d_type});
    }
    closedir(dir);
    return entries;
  }

  bool lowerContains(std::string_view s) {
    scratch_.clear();
    appendLower(scratch_, s);
    return scratch_.find(query_) != std::string::npos;
  }

  const fileutil::ConfinedRoot& root_;
  const std::string query_;
  const bool hidden_;
  int visited_ = 0;
  bool stopped_ = false;
  std::string scratch_;
  std::vector<SearchResult> folders_, names_, paths_;
};

}  // namespace

std::vector<SearchResult> Search(std::string_view root, std::string_view query, long limit) {
  if (limit <= 0) return {};
  std::string_view trimmed = base::TrimSpace(query);
  if (trimmed.size() < 2 || trimmed.find_first_of("/\\") != std::string_view::npos) return {};
  std::string q;
  appendLower(q, trimmed);

  const std::string root_path(root.empty() ? std::string_view(".") : root);
  const auto confined = fileutil::ConfinedRoot::Open(root_path, fileutil::ConfinedLinks::kRefuse);
  if (!confined) return {};
  Walker walker(*confined, q, q[0] == '.');
  // The walk reads (and closes) a descriptor of its own; the root's stays for the lookups by path.
  fileutil::Fd walk = confined->OpenDir(".");
  if (walk) walker.Walk(walk.Release(), "");
  return walker.Results(static_cast<size_t>(limit));
}

}  // namespace kestovan::fileref
