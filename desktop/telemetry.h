// What a tab knows about its session's cost: token, request and time totals (overall, for the
// last executor request and per usage source), the money they cost in the display currency, and
// the files the agent read. The totals belong to one session and live in the session's side file
// "<transcript>.telemetry.json", rewritten after every recorded event.
//
// The tab keeps the totals under its telemMu (WorkspaceTab::recordUsage and friends, tab.h);
// this header holds the records, the side file's format and the pricing helpers.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::base {
class Clock;
}
namespace kestovan::config {
struct Config;
}

namespace kestovan::desktop {

struct WorkspaceTab;

// The usage sources the pricing map knows.
inline constexpr const char* kUsageSources[] = {"executor",          "planner",          "subagent",
                                                "compaction",        "classifier",       "title",
                                                "capability-router", "recovery-reviewer"};

// One read of a file by the agent.
struct readFileRecord {
  std::string Path;
  int64_t Turn = 0;
  int64_t Time = 0;  // Unix ms
  int64_t Offset = 0;
  int64_t Limit = 0;
  bool Truncated = false;
  bool operator==(const readFileRecord&) const = default;
};

struct usageSourceStats {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t RequestCount = 0;
  double SessionCost = 0;
  std::string SessionCurrency;
  double SessionCostUsd = 0;
  bool operator==(const usageSourceStats&) const = default;
};

struct sourceSessionCacheCounters {
  int64_t Hit = 0;
  int64_t Miss = 0;
  bool operator==(const sourceSessionCacheCounters&) const = default;
};

struct sessionUsageStats {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
  int64_t TotalTokens = 0;
  int64_t ReasoningTokens = 0;
  int64_t CacheHitTokens = 0;
  int64_t CacheMissTokens = 0;
  int64_t LastUsedTokens = 0;
  int64_t LastPromptTokens = 0;
  int64_t LastCompletionTokens = 0;
  int64_t LastReasoningTokens = 0;
  int64_t LastCacheHitTokens = 0;
  int64_t LastCacheMissTokens = 0;
  int64_t RequestCount = 0;
  int64_t ElapsedMs = 0;
  double SessionCost = 0;
  std::string SessionCurrency;
  double SessionCostUsd = 0;
  std::map<std::string, usageSourceStats> Sources;
  // In memory only (never written).
  int64_t activeTurnStartedAt = 0;
  std::map<std::string, sourceSessionCacheCounters> sourceSessionCache;

  // (hit delta, miss delta) of one usage report of the source (see telemetry.cpp).
  std::pair<int64_t, int64_t> cacheTokenDelta(std::string_view source, const provider::Usage* usage,
                                              int64_t sessionHits, int64_t sessionMisses);
  bool operator==(const sessionUsageStats&) const = default;
};

// The content of the side file: version 2 (1: the older bare list of reads).
struct tabTelemetrySnapshot {
  int Version = 2;
  std::vector<readFileRecord> ReadFiles;
  sessionUsageStats Usage;
  bool operator==(const tabTelemetrySnapshot&) const = default;
};

// The side-file writer of one tab. The recorders only queue a write of the file of a session;
// at most one write task runs per tab and takes the latest totals when it writes, so requests
// made while it writes coalesce into one more write. A request whose session the tab no longer
// holds (a new, cleared or other session bound meanwhile) is written with the totals it was
// queued for, frozen when the tab rebinds.
struct telemetryWriteState {
  struct pendingWrite {
    std::string key;                             // session key of the file's transcript
    std::optional<tabTelemetrySnapshot> frozen;  // set when the tab left that session
  };
  std::mutex mu;  // leaf; taken inside the tab's telemMu, never around it
  std::condition_variable idle;
  std::map<std::string, pendingWrite> pending;  // mu: by side-file path
  bool running = false;                         // mu: a write task exists
  base::Clock* clock = nullptr;                 // mu: time of snapshots of a running turn
};

// Unix milliseconds of the clock's now.
int64_t unixMillis(const base::Clock& clock);

base::Json ToJson(const readFileRecord& r);
base::Json ToJson(const usageSourceStats& s);
base::Json ToJson(const sessionUsageStats& s);
base::Json ToJson(const tabTelemetrySnapshot& s);

// The side file of a transcript: path + ".telemetry.json".
std::string telemetryPathFor(std::string_view sessionPath);
// Writes the snapshot (two-space indent, no trailing newline) through a unique temporary file
// replaced onto path (mode 0644).
base::Error saveTelemetry(std::string_view path, const tabTelemetrySnapshot& snapshot);
// Never fails: missing or unreadable gives an empty version-2 snapshot, a damaged one an empty
// version-1 snapshot.
tabTelemetrySnapshot loadTelemetry(std::string_view path);

// Pricing of a model reference when it is the default vendor's official entry at its official
// price; none otherwise (also without a configuration or for a blank reference).
std::optional<provider::Pricing> resolveOfficialOrcaLumePricing(const config::Config* cfg,
                                                                std::string_view modelRef);
// Usage source -> pricing (an entry may be none); empty without a configuration.
std::map<std::string, std::optional<provider::Pricing>> usagePricingBySource(
    const config::Config* cfg, std::string_view tabModel);

// Activity statuses of the project tree: one of "thinking", "streaming", "background_job",
// "waiting_confirmation", "error", "paused", or "".
std::string normalizeTopicStatus(std::string_view status);
// The tab's stored status joined with what its controller reports now; "" for a null tab. The
// caller holds the App's mu at least shared.
std::string activityStatusForTab(const WorkspaceTab* tab);

}  // namespace kestovan::desktop
