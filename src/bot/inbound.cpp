// Inbound handling: one chat message is checked in a fixed order (own echo, access, reply
// shortcuts, chat commands, desktop takeover) and then steers the running turn, interrupts it,
// waits in the chat's queue or starts a turn. Also the gateway state this road needs: remembered
// outbound message IDs, pending-reaction clean-ups and the chat's pending prompts.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "base/unicode.h"
#include "bot/controller.h"
#include "bot/gateway.h"
#include "bot/model.h"
#include "bot/prompts.h"
#include "bot/session_manager.h"
#include "bot/session_state.h"
#include "event/event.h"

namespace kestovan::bot {

namespace {

// How long a sent message's ID counts as the bot's own when the platform echoes it back.
constexpr auto kOutboundTTL = std::chrono::minutes(10);

constexpr std::string_view kAccessDenied = "抱歉，您没有使用此 bot 的权限。";
constexpr std::string_view kNoPendingMatch =
    "没有找到可匹配的待处理操作。请重新触发一次操作后回复编号，或按消息中的 ID 使用 "
    "/approve、/deny 或 /answer。";
constexpr std::string_view kSteered = "已收到，会并入当前任务。";
constexpr std::string_view kInterrupted = "已停止当前任务，稍后处理这条新消息。";
constexpr std::string_view kQueueFull =
    "当前会话排队已满，请稍后再发，或使用 /queue interrupt 中断当前任务。";

template <size_t N>
bool inboundOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

const event::Approval* findApprovalLocked(
    const std::map<std::string, std::shared_ptr<sessionState>>& controllers, const std::string& key,
    std::string_view id) {
  auto it = controllers.find(key);
  if (it == controllers.end() || !it->second) return nullptr;
  auto a = it->second->pendingApprovals.find(std::string(id));
  return a == it->second->pendingApprovals.end() ? nullptr : &a->second;
}

std::string currentApprovalIDLocked(const sessionState& st) {
  if (st.pendingApprovals.empty()) return "";
  if (!st.lastApprovalID.empty() && st.pendingApprovals.count(st.lastApprovalID)) {
    return st.lastApprovalID;
  }
  return st.pendingApprovals.begin()->first;
}

// Drops every remembered outbound key whose expiry is not after now, earliest first. The index
// holds one entry per remembered key, at the key's expiry.
void pruneOutboundLocked(std::map<std::string, base::Time>& ids,
                         std::multimap<base::Time, std::string>& index, base::Time now) {
  while (!index.empty() && index.begin()->first <= now) {
    auto it = ids.find(index.begin()->second);
    if (it != ids.end() && it->second <= now) ids.erase(it);
    index.erase(index.begin());
  }
}

// Remembers key until expiry; a key remembered already leaves its old place in the index.
void rememberOutboundLocked(std::map<std::string, base::Time>& ids,
                            std::multimap<base::Time, std::string>& index, std::string key,
                            base::Time expiry) {
  auto [it, fresh] = ids.try_emplace(key, expiry);
  if (!fresh) {
    auto [first, last] = index.equal_range(it->second);
    for (auto e = first; e != last; ++e) {
      if (e->second == key) {
        index.erase(e);
        break;
      }
    }
    it->second = expiry;
  }
  index.emplace_hint(index.end(), expiry, std::move(key));
}

// The attributes of "bot inbound message", reused by the lines of the later steps.
struct inboundLogAttrs {
  std::string platform, connection, domain, chatType, chat, user, op, thread, message, session;
  int64_t textChars = 0;

  inboundLogAttrs(const InboundMessage& m, const std::string& key)
      : platform(m.Platform),
        connection(m.ConnectionID),
        domain(m.Domain),
        chatType(m.ChatType),
        chat(hashID(m.ChatID)),
        user(hashID(m.UserID)),
        op(hashID(m.OperatorID)),
        thread(hashID(m.ThreadID)),
        message(hashID(m.MessageID)),
        session(sessionLogKey(key)),
        textChars(static_cast<int64_t>(base::RuneCount(m.Text))) {}

  void info(const Logger& logger, std::string_view msg) const {
    logger.Info(msg, {{"platform", platform},
                      {"connection", connection},
                      {"domain", domain},
                      {"chat_type", chatType},
                      {"chat", chat},
                      {"user", user},
                      {"operator", op},
                      {"thread", thread},
                      {"message", message},
                      {"text_chars", static_cast<long long>(textChars)},
                      {"session", session}});
  }
};

}  // namespace

void BotGateway::startTurn(const base::Context& ctx, std::shared_ptr<Adapter> adapter,
                           std::string key, ReactionCleanup cleanup, InboundMessage msg,
                           uint64_t generation) {
  // The clean-up stays reachable here until the task has taken it, for a task that cannot start.
  auto held = std::make_shared<ReactionCleanup>(std::move(cleanup));
  try {
    turnWG.Go([this, ctx, adapter, key, held, msg = std::move(msg), generation]() mutable {
      runTurn(ctx, std::move(adapter), key, std::exchange(*held, nullptr), std::move(msg),
              generation);
    });
  } catch (...) {
    // No thread: the slot (and the messages waiting behind it, which nobody would start) must
    // not stay taken, or the chat would be stuck.
    std::string err = "unknown exception";
    try {
      throw;
    } catch (const std::exception& e) {
      err = e.what();
    } catch (...) {
    }
    const std::string session = sessionLogKey(key);
    logger.Warn("bot turn start failed", {{"session", session}, {"err", err}});
    std::vector<ReactionCleanup> cleanups;
    if (sessions.Generation(key) == generation) {
      sessions.ForceRelease(key);
      cleanups = takeReactionCleanups(key);
    }
    cleanups.push_back(std::exchange(*held, nullptr));
    runReactionCleanups(logger, session, cleanups);
  }
}

// ---- one inbound message ----

void BotGateway::handleMessage(const base::Context& ctx, const AdapterBinding& binding,
                               InboundMessage msg) {
  msg.Platform = binding.Platform;
  if (msg.ConnectionID.empty()) msg.ConnectionID = binding.ID;
  if (msg.Domain.empty()) msg.Domain = binding.Domain;
  const std::shared_ptr<Adapter>& adapter = binding.Adapter;

  if (isSelfMessage(msg)) {
    logger.Debug("bot ignored self message", {{"platform", msg.Platform},
                                              {"connection", msg.ConnectionID},
                                              {"chat", hashID(msg.ChatID)},
                                              {"message", hashID(msg.MessageID)},
                                              {"user", hashID(msg.UserID)}});
    return;
  }

  const std::string key = BuildSessionKey(msg.Session());
  const inboundLogAttrs attrs(msg, key);
  attrs.info(logger, "bot inbound message");

  if (!access_ || !access_->checkAllowlist(*this, msg)) {
    logger.Info("user not in allowlist", {{"platform", msg.Platform},
                                          {"connection", msg.ConnectionID},
                                          {"user", hashID(msg.UserID)}});
    if (access_ && access_->offerPairing(*this, ctx, binding, msg)) return;
    sendText(ctx, adapter, kAccessDenied, msg);
    return;
  }

  if (cfg.OnInbound) cfg.OnInbound(msg);

  if (!msg.Text.empty()) {
    if (auto cmd = normalizeApprovalShortcut(key, msg.Text)) {
      msg.Text = std::move(*cmd);
    } else if (auto answer = normalizeAskShortcut(key, msg.Text)) {
      msg.Text = std::move(*answer);
    } else if (decisionShortcutCommand(msg.Text) && sessions.IsActive(key)) {
      sendText(ctx, adapter, kNoPendingMatch, msg);
      return;
    }
  }

  if (IsSlashBypass(msg.Text)) {
    attrs.info(logger, "bot slash command");
    if (commands_) commands_->handleSlashCommand(*this, ctx, binding, key, msg);
    return;
  }

  if (divertToDesktopTakeover(ctx, adapter, msg)) {
    attrs.info(logger, "bot message diverted to desktop takeover");
    return;
  }

  ReactionCleanup cleanup = addPendingReaction(ctx, msg.Platform, adapter.get(), msg);
  const std::string mode = sessions.QueueMode(key, cfg.QueueMode);

  if (sessions.IsActive(key)) {
    if (mode == kQueueSteer) {
      if (steerActiveSession(ctx, adapter, key, msg)) {
        logger.Info("bot message steered into active turn", {{"session", attrs.session}});
        runReactionCleanups(logger, attrs.session, {cleanup});
        sendText(ctx, adapter, kSteered, msg);
        return;
      }
    } else if (mode == kQueueInterrupt) {
      // The cancel action is read while the queue is locked, after the mark: the turn holding the
      // slot either stored its own action before (it is cancelled here) or finds the mark once it
      // has (it starts cancelled); and it cannot hand the slot on in between.
      std::function<void()> stop;
      QueueResult res = sessions.ReplacePending(key, msg, [&] { stop = activeCancelAction(key); });
      if (stop) stop();
      runReactionCleanups(logger, attrs.session, takeReactionCleanups(key));
      if (res.Acquired) {
        // The running turn ended meanwhile: this message takes the free slot now.
        startTurn(ctx, adapter, key, std::move(cleanup), msg, res.Generation);
      } else {
        storeReactionCleanup(key, std::move(cleanup));
      }
      logger.Info("bot active turn interrupted; newest message queued",
                  {{"session", attrs.session}, {"pending", res.Pending}});
      sendText(ctx, adapter, kInterrupted, msg);
      return;
    }
  }

  QueueResult res =
      sessions.TryAcquireWithQueue(key, QueueOptions{mode, cfg.QueueCap, cfg.QueueDrop}, msg);
  if (res.Rejected) {
    logger.Warn("bot queue rejected message",
                {{"session", attrs.session}, {"pending", res.Pending}, {"mode", res.Mode}});
    runReactionCleanups(logger, attrs.session, {cleanup});
    sendText(ctx, adapter, kQueueFull, msg);
  } else if (res.Queued) {
    logger.Debug("message queued", {{"session", attrs.session},
                                    {"mode", res.Mode},
                                    {"pending", res.Pending},
                                    {"dropped", res.Dropped}});
    storeReactionCleanup(key, std::move(cleanup));
  } else if (res.Acquired) {
    startTurn(ctx, adapter, key, std::move(cleanup), std::move(msg), res.Generation);
  } else {
    logger.Debug("session busy without queue action", {{"session", attrs.session}});
    storeReactionCleanup(key, std::move(cleanup));
  }
}

// ---- own messages ----

std::string outboundMessageKey(const Platform& platform, std::string_view connection_id,
                               std::string_view domain, std::string_view chat_id,
                               std::string_view message_id) {
  std::string key = platform;
  for (std::string_view part :
       {base::TrimUnicodeSpace(connection_id), base::TrimUnicodeSpace(domain),
        base::TrimUnicodeSpace(chat_id), base::TrimUnicodeSpace(message_id)}) {
    key.push_back('\0');
    key.append(part);
  }
  return key;
}

bool BotGateway::isSelfMessage(const InboundMessage& msg) {
  if (!cfg.IgnoreSelfMessages) return false;
  std::string_view sender = base::TrimUnicodeSpace(msg.OperatorID);
  if (sender.empty()) sender = base::TrimUnicodeSpace(msg.UserID);
  if (!sender.empty()) {
    auto it = selfUserIDs.find(msg.Platform);
    if (it != selfUserIDs.end() && it->second.count(std::string(sender))) return true;
  }
  if (botBlank(msg.MessageID)) return false;
  std::string key =
      outboundMessageKey(msg.Platform, msg.ConnectionID, msg.Domain, msg.ChatID, msg.MessageID);
  base::Time now = clock->Now();
  std::lock_guard lock(mu);
  pruneOutboundLocked(outboundMessageIDs, outboundExpiry, now);
  return outboundMessageIDs.count(key) > 0;
}

void BotGateway::rememberOutboundMessage(const Platform& platform, std::string_view connection_id,
                                         std::string_view domain, std::string_view chat_id,
                                         std::string_view message_id) {
  if (!cfg.IgnoreSelfMessages || botBlank(message_id)) return;
  std::string key = outboundMessageKey(platform, connection_id, domain, chat_id, message_id);
  base::Time now = clock->Now();
  base::Time expiry = base::AddClamped(now, kOutboundTTL);
  std::lock_guard lock(mu);
  pruneOutboundLocked(outboundMessageIDs, outboundExpiry, now);
  rememberOutboundLocked(outboundMessageIDs, outboundExpiry, std::move(key), expiry);
}

// ---- steering and interrupting ----

bool BotGateway::steerActiveSession(const base::Context& ctx,
                                    const std::shared_ptr<Adapter>& adapter, const std::string& key,
                                    const InboundMessage& msg) {
  if (botBlank(msg.Text) && msg.MediaURLs.empty() && msg.Media.empty()) return false;
  std::shared_ptr<sessionState> st;
  {
    std::lock_guard lock(mu);
    auto it = controllers.find(key);
    if (it != controllers.end()) st = it->second;
  }
  if (!st || !st->ctrl) return false;
  // Asked before the input is built, so that a controller that cannot steer saves no media.
  auto* steerer = dynamic_cast<botSteerer*>(st->ctrl.get());
  if (!steerer) return false;
  std::string input = inputTextWithMedia(ctx, adapter.get(), st, msg);
  if (botBlank(input)) return false;
  return steerer->TrySteer(input);
}

std::function<void()> BotGateway::activeCancelAction(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = controllers.find(key);
  if (it == controllers.end() || !it->second) return {};
  if (it->second->cancel) return it->second->cancel;
  std::shared_ptr<botController> ctrl = it->second->ctrl;
  if (!ctrl) return {};
  return [ctrl] { ctrl->Cancel(); };
}

// ---- pending reactions ----

ReactionCleanup BotGateway::addPendingReaction(const base::Context& ctx, const Platform& platform,
                                               Adapter* adapter, const InboundMessage& msg) {
  if (botBlank(msg.MessageID) || !adapter) return {};
  pendingReactionAdapter* reactor = asPendingReactionAdapter(adapter);
  if (!reactor) return {};
  auto cleanup = reactor->AddPendingReaction(ctx, msg.MessageID);
  if (!cleanup) {
    logger.Warn("pending reaction failed", {{"platform", platform}, {"err", cleanup.error()}});
    return {};
  }
  return std::move(*cleanup);
}

void BotGateway::storeReactionCleanup(const std::string& key, ReactionCleanup cleanup) {
  if (!cleanup) return;
  std::lock_guard lock(mu);
  pendingReactionCleanups[key].push_back(std::move(cleanup));
}

std::vector<ReactionCleanup> BotGateway::takeReactionCleanups(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = pendingReactionCleanups.find(key);
  if (it == pendingReactionCleanups.end()) return {};
  std::vector<ReactionCleanup> out = std::move(it->second);
  pendingReactionCleanups.erase(it);
  return out;
}

void BotGateway::flushReactionCleanups(const std::string& key, const ReactionCleanup& extra) {
  std::vector<ReactionCleanup> cleanups = takeReactionCleanups(key);
  cleanups.push_back(extra);
  runReactionCleanups(logger, sessionLogKey(key), cleanups);
}

// ---- reply shortcuts ----

std::optional<std::string> approvalShortcutCommand(std::string_view text) {
  static constexpr std::array<std::string_view, 8> kApprove = {"1",    "y",    "ok",   "yes",
                                                               "允许", "同意", "批准", "允许一次"};
  static constexpr std::array<std::string_view, 6> kDeny = {"0", "2", "n", "no", "deny", "拒绝"};
  std::string word = botLowerWord(text);
  if (inboundOneOf(word, kApprove)) return "/approve";
  if (inboundOneOf(word, kDeny)) return "/deny";
  return std::nullopt;
}

std::optional<std::string> recoveryShortcutCommand(std::string_view text, bool can_grant_task) {
  static constexpr std::array<std::string_view, 7> kContinue = {
      "1", "y", "ok", "yes", "continue", "继续", "继续此变更"};
  static constexpr std::array<std::string_view, 5> kTask = {"2", "a", "allow similar", "同类",
                                                            "本任务允许"};
  static constexpr std::array<std::string_view, 4> kRevise = {"revise", "修改", "修改方案",
                                                              "换个办法"};
  std::string word = botLowerWord(text);
  if (inboundOneOf(word, kContinue)) return "/recovery-continue";
  if (inboundOneOf(word, kTask))
    return can_grant_task ? "/recovery-continue-task" : "/recovery-revise";
  if (word == "3") {
    if (can_grant_task) return "/recovery-revise";
    return std::nullopt;
  }
  if (inboundOneOf(word, kRevise)) return "/recovery-revise";
  return std::nullopt;
}

std::optional<std::string> askShortcutAnswer(std::string_view text) {
  std::string_view t = base::TrimUnicodeSpace(text);
  if (t.empty() || t.find_first_of(" \t\n;=") != std::string_view::npos) return std::nullopt;
  if (!base::Atoi(t)) return std::nullopt;
  return std::string(t);
}

std::optional<std::string> decisionShortcutCommand(std::string_view text) {
  if (auto cmd = approvalShortcutCommand(text)) return cmd;
  if (askShortcutAnswer(text)) return "/answer";
  return std::nullopt;
}

std::optional<std::string> BotGateway::normalizeApprovalShortcut(const std::string& key,
                                                                 std::string_view text) {
  std::string id;
  bool recovery = false;
  bool grant = false;
  {
    std::lock_guard lock(mu);
    auto it = controllers.find(key);
    if (it == controllers.end() || !it->second) return std::nullopt;
    id = currentApprovalIDLocked(*it->second);
    if (id.empty()) return std::nullopt;
    const event::Approval& a = it->second->pendingApprovals.at(id);
    recovery = isRecoveryApproval(a);
    // The numbers follow the prompt: a plan change offers 1 adopt, 2 revise, even when the
    // decision could be widened to the task.
    grant = promptOffersTaskGrant(a);
  }
  auto cmd = recovery ? recoveryShortcutCommand(text, grant) : approvalShortcutCommand(text);
  if (!cmd) return std::nullopt;
  return *cmd + " " + id;
}

bool BotGateway::pendingApprovalIsRecovery(const std::string& key, std::string_view approval_id) {
  std::lock_guard lock(mu);
  const event::Approval* a = findApprovalLocked(controllers, key, approval_id);
  return a && isRecoveryApproval(*a);
}

bool BotGateway::pendingRecoveryCanGrantTask(const std::string& key, std::string_view approval_id) {
  std::lock_guard lock(mu);
  const event::Approval* a = findApprovalLocked(controllers, key, approval_id);
  return a && a->Recovery && a->Recovery->CanGrantTask;
}

std::string BotGateway::currentPendingApprovalID(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = controllers.find(key);
  if (it == controllers.end() || !it->second) return "";
  return currentApprovalIDLocked(*it->second);
}

void BotGateway::forgetPendingApproval(const std::string& key, std::string_view approval_id) {
  std::lock_guard lock(mu);
  auto it = controllers.find(key);
  if (it == controllers.end() || !it->second) return;
  sessionState& st = *it->second;
  st.pendingApprovals.erase(std::string(approval_id));
  if (st.lastApprovalID == approval_id) {
    st.lastApprovalID = st.pendingApprovals.empty() ? "" : st.pendingApprovals.begin()->first;
  }
}

std::optional<std::string> BotGateway::normalizeAskShortcut(const std::string& key,
                                                            std::string_view text) {
  std::string_view reply = base::TrimUnicodeSpace(text);
  if (reply.empty() || reply.front() == '/') return std::nullopt;
  std::string id = currentPendingAskIDForReply(key);
  if (id.empty()) return std::nullopt;
  return "/answer " + id + " " + std::string(reply);
}

std::string BotGateway::currentPendingAskIDForReply(const std::string& key) {
  std::lock_guard lock(mu);
  auto it = controllers.find(key);
  if (it == controllers.end() || !it->second) return "";
  const sessionState& st = *it->second;
  if (st.pendingAsks.empty()) return "";
  if (!st.lastAskID.empty() && st.pendingAsks.count(st.lastAskID)) return st.lastAskID;
  if (st.pendingAsks.size() == 1) return st.pendingAsks.begin()->first;
  return "";
}

}  // namespace kestovan::bot
