// Configuration files read from disk: whatever text encoding an editor saved them in (UTF-8 with
// or without byte-order mark, UTF-16, GB18030, ...), decoded as TOML over a record (DecodeTOML:
// present keys replace values, absent keys keep them, unknown keys are only recorded).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace kestovan::config {

// Reads a configuration-related file (TOML, dotenv, JSON) in any text encoding as UTF-8. Every
// file the configuration load takes in is opened through this function or readProjectFile
// (config/load_workspace.h), which report each open to the read observer.
base::Result<std::string> ReadConfigFileUTF8(const std::string& path);

// Calls the observer with the path of every configuration file opened while it is in place
// (tests count the reads of a load with it). One observer at a time; the previous one returns
// when this one goes.
class ScopedConfigReadObserver {
 public:
  explicit ScopedConfigReadObserver(std::function<void(const std::string& path)> observer);
  ~ScopedConfigReadObserver();
  ScopedConfigReadObserver(const ScopedConfigReadObserver&) = delete;
  ScopedConfigReadObserver& operator=(const ScopedConfigReadObserver&) = delete;

 private:
  std::function<void(const std::string&)> previous_;
};
// Reports one open to the observer in place, if any.
void noteConfigFileRead(const std::string& path);

// Resolves the path to read (resolveConfigReadPath: pinned edit paths, symbolic links, project
// files kept inside their folder; its error is returned unchanged), then decodeTOMLFileResolved.
base::Result<DecodeMeta> decodeTOMLFile(std::string_view path, Config& into);

// Reads an already resolved path in any encoding (the read error is returned unchanged) and
// decodes it.
base::Result<DecodeMeta> decodeTOMLFileResolved(const std::string& path, Config& into);

// Converts raw file bytes to UTF-8 and decodes them.
base::Result<DecodeMeta> decodeTOMLBytes(std::string_view data, Config& into);

}  // namespace kestovan::config
