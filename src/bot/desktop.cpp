// "/desktop" and the takeover road: the gateway's side of the desktop bridge. Both run on the
// dispatch task of the adapter that received the message and call the bridge with no gateway lock
// held. The desktop's approve and answer words here are the bridge's own: they never touch the
// gateway's pending approvals ("/approve", "/deny") or a chat's tool approval mode.
#include "bot/desktop.h"

#include <fmt/format.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unicode.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

constexpr std::string_view kDesktopUnavailable =
    "此 bot 未运行在桌面端进程内，/desktop 命令不可用。请在桌面端设置里启用 bot。";
constexpr std::string_view kDesktopUsage =
    "用法:\n"
    "/desktop status - 查看桌面端所有 live 会话\n"
    "/desktop watch on|off|status - 订阅/退订桌面事件推送(审批请求、任务完成/出错)\n"
    "/desktop approve <id> - 批准桌面会话的待审批操作\n"
    "/desktop deny <id> - 拒绝桌面会话的待审批操作\n"
    "/desktop answer <id> <选项编号或文本> - 回答桌面会话的提问\n"
    "/desktop takeover <tab> - 接管桌面会话，后续消息直接驱动它\n"
    "/desktop release - 解除接管，回到普通 bot 会话";
constexpr std::string_view kWatchOn =
    "已订阅桌面事件：审批请求、任务完成/出错会推送到本聊天。订阅已保存，桌面端重启后仍会生效。用 "
    "/desktop watch off 退订。";
constexpr std::string_view kWatchOnUnsaved =
    "已在本次运行中订阅桌面事件，但保存订阅失败；桌面端重启后可能需要重新订阅。";
constexpr std::string_view kWatchOff = "已退订桌面事件推送，持久化订阅也已移除。";
constexpr std::string_view kWatchOffUnsaved =
    "已在本次运行中退订桌面事件，但保存失败；桌面端重启后订阅可能恢复。";
constexpr std::string_view kWatching = "本聊天正在订阅桌面事件推送。用 /desktop watch off 退订。";
constexpr std::string_view kNotWatching = "本聊天未订阅桌面事件推送。用 /desktop watch on 订阅。";
constexpr std::string_view kNoSessions = "桌面端当前没有 live 会话。";
constexpr std::string_view kListingFooter =
    "\n\n用 /desktop watch on 订阅审批与完成事件；/desktop takeover <tab> 接管某个会话。";
constexpr std::string_view kTakeoverLostAdmin = "桌面接管已解除：当前账号不再具有 bot 管理员权限。";
constexpr std::string_view kTakeoverNoAttachments = "接管模式暂不支持转发附件，请发送文本。";

// The bridge's text, or its error's.
std::string bridgeReply(const std::pair<std::string, base::Error>& r) {
  return r.second ? r.second.Message() : r.first;
}

std::string desktopWatchCommand(DesktopBridge& bridge, const DesktopWatchRoute& route,
                                const std::vector<std::string>& words) {
  const std::string word = words.size() > 2 ? botLowerWord(words[2]) : "";
  if (word == "on") return std::string(bridge.SetWatch(route, true) ? kWatchOnUnsaved : kWatchOn);
  if (word == "off") {
    return std::string(bridge.SetWatch(route, false) ? kWatchOffUnsaved : kWatchOff);
  }
  // "status" is the listing's word, not the subscription's.
  if (word.empty() || word == "state") {
    return std::string(bridge.Watching(route) ? kWatching : kNotWatching);
  }
  return std::string(kDesktopUsage);
}

std::string desktopAnswerCommand(DesktopBridge& bridge, const std::vector<std::string>& words) {
  const std::string& id = words[2];
  auto [questions, found] = bridge.AskQuestions(id);
  if (!found) return fmt::format("未找到待回答的提问 {}（可能已在桌面端回答或已超时）。", id);
  return bridgeReply(bridge.Answer(id, parseAskAnswers(questions, botJoinWords(words, 3))));
}

}  // namespace

std::string_view desktopUsageText() { return kDesktopUsage; }

DesktopWatchRoute desktopWatchRouteForMessage(const InboundMessage& msg) {
  return DesktopWatchRoute{
      .ConnectionID = msg.ConnectionID,
      .Domain = msg.Domain,
      .Platform = msg.Platform,
      .ChatType = msg.ChatType,
      .ChatID = msg.ChatID,
  };
}

std::string formatDesktopSessions(const std::vector<DesktopSessionInfo>& sessions) {
  if (sessions.empty()) return std::string(kNoSessions);
  std::string out = fmt::format("桌面端 live 会话（{} 个）:\n", sessions.size());
  for (const DesktopSessionInfo& s : sessions) {
    std::string state;
    if (s.PendingPrompt) {
      state = "\u26a0\ufe0f 等待审批/回答";
    } else if (s.Running) {
      state = "\u25b6\ufe0f 执行中";
    } else if (s.Ready) {
      state = "空闲";
    } else {
      state = "启动中";
    }
    if (s.Detached) state += "·后台";
    std::string name = botTrimmed(s.Label);
    if (name.empty()) name = botTrimmed(s.Topic);
    if (name.empty()) name = "(未命名)";
    fmt::format_to(std::back_inserter(out), "\n- {} [{}]", name, state);
    if (const std::string ws = botTrimmed(s.Workspace); !ws.empty()) {
      fmt::format_to(std::back_inserter(out), "\n  项目: {}", ws);
    }
    fmt::format_to(std::back_inserter(out), "\n  tab: {}", s.TabID);
    for (const DesktopPendingInfo& p : s.Pending) {
      fmt::format_to(std::back_inserter(out), "\n  待{}: {}", p.Kind == "ask" ? "提问" : "审批",
                     p.ID);
      if (const std::string tool = botTrimmed(p.Tool); !tool.empty()) {
        fmt::format_to(std::back_inserter(out), " ({})", tool);
      }
    }
  }
  out += kListingFooter;
  return out;
}

std::string BotGateway::handleDesktopCommand(const InboundMessage& msg) {
  const std::shared_ptr<DesktopBridge> bridge = cfg.Desktop;
  if (!bridge) return std::string(kDesktopUnavailable);
  const std::vector<std::string> words = base::UnicodeFields(msg.Text);
  const std::string sub = words.size() > 1 ? botLowerWord(words[1]) : "";
  const DesktopWatchRoute route = desktopWatchRouteForMessage(msg);

  if (sub.empty() || sub == "status" || sub == "sessions") {
    return formatDesktopSessions(bridge->Sessions());
  }
  if (sub == "watch") return desktopWatchCommand(*bridge, route, words);
  // Deciding for the desktop and taking a tab over need an admin named as such.
  if ((sub == "approve" || sub == "deny" || sub == "answer" || sub == "takeover") &&
      !checkNamedAdmin(msg.Platform, msg)) {
    return std::string(kNoCommandRole);
  }
  if (sub == "approve" && words.size() >= 3) return bridgeReply(bridge->Approve(words[2], true));
  if (sub == "deny" && words.size() >= 3) return bridgeReply(bridge->Approve(words[2], false));
  if (sub == "answer" && words.size() >= 4) return desktopAnswerCommand(*bridge, words);
  if (sub == "takeover" && words.size() >= 3) {
    return bridgeReply(bridge->Takeover(route, words[2]));
  }
  if (sub == "release") return bridgeReply(bridge->Release(route));
  return std::string(kDesktopUsage);
}

bool BotGateway::divertToDesktopTakeover(const base::Context& ctx,
                                         const std::shared_ptr<Adapter>& adapter,
                                         const InboundMessage& msg) {
  const std::string_view trimmed = base::TrimUnicodeSpace(msg.Text);
  // Slash texts are never forwarded: command words were answered before, other slash texts
  // belong to the chat's own session.
  if (trimmed.starts_with('/')) return false;
  const std::shared_ptr<DesktopBridge> bridge = cfg.Desktop;
  if (!bridge) return false;
  const DesktopWatchRoute route = desktopWatchRouteForMessage(msg);
  if (bridge->TakeoverTab(route).empty()) return false;

  if (!checkNamedAdmin(msg.Platform, msg)) {
    (void)bridge->Release(route);
    sendText(ctx, adapter, kTakeoverLostAdmin, msg);
    return true;
  }
  if (trimmed.empty()) {
    sendText(ctx, adapter, kTakeoverNoAttachments, msg);
    return true;
  }
  auto [text, err] = bridge->DriveInput(route, msg.Text);
  if (err) {
    sendText(ctx, adapter, err.Message(), msg);
  } else if (!botBlank(text)) {
    sendText(ctx, adapter, text, msg);
  }
  return true;
}

}  // namespace kestovan::bot
