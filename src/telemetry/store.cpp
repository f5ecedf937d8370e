// The pending store: one file per counter batch in the home folder's "cli-telemetry-pending",
// claimed for upload by renaming, pruned before every write. No locks: every step is a single
// rename, unlink or exclusive create, so processes sharing the folder never corrupt each other's
// files, and the 120-second age rule frees the claims of processes that ended mid-upload.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_decode.h"
#include "base/random.h"
#include "base/unicode.h"
#include "fileutil/atomic.h"
#include "fileutil/fd.h"
#include "fileutil/listdir.h"
#include "telemetry/internal.h"

namespace kestovan::telemetry {

// ---- Folder listing ----

namespace {

// Seconds and nanoseconds are added before the cast, so the fraction survives as far as the
// clock's duration can hold it. Ages around the 120-second limit depend on it.
base::Time modTime(const struct stat& st) {
  return base::Time(std::chrono::duration_cast<base::Time::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  return dir + "/" + std::string(name);
}

// Uses lstat, so for a symbolic link this is the link's own time, not its target's. Any failure,
// not just a lacking file, comes back as nullopt.
std::optional<base::Time> modTimeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return modTime(st);
}

// An entry whose stat failed stays in the list with has_info false, and each caller decides about
// it: pruning skips it, while claiming may still take it.
base::Result<std::vector<dirEntry>> readDir(const std::string& dir) {
  auto listed = fileutil::ListFolder(dir, /*stat_each=*/true);
  if (!listed) return base::Fail(listed.error());
  std::vector<dirEntry> out;
  out.reserve(listed->size());
  for (fileutil::FolderEntry& e : *listed) {
    dirEntry entry;
    entry.name = std::move(e.name);
    entry.is_dir = e.is_dir;
    if (e.info) {
      entry.has_info = true;
      entry.mod = modTime(*e.info);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// The size test must come first: for a shorter name the subtraction would wrap and substr would
// throw.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The last suffix alone decides the state of a file: "a.json" is stored, "a.json.uploading" is
// claimed, and ".a.json.tmp" matches neither test.
bool isBatchName(std::string_view name) { return endsWith(name, ".json"); }
bool isClaimName(std::string_view name) {
  return endsWith(name, std::string(".json") + std::string(kUploadingSuffix));
}
// "." + name + ".tmp": a batch being written.
bool isTempName(std::string_view name) {
  // The dot and ".json.tmp" take 10 characters, so more than 10 means that the batch has at least
  // one character of name.
  return name.size() > 10 && name.front() == '.' && endsWith(name, ".json.tmp");
}

// Cuts by length without looking at the text, so the path must really end in the claim suffix.
std::string withoutClaimSuffix(std::string_view path) {
  return std::string(path.substr(0, path.size() - kUploadingSuffix.size()));
}

}  // namespace

// ---- Files ----

base::Error createNewFile(const std::string& path, std::string_view data) {
  // O_EXCL makes an existing file an error instead of overwriting it. That failure returns before
  // the unlink below, so a file created by someone else is left alone.
  fileutil::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return base::ErrnoError("create " + path);
  base::Error err;
  // Write, fsync and close are each checked, because a disk error may show up only at a later
  // step. The first failure is the one reported.
  if (int e = fileutil::WriteAll(fd.get(), data); e != 0) {
    err = base::ErrnoError("write " + path, e);
  } else if (::fsync(fd.get()) != 0) {
    err = base::ErrnoError("fsync " + path);
  } else if (fd.Close() != 0) {
    err = base::ErrnoError("close " + path);
  }
  // The error already holds its errno here, so closing and unlinking cannot change it. No partial
  // file is left under the name unless the unlink itself fails.
  if (err) {
    fd.Reset();
    ::unlink(path.c_str());
  }
  return err;
}

// ---- JSON forms ----

base::Json counterJson(const Counter& c) {
  base::Json j = base::Json::object();
  j["signal"] = c.Signal;
  j["bucket"] = c.Bucket;
  j["count"] = c.Count;
  return j;
}

std::string pendingPayloadBytes(const pendingPayload& p) {
  // Keys come out in the order they are set. The test compares the stored text exactly, so moving
  // these assignments changes the result.
  base::Json j = base::Json::object();
  j["version"] = p.Version;
  j["os"] = p.OS;
  base::Json list = base::Json::array();
  for (const auto& c : p.Counters) list.push_back(counterJson(c));
  j["counters"] = std::move(list);
  return base::CompactJson(j);
}

// Checks shape and types only. Limits and allowed values are left to validPendingPayload and
// validCounter, so a successful parse does not mean that the batch may be uploaded.
base::Result<pendingPayload> parsePendingPayload(std::string_view bytes) {
  namespace jd = base::jsondecode;
  auto parsed = base::ParseJsonKeepNumbers(bytes);
  if (!parsed) return base::Fail(parsed.error());
  const base::Json& j = *parsed;
  pendingPayload p;
  // A bare JSON null gives an empty payload, not an error; having no counters, it then fails
  // validPendingPayload.
  if (j.is_null()) return p;
  if (!j.is_object()) return base::Fail(jd::TypeError(j, "pendingPayload", "pendingPayload"));
  if (auto err = jd::DecodeString(jd::Field(j, "version"), p.Version, "pendingPayload.version")) {
    return base::Fail(err);
  }
  if (auto err = jd::DecodeString(jd::Field(j, "os"), p.OS, "pendingPayload.os")) {
    return base::Fail(err);
  }
  const base::Json* list = jd::Field(j, "counters");
  if (list != nullptr && !list->is_null()) {
    if (!list->is_array()) {
      return base::Fail(jd::TypeError(*list, "pendingPayload.counters", "[]Counter"));
    }
    for (const base::Json& item : *list) {
      Counter c;
      if (!item.is_null()) {
        if (!item.is_object()) {
          return base::Fail(jd::TypeError(item, "pendingPayload.counters", "Counter"));
        }
        if (auto err = jd::DecodeString(jd::Field(item, "signal"), c.Signal, "Counter.signal")) {
          return base::Fail(err);
        }
        if (auto err = jd::DecodeString(jd::Field(item, "bucket"), c.Bucket, "Counter.bucket")) {
          return base::Fail(err);
        }
        // The count has to be a JSON integer: 1.5 and "1" both fail the whole payload instead of
        // being rounded or converted.
        if (auto err = jd::DecodeInt(jd::Field(item, "count"), c.Count, "Counter.count")) {
          return base::Fail(err);
        }
      }
      // A null item still adds a default Counter, so it counts toward the batch limit, and
      // validCounter refuses it for its empty signal.
      p.Counters.push_back(std::move(c));
    }
  }
  return p;
}

// ---- Validation ----

namespace {

// Matched exactly by validCounter, so a counter with a new signal is refused there until its name
// is added here.
constexpr std::string_view kAllowedSignals[] = {
    "finish_reason",
    "empty_final",
    "provider_error",
    "cache_hit",
    "tool_error",
    "compaction",
    "turns",
    "recovery_failure",
    "recovery_rule_continue",
    "recovery_review_continue",
    "recovery_human_prompt",
    "recovery_human_continue",
    "recovery_human_revise",
    "recovery_review_error",
    "recovery_repeat_prompt",
    "recovery_review_latency",
    "client_surface",
    "client_version",
    "settings_language",
    "cli_mode",
    "cli_profile",
    "cli_permission_mode",
    "cli_session_mode",
    "cli_turn_latency",
    "cli_exit",
};

constexpr std::string_view kUploadOS[] = {"linux", "darwin", "windows", "freebsd", "android"};

}  // namespace

// Judges the batch as a whole; the contents of each counter are validCounter's part. The size
// limit applies to the version as given, including any spaces around it.
bool validPendingPayload(std::string_view version, std::string_view os,
                         const std::vector<Counter>& counters) {
  if (!IsReleaseVersion(version) || version.size() > kMaxVersionBytes) return false;
  if (std::ranges::find(kUploadOS, os) == std::end(kUploadOS)) return false;
  return !counters.empty() && counters.size() <= kMaxBatchCounters;
}

bool validCounter(std::string_view signal, std::string_view bucket, int64_t count) {
  if (std::ranges::find(kAllowedSignals, signal) == std::end(kAllowedSignals)) return false;
  if (count < 1 || count > kMaxCount) return false;
  if (bucket.empty() || bucket.size() > kMaxBucketBytes) return false;
  // Compares bytes against ASCII ranges, so capitals, hyphens and each byte of a non-ASCII
  // character are refused: "a-b" and "Count" both fail.
  return std::ranges::all_of(
      bucket, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ---- Writing and pruning ----

base::Error appendPending(std::string_view home, std::string_view version, std::string_view os,
                          const std::vector<Counter>& counters, base::Clock& clock) {
  // Nothing to store counts as success and creates no folder. A blank home must stop here, because
  // joining an empty one would give a path directly under the root.
  if (counters.empty() || base::TrimUnicodeSpace(home).empty()) return {};
  const std::string dir = joinPath(std::string(home), kPendingDir);
  if (auto err = fileutil::MkdirAll(dir, 0700)) return err;
  // One clock reading serves both the pruning ages and the file name.
  const base::Time now = clock.Now();
  // An unreadable folder, or old files that cannot be deleted, also end here, and the caller sees
  // no error.
  if (!prunePending(dir, now)) return {};  // full of batches in flight: this one is dropped

  std::string bytes = pendingPayloadBytes({std::string(version), std::string(os), counters});
  auto suffix = base::RandomHex(8);
  if (!suffix) return suffix.error();
  const int64_t nanos =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // The time, process id and 16 random hex digits keep names apart, even for two batches written
  // by one process at the same instant.
  const std::string name = fmt::format("{}-{}-{}.json", nanos, ::getpid(), *suffix);
  // The ".tmp" ending hides the half-written file from claimPendingFiles. Keeping it in the same
  // folder lets the rename below publish the complete, synced batch in one step.
  const std::string tmp = joinPath(dir, "." + name + ".tmp");
  if (auto err = createNewFile(tmp, bytes)) return err;
  const std::string final_path = joinPath(dir, name);
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Built before the unlink, which could overwrite errno.
    base::Error err = base::ErrnoError("rename " + tmp + " " + final_path);
    ::unlink(tmp.c_str());
    return err;
  }
  return {};
}

// Returns whether one more batch fits, not whether anything was deleted. Expired files go first,
// then stale claims become stored batches again, and only then are the oldest stored batches
// removed to make room.
bool prunePending(const std::string& dir, base::Time now) {
  auto entries = readDir(dir);
  if (!entries) return false;
  struct item {
    std::string path;
    base::Time mod;
  };
  std::vector<item> candidates;
  size_t in_flight = 0;
  for (const auto& e : *entries) {
    // A folder is left alone even when it is named like a batch.
    if (e.is_dir || !e.has_info) continue;
    const std::string path = joinPath(dir, e.name);
    // A writer that died between its write and its rename leaves its temporary file.
    if (isTempName(e.name)) {
      // Temporary files never count toward the limit; a younger one may still have a live writer.
      if (now - e.mod > kClaimStaleAfter) ::unlink(path.c_str());
      continue;
    }
    const bool claim = isClaimName(e.name);
    if (!claim && !isBatchName(e.name)) continue;
    // Comes before the claim handling, so an expired claim is deleted and not given back.
    if (now - e.mod > kPendingMaxAge) {
      ::unlink(path.c_str());
      continue;
    }
    if (!claim) {
      candidates.push_back({path, e.mod});
      continue;
    }
    // The limit is inclusive, matching claimPendingFiles: a claim exactly 120 seconds old is stale
    // in both, one of 119 seconds in neither.
    if (now - e.mod >= kClaimStaleAfter) {
      std::string back = withoutClaimSuffix(path);
      if (::rename(path.c_str(), back.c_str()) == 0) {
        // The rename keeps the modification time, so e.mod still holds for sorting. If the rename
        // fails, the file is counted as in flight below.
        candidates.push_back({std::move(back), e.mod});
        continue;
      }
    }
    ++in_flight;
  }
  // Oldest first; files with equal times keep their listing order.
  std::ranges::stable_sort(candidates, {}, &item::mod);
  size_t present = candidates.size() + in_flight;
  for (const auto& c : candidates) {
    // Stops once there is room for one. With 63 stored batches and 1 claim, 64 are present, so one
    // deletion leaves 63 and the new batch brings it back to 64. Claims are never deleted here, so
    // 64 of them leave no room.
    if (present < kMaxPendingFiles) break;
    // A file that cannot be deleted still takes its place.
    if (::unlink(c.path.c_str()) == 0 || errno == ENOENT) --present;
  }
  return present < kMaxPendingFiles;
}

// ---- Claiming ----

base::Result<std::vector<pendingClaim>> claimPendingFiles(const std::string& dir, base::Time now) {
  // Works in two passes: stale claims first get their batch names back, then every batch is
  // claimed by the same exclusive rename. A recovered batch thus has no shortcut, and processes
  // competing for it still end up with one winner.
  auto entries = readDir(dir);
  if (!entries) return base::Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.is_dir || !e.has_info || !isClaimName(e.name)) continue;
    if (now - e.mod < kClaimStaleAfter) continue;
    const std::string path = joinPath(dir, e.name);
    ::rename(path.c_str(), withoutClaimSuffix(path).c_str());
  }
  // Listed again because the first listing still has the recovered batches under their claim
  // names.
  entries = readDir(dir);
  if (!entries) return base::Fail(entries.error());
  std::vector<pendingClaim> claimed;
  for (const auto& e : *entries) {
    // has_info is not required here: a batch without a known time can still be claimed, with now
    // standing in for its time.
    if (e.is_dir || !isBatchName(e.name)) continue;
    const std::string path = joinPath(dir, e.name);
    std::string claim = path + std::string(kUploadingSuffix);
    // Stamped before the rename, which keeps the time: a claim never shows the batch's older
    // time, which would let another process take it back as stale while it is being uploaded.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);  // now
    // Only the process whose rename succeeds uploads the file.
    if (fileutil::RenameNoReplace(path.c_str(), claim.c_str()) != 0) continue;
    // e.mod was read before the stamp above, so it is the batch's earlier time, which
    // giveBackClaim needs to restore.
    claimed.push_back({std::move(claim), e.has_info ? e.mod : now});
  }
  return claimed;
}

// A file that is already gone counts as settled. After any other failure the path stays in
// outstanding, so the caller can still see that the claim exists.
void removeClaim(const std::string& path, std::set<std::string>& outstanding) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) outstanding.erase(path);
}

// Restoring the earlier time keeps a failed upload from making the batch look new, which would
// postpone its expiry and its turn in the oldest-first deletion.
void giveBackClaim(const pendingClaim& claim) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(claim.mod.time_since_epoch());
  // Splits the count into whole seconds and the rest: 1'760'000'000'123'456'789 becomes
  // 1'760'000'000 s and 123'456'789 ns.
  const timespec mod{static_cast<time_t>(ns.count() / 1'000'000'000),
                     static_cast<long>(ns.count() % 1'000'000'000)};
  const timespec times[2] = {mod, mod};
  // Moved back first: a claim that showed the old time while still ours could be taken back and
  // uploaded by another process, and this rename would then hand that process's claim back too.
  const std::string back = withoutClaimSuffix(claim.path);
  // If the claim is no longer there, stop: a file now under the batch name is not ours to stamp.
  if (::rename(claim.path.c_str(), back.c_str()) != 0) return;
  ::utimensat(AT_FDCWD, back.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace kestovan::telemetry
