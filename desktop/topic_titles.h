// Topic titles taken from a session's first user turns (topics whose title source is "auto"):
// the text rules, the proposal with its stage and basis hash, and the checks against titles the
// user set. The App's side (autosave, storing, the fallback when a topic tab opens) is in
// autosave.cpp and topic_titles.cpp.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestovan::session {
struct BranchMeta;
}

namespace kestovan::desktop {

struct topicTitleProposal {
  std::string title;
  int stage = 0;          // 1 or 3
  int userTurns = 0;      // user-authored turns of the session
  std::string basisHash;  // 16 lower-case hex digits
};

topicTitleProposal autoTopicTitleProposalFromSession(std::string_view sessionPath);
bool sessionHasManualDisplayTitle(std::string_view sessionPath);
std::string topicTitleFromSession(std::string_view sessionPath);
std::vector<std::string> topicTitleUserTurnsFromSession(std::string_view sessionPath);
std::string topicTitleFromUserTurns(const std::vector<std::string>& turns);
bool lowSignalTopicTitle(std::string_view title);
// "" for no title.
std::string topicTitleFromText(std::string_view text);
// "New session", "新的会话", "新的會話".
bool isDefaultTopicTitle(std::string_view title);
// The topic title stored with a session: the meta's topic title, else the folder's session title
// for the path's base name, each through topicTitleFromText; "" when neither gives one.
std::string storedSessionTopicTitle(std::string_view dir, std::string_view sessionPath,
                                    const session::BranchMeta& meta);

}  // namespace kestovan::desktop
