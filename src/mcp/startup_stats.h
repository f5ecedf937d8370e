// Start-up statistics of MCP servers: per server, across sessions, how long its recent start-ups
// took, so that a server that is slow again and again can be started in the background instead
// of at once.
//
// One small file per server, <cache root>/mcp/<slug cut to 235 bytes>-<FNV-1a 32 of the name in 8
// hex>.stats.json, compact JSON without a final line break: {"version":1,"samples_ms":[...],
// "last_seen":"<RFC 3339, local time>","name":"<server>"}, at most 20 samples, oldest first.
// Earlier versions wrote <slug>.stats.json; such a file is still read when it names the server.
// There is no lock: two records for one server at once each replace the whole file and the last
// rename wins.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::mcp {

inline constexpr int64_t kStartupStatsVersion = 1;
inline constexpr size_t kStartupStatsSamples = 20;
// The run length Recommend uses when asked for less than one.
inline constexpr int kDefaultSlowStartupRun = 3;

struct StartupStats {
  int64_t Version = 0;
  std::vector<int64_t> SamplesMs;  // oldest first
  std::string LastSeen;            // as stored (RFC 3339)
  std::string Name;                // the owning server; omitted from the file when empty

  bool operator==(const StartupStats&) const = default;
};

// Appends one sample (elapsed in whole milliseconds, truncated; negative as 0) to the server's
// history and rewrites its file. Without a cache root nothing is written and no error returned.
// A failed write is logged and returned. The clock gives the "last_seen" time.
base::Error RecordStartup(std::string_view name, base::Duration elapsed,
                          base::Clock& clock = base::RealClock());

struct StartupRecommendation {
  bool demote = false;
  base::Duration p99{0};  // 99th percentile of the stored samples
  std::string reason;     // the notice shown when demote is set
};

// Whether the server's last n start-ups (3 when n < 1) each took at least budget, so that it
// should start in the background this session. A budget of 0 or less never demotes.
StartupRecommendation Recommend(std::string_view name, base::Duration budget, int n);

// ---------------------------------------------------------------------------------------------
// Internals, exposed for the tests.

// The current and the legacy file paths; "" without a cache root.
std::string statsPath(std::string_view name);
std::string legacyStatsPath(std::string_view name);
// The file at path; empty statistics when it is missing (quietly) or unreadable or unparsable
// (with a warning).
StartupStats loadStats(const std::string& path);
// The statistics of name: the current file unless it belongs to another server, else the legacy
// file when it names this server exactly.
StartupStats loadStatsForOwner(std::string_view name);
// The compact file bytes, and their replacement of the file at path (temporary file
// ".stats.*.tmp" beside it, then a rename).
std::string encodeStartupStats(const StartupStats& stats);
base::Error writeStatsAtomic(const std::string& path, const StartupStats& stats);
// The 99th percentile of the samples (the largest of up to 20).
base::Duration p99(const std::vector<int64_t>& samples_ms);
// RFC 3339 in the local zone: up to nine fraction digits without trailing zeros, "Z" for UTC
// or the offset as +hh:mm.
std::string formatLocalRfc3339(base::Time t);

}  // namespace kestovan::mcp
