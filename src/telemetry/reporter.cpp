// The counting side: the reporter, its event-sink wrapper and the bucket words. Every counter is a
// fixed signal and a bucket made of fixed words or numeric ranges; no text of an event is kept.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/platform.h"
#include "base/unicode.h"
#include "event/event.h"
#include "netclient/http.h"
#include "provider/errors.h"
#include "provider/types.h"
#include "recovery/gate.h"
#include "telemetry/internal.h"
#include "telemetry/telemetry.h"

namespace kestovan::telemetry {

// ---- Buckets ----

std::string safeBucket(std::string_view value, std::string_view fallback) {
  const std::string v = normalizeWord(value);
  std::string out;
  // in_run is true while the last character written stands for refused bytes: a run of them yields
  // one underscore, whereas underscores of the text itself are all kept. "v2.0.0-beta.1" gives
  // "v2_0_0_beta_1", and "--a__b--" gives "_a__b_" before the trim.
  bool in_run = false;
  for (char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
      in_run = false;
    } else if (!in_run) {
      out.push_back('_');
      in_run = true;
    }
  }
  size_t b = out.find_first_not_of('_');
  if (b == std::string::npos) return std::string(fallback);
  out = out.substr(b, out.find_last_not_of('_') - b + 1);
  if (out.size() > kMaxBucketBytes) out.resize(kMaxBucketBytes);
  return out;
}

std::string enumBucket(std::string_view value, std::initializer_list<std::string_view> allowed) {
  const std::string v = normalizeWord(value);
  // The words of allowed must be lower-case, since v is. An empty value is "other" even if allowed
  // holds an empty word.
  if (!v.empty() && std::ranges::find(allowed, v) != allowed.end()) return v;
  return "other";
}

std::string permissionBucket(std::string_view mode) {
  const std::string m = normalizeWord(mode);
  if (m == "ask" || m == "manual") return "ask";
  if (m == "auto" || m == "acceptedits") return "auto";
  if (m == "plan") return "plan";
  if (m == "yolo" || m == "bypasspermissions") return "yolo";
  if (m == "dontask") return "dont_ask";
  return "other";
}

std::string languageBucket(std::string_view language) {
  const std::string l = normalizeWord(language);
  if (l.starts_with("zh")) return "zh";
  if (l.starts_with("en")) return "en";
  if (l.empty() || l == "auto") return "auto";
  return "other";
}

std::string finishReasonBucket(std::string_view reason) {
  const std::string r = normalizeWord(reason);
  if (r.empty()) return "unknown";
  for (std::string_view known :
       {"stop", "length", "tool_calls", "content_filter", "repetition_truncation"}) {
    if (r == known) return r;
  }
  return "other";
}

std::string toolErrorBucket(std::string_view err) {
  const std::string e = base::ToLowerUnicode(err);
  auto has = [&](std::string_view word) { return e.find(word) != std::string::npos; };
  // The first match wins, so the order matters: "deadline: denied" holds words of two groups and
  // counts as a permission error.
  if (has("permission") || has("blocked") || has("denied")) return "permission";
  if (has("timeout") || has("deadline")) return "timeout";
  if (has("cancel")) return "cancelled";
  if (has("not found") || has("no such")) return "not_found";
  return "other";
}

std::optional<std::string> providerErrorBucket(const base::Error& err) {
  if (!err) return std::nullopt;
  // As and Is also find errors wrapped in another, so one error can match several tests and the
  // first one decides.
  if (base::As<provider::AuthError>(err)) return "auth";
  if (const auto* api = base::As<provider::APIError>(err)) {
    // Left for "request" are the statuses 400 to 499 without 429; one below 400, such as 302, is
    // "http".
    if (api->Status == 429) return "rate_limit";
    if (api->Status >= 500) return "server";
    if (api->Status < 400) return "http";
    return "request";
  }
  // A transport's own time limit is a deadline expiry too.
  if (base::Is(err, base::DeadlineExceeded) || netclient::IsTimeout(err)) return "timeout";
  if (base::Is(err, base::Canceled)) return "cancelled";
  // An interrupted stream that wraps a connection failure is "network", which is why this comes
  // before the StreamInterruptedError test. A transport error that is not Network(), such as a TLS
  // one, falls through and gets no bucket.
  if (const auto* t = base::As<netclient::TransportError>(err); t && t->Network()) {
    return "network";
  }
  if (base::As<provider::StreamInterruptedError>(err)) return "interrupted";
  return std::nullopt;
}

std::string exitBucket(const event::Event& done) {
  // Cancellation comes first, since a cancelled turn may also carry an error; a paused recovery
  // likewise goes before the plain error test, so its Err does not turn it into "error".
  if (done.Cancelled || base::Is(done.Err, base::Canceled)) return "cancelled";
  if (done.Outcome == "recovery_paused") return "recovery_paused";
  if (done.Err) return "error";
  return "success";
}

std::string cacheHitBucket(int64_t hits, int64_t misses) {
  // In floating point: the product of two large counts would overflow 64 bits.
  const double sum = static_cast<double>(hits) + static_cast<double>(misses);
  if (sum <= 0) return "unknown";
  const double pct = static_cast<double>(hits) * 100.0 / sum;
  // Lower bounds are inclusive: 1 hit and 3 misses are 25 percent, hence "25_49", while 1 and 199
  // are 0.5 percent, hence "0".
  if (pct < 1) return "0";
  if (pct < 25) return "1_24";
  if (pct < 50) return "25_49";
  if (pct < 75) return "50_74";
  if (pct < 90) return "75_89";
  return "90_100";
}

std::string latencyBucket(base::Duration d) {
  using namespace std::chrono_literals;
  // Each limit belongs to the next bucket: exactly 5 s is "s_5_15".
  if (d < 1s) return "lt_1s";
  if (d < 5s) return "s_1_5";
  if (d < 15s) return "s_5_15";
  if (d < 60s) return "s_15_60";
  if (d < 5min) return "m_1_5";
  if (d < 15min) return "m_5_15";
  return "m_15_plus";
}

std::vector<Counter> staticCounters(const StartOptions& opts) {
  return {
      {"client_surface", "cli", 1},
      {"client_version", safeBucket(opts.Version, "other"), 1},
      {"cli_mode", enumBucket(opts.Mode, {"run", "tui"}), 1},
      {"cli_profile", enumBucket(opts.Profile, {"economy", "balanced", "delivery"}), 1},
      {"cli_permission_mode", permissionBucket(opts.PermissionMode), 1},
      {"cli_session_mode", enumBucket(opts.SessionMode, {"fresh", "resume", "continue", "copy"}),
       1},
      {"settings_language", languageBucket(opts.Language), 1},
  };
}

// ---- Batches ----

std::string countKey(std::string_view signal, std::string_view bucket) {
  std::string key(signal);
  // The NUL marks where the signal ends, so a signal must not hold one; countersOf splits at the
  // first.
  key.push_back('\0');
  key.append(bucket);
  return key;
}

std::vector<Counter> countersOf(const countMap& counts) {
  std::vector<Counter> out;
  out.reserve(counts.size());
  for (const auto& [key, count] : counts) {
    size_t zero = key.find('\0');
    if (zero == std::string::npos) continue;
    // The cap applies to the copy written out; while counting, the map holds the full number.
    out.push_back({key.substr(0, zero), key.substr(zero + 1), std::min(count, kMaxCount)});
  }
  return out;
}

namespace {

// Where a reporter's batches go.
struct batchStore {
  std::string home;
  std::string version;

  void append(const countMap& counts) const {
    if (counts.empty()) return;
    (void)appendPending(home, version, base::HostOS(), countersOf(counts));
  }
};

// The sink wrapper of Wrap: counts each event, then hands it on. Events are counted one at a
// time under the sink's lock; the inner sink is called outside it.
class countingSink final : public event::Sink, public event::ReadinessAuditSink {
 public:
  // counts starts with the static counters, so the first batch this sink stores carries them and
  // later ones do not.
  countingSink(std::shared_ptr<event::Sink> inner, batchStore store, countMap counts)
      : inner_(std::move(inner)), store_(std::move(store)), counts_(std::move(counts)) {}

  void Emit(event::Event e) override {
    // Counted before the move below, which gives e away. The lock is released when observe
    // returns.
    observe(e);
    if (inner_) inner_->Emit(std::move(e));
  }

  void RecordReadinessAudit(const event::ReadinessAudit& audit) override {
    event::RecordReadinessAudit(inner_, audit);
  }

  // Ends an open turn with the bookkeeping of a TurnDone event, without handing anything to the
  // inner sink. Does nothing when started_ is empty, so calling it after the turn's own TurnDone
  // stores no second batch.
  void EndOpenTurn(const event::Event& done) {
    std::lock_guard lock(mu_);
    if (started_) turnDone(done);
  }

 private:
  void add(std::string_view signal, std::string_view bucket) {
    ++counts_[countKey(signal, bucket)];
  }

  void observe(const event::Event& e) {
    std::lock_guard lock(mu_);
    switch (e.Kind) {
      case event::Kind::TurnStarted:
        // counts_ is not cleared here: what was counted between turns, and the counters of a turn
        // that never ended, join this turn's batch.
        started_ = base::RealClock().Monotonic();
        has_text_ = false;
        empty_final_seen_ = false;
        add("turns", "count");
        break;
      case event::Kind::Text:
      case event::Kind::Message:
        if (!e.Text.empty()) has_text_ = true;
        break;
      case event::Kind::ToolResult:
        if (!e.Tool.Err.empty()) add("tool_error", toolErrorBucket(e.Tool.Err));
        break;
      case event::Kind::Usage:
        if (e.Usage) {
          add("finish_reason", finishReasonBucket(e.Usage->FinishReason));
          add("cache_hit", cacheHitBucket(e.Usage->CacheHitTokens, e.Usage->CacheMissTokens));
        }
        break;
      case event::Kind::Notice:
        if (e.Code == "empty_final") {
          add("empty_final", "yes");
          // Keeps turnDone from counting the same empty answer a second time.
          empty_final_seen_ = true;
        }
        break;
      case event::Kind::CompactionStarted:
        add("compaction", enumBucket(e.Compaction.Trigger, {"auto", "manual"}));
        break;
      case event::Kind::TurnDone:
        turnDone(e);
        break;
      default:
        break;
    }
  }

  // Closes the turn: adds its final counters, stores the batch and resets the state for the next
  // turn. Runs with mu_ already held by observe or EndOpenTurn; std::mutex is not recursive, so
  // locking it again here would deadlock.
  void turnDone(const event::Event& e) {
    if (!has_text_ && !e.Err && !empty_final_seen_) add("empty_final", "yes");
    if (auto bucket = providerErrorBucket(e.Err)) add("provider_error", *bucket);
    add("cli_exit", exitBucket(e));
    // A TurnDone without a TurnStarted gives no latency, but its batch is stored all the same.
    if (started_) add("cli_turn_latency", latencyBucket(base::RealClock().Monotonic() - *started_));
    store_.append(counts_);
    // Cleared whether or not the batch could be stored, so no counter is written twice.
    counts_.clear();
    started_.reset();
    has_text_ = false;
    empty_final_seen_ = false;
  }

  std::shared_ptr<event::Sink> inner_;
  batchStore store_;
  // Guards counts_, started_ and the two flags.
  std::mutex mu_;
  countMap counts_;
  std::optional<base::Duration> started_;  // monotonic reading at "turn_started"
  bool has_text_ = false;
  bool empty_final_seen_ = false;
};

}  // namespace

// ---- Reporter ----

Reporter::Reporter(std::shared_ptr<Client> client, std::string version, std::string home,
                   std::vector<Counter> static_counters)
    : client_(std::move(client)),
      version_(std::move(version)),
      home_(std::move(home)),
      static_(std::move(static_counters)) {}

Reporter::~Reporter() {
  // A process that ends first does not wait out the upload: cancelled, it gives its claims back.
  cancel_();
  if (flush_.joinable()) flush_.join();
}

void Reporter::StartBackgroundFlush() {
  // joinable stays true after the upload has finished, until it is joined, so a reporter uploads
  // at most once.
  if (!client_ || flush_.joinable()) return;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel_ = cancel;
  // The thread holds its own copies of the client pointer and the context and does not touch the
  // reporter.
  flush_ = std::jthread([client = client_, ctx = ctx] { client->backgroundFlush(ctx); });
}

// Each call makes a sink with its own copy of the static counters, so each sink's first batch
// carries them. The sink copies home and version too and may outlive the reporter.
std::shared_ptr<event::Sink> Reporter::Wrap(std::shared_ptr<event::Sink> inner) const {
  countMap counts;
  for (const auto& c : static_) {
    if (c.Count > 0 && !c.Signal.empty() && !c.Bucket.empty()) {
      counts[countKey(c.Signal, c.Bucket)] += c.Count;
    }
  }
  return std::make_shared<countingSink>(std::move(inner), batchStore{home_, version_},
                                        std::move(counts));
}

void Reporter::RecordRecovery(const recovery::Metrics& m) const {
  countMap counts;
  auto put = [&](std::string_view signal, std::string_view bucket, int64_t value) {
    if (value > 0) counts[countKey(signal, bucket)] += value;
  };
  put("recovery_failure", "count", m.FailureEvents);
  put("recovery_rule_continue", "count", m.RuleContinues);
  put("recovery_review_continue", "count", m.ReviewContinues);
  put("recovery_human_prompt", "count", m.HumanPrompts);
  put("recovery_human_continue", "count", m.HumanContinues);
  put("recovery_human_revise", "count", m.HumanRevises);
  put("recovery_review_error", "count", m.ReviewErrors);
  put("recovery_repeat_prompt", "count", m.RepeatPrompts);
  // Guards the division. The average picks the bucket and the number of reviews is its count:
  // 9,000 ms over 2 reviews is 4,500 ms, so "s_1_5" gets 2.
  if (m.ReviewLatencyCount > 0) {
    const int64_t average_ms = m.ReviewLatencyMsSum / m.ReviewLatencyCount;
    put("recovery_review_latency", latencyBucket(std::chrono::milliseconds(average_ms)),
        m.ReviewLatencyCount);
  }
  batchStore{home_, version_}.append(counts);
}

namespace {

// Every build carries the program's release version, so the version alone cannot tell a
// developer's build: only a release build reports, and a test build, whose collection address is
// a loopback fake.
#if defined(KESTOVAN_TELEMETRY_RELEASE_BUILD) || defined(KESTOVAN_TEST_ENDPOINTS)
constexpr bool kBuildReports = true;
#else
constexpr bool kBuildReports = false;
#endif

}  // namespace

bool BuildReports() { return kBuildReports; }

// Null means no telemetry, whether by policy, by build or because the client could not be made;
// the last reason is not reported. Wrap and RecordRecovery accept the null.
std::shared_ptr<Reporter> Start(const StartOptions& opts) {
  if (!Enabled(opts.Setting, opts.Version, opts.DefaultOn)) {
    // Switched off by the user: the stored batches go. A development build or a CI machine only
    // stops reporting.
    if (normalizeWord(opts.Setting) == "off" || envOptOut()) (void)Cleanup(opts.Home);
    return nullptr;
  }
  // Comes after the policy, so a build that does not report still removes the batches of a user
  // who opted out.
  if (!kBuildReports) return nullptr;
  auto client = newClient(opts.Home, opts.Version, opts.Proxy);
  if (!client) return nullptr;
  // Must be set before the flush starts, as its thread reads it. Zero or less keeps the client's
  // default of one second.
  if (opts.FlushDeadline > base::Duration::zero()) (*client)->flushDeadline = opts.FlushDeadline;
  auto reporter =
      std::make_shared<Reporter>(*client, opts.Version, opts.Home, staticCounters(opts));
  reporter->StartBackgroundFlush();
  return reporter;
}

std::shared_ptr<event::Sink> Wrap(const std::shared_ptr<Reporter>& reporter,
                                  std::shared_ptr<event::Sink> inner) {
  if (!reporter) return inner;
  return reporter->Wrap(std::move(inner));
}

void EndTurn(const std::shared_ptr<event::Sink>& sink, const event::Event& done) {
  // The cast finds only a sink made by Wrap itself; any other sink, or a null one, is ignored.
  if (auto counting = std::dynamic_pointer_cast<countingSink>(sink)) counting->EndOpenTurn(done);
}

void RecordRecovery(const std::shared_ptr<Reporter>& reporter, const recovery::Metrics& metrics) {
  if (reporter) reporter->RecordRecovery(metrics);
}

}  // namespace kestovan::telemetry
