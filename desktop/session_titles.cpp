#include "desktop/session_titles.h"

#include <unistd.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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

// One mutex per title file of the process, made on first use and kept: there are few session
// folders, and a mutex that outlived its last user costs nothing.
std::mutex& titlesFileMutex(std::string_view dir) {
  static std::mutex registryMu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::string key = paths::CleanPath(titlesPath(dir));
  if (auto abs = paths::Abs(key)) key = std::move(*abs);
  std::lock_guard lock(registryMu);
  std::unique_ptr<std::mutex>& mu = registry[key];
  if (!mu) mu = std::make_unique<std::mutex>();
  return *mu;
}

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
  std::lock_guard lock(titlesFileMutex(dir));
  return saveSessionTitlesLocked(dir, m);
}

base::Error updateSessionTitles(std::string_view dir,
                                const std::function<void(std::map<std::string, std::string>&)>& f) {
  std::lock_guard lock(titlesFileMutex(dir));
  auto titles = loadSessionTitlesForUpdate(dir);
  if (!titles) return titles.error();
  f(*titles);
  return saveSessionTitlesLocked(dir, *titles);
}

base::Error setSessionTitle(std::string_view dir, std::string_view sessionPath,
                            std::string_view title) {
  auto checked = validateSessionPath(dir, sessionPath);
  if (!checked) return checked.error();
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
