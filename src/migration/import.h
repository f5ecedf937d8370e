// The import of session folders written by earlier versions into the current session folders.
//
// A source folder may hold legacy event logs ("<stem>.events.jsonl" of an older schema),
// transcripts with nested tool calls, backups ("<stem>.jsonl.bak"), legacy metadata
// ("<stem>.meta.json": workspace and title), branch metadata, per-project sub-folders and stored
// subagent transcripts. Each session is written as a new transcript in the destination, or in its
// project's session folder when its workspace still exists; its title goes to the folder's
// ".titles.json". Source files are never changed; an existing target is never replaced.
//
// Marker files in the destination (".legacy-imported.*") record that a source was imported, so the
// work is done once; afterwards only "stranded" transcripts changed since the main marker's time
// are copied to their project folders (rehoming).
//
// The only file moved is a transcript that an earlier run filed flat in the destination and whose
// workspace now has a project folder: it moves with all its side files, under the session's save
// locks and only while no runtime holds its lease; otherwise a fresh copy is made instead.
//
//   int n = MigrateLegacySessions(legacy_dir, paths::SessionDir(),
//   paths::ProjectSessionDir).value();
//
// Runs on the caller's task, one file at a time; relies on existence tests just before each write,
// temporary files renamed into place and the save locks for sessions written through the session
// package.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "session/legacy_content.h"

namespace kestovan::migration {

// The session folder of a workspace's project, "" when it has none.
using ProjectDirResolver = std::function<std::string(std::string_view workspace)>;

// Copies the stored subagent transcripts (and their metadata) of the session `stem` from the
// source folder into the "subagents" folder of the target folder, never replacing a file. A
// failure keeps the import's markers unwritten so a later run retries.
using SubagentArtifactCopier = std::function<base::Error(
    const std::string& source_dir, const std::string& target_dir, const std::string& stem)>;

// The default copier: the stored subagent runs of the session `stem` as the transcript store
// lists them by parent session (agent::ListSubagentsByParent over the source folder). Each
// run's transcript (converted like a session transcript; a native event log is replayed and
// the session saved anew) and then its ".meta.json" go under the same names into
// "<target>/subagents"; a file already there is kept. Nothing to do when both folders are one.
// The first failure ends the copy and is returned ("copy subagent transcripts of <stem>: ...");
// a later run finishes the work.
base::Error copySubagentArtifactsByParent(const std::string& source_dir,
                                          const std::string& target_dir, const std::string& stem,
                                          const session::UserTextRules& rules = {});

// What an import uses besides its folders.
struct ImportOptions {
  ProjectDirResolver resolver;                   // empty: nothing is routed to project folders
  SubagentArtifactCopier copySubagentArtifacts;  // empty: copySubagentArtifactsByParent
  session::UserTextRules rules;                  // for sessions loaded to be copied
};

// The three entry points; they differ in their marker names only. Each returns the number of
// sessions imported, moved or rehomed; the error is set only when the save of a session rebuilt
// from a legacy event log fails, and then comes with the count so far.
struct ImportResult {
  int count = 0;
  base::Error err;
};
ImportResult MigrateLegacySessions(const std::string& source, const std::string& dest,
                                   const ImportOptions& opts);
ImportResult MigrateLegacySessionsFromConfigDir(const std::string& source, const std::string& dest,
                                                const ImportOptions& opts);
ImportResult MigrateLegacySessionsFromExplicitDir(const std::string& source,
                                                  const std::string& dest,
                                                  const ImportOptions& opts);

// The import with the given marker names (blank: ".legacy-imported" and
// ".legacy-imported.v3-jsonl").
ImportResult migrateLegacySessionsWithMarkers(const std::string& source, const std::string& dest,
                                              const ImportOptions& opts,
                                              std::string_view main_marker,
                                              std::string_view transcript_marker);

// ".legacy-imported.explicit." followed by the first 8 bytes of the SHA-256 of the trimmed,
// absolute, cleaned source path in hex.
std::string explicitLegacyImportMarker(std::string_view source);

// Adds title for "<stem>.jsonl" to dir's ".titles.json" unless it has a non-empty one already
// (or the index cannot be read). Written 0600 through a temporary file. Failures are silent.
void recordImportedTitle(const std::string& dir, const std::string& stem, std::string_view title);

}  // namespace kestovan::migration
