/*
 * Keeps a short history of start-up times per server in a small JSON file and judges from it
 * whether the server should start in the background. Recording loads the history, appends a
 * sample, trims the list and replaces the file, while the recommendation only reads. Both load
 * through the same owner check, so they agree on which samples belong to a name. A file that
 * cannot be read or parsed counts as an empty history.
 */
#include "mcp/startup_stats.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/digest.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/log.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "mcp/schema_cache.h"
#include "paths/locations.h"

namespace kestovan::mcp {

namespace startup_stats_detail {

namespace jd = base::jsondecode;
using base::Json;

// The slug part of a statistics file name, so that the whole name stays within 255 bytes.
constexpr size_t kMaxStatsSlugBytes = 235;

// An empty root is passed on as it is: with the suffix it would become "/mcp" at the top of the
// file system, and the callers' checks for "" would miss it.
std::string statsDir() {
  const std::string root = paths::CacheDir();
  return root.empty() ? root : root + "/mcp";
}

// Fails as a whole on the first field of a wrong type, so a half-read history never gets out. A
// top-level JSON null gives empty statistics.
base::Result<StartupStats> decodeStartupStats(std::string_view text) {
  auto parsed = base::ParseJsonKeepNumbers(text);
  if (!parsed) return tl::unexpected(parsed.error());
  const Json& v = *parsed;
  StartupStats out;
  if (v.is_null()) return out;
  if (!v.is_object()) return tl::unexpected(jd::TypeError(v, "", "mcp.StartupStats"));
  if (auto err = jd::DecodeInt(jd::Field(v, "version"), out.Version, "StartupStats.version")) {
    return tl::unexpected(err);
  }
  if (const Json* s = jd::Field(v, "samples_ms"); s != nullptr && !s->is_null()) {
    if (!s->is_array()) {
      return tl::unexpected(jd::TypeError(*s, "StartupStats.samples_ms", "[]int64"));
    }
    for (const Json& e : *s) {
      int64_t ms = 0;
      if (auto err = jd::DecodeInt(&e, ms, "StartupStats.samples_ms")) return tl::unexpected(err);
      out.SamplesMs.push_back(ms);
    }
  }
  if (auto err =
          jd::DecodeString(jd::Field(v, "last_seen"), out.LastSeen, "StartupStats.last_seen")) {
    return tl::unexpected(err);
  }
  if (auto err = jd::DecodeString(jd::Field(v, "name"), out.Name, "StartupStats.name")) {
    return tl::unexpected(err);
  }
  return out;
}

// A name or time stamp alone does not count, so a current file with neither version nor samples
// still lets the legacy file be tried.
bool holdsAnything(const StartupStats& s) { return s.Version != 0 || !s.SamplesMs.empty(); }

}  // namespace startup_stats_detail

std::string formatLocalRfc3339(base::Time t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  long offset = 0;
  if (localtime_r(&secs, &local) != nullptr) offset = local.tm_gmtoff;
  // Moving the instant by the offset makes the UTC formatter print local digits; its "Z" is then
  // swapped for the offset. For -12600 seconds, 210 minutes give "-03:30".
  std::string text = base::FormatRfc3339(t + std::chrono::seconds(offset));
  if (offset == 0) return text;
  text.pop_back();  // "Z"
  const long minutes = std::labs(offset) / 60;
  return text + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

std::string statsPath(std::string_view name) {
  const std::string dir = startup_stats_detail::statsDir();
  if (dir.empty()) return "";
  std::string s = slug(name);
  // 235 bytes, the dash, 8 hash digits and the 11 bytes of ".stats.json" make 255. The hash is
  // taken over the uncut name, so it can still tell apart names whose slugs are cut to the same
  // text.
  if (s.size() > startup_stats_detail::kMaxStatsSlugBytes)
    s.resize(startup_stats_detail::kMaxStatsSlugBytes);
  return fmt::format("{}/{}-{:08x}.stats.json", dir, s, base::Fnv1a32(name));
}

std::string legacyStatsPath(std::string_view name) {
  const std::string dir = startup_stats_detail::statsDir();
  if (dir.empty()) return "";
  return dir + "/" + slug(name) + ".stats.json";
}

StartupStats loadStats(const std::string& path) {
  auto text = fileutil::encoding::ReadFileUTF8(path);
  if (!text) {
    if (base::ErrnoOf(text.error()) != ENOENT) {
      base::log::Warn("plugin: read startup stats failed", {{"path", path}, {"err", text.error()}});
    }
    return {};
  }
  auto stats = startup_stats_detail::decodeStartupStats(*text);
  if (!stats) {
    base::log::Warn("plugin: parse startup stats failed", {{"path", path}, {"err", stats.error()}});
    return {};
  }
  return std::move(*stats);
}

StartupStats loadStatsForOwner(std::string_view name) {
  const std::string path = statsPath(name);
  if (path.empty()) return {};
  StartupStats current = loadStats(path);
  // Once the current file holds anything, the legacy file is not read, even if the version is
  // another or the owner is foreign. A current file without a name is accepted here, unlike a
  // legacy one.
  if (startup_stats_detail::holdsAnything(current)) {
    if (!current.Name.empty() && current.Name != name) return {};
    return current;
  }
  const std::string legacy = legacyStatsPath(name);
  if (legacy.empty()) return {};
  StartupStats old = loadStats(legacy);
  if (old.Name != name) return {};  // a legacy file without a name is never adopted
  return old;
}

std::string encodeStartupStats(const StartupStats& stats) {
  base::Json v = base::Json::object();
  v["version"] = stats.Version;
  base::Json samples = base::Json::array();
  for (int64_t ms : stats.SamplesMs) samples.push_back(ms);
  v["samples_ms"] = std::move(samples);
  v["last_seen"] = stats.LastSeen;
  if (!stats.Name.empty()) v["name"] = stats.Name;
  return base::CompactJson(v);
}

base::Error writeStatsAtomic(const std::string& path, const StartupStats& stats) {
  const std::string dir = path.substr(0, path.rfind('/'));
  if (base::Error err = fileutil::MkdirAll(dir, 0755)) return err;
  // The temporary file sits in the target's own folder so that the rename stays within one file
  // system and readers see either the old file or the new one.
  auto tmp = fileutil::WriteTempFile(dir, ".stats.", ".tmp", encodeStartupStats(stats), 0600);
  if (!tmp) return tmp.error().cause;
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, path)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

base::Error RecordStartup(std::string_view name, base::Duration elapsed, base::Clock& clock) {
  const std::string path = statsPath(name);
  if (path.empty()) return {};
  StartupStats stats = loadStatsForOwner(name);
  // Covers an empty history, whose version is 0, as well as one of another version, whose samples
  // are dropped rather than mixed with new ones.
  if (stats.Version != kStartupStatsVersion) stats = StartupStats{kStartupStatsVersion, {}, {}, {}};
  stats.Name = std::string(name);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  stats.SamplesMs.push_back(std::max<int64_t>(ms, 0));
  if (stats.SamplesMs.size() > kStartupStatsSamples) {
    stats.SamplesMs.erase(stats.SamplesMs.begin(),
                          stats.SamplesMs.end() - static_cast<ptrdiff_t>(kStartupStatsSamples));
  }
  stats.LastSeen = formatLocalRfc3339(clock.Now());
  if (base::Error err = writeStatsAtomic(path, stats)) {
    base::log::Warn("plugin: record startup stats failed", {{"server", name}, {"err", err}});
    return err;
  }
  return {};
}

base::Duration p99(const std::vector<int64_t>& samples_ms) {
  if (samples_ms.empty()) return base::Duration{0};
  std::vector<int64_t> sorted = samples_ms;
  std::sort(sorted.begin(), sorted.end());
  const auto count = static_cast<int64_t>(sorted.size());
  // Rounds count * 0.99 up, then makes it a zero-based index. Adding slightly less than 1 leaves
  // whole products alone: 100 samples give 99.9999999, cut to 99, index 98; 4 samples give
  // 4.9599999, cut to 4, index 3.
  int64_t idx = static_cast<int64_t>(std::trunc(static_cast<double>(count) * 0.99 + 0.9999999)) - 1;
  idx = std::clamp<int64_t>(idx, 0, count - 1);
  return std::chrono::milliseconds(sorted[static_cast<size_t>(idx)]);
}

StartupRecommendation Recommend(std::string_view name, base::Duration budget, int n) {
  if (budget <= base::Duration{0}) return {};
  if (n < 1) n = kDefaultSlowStartupRun;
  if (statsPath(name).empty()) return {};
  const StartupStats stats = loadStatsForOwner(name);
  if (stats.Version != kStartupStatsVersion || stats.SamplesMs.empty()) return {};
  StartupRecommendation out;
  // Set before the checks below, so the caller gets the percentile even when there is no demotion.
  out.p99 = p99(stats.SamplesMs);
  const auto count = static_cast<int64_t>(stats.SamplesMs.size());
  // This also keeps end() - n from pointing before the first sample.
  if (count < n) return out;
  // Samples are whole milliseconds, so the budget is cut the same way: 5000.9 ms becomes 5000, and
  // a sample of 5000 counts as slow.
  const int64_t budget_ms = std::chrono::duration_cast<std::chrono::milliseconds>(budget).count();
  for (auto it = stats.SamplesMs.end() - n; it != stats.SamplesMs.end(); ++it) {
    if (*it < budget_ms) return out;
  }
  out.demote = true;
  out.reason = fmt::format(
      "plugin {} has been slow {} startups in a row (last {}ms, budget {}ms); demoting to "
      "background startup this session",
      base::Quote(name), n, stats.SamplesMs.back(), budget_ms);
  return out;
}

}  // namespace kestovan::mcp
