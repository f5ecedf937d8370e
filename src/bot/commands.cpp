// The chat command interpreter: stopping and resetting a chat's session, approvals, recovery
// checkpoints and questions answered from the chat, the tool approval and queue modes, status and
// help; the project and session switching commands and "/desktop" are handed on after their role
// check. It runs on the dispatch task of the adapter that delivered the command; mu is held only
// for lookups and map updates, never around a controller call, a callback or a reply.
#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/unicode.h"
#include "bot/controller.h"
#include "bot/gateway.h"
#include "bot/index.h"
#include "bot/model.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "control/binding.h"
#include "event/event.h"

namespace kestovan::bot {
namespace {

// With the 10 ms poll below, "/new" checks a cancelled turn at most about 500 times before it goes
// on.
constexpr base::Duration kNewSessionWindDown = std::chrono::seconds(5);
constexpr base::Duration kNewSessionPoll = std::chrono::milliseconds(10);

constexpr std::string_view kStopped = "已停止当前任务。";
constexpr std::string_view kNewSessionStarted = "已开始新会话。";
constexpr std::string_view kNewSessionFailed = "新会话创建失败，请稍后重试。";
constexpr std::string_view kNewSessionLeaseFailed =
    "新会话创建失败：无法取得写入权限。请关闭其他 Kestovan 窗口或进程后重试。";
constexpr std::string_view kNoPendingApproval =
    "没有找到当前会话中的待审批操作，请重新触发一次操作。";
// Shown both when words are missing and when the answer selected nothing.
constexpr std::string_view kAnswerUsage = "用法: /answer <id> <选项或 q1=选项;q2=选项>";
constexpr std::string_view kNoSession = "没有找到当前会话。";
constexpr std::string_view kAnswered = "已提交回答。";
constexpr std::string_view kModeUsage = "用法: /yolo on|off|auto|status，或 /mode yolo|ask|auto";
// Starts with a line break because it is appended to the text that announces the new mode; the
// error message follows it.
constexpr std::string_view kModeSaveFailed = "\n当前会话已生效，但保存到设置失败：";
constexpr std::string_view kQueueUsage =
    "用法: /queue steer|followup|collect|interrupt|status|default";

// Fixed text that is not built from the dispatch code, so a command added to handleSlashCommand
// must be added here by hand.
constexpr std::string_view kHelp =
    "可用命令:\n"
    "/stop - 停止当前任务\n"
    "/new - 开始新会话\n"
    "/reset - 重置会话\n"
    "/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n"
    "/answer <id> <选项> - 回答 ask 问题\n"
    "/yolo on|off|auto|status - 切换或查看工具审批模式\n"
    "/mode yolo|ask|auto - 切换工具审批模式\n"
    "/queue steer|followup|collect|interrupt|status - 切换或查看队列模式\n"
    "/projects [关键词] - 查看可切换项目索引\n"
    "/use project <id|名称> - 将当前远端会话切到某个项目\n"
    "/sessions search <关键词> - 搜索可 attach 的历史会话\n"
    "/attach session <id|关键词> - 绑定当前远端会话到已有历史会话\n"
    "/search all <关键词> - 跨已索引项目检索文件内容\n"
    "/desktop status|watch|approve|deny|answer - 桌面端上帝视角(需内嵌运行)\n"
    "/status - 查看状态\n"
    "/help - 显示帮助";

// One recovery checkpoint command: what it tells the controller and what it replies.
struct recoveryCommand {
  // Compared with the whole first word of the message, so "/recovery-continue" does not catch
  // "/recovery-continue-task".
  std::string_view word;
  // Passed unchanged to ResolveRecovery.
  std::string_view action;
  std::string_view usage;
  std::string_view success;
  // Directly followed by the controller's error message in the reply, hence the trailing space in
  // the table.
  std::string_view failurePrefix;
  // The reply when the chat has no controller; each row picks the wording that fits its command.
  std::string_view noSession;
};

constexpr std::string_view kNoPendingConfirmation = "没有找到当前会话中的待确认操作。";
constexpr std::string_view kNoCheckpoint = "没有找到当前会话中的恢复检查点。";
// The note that goes with "/recovery-stop".
constexpr std::string_view kStopNote = "cancel this proposed action";

// "/recovery-revise" and "/recovery-stop" send the same action, "revise"; what tells them apart
// for the controller is the note, which handleSlashCommand fills in by comparing the word.
// Renaming a word here therefore means changing that comparison as well.
constexpr recoveryCommand kRecoveryCommands[] = {
    {"/recovery-continue", "continue", "用法: /recovery-continue <id>", "已继续。",
     "确认失败: ", kNoPendingConfirmation},
    {"/recovery-continue-task", "continue_task", "用法: /recovery-continue-task <id>",
     "已继续；本任务内同类操作将自动执行，范围扩大或风险升级仍会确认。",
     "确认失败: ", kNoPendingConfirmation},
    {"/recovery-revise", "revise", "用法: /recovery-revise <id> [补充要求]",
     "已拒绝当前变更并注入修改要求。", "修改方案失败: ", kNoCheckpoint},
    {"/recovery-stop", "revise", "用法: /recovery-stop <id>",
     "已取消当前变更；如需停止整个任务，请使用 /stop。", "取消变更失败: ", kNoCheckpoint},
};

// The pointer refers to the constant table, so it stays valid; null means the word is no recovery
// command.
const recoveryCommand* findRecoveryCommand(std::string_view word) {
  for (const auto& c : kRecoveryCommands) {
    if (c.word == word) return &c;
  }
  return nullptr;
}

// Normalises first, so a configured spelling and a stored mode get the same label. Whatever is not
// one of the three named modes falls through to the label for steering.
std::string_view queueModeLabel(std::string_view mode) {
  const std::string m = NormalizeQueueMode(mode);
  if (m == kQueueFollowup) return "逐条跟进";
  if (m == kQueueCollect) return "合并收集";
  if (m == kQueueInterrupt) return "打断重跑";
  return "即时补充";
}

// As above: a policy that is neither "new" nor "old" after normalising is shown as summarising.
std::string_view queueDropLabel(std::string_view drop) {
  const std::string d = NormalizeQueueDrop(drop);
  if (d == kDropNew) return "拒绝新消息";
  if (d == kDropOld) return "丢弃最早消息";
  return "压缩摘要";
}

// Expects a word already passed through botLowerWord, as both callers do.
bool isStatusWord(std::string_view word) {
  return botWordIn(word, {"show", "state", "status", "查看", "状态"});
}

// Whether the answers select anything at all.
bool selectsSomething(const std::vector<event::AskAnswer>& answers) {
  // False for an empty list as well as for answers that all have an empty selection.
  for (const auto& a : answers) {
    if (!a.Selected.empty()) return true;
  }
  return false;
}

// What a command reads of the chat's session state, copied under mu.
struct chatLookup {
  // Shared ownership keeps the state and its controller alive after mu is released, even if the
  // chat is unlinked meanwhile.
  std::shared_ptr<sessionState> state;
  std::shared_ptr<botController> ctrl;
  // A copy of the turn's cancel action; it may be empty, so callers test it before the call.
  std::function<void()> cancel;
};

// Takes gw.mu itself, so call it without holding it. A missing key and a null entry give the same
// empty result, which is why callers test ctrl or cancel rather than state.
chatLookup lookUpChat(BotGateway& gw, const std::string& key) {
  chatLookup out;
  std::lock_guard lock(gw.mu);
  auto it = gw.controllers.find(key);
  if (it == gw.controllers.end() || !it->second) return out;
  out.state = it->second;
  out.ctrl = it->second->ctrl;
  out.cancel = it->second->cancel;
  return out;
}

// Frees the chat's slot and drops its waiting messages, taking the pending reactions off them: the
// turn that held the slot outlives it and touches no reactions but its own.
void dropChatQueue(BotGateway& gw, const std::string& key) {
  // The slot goes first; the clean-ups are then taken out and run without mu, since they call into
  // the adapter.
  gw.sessions.ForceRelease(key);
  runReactionCleanups(gw.logger, sessionLogKey(key), gw.takeReactionCleanups(key));
}

// Waits while the controller still runs the cancelled turn, at most kNewSessionWindDown on the
// gateway's clock (or until the run context ends).
void waitForCancelledTurn(const base::Context& ctx, base::Clock* clock, botController& ctrl) {
  // The deadline is fixed once, so slow polls do not extend it. Reaching it is not reported: the
  // caller goes on and leaves it to NewSession to fail if the controller is still busy.
  const base::Time until = clock->Now() + kNewSessionWindDown;
  while (ctrl.Running() && clock->Now() < until) {
    // A true result from Sleep means the context ended, so there is no point in waiting out the
    // deadline.
    if (clock->Sleep(ctx, kNewSessionPoll)) return;
  }
}

}  // namespace

// ---- plain helpers ----

std::string slashCommandVerb(std::string_view text) {
  // Blank text gives an empty verb, which matches no command.
  const std::vector<std::string> words = base::UnicodeFields(text);
  return words.empty() ? "" : botLowerWord(words[0]);
}

// Sets valid together with exactly one of status, reset or mode; text that is not "/queue" or has
// an unknown argument comes back untouched. "/queue" and "/queue status" ask for the status,
// "/queue default" resets, "/queue collect" sets a mode. Words after the second are ignored.
queueCommand parseQueueCommand(std::string_view text) {
  queueCommand out;
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.empty() || botLowerWord(words[0]) != "/queue") return out;
  if (words.size() < 2) {
    out.status = out.valid = true;
    return out;
  }
  const std::string word = botLowerWord(words[1]);
  if (isStatusWord(word)) {
    out.status = out.valid = true;
  } else if (botWordIn(word, {"reset", "default", "inherit", "重置", "默认"})) {
    // Tested before the modes, so these words clear the chat's own mode instead of being read as a
    // mode name.
    out.reset = out.valid = true;
  } else if (std::string mode = NormalizeOptionalQueueMode(word); !mode.empty()) {
    out.mode = std::move(mode);
    out.valid = true;
  }
  return out;
}

// Maps many spellings to three modes or to a status request: "on" and "1" give "yolo", "off" gives
// "ask", "auto" stays "auto".
toolApprovalModeCommand parseToolApprovalModeArg(std::string_view raw) {
  toolApprovalModeCommand out;
  const std::string word = botLowerWord(raw);
  if (botWordIn(word, {"1", "on", "true", "yolo", "full", "enable", "enabled", "bypass",
                       "full-access", "开启", "打开"})) {
    out.mode = "yolo";
  } else if (botWordIn(word, {"0", "off", "ask", "false", "disable", "disabled", "关闭", "询问"})) {
    out.mode = "ask";
  } else if (botWordIn(word, {"auto", "自动"})) {
    out.mode = "auto";
  } else if (isStatusWord(word)) {
    out.status = true;
  } else {
    // Returned before valid is set, so an unknown word makes the caller show the usage and changes
    // nothing.
    return out;
  }
  out.valid = true;
  return out;
}

// Both commands share one set of arguments, so "/mode off" and "/yolo off" both give "ask". They
// differ without an argument: "/mode" asks for the status, while "/yolo" switches to yolo.
toolApprovalModeCommand parseToolApprovalModeCommand(std::string_view text) {
  const std::vector<std::string> words = base::UnicodeFields(text);
  if (words.empty()) return {};
  const std::string cmd = botLowerWord(words[0]);
  if (cmd != "/mode" && cmd != "/yolo") return {};
  if (words.size() >= 2) return parseToolApprovalModeArg(words[1]);
  toolApprovalModeCommand out;
  out.valid = true;
  if (cmd == "/mode") {
    out.status = true;
  } else {
    out.mode = "yolo";
  }
  return out;
}

// An empty or unknown mode is labelled as asking, the same fallback setToolApprovalModeForMessage
// uses.
std::string toolApprovalModeLabel(std::string_view mode) {
  const std::string m = normalizeOptionalBotToolApprovalMode(mode);
  if (m == "auto") return "自动";
  if (m == "yolo") return "YOLO";
  return "询问";
}

std::string toolApprovalModeChangedText(std::string_view mode) {
  const std::string m = normalizeOptionalBotToolApprovalMode(mode);
  if (m == "auto")
    return "已切换为自动模式：策略允许的工具会自动放行，仍保留需要询问或拒绝的规则。";
  if (m == "yolo") return "已开启 YOLO：普通工具审批将自动放行；Ask 问题和计划批准仍会等待确认。";
  return "已切回询问模式：工具执行前会请求确认。";
}

// ---- the gateway's side ----

std::string BotGateway::queueStatusText(const std::string& key, const InboundMessage&) {
  // Both values pass through label functions, so the internal mode and policy names do not appear
  // in the values shown.
  return fmt::format(
      "当前队列模式：{}\n当前会话排队: {}\n全局上限: {}\n溢出策略: {}\n"
      "用法：/queue steer|followup|collect|interrupt|status|default",
      queueModeLabel(sessions.QueueMode(key, cfg.QueueMode)), sessions.PendingCount(key),
      cfg.QueueCap, queueDropLabel(cfg.QueueDrop));
}

// Builds one "id=status" entry per adapter, joined by commas. A blank ID is replaced by the
// platform and a blank status by "unknown", so an entry has no empty half.
std::string BotGateway::adapterHealthSummaryText() {
  const std::vector<AdapterHealthSnapshot> health = AdapterHealth();
  if (health.empty()) return "未启动";
  std::string out;
  for (const auto& h : health) {
    std::string id = botTrimmed(h.ID);
    if (id.empty()) id = h.Platform;
    std::string status = botTrimmed(h.Status);
    if (status.empty()) status = "unknown";
    if (!out.empty()) out += ", ";
    out += id + "=" + status;
  }
  return out;
}

// The caller must hold mu, since this writes cfg. The narrowest scope the message names gets the
// mode: its connection, else its platform, else the whole gateway. With a connection ID set, the
// platform's own entry stays as it is.
void BotGateway::updateToolApprovalModeDefaultLocked(std::string_view mode,
                                                     const InboundMessage& msg) {
  if (std::string connection = botTrimmed(msg.ConnectionID); !connection.empty()) {
    // try_emplace leaves an existing entry alone, so added tells a new entry, which needs the
    // platform's settings, from one that already has its own.
    auto [it, added] = cfg.ConnectionChannels.try_emplace(connection);
    if (added) {
      // A connection's own entry hides its platform's entirely: a new one starts as the platform's
      // channel, so that only the mode changes for the connection's chats.
      if (auto platform = cfg.Channels.find(msg.Platform); platform != cfg.Channels.end()) {
        it->second = platform->second;
      }
    }
    it->second.ToolApprovalMode = std::string(mode);
  } else if (!msg.Platform.empty()) {
    // The index operator creates the platform's entry if there is none, with its other settings at
    // their defaults.
    cfg.Channels[msg.Platform].ToolApprovalMode = std::string(mode);
  } else {
    cfg.ToolApprovalMode = std::string(mode);
  }
}

// Sets a connection's default from outside a chat and carries it over to the live controllers of
// that connection. A blank connection ID does nothing.
void BotGateway::UpdateConnectionToolApprovalMode(std::string_view connection_id,
                                                  std::string_view raw_mode) {
  const std::string connection = botTrimmed(connection_id);
  if (connection.empty()) return;
  const std::string mode = normalizeOptionalBotToolApprovalMode(raw_mode);
  // Filled under mu and used after it is released; the shared pointers keep the controllers alive
  // in between.
  std::vector<std::pair<std::shared_ptr<botController>, std::string>> live;
  {
    std::lock_guard lock(mu);
    auto [it, added] = cfg.ConnectionChannels.try_emplace(connection);
    if (added) {
      // As for a chat's own mode change: a new connection entry starts as its platform's
      // channel, since the entry hides the platform's settings.
      for (const AdapterBinding& b : adapters) {
        // There is no message here to name the platform, so it is looked up through the binding
        // with this ID. The search ends at the first match, whether or not its platform has a
        // channel entry.
        if (botTrimmed(b.ID) != connection) continue;
        if (auto platform = cfg.Channels.find(b.Platform); platform != cfg.Channels.end()) {
          it->second = platform->second;
        }
        break;
      }
    }
    // Stored as normalised, possibly empty. An empty value is kept as "no mode of its own" instead
    // of being replaced by the fallback worked out below.
    it->second.ToolApprovalMode = mode;
    // Controllers need a concrete mode, so an empty one falls back to the gateway's and then to
    // "ask". With raw_mode "" and the gateway on "auto", the entry keeps "" while live chats get
    // "auto".
    std::string apply = mode;
    if (apply.empty()) apply = normalizeOptionalBotToolApprovalMode(cfg.ToolApprovalMode);
    if (apply.empty()) apply = "ask";
    for (const auto& [key, st] : controllers) {
      // Skips chats that have no controller yet and those of other connections; IDs are compared
      // trimmed on both sides.
      if (!st || !st->ctrl || botTrimmed(st->connectionID) != connection) continue;
      live.emplace_back(st->ctrl, apply);
    }
  }
  // Called without mu, because a controller call under the lock could block the gateway or lock it
  // again.
  for (const auto& [ctrl, m] : live) safeBotSetToolApprovalMode(ctrl, m);
}

base::Error BotGateway::setToolApprovalModeForMessage(const std::string& key,
                                                      std::string_view raw_mode,
                                                      const InboundMessage& msg) {
  // Unlike UpdateConnectionToolApprovalMode, an empty or unknown mode becomes "ask" at once and is
  // stored that way.
  std::string mode = normalizeOptionalBotToolApprovalMode(raw_mode);
  if (mode.empty()) mode = "ask";
  std::shared_ptr<botController> ctrl;
  {
    std::lock_guard lock(mu);
    // The chat may have no controller; the default is updated all the same.
    if (auto it = controllers.find(key); it != controllers.end() && it->second) {
      ctrl = it->second->ctrl;
    }
    updateToolApprovalModeDefaultLocked(mode, msg);
  }
  safeBotSetToolApprovalMode(ctrl, mode);
  // Runs last and without mu. An error means that saving failed, not that the switch failed:
  // controller and configuration already have the new mode, and the caller words its reply
  // accordingly.
  if (cfg.OnToolApprovalModeChange) return cfg.OnToolApprovalModeChange(msg, mode);
  return base::Error();
}

// A live controller's own mode wins over the configured one, since the two can differ. Without a
// controller, the mode is the one the chat's session options hold for this message.
std::string BotGateway::currentToolApprovalMode(const std::string& key, const InboundMessage& msg) {
  if (std::shared_ptr<botController> ctrl = lookUpChat(*this, key).ctrl) {
    return ctrl->ToolApprovalMode();
  }
  return std::get<2>(sessionOptionsForMessage(msg));
}

std::string BotGateway::toolApprovalModeStatusText(const std::string& key,
                                                   const InboundMessage& msg) {
  return fmt::format("当前工具审批模式：{}\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto",
                     toolApprovalModeLabel(currentToolApprovalMode(key, msg)));
}

// Each branch replies and returns, so a message runs one command. Role checks come before argument
// checks and lookups in the branches that have them.
void BotGateway::handleSlashCommand(const base::Context& ctx,
                                    const std::shared_ptr<Adapter>& adapter, const std::string& key,
                                    const InboundMessage& msg) {
  const std::vector<std::string> words = base::UnicodeFields(msg.Text);
  if (words.empty()) return;
  // A reference into words, also used by the "/projects" handler below; that handler runs before
  // this function returns, so the reference holds.
  const std::string& cmd = words[0];
  auto reply = [&](std::string_view text) { sendText(ctx, adapter, text, msg); };
  auto require = [&](std::string_view role) { return requireCommandRole(ctx, adapter, role, msg); };

  if (cmd == "/stop") {
    // The slot is freed before the turn's cancel action is read: the ending turn cannot hand the
    // slot on to a waiting message, and a turn that stores its action only after the read finds
    // its slot gone and starts cancelled.
    dropChatQueue(*this, key);
    const chatLookup chat = lookUpChat(*this, key);
    // Empty if no turn has stored its action. The reply is the same either way, so "/stop" without
    // a running turn is harmless.
    if (chat.cancel) chat.cancel();
    reply(kStopped);
    return;
  }

  if (cmd == "/new" || cmd == "/reset") {
    // As for "/stop": the slot goes first, so that no waiting message starts on the old session
    // while the cancelled turn winds down.
    dropChatQueue(*this, key);
    const chatLookup chat = lookUpChat(*this, key);
    // Without a controller there is no session to replace: dropping the queue is enough and the
    // user still gets the success reply.
    if (chat.ctrl) {
      if (chat.cancel) chat.cancel();
      // Comes after the cancel and before NewSession, so the old turn normally has ended when the
      // session is switched.
      waitForCancelledTurn(ctx, clock, *chat.ctrl);
      if (base::Error err = chat.ctrl->NewSession()) {
        logger.Warn("new session failed", {{"session", sessionLogKey(key)}, {"err", err}});
        // Dropped a second time because messages may have been queued for the chat while the turn
        // wound down; the failure paths and the success path all do this before replying.
        dropChatQueue(*this, key);
        reply(kNewSessionFailed);
        return;
      }
      if (chat.state->leases) {
        // Must follow NewSession, as the lease has to move to the path the controller reports for
        // the new session.
        if (base::Error err = chat.state->leases->Rebind(chat.ctrl->SessionPath())) {
          logger.Warn("new session lease failed", {{"session", sessionLogKey(key)},
                                                   {"err", control::SessionInUseMessage(err)}});
          // Without the lease the chat must not go on using the new session, so its state is
          // unlinked and closed instead of being kept.
          unlinkAndCloseSessionState(key, chat.state);
          dropChatQueue(*this, key);
          reply(kNewSessionLeaseFailed);
          return;
        }
      }
      {
        std::lock_guard lock(mu);
        auto it = controllers.find(key);
        // mu was free during the wait and NewSession, so the chat may have got another state
        // since. Paths are cleared just when the entry is still the one that was reset; otherwise
        // the newer state's path would be lost.
        if (it != controllers.end() && it->second == chat.state) {
          chat.state->sessionPath.clear();
          if (auto ov = sessionOverrides.find(key);
              ov != sessionOverrides.end() && !ov->second.sessionPath.empty()) {
            // Clears the path but keeps the override entry, so whatever else it sets for the chat
            // survives "/new".
            ov->second.sessionPath.clear();
          }
        }
      }
      // Called without mu, and after the old paths were cleared.
      rememberSessionReady(chat.ctrl, msg);
    }
    // Messages that arrived during the reset are dropped as well, before the user is told that the
    // new session has begun.
    dropChatQueue(*this, key);
    reply(kNewSessionStarted);
    return;
  }

  if (cmd == "/approve" || cmd == "/deny") {
    if (!require(kRoleApprover)) return;
    const bool allow = cmd == "/approve";
    if (words.size() < 2) {
      reply(allow ? "用法: /approve <id>" : "用法: /deny <id>");
      return;
    }
    const std::shared_ptr<botController> ctrl = lookUpChat(*this, key).ctrl;
    if (!ctrl) {
      reply(kNoPendingApproval);
      return;
    }
    const std::string& id = words[1];
    // Asked before forgetPendingApproval runs, since the kind of the approval decides which
    // controller call is right: "/deny" on a recovery checkpoint becomes "revise" with an empty
    // note.
    if (pendingApprovalIsRecovery(key, id)) {
      // Errors are not reported: the decision is the user's, the checkpoint may be gone.
      (void)ctrl->ResolveRecovery(id, allow ? "continue" : "revise", "");
    } else {
      // The last two arguments are session and persist: an approval from the chat covers this one
      // operation and is not remembered.
      ctrl->Approve(id, allow, false, false);
    }
    forgetPendingApproval(key, id);
    reply(allow ? "已批准。" : "已拒绝。");
    return;
  }

  if (const recoveryCommand* rc = findRecoveryCommand(cmd)) {
    if (!require(kRoleApprover)) return;
    if (words.size() < 2) {
      reply(rc->usage);
      return;
    }
    const std::shared_ptr<botController> ctrl = lookUpChat(*this, key).ctrl;
    if (!ctrl) {
      reply(rc->noSession);
      return;
    }
    const std::string& id = words[1];
    std::string note;
    if (rc->word == "/recovery-revise") {
      // Everything after the ID becomes the note: "/recovery-revise r1 keep the tests" gives "keep
      // the tests". Without further words the note is empty.
      note = botJoinWords(words, 2);
    } else if (rc->word == "/recovery-stop") {
      note = std::string(kStopNote);
    }
    // Here an error is shown to the user and the pending entry is kept, so the command can be
    // repeated; the entry is forgotten after a success.
    if (base::Error err = ctrl->ResolveRecovery(id, rc->action, note)) {
      reply(std::string(rc->failurePrefix) + err.Message());
      return;
    }
    forgetPendingApproval(key, id);
    reply(rc->success);
    return;
  }

  if (cmd == "/answer") {
    // Needs the command, the ID and at least one word of answer.
    if (words.size() < 3) {
      reply(kAnswerUsage);
      return;
    }
    const std::string& id = words[1];
    // Joins the words from the third on, so an option may contain spaces.
    const std::string answer = botJoinWords(words, 2);
    std::shared_ptr<botController> ctrl;
    std::vector<event::AskAnswer> answers;
    bool selected = false;
    {
      // Looking up the question, parsing and removing it happen under one hold of mu, so the entry
      // cannot change between the check and the erase. The controller itself is called after the
      // lock is released.
      std::lock_guard lock(mu);
      auto it = controllers.find(key);
      if (it != controllers.end() && it->second) {
        sessionState& st = *it->second;
        ctrl = st.ctrl;
        std::vector<event::AskQuestion> questions;
        // The questions are copied. An ID that is not pending leaves the list empty and the answer
        // is still parsed, then passed on if it selects something.
        if (auto q = st.pendingAsks.find(id); q != st.pendingAsks.end()) questions = q->second;
        answers = parseAskAnswers(questions, answer);
        // An answer that selects nothing (several questions, no "id=") would cancel the turn in
        // the controller: the question stays pending and the user is shown the form instead.
        selected = selectsSomething(answers);
        if (selected) {
          st.pendingAsks.erase(id);
          // Keeps lastAskID pointing at a question that is still pending. With a1 and a2 pending
          // and a1 the last, answering a1 makes it a2; answering a2 instead leaves a1 in place.
          if (st.lastAskID == id) {
            st.lastAskID = st.pendingAsks.empty() ? "" : st.pendingAsks.begin()->first;
          }
        }
      }
    }
    // Tested before selected, which is false without a controller too; the other order would show
    // the usage when the session is what is missing.
    if (!ctrl) {
      reply(kNoSession);
      return;
    }
    if (!selected) {
      reply(kAnswerUsage);
      return;
    }
    ctrl->AnswerQuestion(id, std::move(answers));
    reply(kAnswered);
    return;
  }

  if (cmd == "/yolo" || cmd == "/mode") {
    // Covers the status form as well, not just the switching forms.
    if (!require(kRoleAdmin)) return;
    const toolApprovalModeCommand parsed = parseToolApprovalModeCommand(msg.Text);
    if (!parsed.valid) {
      reply(kModeUsage);
      return;
    }
    if (parsed.status) {
      reply(toolApprovalModeStatusText(key, msg));
      return;
    }
    std::string text = toolApprovalModeChangedText(parsed.mode);
    // The text announcing the mode is kept on an error and the failure is appended, because the
    // mode already applies to the live chat by then.
    if (base::Error err = setToolApprovalModeForMessage(key, parsed.mode, msg)) {
      text += std::string(kModeSaveFailed) + err.Message();
    }
    reply(text);
    return;
  }

  if (cmd == "/queue") {
    const queueCommand parsed = parseQueueCommand(msg.Text);
    if (!parsed.valid) {
      reply(kQueueUsage);
    } else if (parsed.status) {
      reply(queueStatusText(key, msg));
    } else if (parsed.reset) {
      // Cleared before the mode is read again for the reply, so the label shows what now applies
      // to the chat.
      sessions.ClearQueueMode(key);
      reply(fmt::format("已恢复默认队列模式：{}。",
                        queueModeLabel(sessions.QueueMode(key, cfg.QueueMode))));
    } else {
      sessions.SetQueueMode(key, parsed.mode);
      reply(fmt::format("已切换队列模式：{}。", queueModeLabel(parsed.mode)));
    }
    return;
  }

  if (cmd == "/status") {
    size_t states = 0;
    {
      // Released before the reply is built, because currentToolApprovalMode takes mu itself
      // through lookUpChat.
      std::lock_guard lock(mu);
      states = controllers.size();
    }
    reply(fmt::format(
        "活跃任务数: {}\n保留会话数: {}\n工具审批模式: {}\n队列模式: {}\n当前会话排队: {}\n"
        "连接健康: {}",
        sessions.ActiveCount(), states, toolApprovalModeLabel(currentToolApprovalMode(key, msg)),
        queueModeLabel(sessions.QueueMode(key, cfg.QueueMode)), sessions.PendingCount(key),
        adapterHealthSummaryText()));
    return;
  }

  if (cmd == "/help") {
    reply(kHelp);
    return;
  }

  // The project and session switching commands and "/desktop": the role, then the handler's text.
  const std::string verb = slashCommandVerb(msg.Text);
  // Choosing a handler does no work yet: the lambdas run after the role check, so a refused user
  // does not trigger an index build or a search. They capture by reference and must not outlive
  // this call.
  std::function<std::string()> handler;
  if (verb == "/projects") {
    handler = [&] {
      std::string_view rest = base::TrimLeftUnicodeSpace(msg.Text);
      // Removes the command word and keeps the rest as one filter: "/projects  web app" gives "web
      // app" after trimming. cmd is the first word of the same text, so its length fits; the min
      // keeps remove_prefix within its precondition.
      rest.remove_prefix(std::min(rest.size(), cmd.size()));
      return formatBotProjects(buildProjectIndex(), base::TrimUnicodeSpace(rest), kBotListLimit);
    };
  } else if (verb == "/use") {
    handler = [&] { return handleUseProjectCommand(key, msg.Text); };
  } else if (verb == "/sessions") {
    handler = [&] { return handleSessionsCommand(msg.Text); };
  } else if (verb == "/attach") {
    handler = [&] { return handleAttachSessionCommand(key, msg.Text); };
  } else if (verb == "/search") {
    handler = [&] { return handleProjectSearchCommand(ctx, msg.Text); };
  } else if (verb == "/desktop") {
    handler = [&] { return handleDesktopCommand(msg); };
  }
  // An unknown command ends here without a reply and without a role check.
  if (!handler) return;
  if (!require(kRoleAdmin)) return;
  reply(handler());
}

}  // namespace kestovan::bot
