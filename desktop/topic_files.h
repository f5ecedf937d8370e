// The topic files of a scope: titles, title sources ("auto" or "manual"), creation times and the
// bookkeeping of automatic titling, each a JSON object keyed by topic id in the scope folder
// (".kestovan" in a project root; "global" in the program's home folder for the global scope,
// root ""). Display loaders never fail and give up after 200 ms; update loaders report read errors
// other than a missing file. Each file is changed under one process-wide lock per path.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

// A topic's automatic-title bookkeeping.
struct topicAutoTitleMeta {
  int Stage = 0;
  int UserTurns = 0;
  std::string BasisHash;
  int64_t UpdatedAt = 0;  // Unix ms
  bool operator==(const topicAutoTitleMeta&) const = default;
};

// What the tab model proposes as a topic's automatic title.
struct topicAutoTitleRecord {
  std::string title;
  int stage = 0;
  int userTurns = 0;
  std::string basisHash;
};

std::string topicScopeDir(std::string_view root);
std::string topicTitlesPath(std::string_view root);
std::string topicTitleSourcesPath(std::string_view root);
std::string topicCreatedAtsPath(std::string_view root);
std::string topicAutoTitleMetaPath(std::string_view root);

// Display loaders: empty on any failure (missing, unreadable, slow, damaged).
std::map<std::string, std::string> loadTopicTitles(std::string_view root);
std::map<std::string, std::string> loadTopicTitleSources(std::string_view root);
std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view root);
std::map<std::string, topicAutoTitleMeta> loadTopicAutoTitleMeta(std::string_view root);

// Update loaders: a missing or damaged file is empty; other read errors are returned.
base::Result<std::map<std::string, std::string>> loadStringMapForUpdate(std::string_view path);
base::Result<std::map<std::string, int64_t>> loadInt64MapForUpdate(std::string_view path);
base::Result<std::map<std::string, std::string>> loadTopicTitlesForUpdate(std::string_view root);
base::Result<std::map<std::string, std::string>> loadTopicTitleSourcesForUpdate(
    std::string_view root);
base::Result<std::map<std::string, int64_t>> loadTopicCreatedAtsForUpdate(std::string_view root);
base::Result<std::map<std::string, topicAutoTitleMeta>> loadTopicAutoTitleMetaForUpdate(
    std::string_view root);

base::Error saveTopicTitles(std::string_view root, const std::map<std::string, std::string>& m);
base::Error saveTopicTitleSources(std::string_view root,
                                  const std::map<std::string, std::string>& m);
base::Error saveTopicCreatedAts(std::string_view root, const std::map<std::string, int64_t>& m);
base::Error saveTopicAutoTitleMeta(std::string_view root,
                                   const std::map<std::string, topicAutoTitleMeta>& m);

// The trimmed title (removed when empty) and its trimmed source (removed when either is empty);
// a "manual" source, or "auto" with a default title, drops the topic's auto-title record.
base::Error setTopicTitleWithSource(std::string_view root, std::string_view topicID,
                                    std::string_view title, std::string_view source);
// Under each file's lock, reloaded for update: each given entry stored where the topic's entry
// is blank, the removed ids dropped, saved when that changed the file. A file whose read fails
// is left as it is and its error returned.
base::Error addMissingTopicTitles(std::string_view root,
                                  const std::map<std::string, std::string>& entries,
                                  const std::vector<std::string>& removed);
base::Error addMissingTopicTitleSources(std::string_view root,
                                        const std::map<std::string, std::string>& entries,
                                        const std::vector<std::string>& removed);
// Nothing for a blank id, a stage below 1 or an empty hash.
base::Error recordTopicAutoTitleMeta(std::string_view root, std::string_view topicID,
                                     const topicAutoTitleRecord& proposal);
base::Error deleteTopicAutoTitleMeta(std::string_view root, std::string_view topicID);
// Removed for a non-positive time or an empty id.
base::Error setTopicCreatedAt(std::string_view root, std::string_view topicID, int64_t unixMillis);
base::Error deleteTopicCreatedAt(std::string_view root, std::string_view topicID);
// Under one lock: the title (default the new-topic title) and source (default "manual") stored,
// the topic put first in its scope's list, taken off the deleted topics, a missing project
// created; "topicID is required" for a blank id.
base::Error ensureTopicIndexed(std::string_view scope, std::string_view root,
                               std::string_view topicID, std::string_view title,
                               std::string_view source);
// The stored title (trimmed); "Global" for the global scope, else the new-topic title.
std::string topicTitleForTab(std::string_view scope, std::string_view root,
                             std::string_view topicID);

// The process-wide lock of one topic file (by its cleaned path), held around every
// read-modify-write of it, so concurrent edits of a scope's file are applied one after another.
std::unique_lock<std::mutex> lockTopicFile(std::string_view path);

}  // namespace kestovan::desktop
