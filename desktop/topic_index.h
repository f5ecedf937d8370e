// The sessions of a session folder by topic, read from their branch metadata. The index of a
// folder is kept while the folder's signature (name, size and modification time of every
// transcript and ".jsonl.meta" file) is unchanged; a changed signature rebuilds it, reading again
// only the metadata files whose own signature changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace kestovan::desktop {

// One transcript or ".jsonl.meta" file of a session folder.
struct topicSessionFileSignature {
  std::string Name;     // base name
  int64_t Size = 0;     // bytes
  int64_t ModTime = 0;  // Unix nanoseconds
  // A file replaced by rename with the same size and modification time still differs in these.
  uint64_t Inode = 0;
  int64_t ChangeTime = 0;  // Unix nanoseconds of the inode's last change
  bool operator==(const topicSessionFileSignature&) const = default;
};

// One session filed under a topic.
struct topicSessionMatch {
  std::string path;        // the folder key joined with the transcript's name
  base::Time updatedAt{};  // the metadata's update time (zero when it has none)
  std::string scope;       // "project" when the metadata's scope is exactly that, else "global"
  std::string workspaceRoot;
};

struct topicSessionDirIndex {
  std::vector<topicSessionFileSignature> signature;  // by Name, byte order
  // Trimmed topic id -> its sessions in ascending order of transcript file name.
  std::map<std::string, std::vector<topicSessionMatch>> byTopic;

  // The sessions of the trimmed topic id; null when it has none.
  const std::vector<topicSessionMatch>* sessionsOf(std::string_view topicID) const;
};

// The folder trimmed, made absolute and cleaned (letter case kept); "" for a blank path.
std::string topicSessionDirKey(std::string_view dir);
// The signatures of the folder's transcripts and ".jsonl.meta" files and the transcript names,
// both sorted; the error of reading the folder.
base::Result<std::pair<std::vector<topicSessionFileSignature>, std::vector<std::string>>>
topicSessionDirSnapshot(std::string_view dir);
bool topicSessionSignaturesEqual(const std::vector<topicSessionFileSignature>& a,
                                 const std::vector<topicSessionFileSignature>& b);
// The folder's index; empty for a blank path or a missing folder, an error when it cannot be
// read otherwise. Built outside the store's lock: of two builds at once the last stored wins.
base::Result<std::shared_ptr<const topicSessionDirIndex>> topicSessionIndexForDir(
    std::string_view dir);
// Some session of the topic has conversation content / is leased by another runtime. Sessions
// whose clean-up is pending count.
bool topicSessionIndexHasContentTopic(const topicSessionDirIndex& index, std::string_view topicID);
bool topicSessionIndexHasForeignLeaseTopic(const topicSessionDirIndex& index,
                                           std::string_view topicID);
// The topic's sessions in the folder, without those whose clean-up is pending; empty on error.
std::vector<topicSessionMatch> topicSessionMatches(std::string_view dir, std::string_view topicID);
// The topic's latest updated session in the folder (equal times: the smaller file name; a zero
// update time never); "" when none or either argument is blank.
std::string findTopicSession(std::string_view dir, std::string_view topicID);
// A target scope other than "project" takes global sessions; "project" takes project sessions of
// the same root.
bool topicSessionMatchMatchesTarget(const topicSessionMatch& m, std::string_view scope,
                                    std::string_view root);
// Drops the folder's stored index ("" does nothing).
void invalidateTopicSessionIndex(std::string_view dir);
// Drops the stored index of the folder that holds the session ("" does nothing).
void invalidateTopicSessionIndexForPath(std::string_view sessionPath);

}  // namespace kestovan::desktop
