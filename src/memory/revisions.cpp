// Revisioned saves, the revision history and restoring (of current revisions and of archived
// facts).
#include "memory/revisions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>

#include "base/format.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "memory/store_files.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

bool blank(std::string_view s) { return base::TrimUnicodeSpace(s).empty(); }

base::Error escapes(std::string_view rel) {
  return base::Errorf("memory path escapes store: {}", rel);
}

// Whether path is a folder itself (not a link to one).
bool isRealDir(const std::string& path) {
  // lstat reports on the last path element itself but follows links in the ones before it. Callers
  // therefore test ".revisions" and the id folder separately, since a linked parent would go
  // unnoticed. A missing path gives false too.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The revision copies of id in dir whose header carries that id.
std::vector<Memory> revisionCopiesIn(const std::string& dir, std::string_view id) {
  base::Result<std::string> rev_dir = revisionDir(dir, id);
  std::vector<Memory> out;
  // A linked ".revisions" or id folder is never read: it could point outside the store.
  if (!rev_dir || !isRealDir(paths::Dir(*rev_dir)) || !isRealDir(*rev_dir)) return out;
  for (const dirEntry& e : listDir(*rev_dir)) {
    if (e.is_dir || !e.name.ends_with(".md")) continue;
    // The header decides, not the file name. A file that does not load as a fact, or that carries
    // another id, is left out without an error, so one stray file does not hide the history.
    std::optional<Memory> m = loadMemory(paths::Join({*rev_dir, e.name}));
    if (m && m->ID == id) out.push_back(std::move(*m));
  }
  return out;
}

SaveResult partialResult(const std::string& path, const Memory& m) {
  return SaveResult{.Path = path, .Memory = m, .Previous = std::nullopt};
}

}  // namespace

// The padding makes names sort in number order: "000000009.md" comes before "000000010.md". A
// revision above 999999999 is written in full, not cut.
std::string revisionFileName(int64_t revision) { return fmt::format("{:09d}.md", revision); }

base::Result<std::string> revisionDir(std::string_view dir, std::string_view id) {
  // The id becomes one folder name below ".revisions", so it must not change the depth of the
  // path: ".." would lead back to the store folder. A NUL byte would end the path early in system
  // calls.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos) {
    return base::Fail(escapes(id));
  }
  return safeJoin(dir, paths::Join({kRevisionsDir, id}));
}

std::string cleanMemoryPath(std::string_view path) {
  base::Result<std::string> abs = paths::Abs(path);
  return abs ? *abs : paths::CleanPath(path);
}

base::Error snapshotMemoryRevisionInDir(const std::string& dir, const std::string& file,
                                        std::string_view id, int64_t revision) {
  if (id.empty() || revision < 1) return {};
  base::Result<std::string> bytes = readStoreBytes(file);
  if (!bytes) return bytes.error();
  base::Result<std::string> rev_dir = revisionDir(dir, id);
  if (!rev_dir) return rev_dir.error();
  // The folders must exist before the check below: isRealDir is false for a missing path too, so a
  // fact's first copy would be refused.
  if (base::Error err = fileutil::MkdirAll(*rev_dir, kDirMode)) return err;
  // A ".revisions" or id folder replaced by a link must not carry the copy out of the store.
  if (!isRealDir(paths::Dir(*rev_dir)) || !isRealDir(*rev_dir)) {
    return escapes(paths::Join({kRevisionsDir, id}));
  }
  return writeMemoryAtomic(paths::Join({*rev_dir, revisionFileName(revision)}), *bytes, kFileMode);
}

base::Error snapshotMemoryRevision(const std::string& path, const Memory& m) {
  // The copy stays beside the replaced file, so a fact that moves to the other scope leaves its
  // older history behind. Revisions therefore reads both folders.
  return snapshotMemoryRevisionInDir(paths::Dir(path), path, m.ID, m.Revision);
}

base::Error writeMemoryCreate(const std::string& path, std::string_view bytes, mode_t mode) {
  std::string dir = paths::Dir(path);
  if (base::Error err = fileutil::MkdirAll(dir, kDirMode)) return err;
  auto tmp = fileutil::WriteTempFile(dir, ".memory-", ".tmp", bytes, mode);
  if (!tmp) {
    return base::Errorf("write memory file {}: {}: {}", path, tmp.error().step, tmp.error().cause);
  }
  int rc = fileutil::RenameNoReplace(tmp->c_str(), path.c_str());
  // rc is passed on as the error number rather than errno, which the unlink may change.
  // RestoreArchived relies on it to recognise EEXIST.
  if (rc != 0) {
    ::unlink(tmp->c_str());
    return base::ErrnoError("create " + path, rc);
  }
  return {};
}

std::optional<ArchivedMatch> findArchivedByPath(const Store& store, std::string_view clean_path) {
  // The path is compared with what the archive folders list and is never opened directly, so a
  // path outside them finds nothing. Plain string equality decides, so clean_path must already
  // have gone through cleanMemoryPath.
  for (const std::string& dir : store.dirs()) {
    if (blank(dir)) continue;
    std::string archive = paths::Join({dir, kArchiveDir});
    if (!isRealDir(archive)) continue;
    for (const dirEntry& e : listDir(archive)) {
      if (e.is_dir || !e.name.ends_with(".md")) continue;
      base::Result<std::string> joined = safeJoin(archive, e.name);
      if (!joined || cleanMemoryPath(*joined) != clean_path) continue;
      if (!e.is_regular) return std::nullopt;
      std::optional<Memory> m = loadMemory(*joined);
      if (!m) return std::nullopt;
      if (m->Scope.empty()) m->Scope = store.scopeForDir(dir);
      m->Name = slug(m->Name);
      return ArchivedMatch{.dir = dir, .path = *joined, .memory = std::move(*m)};
    }
  }
  return std::nullopt;
}

// Revisions are read from the headers, not from file names. An archived file at revision 2 with
// history copies 1 and 7 gives 7.
int64_t maxKnownRevision(const Store& store, std::string_view id) {
  int64_t best = 0;
  auto consider = [&](const std::string& folder) {
    if (!isRealDir(folder)) return;
    for (const dirEntry& e : listDir(folder)) {
      if (!e.is_regular || !e.name.ends_with(".md")) continue;
      std::optional<Memory> m = loadMemory(paths::Join({folder, e.name}));
      if (m && m->ID == id) best = std::max(best, m->Revision);
    }
  };
  for (const std::string& dir : store.dirs()) {
    if (blank(dir)) continue;
    consider(paths::Join({dir, kArchiveDir}));
    base::Result<std::string> rev_dir = revisionDir(dir, id);
    if (rev_dir && isRealDir(paths::Dir(*rev_dir))) consider(*rev_dir);
  }
  return best;
}

base::Result<SaveResult> saveUnlocked(const Store& store, const Memory& m,
                                      const SaveOptions& opts) {
  std::string id(base::TrimUnicodeSpace(m.ID));
  memoryReference ref = parseMemoryReference(m.Name);

  // A name such as "global/x" carries its own scope. Without an id, an explicit Scope must agree
  // with it, so "global/x" with Scope "project" is refused before any lookup.
  if (id.empty() && ref.scoped && !blank(m.Scope) && NormalizeFactScope(m.Scope) != ref.scope) {
    return base::Fail(base::Errorf("memory reference scope {} conflicts with explicit scope {}",
                                   base::Quote(ref.scope), base::Quote(m.Scope)));
  }

  std::optional<FoundMemory> found;
  if (!id.empty()) {
    found = store.findActive(id);
    if (!found) return base::Fail(base::Errorf("memory id {} not found", base::Quote(m.ID)));
  } else if (!ref.raw.empty()) {
    found = store.findActive(ref.raw);
  }

  // A fact that does not exist counts as revision 0, so requiring ExpectedRevision 0 means it must
  // be new. Against a stored revision 1 that fails with expected 0, found 1.
  int64_t current = found ? found->Memory.Revision : 0;
  if (opts.RequireExpectedRevision && current != opts.ExpectedRevision) {
    return base::Fail(base::Errorf("memory revision conflict: expected {}, found {}",
                                   opts.ExpectedRevision, current));
  }
  if (opts.RequireCreate && found) {
    return base::Fail(base::Errorf("memory {} already exists; automatic writes are create-only",
                                   base::Quote(found->Memory.Name)));
  }

  std::string name;
  if (!ref.raw.empty()) {
    // The given name renames a fact only when the fact was chosen by id: the id of x with the name
    // "y" gives "y". A fact found through its name keeps the stored one, so "X.md" finding x stays
    // "x".
    name = !found || !id.empty() ? ref.name : found->Memory.Name;
  } else if (found) {
    name = found->Memory.Name;
  } else {
    return base::Fail(errNeedsName);
  }
  name = slug(name);
  if (name.empty())
    return base::Fail(base::NewError("memory name needs at least one letter or digit"));

  base::Time now = base::RealClock().Now();
  Memory out = m;
  out.Name = name;
  out.Body = std::string(base::TrimUnicodeSpace(m.Body));
  // Creation time and revision come from the stored fact, and those in m are ignored. Restore
  // depends on this: an old copy of revision 1 saved over a current revision 3 becomes revision 4.
  if (found) {
    out.ID = found->Memory.ID;
    out.CreatedAt = found->Memory.CreatedAt;
    out.Revision = found->Memory.Revision + 1;
    if (blank(out.Scope)) out.Scope = found->Memory.Scope;
  } else {
    out.ID = newMemoryID(name, now);
    out.Revision = 1;
    out.CreatedAt = now;
  }
  if (out.CreatedAt == base::Time{}) out.CreatedAt = now;
  out.UpdatedAt = now;
  out.Type = NormalizeType(out.Type);
  // The first scope that is set wins: the explicit one, the stored fact's, the prefix in the name,
  // then project. Saving a global fact again without a scope thus leaves it global.
  if (!blank(out.Scope)) {
    out.Scope = NormalizeFactScope(out.Scope);
  } else {
    out.Scope = ref.scoped ? ref.scope : std::string(kScopeProject);
  }

  std::string target = store.DirFor(out.Scope);
  if (target.empty()) return base::Fail(errStoreUnavailable);
  if (base::Error err = fileutil::MkdirAll(target, kDirMode)) return base::Fail(err);

  // A rename or move must not overwrite another fact that holds the name in the target folder.
  // Finding the same id is the ordinary case of saving in place.
  if (auto clash = store.findActiveInDir(target, name);
      clash && (!found || clash->Memory.ID != found->Memory.ID)) {
    return base::Fail(base::Errorf("memory name {} is already used by id {}", base::Quote(name),
                                   base::Quote(clash->Memory.ID)));
  }
  base::Result<std::string> path = safeJoin(target, name + ".md");
  if (!path) return base::Fail(path.error());

  // Every check has passed: from here on files change.
  if (found) {
    // The copy must be taken before the write below, which can replace this very file. It is filed
    // under the old number: saving revision 2 creates "000000001.md". If copying fails, the
    // current file is untouched.
    if (base::Error err = snapshotMemoryRevision(found->Path, found->Memory)) {
      return base::Fail(err);
    }
  }
  // The new file is written before an old one is removed, so a failure in between leaves the fact
  // twice rather than not at all.
  if (base::Error err = writeMemoryAtomic(*path, render(name, out), kFileMode)) {
    return base::Fail(err);
  }
  // The target folder's index is rewritten once: with the fact's line in place of its old one
  // when the fact moved within the folder (a rename, or a file kept under another name).
  std::map<std::string, std::string> lines = indexLinesExceptIn(target, name);
  if (found && cleanMemoryPath(found->Path) != *path) {
    // Renamed or moved to the other scope: the old file and its index line go.
    if (::unlink(found->Path.c_str()) != 0 && errno != ENOENT) {
      return base::Fail(base::ErrnoError("remove " + found->Path));
    }
    std::string old_dir = paths::Dir(found->Path);
    // Within one folder it is enough to drop the old name from the map flushed below. The other
    // folder has its own index, which needs its own rewrite.
    if (sameDir(old_dir, target)) {
      lines.erase(found->Memory.Name);
    } else if (base::Error err =
                   flushIndexIn(old_dir, indexLinesExceptIn(old_dir, found->Memory.Name))) {
      return base::Fail(err);
    }
  }
  // This has to follow the erase above. When just the file name differed and the header name is
  // unchanged, erasing later would drop the new line.
  lines[name] = renderIndexLine(name, out);
  if (base::Error err = flushIndexIn(target, lines)) {
    return base::Fail(base::MakeError<SaveIncompleteError>(partialResult(*path, out), err));
  }

  // A save by plain name leaves at most one active fact of that name across both scopes.
  if (id.empty() && !ref.scoped) {
    // With project/x and global/x both active, saving "x" into the project folder archives the
    // global fact, which keeps its content.
    for (const std::string& dir : store.dirs()) {
      if (sameDir(dir, target)) continue;
      auto other = store.findActiveInDir(dir, name);
      if (!other || other->Memory.ID == out.ID) continue;
      base::Result<std::string> archived = store.archiveMemoryInDir(dir, name);
      if (!archived) return base::Fail(archived.error());
    }
  }

  SaveResult result{.Path = *path, .Memory = out, .Previous = std::nullopt};
  if (found) result.Previous = found->Memory;
  return result;
}

base::Result<SaveResult> Store::SaveWithOptions(const Memory& m, const SaveOptions& opts) const {
  // The lock is held for the whole save, so lookup, revision check and writes act as one step. Of
  // two saves that expect revision 1, the second finds 2 and fails.
  base::Result<StoreLock> held = lock(true);
  if (!held) return base::Fail(held.error());
  return saveUnlocked(*this, m, opts);
}

base::Result<std::string> Store::Save(const Memory& m) const {
  base::Result<SaveResult> r = SaveWithOptions(m, SaveOptions{});
  if (!r) return base::Fail(r.error());
  return r->Path;
}

std::vector<Memory> Store::Revisions(std::string_view reference) const {
  std::optional<FoundMemory> found = findActive(reference);
  if (!found) return {};
  std::vector<Memory> out;
  std::set<int64_t> seen;
  for (const std::string& dir : dirs()) {
    for (Memory& m : revisionCopiesIn(dir, found->Memory.ID)) {
      if (seen.insert(m.Revision).second) out.push_back(std::move(m));
    }
  }
  // Newest first. The current revision is normally absent, because a copy is made when a version
  // is replaced: a fact saved three times lists 2, 1.
  std::stable_sort(out.begin(), out.end(),
                   [](const Memory& a, const Memory& b) { return a.Revision > b.Revision; });
  return out;
}

base::Result<SaveResult> Store::Restore(std::string_view reference, int64_t revision) const {
  // Lookups run without the lock; the locked save's revision check catches a change in between.
  std::optional<FoundMemory> found = findActive(reference);
  if (!found) return base::Fail(base::Errorf("memory {} not found", base::Quote(reference)));
  if (revision == found->Memory.Revision) {
    return SaveResult{.Path = found->Path, .Memory = found->Memory, .Previous = std::nullopt};
  }
  for (Memory& old : Revisions(found->Memory.ID)) {
    if (old.Revision != revision) continue;
    // With an id set, saveUnlocked takes the old name as a rename: a fact now called y whose
    // revision 1 was x goes back to x.md, and y.md is removed. If another active fact holds x
    // there, the save is refused.
    old.ID = found->Memory.ID;
    return SaveWithOptions(old, SaveOptions{.ExpectedRevision = found->Memory.Revision,
                                            .RequireExpectedRevision = true});
  }
  return base::Fail(
      base::Errorf("memory {} revision {} not found", base::Quote(found->Memory.ID), revision));
}

base::Result<SaveResult> Store::RestoreArchived(std::string_view archived_path) const {
  base::Result<StoreLock> held = lock(false);
  if (!held) return base::Fail(held.error());

  std::string clean = cleanMemoryPath(base::TrimUnicodeSpace(archived_path));
  std::optional<ArchivedMatch> match = findArchivedByPath(*this, clean);
  if (!match) return base::Fail(base::NewError("archived memory not found"));
  const Memory& archived = match->memory;
  if (auto active = findActive(archived.ID)) {
    return base::Fail(base::Errorf("memory id {} is already active as {}", base::Quote(archived.ID),
                                   base::Quote(active->Memory.Name)));
  }
  if (auto active = findActive(archived.Name)) {
    return base::Fail(base::Errorf("memory name {} is already active as id {}",
                                   base::Quote(archived.Name), base::Quote(active->Memory.ID)));
  }
  // The archived file is deleted at the end, so its content goes into the history first and that
  // revision can still be restored later.
  if (base::Error err =
          snapshotMemoryRevisionInDir(match->dir, match->path, archived.ID, archived.Revision)) {
    return base::Fail(err);
  }

  base::Time now = base::RealClock().Now();
  Memory restored = archived;
  restored.Scope = scopeForDir(match->dir);
  // Numbering continues above what is already known: archived revision 2 with a history copy 7
  // gives 8. Reusing 7 would let a later save overwrite that copy.
  restored.Revision = std::max(archived.Revision, maxKnownRevision(*this, archived.ID)) + 1;
  if (restored.CreatedAt == base::Time{}) restored.CreatedAt = now;
  restored.UpdatedAt = now;

  if (restored.Name.empty()) return base::Fail(errNeedsName);
  base::Result<std::string> path = safeJoin(match->dir, restored.Name + ".md");
  if (!path) return base::Fail(path.error());
  // A file x.md whose header gives another name is not caught by the name lookup above. Creating
  // without replacing keeps that file's content and reports the name as taken.
  if (base::Error err = writeMemoryCreate(*path, render(restored.Name, restored), kFileMode)) {
    if (base::ErrnoOf(err) == EEXIST) {
      return base::Fail(
          base::Errorf("memory name {} is already active", base::Quote(restored.Name)));
    }
    return base::Fail(err);
  }
  SaveResult result = partialResult(*path, restored);
  if (base::Error err = reindexIn(match->dir, restored.Name, restored)) {
    return base::Fail(base::MakeError<SaveIncompleteError>(result, err));
  }
  // The archived file goes last, so a failure in an earlier step leaves it in place.
  if (::unlink(match->path.c_str()) != 0 && errno != ENOENT) {
    base::Error err = base::ErrnoError("remove " + match->path);
    return base::Fail(base::MakeError<SaveIncompleteError>(result, err));
  }
  return result;
}

}  // namespace kestovan::memory
