// The store folders, lookups, listings, global guidance, archiving and the change lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "base/context.h"
#include "base/format.h"
#include "base/task.h"
#include "base/unicode.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

// How long a change waits for another process's lock on a store folder.
constexpr auto kLockWait = std::chrono::seconds(30);

std::string trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

std::string withoutMd(std::string_view s) {
  // Removes one suffix at most: "a.md.md" becomes "a.md".
  if (s.ends_with(".md")) s.remove_suffix(3);
  return std::string(s);
}

bool exists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link whose target is gone counts as missing.
  return ::stat(path.c_str(), &st) == 0;
}

// Lexically local: not empty, not absolute, no ".." element leaving the start.
bool isLocal(std::string_view rel) {
  if (rel.empty() || paths::IsAbs(rel)) return false;
  // Cleaning first lets inner ".." elements cancel out: "a/../b" becomes "b" and passes, while
  // "a/../../b" becomes "../b" and fails. A name such as "..b" passes, because only a whole ".."
  // element is rejected.
  std::string clean = paths::CleanPath(rel);
  return clean != ".." && !clean.starts_with("../");
}

}  // namespace

base::Time mtimeOf(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// One mutex for the whole process, created on first use. lock() takes it before the lock files, so
// threads of this process queue here first.
std::mutex& storeMutex() {
  static std::mutex mu;
  return mu;
}

// A folder that cannot be opened gives an empty list, the same as an empty folder. Links get both
// flags false, so a caller testing is_dir still sees them.
std::vector<dirEntry> listDir(const std::string& dir) {
  std::vector<dirEntry> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    dirEntry entry{name};
    unsigned char type = e->d_type;
    // Some file systems leave d_type unset, and then the entry has to be looked up. The lookup
    // doesn't follow links, which matches what d_type reports.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
    }
    entry.is_dir = type == DT_DIR;
    entry.is_regular = type == DT_REG;
    out.push_back(std::move(entry));
  }
  ::closedir(d);
  // readdir returns entries in no fixed order. Sorting makes the first match of a lookup, and the
  // winner among facts of equal name, the same on each run.
  std::sort(out.begin(), out.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return out;
}

namespace {

// A folder of more fact files than this is read on several threads, at most kReadWorkers, each
// taking an equal slice of at least kReadSlice files.
constexpr size_t kReadSlice = 256;
constexpr size_t kReadWorkers = 4;

// Calls read(begin, end) over slices covering [0, n): on this thread alone for a few items, else
// on up to kReadWorkers threads (this one among them); returns once every slice is done. A slice
// whose thread cannot start is read here.
void inSlices(size_t n, const std::function<void(size_t, size_t)>& read) {
  // Rounds up: 256 files give one worker and 257 give two. For n = 0 the result is 0 and read(0,
  // 0) runs on this thread.
  const size_t workers = std::min(kReadWorkers, (n + kReadSlice - 1) / kReadSlice);
  if (workers <= 1) {
    read(0, n);
    return;
  }
  // Rounded up so that workers * per covers n. With 769 files and four workers per is 193, and the
  // last slice, 579 to 772, is cut to 769 by the min below.
  const size_t per = (n + workers - 1) / workers;
  base::TaskGroup group;
  for (size_t w = 1; w < workers; ++w) {
    const size_t begin = std::min(n, w * per);
    const size_t end = std::min(n, begin + per);
    // The task holds read by reference, so inSlices must not return before the group has been
    // waited for.
    base::Error not_started = group.Go(group.ctx(), [&read, begin, end](const base::Context&) {
      read(begin, end);
      return base::Error();
    });
    if (not_started) read(begin, end);
  }
  // The first slice is read on the calling thread, which is why the loop above starts at 1.
  read(0, std::min(n, per));
  (void)group.Wait();
}

// paths::Join of a cleaned folder and the plain name of one of its entries (no "/", not "." or
// ".."), without cleaning the whole path again.
std::string entryPath(const std::string& clean_dir, std::string_view name) {
  // Keeps entries of the current folder as plain names without "./" in front. A root folder
  // already ends in "/" and gets no second one.
  if (clean_dir == ".") return std::string(name);
  std::string out;
  out.reserve(clean_dir.size() + 1 + name.size());
  out += clean_dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace

std::vector<FoundMemory> factFilesIn(const std::string& dir) {
  std::vector<FoundMemory> out;
  if (base::TrimUnicodeSpace(dir).empty()) return out;
  const std::string clean_dir = paths::CleanPath(dir);
  std::vector<std::string> files;
  for (const dirEntry& e : listDir(dir)) {
    // The index file also ends in ".md" but holds no fact, so it is left out by name.
    if (e.is_dir || e.name == kIndexFile || !e.name.ends_with(".md")) continue;
    files.push_back(entryPath(clean_dir, e.name));
  }
  // Each slot is written by the one thread of its slice; kept in file-name order.
  std::vector<std::optional<Memory>> loaded(files.size());
  inSlices(files.size(), [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) loaded[i] = loadMemory(files[i]);
  });
  out.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    // Files that don't load as a fact are dropped here without an error, so one bad file doesn't
    // hide the others.
    if (loaded[i]) out.push_back({std::move(files[i]), std::move(*loaded[i])});
  }
  return out;
}

Store StoreFor(std::string_view state_root, std::string_view working_dir) {
  // Without a state root both folders stay empty, and dirs() then gives the listings nothing to
  // read.
  if (state_root.empty()) return {};
  std::string root(state_root);
  // The slug is made from the absolute working directory, so "." and the full spelling of the same
  // folder lead to the same project store. The global folder depends on the state root alone.
  return Store{paths::Join({root, "projects", paths::WorkspaceSlug(absOf(working_dir)), "memory"}),
               paths::Join({root, "memory", "global"})};
}

std::string absOf(std::string_view path) {
  base::Result<std::string> abs = paths::Abs(path);
  // When no absolute form can be worked out, the cleaned path stands in, so callers always get
  // something to compare.
  return abs ? *abs : paths::CleanPath(path);
}

bool sameDir(std::string_view a, std::string_view b) { return absOf(a) == absOf(b); }

// Joins rel to dir and returns an absolute path, or an error if the result would lie outside dir.
// The text of rel is checked first; the joined path is then expressed relative to dir again, and a
// result that climbs out is refused as well.
base::Result<std::string> safeJoin(std::string_view dir, std::string_view rel) {
  if (dir.empty()) return base::Fail(errStoreUnavailable);
  auto escapes = [&] { return base::Fail(base::Errorf("memory path escapes store: {}", rel)); };
  if (!isLocal(rel)) return escapes();
  std::string base_dir = absOf(dir);
  std::string joined = absOf(paths::Join({base_dir, rel}));
  base::Result<std::string> back = paths::Rel(base_dir, joined);
  if (!back || *back == ".." || back->starts_with("../") || paths::IsAbs(*back)) return escapes();
  return joined;
}

// Splits a reference into scope and name. "global/tab-width.md" gives scope "global" and the slug
// of "tab-width"; raw keeps the trimmed text, because findActiveInDir compares it with fact IDs.
memoryReference parseMemoryReference(std::string_view reference) {
  memoryReference ref;
  ref.raw = trimmed(reference);
  auto scopedAs = [&](std::string_view prefix) {
    if (!ref.raw.starts_with(prefix)) return false;
    std::string_view rest = std::string_view(ref.raw).substr(prefix.size());
    // With nothing after the prefix, or with a further slash or backslash, the text is not a
    // scoped reference. It is then slugged as a whole, prefix included.
    if (rest.empty() || rest.find_first_of("/\\") != std::string_view::npos) return false;
    ref.scope = std::string(prefix.substr(0, prefix.size() - 1));
    ref.name = slug(withoutMd(rest));
    ref.scoped = true;
    return true;
  };
  // "global/" is not tried once the text starts with "project/".
  if (ref.raw.starts_with("project/") ? scopedAs("project/") : scopedAs("global/")) return ref;
  ref.name = slug(withoutMd(ref.raw));
  return ref;
}

// The global folder comes first and the project folder last, and callers rely on this order. A
// folder serving as both is listed once; otherwise its facts would be read twice and lock() would
// ask twice for the same lock file.
std::vector<std::string> Store::dirs() const {
  std::vector<std::string> out;
  if (!GlobalDir.empty() && GlobalDir != Dir) out.push_back(GlobalDir);
  if (!Dir.empty()) out.push_back(Dir);
  return out;
}

std::string Store::DirFor(std::string_view scope) const {
  if (!GlobalDir.empty() && NormalizeFactScope(scope) == kScopeGlobal) return GlobalDir;
  return Dir;
}

// Takes a scope as parseMemoryReference returns it and compares it exactly, whereas DirFor
// normalizes its argument first. Without a global folder both fall back to Dir.
std::string Store::scopeDir(std::string_view scope) const {
  return scope == kScopeGlobal && !GlobalDir.empty() ? GlobalDir : Dir;
}

FactScope Store::scopeForDir(std::string_view dir) const {
  // Compared in absolute form, so a different spelling of the global folder is still recognized.
  return !GlobalDir.empty() && sameDir(dir, GlobalDir) ? std::string(kScopeGlobal)
                                                       : std::string(kScopeProject);
}

FactScope Store::scopeForPath(std::string_view path) const { return scopeForDir(paths::Dir(path)); }

std::optional<FoundMemory> Store::findActiveInDir(std::string_view dir,
                                                  std::string_view reference) const {
  if (base::TrimUnicodeSpace(dir).empty()) return std::nullopt;
  memoryReference ref = parseMemoryReference(reference);
  std::string folder(dir);
  for (FoundMemory& f : factFilesIn(folder)) {
    // A fact matches by its exact ID or by the slug of its name, and the first match in file-name
    // order is taken.
    if (f.Memory.ID != ref.raw && slug(f.Memory.Name) != ref.name) continue;
    if (f.Memory.Scope.empty()) f.Memory.Scope = scopeForDir(folder);
    // Callers get the slugged name. archiveMemoryInDir relies on this when it compares the result
    // with the name it was given.
    f.Memory.Name = slug(f.Memory.Name);
    return std::move(f);
  }
  return std::nullopt;
}

std::optional<FoundMemory> Store::findActive(std::string_view reference) const {
  memoryReference ref = parseMemoryReference(reference);
  // Without this stop, an empty reference would equal the ID of a fact that has none.
  if (ref.raw.empty()) return std::nullopt;
  if (ref.scoped) return findActiveInDir(scopeDir(ref.scope), reference);
  std::vector<std::string> order = dirs();
  // Goes through dirs() backwards, so a project fact is found before a global one of the same
  // name. A scoped reference has already been limited to its one folder above.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    if (auto f = findActiveInDir(*it, reference)) return f;
  }
  return std::nullopt;
}

std::optional<Memory> Store::Read(std::string_view reference) const {
  if (auto f = findActive(reference)) return std::move(f->Memory);
  return std::nullopt;
}

// Returns the file of the fact found, which may have a name of its own. Otherwise it works out the
// path from the slug: "project/a" leads to a.md in the project folder, whether or not that file
// exists.
std::string Store::Path(std::string_view reference) const {
  if (auto f = findActive(reference)) return f->Path;
  memoryReference ref = parseMemoryReference(reference);
  std::string file = ref.name + ".md";
  if (ref.scoped) {
    base::Result<std::string> p = safeJoin(scopeDir(ref.scope), file);
    return p ? *p : std::string();
  }
  for (const std::string& dir : dirs()) {
    base::Result<std::string> p = safeJoin(dir, file);
    // This tests for the file alone, so one that doesn't load as a fact is still returned here.
    if (p && exists(*p)) return *p;
  }
  base::Result<std::string> p = safeJoin(Dir, file);
  return p ? *p : std::string();
}

// Keeps facts of equal name from both folders; List keeps one for each name.
std::vector<Memory> Store::ListAll() const {
  std::vector<Memory> out;
  for (const std::string& dir : dirs()) {
    std::optional<FactScope> dir_scope;  // worked out once, for the first file without a scope
    for (FoundMemory& f : factFilesIn(dir)) {
      if (f.Memory.Scope.empty()) {
        if (!dir_scope) dir_scope = scopeForDir(dir);
        f.Memory.Scope = *dir_scope;
      }
      out.push_back(std::move(f.Memory));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Memory& a, const Memory& b) {
    return std::tie(a.Name, a.Scope, a.ID) < std::tie(b.Name, b.Scope, b.ID);
  });
  return out;
}

std::vector<Memory> Store::List() const {
  std::vector<Memory> out;
  std::set<std::string> taken;
  for (const std::string& dir : dirs()) {
    for (FoundMemory& f : factFilesIn(dir)) {
      // The first fact with a name wins, and dirs() starts with the global folder, so a global
      // fact hides a project fact of the same name here.
      if (!taken.insert(f.Memory.Name).second) continue;
      if (f.Memory.Scope.empty()) f.Memory.Scope = scopeForDir(dir);
      out.push_back(std::move(f.Memory));
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Memory& a, const Memory& b) { return a.Name < b.Name; });
  return out;
}

// Rendered from the fact files on each call; the stored index file is not read.
std::string Store::Index() const {
  std::string out;
  for (const Memory& m : List()) {
    out += renderIndexLine(m.Name, m);
    out += '\n';
  }
  return out;
}

std::vector<ArchivedMemory> Store::ListArchived() const {
  std::vector<ArchivedMemory> out;
  for (const std::string& dir : dirs()) {
    std::string archive = paths::Join({dir, kArchiveDir});
    struct stat st {};
    // A link in place of ".archive" is never followed.
    if (::lstat(archive.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const dirEntry& e : listDir(archive)) {
      if (e.is_dir || !e.name.ends_with(".md")) continue;
      std::string path = paths::Join({archive, e.name});
      std::optional<Memory> m = loadMemory(path);
      if (!m) continue;
      ArchivedMemory a;
      // Fills the Memory part of the entry only; Path and ArchivedAt are set separately below.
      static_cast<Memory&>(a) = std::move(*m);
      if (a.Scope.empty()) a.Scope = scopeForDir(dir);
      a.Path = path;
      // The time in the file name is preferred, and the modification time is used only when the
      // name holds none.
      if (std::optional<base::Time> t = archiveTimeFromName(e.name)) {
        a.ArchivedAt = *t;
      } else if (struct stat fst{}; ::lstat(path.c_str(), &fst) == 0) {
        a.ArchivedAt = mtimeOf(fst);
      }
      out.push_back(std::move(a));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const ArchivedMemory& a, const ArchivedMemory& b) {
    // Newest first; name and path settle entries archived at the same time.
    if (a.ArchivedAt != b.ArchivedAt) return a.ArchivedAt > b.ArchivedAt;
    return std::tie(a.Name, a.Path) < std::tie(b.Name, b.Path);
  });
  return out;
}

std::vector<Memory> Store::globalGuidance() const {
  std::vector<Memory> out;
  if (GlobalDir.empty()) return out;
  for (FoundMemory& f : factFilesIn(GlobalDir)) {
    Memory& m = f.Memory;
    // Facts in the global folder without a scope count as global, so this must come before the
    // check below.
    if (m.Scope.empty()) m.Scope = kScopeGlobal;
    if (NormalizeFactScope(m.Scope) != kScopeGlobal) continue;
    if (m.Type != "user" && m.Type != "feedback") continue;
    if (base::TrimUnicodeSpace(m.Body).empty()) continue;
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Memory& a, const Memory& b) { return a.Name < b.Name; });
  return out;
}

// Drops each global fact that shares an identity key with a project fact, so the project's own
// version stands instead. Without a project folder there is nothing to compare, and the guidance
// is returned whole.
std::vector<Memory> Store::globalGuidanceForProject() const {
  std::vector<Memory> guidance = globalGuidance();
  if (guidance.empty() || Dir.empty()) return guidance;
  std::set<std::string> keys;
  for (const Memory& m : ListAll()) {
    if (NormalizeFactScope(m.Scope) != kScopeProject) continue;
    for (std::string& k : recallIdentityKeys(m)) {
      // A key ending in ":" has no value after the colon. Kept, it would match other facts that
      // lack the same value and remove unrelated guidance.
      if (!k.ends_with(':')) keys.insert(std::move(k));
    }
  }
  if (keys.empty()) return guidance;
  std::erase_if(guidance, [&](const Memory& m) {
    for (const std::string& k : recallIdentityKeys(m)) {
      if (keys.contains(k)) return true;
    }
    return false;
  });
  return guidance;
}

namespace {
// Whether this thread holds the change lock: taking it again would wait for itself forever.
thread_local bool store_lock_held = false;
}  // namespace

// Takes the process mutex first and then one lock file for each folder in dirs() order. Processes
// sharing both folders thus lock global before project and cannot each wait for the other's
// folder.
base::Result<StoreLock> Store::lock(bool create_missing) const {
  // Must come before the mutex is touched, since a std::mutex cannot be locked twice by one
  // thread.
  if (store_lock_held) {
    return base::Fail(base::NewError("memory store lock: already held by this task"));
  }
  std::unique_lock<std::mutex> guard(storeMutex());
  std::vector<base::Releaser> held;
  // One deadline covers all folders together. The wait for the mutex above is not counted in it.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLockWait);
  struct cancelOnExit {
    base::CancelFunc& cancel;
    ~cancelOnExit() { cancel(); }
  } cancel_on_exit{cancel};
  for (const std::string& dir : dirs()) {
    if (!exists(dir)) {
      // A caller that only removes facts passes false: a missing folder is skipped and not created
      // just to be locked.
      if (!create_missing) continue;
      if (base::Error err = fileutil::MkdirAll(dir, kDirMode)) return base::Fail(err);
    }
    base::Result<base::Releaser> r = filelock::Acquire(ctx, paths::Join({dir, kLockFile}));
    if (!r) return base::Fail(base::Errorf("memory store lock: {}", r.error()));
    held.push_back(std::move(*r));
  }
  // Set only once all locks are held, so a failed attempt leaves the flag false and the thread can
  // try again.
  store_lock_held = true;
  // The returned lock owns the mutex guard and the file locks. It has to be released on the thread
  // that took it, because the flag belongs to the thread and a std::mutex must be unlocked by its
  // owner.
  return StoreLock([guard = std::move(guard), held = std::move(held)]() mutable {
    while (!held.empty()) held.pop_back();  // file locks in reverse order, then the mutex
    store_lock_held = false;
    guard.unlock();
  });
}

namespace {

// Archives file_name of dir and drops the index line of name when a file moved or the index still
// names it.
base::Result<std::string> archiveAndUnindex(const std::string& dir, const std::string& file_name,
                                            const std::string& name) {
  base::Result<std::string> archived = archiveFileInDir(dir, file_name);
  if (!archived) return archived;
  // An empty result means no file was moved. The index is then rewritten only if it still has a
  // line for name, which clears a leftover entry.
  if (!archived->empty() || indexContainsIn(dir, name)) {
    if (base::Error err = flushIndexIn(dir, indexLinesExceptIn(dir, name))) {
      return base::Fail(err);
    }
  }
  return archived;
}

}  // namespace

// If a fact named "tab-width" is kept in old.md, the lookup makes old.md the file to archive. The
// name comparison rules out a fact that matched by its ID instead.
base::Result<std::string> Store::archiveMemoryInDir(const std::string& dir,
                                                    std::string_view name) const {
  // The file a lookup finds under this name, which may be kept under another file name.
  std::string file = std::string(name) + ".md";
  if (auto f = findActiveInDir(dir, name); f && f->Memory.Name == name) {
    file = paths::Base(f->Path);
  }
  return archiveAndUnindex(dir, file, std::string(name));
}

// The caller must hold the store lock. An ID or a scoped reference archives in one folder, while a
// plain name is archived in each folder of the store.
base::Result<std::string> Store::archiveUnlocked(std::string_view reference) const {
  if (!Available()) return base::Fail(errStoreUnavailable);
  std::string raw = trimmed(reference);
  memoryReference ref = parseMemoryReference(raw);
  std::optional<FoundMemory> found = findActive(raw);
  std::string name;
  if (found) {
    if (raw == found->Memory.ID || ref.scoped) {
      // Archive the very file the lookup found, under its real base name.
      return archiveAndUnindex(paths::Dir(found->Path), paths::Base(found->Path),
                               found->Memory.Name);
    }
    name = found->Memory.Name;
  } else if (ref.scoped) {
    if (ref.name.empty()) return base::Fail(errNeedsName);
    // No fact was found, but a file that doesn't load or a leftover index line may still carry
    // this name, so the archiving is tried anyway.
    return archiveMemoryInDir(scopeDir(ref.scope), ref.name);
  } else {
    name = slug(raw);
  }
  if (name.empty()) return base::Fail(errNeedsName);
  std::string last;
  for (const std::string& dir : dirs()) {
    base::Result<std::string> archived = archiveMemoryInDir(dir, name);
    if (!archived) return archived;
    // With a file archived in both folders, the project's path is returned, since dirs() lists it
    // last. An empty result means nothing was moved. If the second folder fails, the first stays
    // archived.
    if (!archived->empty()) last = *archived;
  }
  return last;
}

base::Result<std::string> Store::Archive(std::string_view reference) const {
  if (!Available()) return base::Fail(errStoreUnavailable);
  // The lock is held until this function returns, so the lookup and the move inside
  // archiveUnlocked see the same state.
  base::Result<StoreLock> held = lock(false);
  if (!held) return base::Fail(held.error());
  return archiveUnlocked(reference);
}

// Archives the fact and drops the returned path. A reference that matches nothing gives an empty
// path, which counts as success.
base::Error Store::Delete(std::string_view reference) const {
  base::Result<std::string> r = Archive(reference);
  return r ? base::Error() : r.error();
}

}  // namespace kestovan::memory
