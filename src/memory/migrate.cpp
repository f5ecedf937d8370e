// Migration of headerless and pre-revision fact files to the revisioned header.
#include "memory/migrate.h"

#include <dirent.h>
#include <sys/stat.h>

#include <charconv>
#include <map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "frontmatter/frontmatter.h"
#include "memory/memory.h"
#include "memory/store_files.h"
#include "paths/paths.h"

namespace kestovan::memory {

namespace {

bool isRevisionNumber(std::string_view text) {
  text = base::TrimUnicodeSpace(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return !text.empty() && ec == std::errc() && ptr == text.data() + text.size() && v >= 1;
}

// Whether dir exists as a folder (or a link to one): false when it does not exist, an error when
// it cannot be inspected or is something else.
base::Result<bool> storeDirExists(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT) return false;
    return base::Fail(base::ErrnoError("stat " + dir, err));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("memory store path {} is not a directory", base::Quote(dir)));
  }
  return true;
}

// Migrates the fact files of one store folder, adding each rewritten file to count.
base::Error migrateDir(const Store& store, const std::string& dir, int& count) {
  base::Result<bool> exists = storeDirExists(dir);
  if (!exists) return exists.error();
  if (!*exists) return {};
  // listDir reads quietly; a folder that cannot be opened must end the migration instead.
  DIR* probe = ::opendir(dir.c_str());
  if (probe == nullptr) return base::ErrnoError("open " + dir);
  ::closedir(probe);

  // The index is written once for the whole folder, before the facts: a rewrite per fact would
  // read, match and flush "MEMORY.md" once per file. Written first, a crash part-way leaves
  // lines whose files the next run migrates again, never migrated files without a line.
  FactScope dir_scope = store.scopeForDir(dir);
  std::map<std::string, std::string> lines = indexLinesExceptIn(dir, "");
  std::vector<std::pair<std::string, std::string>> rewrites;  // path, new text
  for (const dirEntry& e : listDir(dir)) {
    // A link is never a fact of the store (reads refuse it), so it is not migrated either.
    if (!e.is_regular || !e.name.ends_with(".md") || e.name == kIndexFile) continue;
    std::string path = paths::Join({dir, e.name});
    base::Result<std::string> text = readStoreFile(path);
    if (!text) return text.error();
    if (hasRevisionedHeader(*text)) continue;
    std::optional<Memory> m = loadMemory(path);
    if (!m) continue;
    std::string name = slug(m->Name);
    if (m->Scope.empty()) m->Scope = dir_scope;
    // A name without letters or digits has no index line (it could not be read back as one).
    if (!name.empty()) lines[name] = renderIndexLine(name, *m);
    // The file keeps its name even when it differs from the slug; lookups find it by its header.
    rewrites.emplace_back(std::move(path), render(name.empty() ? m->Name : name, *m));
  }
  if (rewrites.empty()) return {};
  if (base::Error err = flushIndexIn(dir, lines)) return err;
  for (const auto& [path, text] : rewrites) {
    if (base::Error err = writeMemoryAtomic(path, text)) return err;
    ++count;
  }
  return {};
}

}  // namespace

bool hasRevisionedHeader(std::string_view text) {
  frontmatter::SplitResult split = frontmatter::Split(text);
  auto id = split.fields.find("id");
  auto revision = split.fields.find("revision");
  return id != split.fields.end() && !base::TrimUnicodeSpace(id->second).empty() &&
         revision != split.fields.end() && isRevisionNumber(revision->second);
}

base::Result<MigrationReport> Store::MigrateV2() const {
  // A store path that is a file would otherwise fail in the folder lock with a less telling error.
  for (const std::string& dir : dirs()) {
    if (base::Result<bool> exists = storeDirExists(dir); !exists) return base::Fail(exists.error());
  }
  base::Result<StoreLock> held = lock(false);
  if (!held) return base::Fail(held.error());
  MigrationReport report;
  for (const std::string& dir : dirs()) {
    if (base::TrimUnicodeSpace(dir).empty()) continue;
    if (base::Error err = migrateDir(*this, dir, report.Migrated)) return base::Fail(err);
  }
  return report;
}

}  // namespace kestovan::memory
