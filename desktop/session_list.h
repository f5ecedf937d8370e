// The history panel's list of the saved sessions of the active tab's session folder, with titles,
// open and current flags, topic bindings, the bot chats sessions are routed from and recovery
// flags.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace kestovan::session {
struct SessionInfo;
}

namespace kestovan::desktop {

struct SessionMeta {
  std::string Path;
  std::string Preview;
  std::string Title;
  int64_t Turns = 0;
  int64_t CreatedAt = 0;       // Unix ms
  int64_t LastActivityAt = 0;  // Unix ms
  int64_t ModTime = 0;         // = LastActivityAt
  int64_t DeletedAt = 0;       // trashed sessions only
  bool Current = false;
  bool Open = false;
  std::string Scope;
  std::string WorkspaceRoot;
  std::string TopicID;
  std::string TopicTitle;
  std::string Kind;  // "channel" for a session a bot chat routes to
  std::string Channel;
  std::string ChannelLabel;
  std::string RemoteID;
  std::string ChatType;
  std::string UserID;
  std::string ThreadID;
  std::string SessionSource;
  bool Recovered = false;
  bool RecoveryCopy = false;
};
base::Json ToJson(const SessionMeta& m);

// The refusal of saved-session operations while the active workbench target is a remote host:
// "CAPABILITY_UNAVAILABLE: Remote saved-session management is not available in V1".
base::Error remoteSavedSessionManagementErr();

struct channelSessionRoute {
  std::string channel;
  std::string channelLabel;
  std::string remoteID;
  std::string chatType;
  std::string userID;
  std::string threadID;
  std::string sessionSource;
};

SessionMeta sessionMetaFromInfo(const session::SessionInfo& s, std::string_view title, bool current,
                                bool open, int64_t deletedAt, std::string_view dir);
// Session runtime key -> route of the bot mappings ("auto" ones) that target sessions of dir;
// none when there is no route.
std::optional<std::map<std::string, channelSessionRoute>> channelSessionRoutesForDir(
    std::string_view dir);
std::string botSessionPathTarget(std::string_view sessionID);
std::string channelDisplayName(std::string_view provider, std::string_view domain);

}  // namespace kestovan::desktop
