// The user configuration file: TOML decoding over the built-in defaults, and the read-only load
// of a workspace with that file in place.
//
// Properties: nothing crashes; decoding the same bytes again over the result succeeds and sees
// the same keys (present keys replace values, so a second decode changes nothing it reports);
// every key reported is defined; the read-only load never fails for a broken user file and
// never writes a file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/load/load.h"
#include "config/tomlfile.h"
#include "paths/locations.h"
#include "fuzz_support.h"

namespace kestovan::fuzz {
namespace {

namespace fs = std::filesystem;

// Every file under the folder with its size and modification time.
std::map<std::string, std::string> listing(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code e2;
    auto size = it->is_regular_file(e2) ? it->file_size(e2) : 0;
    auto time = it->last_write_time(e2).time_since_epoch().count();
    out[it->path().string()] = fmt::format("{} {}", size, time);
  }
  return out;
}

void run(std::string_view data) {
  const std::string& root = ScratchDir();
  const std::string project = root + "/project";
  fs::create_directories(project);

  config::Config cfg = config::Default();
  auto meta = config::decodeTOMLBytes(data, cfg);
  if (meta) {
    for (const auto& key : meta->keys) {
      FUZZ_CHECK(meta->IsDefined(key), "a reported key is not defined in \"{}\"", Escaped(data));
    }
    auto again = config::decodeTOMLBytes(data, cfg);
    FUZZ_CHECK(again.has_value(), "decoding \"{}\" a second time fails: {}", Escaped(data),
               again ? "" : again.error().Message());
    FUZZ_CHECK(again->keys == meta->keys && again->undecoded == meta->undecoded,
               "a second decode of \"{}\" reports other keys", Escaped(data));
  }

  const std::string user = paths::UserConfigPath();
  FUZZ_CHECK(user.starts_with(root), "the user file {} is outside the scratch folder", user);
  WriteFile(user, data);
  const auto before = listing(root);
  auto loaded = config::LoadForRootReadOnly(project);
  FUZZ_CHECK(loaded.has_value(), "the read-only load fails for the user file \"{}\": {}",
             Escaped(data), loaded ? "" : loaded.error().Message());
  FUZZ_CHECK(listing(root) == before, "the read-only load of \"{}\" changed files", Escaped(data));
}

}  // namespace
}  // namespace kestovan::fuzz

KESTOVAN_FUZZ_ENTRY(kestovan::fuzz::run)
