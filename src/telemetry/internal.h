// The working parts of the telemetry package behind telemetry.h: the client with its daily ping
// and upload, the pending store, the validation at upload and the bucket words. For the package's
// own sources and tests.
//
// Files of the home folder, shared by every process of the program and coordinated only through
// the file system:
//   cli-telemetry-install-id     the installation identifier (exclusive creation)
//   cli-telemetry-ping-<date>    the claim of the UTC day's ping: "sending", then "sent"
//   cli-telemetry-pending/       one "<unix ns>-<pid>-<16 hex>.json" per batch; a batch being
//                                uploaded ends ".json.uploading" (claimed by rename)
// Claims older than 120 seconds were left by a process that ended and are taken back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "event/event.h"
#include "netclient/http.h"
#include "netclient/netclient.h"
#include "telemetry/telemetry.h"

namespace kestovan::telemetry {

inline constexpr std::string_view kInstallIDFile = "cli-telemetry-install-id";
inline constexpr std::string_view kPingClaimPrefix = "cli-telemetry-ping-";
inline constexpr std::string_view kPendingDir = "cli-telemetry-pending";
inline constexpr std::string_view kUploadingSuffix = ".uploading";

inline constexpr size_t kMaxPendingFiles = 64;
inline constexpr base::Duration kClaimStaleAfter = std::chrono::seconds(120);
inline constexpr base::Duration kPendingMaxAge = std::chrono::hours(24 * 14);
inline constexpr size_t kMaxBatchCounters = 128;
inline constexpr int64_t kMaxCount = 1'000'000;
inline constexpr size_t kMaxVersionBytes = 64;
inline constexpr size_t kMaxBucketBytes = 96;
inline constexpr size_t kMaxReplyBytes = 1024;

// The text trimmed of surrounding (Unicode) white space and lower-cased: how the policy and the
// buckets read every setting and word.
std::string normalizeWord(std::string_view s);

// DO_NOT_TRACK holds anything but white space, or KESTOVAN_TELEMETRY is 0, no, off or false.
bool envOptOut();
// One of the continuous-integration variables holds anything but white space.
bool inCI();

// ---- JSON forms ----

base::Json counterJson(const Counter& c);

// One pending file: {"version", "os", "counters"}.
struct pendingPayload {
  std::string Version;
  std::string OS;
  std::vector<Counter> Counters;
};
std::string pendingPayloadBytes(const pendingPayload& p);
// Decodes a pending file (keys matched without regard to letter case, unknown keys ignored);
// fails on invalid JSON or a value of the wrong type.
base::Result<pendingPayload> parsePendingPayload(std::string_view bytes);

// ---- Validation at upload ----

bool validPendingPayload(std::string_view version, std::string_view os,
                         const std::vector<Counter>& counters);
bool validCounter(std::string_view signal, std::string_view bucket, int64_t count);

// ---- The pending store ----

// Stores one batch in home's pending folder (nothing for no counters or a blank home); a full
// store drops the batch without error. The clock gives the file name's time and the pruning's now.
base::Error appendPending(std::string_view home, std::string_view version, std::string_view os,
                          const std::vector<Counter>& counters,
                          base::Clock& clock = base::RealClock());
// Makes room in the pending folder: drops batches older than 14 days, takes back claims 120 s
// old, removes temporary files a writer left behind more than 120 s ago, and deletes the oldest
// stored batches while 64 or more remain. True when one more file fits.
bool prunePending(const std::string& dir, base::Time now);
// A batch file this process claimed: its ".json.uploading" path and the batch's own
// modification time from before the claim.
struct pendingClaim {
  std::string path;
  base::Time mod;

  bool operator==(const pendingClaim&) const = default;
};
// Claims every stored batch of dir by renaming it to ".json.uploading" (after taking back stale
// claims); returns the claims this process won. A rename keeps the file's modification time, so
// each claim is stamped with the time of claiming: other processes judge its age by that.
// Fails with the folder's read error.
base::Result<std::vector<pendingClaim>> claimPendingFiles(const std::string& dir, base::Time now);
// Deletes a claimed file; the path stops being outstanding unless the deletion failed.
void removeClaim(const std::string& path, std::set<std::string>& outstanding);
// Moves a claimed file back (its ".uploading" suffix removed) for a later upload, with the
// batch's own modification time again, so that its 14 days still count from its writing.
void giveBackClaim(const pendingClaim& claim);

// One entry of a folder, examined without following a final link.
struct dirEntry {
  std::string name;
  bool is_dir = false;
  bool has_info = false;  // the file information could be read
  base::Time mod;         // modification time (with has_info)
};
// Creates path exclusively (mode 0600) with data, flushed to stable storage; nothing is left on
// failure. Errors: "create <path>: ..." (base::ErrnoOf gives EEXIST when it exists), "write",
// "fsync" or "close <path>: ...".
base::Error createNewFile(const std::string& path, std::string_view data);
// The file's modification time (a final link not followed), or none when it cannot be examined.
std::optional<base::Time> modTimeOf(const std::string& path);
// dir + "/" + name.
std::string joinPath(const std::string& dir, std::string_view name);
// The entries of dir sorted by name, or the folder's open or read error.
base::Result<std::vector<dirEntry>> readDir(const std::string& dir);

// ---- The client ----

// The client of one process: the daily ping and the upload of the pending batches.
struct Client {
  std::string home;
  std::string version;
  std::string installID;
  netclient::HTTPClient http;
  // The collection service base address ("…/v1"); base::CollectionServiceBase() unless a test
  // aims it elsewhere.
  std::string base;
  base::Clock* clock = &base::RealClock();
  base::Duration flushDeadline = std::chrono::seconds(1);

  // The background upload of one process start: the daily ping, then the pending batches, under
  // one deadline (flushDeadline, 1 s) derived from parent; errors are dropped.
  void backgroundFlush(const base::Context& parent = base::Background());
  base::Error sendDailyPing(const base::Context& ctx);
  base::Error flushPending(const base::Context& ctx);
  // POSTs body as JSON to base + path; a status outside 200-299 fails with "telemetry: HTTP %d".
  base::Error post(const base::Context& ctx, std::string_view path, const base::Json& body);
};

// A client for home (its identifier read or created) with the upload time limits around the
// proxy settings; fails with "telemetry: empty home", the proxy's error or the identifier's.
base::Result<std::shared_ptr<Client>> newClient(std::string_view home, std::string_view version,
                                                const netclient::ProxySpec& proxy);
// The installation identifier of home, created on first use; several processes racing to create
// it agree on one.
base::Result<std::string> installID(const std::string& home);
// The UTC date of t as year-month-day.
std::string pingDate(base::Time t);
// Deletes every ping claim of home other than today's.
void prunePingClaims(const std::string& home, std::string_view today);

// ---- Buckets ----

std::string safeBucket(std::string_view value, std::string_view fallback);
std::string enumBucket(std::string_view value, std::initializer_list<std::string_view> allowed);
std::string permissionBucket(std::string_view mode);
std::string languageBucket(std::string_view language);
std::string finishReasonBucket(std::string_view reason);
std::string toolErrorBucket(std::string_view err);
// None for no error and for errors of no known kind.
std::optional<std::string> providerErrorBucket(const base::Error& err);
std::string exitBucket(const event::Event& done);
std::string cacheHitBucket(int64_t hits, int64_t misses);
std::string latencyBucket(base::Duration d);

// The seven static counters of a start.
std::vector<Counter> staticCounters(const StartOptions& opts);

// The counters of a batch map (keys "<signal>\0<bucket>"), each count capped at 1,000,000.
using countMap = std::map<std::string, int64_t>;
std::string countKey(std::string_view signal, std::string_view bucket);
std::vector<Counter> countersOf(const countMap& counts);

}  // namespace kestovan::telemetry
