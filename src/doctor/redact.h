// Credential redaction of saved sessions: walks the session folders and rewrites every session file
// it knows (transcripts with their event logs, branch metadata, goal state, job records and logs)
// with the shared secret masking applied, so that keys and tokens pasted into a conversation or
// printed by a tool earlier no longer stand on disk. Sessions a running instance holds (their
// writer lease) are left alone; a dry run only counts what would change.
//
// Each folder of the tree is listed in full before any file in it is handled (the rewrites create
// and rename files beside the ones they replace; those are never visited), its files are handled
// in name order, and then its subfolders in name order. Only regular files are considered: links
// are neither followed nor rewritten, and a pipe or device is never opened.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "provider/types.h"

namespace kestovan::doctor {

// What one run did.
struct RedactSessionsResult {
  std::vector<std::string> Dirs;  // "dirs": absolute, cleaned, sorted; null when none
  int64_t FilesScanned = 0;       // "files_scanned": session files considered
  int64_t FilesChanged = 0;       // "files_changed": rewritten or deleted (would be, in a dry run)
  int64_t FilesSkipped = 0;       // "files_skipped": left alone because their lease is held
  int64_t BytesRewritten = 0;     // "bytes_rewritten"
  bool DryRun = false;            // "dry_run"
  std::vector<std::string> Errors;  // "errors": path + ": " + error; left out when empty
};

// Walks the folders (the session search folders when none is given) and masks the secrets of
// every session file in them. Never fails as a whole: each failure is one entry of Errors, and the
// walk goes on.
RedactSessionsResult RedactSessions(const std::vector<std::string>& dirs, bool dryRun);

// The result's JSON object, keys in field order.
base::Json ToJson(const RedactSessionsResult& r);
// Two-space indented JSON ("<", ">", "&" escaped) and a newline.
std::string ToJsonText(const RedactSessionsResult& r);

// --- The steps, for tests ---

// The folders to walk: the given ones, or sessionBundleSearchDirs() when the list is empty; each
// trimmed (blank ones skipped), made absolute (kept as is when that fails) and cleaned, kept once
// and only when it is an existing folder; sorted by byte order.
std::vector<std::string> redactSessionDirs(const std::vector<std::string>& dirs);

// What a session file is, by its base name (and, for job files, by its folder's name).
enum class sessionFileKind {
  kNone,  // not a session file (conflict logs, indexes, leases, other side files)
  kTranscript,
  kGuardianLog,
  kDamagedSalvage,  // ".events.jsonl.damaged"
  kEventLog,
  kBranchMeta,
  kGoalState,
  kJobRecord,  // ".json" in a folder named "*.jobs"
  kJobLog,     // ".log" in a folder named "*.jobs"
};
struct sessionFileRole {
  sessionFileKind kind = sessionFileKind::kNone;
  // The transcript the file belongs to (whose lease decides whether it is left alone).
  std::string owner;
};
sessionFileRole classifySessionFile(std::string_view path);

// What a handler did: files changed (0, 1 or 2), bytes counted, or the error.
struct redactOutcome {
  int64_t files = 0;
  int64_t bytes = 0;
  base::Error err;
};

// The transcript and its event log, through the session's own load and plain save. A transcript
// that does not exist is no change, but for a log beside it that yields no session: its text is
// masked (1 file).
redactOutcome redactSessionTranscript(const std::string& transcript, bool dryRun);
// The ".meta" of the transcript: its titles, goal, preview and recovery reason.
redactOutcome redactBranchMeta(const std::string& transcript, bool dryRun);
// Every string inside the file's first JSON value; rewritten compactly with sorted member names.
redactOutcome redactJSONFile(const std::string& path, bool dryRun);
// Deletes the torn event-log tails kept aside.
redactOutcome removeDamagedSalvage(const std::string& path, bool dryRun);
// The whole text of the file.
redactOutcome redactPlainTextFile(const std::string& path, bool dryRun);

// Whether masking changes the encoding of any of the messages.
bool messagesNeedRedaction(std::span<const provider::Message> msgs);
// Whether the event log at path holds a message that masking changes, or is damaged. A log that
// cannot be opened needs nothing.
bool eventLogNeedsRedaction(const std::string& path);
// The bytes the masked messages take as transcript lines (their encodings and a line feed each).
int64_t redactedEncodedSize(std::span<const provider::Message> msgs);
// Whether a running instance (this process or another) holds the transcript's writer lease; for
// a guardian log also the lease of the transcript it belongs to.
bool sessionRedactionLeaseHeld(const std::string& transcript);

}  // namespace kestovan::doctor
