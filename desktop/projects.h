// What the desktop keeps of its projects and topics: the project list (roots, titles, colours,
// topic order, the global workspace's title and topics, deleted topics) and each topic's title,
// title source ("auto" or "manual") and creation time. A projectStore serves them; until the
// files of the sidebar exist the App keeps them in memory (newMemoryProjectStore).
//
// The path helpers compare paths exactly (letter case counts): "<root>/App" and "<root>/app"
// are two projects.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestovan::desktop {

struct desktopProject {
  std::string Root;
  std::string Title;
  std::string Color;
  std::vector<std::string> Topics;  // newest first
};

struct desktopProjectsFile {
  std::string GlobalTitle;
  std::string GlobalColor;
  std::vector<std::string> GlobalTopics;
  std::vector<std::string> DeletedTopics;
  std::vector<desktopProject> Projects;  // in list order
};

// A topic's automatic-title bookkeeping.
struct topicAutoTitleMeta {
  int Stage = 0;
  int UserTurns = 0;
  std::string BasisHash;
  int64_t UpdatedAt = 0;  // Unix ms
  bool operator==(const topicAutoTitleMeta&) const = default;
};

// Topic roots: "" holds the topics of the global scope, a project root those of that project.
class projectStore {
 public:
  virtual ~projectStore() = default;
  virtual desktopProjectsFile loadProjectsFile() = 0;
  // Adds the project, or stores the new spelling of an existing root (and the title when one is
  // given); "project root is required" for an empty root.
  virtual base::Error addProject(std::string_view root, std::string_view title) = 0;
  // Takes the id off the deleted topics and puts it first in the root's topic list.
  virtual base::Error prependTopicInProjectsFile(std::string_view root,
                                                 std::string_view topicID) = 0;
  virtual std::map<std::string, std::string> loadTopicTitles(std::string_view root) = 0;
  virtual std::map<std::string, std::string> loadTopicTitleSources(std::string_view root) = 0;
  // Unix milliseconds.
  virtual std::map<std::string, int64_t> loadTopicCreatedAts(std::string_view root) = 0;
  // The trimmed title (removed when empty) and its trimmed source (removed when either is empty);
  // a "manual" source, or "auto" with a default title, drops the topic's auto-title record.
  virtual base::Error setTopicTitleWithSource(std::string_view root, std::string_view topicID,
                                              std::string_view title, std::string_view source) = 0;
  // Removed for a non-positive time or an empty id.
  virtual base::Error setTopicCreatedAt(std::string_view root, std::string_view topicID,
                                        int64_t unixMillis) = 0;
  virtual base::Error deleteTopicAutoTitleMeta(std::string_view root, std::string_view topicID) = 0;
  // Topic id -> bookkeeping of the root; empty on failure.
  virtual std::map<std::string, topicAutoTitleMeta> loadTopicAutoTitleMeta(
      std::string_view root) = 0;
  // Nothing for a blank id, a stage below 1 or an empty hash; else stores {stage, user turns,
  // hash, now} for the topic.
  virtual base::Error recordTopicAutoTitleMeta(std::string_view root, std::string_view topicID,
                                               std::string_view title, int stage, int userTurns,
                                               std::string_view basisHash) = 0;
  // Under one lock: stores the title (default the new-topic title) and its source and puts the
  // topic first in its project's list ("global" scope: the global list); "topicID is required"
  // for an empty id.
  virtual base::Error ensureTopicIndexed(std::string_view scope, std::string_view projectRoot,
                                         std::string_view topicID, std::string_view title,
                                         std::string_view source) = 0;
};

// Projects and topics kept in memory only (nothing survives the process).
std::shared_ptr<projectStore> newMemoryProjectStore();

// The default title of a new topic.
inline constexpr std::string_view kNewTopicTitle = "新的会话";

// Trimmed, made absolute and cleaned; "" stays "".
std::string cleanDesktopPath(std::string_view path);
// Both cleaned paths non-empty and equal.
bool sameDesktopPath(std::string_view a, std::string_view b);
// Trimmed and made absolute (the trimmed text when that fails); "" stays "".
std::string normalizeProjectRoot(std::string_view root);
// Both roots normalised and cleaned, non-empty and equal.
bool sameProjectRoot(std::string_view a, std::string_view b);
// The index of the first project with the same root (sameProjectRoot), or -1.
int projectIndexByRoot(const std::vector<desktopProject>& projects, std::string_view root);
// The listed ids trimmed, blank ones and repeats dropped, then the titled ids not listed, in
// ascending order.
std::vector<std::string> orderedTopicIDs(const std::vector<std::string>& listed,
                                         const std::map<std::string, std::string>& titles);
// The UTC time after a "topic_" or "legacy_" prefix (YYYYMMDD-hhmmss) in Unix milliseconds; 0.
int64_t topicIDCreatedAt(std::string_view topicID);
// The root the scope's topics are filed under: "" for "global", the root otherwise.
std::string topicTitleRoot(std::string_view scope, std::string_view root);
// An automatic default title ("New session", "新的会话", "新的會話") in the desktop's language
// (locale 2: "新的会话", 3: "新的會話", else "New session"); any other title as stored.
std::string localizedTopicTitle(std::string_view title, std::string_view source, int locale);
// The directory of the trimmed session path; "" for an empty path.
std::string sessionListCacheDirForPath(std::string_view sessionPath);

// Whether a session folder is one the desktop knows, and of which kind: the user session folder
// and the global workspace's are "global", a listed project's is "project" with that root.
struct legacyMigrationTarget {
  bool found = false;
  std::string kind;  // "global" or "project"
  std::string root;  // the project's root for "project"
};

}  // namespace kestovan::desktop
