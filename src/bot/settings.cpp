// Chat settings resolution: the model, workspace root, tool approval mode and attached session a
// chat's controller is built for, from the gateway's layers (defaults, the connection's or else
// the platform's channel with its remembered session mappings, the first matching route, the
// chat's runtime override). A layer only replaces what it says; it never clears a lower value.
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"

namespace kestovan::bot {
namespace {


std::string modeOrAskDefault(std::string_view word) {
  std::string mode = normalizeOptionalBotToolApprovalMode(word);
  return mode.empty() ? "ask" : mode;
}

using layeredOptions = std::tuple<std::string, std::string, std::string>;

}  // namespace

std::string normalizeOptionalBotToolApprovalMode(std::string_view word) {
  const std::string w = botLowerWord(word);
  if (w == "ask") return "ask";
  if (w == "auto") return "auto";
  if (w == "yolo" || w == "full" || w == "bypass" || w == "full-access") return "yolo";
  return "";
}

void applyBotChannelOptions(const ChannelConfig& channel, std::string& model,
                            std::string& workspace_root, std::string& mode) {
  if (std::string v = botTrimmed(channel.Model); !v.empty()) model = std::move(v);
  if (std::string v = botTrimmed(channel.WorkspaceRoot); !v.empty())
    workspace_root = std::move(v);
  if (std::string v = normalizeOptionalBotToolApprovalMode(channel.ToolApprovalMode); !v.empty()) {
    mode = std::move(v);
  }
}

bool routeMatchesMessage(const RouteConfig& route, const InboundMessage& msg) {
  auto trimmedMatches = [](std::string_view want, std::string_view have) {
    std::string_view w = base::TrimUnicodeSpace(want);
    return w.empty() || w == base::TrimUnicodeSpace(have);
  };
  if (!trimmedMatches(route.ConnectionID, msg.ConnectionID)) return false;
  // Platform and chat type are compared exactly, as configured.
  if (!route.Platform.empty() && route.Platform != msg.Platform) return false;
  if (!route.ChatType.empty() && route.ChatType != msg.ChatType) return false;
  return trimmedMatches(route.ChatID, msg.ChatID) && trimmedMatches(route.UserID, msg.UserID) &&
         trimmedMatches(route.ThreadID, msg.ThreadID);
}

std::tuple<std::string, std::string, std::string> sessionMappingIdentity(
    const InboundMessage& msg) {
  if (msg.ChatType == kChatGroup || msg.ChatType == kChatGuild) {
    return {msg.ChatType, botTrimmed(msg.UserID), ""};
  }
  if (msg.ChatType == kChatThread) {
    std::string thread = botTrimmed(msg.ThreadID);
    if (thread.empty()) thread = botTrimmed(msg.ChatID);
    return {msg.ChatType, "", std::move(thread)};
  }
  return {"", "", ""};
}

bool sessionMappingMatches(const SessionMapping& mapping, const InboundMessage& msg) {
  if (base::TrimUnicodeSpace(mapping.RemoteID) != base::TrimUnicodeSpace(msg.ChatID)) return false;
  auto [chat_type, user, thread] = sessionMappingIdentity(msg);
  std::string_view want_type = base::TrimUnicodeSpace(mapping.ChatType);
  // A mapping without chat type names a whole chat: it matches only chats that have no per-member
  // or per-thread identity.
  if (want_type.empty()) return chat_type.empty();
  return want_type == chat_type && base::TrimUnicodeSpace(mapping.UserID) == user &&
         base::TrimUnicodeSpace(mapping.ThreadID) == thread;
}

std::string workspaceRootForSessionMapping(std::string_view current, const SessionMapping& m) {
  if (std::string root = botTrimmed(m.WorkspaceRoot); !root.empty()) return root;
  if (botLowerWord(m.Scope) == "global") return "";
  return std::string(current);
}

layeredOptions BotGateway::applyRouteOptions(std::string model, std::string workspace_root,
                                             std::string mode, const InboundMessage& msg) {
  // Routes never change while the gateway runs: read without the lock.
  for (const auto& route : cfg.Routes) {
    if (!routeMatchesMessage(route, msg)) continue;
    applyBotChannelOptions(route.Channel, model, workspace_root, mode);
    break;
  }
  return {std::move(model), std::move(workspace_root), std::move(mode)};
}

layeredOptions BotGateway::applyRuntimeOverrideOptions(std::string model,
                                                       std::string workspace_root, std::string mode,
                                                       const InboundMessage& msg) {
  if (auto ov = sessionRuntimeOverrideForMessage(msg)) {
    applyBotChannelOptions(ov->channel, model, workspace_root, mode);
  }
  return {std::move(model), std::move(workspace_root), std::move(mode)};
}

namespace {

// Defaults, channel, mapping and route: every layer below the runtime override.
layeredOptions configuredOptions(BotGateway& gw, const InboundMessage& msg) {
  std::string model, root, mode;
  std::optional<ChannelConfig> channel;
  {
    std::lock_guard lock(gw.mu);
    model = gw.cfg.Model;
    root = gw.cfg.WorkspaceRoot;
    mode = modeOrAskDefault(gw.cfg.ToolApprovalMode);
    // A connection's own channel hides the platform's entirely, its mappings included.
    if (!msg.ConnectionID.empty()) {
      if (auto it = gw.cfg.ConnectionChannels.find(msg.ConnectionID);
          it != gw.cfg.ConnectionChannels.end()) {
        channel = it->second;
      }
    }
    if (!channel) {
      if (auto it = gw.cfg.Channels.find(msg.Platform); it != gw.cfg.Channels.end()) {
        channel = it->second;
      }
    }
  }
  if (channel) {
    applyBotChannelOptions(*channel, model, root, mode);
    for (const auto& mapping : channel->SessionMappings) {
      if (!sessionMappingMatches(mapping, msg)) continue;
      root = workspaceRootForSessionMapping(root, mapping);
      break;
    }
  }
  return gw.applyRouteOptions(std::move(model), std::move(root), std::move(mode), msg);
}

}  // namespace

layeredOptions BotGateway::sessionOptionsForMessage(const InboundMessage& msg) {
  auto [model, root, mode] = configuredOptions(*this, msg);
  return applyRuntimeOverrideOptions(std::move(model), std::move(root), std::move(mode), msg);
}

sessionProfile BotGateway::sessionProfileForMessage(const InboundMessage& msg) {
  auto [model, root, mode] = configuredOptions(*this, msg);
  // One read of the override serves both its channel and its session path.
  const std::optional<sessionRuntimeOverride> ov = sessionRuntimeOverrideForMessage(msg);
  if (ov) applyBotChannelOptions(ov->channel, model, root, mode);
  sessionProfile profile;
  profile.model = botTrimmed(model);
  profile.workspaceRoot = botTrimmed(root);
  profile.toolApprovalMode = modeOrAskDefault(mode);
  if (ov) profile.sessionPath = canonicalBotPath(ov->sessionPath);
  return profile;
}

}  // namespace kestovan::bot
