// The warning about tool-call steps that came back without the reasoning their provider needs
// replayed. It is shown once per incident: an incident starts with the first broken tool-call
// step of one provider configuration (its fingerprint) and ends with the next healthy one; an
// unresolved incident stays open for at most 24 hours after its warning. The incidents live in one
// state file shared by every agent of every process ("tool-call-reasoning-warning.json" in the
// state folder); each read-modify-write holds a process-wide mutex of that file first, then its
// cross-process lock file (waited for at most 200 ms). Every failure of the shared state leans
// towards showing the warning.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/release.h"

namespace kestovan::agent {

inline constexpr std::string_view kMissingReasoningWarnFile = "tool-call-reasoning-warning.json";
inline constexpr std::string_view kMissingReasoningWarnLock = "tool-call-reasoning-warning.lock";

// One incident of one provider configuration; times since the Unix epoch, 0 when unset.
struct missingReasoningIncident {
  std::string fingerprint;
  int64_t warnedAtUnixMs = 0;
  int64_t lastMissingAtUnixMs = 0;
  int64_t lastMissingAtUnixNano = 0;
  int64_t lastResolvedAtUnixNano = 0;

  // Open while the latest healthy step is older than the latest broken one.
  bool open() const { return lastResolvedAtUnixNano < lastMissingAtUnixNano; }
  int64_t lastEventUnixNano() const;

  bool operator==(const missingReasoningIncident&) const = default;
};

using missingReasoningIncidents = std::map<std::string, missingReasoningIncident, std::less<>>;

// Whether s is 64 lower-case hexadecimal digits.
bool validMissingReasoningFingerprint(std::string_view s);

// Checks a record read from the state file against now (ns since the epoch), trimming its
// fingerprint and completing its nanosecond field; false when the record is to be dropped.
bool normalizeMissingReasoningIncident(missingReasoningIncident& rec, int64_t now_unix_nano);

// The shared state: only the state folder; the process-wide tables are kept per state file.
struct missingReasoningWarnStateFile {
  // `clock` gives the current time of claims and resolutions; it must outlive the handle.
  explicit missingReasoningWarnStateFile(std::string dir, const base::Clock* clock = nullptr);

  const std::string& dir() const { return dir_; }
  const base::Clock* clock() const { return clock_; }
  std::string path() const;
  std::string lockPath() const;

  // True when the caller must show the warning for a broken step observed at t (zero: now).
  bool claimAt(std::string_view fingerprint, base::Time t);
  // True when the state records a healthy step observed at t (or needs no record of it).
  bool resolveAt(std::string_view fingerprint, base::Time t);

  // One claim under both locks: true when it starts a new incident, or on any failure.
  bool persistClaimAt(std::string_view fingerprint, base::Time t);
  // The valid incidents by fingerprint; a missing, damaged or old-format file gives none.
  base::Result<missingReasoningIncidents> load(base::Time now) const;
  // Writes at most the 256 latest incidents, sorted by fingerprint, atomically with mode 0600.
  base::Error save(const missingReasoningIncidents& incidents) const;
  // Creates the folder (0700) and takes the lock file, waiting at most 200 ms.
  base::Result<base::Releaser> acquire() const;

 private:
  base::Time now() const;
  // One read-modify-write under both locks: change's answer, or none when a lock or the file could
  // not be had.
  std::optional<bool> transact(base::Time t,
                               const std::function<bool(missingReasoningIncidents&)>& change);

  std::string dir_;
  const base::Clock* clock_;
};

// The handle of a configured state folder (trimmed); null for a blank one.
std::shared_ptr<missingReasoningWarnStateFile> missingReasoningWarnStateFor(
    std::string_view dir, const base::Clock* clock = nullptr);

// What an agent remembers of the warning between steps.
struct missingReasoningWarnFlags {
  bool warned = false;
  bool stateChecked = false;
  base::Time pendingResolveAt{};
};

// One tool-call step of a provider that needs its reasoning replayed: updates the flags and the
// shared state (null: none); true when the warning is to be shown now.
bool missingReasoningStep(missingReasoningWarnFlags& flags, missingReasoningWarnStateFile* state,
                          std::string_view fingerprint, base::Time now, bool healthy);

// The notice texts.
std::string missingReasoningWarnText(std::string_view provider_name);
std::string missingReasoningWarnDetail(size_t tool_calls);

}  // namespace kestovan::agent
