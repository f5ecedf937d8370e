// Side files of a session: the cleanup-pending marker of a deletion in progress, and the removal
// of lease and lock files that no live runtime holds.
//
// A session is deleted in two phases: MarkCleanupPending hides it from every listing and lookup,
// the caller removes its files, and ClearCleanupPending (last) drops the mark. A deletion cut
// short keeps its marker and is finished by the next reconciliation of the folder (reconcile.h).
//
// The marker "<stem>.cleanup-pending.json" is two-space JSON without a final line feed, written
// through a temporary file and a rename (mode 0600), so a reader never sees a torn one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::session {

// The content of a cleanup-pending marker.
// The suffix of a removal marker beside its session's transcript.
inline constexpr std::string_view kCleanupPendingSuffix = ".cleanup-pending.json";

struct CleanupPendingMeta {
  std::string Operation;  // "operation": what the deletion is part of, trimmed
  int64_t CreatedAt = 0;  // "createdAt": Unix milliseconds

  bool operator==(const CleanupPendingMeta&) const = default;
};

// One pending deletion of a folder.
struct CleanupPendingInfo {
  std::string SessionPath;  // folder + marker name without ".cleanup-pending.json" + ".jsonl"
  std::string MarkerPath;
  CleanupPendingMeta Meta;
};

// The marker bytes: {"operation", "createdAt"} with two-space indentation, no final line feed.
std::string EncodeCleanupPendingMeta(const CleanupPendingMeta& meta);
// Reads a marker: a JSON object (keys matched without regard to letter case, others ignored).
base::Result<CleanupPendingMeta> DecodeCleanupPendingMeta(std::string_view text);

// The transcript's marker path ("" for a blank path).
std::string CleanupPendingPath(std::string_view transcript);
// Marks the transcript's deletion as begun (operation trimmed, now). A blank path does nothing.
// The folder is created (0755) when missing.
base::Error MarkCleanupPending(std::string_view transcript, std::string_view operation);
// Drops the mark; a missing marker or a blank path is no error.
base::Error ClearCleanupPending(std::string_view transcript);

// Something exists at the transcript's cleanup-pending marker path.
bool IsCleanupPending(std::string_view transcript);
// The path is not blank and no cleanup is pending for it.
bool IsVisibleSession(std::string_view transcript);

// The markers of folder, by SessionPath (byte order). A blank or missing folder gives none. A
// blank marker gives an empty meta; an unreadable one fails the call, an undecodable one with
// "read cleanup-pending marker <path>: <cause>". A marker that vanishes meanwhile is skipped.
base::Result<std::vector<CleanupPendingInfo>> ListCleanupPending(std::string_view folder);

// Deletes the transcript's ".lease.json" file (at lease_info_path) unless its lease is claimed in
// this process or another runtime holds the lease lock. The record goes only while no
// ".lease.lock" file exists or while this call holds it.
base::Error removeStaleSessionLeaseInfoSidecar(std::string_view transcript,
                                               std::string_view lease_info_path);
// Deletes the transcript's ".lease.lock" file (at lease_lock_path) unless its lease is claimed in
// this process or another handle holds the file. Nothing to do is no error.
base::Error removeStaleSessionLeaseLockSidecar(std::string_view transcript,
                                               std::string_view lease_lock_path);
// Deletes the transcript's ".lock" file (at lock_path) unless its lease is claimed in this
// process or held by another runtime, or another handle holds the file.
base::Error removeStaleSessionLockSidecar(std::string_view transcript, std::string_view lock_path);

// unlink(2) where a missing file is no error.
base::Error removeSessionFileIfPresent(const std::string& path);

// One entry of a session folder.
struct sessionFolderEntry {
  std::string name;
  bool dir = false;      // a folder (links are not followed)
  bool regular = false;  // a regular file (a link is neither)
};
// The entries of folder other than "." and "..", in no particular order. A missing folder is
// the open error itself (base::ErrnoOf gives ENOENT).
base::Result<std::vector<sessionFolderEntry>> readSessionFolder(const std::string& folder);

}  // namespace kestovan::session
