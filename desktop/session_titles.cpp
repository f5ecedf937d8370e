#include "desktop/session_titles.h"

#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"

namespace kestovan::desktop {

std::map<std::string, std::string> loadSessionTitles(std::string_view dir) {
  if (dir.empty()) return {};
  auto data = fileutil::ReadFile(paths::Join({dir, kSessionTitlesFile}));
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

}  // namespace kestovan::desktop
