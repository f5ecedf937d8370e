// What the desktop keeps of its projects: the projects file "desktop-projects.json" in the
// program's home folder (roots, titles, colours, topic lists, pins, deleted topics, the sidebar's
// order), its normalisation, the one read-modify-write that changes it, the list helpers used on
// its lists, and the path comparisons of project roots. The topic files of each scope are in
// topic_files.h.
//
// The path helpers compare paths exactly (letter case counts): "<root>/App" and "<root>/app"
// are two projects.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/topic_files.h"

namespace kestovan::desktop {

struct desktopProject {
  std::string Root;
  std::string Title;
  std::string Color;
  std::vector<std::string> Topics;        // newest first
  std::vector<std::string> PinnedTopics;  // in pin order
};

struct desktopProjectFile {
  std::string GlobalTitle;
  std::string GlobalColor;
  std::vector<std::string> GlobalTopics;        // newest first
  std::vector<std::string> GlobalPinnedTopics;  // in pin order
  std::vector<std::string> DeletedTopics;       // most recently deleted first
  std::vector<std::string> PinnedProjects;      // roots, in pin order
  std::vector<std::string> SidebarOrder;        // "__global__" or project roots
  std::vector<desktopProject> Projects;         // in list order
};

struct desktopTabsFile;

// The default title of a new topic.
inline constexpr std::string_view kNewTopicTitle = "新的会话";

// ---- the projects file ----

// The global folder's entry in the sidebar order.
inline constexpr std::string_view kGlobalSidebarToken = "__global__";

// "desktop-projects.json" in the program's home folder.
std::string desktopProjectsFilePath();
// The normalised content; empty when missing, unreadable or not JSON. Never fails.
desktopProjectFile loadProjectsFile();
// Normalises and writes the whole file.
base::Error saveProjectsFile(desktopProjectFile file);
// The change returns whether it changed the file (or an error: nothing is written). The one
// read-modify-write of the file, under a process-wide lock.
using projectsFileChange = std::function<base::Result<bool>(desktopProjectFile& file)>;
base::Error updateProjectsFile(const projectsFileChange& change);
// Applied after every read and before every write.
void normalizeProjectsFile(desktopProjectFile& file);
std::vector<std::string> normalizeSidebarOrder(const std::vector<std::string>& order,
                                               const std::vector<desktopProject>& projects);
// One of the eight colour names, lower-cased and trimmed; "" otherwise.
std::string normalizeProjectColor(std::string_view color);

base::Error prependTopicsInProjectsFileOpts(std::string_view root,
                                            const std::vector<std::string>& topicIDs,
                                            bool addProjectWhenMissing, bool skipDeleted);
// addProjectWhenMissing false, skipDeleted true.
base::Error prependTopicsInProjectsFile(std::string_view root,
                                        const std::vector<std::string>& topicIDs);
// One topic put first in the root's list (a missing project created) and taken off the deleted
// topics: addProjectWhenMissing and not skipDeleted.
base::Error prependTopicInProjectsFile(std::string_view root, std::string_view topicID);
base::Error removeTopicFromProjectsFile(std::string_view topicID);
// "project root is required" for an empty root.
base::Error addProject(std::string_view root, std::string_view title);
// An empty root renames (colours) the global folder.
base::Error renameProject(std::string_view root, std::string_view title);
base::Error setProjectColor(std::string_view root, std::string_view color);
base::Error removeProject(std::string_view root);
// Read from the file, or from one already loaded (a caller asking for several tabs).
std::string projectColor(std::string_view root);
std::string projectColor(const desktopProjectFile& file, std::string_view root);
std::string globalProjectColor();
std::string globalProjectColor(const desktopProjectFile& file);
// "Global" when none is stored.
std::string globalProjectTitle();
std::string globalProjectTitle(const desktopProjectFile& file);
std::string projectDisplayName(const desktopProject& project);

// ---- list helpers (copies in, new lists out; entries trimmed, blanks dropped) ----
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);
std::vector<std::string> prependUniqueString(const std::vector<std::string>& list,
                                             std::string_view s);
std::vector<std::string> removeString(const std::vector<std::string>& list, std::string_view s);
bool containsDesktopString(const std::vector<std::string>& list, std::string_view s);
bool sameStringList(const std::vector<std::string>& a, const std::vector<std::string>& b);
// Pinned ids that are present first (in pin order), then the rest in order.
std::vector<std::string> pinnedTopicIDs(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& pinned);

// ---- start-up ----
// Once per home folder (the marker "desktop-projects-legacy-recovered"): projects from the last
// workspace, the old workspace list and the project tabs. Whether any was added.
base::Result<bool> recoverLegacyProjectSidebarRoots(const desktopTabsFile& tabs);
std::vector<std::string> desktopMCPMigrationRoots(const desktopTabsFile& tabs);
bool existingDirectory(std::string_view path);
base::Error writeLegacyProjectSidebarRecoveryMarker(std::string_view path);

// ---- paths ----

// Trimmed, made absolute and cleaned; "" stays "".
std::string cleanDesktopPath(std::string_view path);
// Both cleaned paths non-empty and equal.
bool sameDesktopPath(std::string_view a, std::string_view b);
// Trimmed and made absolute (the trimmed text when that fails); "" stays "".
std::string normalizeProjectRoot(std::string_view root);
// Both roots normalised and cleaned, non-empty and equal.
bool sameProjectRoot(std::string_view a, std::string_view b);
// The key of roots and session folders in maps: the cleaned path (letter case kept).
std::string projectRootKey(std::string_view path);
// The index of the first project with the same root (sameProjectRoot), or -1.
int projectIndexByRoot(const std::vector<desktopProject>& projects, std::string_view root);
// Whether an entry is the same root (false for an empty root).
bool projectRootInList(const std::vector<std::string>& roots, std::string_view root);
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

}  // namespace kestovan::desktop
