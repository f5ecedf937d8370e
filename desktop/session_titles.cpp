/*
 * Reads and rewrites a folder's JSON map from transcript base name to title. A change runs through
 * updateSessionTitles, which takes the file's lock, loads the map, lets the caller's function edit
 * it and saves before the lock is dropped; setSessionTitle is such a change for one entry. Plain
 * loads take no lock, because a save prepares a temporary file and then puts it in the old one's
 * place.
 */
#include "desktop/session_titles.h"

#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/unicode.h"
#include "desktop/file_reads.h"
#include "desktop/session_paths.h"
#include "desktop/topic_files.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

std::string titlesPath(std::string_view dir) { return paths::Join({dir, kSessionTitlesFile}); }

// The save itself; the caller holds the file's mutex.
base::Error saveSessionTitlesLocked(std::string_view dir,
                                    const std::map<std::string, std::string>& m) {
  base::Json doc = base::Json::object();
  for (const auto& [name, title] : m) doc[name] = title;
  base::JsonWriteOptions opts;
  opts.indent = "  ";
  opts.sort_keys = true;
  const std::string data = base::WriteJson(doc, opts);
  const std::string folder(dir);
  if (base::Error err = fileutil::MkdirAll(folder, 0755)) return err;
  // Written into the same folder as the target, so that the replacement stays within one file
  // system.
  auto tmp = fileutil::WriteTempFile(folder, ".titles.", ".tmp", data, 0644);
  if (!tmp) return tmp.error().cause;
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, titlesPath(dir))) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> loadSessionTitles(std::string_view dir) {
  if (base::TrimUnicodeSpace(dir).empty()) return {};
  // A file that cannot be read in time gives no titles here, so this result must not be the base
  // of a save: it would drop the titles on disk.
  auto data = readFileWithTimeout(titlesPath(dir), kDisplayReadLimit);
  if (!data) return {};
  auto parsed = base::ParseJson(*data);
  if (!parsed || !parsed->is_object()) return {};
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : parsed->items()) {
    // One member of another type spoils the whole file, as it would for any typed decode.
    if (!value.is_string()) return {};
    out[name] = value.get<std::string>();
  }
  return out;
}

base::Result<std::map<std::string, std::string>> loadSessionTitlesForUpdate(std::string_view dir) {
  return loadStringMapForUpdate(titlesPath(dir));
}

base::Error saveSessionTitles(std::string_view dir, const std::map<std::string, std::string>& m) {
  auto lock = lockTopicFile(titlesPath(dir));
  return saveSessionTitlesLocked(dir, m);
}

base::Error updateSessionTitles(std::string_view dir,
                                const std::function<void(std::map<std::string, std::string>&)>& f) {
  // The same process-wide lock per file as the topic files.
  auto lock = lockTopicFile(titlesPath(dir));
  auto titles = loadSessionTitlesForUpdate(dir);
  // A read error ends the change before f runs, which leaves the file as it was.
  if (!titles) return titles.error();
  f(*titles);
  // The lock is already held, hence the Locked variant and not saveSessionTitles, which would ask
  // for it again.
  return saveSessionTitlesLocked(dir, *titles);
}

base::Error setSessionTitle(std::string_view dir, std::string_view sessionPath,
                            std::string_view title) {
  auto checked = validateSessionPath(dir, sessionPath);
  if (!checked) return checked.error();
  // A full path "/s/b.jsonl" and the bare "b.jsonl" both use the key "b.jsonl".
  const std::string key = paths::Base(checked->path);
  const std::string trimmed(base::TrimUnicodeSpace(title));
  return updateSessionTitles(dir, [&](std::map<std::string, std::string>& titles) {
    if (trimmed.empty()) {
      titles.erase(key);
    } else {
      titles[key] = trimmed;
    }
  });
}

}  // namespace kestovan::desktop
