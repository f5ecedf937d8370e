// The recovery gate's stateless rules: which tool results are failures and of which class, which
// successes are diagnostic reads, which proposals repeat a failed verification, which shell
// commands cross the high-risk boundary (and the narrow task-grant operation they belong to), which
// simple commands are known-safe mutations, and which paths a call writes.
//
// Every function here is pure: no state, no I/O, no locks, callable from any thread. None fails:
// unreadable input (arguments that are not JSON, commands that do not split into static words,
// wrappers whose command cannot be found, options missing their value) falls to the cautious side
// of the rule that reads it.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/interfaces.h"

namespace kestovan::recovery {

// The class of a counted failure.
using FailureClass = std::string;
inline constexpr std::string_view kFailureTransient = "transient";
inline constexpr std::string_view kFailureVerification = "verification";
inline constexpr std::string_view kFailureMutation = "mutation";
inline constexpr std::string_view kFailureExecution = "execution";

// One observed failure as the gate keeps it (and writes it to the session's recovery file).
struct FailureEvent {
  FailureClass Class;
  std::string Tool;
  std::string ArgsSummary;
  std::string Subject;
  std::string ErrSummary;
  std::string OutputExcerpt;
  std::string SourceAgent;
  std::string TaskID;
  std::string TaskScopeID;
  bool ReadOnly = false;
  bool Verification = false;
  bool Mutates = false;
  int RepeatCount = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  std::string Args;  // raw JSON text
  std::string Fingerprint;
  int SafeRetryLeft = 0;
  std::vector<std::string> DiagnosisNotes;

  bool operator==(const FailureEvent&) const = default;
};

// The verdict of the risk boundary. GrantKey and GrantDisplay name the narrow operation a user
// may allow for the rest of a task; both are empty when the command has no such boundary.
struct RiskVerdict {
  bool HighRisk = false;
  std::string GrantKey;
  std::string GrantDisplay;

  bool operator==(const RiskVerdict&) const = default;
};

// A task-grant boundary: key and display, both empty when there is none.
struct TaskGrantBoundary {
  std::string Key;
  std::string Display;

  bool operator==(const TaskGrantBoundary&) const = default;
};

// ---- Failures ---------------------------------------------------------------------------------

// Whether the tool result is a failure the gate counts.
bool QualifyingFailure(const agent::RecoveryObservation& obs);
// The class of a failed result: "transient" for time-outs, then "verification", "mutation",
// "execution".
FailureClass ClassifyFailure(const agent::RecoveryObservation& obs);
// Whether a successful result is a diagnostic read (listing, search, reading, a read-only shell
// command).
bool IsDiagnosticSuccess(const agent::RecoveryObservation& obs);
// Whether the proposal repeats the failed verification exactly and may use its one safe retry.
// failure may be null.
bool IsSafeVerificationRetry(const FailureEvent* failure, const agent::RecoveryProposal& proposal);

// ---- Risk boundary ----------------------------------------------------------------------------

// The verdict for a proposal: only the shell tool "bash" is judged by its command; a proposal
// already marked high risk stays so (without grant boundary).
RiskVerdict riskBoundaryForProposal(const agent::RecoveryProposal& proposal);
// The verdict for a shell command line. In strict mode every simple command must also be a
// known-safe mutation.
RiskVerdict bashRiskBoundary(std::string_view command, bool strict);
// Whether one simple command (its static words, the command word first) is high risk.
bool commandFieldsHighRisk(std::span<const std::string> words);

// Per-program rules. curlCommandHighRisk takes the words after "curl" in their written case; the
// others take lowered arguments (lowerFields).
bool gitCommandHighRisk(std::span<const std::string> args);
bool ghCommandHighRisk(std::span<const std::string> args);
bool ghAPICommandHighRisk(std::span<const std::string> args);  // the words after "api"
bool curlCommandHighRisk(std::span<const std::string> args);
bool wgetCommandHighRisk(std::span<const std::string> args);
bool httpCommandHighRisk(std::span<const std::string> args);  // "http", "https", "xh"

// The wrapped command of "env ..." and "command ..." (the words after the wrapper in, a tail of
// them out). std::nullopt when the wrapped command cannot be found; "command -v" yields no words.
std::optional<std::span<const std::string>> unwrapEnvCommand(std::span<const std::string> words);
std::optional<std::span<const std::string>> unwrapCommandBuiltin(
    std::span<const std::string> words);

// The command group of a gh call (its lowered arguments) and the words after it; an empty group
// when no argument names one. The words are a tail of args.
struct GhCommandGroup {
  std::string group;
  std::span<const std::string> rest;
};
GhCommandGroup ghCommandGroup(std::span<const std::string> args);

// ---- Known-safe mutations, task grants, write scopes ------------------------------------------

// Whether one simple command is a known-safe mutation (never true for a high-risk command).
bool commandFieldsKnownSafeMutation(std::span<const std::string> words);
// Whether a git command (lowered arguments) has a known-safe subcommand.
bool gitCommandKnownSafe(std::span<const std::string> args);
// The git subcommand of lowered arguments (global options and their values skipped), or "".
std::string gitSubcommand(std::span<const std::string> args);

// The task-grant boundary of one simple command: a plain push of one ref to one remote, or a
// comment on one pull request or issue.
TaskGrantBoundary commandFieldsTaskGrantBoundary(std::span<const std::string> words);
TaskGrantBoundary gitPushTaskGrantBoundary(std::span<const std::string> args);  // after "git"
TaskGrantBoundary ghTaskGrantBoundary(std::span<const std::string> args);       // after "gh"

// The cleaned paths a call writes, read from its arguments.
std::vector<std::string> WriteScopePaths(std::string_view tool, std::string_view args);
// Whether the proposal writes outside the neighbourhood (the paths and their folders) of the
// failed call's paths. failure may be null.
bool ScopeExpanded(const FailureEvent* failure, const agent::RecoveryProposal& proposal);

// ---- Small operations -------------------------------------------------------------------------

// Whether an error or output text reads as a time-out.
bool transientFailureText(std::string_view text);
// The trimmed "command" string of shell-tool arguments; "" for anything unreadable.
std::string commandFromArgs(std::string_view args);
// The text's words joined by single spaces.
std::string normalizeCommand(std::string_view text);
// Every word trimmed and lower-cased.
std::vector<std::string> lowerFields(std::span<const std::string> words);
// The lower-cased final path element of a command word ("/usr/bin/Git" gives "git").
std::string commandName(std::string_view word);
// The trimmed path members of JSON arguments, first occurrences only.
std::vector<std::string> pathsFromArgs(std::string_view args);
// Entries trimmed, empty ones dropped, first occurrences kept in order.
std::vector<std::string> uniqueStrings(std::span<const std::string> items);

// ---- Clipping ---------------------------------------------------------------------------------

// The trimmed text, at most limit bytes: a longer one is cut on a character boundary and ends in
// "…" (limit not positive: the trimmed text; limit 3 or less on a longer text: "…" alone).
std::string clipBytes(std::string_view text, int limit);
// clipBytes only when the limit is positive and below the trimmed length.
std::string clip(std::string_view text, int limit);
// A diagnosis note as kept: trimmed, at most 400 bytes.
std::string clipDiagnosisNote(std::string_view note);
// A one-line summary of call arguments: the "command", "path" or "file_path" string of a JSON
// object when one is set, else the text; white space collapsed; cut to limit bytes (200 when not
// positive) without regard to characters, then "…".
std::string ArgsSummary(std::string_view args, int limit);

// ---- Fingerprints -----------------------------------------------------------------------------

// The operation fingerprint: 64 lower-case hex digits of SHA-256 over tool, subject and preview
// (trimmed) and the normalised arguments.
std::string CallFingerprint(std::string_view tool, std::string_view subject,
                            std::string_view preview, std::string_view args);
// Arguments as compact JSON with sorted keys and numbers as doubles; text that is not JSON as it
// is; "" for no arguments.
std::string normalizeArgs(std::string_view args);

}  // namespace kestovan::recovery
