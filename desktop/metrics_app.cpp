// The usage counters: the bucket words, the aggregator, the pending file and its upload.
//
// Everything here is silent: a count that cannot be stored or sent is dropped or kept for the
// next start, never shown or logged, because the counters are worth less than any noise they
// would make.
#include "desktop/metrics_app.h"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/endpoints.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "config/accessors.h"
#include "config/config.h"
#include "config/hosts.h"
#include "config/load/backfill.h"
#include "config/load/resolve.h"
#include "control/session_api.h"
#include "desktop/app.h"
#include "desktop/telemetry_app.h"
#include "event/event.h"
#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "netclient/http.h"
#include "paths/locations.h"
#include "provider/types.h"
#include "recovery/gate.h"

namespace kestovan::desktop {

namespace {

constexpr size_t kMaxMetricBucketBytes = 96;
constexpr std::string_view kEmptyFinalNotice =
    "No visible answer was produced; asking the assistant to respond again.";
constexpr auto kMetricsUploadTimeout = std::chrono::seconds(8);

// Trimmed of Unicode white space and lower-cased (every script), as the bucket rules read a value.
std::string lowerTrimmedUnicode(std::string_view s) {
  return base::ToLowerUnicode(base::TrimUnicodeSpace(s));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

std::string onOff(bool on) { return on ? "on" : "off"; }

}  // namespace

// ---- bucket words ----

std::string metricBucket(std::string_view s) {
  const std::string v = lowerTrimmedUnicode(s);
  if (v.empty()) return "default";
  // A character other than a-z and 0-9 is one byte or several, all of them outside that range,
  // so runs of such bytes are runs of such characters.
  std::string out;
  out.reserve(v.size());
  bool inRun = false;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || isASCIIDigit(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  const size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return "other";
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.size() > kMaxMetricBucketBytes) out.resize(kMaxMetricBucketBytes);
  return out;
}

std::string knownBucket(std::string_view value, std::initializer_list<std::string_view> allowed) {
  const std::string v = lowerTrimmedUnicode(value);
  if (!v.empty() && std::ranges::find(allowed, v) != allowed.end()) return v;
  return "other";
}

std::string knownBucketDefault(std::string_view value, std::string_view def,
                               std::initializer_list<std::string_view> allowed) {
  if (base::TrimUnicodeSpace(value).empty()) value = def;
  return knownBucket(value, allowed);
}

std::string countBucket(int64_t n) {
  if (n <= 0) return "n_0";
  if (n == 1) return "n_1";
  if (n <= 3) return "n_2_3";
  if (n <= 5) return "n_4_5";
  return "n_6_plus";
}

std::string metricsOfficialProviderHost(std::string_view baseURL) {
  return config::urlHostname(base::TrimUnicodeSpace(baseURL)).value_or("");
}

std::string officialProviderBucket(const config::ProviderEntry& p) {
  const std::string name = config::canonicalDesktopOfficialProviderName(p.name);
  const std::string host = metricsOfficialProviderHost(p.base_url);
  if (host.empty()) return "";
  if (name == "orcalume" && host == config::vendorhost::OfficialAPIHost()) return "orcalume";
  if (name == "mimo-api" && host == config::vendorhost::MimoDirect) return "mimoapi";
  if (name == "mimo-token-plan" && host == config::vendorhost::MimoTokenPlanCN) return "mimoplan";
  return "";
}

std::string providerMetricsBucket(const config::ProviderEntry& p) {
  std::string official = officialProviderBucket(p);
  if (!official.empty()) return official;
  return metricBucket("custom_" + p.name);
}

std::string safeModelBucket(const config::Config* cfg, std::string_view model) {
  if (cfg == nullptr) return "unresolved";
  std::string_view ref = base::TrimUnicodeSpace(model);
  if (ref.empty()) ref = cfg->default_model;
  auto entry = config::ResolveModel(cfg, ref);
  if (!entry) return "unresolved";
  return metricBucket(providerMetricsBucket(*entry) + "_" + entry->model);
}

std::string plannerModelBucket(const config::Config* cfg) {
  if (cfg == nullptr || base::TrimUnicodeSpace(cfg->agent.planner_model).empty()) return "off";
  return safeModelBucket(cfg, cfg->agent.planner_model);
}

std::string safeProviderAccessBucket(const config::Config* cfg, std::string_view name) {
  if (cfg != nullptr) {
    for (const auto& p : cfg->providers) {
      if (p.name == name) return providerMetricsBucket(p);
    }
  }
  return metricBucket("custom_" + std::string(name));
}

std::string errorClass(std::string_view message) {
  // The first "status " followed by three digits, as `status (\d{3})` finds it.
  for (size_t at = message.find("status "); at != std::string_view::npos;
       at = message.find("status ", at + 1)) {
    const size_t d = at + 7;
    if (d + 3 > message.size() || !isASCIIDigit(message[d]) || !isASCIIDigit(message[d + 1]) ||
        !isASCIIDigit(message[d + 2])) {
      continue;
    }
    const std::string_view code = message.substr(d, 3);
    if (code == "400") return "http_400";
    // Refusals of a key (403) are counted with the missing ones.
    if (code == "401" || code == "403") return "http_401";
    if (code == "429") return "http_429";
    if (code[0] == '5') return "http_5xx";
    break;
  }
  const std::string m = base::ToLowerUnicode(message);
  if (contains(m, "authorization cancelled")) return "authorization_cancelled";
  if (contains(m, "authorization failed")) return "authorization_failed";
  if (contains(m, "package manager busy")) return "package_manager_busy";
  if (contains(m, "package install failed")) return "package_install_failed";
  if (contains(m, "package verify failed") || contains(m, "signature verification failed")) {
    return "package_verify_failed";
  }
  if (contains(m, "reset") || contains(m, "interrupt") || contains(m, "eof")) {
    return "stream_interrupted";
  }
  if (contains(m, "timeout") || contains(m, "deadline")) return "timeout";
  return "other";
}

std::string toolErrorClass(std::string_view text) {
  const std::string t = base::ToLowerUnicode(text);
  if (contains(t, "permission")) return "permission";
  if (contains(t, "plan mode")) return "planmode";
  if (contains(t, "recovery")) return "recovery";
  if (contains(t, "hook")) return "hook";
  if (contains(t, "timeout") || contains(t, "deadline")) return "timeout";
  return "exec";
}

std::string cacheHitBucket(int64_t hit, int64_t miss) {
  const double p = static_cast<double>(hit) / static_cast<double>(hit + miss) * 100.0;
  if (p < 50) return "0_50";
  if (p < 80) return "50_80";
  if (p < 95) return "80_95";
  if (p < 99) return "95_99";
  return "99_100";
}

std::string reviewLatencyBucket(int64_t averageMs) {
  if (averageMs < 500) return "lt_500ms";
  if (averageMs < 2000) return "lt_2s";
  if (averageMs >= 10000) return "gte_10s";
  return "lt_10s";
}

// ---- JSON forms and the pending file ----

base::Json ToJson(const metricCounter& c) {
  return base::Json{{"signal", c.signal}, {"bucket", c.bucket}, {"count", c.count}};
}

base::Json ToJson(const metricsPayload& p) {
  base::Json out = base::Json::object();
  if (!p.installId.empty()) out["installId"] = p.installId;
  out["version"] = p.version;
  out["os"] = p.os;
  base::Json list = base::Json::array();
  for (const auto& c : p.counters) list.push_back(ToJson(c));
  out["counters"] = std::move(list);
  return out;
}

std::string metricsPendingPath() {
  return paths::userSupportDir() + "/" + std::string(kMetricsPendingFile);
}

std::mutex& metricsFileLock() {
  static std::mutex mu;
  return mu;
}

metricsFlock::metricsFlock(const std::string& path, bool wait) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd_ < 0) return;
  const int op = LOCK_EX | (wait ? 0 : LOCK_NB);
  int rc = 0;
  while ((rc = ::flock(fd_, op)) != 0 && errno == EINTR) {
  }
  held_ = rc == 0;
}

metricsFlock::~metricsFlock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

metricsFileSection::metricsFileSection(const std::string& pendingPath)
    : process_(metricsFileLock()), file_(pendingPath + std::string(kMetricsLockSuffix), true) {}

std::string countersBytes(const counters& cs) {
  // std::map orders std::string keys bytewise, which is the sorted order of the file.
  std::string out;
  out.reserve(cs.size() * 48);
  out.push_back('{');
  bool firstSignal = true;
  for (const auto& [signal, buckets] : cs) {
    if (!firstSignal) out.push_back(',');
    firstSignal = false;
    base::AppendJsonString(out, signal);
    out += ":{";
    bool firstBucket = true;
    for (const auto& [bucket, n] : buckets) {
      if (!firstBucket) out.push_back(',');
      firstBucket = false;
      base::AppendJsonString(out, bucket);
      out.push_back(':');
      out += std::to_string(n);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

counters readCounters(const std::string& path) {
  auto bytes = fileutil::ReadFile(path);
  if (!bytes) return {};
  // The file as written here is ASCII but for exotic buckets, and ASCII without zero bytes is
  // UTF-8 in every reading: only other files pay for the encoding detection.
  const bool plain = std::ranges::all_of(
      *bytes, [](char c) { return c != 0 && static_cast<unsigned char>(c) < 0x80; });
  const std::string text = plain ? std::move(*bytes) : fileutil::encoding::DecodeToUTF8(*bytes);
  // simdjson's DOM: a value tree of the whole file would cost more than the rest of a persist.
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(text).get(root) != simdjson::SUCCESS) return {};
  if (root.is_null()) return {};
  simdjson::dom::object signals;
  if (root.get_object().get(signals) != simdjson::SUCCESS) return {};
  // Anything but {signal: {bucket: integer}} is no file of ours: it reads as empty, and the
  // next write replaces it.
  // The keys come sorted, so each goes in at the end without a search.
  counters out;
  for (auto [signal, value] : signals) {
    simdjson::dom::object buckets;
    if (value.get_object().get(buckets) != simdjson::SUCCESS) return {};
    auto& inner = out.try_emplace(out.end(), std::string(signal))->second;
    for (auto [bucket, count] : buckets) {
      int64_t n = 0;
      if (count.get_int64().get(n) != simdjson::SUCCESS) return {};
      inner.try_emplace(inner.end(), std::string(bucket), 0)->second += n;
    }
  }
  return out;
}

base::Error writeCounters(const std::string& path, const counters& cs) {
  return fileutil::AtomicWriteFile(base::Background(), path, countersBytes(cs), 0644);
}

void mergeCounters(counters& into, const counters& from) {
  for (const auto& [signal, buckets] : from) {
    auto& inner = into[signal];
    for (const auto& [bucket, n] : buckets) inner[bucket] += n;
  }
}

std::vector<metricCounter> positiveCounters(const counters& cs) {
  std::vector<metricCounter> out;
  for (const auto& [signal, buckets] : cs) {
    for (const auto& [bucket, n] : buckets) {
      if (n > 0) out.push_back({signal, bucket, n});
    }
  }
  return out;
}

// ---- the aggregator ----

metricsAggregator::metricsAggregator(std::string path, std::string version)
    : path(std::move(path)), version(std::move(version)) {}

void metricsAggregator::inc(std::string_view signal, std::string_view bucket) {
  add(signal, bucket, 1);
}

void metricsAggregator::add(std::string_view signal, std::string_view bucket, int64_t n) {
  std::lock_guard lock(mu);
  auto outer = c.find(signal);
  if (outer == c.end()) outer = c.emplace(std::string(signal), metricBuckets{}).first;
  auto inner = outer->second.find(bucket);
  if (inner == outer->second.end()) {
    outer->second.emplace(std::string(bucket), n);
  } else {
    inner->second += n;
  }
}

void metricsAggregator::observe(const event::Event& e) {
  using K = event::Kind;
  switch (e.Kind) {
    case K::ToolResult:
      if (!e.Tool.Err.empty()) inc("tool_error", toolErrorClass(e.Tool.Err));
      return;
    case K::Usage:
      if (!e.Usage) return;
      if (!e.Usage->FinishReason.empty()) inc("finish_reason", e.Usage->FinishReason);
      if (e.Usage->CacheHitTokens + e.Usage->CacheMissTokens > 0) {
        inc("cache_hit", cacheHitBucket(e.Usage->CacheHitTokens, e.Usage->CacheMissTokens));
      }
      return;
    case K::Notice:
      if (e.Text == kEmptyFinalNotice || e.Detail.starts_with("empty final answer blocked")) {
        inc("empty_final", "total");
      }
      return;
    case K::TurnDone:
      inc("turns", "total");
      if (e.Err && e.Outcome != "recovery_paused")
        inc("provider_error", errorClass(e.Err.Message()));
      return;
    case K::CompactionDone:
      inc("compaction", "total");
      return;
    default:
      return;
  }
}

void metricsAggregator::observeSettingsSnapshot(const config::Config* cfg) {
  if (cfg == nullptr) return;
  const std::string language = config::DesktopLanguage(cfg);
  inc("settings_language", language == "en" || language == "zh" ? language : "auto");
  inc("client_surface", "desktop");
  inc("client_version", metricBucket(version));
  inc("settings_desktop_layout", config::DesktopLayoutStyle(cfg));
  inc("settings_theme", config::DesktopTheme(cfg));
  const std::string style = config::DesktopThemeStyle(cfg);
  inc("settings_theme_style", style.empty() ? "default" : style);
  inc("settings_close_behavior", config::DesktopCloseBehavior(cfg));
  inc("settings_display_mode", config::DesktopDisplayMode(cfg));
  inc("settings_status_bar_style", config::DesktopStatusBarStyle(cfg));
  inc("settings_status_bar_items_count",
      "n_" + std::to_string(config::DesktopStatusBarItems(cfg).size()));
  inc("settings_check_updates", onOff(cfg->desktop.check_updates.value_or(true)));
  inc("settings_default_model", safeModelBucket(cfg, cfg->default_model));
  inc("settings_planner_model", plannerModelBucket(cfg));
  inc("settings_subagent_model", safeModelBucket(cfg, cfg->agent.subagent_model));
  inc("settings_subagent_effort",
      knownBucketDefault(cfg->agent.subagent_effort, "auto",
                         {"auto", "low", "medium", "high", "xhigh", "max", "off"}));
  inc("settings_reasoning_language", config::ReasoningLanguage(cfg));
  inc("settings_provider_count", countBucket(static_cast<int64_t>(cfg->providers.size())));
  const config::StringList access = cfg->desktop.provider_access.value_or(config::StringList{});
  inc("settings_provider_access_count", countBucket(static_cast<int64_t>(access.size())));
  for (const auto& name : access) {
    inc("settings_provider_access", safeProviderAccessBucket(cfg, name));
  }
  observeBotSettingsSnapshot(cfg);
}

void metricsAggregator::observeBotSettingsSnapshot(const config::Config* cfg) {
  if (cfg == nullptr) return;
  const config::BotConfig& bot = cfg->bot;
  inc("settings_bot_enabled", onOff(bot.enabled));
  inc("settings_bot_model", safeModelBucket(cfg, bot.model));
  inc("settings_bot_tool_approval",
      knownBucketDefault(bot.tool_approval_mode, "ask", {"ask", "auto", "yolo"}));
  inc("settings_bot_allowlist", onOff(bot.allowlist.enabled));
  inc("settings_bot_allow_all", onOff(bot.allowlist.allow_all));
  inc("settings_bot_qq_enabled", onOff(bot.qq.enabled));
  inc("settings_bot_feishu_enabled", onOff(bot.feishu.enabled));
  inc("settings_bot_weixin_enabled", onOff(bot.weixin.enabled));
  inc("settings_bot_connection_count", countBucket(static_cast<int64_t>(bot.connections.size())));
  for (const auto& conn : bot.connections) {
    inc("settings_bot_connection_provider", knownBucket(conn.provider, {"qq", "feishu", "weixin"}));
    inc("settings_bot_connection_enabled", onOff(conn.enabled));
    inc("settings_bot_connection_status",
        knownBucket(conn.status, {"disconnected", "pending", "connected", "error"}));
    inc("settings_bot_connection_model", safeModelBucket(cfg, conn.model));
    inc("settings_bot_connection_approval",
        knownBucketDefault(conn.tool_approval_mode, "default", {"default", "ask", "auto", "yolo"}));
  }
}

void metricsAggregator::observeRecoveryMetrics(const recovery::Metrics& m) {
  const std::pair<std::string_view, int64_t> counts[] = {
      {"recovery_failure", m.FailureEvents},           {"recovery_rule_continue", m.RuleContinues},
      {"recovery_review_continue", m.ReviewContinues}, {"recovery_human_prompt", m.HumanPrompts},
      {"recovery_human_continue", m.HumanContinues},   {"recovery_human_revise", m.HumanRevises},
      {"recovery_review_error", m.ReviewErrors},       {"recovery_repeat_prompt", m.RepeatPrompts},
  };
  for (const auto& [signal, n] : counts) {
    // Zero adds nothing worth a map entry; the pending file would only carry it to be dropped.
    if (n != 0) add(signal, "total", n);
  }
  if (m.ReviewLatencyCount > 0) {
    inc("recovery_review_latency",
        reviewLatencyBucket(m.ReviewLatencyMsSum / m.ReviewLatencyCount));
  }
}

void metricsAggregator::persist() {
  counters taken;
  {
    std::lock_guard lock(mu);
    if (c.empty()) return;
    taken.swap(c);
  }
  metricsFileSection section(path);
  counters pending = readCounters(path);
  mergeCounters(pending, taken);
  (void)writeCounters(path, pending);
}

counters metricsAggregator::pendingCounts() const {
  std::lock_guard lock(mu);
  return c;
}

void observeControllerRecoveryMetrics(metricsAggregator* agg, control::SessionAPI* ctrl) {
  if (agg == nullptr || ctrl == nullptr) return;
  agg->observeRecoveryMetrics(ctrl->DrainRecoveryMetrics());
}

// ---- the App's side ----

std::shared_ptr<metricsAggregator> App::liveMetrics() const { return metrics.load(); }

void App::recordSettingsMetricsSnapshot(const config::Config* cfg) {
  if (telemetryVersion == "dev" || cfg == nullptr) return;
  auto agg = liveMetrics();
  if (!agg) return;
  agg->observeSettingsSnapshot(cfg);
  agg->persist();
}

void App::metricsSwitchedOn() {
  if (telemetryVersion == "dev" || liveMetrics()) return;
  auto fresh = std::make_shared<metricsAggregator>(metricsPendingPath(), telemetryVersion);
  std::shared_ptr<metricsAggregator> none;
  // Two switches at once make one aggregator: the loser keeps the winner's.
  if (!metrics.compare_exchange_strong(none, fresh)) return;
  if (auto cfg = telemetryConfig()) recordSettingsMetricsSnapshot(&*cfg);
}

void App::metricsSwitchedOff() { metrics.store(nullptr); }

void App::recordDiagnosticMetric(std::string_view signal, std::string_view detail) {
  if (telemetryVersion == "dev") return;
  auto agg = liveMetrics();
  if (!agg) {
    auto cfg = telemetryConfig();
    if (!cfg || !desktopMetricsWanted(&*cfg, telemetryVersion)) return;
    // Short-lived: it shares the pending file, and the file lock, with any live one.
    agg = std::make_shared<metricsAggregator>(metricsPendingPath(), telemetryVersion);
  }
  agg->inc(signal, metricBucket(detail));
  agg->persist();
}

bool App::postMetrics(std::string_view installId, std::string_view version, std::string_view os,
                      const std::vector<metricCounter>& counters) {
  metricsPayload payload{std::string(installId), std::string(version), std::string(os), counters};
  auto client = collectionHTTPClient();
  if (!client) return false;
  netclient::HTTPClient http = client->WithTimeout(kMetricsUploadTimeout);
  // The App's task context ends with the window's and at shutdown, which then need not wait.
  const base::Context ctx = tasksContext();
  netclient::Request req;
  req.method = "POST";
  req.url = collectionEndpoint("/metrics");
  req.headers.Set("Content-Type", "application/json");
  req.body = base::CompactJson(ToJson(payload));
  auto resp = http.Do(ctx, std::move(req));
  if (!resp) return false;
  resp->body->Close();
  return resp->status < 300;
}

void App::flushMetrics() {
  if (telemetryVersion == "dev") return;
  auto cfg = telemetryConfig();
  if (!cfg || !desktopMetricsWanted(&*cfg, telemetryVersion)) return;
  const std::string pending = metricsPendingPath();
  const std::string sending = pending + std::string(kMetricsSendingSuffix);
  // One upload at a time per state folder: while another process uploads, its batch sits in the
  // sending file, and taking it for a leftover would send it twice. This start then sends
  // nothing; the counts wait for the next one. The lock cannot be made only where the rename
  // could not be made either.
  metricsFlock uploading(pending + std::string(kMetricsFlushSuffix), false);
  if (!uploading.held()) return;
  {
    metricsFileSection section(pending);
    // A batch an interrupted upload left behind goes back into the pending counts first, so the
    // rename below cannot replace (and lose) it. It is removed in the same section, right after
    // the merge is written, so no stop in between can count it twice.
    if (::access(sending.c_str(), F_OK) == 0) {
      counters merged = readCounters(pending);
      mergeCounters(merged, readCounters(sending));
      if (writeCounters(pending, merged)) return;
      ::unlink(sending.c_str());
    }
    if (::rename(pending.c_str(), sending.c_str()) != 0) return;
  }
  const counters batch = readCounters(sending);
  std::vector<metricCounter> list = positiveCounters(batch);
  bool sent = true;
  if (!list.empty()) {
    auto id = installID();
    const std::string installId = id ? *id : std::string();
    sent = postMetrics(installId, telemetryVersion, base::HostOS(), list);
  }
  metricsFileSection section(pending);
  if (!sent) {
    // The batch joins what was counted meanwhile, and leaves the sending file in the same step.
    counters merged = readCounters(pending);
    mergeCounters(merged, batch);
    // Kept for the next start's leftover merge when the pending file cannot be written now.
    if (writeCounters(pending, merged)) return;
  }
  ::unlink(sending.c_str());
}

// Two switches saved close together must not end with a live aggregator while the file says
// off (or none while it says on): each one, after its save, follows what the file holds then,
// one at a time.
void App::applySavedMetricsSwitch() {
  std::lock_guard lock(metricsSwitchMu);
  auto cfg = telemetryConfig();
  if (!cfg) return;
  if (config::DesktopMetrics(&*cfg)) {
    metricsSwitchedOn();
  } else {
    metricsSwitchedOff();
  }
}

}  // namespace kestovan::desktop
