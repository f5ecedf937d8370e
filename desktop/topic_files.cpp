// The four topic files of a scope, their loaders and writers, and the edits built on them.
#include "desktop/topic_files.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "desktop/file_reads.h"
#include "desktop/projects.h"
#include "desktop/topic_titles.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/locations.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

// Loaders and writers both take these names, through scopeFile and writeTopicFile. Using a
// different name on one side would make saved entries vanish on the next load.
constexpr std::string_view kTitlesFile = "desktop-topic-titles.json";
constexpr std::string_view kSourcesFile = "desktop-topic-title-sources.json";
constexpr std::string_view kCreatedAtFile = "desktop-topic-created-at.json";
constexpr std::string_view kAutoTitleMetaFile = "desktop-topic-auto-title-meta.json";

// Taken by ensureTopicIndexed only.
std::mutex& topicIndexMu() {
  // A function-local static is built on first use, and the language makes that safe between
  // threads.
  static std::mutex mu;
  return mu;
}

// Wall-clock time, fit for a stored stamp but not for measuring spans, since the system clock can
// be set back.
int64_t nowUnixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- JSON values of the files ----

std::optional<std::string> stringValue(const base::Json& v) {
  // Checked first because get throws on a value of another type.
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::optional<int64_t> int64Value(const base::Json& v) {
  // The JSON library stores non-negative integers as unsigned and also reports them as integers,
  // so this test has to come first. 9223372036854775808 is refused here; read directly as int64_t
  // it would turn negative. Fractions such as 1.5 give nothing.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::optional<int> intValue(const base::Json& v) {
  auto n = int64Value(v);
  // The range is tested before the cast, so 3000000000 gives nothing with a 32-bit int instead of
  // a wrapped value.
  if (!n || *n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

// A missing member is fine; one of the wrong type is not.
std::optional<topicAutoTitleMeta> metaValue(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  topicAutoTitleMeta m;
  // A null counts as missing and leaves the default. In {"stage":1,"userTurns":"2"} the second
  // member has the wrong type, so the whole entry is refused and not kept with half its values.
  if (auto it = v.find("stage"); it != v.end() && !it->is_null()) {
    auto n = intValue(*it);
    if (!n) return std::nullopt;
    m.Stage = *n;
  }
  if (auto it = v.find("userTurns"); it != v.end() && !it->is_null()) {
    auto n = intValue(*it);
    if (!n) return std::nullopt;
    m.UserTurns = *n;
  }
  if (auto it = v.find("basisHash"); it != v.end() && !it->is_null()) {
    auto s = stringValue(*it);
    if (!s) return std::nullopt;
    m.BasisHash = std::move(*s);
  }
  if (auto it = v.find("updatedAt"); it != v.end() && !it->is_null()) {
    auto n = int64Value(*it);
    if (!n) return std::nullopt;
    m.UpdatedAt = *n;
  }
  return m;
}

// The text as a map of the value type. lenient: values of the wrong type are skipped (display);
// otherwise one such value fails the whole map (update: the file is then replaced).
template <typename T>
std::optional<std::map<std::string, T>> decodeMap(
    std::string_view text, const std::function<std::optional<T>(const base::Json&)>& value,
    bool lenient) {
  // Text that does not parse and JSON that is not an object both give nothing, lenient or not.
  auto parsed = base::ParseJson(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::map<std::string, T> out;
  for (const auto& [k, v] : parsed->items()) {
    auto decoded = value(v);
    // For string values, {"a":"x","b":7} gives just "a" when lenient and nothing at all when not.
    if (!decoded) {
      if (lenient) continue;
      return std::nullopt;
    }
    out[k] = std::move(*decoded);
  }
  return out;
}

template <typename T>
std::map<std::string, T> loadMapForDisplay(
    const std::string& path, const std::function<std::optional<T>(const base::Json&)>& value) {
  // Reads without the file's lock and for a limited time, and any failure looks like an empty map.
  // A map loaded this way must not be the base of a save, or a slow read would wipe the file.
  auto text = readFileWithTimeout(path, kDisplayReadLimit);
  if (!text) return {};
  return decodeMap<T>(*text, value, true).value_or(std::map<std::string, T>{});
}

template <typename T>
base::Result<std::map<std::string, T>> loadMapForUpdate(
    const std::string& path, const std::function<std::optional<T>(const base::Json&)>& value) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    // No file yet is the normal first use and starts an empty map. Any other read error is passed
    // on, so the caller stops before it overwrites a file it could not read.
    if (base::ErrnoOf(text.error()) == ENOENT) return std::map<std::string, T>{};
    return base::Fail(text.error());
  }
  // A text that cannot be decoded becomes an empty map, so the save that follows writes only what
  // the edit put in.
  return decodeMap<T>(*text, value, false).value_or(std::map<std::string, T>{});
}

// Zero and empty members are left out; metaValue leaves a missing member at its default when the
// entry is read back.
base::Json metaJson(const topicAutoTitleMeta& m) {
  base::Json o = base::Json::object();
  if (m.Stage != 0) o["stage"] = m.Stage;
  if (m.UserTurns != 0) o["userTurns"] = m.UserTurns;
  if (!m.BasisHash.empty()) o["basisHash"] = m.BasisHash;
  if (m.UpdatedAt != 0) o["updatedAt"] = m.UpdatedAt;
  return o;
}

// Writes the file of the scope through a temporary file of its own (a unique name) in the scope
// folder, replaced onto the file.
base::Error writeTopicFile(std::string_view root, std::string_view name, const base::Json& v) {
  // Sorted keys and a fixed indent give the same text for the same entries, whatever order they
  // were added in.
  const std::string data = base::WriteJson(v, {.indent = "  ", .sort_keys = true});
  const std::string dir = topicScopeDir(root);
  // Without this stop the join below would have no folder to put the file in.
  if (dir.empty()) return base::NewError("topic files: the home folder is unknown");
  // A scope that has never been saved to may not have its folder yet.
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  return fileutil::AtomicWriteFile(base::Background(), paths::Join({dir, name}), data, 0644);
}

// Writes the whole map, so entries missing from m disappear from the file. Callers that edit must
// hold the file's lock from the load to this save.
template <typename T>
base::Error saveMap(std::string_view root, std::string_view name,
                    const std::map<std::string, T>& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return writeTopicFile(root, name, o);
}

// These are std::function objects so that the loaders can deduce T from the argument. A plain
// function or a lambda would need a conversion, which template deduction does not consider, and
// each call would have to spell out the type.
const std::function<std::optional<std::string>(const base::Json&)> kString = stringValue;
const std::function<std::optional<int64_t>(const base::Json&)> kInt64 = int64Value;
const std::function<std::optional<topicAutoTitleMeta>(const base::Json&)> kMeta = metaValue;

}  // namespace

// ---- locks ----

std::unique_lock<std::mutex> lockTopicFile(std::string_view path) {
  // Guards the table of locks only, not the files. It is held just long enough to find or create
  // an entry.
  static std::mutex registryMu;
  // Never freed, so threads that are still running while the program exits can go on using the
  // locks.
  static auto* locks = new std::map<std::string, std::unique_ptr<std::mutex>>();
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(registryMu);
    // The cleaned path is the key, so spellings that CleanPath makes equal share one mutex.
    auto& slot = (*locks)[paths::CleanPath(path)];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer stays valid after the registry is released, because entries are never erased and
    // each mutex has its own allocation.
    mu = slot.get();
  }
  // Locked after registryMu is released, so waiting for one file does not hold up the others. The
  // mutex is not recursive: a thread that holds a file's lock must not ask for the same file
  // again.
  return std::unique_lock<std::mutex>(*mu);
}

// ---- paths ----

namespace {

// "" when the scope has no folder (the global scope without a known home folder): nothing is
// read from or written to the working folder in its place.
std::string scopeFile(std::string_view root, std::string_view name) {
  const std::string dir = topicScopeDir(root);
  return dir.empty() ? std::string() : paths::Join({dir, name});
}

}  // namespace

// Root "/work/app" gives "/work/app/.kestovan". An empty root means the global scope, the "global"
// folder under the home folder, or "" when that home is unknown.
std::string topicScopeDir(std::string_view root) {
  if (!root.empty()) return paths::Join({root, ".kestovan"});
  const std::string home = paths::KestovanHomeDir();
  return home.empty() ? std::string() : paths::Join({home, "global"});
}

std::string topicTitlesPath(std::string_view root) { return scopeFile(root, kTitlesFile); }
std::string topicTitleSourcesPath(std::string_view root) { return scopeFile(root, kSourcesFile); }
std::string topicCreatedAtsPath(std::string_view root) { return scopeFile(root, kCreatedAtFile); }
std::string topicAutoTitleMetaPath(std::string_view root) {
  return scopeFile(root, kAutoTitleMetaFile);
}

// ---- loaders ----

std::map<std::string, std::string> loadTopicTitles(std::string_view root) {
  return loadMapForDisplay(topicTitlesPath(root), kString);
}
std::map<std::string, std::string> loadTopicTitleSources(std::string_view root) {
  return loadMapForDisplay(topicTitleSourcesPath(root), kString);
}
std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view root) {
  return loadMapForDisplay(topicCreatedAtsPath(root), kInt64);
}
std::map<std::string, topicAutoTitleMeta> loadTopicAutoTitleMeta(std::string_view root) {
  return loadMapForDisplay(topicAutoTitleMetaPath(root), kMeta);
}

// Meant for a read-modify-write: take lockTopicFile for the same path first and hold it until the
// map is saved.
base::Result<std::map<std::string, std::string>> loadStringMapForUpdate(std::string_view path) {
  return loadMapForUpdate(std::string(path), kString);
}
base::Result<std::map<std::string, int64_t>> loadInt64MapForUpdate(std::string_view path) {
  return loadMapForUpdate(std::string(path), kInt64);
}
base::Result<std::map<std::string, std::string>> loadTopicTitlesForUpdate(std::string_view root) {
  return loadStringMapForUpdate(topicTitlesPath(root));
}
base::Result<std::map<std::string, std::string>> loadTopicTitleSourcesForUpdate(
    std::string_view root) {
  return loadStringMapForUpdate(topicTitleSourcesPath(root));
}
base::Result<std::map<std::string, int64_t>> loadTopicCreatedAtsForUpdate(std::string_view root) {
  return loadInt64MapForUpdate(topicCreatedAtsPath(root));
}
base::Result<std::map<std::string, topicAutoTitleMeta>> loadTopicAutoTitleMetaForUpdate(
    std::string_view root) {
  return loadMapForUpdate(topicAutoTitleMetaPath(root), kMeta);
}

// ---- writers ----

base::Error saveTopicTitles(std::string_view root, const std::map<std::string, std::string>& m) {
  return saveMap(root, kTitlesFile, m);
}
base::Error saveTopicTitleSources(std::string_view root,
                                  const std::map<std::string, std::string>& m) {
  return saveMap(root, kSourcesFile, m);
}
base::Error saveTopicCreatedAts(std::string_view root, const std::map<std::string, int64_t>& m) {
  return saveMap(root, kCreatedAtFile, m);
}
// The values are structs, so each one goes through metaJson first; saveMap handles only values
// that convert to JSON directly.
base::Error saveTopicAutoTitleMeta(std::string_view root,
                                   const std::map<std::string, topicAutoTitleMeta>& m) {
  base::Json o = base::Json::object();
  for (const auto& [k, v] : m) o[k] = metaJson(v);
  return writeTopicFile(root, kAutoTitleMetaFile, o);
}

// ---- edits ----

namespace {

// One read-modify-write of a string map under the file's lock.
base::Error editStringMap(std::string_view root, std::string_view name,
                          const std::function<void(std::map<std::string, std::string>&)>& edit) {
  // The lock lives until the function returns, so it covers load, edit and save. Were it released
  // in between, two threads could load the same map and the later save would drop the other's
  // entry.
  const std::string path = scopeFile(root, name);
  auto lock = lockTopicFile(path);
  auto m = loadStringMapForUpdate(path);
  // Returns before the edit runs, so a failed read leaves the file as it was.
  if (!m) return m.error();
  edit(*m);
  return saveMap(root, name, *m);
}

// Fills gaps without replacing a title or source that is already there. With {"a":"x","b":" "}
// stored, entries a=y, b=z, c=w and "a" in removed, "a" first keeps "x", "b" becomes "z" and "c"
// is added; then "a" is erased, leaving "b" and "c".
base::Error addMissingStringEntries(std::string_view root, std::string_view name,
                                    const std::map<std::string, std::string>& entries,
                                    const std::vector<std::string>& removed) {
  const std::string path = scopeFile(root, name);
  auto lock = lockTopicFile(path);
  auto m = loadStringMapForUpdate(path);
  if (!m) return m.error();
  bool changed = false;
  for (const auto& [id, value] : entries) {
    auto it = m->find(id);
    // A stored value of only white space counts as missing and is filled in.
    if (it != m->end() && !base::TrimSpace(it->second).empty()) continue;
    (*m)[id] = value;
    changed = true;
  }
  // erase stands left of the || so that it runs for each id; the other way round, the first change
  // would skip all later removals. Removal comes last, so an id in both lists ends up absent.
  for (const std::string& id : removed) changed = m->erase(id) > 0 || changed;
  // Without a change the file is not rewritten.
  return changed ? saveMap(root, name, *m) : base::Error{};
}

}  // namespace

// The title, its source and the auto-title entry live in three files, edited one after another.
// Each lock is released before the next is taken, so no two are held together and no lock order
// can deadlock. An error in the second step leaves the first one written.
base::Error setTopicTitleWithSource(std::string_view root, std::string_view topicID,
                                    std::string_view titleIn, std::string_view sourceIn) {
  const std::string id(topicID);
  const std::string title(base::TrimSpace(titleIn));
  const std::string source(base::TrimSpace(sourceIn));
  if (base::Error err = editStringMap(root, kTitlesFile, [&](auto& titles) {
        // An empty title is a request to remove the entry, not to store a blank.
        if (title.empty()) {
          titles.erase(id);
        } else {
          titles[id] = title;
        }
      })) {
    return err;
  }
  if (base::Error err = editStringMap(root, kSourcesFile, [&](auto& sources) {
        // A source describes a title, so it is stored only if both are given. If either is empty,
        // the old source goes, or it would be taken for the new title's.
        if (!title.empty() && !source.empty()) {
          sources[id] = source;
        } else {
          sources.erase(id);
        }
      })) {
    return err;
  }
  // A manual title, or an automatic one that is just a default, makes the recorded auto-title
  // state obsolete. The result is ignored: the title is already saved, and a failed cleanup should
  // not report it as failed. An "auto" title that is not a default keeps its entry.
  if (source == "manual" || (source == "auto" && isDefaultTopicTitle(title))) {
    (void)deleteTopicAutoTitleMeta(root, id);
  }
  return {};
}

base::Error addMissingTopicTitles(std::string_view root,
                                  const std::map<std::string, std::string>& entries,
                                  const std::vector<std::string>& removed) {
  return addMissingStringEntries(root, kTitlesFile, entries, removed);
}

base::Error addMissingTopicTitleSources(std::string_view root,
                                        const std::map<std::string, std::string>& entries,
                                        const std::vector<std::string>& removed) {
  return addMissingStringEntries(root, kSourcesFile, entries, removed);
}

base::Error recordTopicAutoTitleMeta(std::string_view root, std::string_view topicID,
                                     const topicAutoTitleRecord& proposal) {
  const std::string id(base::TrimSpace(topicID));
  // An incomplete proposal is ignored and reported as success, before any lock is taken or file
  // read.
  if (id.empty() || proposal.stage <= 0 || proposal.basisHash.empty()) return {};
  auto lock = lockTopicFile(topicAutoTitleMetaPath(root));
  auto state = loadTopicAutoTitleMetaForUpdate(root);
  if (!state) return state.error();
  (*state)[id] = topicAutoTitleMeta{.Stage = proposal.stage,
                                    .UserTurns = proposal.userTurns,
                                    .BasisHash = proposal.basisHash,
                                    .UpdatedAt = nowUnixMillis()};
  // The new record has replaced the old entry for the id as a whole, stamped with the current
  // time; other topics' entries are saved back as loaded.
  return saveTopicAutoTitleMeta(root, *state);
}

base::Error deleteTopicAutoTitleMeta(std::string_view root, std::string_view topicID) {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return {};
  auto lock = lockTopicFile(topicAutoTitleMetaPath(root));
  auto state = loadTopicAutoTitleMetaForUpdate(root);
  if (!state) return state.error();
  // With no entry to remove the file is not written, so deleting never creates it.
  if (state->erase(id) == 0) return {};
  return saveTopicAutoTitleMeta(root, *state);
}

base::Error setTopicCreatedAt(std::string_view root, std::string_view topicID, int64_t unixMillis) {
  auto lock = lockTopicFile(topicCreatedAtsPath(root));
  auto times = loadTopicCreatedAtsForUpdate(root);
  if (!times) return times.error();
  const std::string id(base::TrimSpace(topicID));
  // A time of zero or less means "unknown" and removes the entry, so a stored time is above zero
  // when it comes from here.
  if (!id.empty() && unixMillis > 0) {
    (*times)[id] = unixMillis;
  } else {
    times->erase(id);
  }
  return saveTopicCreatedAts(root, *times);
}

base::Error deleteTopicCreatedAt(std::string_view root, std::string_view topicID) {
  auto lock = lockTopicFile(topicCreatedAtsPath(root));
  auto times = loadTopicCreatedAtsForUpdate(root);
  if (!times) return times.error();
  // As with the auto-title entry, an absent id ends here without a write.
  if (times->erase(std::string(topicID)) == 0) return {};
  return saveTopicCreatedAts(root, *times);
}

// Gives a topic its title and source, then puts it in the projects file. A blank title becomes
// kNewTopicTitle and a blank source "manual", which also makes setTopicTitleWithSource drop the
// auto-title entry.
base::Error ensureTopicIndexed(std::string_view scope, std::string_view rootIn,
                               std::string_view topicID, std::string_view titleIn,
                               std::string_view sourceIn) {
  const std::string id(base::TrimSpace(topicID));
  if (id.empty()) return base::NewError("topicID is required");
  // Held over both steps, so two calls cannot mix their title writes and project list changes. It
  // is taken before any file lock; code that already holds a topic file's lock must not call this
  // function.
  std::lock_guard lock(topicIndexMu());
  // The global scope is the empty root, whatever rootIn says; other roots are normalized first.
  const std::string root =
      base::TrimSpace(scope) == "global" ? std::string() : normalizeProjectRoot(rootIn);
  std::string title(base::TrimSpace(titleIn));
  if (title.empty()) title = std::string(kNewTopicTitle);
  std::string source(base::TrimSpace(sourceIn));
  if (source.empty()) source = "manual";
  // The title goes first: if it cannot be saved, the topic is not added to the projects file.
  if (base::Error err = setTopicTitleWithSource(root, id, title, source)) return err;
  return prependTopicsInProjectsFileOpts(root, {id}, true, false);
}

// Uses the display loader, so a tab gets a name even when the titles file is slow or unreadable.
std::string topicTitleForTab(std::string_view scope, std::string_view root,
                             std::string_view topicID) {
  const bool global = scope == "global";
  const auto titles = loadTopicTitles(global ? std::string_view() : root);
  if (auto it = titles.find(std::string(topicID)); it != titles.end()) {
    std::string t(base::TrimSpace(it->second));
    // A blank stored title is treated like a missing one and falls through to the default,
    // "Global" for the global scope and kNewTopicTitle for the others.
    if (!t.empty()) return t;
  }
  return global ? "Global" : std::string(kNewTopicTitle);
}

}  // namespace kestovan::desktop
