/*
 * Collects the reads, token totals, costs and running time of a tab's session and keeps them in a
 * JSON file beside the session file. The event sink first binds the tab to the event's session,
 * then records the event and queues a write; one writer per tab drains the queue. telemMu guards
 * the totals and the session key they belong to, telemWrites.mu guards the queue, and code that
 * needs both takes telemMu first. Before a tab changes sessions, its queued writes get a frozen
 * copy of the old totals, so they cannot pick up those of the next session.
 */
#include "desktop/telemetry.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/log.h"
#include "config/config.h"
#include "config/load/load.h"
#include "config/load/resolve.h"
#include "config/load/upgrades.h"
#include "config/pricing/pricing.h"
#include "control/controller.h"
#include "desktop/app.h"
#include "desktop/tab.h"
#include "desktop/tab_sink.h"
#include "event/event.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "paths/paths.h"

namespace kestovan::desktop {

namespace {

constexpr std::string_view kTelemetrySuffix = ".telemetry.json";

// ---- decoding: a wrong type fails the whole record, null leaves the field as it is ----

// Reads obj[key] into out when present and not null; false when it holds another type.
template <typename T>
bool telemField(const base::Json& obj, const char* key, T& out) {
  // A missing key and a null both count as success and leave out alone, so the caller's default
  // stands.
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  bool fits = false;
  if constexpr (std::is_same_v<T, bool>) {
    fits = it->is_boolean();
  } else if constexpr (std::is_same_v<T, std::string>) {
    fits = it->is_string();
  } else if constexpr (std::is_floating_point_v<T>) {
    fits = it->is_number();
  } else {
    // Integers are strict: 3.0 is stored as a float and fails here, while a floating-point field
    // accepts both 3 and 3.0.
    fits = it->is_number_integer();
  }
  if (!fits) return false;
  out = it->get<T>();
  return true;
}

bool decodeReadRecord(const base::Json& j, readFileRecord& r) {
  // A null item is accepted and becomes a record with default values.
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return telemField(j, "path", r.Path) && telemField(j, "turn", r.Turn) &&
         telemField(j, "time", r.Time) && telemField(j, "offset", r.Offset) &&
         telemField(j, "limit", r.Limit) && telemField(j, "truncated", r.Truncated);
}

bool decodeReadRecords(const base::Json& j, std::vector<readFileRecord>& out) {
  if (!j.is_array()) return false;
  // The records are gathered aside and moved at the end, so one bad item leaves out as it was.
  std::vector<readFileRecord> list;
  list.reserve(j.size());
  for (const auto& item : j) {
    readFileRecord r;
    if (!decodeReadRecord(item, r)) return false;
    list.push_back(std::move(r));
  }
  out = std::move(list);
  return true;
}

// The fields both usage records share: token totals, request count and costs.
template <typename Stats>
bool decodeSharedStats(const base::Json& j, Stats& s) {
  // Stops at the first wrong type with the earlier fields already set; a caller must drop the
  // record when this returns false.
  return telemField(j, "promptTokens", s.PromptTokens) &&
         telemField(j, "completionTokens", s.CompletionTokens) &&
         telemField(j, "totalTokens", s.TotalTokens) &&
         telemField(j, "reasoningTokens", s.ReasoningTokens) &&
         telemField(j, "cacheHitTokens", s.CacheHitTokens) &&
         telemField(j, "cacheMissTokens", s.CacheMissTokens) &&
         telemField(j, "requestCount", s.RequestCount) &&
         telemField(j, "sessionCost", s.SessionCost) &&
         telemField(j, "sessionCurrency", s.SessionCurrency) &&
         telemField(j, "sessionCostUsd", s.SessionCostUsd);
}

bool decodeSourceStats(const base::Json& j, usageSourceStats& s) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  return decodeSharedStats(j, s);
}

// Null leaves the totals at their defaults. One member of the wrong type, even inside a single
// source, rejects the whole record.
bool decodeUsageStats(const base::Json& j, sessionUsageStats& u) {
  if (j.is_null()) return true;
  if (!j.is_object()) return false;
  bool ok = decodeSharedStats(j, u) && telemField(j, "lastUsedTokens", u.LastUsedTokens) &&
            telemField(j, "lastPromptTokens", u.LastPromptTokens) &&
            telemField(j, "lastCompletionTokens", u.LastCompletionTokens) &&
            telemField(j, "lastReasoningTokens", u.LastReasoningTokens) &&
            telemField(j, "lastCacheHitTokens", u.LastCacheHitTokens) &&
            telemField(j, "lastCacheMissTokens", u.LastCacheMissTokens) &&
            telemField(j, "elapsedMs", u.ElapsedMs);
  if (!ok) return false;
  if (auto it = j.find("sources"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return false;
    for (const auto& [name, value] : it->items()) {
      usageSourceStats s;
      if (!decodeSourceStats(value, s)) return false;
      u.Sources[name] = std::move(s);
    }
  }
  return true;
}

// (decoded, readFiles present and not null)
std::pair<bool, bool> decodeTelemetrySnapshot(const base::Json& j, tabTelemetrySnapshot& s) {
  // A bare array fails here, which is how loadTelemetry comes to try the older list form.
  if (!j.is_object()) return {false, false};
  int64_t version = 0;
  if (!telemField(j, "version", version)) return {false, false};
  s.Version = static_cast<int>(version);
  // Tells a missing or null list from an empty one; loadTelemetry needs this to judge an object
  // that has no version.
  bool haveReads = false;
  if (auto it = j.find("readFiles"); it != j.end() && !it->is_null()) {
    if (!decodeReadRecords(*it, s.ReadFiles)) return {false, false};
    haveReads = true;
  }
  if (auto it = j.find("usage"); it != j.end()) {
    if (!decodeUsageStats(*it, s.Usage)) return {false, false};
  }
  return {true, haveReads};
}

// Sets usd to the new total rather than adding to it, so both figures hold the same amount
// whatever the currency. With cost 0.5, usd 0 and add 0.1, both end at 0.6.
void addTelemetryCost(double& cost, double& usd, std::string& currency, double add,
                      const std::string& symbol) {
  cost += add;
  usd = cost;
  currency = symbol;
}

bool isTopicStatus(std::string_view s) {
  for (std::string_view known :
       {"thinking", "streaming", "background_job", "waiting_confirmation", "error", "paused"}) {
    if (s == known) return true;
  }
  return false;
}

}  // namespace

// Counts from the epoch of the given clock; a test clock therefore controls the recorded times.
int64_t unixMillis(const base::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
      .count();
}

// ---- the side file ----

base::Json ToJson(const readFileRecord& r) {
  base::Json j = base::Json::object();
  j["path"] = r.Path;
  j["turn"] = r.Turn;
  j["time"] = r.Time;
  // Zero offsets and limits and a false truncated flag are left out.
  if (r.Offset != 0) j["offset"] = r.Offset;
  if (r.Limit != 0) j["limit"] = r.Limit;
  if (r.Truncated) j["truncated"] = true;
  return j;
}

namespace {

// The token totals both usage records start with, and the cost keys they end with (left out
// when zero or empty).
template <typename Stats>
void putTokenTotals(base::Json& j, const Stats& s) {
  j["promptTokens"] = s.PromptTokens;
  j["completionTokens"] = s.CompletionTokens;
  j["totalTokens"] = s.TotalTokens;
  j["reasoningTokens"] = s.ReasoningTokens;
  j["cacheHitTokens"] = s.CacheHitTokens;
  j["cacheMissTokens"] = s.CacheMissTokens;
}

template <typename Stats>
void putCosts(base::Json& j, const Stats& s) {
  if (s.SessionCost != 0) j["sessionCost"] = s.SessionCost;
  if (!s.SessionCurrency.empty()) j["sessionCurrency"] = s.SessionCurrency;
  if (s.SessionCostUsd != 0) j["sessionCostUsd"] = s.SessionCostUsd;
}

}  // namespace

base::Json ToJson(const usageSourceStats& s) {
  base::Json j = base::Json::object();
  putTokenTotals(j, s);
  j["requestCount"] = s.RequestCount;
  putCosts(j, s);
  return j;
}

// The last-request figures are written when not zero, while the request count and elapsed time are
// written even at zero.
base::Json ToJson(const sessionUsageStats& s) {
  base::Json j = base::Json::object();
  putTokenTotals(j, s);
  auto putNonZero = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  putNonZero("lastUsedTokens", s.LastUsedTokens);
  putNonZero("lastPromptTokens", s.LastPromptTokens);
  putNonZero("lastCompletionTokens", s.LastCompletionTokens);
  putNonZero("lastReasoningTokens", s.LastReasoningTokens);
  putNonZero("lastCacheHitTokens", s.LastCacheHitTokens);
  putNonZero("lastCacheMissTokens", s.LastCacheMissTokens);
  j["requestCount"] = s.RequestCount;
  j["elapsedMs"] = s.ElapsedMs;
  putCosts(j, s);
  // The key is left out when no source has reported, and the decoder then leaves the map as it is.
  if (!s.Sources.empty()) {
    base::Json sources = base::Json::object();
    for (const auto& [name, stats] : s.Sources) sources[name] = ToJson(stats);
    j["sources"] = std::move(sources);
  }
  return j;
}

base::Json ToJson(const tabTelemetrySnapshot& s) {
  base::Json j = base::Json::object();
  j["version"] = s.Version;
  // Starts as an array so that a tab without reads writes [] and not null; the loader counts a
  // null list as absent.
  base::Json reads = base::Json::array();
  for (const auto& r : s.ReadFiles) reads.push_back(ToJson(r));
  j["readFiles"] = std::move(reads);
  j["usage"] = ToJson(s.Usage);
  return j;
}

// Appends to the full name instead of replacing the extension: "s.jsonl" becomes
// "s.jsonl.telemetry.json".
std::string telemetryPathFor(std::string_view sessionPath) {
  return std::string(sessionPath) + std::string(kTelemetrySuffix);
}

// Writes a complete new file and renames it over the old one, so a failed save leaves the earlier
// totals readable.
base::Error saveTelemetry(std::string_view path, const tabTelemetrySnapshot& snapshot) {
  tabTelemetrySnapshot s = snapshot;
  // An unset version becomes the current one; a version below 1 makes the loader depend on the
  // readFiles list being present.
  if (s.Version == 0) s.Version = 2;
  const std::string data = base::IndentJson(ToJson(s));
  // A temporary file of its own in the target's folder: several writers (the tab's writer, a
  // detached runtime's, recovery) may replace the same file at once, the last rename wins. The
  // folder is not created: a session folder that went away stays gone.
  const std::string target(path);
  const std::string dir = paths::Dir(target);
  const std::string base = paths::Base(target);
  auto tmp = fileutil::WriteTempFile(dir, "." + base + ".", ".tmp", data, 0644);
  if (!tmp) {
    return base::Errorf("{} tmp for {}: {}", tmp.error().step, target, tmp.error().cause);
  }
  // The temporary file is removed when the rename fails, since its name is not reused by the next
  // save.
  if (base::Error err = fileutil::ReplaceFile(base::Background(), *tmp, target)) {
    ::unlink(tmp->c_str());
    return err;
  }
  return {};
}

// Does not report errors: an unreadable file gives a default snapshot, and unusable content gives
// an empty one marked version 1.
tabTelemetrySnapshot loadTelemetry(std::string_view path) {
  auto text = fileutil::encoding::ReadFileUTF8(std::string(path));
  if (!text) return tabTelemetrySnapshot{};
  auto parsed = base::ParseJson(*text);
  tabTelemetrySnapshot s;
  s.Version = 0;
  auto [decoded, haveReads] =
      parsed ? decodeTelemetrySnapshot(*parsed, s) : std::pair<bool, bool>{false, false};
  // An object without a version still counts as current when it has a reads list. One with
  // neither, such as {"usage": {}}, goes on to the older form, is not a list there, and ends up
  // empty.
  if (!decoded || (s.Version < 1 && !haveReads)) {
    // The older form: a bare list of reads.
    tabTelemetrySnapshot v1;
    v1.Version = 1;
    if (parsed && !decodeReadRecords(*parsed, v1.ReadFiles)) v1.ReadFiles.clear();
    return v1;
  }
  // A file that kept only the dollar figure: that is the session's cost, in the currency as
  // stored.
  if (s.Usage.SessionCost == 0 && s.Usage.SessionCostUsd > 0) {
    s.Usage.SessionCost = s.Usage.SessionCostUsd;
  }
  return s;
}

// ---- pricing ----

std::optional<provider::Pricing> resolveOfficialOrcaLumePricing(const config::Config* cfg,
                                                                std::string_view modelRef) {
  // Gives a price only when the model resolves, has a price, belongs to the official provider kind
  // and carries a known official price. Each other outcome is nullopt, which repriceUsage treats
  // as a source it cannot price.
  if (cfg == nullptr || base::TrimSpace(modelRef).empty()) return std::nullopt;
  auto entry = config::ResolveModel(cfg, modelRef);
  if (!entry || !entry->price) return std::nullopt;
  if (config::officialProviderKind(&*entry) != "orcalume") return std::nullopt;
  if (!config::isKnownOrcaLumeOfficialPricing(entry->model, &*entry->price)) return std::nullopt;
  return entry->price;
}

// Finds the model each usage source runs on, falling back to the tab's model, and looks up its
// price. A source stays in the map with an empty optional when no official price applies.
std::map<std::string, std::optional<provider::Pricing>> usagePricingBySource(
    const config::Config* cfg, std::string_view tabModel) {
  if (cfg == nullptr) return {};
  // Returns the first candidate that is not blank, trimmed, or an empty string when all are blank.
  auto first = [](std::initializer_list<std::string_view> candidates) {
    for (std::string_view c : candidates) {
      if (std::string_view t = base::TrimSpace(c); !t.empty()) return std::string(t);
    }
    return std::string();
  };
  const config::AgentConfig& agent = cfg->agent;
  const std::string executor = first({tabModel});
  const std::string planner = first({agent.planner_model, tabModel});
  const std::string subagent = first({agent.subagent_model, tabModel});
  std::string routerEntry;
  if (auto it = agent.subagent_models.find("capability-router");
      it != agent.subagent_models.end()) {
    routerEntry = it->second;
  }
  // The router's own entry wins, then the subagent model. With "m2" as subagent model and no
  // router entry, the router is priced as "m2" even if the tab uses "m1".
  const std::string router = first({routerEntry, subagent, tabModel});
  const std::string reviewer = first({agent.recovery_model, agent.guardian_model, tabModel});

  std::map<std::string, std::optional<provider::Pricing>> out;
  // Looked up once, because these four sources all run on the tab's model here.
  const auto executorPrice = resolveOfficialOrcaLumePricing(cfg, executor);
  for (const char* source : {"executor", "compaction", "classifier", "title"}) {
    out[source] = executorPrice;
  }
  out["planner"] = resolveOfficialOrcaLumePricing(cfg, planner);
  out["subagent"] = resolveOfficialOrcaLumePricing(cfg, subagent);
  out["capability-router"] = resolveOfficialOrcaLumePricing(cfg, router);
  out["recovery-reviewer"] = resolveOfficialOrcaLumePricing(cfg, reviewer);
  return out;
}

// ---- activity status ----

std::string normalizeTopicStatus(std::string_view status) {
  return isTopicStatus(status) ? std::string(status) : std::string();
}

// Combines the stored status with the live state of the controller. The live state wins where the
// two disagree, since the stored value may date from an earlier moment.
std::string activityStatusForTab(const WorkspaceTab* tab) {
  if (tab == nullptr) return "";
  const std::string stored = normalizeTopicStatus(tab->ActivityStatus);
  if (!tab->Ctrl) return stored;
  const control::RuntimeStatus rs = tab->Ctrl->RuntimeStatus();
  // Tested before Running, so a waiting prompt shows whether or not a turn is running.
  if (rs.PendingPrompt) return "waiting_confirmation";
  if (!rs.Running) {
    if (rs.BackgroundJobs > 0) return "background_job";
    // Without a running turn or a background job, a stored "streaming" is out of date and is
    // dropped; "error" and "paused" describe a stopped tab and stay.
    return stored == "error" || stored == "paused" ? stored : "";
  }
  if (stored == "thinking" || stored == "streaming" || stored == "background_job" ||
      stored == "waiting_confirmation") {
    return stored;
  }
  // A turn is running, so a stored "error" or "paused" belongs to the past and gives way to
  // "thinking".
  return "thinking";
}

// ---- the totals ----

std::pair<int64_t, int64_t> sessionUsageStats::cacheTokenDelta(std::string_view source,
                                                               const provider::Usage* usage,
                                                               int64_t sessionHits,
                                                               int64_t sessionMisses) {
  // The counts of this single request, used when the session counters cannot give a difference.
  const std::pair<int64_t, int64_t> fallback =
      usage ? std::pair{usage->CacheHitTokens, usage->CacheMissTokens} : std::pair{0L, 0L};
  // Session counters are followed for these two sources alone, and a sum of zero means there are
  // none to follow.
  if ((source != "executor" && source != "planner") || sessionHits + sessionMisses <= 0) {
    return fallback;
  }
  auto [it, inserted] = sourceSessionCache.try_emplace(std::string(source));
  const sourceSessionCacheCounters previous = it->second;
  // The earlier counters were copied before this overwrite; the new ones are stored on each path
  // below, so the next call measures from here.
  it->second = {sessionHits, sessionMisses};
  if (inserted) return {sessionHits, sessionMisses};
  // Turns running counters into an increment. After 100 hits and 20 misses, a report of 150 and 25
  // adds 50 and 5; the first report of a source adds its full counters.
  if (sessionHits >= previous.Hit && sessionMisses >= previous.Miss) {
    return {sessionHits - previous.Hit, sessionMisses - previous.Miss};
  }
  // A counter went down, so it must have started over and a difference would be negative. The
  // request's own counts are used, or the new counters as a whole when the request has none.
  if (fallback.first + fallback.second > 0) return fallback;
  return {sessionHits, sessionMisses};
}

void WorkspaceTab::recordReadFile(std::string_view path, int64_t turn, int64_t timeMs,
                                  int64_t offset, int64_t limit, bool truncated) {
  std::lock_guard lock(telemMu);
  readTelemetry.push_back({std::string(path), turn, timeMs, offset, limit, truncated});
}

void WorkspaceTab::recordTurnStarted(int64_t nowMs) {
  std::lock_guard lock(telemMu);
  // A second start during a running turn keeps the first time, so the whole span is counted once.
  if (usageTelemetry.activeTurnStartedAt == 0) usageTelemetry.activeTurnStartedAt = nowMs;
}

void WorkspaceTab::recordTurnDone(int64_t nowMs) {
  std::lock_guard lock(telemMu);
  sessionUsageStats& u = usageTelemetry;
  // A done event without a start adds nothing. Clearing the start afterwards keeps a repeated done
  // event from counting the same time twice.
  if (u.activeTurnStartedAt > 0 && nowMs >= u.activeTurnStartedAt) {
    u.ElapsedMs += nowMs - u.activeTurnStartedAt;
    u.activeTurnStartedAt = 0;
  }
}

// Adds one request to the session totals and to those of its source. Tokens are counted in any
// case; the cost needs a price on the event.
void WorkspaceTab::recordUsage(const event::Event& e) {
  if (!e.Usage) return;
  const provider::Usage& usage = *e.Usage;
  std::string source(base::TrimSpace(e.UsageSource));
  // An event without a source name is counted as the executor's.
  if (source.empty()) source = "executor";
  std::lock_guard lock(telemMu);
  sessionUsageStats& u = usageTelemetry;
  u.PromptTokens += usage.PromptTokens;
  u.CompletionTokens += usage.CompletionTokens;
  u.TotalTokens += usage.TotalTokens;
  u.ReasoningTokens += usage.ReasoningTokens;
  // Called once and its result used for both totals, because the call moves the stored counters; a
  // second call would return a difference of zero.
  auto [hit, miss] = u.cacheTokenDelta(source, &usage, e.SessionHit, e.SessionMiss);
  u.CacheHitTokens += hit;
  u.CacheMissTokens += miss;
  u.RequestCount++;
  // The last-request figures describe the main conversation, so a planner or subagent request must
  // not replace them.
  if (source == "executor") {
    u.LastUsedTokens = usage.PromptTokens + usage.CompletionTokens;
    u.LastPromptTokens = usage.PromptTokens;
    u.LastCompletionTokens = usage.CompletionTokens;
    u.LastReasoningTokens = usage.ReasoningTokens;
    u.LastCacheHitTokens = hit;
    u.LastCacheMissTokens = miss;
  }
  // Created before the currency check below, so the reset there reaches this source too. The
  // reference stays valid, since adding to a map does not move its entries.
  usageSourceStats& s = u.Sources[source];
  s.PromptTokens += usage.PromptTokens;
  s.CompletionTokens += usage.CompletionTokens;
  s.TotalTokens += usage.TotalTokens;
  s.ReasoningTokens += usage.ReasoningTokens;
  s.CacheHitTokens += hit;
  s.CacheMissTokens += miss;
  s.RequestCount++;
  if (!e.Pricing) return;
  const std::string symbol = provider::Symbol(e.Pricing.get());
  // A blank stored currency does not count as a change, so a cost saved without one is kept and
  // takes the new symbol.
  if (std::string_view stored = base::TrimSpace(u.SessionCurrency);
      !stored.empty() && stored != symbol) {
    // Costs in two currencies do not add up: the new currency starts from zero.
    u.SessionCost = 0;
    u.SessionCostUsd = 0;
    // The sources are cleared along with the total so that their costs still share its currency.
    // If 2.0 was stored under one symbol and 0.3 arrives under another, both the total and this
    // source end at 0.3.
    for (auto& [name, other] : u.Sources) {
      other.SessionCost = 0;
      other.SessionCostUsd = 0;
      other.SessionCurrency = symbol;
    }
  }
  const double cost = e.Pricing->Cost(usage);
  addTelemetryCost(u.SessionCost, u.SessionCostUsd, u.SessionCurrency, cost, symbol);
  addTelemetryCost(s.SessionCost, s.SessionCostUsd, s.SessionCurrency, cost, symbol);
}

// Recomputes stored costs from the token totals with the given prices. False means that some cost
// could not be converted, and nothing has been changed then; true also covers the case with no
// cost to convert.
bool WorkspaceTab::repriceUsage(
    const std::map<std::string, std::optional<provider::Pricing>>& pricing) {
  auto priceOf = [&pricing](const std::string& source) -> const provider::Pricing* {
    auto it = pricing.find(source);
    return it == pricing.end() || !it->second ? nullptr : &*it->second;
  };
  std::lock_guard lock(telemMu);
  sessionUsageStats& u = usageTelemetry;
  if (u.SessionCost <= 0) return true;
  if (!u.Sources.empty()) {
    // Built beside the live map, because a later source may still have no price and the totals
    // must then stay as they were.
    std::map<std::string, usageSourceStats> repriced;
    std::string symbol;
    bool priced = false;
    double sum = 0;
    for (const auto& [name, stats] : u.Sources) {
      usageSourceStats s = stats;
      // A source without a cost is copied as it is and needs no price, so an unpriced source does
      // not block the others.
      if (s.SessionCost > 0) {
        const provider::Pricing* p = priceOf(name);
        if (p == nullptr) return false;
        const std::string sym = provider::Symbol(p);
        // Prices in two currencies cannot be added into one session cost, so the whole repricing
        // is refused.
        if (priced && sym != symbol) return false;
        symbol = sym;
        priced = true;
        const provider::Usage totals{.PromptTokens = s.PromptTokens,
                                     .CompletionTokens = s.CompletionTokens,
                                     .CacheHitTokens = s.CacheHitTokens,
                                     .CacheMissTokens = s.CacheMissTokens};
        s.SessionCost = p->Cost(totals);
        s.SessionCostUsd = s.SessionCost;
        s.SessionCurrency = sym;
        sum += s.SessionCost;
      }
      repriced[name] = std::move(s);
    }
    // Without a priced source there is nothing to derive a new sum from, and the stored session
    // cost is left alone.
    if (priced) {
      u.Sources = std::move(repriced);
      u.SessionCost = sum;
      u.SessionCostUsd = sum;
      u.SessionCurrency = symbol;
    }
    return true;
  }
  // Totals without a breakdown by source are priced as if the executor had used them all.
  const provider::Pricing* p = priceOf("executor");
  if (p == nullptr) return false;
  const provider::Usage totals{.PromptTokens = u.PromptTokens,
                               .CompletionTokens = u.CompletionTokens,
                               .CacheHitTokens = u.CacheHitTokens,
                               .CacheMissTokens = u.CacheMissTokens};
  u.SessionCost = p->Cost(totals);
  u.SessionCostUsd = u.SessionCost;
  u.SessionCurrency = provider::Symbol(p);
  return true;
}

namespace {

// The copy the file gets: the running turn counted up to now, no in-memory-only fields.
tabTelemetrySnapshot telemetrySnapshotOf(const std::vector<readFileRecord>& reads,
                                         const sessionUsageStats& usage, int64_t nowMs) {
  // Works on a copy, so saving during a turn does not disturb the live clock. With 5000 ms stored,
  // a start at 1000 and now at 4000, the copy says 8000 while the live total stays at 5000 until
  // the turn ends.
  tabTelemetrySnapshot s;
  s.Version = 2;
  s.ReadFiles = reads;
  s.Usage = usage;
  if (usage.activeTurnStartedAt > 0 && nowMs >= usage.activeTurnStartedAt) {
    s.Usage.ElapsedMs += nowMs - usage.activeTurnStartedAt;
  }
  // The time up to now is already in ElapsedMs; keeping the start as well would let it be counted
  // again.
  s.Usage.activeTurnStartedAt = 0;
  s.Usage.sourceSessionCache.clear();
  return s;
}

// Freezes the queued writes of the session the tab is leaving with its totals as they are now.
// telemMu is held by the caller.
void freezeQueuedWritesLocked(WorkspaceTab& tab) {
  // Taken while telemMu is held, the same order as in runTelemetryWrites. The reverse order in one
  // place could make the two wait for each other.
  std::lock_guard lock(tab.telemWrites.mu);
  if (tab.telemWrites.pending.empty()) return;
  const int64_t now =
      unixMillis(tab.telemWrites.clock ? *tab.telemWrites.clock : base::RealClock());
  for (auto& [path, w] : tab.telemWrites.pending) {
    // A write that is already frozen, or that belongs to another session, must not take the totals
    // held now.
    if (!w.frozen && w.key == tab.telemetrySessionKey) {
      w.frozen = telemetrySnapshotOf(tab.readTelemetry, tab.usageTelemetry, now);
    }
  }
}

}  // namespace

tabTelemetrySnapshot WorkspaceTab::telemetrySnapshotAt(int64_t nowMs) const {
  // One lock covers both copies, so the reads and the usage come from the same moment.
  std::lock_guard lock(telemMu);
  return telemetrySnapshotOf(readTelemetry, usageTelemetry, nowMs);
}

tabTelemetrySnapshot WorkspaceTab::telemetrySnapshot() const {
  return telemetrySnapshotAt(unixMillis(base::RealClock()));
}

void WorkspaceTab::resetTelemetry(std::string_view sessionPath) {
  const std::string key = sessionRuntimeKey(sessionPath);
  std::lock_guard lock(telemMu);
  // Has to come before the clearing: queued writes of the old session would otherwise lose its
  // final totals.
  freezeQueuedWritesLocked(*this);
  readTelemetry.clear();
  usageTelemetry = {};
  telemetrySessionKey = key;
}

// Binds the tab to a session and loads its saved totals, unless it is bound to that session
// already. This makes it cheap enough to call for each recorded event.
void WorkspaceTab::syncTelemetryToSession(std::string_view sessionPath) {
  const std::string key = sessionRuntimeKey(sessionPath);
  // Without a key there is no session to bind to, and the current totals stay.
  if (key.empty()) return;
  {
    std::lock_guard lock(telemMu);
    if (telemetrySessionKey == key) return;
  }
  // The file is read without telemMu, so recording and snapshots do not wait for the disk.
  tabTelemetrySnapshot loaded = loadTelemetry(telemetryPathFor(sessionPath));
  std::lock_guard lock(telemMu);
  // Loading again over the same session would throw away what was recorded since the other task
  // bound it.
  if (telemetrySessionKey == key) return;  // another task bound it meanwhile
  freezeQueuedWritesLocked(*this);
  readTelemetry = std::move(loaded.ReadFiles);
  usageTelemetry = std::move(loaded.Usage);
  telemetrySessionKey = key;
}

// Unlike syncTelemetryToSession, reads the file even when the key is unchanged, so totals in
// memory are replaced by the saved ones.
void WorkspaceTab::loadTelemetryForSession(std::string_view sessionPath) {
  const std::string key = sessionRuntimeKey(sessionPath);
  tabTelemetrySnapshot loaded = loadTelemetry(telemetryPathFor(sessionPath));
  std::lock_guard lock(telemMu);
  freezeQueuedWritesLocked(*this);
  readTelemetry = std::move(loaded.ReadFiles);
  usageTelemetry = std::move(loaded.Usage);
  telemetrySessionKey = key;
}

// Moves the current totals to another session key without loading or clearing them. A tab bound to
// some third session is refused; one not bound yet is accepted.
bool WorkspaceTab::rebindTelemetrySession(std::string_view staleKey, std::string_view recoveryKey) {
  std::lock_guard lock(telemMu);
  if (!telemetrySessionKey.empty() && telemetrySessionKey != staleKey) return false;
  // Queued writes still carry the old key and would no longer match once the key below changes, so
  // they get their copy now.
  freezeQueuedWritesLocked(*this);
  telemetrySessionKey = std::string(recoveryKey);
  return true;
}

// ---- the side-file writer ----

bool WorkspaceTab::queueTelemetryWrite(std::string_view sessionPath, base::Clock* clock) {
  const std::string key = sessionRuntimeKey(sessionPath);
  std::lock_guard lock(telemWrites.mu);
  if (clock != nullptr) telemWrites.clock = clock;
  // Requests are keyed by file, so several events during one slow write collapse into a single
  // later write.
  auto& w = telemWrites.pending[telemetryPathFor(sessionPath)];
  // A newer request of a file reflects the latest totals: it replaces a frozen copy.
  w.key = key;
  w.frozen.reset();
  if (telemWrites.running) return false;
  telemWrites.running = true;
  return true;
}

// Takes the queue in batches until it is empty. The totals are copied under the locks when a batch
// is taken, not when the write was requested, so the file gets the newest state.
void WorkspaceTab::runTelemetryWrites() {
  for (;;) {
    std::map<std::string, telemetryWriteState::pendingWrite> batch;
    {
      // Both locks are needed together: the session key must not change between matching a write
      // and copying the totals for it.
      std::lock_guard telem(telemMu);
      std::lock_guard lock(telemWrites.mu);
      if (telemWrites.pending.empty()) {
        // Cleared under the same lock that found the queue empty. A request arriving later sees no
        // running writer and starts one, so none is left behind.
        telemWrites.running = false;
        telemWrites.idle.notify_all();
        return;
      }
      batch.swap(telemWrites.pending);
      const int64_t now = unixMillis(telemWrites.clock ? *telemWrites.clock : base::RealClock());
      for (auto& [path, w] : batch) {
        if (!w.frozen && w.key == telemetrySessionKey) {
          w.frozen = telemetrySnapshotOf(readTelemetry, usageTelemetry, now);
        }
      }
    }
    // The disk work runs without either lock, so events can be recorded and queued meanwhile.
    for (const auto& [path, w] : batch) {
      // A file of a session the tab left without freezing its totals has nothing to write.
      if (!w.frozen) continue;
      if (base::Error err = saveTelemetry(path, *w.frozen)) {
        // A failed write is logged and not queued again; the next request for that file writes the
        // full totals anyway.
        base::log::Debug("desktop: write session telemetry", {{"path", path}, {"err", err}});
      }
    }
  }
}

// Must not be called with telemMu held, since the writer needs that lock to finish.
void WorkspaceTab::waitTelemetryWrites() {
  std::unique_lock lock(telemWrites.mu);
  telemWrites.idle.wait(lock, [this] { return !telemWrites.running; });
}

void App::writeTabTelemetry(const std::shared_ptr<WorkspaceTab>& tab,
                            std::string_view sessionPath) {
  if (!tab || base::TrimSpace(sessionPath).empty()) return;
  // False means that a writer is active and will take this request with its next batch.
  if (!tab->queueTelemetryWrite(sessionPath, clock)) return;
  // If no task can be started, the writes run on the calling thread, because the queue already
  // counts a writer as running. The captured pointer keeps the tab alive until the task ends.
  if (!goSafe("telemetryWrite", [tab] { tab->runTelemetryWrites(); })) tab->runTelemetryWrites();
}

// ---- the sink's recorders ----

void tabEventSink::recordTelemetry(App* app, const event::Event& e) {
  using K = event::Kind;
  if (e.Kind != K::TurnStarted && e.Kind != K::TurnDone && e.Kind != K::Usage) return;
  auto [tab, sessionPath] = telemetryTab();
  if (!tab) return;
  // Comes before the recording: binding afterwards would load the saved totals over the event just
  // counted.
  if (!sessionPath.empty()) tab->syncTelemetryToSession(sessionPath);
  switch (e.Kind) {
    case K::TurnStarted:
      tab->recordTurnStarted(unixMillis(*app->clock));
      break;
    case K::TurnDone:
      tab->recordTurnDone(unixMillis(*app->clock));
      break;
    // Usage is the one kind left here, since the check at the top lets three kinds through.
    default:
      tab->recordUsage(e);
      break;
  }
  // Without a session path the figures stay in memory, as there is no file to put them in.
  if (!sessionPath.empty()) app->writeTabTelemetry(tab, sessionPath);
}

namespace {

struct readToolArgs {
  std::string path;
  int64_t offset = 0;
  int64_t limit = 0;
};

// The path and range of a read_file call; the whole argument text as the path when it is not
// such an object or names no path.
readToolArgs parseReadArgs(std::string_view args) {
  readToolArgs out;
  if (auto parsed = base::ParseJson(args); parsed && parsed->is_object()) {
    // Decoded aside so that a partly read object does not leak into the fallback. For {"path":
    // "a.txt", "limit": "x"} the limit has the wrong type, so the whole text becomes the path,
    // with offset and limit 0.
    readToolArgs a;
    if (telemField(*parsed, "path", a.path) && telemField(*parsed, "offset", a.offset) &&
        telemField(*parsed, "limit", a.limit) && !a.path.empty()) {
      return a;
    }
  }
  out.path = std::string(args);
  return out;
}

}  // namespace

void tabEventSink::recordReadTelemetry(App* app, const event::Event& e) {
  if (app == nullptr) return;
  auto [tab, ctrl] = eventTabAndController();
  if (!tab) return;
  // Without a controller the read is recorded under turn 0.
  const int64_t turn = ctrl ? ctrl->Turn() : 0;
  const readToolArgs args = parseReadArgs(e.Tool.Args);
  // The flag is also set when the output merely contains the word "truncated", which includes a
  // file whose own text has it.
  const bool truncated = e.Tool.Truncated || e.Tool.Output.find("truncated") != std::string::npos;
  const std::string sessionPath = ctrl ? ctrl->SessionPath() : std::string();
  // As with the other events, the session is bound first so that the read joins the right list.
  if (!sessionPath.empty()) tab->syncTelemetryToSession(sessionPath);
  tab->recordReadFile(args.path, turn, unixMillis(*app->clock), args.offset, args.limit, truncated);
  if (!sessionPath.empty()) app->writeTabTelemetry(tab, sessionPath);
}

// ---- repricing ----

void App::repriceTabUsageForCurrentCurrency(const std::shared_ptr<WorkspaceTab>& tab) {
  // Converts the tab's stored costs to the currency now in force and saves them. A configuration
  // that does not load or a cost that cannot be priced leaves both the totals and the file alone.
  if (!tab) return;
  std::string root;
  std::string model;
  std::string storedPath;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    // The root and model are copied out so that the configuration can be loaded without holding
    // mu.
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
    model = tab->model;
  }
  auto cfg = config::LoadForRoot(root);
  if (!cfg) return;
  // Has to run before the prices are looked up, because the lookup reads them from this
  // configuration.
  config::ApplyRuntimeAutoPricingCurrency(&*cfg, desktopAutoPricingCurrency());
  if (!tab->repriceUsage(usagePricingBySource(&*cfg, model))) return;
  {
    // The session is read after the slow part, as the tab may have changed to another one since
    // the first lock.
    std::shared_lock lock(mu);
    storedPath = tab->SessionPath;
    ctrl = tab->Ctrl;
  }
  const std::string path =
      WorkspaceTab::currentSessionPathOf(storedPath, tab->sessionLeaseRuntimeKey(), ctrl.get());
  if (!path.empty()) writeTabTelemetry(tab, path);
}

}  // namespace kestovan::desktop
