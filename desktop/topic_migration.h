// Keeping sessions and topics consistent per session folder: the topic index repair (topics named
// by sessions but missing from the projects and topic files are put back), the legacy migration
// (sessions saved before topics existed each get a "legacy_..." topic of their own), and the
// re-filing of one session restored from the trash. Each pass leaves an empty marker file in the
// folder that counts while no transcript or ".jsonl.meta" file there is newer.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::session {
struct BranchMeta;
struct SessionOrderInfo;
}  // namespace kestovan::session

namespace kestovan::desktop {

inline constexpr std::string_view kTopicIndexRepairMarker = ".topic-indexes-repaired-v2";
inline constexpr std::string_view kTopicMigrationMarker = ".topics-migrated-v2";

// Where the sessions of a session folder are filed: the user session folder and the global
// workspace's hold "global" sessions, a listed project's session folder that project's.
struct legacyMigrationTarget {
  std::string scope;           // "global" or "project"
  std::string workspaceRoot;   // the project's root; "" for "global"
  std::string topicFilesRoot;  // the root of the scope's topic files; "" for the global ones
  bool ok = false;             // false: a folder neither pass touches
};
// Folders compare by sameDesktopPath; projects in the projects file's order, the first wins.
legacyMigrationTarget legacyMigrationTargetForDir(std::string_view dir);

// The topic ids put back; empty when nothing was done or the pass failed.
std::vector<std::string> repairIndexedSessionTopics(std::string_view dir);
// The repaired ids followed by those created, each once.
std::vector<std::string> migrateLegacySessionsIntoGlobalTopics(std::string_view dir);
base::Error restoreSessionTopicIndex(std::string_view dir, std::string_view sessionPath);
std::string restoredSessionTopicTitle(std::string_view dir, std::string_view sessionPath,
                                      const session::BranchMeta& meta);
std::string indexedSessionTopicTitle(const std::map<std::string, std::string>& sessionTitles,
                                     const session::SessionOrderInfo& session,
                                     const session::BranchMeta& meta);
// "legacy_<session id, safe>_<12 hex of its SHA-256>"; "" for a blank id.
std::string legacySessionTopicID(std::string_view sessionPath);
// Drops the projects file's deleted topics from every map; those ids.
std::vector<std::string> pruneDeletedTopicEntries(
    const std::vector<std::map<std::string, std::string>*>& maps);
bool legacySessionScopeMatchesMigrationTarget(std::string_view scope, std::string_view root,
                                              const session::BranchMeta& meta);
bool legacySessionMetaMatchesMigrationTarget(std::string_view scope, std::string_view root,
                                             const session::BranchMeta& meta);

bool topicDirMarkerDone(std::string_view dir, std::string_view marker);
void markTopicDirMarkerDone(std::string_view dir, std::string_view marker);
// Removes both markers (missing ones are no failure).
base::Error invalidateTopicDirMarkers(std::string_view dir);
bool topicIndexRepairDone(std::string_view dir);
void markTopicIndexRepairDone(std::string_view dir);
bool topicMigrationDone(std::string_view dir);
void markTopicMigrationDone(std::string_view dir);

}  // namespace kestovan::desktop
