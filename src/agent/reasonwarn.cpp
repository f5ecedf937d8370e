// The missing tool-call reasoning warning: the agent's step check and the shared incident state.
#include "agent/reasonwarn.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "agent/agent.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "paths/paths.h"
#include "provider/types.h"

namespace kestovan::agent {

namespace {

namespace jd = base::jsondecode;
using std::chrono::nanoseconds;

constexpr int64_t kNanosPerMilli = 1'000'000;
// The largest millisecond value whose nanoseconds fit 64 bits.
constexpr int64_t kMaxUnixMillis = 9'223'372'036'854;
// Counted in nanoseconds from the warning for an open incident and from the resolution for a
// closed one. The leading int64_t makes the whole product 64-bit: 24 * 3600 * 1e9 =
// 86'400'000'000'000 would overflow a 32-bit int.
constexpr int64_t kIncidentLifetimeNanos = int64_t{24} * 3600 * 1'000'000'000;
constexpr size_t kMaxIncidents = 256;
// load treats a file with another number as empty, so the next successful save replaces its
// contents.
constexpr int kDocumentVersion = 2;
constexpr auto kLockWait = std::chrono::milliseconds(200);

int64_t unixNano(base::Time t) {
  return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count();
}

// Drops the part below a millisecond: 1'500'999'999 ns gives 1500. Times after the epoch therefore
// never come out later than the nanosecond value they were taken from.
int64_t unixMilli(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// ---- Process-wide tables ----------------------------------------------------------------------

// One mutex per state file, keyed by processLockKey; entries live as long as the process.
std::mutex& processLock(const std::string& key) {
  static std::mutex table_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> table;
  std::lock_guard lock(table_mu);
  // Lookup and creation share table_mu, so two threads asking for a new key get the same mutex.
  // The caller locks the result after table_mu is released, which works because entries are not
  // erased.
  auto& slot = table[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// The absolute, cleaned path of the state file with "/" separators, lower-cased.
std::string processLockKey(const std::string& path) {
  // If no absolute path can be formed, the cleaned path serves as the key. Spellings that differ
  // only in case or separator end up on one mutex.
  auto abs = paths::Abs(path);
  std::string key = abs ? *abs : paths::CleanPath(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  return base::ToLowerASCII(key);
}

// A running claim loop of one state file and fingerprint: the latest time observed meanwhile.
struct claimFlight {
  base::Time latest;
};

// Guards flights() and the claimFlight values in it; hold it for every lookup, change or erase.
std::mutex& flightMutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, claimFlight, std::less<>>& flights() {
  static std::map<std::string, claimFlight, std::less<>> table;
  return table;
}

// ---- The document -----------------------------------------------------------------------------

base::Json incidentJson(const missingReasoningIncident& r) {
  base::Json j = base::Json::object();
  j["fingerprint"] = r.fingerprint;
  // Zero stands for an event that has not happened, so zero times are left out of the record.
  if (r.warnedAtUnixMs != 0) j["warnedAtUnixMs"] = r.warnedAtUnixMs;
  if (r.lastMissingAtUnixMs != 0) j["lastMissingAtUnixMs"] = r.lastMissingAtUnixMs;
  if (r.lastMissingAtUnixNano != 0) j["lastMissingAtUnixNano"] = r.lastMissingAtUnixNano;
  if (r.lastResolvedAtUnixNano != 0) j["lastResolvedAtUnixNano"] = r.lastResolvedAtUnixNano;
  return j;
}

// A record of the file; none when a member has the wrong type.
std::optional<missingReasoningIncident> decodeIncident(const base::Json& v) {
  if (!v.is_object()) return std::nullopt;
  missingReasoningIncident r;
  if (jd::DecodeString(jd::Field(v, "fingerprint"), r.fingerprint, "fingerprint") ||
      jd::DecodeInt(jd::Field(v, "warnedAtUnixMs"), r.warnedAtUnixMs, "warnedAtUnixMs") ||
      jd::DecodeInt(jd::Field(v, "lastMissingAtUnixMs"), r.lastMissingAtUnixMs,
                    "lastMissingAtUnixMs") ||
      jd::DecodeInt(jd::Field(v, "lastMissingAtUnixNano"), r.lastMissingAtUnixNano,
                    "lastMissingAtUnixNano") ||
      jd::DecodeInt(jd::Field(v, "lastResolvedAtUnixNano"), r.lastResolvedAtUnixNano,
                    "lastResolvedAtUnixNano")) {
    return std::nullopt;
  }
  return r;
}

}  // namespace

// Decides which of two duplicate records load keeps, and which records save keeps when there are
// too many.
int64_t missingReasoningIncident::lastEventUnixNano() const {
  return std::max(lastMissingAtUnixNano, lastResolvedAtUnixNano);
}

// Accepts exactly 64 digits or lower-case a-f after trimming; upper-case hex fails. The trimmed
// text is not handed back, so callers trim their own copy before using it as a key.
bool validMissingReasoningFingerprint(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns false when the record must be dropped. now is in nanoseconds. The record may already
// have been altered when false comes back, so use it only on true.
bool normalizeMissingReasoningIncident(missingReasoningIncident& r, int64_t now) {
  r.fingerprint = base::Trimmed(r.fingerprint);
  if (!validMissingReasoningFingerprint(r.fingerprint)) return false;
  if (r.lastMissingAtUnixNano < 0 || r.lastResolvedAtUnixNano < 0) return false;
  auto millisInRange = [](int64_t ms) { return ms == 0 || (ms >= 1 && ms <= kMaxUnixMillis); };
  // Must come before the multiplications below, which would overflow for larger millisecond
  // values.
  if (!millisInRange(r.warnedAtUnixMs) || !millisInRange(r.lastMissingAtUnixMs)) return false;
  // A record with only the millisecond time gets its nanoseconds from it: 1500 becomes
  // 1'500'000'000. When both are present they must agree after truncation, so 1500 fits
  // 1'500'999'999 but not 1'501'000'000. Nanoseconds without milliseconds are refused.
  if (r.lastMissingAtUnixMs != 0 && r.lastMissingAtUnixNano == 0) {
    r.lastMissingAtUnixNano = r.lastMissingAtUnixMs * kNanosPerMilli;
  } else if (r.lastMissingAtUnixMs != 0) {
    if (r.lastMissingAtUnixMs != r.lastMissingAtUnixNano / kNanosPerMilli) return false;
  } else if (r.lastMissingAtUnixNano != 0) {
    return false;
  }
  const int64_t warned = r.warnedAtUnixMs * kNanosPerMilli;
  // A time in the future would make the ages below negative and keep the record alive too long.
  if (warned > now || r.lastMissingAtUnixNano > now || r.lastResolvedAtUnixNano > now) {
    return false;
  }
  // The age of an open incident runs from its warning, not from the last miss, so repeated misses
  // do not extend it. At exactly 24 hours it is dropped, and the next claim warns again.
  if (r.open()) {
    return r.warnedAtUnixMs != 0 && r.lastMissingAtUnixNano >= warned &&
           now - warned < kIncidentLifetimeNanos;
  }
  return r.lastResolvedAtUnixNano > 0 && now - r.lastResolvedAtUnixNano < kIncidentLifetimeNanos;
}

// ---- The state file -----------------------------------------------------------------------------

missingReasoningWarnStateFile::missingReasoningWarnStateFile(std::string dir,
                                                             const base::Clock* clock)
    : dir_(std::move(dir)), clock_(clock != nullptr ? clock : &base::RealClock()) {}

std::string missingReasoningWarnStateFile::path() const {
  return paths::Join({dir_, kMissingReasoningWarnFile});
}

std::string missingReasoningWarnStateFile::lockPath() const {
  return paths::Join({dir_, kMissingReasoningWarnLock});
}

base::Time missingReasoningWarnStateFile::now() const { return clock_->Now(); }

// A missing file, broken JSON or an unexpected shape gives an empty table, while any other read
// failure is returned as an error. That difference keeps transact from running a change, and so a
// save, over a file it could not read.
base::Result<missingReasoningIncidents> missingReasoningWarnStateFile::load(base::Time now) const {
  missingReasoningIncidents out;
  auto data = fileutil::ReadFile(path());
  if (!data) {
    if (base::ErrnoOf(data.error()) == ENOENT) return out;
    return tl::unexpected(data.error());
  }
  auto doc = base::ParseJsonKeepNumbers(*data);
  if (!doc || !doc->is_object()) return out;
  int64_t version = 0;
  if (jd::DecodeInt(jd::Field(*doc, "version"), version, "version") ||
      version != kDocumentVersion) {
    return out;
  }
  const base::Json* list = jd::Field(*doc, "incidents");
  if (list == nullptr || !list->is_array()) return out;
  const int64_t now_ns = unixNano(now);
  for (const base::Json& item : *list) {
    auto rec = decodeIncident(item);
    if (!rec || !normalizeMissingReasoningIncident(*rec, now_ns)) continue;
    // For duplicate fingerprints the record with the later event wins; on a tie the first one
    // stays.
    auto [it, inserted] = out.try_emplace(rec->fingerprint, *rec);
    if (!inserted && rec->lastEventUnixNano() > it->second.lastEventUnixNano()) it->second = *rec;
  }
  return out;
}

// Writes the whole table, at most kMaxIncidents records. It takes no lock itself, so call it from
// inside a transact change.
base::Error missingReasoningWarnStateFile::save(const missingReasoningIncidents& incidents) const {
  std::vector<const missingReasoningIncident*> kept;
  kept.reserve(incidents.size());
  for (const auto& [fp, rec] : incidents) kept.push_back(&rec);
  // Past the limit, the records with the oldest events are dropped: of 300, the 256 most recent
  // stay.
  if (kept.size() > kMaxIncidents) {
    std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
      return a->lastEventUnixNano() > b->lastEventUnixNano();
    });
    kept.resize(kMaxIncidents);
  }
  // Undoes the order by time, so the file order depends only on the fingerprints.
  std::sort(kept.begin(), kept.end(),
            [](const auto* a, const auto* b) { return a->fingerprint < b->fingerprint; });
  base::Json doc = base::Json::object();
  doc["version"] = kDocumentVersion;
  if (!kept.empty()) {
    base::Json list = base::Json::array();
    for (const auto* rec : kept) list.push_back(incidentJson(*rec));
    doc["incidents"] = std::move(list);
  }
  return fileutil::AtomicWriteFile(base::Background(), path(), base::CompactJson(doc), 0600);
}

// Creates the directory first, since the lock file lives in it. Fails if the lock is not obtained
// within kLockWait.
base::Result<base::Releaser> missingReasoningWarnStateFile::acquire() const {
  if (auto err = fileutil::MkdirAll(dir_, 0700)) return tl::unexpected(err);
  // The wait is real time whatever clock tells claims their time: another process holds the lock.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kLockWait);
  auto held = filelock::Acquire(ctx, lockPath());
  cancel();
  return held;
}

// Runs change on a freshly loaded table under both locks and returns its answer. change must call
// save itself. An empty result means the lock or the read failed and change did not run; each
// caller picks its own fallback.
std::optional<bool> missingReasoningWarnStateFile::transact(
    base::Time t, const std::function<bool(missingReasoningIncidents&)>& change) {
  // The mutex comes before the file lock, so threads of this process queue here instead of using
  // up each other's kLockWait.
  std::lock_guard process(processLock(processLockKey(path())));
  auto held = acquire();
  if (!held) return std::nullopt;
  // t may be older than the clock, for instance after waiting for the locks. Loading with t alone
  // would reject records written since then as lying in the future, and the next save would lose
  // them.
  auto table = load(std::max(t, now()));
  if (!table) return std::nullopt;
  return change(*table);
}

// Records a miss at t and returns whether to warn: true for a new incident, false for one already
// open or for a miss that a resolution has overtaken.
bool missingReasoningWarnStateFile::persistClaimAt(std::string_view fingerprint, base::Time t) {
  const int64_t t_ns = unixNano(t);
  auto answer = transact(t, [&](missingReasoningIncidents& table) {
    auto it = table.find(fingerprint);
    // A healthy turn at or after t makes this miss outdated: with a resolution at 20, a miss from
    // 15 neither warns nor changes the file.
    if (it != table.end() && it->second.lastResolvedAtUnixNano >= t_ns) return false;
    bool fresh = false;
    if (it == table.end() || !it->second.open()) {
      missingReasoningIncident rec;
      rec.fingerprint = std::string(fingerprint);
      rec.warnedAtUnixMs = unixMilli(t);
      // Carried over so that misses older than that resolution are still recognised as outdated.
      if (it != table.end()) rec.lastResolvedAtUnixNano = it->second.lastResolvedAtUnixNano;
      it = table.insert_or_assign(rec.fingerprint, rec).first;
      fresh = true;
    }
    // Moves forward only, so a late report of an earlier miss cannot turn the time back. Both
    // fields change together because normalizeMissingReasoningIncident refuses a pair that
    // disagrees.
    if (it->second.lastMissingAtUnixNano < t_ns) {
      it->second.lastMissingAtUnixMs = t_ns / kNanosPerMilli;
      it->second.lastMissingAtUnixNano = t_ns;
    }
    // A failed write leans towards warning.
    return save(table) ? true : fresh;
  });
  // Without the lock or a readable file the state is unknown, and the answer is to warn.
  return answer.value_or(true);
}

// Lets one caller per file and fingerprint do the writing while concurrent callers only hand in
// their time and return false, so one warning at most comes out of the group. An invalid
// fingerprint cannot be tracked and warns each time.
bool missingReasoningWarnStateFile::claimAt(std::string_view fingerprint, base::Time t) {
  const std::string fp = base::Trimmed(fingerprint);
  if (!validMissingReasoningFingerprint(fp)) return true;
  if (t == base::Time{}) t = now();
  std::string key = processLockKey(path());
  // The NUL byte marks where the path ends and the fingerprint begins.
  key += '\0';
  key += fp;
  {
    std::lock_guard lock(flightMutex());
    auto it = flights().find(key);
    if (it != flights().end()) {
      // The running claim persists this observation too.
      it->second.latest = std::max(it->second.latest, t);
      return false;
    }
    flights().emplace(key, claimFlight{t});
  }
  bool warn = false;
  std::optional<base::Time> persisted;
  // Repeats until the newest time handed in has been tried. Say a claim at 100 is being written
  // when one at 105 arrives: the next pass sees 105 > 100 and persists it, and the pass after that
  // finds nothing newer and ends.
  for (;;) {
    base::Time latest;
    {
      std::lock_guard lock(flightMutex());
      // The entry must exist, because only the caller that added it erases it.
      auto it = flights().find(key);
      latest = it->second.latest;
      // Check and erase share one hold of the mutex; otherwise a time handed in between them would
      // be lost.
      if (persisted && latest <= *persisted) {
        flights().erase(it);
        return warn;
      }
    }
    // The call stands left of || so it runs even when warn is already true. A later pass usually
    // finds the incident open and returns false, which must not cancel the earlier true.
    warn = persistClaimAt(fp, latest) || warn;
    persisted = latest;
  }
}

// Returns true once the healthy turn at t is stored or has been overtaken by a later event, and
// false if it could not be stored and should be retried.
bool missingReasoningWarnStateFile::resolveAt(std::string_view fingerprint, base::Time t) {
  const std::string fp = base::Trimmed(fingerprint);
  if (!validMissingReasoningFingerprint(fp)) return false;
  if (t == base::Time{}) t = now();
  const int64_t t_ns = unixNano(t);
  auto answer = transact(t, [&](missingReasoningIncidents& table) {
    auto it = table.find(fp);
    // An event at the same or a later time wins, so nothing is written. claimAt treats equal times
    // likewise: of a miss and a resolution at one instant, the first stored stands.
    if (it != table.end() &&
        (it->second.lastMissingAtUnixNano >= t_ns || it->second.lastResolvedAtUnixNano >= t_ns)) {
      return true;
    }
    // A resolution is stored even without a known incident, so that an older miss arriving later
    // is recognised as outdated.
    if (it == table.end()) {
      it = table.emplace(fp, missingReasoningIncident{.fingerprint = fp}).first;
    }
    it->second.lastResolvedAtUnixNano = t_ns;
    return !save(table);
  });
  return answer.value_or(false);
}

// A blank directory gives null, which missingReasoningStep takes as keeping no state on disk. The
// clock is held by pointer and must outlive the handle.
std::shared_ptr<missingReasoningWarnStateFile> missingReasoningWarnStateFor(
    std::string_view dir, const base::Clock* clock) {
  std::string trimmed = base::Trimmed(dir);
  if (trimmed.empty()) return nullptr;
  return std::make_shared<missingReasoningWarnStateFile>(std::move(trimmed), clock);
}

// ---- The step check ---------------------------------------------------------------------------

bool missingReasoningStep(missingReasoningWarnFlags& f, missingReasoningWarnStateFile* state,
                          std::string_view fingerprint, base::Time now, bool healthy) {
  if (healthy) {
    // The file is touched only while its state is unconfirmed or a miss has been seen, so a run of
    // healthy turns costs one write at most once that succeeds. The first healthy turn also closes
    // an incident left by an earlier process.
    const bool needed = !f.stateChecked || f.warned;
    f.warned = false;
    if (!needed) return false;
    if (state == nullptr || state->resolveAt(fingerprint, now)) {
      f.pendingResolveAt = {};
      f.stateChecked = true;
    } else {
      // Remembers the healthy time for a later miss to replay; clearing stateChecked makes the
      // next healthy turn try again.
      f.pendingResolveAt = std::max(f.pendingResolveAt, now);
      f.stateChecked = false;
    }
    return false;
  }
  if (f.warned) return false;
  if (state != nullptr) {
    bool pending_ok = true;
    // The unsaved resolution has to go in before the claim. Warned at 10, healthy at 20 but not
    // saved, missing at 30: without the replay the file still shows the incident from 10 as open,
    // and the claim at 30 would stay silent.
    if (f.pendingResolveAt != base::Time{}) {
      pending_ok = state->resolveAt(fingerprint, f.pendingResolveAt);
      if (pending_ok) f.pendingResolveAt = {};
    }
    if (pending_ok) {
      if (!state->claimAt(fingerprint, now)) {
        // The incident was already announced elsewhere. Setting warned silences further misses
        // here and makes the next healthy turn resolve it.
        f.warned = true;
        f.stateChecked = true;
        return false;
      }
    } else {
      f.stateChecked = false;
    }
  }
  f.warned = true;
  // With a resolution still pending the file is out of date, so stateChecked stays false.
  if (f.pendingResolveAt == base::Time{}) f.stateChecked = true;
  return true;
}

std::string missingReasoningWarnText(std::string_view provider_name) {
  return fmt::format(
      "{} returned tool calls without replayable thinking content; continuing with degraded "
      "reasoning (shown once for this incident)",
      provider_name);
}

// The 24 hours are plain text here; change them together with kIncidentLifetimeNanos.
std::string missingReasoningWarnDetail(size_t tool_calls) {
  return fmt::format(
      "this round carried {} tool call(s), but the endpoint omitted the thinking content OrcaLume "
      "requires clients to replay. Check the selected model, endpoint, and reasoning protocol. "
      "Repeated broken rounds are rate-limited for this exact provider configuration for up to 24 "
      "hours; a healthy tool-call turn re-arms future regressions.",
      tool_calls);
}

void Seams::CheckMissingToolCallReasoning(Agent& a, const std::vector<provider::ToolCall>& calls,
                                          std::string_view reasoning) {
  // A round without tool calls counts as neither healthy nor missing and leaves the flags alone.
  if (calls.empty() || !provider::WarnOnMissingToolCallReasoning(a.prov_)) return;
  const std::string fingerprint = provider::MissingToolCallReasoningWarningFingerprint(a.prov_);
  const base::Time now = a.clock_->Now();
  // The handle follows the agent's clock, which a test may replace between turns.
  auto& state = a.missing_reasoning_warn_state_;
  if ((!state || state->clock() != a.clock_) && !a.missing_reasoning_warn_state_dir_.empty()) {
    state = missingReasoningWarnStateFor(a.missing_reasoning_warn_state_dir_, a.clock_);
  }
  // Filled by position, so the order must match the members of missingReasoningWarnFlags. The step
  // works on this copy, and the three assignments after it carry the result back to the agent.
  missingReasoningWarnFlags flags{a.warned_missing_tool_call_reasoning_,
                                  a.missing_reasoning_warn_state_checked_,
                                  a.missing_reasoning_warn_pending_resolve_at_};
  // Reasoning made up only of whitespace counts as missing.
  const bool healthy = !base::TrimSpace(reasoning).empty();
  const bool warn = missingReasoningStep(flags, state.get(), fingerprint, now, healthy);
  a.warned_missing_tool_call_reasoning_ = flags.warned;
  a.missing_reasoning_warn_state_checked_ = flags.stateChecked;
  a.missing_reasoning_warn_pending_resolve_at_ = flags.pendingResolveAt;
  if (warn) {
    a.emitNotice("", missingReasoningWarnText(a.prov_->Name()),
                 missingReasoningWarnDetail(calls.size()), event::Level::Warn);
  }
}

}  // namespace kestovan::agent
