// The files a background job leaves: a log with its whole output and a JSON metadata record,
// in a private folder (0700) beside the session file (files 0600).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::jobs {

// The stored description of one job (its ".json" file).
struct ArtifactMeta {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string SessionID;
  std::string OwnerID;
  std::string Status;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool ArtifactComplete = false;
  std::string ArtifactError;
  std::string LogPath;  // file name alone
  int MutationEvidenceVersion = 0;
  bool HasMutationEvidence = false;
  std::string MutationRisk;
  std::vector<std::string> MutationPaths;
};

// One stored job as the command line lists it.
struct ArtifactView {
  std::string ID;
  std::string Kind;
  std::string Status;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  bool ArtifactComplete = false;
};

// The artifact folder of a session file ("" for an empty path).
std::string ArtifactDir(std::string_view session_path);
// Removes the session's artifact folder; a missing folder or an empty path is no error.
base::Error RemoveArtifacts(std::string_view session_path);
// The stored jobs of a session, newest first (equal starts by id).
base::Result<std::vector<ArtifactView>> ListArtifactViews(std::string_view session_path);

// Creates dir with its parents and sets it to 0700 even when it existed.
base::Error EnsurePrivateArtifactDir(const std::string& dir);
// The record as stored: two-space indent, no final line feed, <>& escaped.
std::string EncodeMeta(const ArtifactMeta& m);
// Writes the record atomically through ".job-meta-*.tmp" in the same folder.
base::Error WriteMeta(const std::string& path, const ArtifactMeta& m);
base::Result<ArtifactMeta> ReadMeta(const std::string& path);
// Sets from to 0600 and renames it to to, or copies and removes it across file systems. A file
// already at to is never replaced: the move then fails with EEXIST and from stays.
base::Error MoveArtifactFile(const std::string& from, const std::string& to);
// Whether a stored job in dir has all its files.
bool PersistedArtifactComplete(const std::string& dir, const ArtifactMeta& m);

}  // namespace kestovan::jobs
