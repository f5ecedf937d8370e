// The desktop's usage counters: the live aggregator that counts agent events, settings snapshots,
// recovery counters and diagnostics as (signal, bucket) pairs, the pending file
// "metrics-pending.json" of the state folder that gathers them between uploads, and the bucket
// words that keep every counted value content-free.
//
// Counting is one map increment under the aggregator's mutex on the emitting task; the file is
// touched only by persist (after a turn, a snapshot or a diagnostic), which swaps the map out
// first, so file work never blocks a count. Every read-modify-write of the pending file, and the
// rename that starts an upload, runs under one process-wide lock (metricsFileLock) and an
// exclusive lock on the file "metrics-pending.json.lock" beside it, because two desktop
// processes can share one state folder (a development run, a failed single-instance lock, a
// restart whose new process starts while the old one ends).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "desktop/version.h"

namespace kestovan::config {
struct Config;
struct ProviderEntry;
}  // namespace kestovan::config
namespace kestovan::event {
struct Event;
}
namespace kestovan::recovery {
struct Metrics;
}
namespace kestovan::control {
class SessionAPI;
}

namespace kestovan::desktop {

// signal -> bucket -> count. Its JSON form is the pending file, compact with sorted keys:
// {"settings_theme":{"dark":1},"turns":{"total":3}}. Transparent comparators: a count looks a
// bucket up without building a string.
using metricBuckets = std::map<std::string, int64_t, std::less<>>;
using counters = std::map<std::string, metricBuckets, std::less<>>;

// One uploaded counter. JSON: {"signal", "bucket", "count"}.
struct metricCounter {
  std::string signal;
  std::string bucket;
  int64_t count = 0;

  bool operator==(const metricCounter&) const = default;
};
base::Json ToJson(const metricCounter& c);

// The upload body. JSON: {"installId" (omitted when empty), "version", "os", "counters"}.
struct metricsPayload {
  std::string installId;
  std::string version;
  std::string os;
  std::vector<metricCounter> counters;
};
base::Json ToJson(const metricsPayload& p);

// The file names of the state folder.
inline constexpr std::string_view kMetricsPendingFile = "metrics-pending.json";
inline constexpr std::string_view kMetricsSendingSuffix = ".sending";
// Beside the pending file: the lock of its read-modify-write cycles across processes, and the
// lock an upload holds for its whole run.
inline constexpr std::string_view kMetricsLockSuffix = ".lock";
inline constexpr std::string_view kMetricsFlushSuffix = ".flush";

// The pending file of the state folder (KESTOVAN_STATE_HOME, else the home folder).
std::string metricsPendingPath();

// The one lock of the process over the pending file's read-modify-write cycles and the rename
// that starts an upload. Separate from every aggregator's own mutex.
std::mutex& metricsFileLock();

// An exclusive flock on the file at path (created 0644 when missing, never through a link),
// released when this ends. wait: block until it is free; else give up at once when another open
// of the file (another process, or another holder here) has it. held() tells whether it was
// taken; a file that cannot be opened is not held.
class metricsFlock {
 public:
  metricsFlock(const std::string& path, bool wait);
  ~metricsFlock();
  metricsFlock(const metricsFlock&) = delete;
  metricsFlock& operator=(const metricsFlock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// One critical section over the pending file at pendingPath: metricsFileLock, then the flock of
// "<pendingPath>.lock". When that file cannot be opened (a folder that is gone or not writable,
// where the pending file cannot be written either) the process lock alone is held.
class metricsFileSection {
 public:
  explicit metricsFileSection(const std::string& pendingPath);

 private:
  std::lock_guard<std::mutex> process_;
  metricsFlock file_;
};

class metricsAggregator {
 public:
  // path: the pending file ("metrics-pending.json" of the state folder); version: the build
  // version the settings snapshot labels ("client_version").
  explicit metricsAggregator(std::string path, std::string version = std::string(kProgramVersion));
  metricsAggregator(const metricsAggregator&) = delete;
  metricsAggregator& operator=(const metricsAggregator&) = delete;

  const std::string& pendingPath() const { return path; }

  // Adds 1 (add: n) to the bucket of the signal; signal and bucket are used unchanged.
  void inc(std::string_view signal, std::string_view bucket);
  void add(std::string_view signal, std::string_view bucket, int64_t n);

  // The signals of one agent event ("tool_error", "finish_reason", "cache_hit", "empty_final",
  // "turns", "provider_error", "compaction"); other kinds count nothing.
  void observe(const event::Event& e);
  // One count per settings signal, then the bot snapshot; nothing for a null configuration.
  void observeSettingsSnapshot(const config::Config* cfg);
  // The "settings_bot_*" signals of the [bot] table; nothing for a null configuration.
  void observeBotSettingsSnapshot(const config::Config* cfg);
  // Eight recovery counters by value, and the average review latency's bucket.
  void observeRecoveryMetrics(const recovery::Metrics& m);

  // Moves the counts gathered so far into the pending file (added to what it holds). The map is
  // swapped out under mu first; the file is read and written in one metricsFileSection. Silent.
  void persist();

  // A copy of the counts not yet persisted (tests, benchmarks).
  counters pendingCounts() const;

 private:
  std::string path;
  std::string version;
  mutable std::mutex mu;
  counters c;  // mu
};

// The pending-file form: a missing, unreadable or undecodable file (or JSON null) reads as empty;
// write is atomic (0644) and its error is the caller's to drop.
counters readCounters(const std::string& path);
base::Error writeCounters(const std::string& path, const counters& cs);
// The compact, key-sorted bytes of cs.
std::string countersBytes(const counters& cs);
// Adds every count of from into into (inner maps made as needed).
void mergeCounters(counters& into, const counters& from);
// Every (signal, bucket) whose count is above 0, in key order.
std::vector<metricCounter> positiveCounters(const counters& cs);

// Takes the controller's recovery counters (which resets them there) into the aggregator; nothing
// when either is absent.
void observeControllerRecoveryMetrics(metricsAggregator* agg, control::SessionAPI* ctrl);

// ---- bucket words (pure) ----

// Trimmed and lower-cased; "" -> "default"; each run of characters other than a-z and 0-9 one
// "_", "_" trimmed from both ends; "" -> "other"; at most 96 bytes. "v1.19.3" -> "v1_19_3".
std::string metricBucket(std::string_view s);
// The trimmed, lower-cased value when it is one of allowed, else "other".
std::string knownBucket(std::string_view value, std::initializer_list<std::string_view> allowed);
// knownBucket with a blank value replaced by def first.
std::string knownBucketDefault(std::string_view value, std::string_view def,
                               std::initializer_list<std::string_view> allowed);
// "n_0", "n_1", "n_2_3", "n_4_5", "n_6_plus".
std::string countBucket(int64_t n);
// The host of a base URL without its port, lower-cased; "" when it does not parse.
std::string metricsOfficialProviderHost(std::string_view baseURL);
// "orcalume", "mimoapi", "mimoplan" for the official providers at their own hosts; else "".
std::string officialProviderBucket(const config::ProviderEntry& p);
// The official bucket, else metricBucket("custom_" + name).
std::string providerMetricsBucket(const config::ProviderEntry& p);
// The resolved provider's bucket and model id (blank: the default model); "unresolved" when the
// reference does not resolve.
std::string safeModelBucket(const config::Config* cfg, std::string_view model);
// "off" without agent.planner_model, else its safeModelBucket.
std::string plannerModelBucket(const config::Config* cfg);
// The bucket of the first provider named exactly name, else metricBucket("custom_" + name).
std::string safeProviderAccessBucket(const config::Config* cfg, std::string_view name);
// The class of an error text: "http_400", "http_401" (401 and 403), "http_429", "http_5xx",
// "authorization_cancelled", "authorization_failed", "package_manager_busy",
// "package_install_failed", "package_verify_failed", "stream_interrupted", "timeout", "other".
std::string errorClass(std::string_view message);
// "permission", "planmode", "recovery", "hook", "timeout", else "exec".
std::string toolErrorClass(std::string_view text);
// "0_50", "50_80", "80_95", "95_99", "99_100" of hit / (hit + miss) in percent.
std::string cacheHitBucket(int64_t hit, int64_t miss);
// "lt_500ms", "lt_2s", "lt_10s", "gte_10s" of an average in milliseconds.
std::string reviewLatencyBucket(int64_t averageMs);

}  // namespace kestovan::desktop
