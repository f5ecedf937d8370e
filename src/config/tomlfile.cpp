/*
 * Turns configuration files or raw bytes into a Config by converting the text to UTF-8 and
 * decoding it as TOML. A path is resolved first, then the read is reported to the observer and
 * carried out, and the first step that fails returns its error. The observer is one slot for the
 * whole process, guarded by a mutex.
 */
#include "config/tomlfile.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "config/editlock.h"
#include "fileutil/encoding/encoding.h"

namespace kestovan::config {
namespace {

std::mutex observer_mu;
std::function<void(const std::string&)> read_observer;
// Whether an observer is in place: reads without one take no lock.
std::atomic<bool> observing{false};

}  // namespace

ScopedConfigReadObserver::ScopedConfigReadObserver(
    std::function<void(const std::string& path)> observer) {
  std::lock_guard lock(observer_mu);
  // The previous observer is kept in this object, so nested observers must be destroyed in reverse
  // order of creation.
  previous_ = std::exchange(read_observer, std::move(observer));
  observing.store(static_cast<bool>(read_observer));
}

ScopedConfigReadObserver::~ScopedConfigReadObserver() {
  std::lock_guard lock(observer_mu);
  read_observer = std::move(previous_);
  observing.store(static_cast<bool>(read_observer));
}

void noteConfigFileRead(const std::string& path) {
  if (!observing.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(observer_mu);
  // Checked again under the lock, because the observer may have gone since the flag was read. It
  // runs with the mutex held, so it must not read a configuration file through these functions or
  // replace the observer.
  if (read_observer) read_observer(path);
}

base::Result<std::string> ReadConfigFileUTF8(const std::string& path) {
  noteConfigFileRead(path);
  return fileutil::encoding::ReadFileUTF8(path);
}

base::Result<DecodeMeta> decodeTOMLFile(std::string_view path, Config& into) {
  auto resolved = resolveConfigReadPath(path);
  if (!resolved) return base::Fail(resolved.error());
  return decodeTOMLFileResolved(*resolved, into);
}

base::Result<DecodeMeta> decodeTOMLFileResolved(const std::string& path, Config& into) {
  // ReadFileUTF8 has already converted the bytes; decoding its text again would only copy it.
  auto text = ReadConfigFileUTF8(path);
  if (!text) return base::Fail(text.error());
  return DecodeTOML(*text, into);
}

base::Result<DecodeMeta> decodeTOMLBytes(std::string_view data, Config& into) {
  return DecodeTOML(fileutil::encoding::DecodeToUTF8(data), into);
}

}  // namespace kestovan::config
