// The sidebar's tree: the global folder and the projects at the top, their topics below, and the
// live session runtimes of a topic that has two or more, joined from the projects file, the topic
// files, the cached session listings of every known session folder and the open tabs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"

namespace kestovan::session {
struct SessionInfo;
}

namespace kestovan::desktop {

struct WorkspaceTab;
struct topicSummary;

struct ProjectNode {
  std::string Key;
  std::string Kind;  // "global_folder", "global_topic", "global_session", "project", "topic",
                     // "session"
  std::string Label;
  std::string Root;
  std::string TopicID;
  std::string SessionPath;
  std::string ProjectColor;
  int64_t Turns = 0;
  int64_t CreatedAt = 0;
  int64_t LastActivityAt = 0;
  bool Open = false;
  bool Running = false;
  std::string Status;
  bool Pinned = false;
  bool Recovered = false;
  std::string RecoveryReason;
  std::string RecoveryDigest;
  std::string RecoveryParentID;
  bool IsolatedWorktree = false;
  std::vector<ProjectNode> Children;
};
base::Json ToJson(const ProjectNode& n);

// What the tree knows of one live session runtime.
struct runtimeSessionStatus {
  std::string sessionPath;  // session runtime key
  std::string label;
  std::string titleSource;
  int64_t turns = 0;
  int64_t createdAt = 0;
  int64_t lastActivityAt = 0;
  bool open = false;
  bool running = false;
  std::string status;
  bool recovered = false;
  std::string recoveryReason;
  std::string recoveryDigest;
  std::string recoveryParentID;
};

// "<scope>_session_<16 hex of the SHA-256 of the session runtime key>".
std::string projectSessionNodeKey(std::string_view scope, std::string_view sessionPath);
std::string runtimeSessionTreeLabel(const WorkspaceTab* tab, std::string_view storedTitle,
                                    const session::SessionInfo& listed);
int64_t unixMilliOrZero(base::Time t);
bool topicHiddenAsRecoveryOnly(const topicSummary& summary, bool pinned,
                               const std::vector<runtimeSessionStatus>& statuses);
int64_t topicCreatedAtForTree(const std::map<std::string, int64_t>& createdAts,
                              std::string_view topicID);
std::vector<ProjectNode> applyProjectTreeOrder(std::vector<ProjectNode> nodes,
                                               const std::vector<std::string>& order);
std::vector<ProjectNode> applyPinnedProjectOrder(std::vector<ProjectNode> nodes,
                                                 const std::vector<std::string>& pinnedRoots);

}  // namespace kestovan::desktop
