// The sessions of a session folder by topic, read from their branch metadata. The index of a
// folder is cached: while the folder itself is unchanged (files are added, removed and their
// ".meta" files rewritten by renames in it) the cached index serves; otherwise the folder is
// listed, each transcript and ".meta" file examined, and only the metadata whose file changed is
// read again. Whether a session has conversation content is read from its transcript on first
// need and kept while the transcript is unchanged.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::desktop {

// One session of an indexed folder.
struct topicSessionRecord {
  std::string path;
  std::string scope;          // "project" when the metadata says so, else "global"
  std::string workspaceRoot;  // as the metadata records it
  base::Time updatedAt{};     // the metadata's update time, else the transcript's change time
  // Whether the conversation has a message other than a "system" one: false for a 0-byte file,
  // true for a transcript that cannot be loaded. Read once per transcript version.
  bool hasContent() const;

  struct contentProbe;
  std::shared_ptr<contentProbe> content;
};

struct topicSessionIndex {
  std::string dir;  // the cleaned folder
  // Topic id -> its sessions, most recently updated first (equal times: the smaller path first).
  std::map<std::string, std::vector<topicSessionRecord>> byTopic;

  const std::vector<topicSessionRecord>* sessionsOf(std::string_view topicID) const;
};

// The index of a folder; an error when it cannot be listed (a missing folder is an empty index).
base::Result<std::shared_ptr<const topicSessionIndex>> topicSessionIndexForDir(
    std::string_view dir);
// Some session of the topic has conversation content.
bool topicSessionIndexHasContentTopic(const topicSessionIndex& index, std::string_view topicID);
// Some session of the topic is leased by a runtime of another process.
bool topicSessionIndexHasForeignLeaseTopic(const topicSessionIndex& index,
                                           std::string_view topicID);
// The most recently updated session of the topic in the folder; "" when none (or the topic id is
// blank, or the folder cannot be listed).
std::string findTopicSession(std::string_view dir, std::string_view topicID);
// Drops the cached index of the folder that holds the session path ("" does nothing).
void dropTopicSessionIndexForPath(std::string_view sessionPath);

// One session filed under a topic.
struct topicSessionMatch {
  std::string path;
  base::Time updatedAt{};
  std::string scope;  // "project" or "global"
  std::string workspaceRoot;
};
// The topic's sessions in the folder, without those whose clean-up is pending; empty on error.
std::vector<topicSessionMatch> topicSessionMatches(std::string_view dir, std::string_view topicID);
bool topicSessionMatchMatchesTarget(const topicSessionMatch& m, std::string_view scope,
                                    std::string_view root);
// Drops the folder's cached index.
void invalidateTopicSessionIndex(std::string_view dir);
void invalidateTopicSessionIndexForPath(std::string_view sessionPath);

}  // namespace kestovan::desktop
