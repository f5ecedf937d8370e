// The names of the files that accompany a session transcript, and of the per-workspace files of a
// remote serve process. Every reader, renamer, copier and deleter of these files takes the names
// from here. Pure functions of their text arguments: no state, no file access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::store {

// The transcript path without its final ".jsonl" (a path without it is its own stem).
std::string sessionStem(std::string_view transcript);

// Side files of the transcript at path P with stem S. Each returns "" for an empty path; the
// three marked (trimmed) first trim surrounding white space, the others use the path as given.
std::string SessionMeta(std::string_view transcript);             // P + ".meta"
std::string SessionGoalState(std::string_view transcript);        // S + ".goal-state.json"
std::string SessionEventLog(std::string_view transcript);         // S + ".events.jsonl"
std::string SessionEventLogDamaged(std::string_view transcript);  // S + ".events.jsonl.damaged"
std::string SessionEventIndex(std::string_view transcript);       // S + ".event-index.json"
std::string SessionConflictLog(std::string_view transcript);      // S + ".conflicts.jsonl"
std::string SessionGuardianLog(std::string_view transcript);      // S + ".guardian.jsonl"
std::string SessionCheckpointDir(std::string_view transcript);    // S + ".ckpt"
std::string SessionRecoveryState(std::string_view transcript);    // S + ".recovery.json" (trimmed)
std::string SessionJobsDir(std::string_view transcript);          // S + ".jobs" (trimmed)
std::string SessionCleanupPending(std::string_view transcript);   // S + ".cleanup-pending.json"
                                                                  // (trimmed)
std::string SessionLeaseInfo(std::string_view transcript);        // P + ".lease.json"
std::string SessionLeaseLock(std::string_view transcript);        // P + ".lease.lock"
std::string SessionLockFile(std::string_view transcript);         // P + ".lock"

// The side files removed together with a transcript, in this order: meta, goal state, event
// log, damaged event log, event index, conflict log, recovery state. None for a blank path.
std::vector<std::string> SessionSidecarFiles(std::string_view transcript);

// Whether a file name (or path) names a transcript: it ends in ".jsonl" but not in
// ".events.jsonl", ".conflicts.jsonl" or ".guardian.jsonl" (surrounding white space ignored).
bool IsSessionTranscriptName(std::string_view name);

// One file-name component for a remote workspace path ("/" separated), distinct for distinct
// paths: the path with "/" and ":" turned into "-" (bounded to 180 bytes), "-" and the FNV-1a 64
// hash of the path in 16 hex digits. "/" gives "root-cbf29ce484222325".
std::string RemoteWorkspaceSlug(std::string_view workspace);

// The files of a remote serve process for a workspace slug W: "serve-" + W + extension.
std::string RemoteServeStateName(std::string_view slug);  // ".json"
std::string RemoteServeTokenName(std::string_view slug);  // ".token"
std::string RemoteServeLogName(std::string_view slug);    // ".log"
std::string RemoteServePortName(std::string_view slug);   // ".port"
std::string RemoteServePidName(std::string_view slug);    // ".pid"
std::string RemoteServeLockName(std::string_view slug);   // ".lock"

// component when it fits in limit bytes; otherwise its longest prefix of at most limit - 17
// bytes that is valid UTF-8, "-" and the FNV-1a 64 hash of the whole component in 16 hex digits.
std::string boundRemoteComponent(std::string_view component, size_t limit);

}  // namespace kestovan::store
