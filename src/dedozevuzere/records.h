// Research tasks: the durable record of one long-running research goal in the workspace, one
// folder per task under ".kestovan/dedozevuzere". This header holds the records as they lie on
// disk, their JSON forms, the rules for task ids and create tokens, the slug and fingerprint
// functions and the validation of each record. It touches no file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace kestovan::dedozevuzere {

using base::Time;

// Lists read as null stay null through a rewrite and empty ones stay [], so every list of a
// stored record is optional: none is null (or absent), an empty vector is [].
using StringList = std::optional<std::vector<std::string>>;

struct AllowedOperations {
  bool Write = false;
  bool Network = false;
  bool Publish = false;

  bool operator==(const AllowedOperations&) const = default;
};

struct SuccessCriterion {
  std::string ID;
  std::string Description;
  bool Required = false;
  StringList EvidenceIDs;

  bool operator==(const SuccessCriterion&) const = default;
};

// "state/task_spec.json".
struct TaskSpec {
  std::string TaskID;
  std::string Goal;
  StringList Scope;
  StringList NonGoals;
  dedozevuzere::AllowedOperations AllowedOperations;
  std::optional<std::vector<SuccessCriterion>> SuccessCriteria;

  bool operator==(const TaskSpec&) const = default;
};

inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusBlocked = "blocked";
inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusComplete = "complete";
inline constexpr std::string_view kStatusInvalid = "invalid";

// "state/progress.json".
struct Progress {
  std::string Status;
  int64_t Iteration = 0;
  std::string CurrentDirection;
  int64_t StaleCount = 0;
  int64_t PivotCount = 0;
  std::string BlockedReason;
  Time UpdatedAt{};  // Time{} is the zero time

  bool operator==(const Progress&) const = default;
};

// One element of "state/directions_tried.json".
struct DirectionTried {
  std::string Fingerprint;
  std::string Summary;
  int64_t FirstSeenIteration = 0;
  int64_t LastSeenIteration = 0;
  int64_t Count = 0;

  bool operator==(const DirectionTried&) const = default;
};

// One line of "state/findings.jsonl".
struct Finding {
  std::string ID;
  std::string Kind;  // "file", "test", "manual", "review", "command", "benchmark"
  std::string Summary;
  std::string Source;
  std::string Command;  // omitted when empty
  StringList Paths;     // omitted when empty
  bool Accepted = false;
  Time CreatedAt{};

  bool operator==(const Finding&) const = default;
};

// One line of "logs/heartbeat.jsonl".
struct Heartbeat {
  std::string Status;  // "starting_turn", "turn_done", "warning"
  int64_t Iteration = 0;
  std::string Message;  // omitted when empty
  Time CreatedAt{};

  bool operator==(const Heartbeat&) const = default;
};

// A task as the store hands it out.
struct Task {
  std::string ID;
  std::string Root;  // the task folder: the store root joined with the id
  TaskSpec Spec;
  std::string CreateToken;  // set only on the task returned by creation
};

struct CreateOptions {
  std::function<Time()> Now;  // the current time when unset
  std::string CreateToken;    // generated when empty
  StringList Scope;
  StringList NonGoals;
  dedozevuzere::AllowedOperations AllowedOperations;
  std::vector<SuccessCriterion> SuccessCriteria;
};

// Fields left unset keep their stored value.
struct ProgressPatch {
  std::optional<std::string> Status;
  std::optional<std::string> CurrentDirection;
  std::optional<std::string> BlockedReason;
};

struct Direction {
  std::string Summary;
  std::vector<std::string> AcceptedEvidenceIDs;
  Time Now{};  // the zero time means the current time
};

struct ValidationError {
  std::string File;   // a file's base name, or "task" for the folder itself
  std::string Field;  // the JSON key concerned, empty for the whole file
  std::string Error;

  bool operator==(const ValidationError&) const = default;
};

struct ValidationReport {
  bool Valid = true;
  std::vector<ValidationError> Errors;

  void Add(std::string file, std::string field, std::string error);
};

// "[{file field error} {file field error}]", the form messages embed.
std::string FormatValidationErrors(const std::vector<ValidationError>& errors);

// JSON forms, keys in their stored order. Decoding matches keys without regard to ASCII case,
// ignores unknown keys, reads missing keys and null as zero values (null lists stay null) and
// fails on a value of the wrong type.
base::Json ToJson(const TaskSpec& spec);
base::Json ToJson(const Progress& progress);
base::Json ToJson(const std::vector<DirectionTried>& directions);
base::Json ToJson(const Finding& finding);
base::Json ToJson(const Heartbeat& heartbeat);
base::Result<TaskSpec> TaskSpecFromJson(const base::Json& v);
base::Result<Progress> ProgressFromJson(const base::Json& v);
base::Result<std::vector<DirectionTried>> DirectionsFromJson(const base::Json& v);
base::Result<Finding> FindingFromJson(const base::Json& v);
base::Result<Heartbeat> HeartbeatFromJson(const base::Json& v);

// The longest JSONL line (without its "\n") a full read of a journal file accepts.
inline constexpr size_t kMaxJSONLLine = 65535;

// The compact line of a finding (without "\n"). Its free-text fields (summary, source, command)
// are clipped at code-point boundaries, the longest first, until the line fits kMaxJSONLLine;
// a finding whose id or paths alone are too long fails.
base::Result<std::string> EncodeFindingLine(const Finding& finding);
// The same for a heartbeat, clipping its message.
base::Result<std::string> EncodeHeartbeatLine(const Heartbeat& heartbeat);

// Task ids and create tokens.
base::Error validateTaskID(std::string_view id);
base::Error validateCreateToken(std::string_view token);
// "-txn-" and the lower-case hex of the first 16 bytes of the token's SHA-256.
std::string createTokenTaskIDMarker(std::string_view token);
// 32 lower-case hex digits of 16 bytes from getrandom(2).
base::Result<std::string> generateCreateToken();

// Slugs and fingerprints.
std::string slugify(std::string_view text);
std::string slugifyUnbounded(std::string_view text);
bool containsNonASCIIWord(std::string_view text);
std::string directionFingerprint(std::string_view summary);
// 32-bit FNV-1a of the bytes.
uint32_t fnv1a32(std::string_view data);

// Record validation.
void validateTaskSpec(ValidationReport& report, std::string_view dir_task_id, const TaskSpec& spec);
void validateProgress(ValidationReport& report, const Progress& progress);
base::Error validateFinding(const Finding& finding);
base::Error validateHeartbeat(const Heartbeat& heartbeat);

// The text helpers the records share: white space as Unicode's (U+0085, U+00A0, U+3000, ...),
// lower-casing per code point (invalid UTF-8 becomes U+FFFD).
std::string_view TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
// s cut to at most max_bytes, never inside a UTF-8 sequence.
std::string_view CutAtCodePoint(std::string_view s, size_t max_bytes);

}  // namespace kestovan::dedozevuzere
