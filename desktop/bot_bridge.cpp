// The desktop's bot bridge hub: pending prompts learnt from tab events, watcher changes and their
// saving, chat notifications and their delivery, and the chat commands that act on a tab.
#include "desktop/bot_bridge.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/unicode.h"
#include "secrets/redact.h"

namespace kestovan::desktop {

// DriveInput looks for this value with base::Is. A drive callback that returns it gets the chat
// the busy text in place of the general failure text.
const base::Error errDesktopSessionBusy = base::NewError("desktop session busy");

namespace {

constexpr std::string_view kBridgeUnnamedSession = "(未命名会话)";
constexpr std::string_view kBridgeQueueFullWarning =
    "desktop bridge notification queue full; dropping";

std::string bridgeTrimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// A text function that gives every route the same text.
std::function<std::string(const DesktopWatchRoute&)> constText(std::string text) {
  // The text is moved into the function, which therefore does not depend on the caller's string
  // when it runs later on a sending thread.
  return [text = std::move(text)](const DesktopWatchRoute&) { return text; };
}

// One card button: the command goes back to the gateway as if the chat had typed it.
base::Json bridgeCardButton(std::string_view caption, std::string_view style,
                            std::string_view command, const DesktopWatchRoute& route) {
  // The chat type travels with the command, so a button press also tells what kind of chat the
  // card was sent to.
  return base::Json{
      {"tag", "button"},
      {"text", {{"tag", "plain_text"}, {"content", std::string(caption)}}},
      {"type", std::string(style)},
      {"value", {{"command", std::string(command)}, {"chat_type", route.ChatType}}},
  };
}

bot::InteractiveCardElement bridgeMarkdownElement(std::string content) {
  return bot::InteractiveCardElement{.Tag = "markdown", .Content = std::move(content)};
}

bot::InteractiveCardElement bridgeActionElement(base::Json buttons) {
  bot::InteractiveCardElement e{.Tag = "action"};
  e.Extra["actions"] = std::move(buttons);
  return e;
}

// Prefers the label, then the topic, then the placeholder. A label made of blanks counts as
// missing, and a session that was not found gets the placeholder as well.
std::string bridgeLabelOf(const std::optional<bot::DesktopSessionInfo>& info) {
  if (info) {
    if (auto label = base::TrimUnicodeSpace(info->Label); !label.empty()) return std::string(label);
    if (auto topic = base::TrimUnicodeSpace(info->Topic); !topic.empty()) return std::string(topic);
  }
  return std::string(kBridgeUnnamedSession);
}

// The early refusal, the refusal by the drive callback and busyError all use this, so the chat
// reads the same words whichever of them notices the running turn.
base::Error busyErrorFor(std::string_view label) {
  return base::NewError(fmt::format(
      "会话「{}」正在执行中，等它完成后再发；或用 /desktop watch on 订阅完成通知。", label));
}

// Removes and returns the prompt of that id when it is of that kind; a prompt is used up before
// its answer is forwarded, so a second answer finds nothing.
std::optional<desktopPendingPrompt> bridgeTakePrompt(
    std::map<std::string, desktopPendingPrompt>& pending, const std::string& id,
    std::string_view kind) {
  // A prompt of the other kind stays in the table: an approve command given the id of a question
  // finds nothing and does not use the question up. The caller holds mu.
  auto it = pending.find(id);
  if (it == pending.end() || it->second.kind != kind) return std::nullopt;
  auto prompt = std::move(it->second);
  pending.erase(it);
  return prompt;
}

// The steady clock is used so that a change of the wall clock cannot lengthen or shorten the drain
// time set by Close. A plain integer lets drainDeadline_ use zero for "not closing".
int64_t bridgeSteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The chat type is not part of the key, so a chat that returns with another type meets its own
// entry in the watcher and takeover tables instead of making a second one.
std::string desktopWatchRouteKey(const DesktopWatchRoute& route) {
  return fmt::format("{}|{}|{}|{}", route.Platform, route.ConnectionID, route.Domain, route.ChatID);
}

// Decides whether a chat may see command, question and error details. It is wider than the test in
// Takeover, which accepts "dm" alone.
bool desktopWatchRouteIsPrivate(const DesktopWatchRoute& route) {
  return route.ChatType == "dm" || route.ChatType == "direct";
}

// Entries with an empty chat id are kept here; seedWatchers leaves them out.
std::vector<DesktopWatchRoute> bridgeRoutesFromConfig(
    const std::vector<config::BotDesktopWatcherConfig>& watchers) {
  std::vector<DesktopWatchRoute> out;
  out.reserve(watchers.size());
  for (const auto& w : watchers) {
    out.push_back(DesktopWatchRoute{.ConnectionID = bridgeTrimmed(w.connection_id),
                                    .Domain = bridgeTrimmed(w.domain),
                                    .Platform = bridgeTrimmed(w.platform),
                                    .ChatType = bridgeTrimmed(w.chat_type),
                                    .ChatID = bridgeTrimmed(w.chat_id)});
  }
  return out;
}

// Counts characters, not bytes, so a multi-byte character is not cut apart. Blanks at the ends go
// first and do not count. The ellipsis comes on top of the limit: with a limit of 200, a text of
// 200 characters is returned whole, and one of 201 becomes its first 200 and the ellipsis.
std::string truncateForBridge(std::string_view text, size_t limit) {
  const std::string_view t = base::TrimUnicodeSpace(text);
  if (base::RuneCount(t) <= limit) return std::string(t);
  std::string out(base::FirstRunes(t, limit));
  out += "…";
  return out;
}

// ---- lifecycle ----

botBridgeHub::botBridgeHub(botBridgeCallbacks callbacks, const bot::Logger* logger)
    : cb_(std::move(callbacks)),
      logger_((logger ? *logger : bot::Logger()).With("component", "bot_bridge")),
      queue_(std::make_shared<base::Chan<desktopBridgeNotification>>(kQueueCapacity)) {}

// The task works on this object's members, and destroying a std::thread that is still joinable
// would end the process, so the join has to come first.
botBridgeHub::~botBridgeHub() { Close(); }

void botBridgeHub::start() {
  std::lock_guard lock(runMu_);
  // A second start would replace a running thread, and a start after Close would leave one that
  // nobody joins.
  if (started_ || closed_) return;
  started_ = true;
  runner_ = std::thread([this] { run(); });
}

void botBridgeHub::Close() {
  // Held through the join, so that a second Close returns only once the task ended.
  std::lock_guard lock(runMu_);
  if (closed_) return;
  closed_ = true;
  // Stored before the queue is closed, so whatever is delivered afterwards is already measured
  // against it. Otherwise each queued notification could use a full timeout, and the join would
  // wait for the sum of them.
  drainDeadline_.store(bridgeSteadyNowNs() +
                       std::chrono::duration_cast<std::chrono::nanoseconds>(sendTimeout).count());
  queue_->Close();
  if (runner_.joinable()) runner_.join();
}

std::shared_ptr<botBridgeHub> newBotBridgeHub(botBridgeCallbacks callbacks,
                                              const bot::Logger* logger) {
  auto hub = std::make_shared<botBridgeHub>(std::move(callbacks), logger);
  hub->start();
  return hub;
}

// ---- tab events ----

void botBridgeHub::observe(std::string_view tabID, const event::Event& e) {
  // Prompts are remembered even when nobody watches, because Sessions and the approve and answer
  // commands work from the same table. The notifications are built after mu is released, since
  // their label comes from the sessions callback, which must not run under the hub's lock.
  switch (e.Kind) {
    case event::Kind::ApprovalRequest: {
      size_t watching = 0;
      {
        std::lock_guard lock(mu);
        // Masking runs on the full text and the cut to 200 characters follows. The other way
        // round, a cut through a credential could leave a piece that the masking no longer
        // recognises.
        rememberPendingLocked(e.Approval.ID, desktopPendingPrompt{.tabID = std::string(tabID),
                                                                  .kind = "approval",
                                                                  .tool = e.Approval.Tool,
                                                                  .subject = truncateForBridge(
                                                                      secrets::Redact(e.Approval.Subject), 200)});
        watching = watchers_.size();
      }
      if (watching > 0) enqueue(approvalNotification(tabID, e.Approval));
      return;
    }
    case event::Kind::AskRequest: {
      size_t watching = 0;
      {
        std::lock_guard lock(mu);
        rememberPendingLocked(e.Ask.ID, desktopPendingPrompt{.tabID = std::string(tabID),
                                                             .kind = "ask",
                                                             .questions = e.Ask.Questions});
        watching = watchers_.size();
      }
      if (watching > 0) enqueue(askNotification(tabID, e.Ask.ID, e.Ask.Questions));
      return;
    }
    case event::Kind::TurnDone: {
      size_t watching = 0;
      {
        std::lock_guard lock(mu);
        // A finished turn waits for nothing more, so all prompts of its tab go and those of other
        // tabs stay. A late approve or answer for one of them then gets the not-found reply.
        std::erase_if(pending_, [&](const auto& kv) { return kv.second.tabID == tabID; });
        watching = watchers_.size();
      }
      // A turn the user cancelled clears its prompts but is not worth a message.
      if (watching > 0 &&
          (!e.Err || e.Err.Message().find("context canceled") == std::string::npos)) {
        enqueue(turnDoneNotification(tabID, e));
      }
      return;
    }
    default:
      return;
  }
}

void botBridgeHub::rememberPendingLocked(std::string_view id, desktopPendingPrompt prompt) {
  // A blank id could not be named in a chat command, so such a prompt is not stored.
  if (base::TrimUnicodeSpace(id).empty()) return;
  // A bounded table: past the limit everything older is forgotten at once.
  if (pending_.size() >= kPendingLimit) pending_.clear();
  // A repeated id replaces the earlier prompt, so an answer goes to the newest one.
  pending_.insert_or_assign(std::string(id), std::move(prompt));
}

// Called without mu held, because the callback runs code outside the hub. A missing callback and
// an unknown tab both give nullopt, which the labels turn into the placeholder.
std::optional<bot::DesktopSessionInfo> botBridgeHub::sessionByTabID(std::string_view tabID) {
  if (!cb_.sessions) return std::nullopt;
  for (auto& s : cb_.sessions()) {
    if (s.TabID == tabID) return std::move(s);
  }
  return std::nullopt;
}

std::string botBridgeHub::tabLabel(std::string_view tabID) {
  return bridgeLabelOf(sessionByTabID(tabID));
}

desktopBridgeNotification botBridgeHub::approvalNotification(std::string_view tabID,
                                                             const event::Approval& approval) {
  struct facts {
    std::string label, tool, subject, id;
    // A group learns the tool and the id, but not the command itself.
    std::string detail(const DesktopWatchRoute& route) const {
      return desktopWatchRouteIsPrivate(route) ? subject : "(命令详情仅在桌面端或私聊显示)";
    }
  };
  // Shared and constant, because the text and card functions may run on several sending threads at
  // once for one notification; they only read it.
  auto f = std::make_shared<const facts>(facts{.label = tabLabel(tabID),
                                               .tool = approval.Tool,
                                               // A command line may carry a credential: the chat platform
                                               // gets it masked.
                                               .subject = truncateForBridge(
                                                   secrets::Redact(approval.Subject), 200),
                                               .id = approval.ID});
  desktopBridgeNotification n;
  n.text = [f](const DesktopWatchRoute& route) {
    return fmt::format(
        "⚠️ 桌面会话「{}」需要批准操作\n工具: {}\n操作: {}\n\nID: `{}`\n用 "
        "/desktop "
        "approve "
        "{} "
        "批准，/desktop deny {} 拒绝。桌面端先处理则以先到者为准。",
        f->label, f->tool, f->detail(route), f->id, f->id, f->id);
  };
  // Group chats get the card too: its buttons carry no detail.
  n.card = [f](const DesktopWatchRoute& route) -> std::optional<bot::InteractiveCard> {
    bot::InteractiveCard card{.Header = "桌面会话需要批准"};
    card.Elements.push_back(bridgeMarkdownElement(
        fmt::format("**会话**: {}\n\n**工具**: {}\n\n**操作**: {}\n\nID: `{}`", f->label, f->tool,
                    f->detail(route), f->id)));
    base::Json buttons = base::Json::array();
    // Each button sends the command a user could also type, so both ways end in Approve, and the
    // prompt goes to whichever arrives first.
    buttons.push_back(bridgeCardButton("允许一次", "primary", "/desktop approve " + f->id, route));
    buttons.push_back(bridgeCardButton("拒绝", "danger", "/desktop deny " + f->id, route));
    card.Elements.push_back(bridgeActionElement(std::move(buttons)));
    return card;
  };
  return n;
}

desktopBridgeNotification botBridgeHub::askNotification(
    std::string_view tabID, std::string_view questionID,
    const std::vector<event::AskQuestion>& questions) {
  const std::string label = tabLabel(tabID);
  std::string full = fmt::format("❓ 桌面会话「{}」在等待回答:\n", label);
  for (size_t i = 0; i < questions.size(); ++i) {
    full += fmt::format("\n**{}. {}**\n", i + 1, truncateForBridge(questions[i].Prompt, 500));
    const auto& options = questions[i].Options;
    // Options are numbered from 1, as the answer command expects them: the option at index 1 is
    // listed as 2, and its button sends 2.
    for (size_t j = 0; j < options.size(); ++j) {
      full += fmt::format("  {}. {}\n", j + 1, options[j].Label);
    }
  }
  full += fmt::format(
      "\nID: `{}`\n用 /desktop answer {} <选项编号或文本> 回答；桌面端先处理则以先到者为准。",
      questionID, questionID);
  auto fullText = std::make_shared<const std::string>(std::move(full));
  // The group text keeps the id but leaves out the questions and options.
  auto shortText = std::make_shared<const std::string>(
      fmt::format("❓ 桌面会话「{}」正在等待回答（问题详情仅在桌面端或私聊显示）。\n\nID: `{}`",
                  label, questionID));

  desktopBridgeNotification n;
  n.text = [fullText, shortText](const DesktopWatchRoute& route) {
    return desktopWatchRouteIsPrivate(route) ? *fullText : *shortText;
  };
  // Buttons answer one question with one option; anything else is answered by typing.
  if (questions.size() == 1 && !questions[0].Options.empty()) {
    auto options = std::make_shared<const std::vector<event::AskOption>>(questions[0].Options);
    n.card = [fullText, options, id = std::string(questionID)](
                 const DesktopWatchRoute& route) -> std::optional<bot::InteractiveCard> {
      // Without a card a group gets the short text alone; the card would show it the full
      // question.
      if (!desktopWatchRouteIsPrivate(route)) return std::nullopt;
      bot::InteractiveCard card{.Header = "桌面会话在等待回答"};
      card.Elements.push_back(bridgeMarkdownElement(*fullText));
      base::Json buttons = base::Json::array();
      for (size_t j = 0; j < options->size(); ++j) {
        std::string caption = bridgeTrimmed((*options)[j].Label);
        // A button needs something to read, so a blank label at index 0 becomes "选项 1".
        if (caption.empty()) caption = fmt::format("选项 {}", j + 1);
        buttons.push_back(bridgeCardButton(caption, "primary",
                                           fmt::format("/desktop answer {} {}", id, j + 1), route));
      }
      card.Elements.push_back(bridgeActionElement(std::move(buttons)));
      return card;
    };
  }
  return n;
}

desktopBridgeNotification botBridgeHub::turnDoneNotification(std::string_view tabID,
                                                             const event::Event& e) {
  const std::string label = tabLabel(tabID);
  desktopBridgeNotification n;
  // Tested before the error, so a paused turn that also carries an error is reported as paused and
  // not as failed.
  if (e.Outcome == "recovery_paused") {
    n.text = constText(fmt::format(
        "⏸️ "
        "桌面会话「{}"
        "」已暂停自动重试。已完成的工作会保留；发送“继续”即可开始新一轮，也可以补充要求调整方向。",
        label));
  } else if (e.Err) {
    std::string privateText =
        fmt::format("❌ 桌面会话「{}」任务出错: {}", label, truncateForBridge(e.Err.Message(), 300));
    std::string groupText = fmt::format("❌ 桌面会话「{}」任务出错（详情见桌面端或私聊）。", label);
    // Both texts are ready before the function is made, so for each route it only has to choose.
    // The error message itself goes to private chats alone.
    n.text = [privateText = std::move(privateText),
              groupText = std::move(groupText)](const DesktopWatchRoute& route) {
      return desktopWatchRouteIsPrivate(route) ? privateText : groupText;
    };
  } else {
    n.text = constText(fmt::format("✅ 桌面会话「{}」任务完成。", label));
  }
  return n;
}

// ---- delivery ----

void botBridgeHub::enqueue(desktopBridgeNotification n) {
  // Does not wait for room, so a slow chat platform cannot hold up the tab whose event is being
  // observed. The price is that a notification is dropped when the queue is full.
  if (queue_->TrySend(std::move(n))) return;
  // After Close nothing more is taken; that is not a full queue.
  if (!queue_->Closed()) logger_.Warn(kBridgeQueueFullWarning);
}

// One notification is finished on all its routes before the next is taken, so a chat receives them
// in queue order. After Close the loop goes on until the queue has been emptied.
void botBridgeHub::run() {
  while (auto n = queue_->Recv()) deliver(*n);
}

std::vector<DesktopWatchRoute> botBridgeHub::watcherRoutesLocked() const {
  // The table is keyed by route key, so it is already in key order.
  std::vector<DesktopWatchRoute> out;
  out.reserve(watchers_.size());
  for (const auto& [key, route] : watchers_) out.push_back(route);
  return out;
}

void botBridgeHub::deliver(const desktopBridgeNotification& n) {
  std::vector<DesktopWatchRoute> routes;
  {
    std::lock_guard lock(mu);
    // A notification with a route of its own goes to that chat alone, whether it watches or not;
    // the others go to those who watch at the time of delivery, not at the time of the event.
    if (n.route) {
      routes.push_back(*n.route);
    } else {
      routes = watcherRoutesLocked();
    }
  }
  // The code below needs at least one route: it takes size minus one and sends routes[0] on this
  // thread.
  if (!cb_.notify || routes.empty()) return;

  std::chrono::nanoseconds timeout = sendTimeout;
  // Zero means that Close has not been called, and each round may then use the full send timeout.
  if (const int64_t deadline = drainDeadline_.load(); deadline != 0) {
    // Closing: what is still queued shares what is left of one send timeout.
    const auto left = std::chrono::nanoseconds(deadline - bridgeSteadyNowNs());
    if (left <= std::chrono::nanoseconds::zero()) {
      logger_.Warn("desktop bridge notification dropped at close",
                   {{"routes", static_cast<int64_t>(routes.size())}});
      return;
    }
    // If the timeout were 10 seconds and 3 were left before the deadline, this round would get 3.
    timeout = std::min(timeout, left);
  }

  // Routes are sent in parallel so that one slow platform does not hold up the others; the
  // first one goes on this task.
  std::vector<std::thread> others;
  others.reserve(routes.size() - 1);
  // The threads borrow routes and n by reference, which holds because they are all joined before
  // this method returns. The index is copied, as the loop goes on changing it.
  for (size_t i = 1; i < routes.size(); ++i) {
    others.emplace_back([this, &routes, &n, i, timeout] { sendTo(routes[i], n, timeout); });
  }
  sendTo(routes[0], n, timeout);
  for (auto& t : others) t.join();
}

void botBridgeHub::sendTo(const DesktopWatchRoute& route, const desktopBridgeNotification& n,
                          std::chrono::nanoseconds timeout) {
  base::Error err;
  // An exception that leaves a thread's function ends the process. The text and card functions
  // therefore run inside the try as well, and whatever they throw becomes an error to log.
  try {
    bot::OutboundMessage msg;
    msg.ChatID = route.ChatID;
    msg.ChatType = route.ChatType;
    if (n.text) msg.Text = n.text(route);
    if (n.card) msg.Card = n.card(route);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), timeout);
    err = cb_.notify(ctx, route.ConnectionID, route.Domain, std::move(msg)).second;
    cancel();
  } catch (const std::exception& ex) {
    err = base::NewError(ex.what());
  } catch (...) {
    err = base::NewError("unknown exception");
  }
  // A failed send is logged and not tried again, and the other routes are not affected by it.
  if (err) {
    logger_.Warn("desktop bridge notification send failed",
                 {{"platform", route.Platform}, {"err", err}});
  }
}

// ---- watchers ----

std::vector<bot::DesktopSessionInfo> botBridgeHub::Sessions() {
  if (!cb_.sessions) return {};
  // Fetched before mu is taken, so that the callback does not run under the hub's lock.
  auto list = cb_.sessions();
  std::map<std::string, std::vector<bot::DesktopPendingInfo>> byTab;
  {
    std::lock_guard lock(mu);
    // The table is keyed by prompt id, so each tab's list comes out sorted by id.
    for (const auto& [id, p] : pending_) {
      byTab[p.tabID].push_back(bot::DesktopPendingInfo{.ID = id, .Kind = p.kind, .Tool = p.tool});
    }
  }
  for (auto& s : list) {
    if (auto it = byTab.find(s.TabID); it != byTab.end()) s.Pending = it->second;
  }
  return list;
}

// Changes the table under mu, then saves the whole list under persistMu, so that a slow save does
// not block the tab events. The number taken with the change puts the saves in order: if changes 5
// and 6 race and 6 is saved first, 5 finds lastPersistSeq_ at 6 and returns without writing its
// older list.
base::Error botBridgeHub::SetWatch(const DesktopWatchRoute& route, bool on) {
  uint64_t seq = 0;
  std::vector<DesktopWatchRoute> snapshot;
  {
    std::lock_guard lock(mu);
    const std::string key = desktopWatchRouteKey(route);
    if (on) {
      watchers_.insert_or_assign(key, route);  // a changed chat type replaces the old one
    } else {
      watchers_.erase(key);
    }
    // Number, flag and snapshot are taken in the same hold of mu as the change, so the number
    // always belongs to exactly this list.
    seq = ++watchSeq_;
    watchPersistDirty_ = true;
    snapshot = watcherRoutesLocked();
  }
  if (!cb_.persistWatchers) return {};

  std::lock_guard persist(persistMu);
  // A later change already stored its complete list, which includes this one.
  if (lastPersistSeq_ >= seq) return {};
  // On an error the change still holds in memory and the flag stays set, so seedWatchers does not
  // replace it with the older configuration.
  if (auto err = cb_.persistWatchers(snapshot)) return err;
  lastPersistSeq_ = seq;
  std::lock_guard lock(mu);
  // Only the newest change may clear the flag. If change 7 arrives while 6 is being saved,
  // watchSeq_ is 7 and the flag stays for the save of 7.
  if (watchSeq_ == seq) watchPersistDirty_ = false;
  return {};
}

bool botBridgeHub::Watching(const DesktopWatchRoute& route) {
  std::lock_guard lock(mu);
  return watchers_.contains(desktopWatchRouteKey(route));
}

uint64_t botBridgeHub::watcherVersion() {
  std::lock_guard lock(mu);
  // While a change is still being saved, the configuration the caller is about to load may not
  // hold it yet: a version no count ever equals makes that seeding yield.
  if (watchPersistDirty_) return std::numeric_limits<uint64_t>::max();
  return watchSeq_;
}

void botBridgeHub::seedWatchers(const std::vector<DesktopWatchRoute>& routes, uint64_t version) {
  // Taken before mu, in the same order as in SetWatch; the reverse order could leave the two
  // waiting for each other. It also waits for a save in progress to end.
  std::lock_guard persist(persistMu);
  std::lock_guard lock(mu);
  // A change made since the caller read the version, or one not saved yet, is newer than the
  // configuration the caller loaded.
  if (watchSeq_ != version || watchPersistDirty_) return;
  watchers_.clear();
  for (const auto& r : routes) {
    // Without a chat id there is nowhere to send to.
    if (base::TrimUnicodeSpace(r.ChatID).empty()) continue;
    watchers_.insert_or_assign(desktopWatchRouteKey(r), r);
  }
}

std::vector<DesktopWatchRoute> botBridgeHub::watchers() {
  std::lock_guard lock(mu);
  return watcherRoutesLocked();
}

// ---- approvals and questions ----

std::pair<std::string, base::Error> botBridgeHub::Approve(std::string_view approval_id,
                                                          bool approve) {
  const std::string id = bridgeTrimmed(approval_id);
  std::optional<desktopPendingPrompt> prompt;
  {
    std::lock_guard lock(mu);
    // The lookup and the removal happen in one hold of mu, so of two chats that decide at the same
    // time only one gets the prompt. The callback runs after the release.
    prompt = bridgeTakePrompt(pending_, id, "approval");
  }
  if (!prompt) {
    return {"", base::NewError(fmt::format(
                    "未找到待处理的审批 {}（可能已在桌面端处理或已超时）。用 /desktop status "
                    "查看当前会话。",
                    id))};
  }
  if (!cb_.approveTab) return {"", base::NewError("桌面端审批通道不可用。")};
  // A chat decides once: never for the whole session, never permanently.
  cb_.approveTab(prompt->tabID, id, approve, false, false);
  // The reply speaks of a submission, not of a result, because the desktop may have decided first
  // and the callback's outcome is not looked at here.
  return {fmt::format("已提交{}「{}」的操作（{}）。桌面端若已先处理，以先到者为准。",
                      approve ? "批准" : "拒绝", tabLabel(prompt->tabID), prompt->tool),
          {}};
}

std::pair<std::vector<event::AskQuestion>, bool> botBridgeHub::AskQuestions(
    std::string_view question_id) {
  const std::string id = bridgeTrimmed(question_id);
  std::lock_guard lock(mu);
  // The prompt stays in the table, so a later Answer still finds it. The id of an approval gives
  // false, the same as an unknown one.
  if (auto it = pending_.find(id); it != pending_.end() && it->second.kind == "ask") {
    return {it->second.questions, true};
  }
  return {{}, false};
}

std::pair<std::string, base::Error> botBridgeHub::Answer(
    std::string_view question_id, const std::vector<event::AskAnswer>& answers) {
  const std::string id = bridgeTrimmed(question_id);
  std::optional<desktopPendingPrompt> prompt;
  {
    std::lock_guard lock(mu);
    prompt = bridgeTakePrompt(pending_, id, "ask");
  }
  if (!prompt) {
    return {"", base::NewError(
                    fmt::format("未找到待回答的提问 {}（可能已在桌面端回答或已超时）。", id))};
  }
  if (!cb_.answerTab) return {"", base::NewError("桌面端问答通道不可用。")};
  std::vector<QuestionAnswer> converted;
  converted.reserve(answers.size());
  for (const auto& a : answers) {
    // The desktop has its own answer type; the question id and the chosen options carry over
    // unchanged.
    converted.push_back(QuestionAnswer{.QuestionID = a.QuestionID, .Selected = a.Selected});
  }
  cb_.answerTab(prompt->tabID, id, converted);
  return {
      fmt::format("已提交「{}」的回答。桌面端若已先处理，以先到者为准。", tabLabel(prompt->tabID)),
      {}};
}

// ---- takeover ----

bool botBridgeHub::dropTakeoverLocked(const std::string& tabID, const DesktopWatchRoute* only) {
  // takeovers_ leads from a tab to its chat and takeoverTabs_ from a chat's key back to the tab,
  // so both entries have to go together. When only is given, a hold that belongs to another chat
  // is left alone and the result is false.
  auto it = takeovers_.find(tabID);
  if (it == takeovers_.end()) return false;
  const std::string key = desktopWatchRouteKey(it->second);
  if (only && key != desktopWatchRouteKey(*only)) return false;
  takeoverTabs_.erase(key);
  takeovers_.erase(it);
  return true;
}

std::pair<std::string, base::Error> botBridgeHub::Takeover(const DesktopWatchRoute& route,
                                                           std::string_view tab_id) {
  const std::string tab = bridgeTrimmed(tab_id);
  // Only "dm": in a group every member could drive the desktop.
  if (route.ChatType != "dm") {
    return {"", base::NewError("接管仅支持私聊：在群里接管会让其他成员也能驱动你的桌面会话。"
                               "请在与 bot 的私聊中接管。")};
  }
  const auto info = sessionByTabID(tab);
  if (!info) {
    return {"", base::NewError(
                    fmt::format("未找到会话 {}。用 /desktop status 查看可接管的会话。", tab))};
  }
  const std::string label = bridgeLabelOf(info);
  if (info->Detached) {
    return {"", base::NewError(fmt::format(
                    "会话「{}」在后台运行，暂不支持接管；请先在桌面端打开它。", label))};
  }
  const std::string key = desktopWatchRouteKey(route);
  std::optional<std::string> previous;
  {
    std::lock_guard lock(mu);
    // A tab has at most one chat: the hold of another chat is refused, not replaced, while the
    // same chat may take its tab again.
    if (auto it = takeovers_.find(tab);
        it != takeovers_.end() && desktopWatchRouteKey(it->second) != key) {
      return {"", base::NewError(fmt::format("会话「{}」已被另一个聊天接管。", label))};
    }
    // A chat has at most one tab as well. On a move from t1 to t2, the entry of t1 is erased here,
    // and the chat's key is pointed at t2 by the assignment below. The old id is copied first, for
    // the announcement.
    if (auto it = takeoverTabs_.find(key); it != takeoverTabs_.end() && it->second != tab) {
      previous = it->second;
      takeovers_.erase(it->second);
    }
    takeovers_.insert_or_assign(tab, route);
    takeoverTabs_.insert_or_assign(key, tab);
  }
  // The callbacks run after mu is released, when both tables already show the new state.
  if (cb_.announce) {
    if (previous) cb_.announce(*previous, "IM 远程接管已解除（接管方切换到了另一个会话）。");
    cb_.announce(tab, "此会话已被 IM 远程接管（bot 管理员）。在此本地发送任意消息即可收回控制。");
  }
  if (cb_.takeoverChanged) cb_.takeoverChanged();
  return {fmt::format("已接管「{}」。现在直接发消息即可驱动它，输出会流回本聊天；/desktop release "
                      "解除接管。桌面端本地发言会自动收回控制。",
                      label),
          {}};
}

std::pair<std::string, base::Error> botBridgeHub::Release(const DesktopWatchRoute& route) {
  std::optional<std::string> tab;
  {
    std::lock_guard lock(mu);
    if (auto it = takeoverTabs_.find(desktopWatchRouteKey(route)); it != takeoverTabs_.end()) {
      // Copied before the erasures, since the string belongs to the entry that is about to go.
      tab = it->second;
      takeovers_.erase(it->second);
      takeoverTabs_.erase(it);
    }
  }
  if (!tab) return {"", base::NewError("本聊天当前没有接管任何桌面会话。")};
  if (cb_.announce) cb_.announce(*tab, "IM 远程接管已解除。");
  if (cb_.takeoverChanged) cb_.takeoverChanged();
  return {fmt::format("已解除对「{}」的接管。", tabLabel(*tab)), {}};
}

std::string botBridgeHub::TakeoverTab(const DesktopWatchRoute& route) {
  std::lock_guard lock(mu);
  auto it = takeoverTabs_.find(desktopWatchRouteKey(route));
  return it == takeoverTabs_.end() ? std::string() : it->second;
}

std::pair<std::string, base::Error> botBridgeHub::DriveInput(const DesktopWatchRoute& route,
                                                             std::string_view text) {
  // The hold, the session and its state are read one after another without a common lock, so each
  // later step allows for a change in between.
  const std::string tab = TakeoverTab(route);
  if (tab.empty()) return {"", base::NewError("本聊天没有接管任何桌面会话。")};
  const auto info = sessionByTabID(tab);
  if (!info || info->Detached) {
    bool dropped = false;
    {
      std::lock_guard lock(mu);
      // Only this chat's hold on that tab: it may have changed since it was read.
      dropped = dropTakeoverLocked(tab, &route);
    }
    // Reported only when this call removed the hold; if the chat has moved to another tab
    // meanwhile, nothing changed here.
    if (dropped && cb_.takeoverChanged) cb_.takeoverChanged();
    return {"", base::NewError("被接管的会话已关闭或转入后台，接管已自动解除。")};
  }
  // A fast refusal only: the tab's turn admission decides.
  if (info->Running) return {"", busyErrorFor(bridgeLabelOf(info))};
  if (!cb_.drive) return {"", base::NewError("桌面端驱动通道不可用。")};
  if (auto err = cb_.drive(tab, text, route)) {
    // A turn may have begun after Running was read. The callback's refusal then reads the same as
    // the early one.
    if (base::Is(err, errDesktopSessionBusy)) return {"", busyErrorFor(bridgeLabelOf(info))};
    return {"", base::Errorf("驱动失败: {}", err)};
  }
  // There is nothing to say on success: the tab's output itself flows back to the chat.
  return {"", {}};
}

base::Error botBridgeHub::busyError(std::string_view tabID) {
  return busyErrorFor(tabLabel(tabID));
}

void botBridgeHub::reclaimFromDesktop(std::string_view tabID) {
  std::optional<DesktopWatchRoute> holder;
  {
    std::lock_guard lock(mu);
    const std::string tab(tabID);
    if (auto it = takeovers_.find(tab); it != takeovers_.end()) {
      // Copied before the drop, which erases the entry the iterator points to; the chat is still
      // needed for the message below.
      holder = it->second;
      dropTakeoverLocked(tab);
    }
  }
  // A tab nobody holds ends here, without a signal or a message.
  if (!holder) return;
  if (cb_.takeoverChanged) cb_.takeoverChanged();
  if (!cb_.notify) return;
  desktopBridgeNotification n;
  n.text =
      constText(fmt::format("🔓 桌面端已收回会话「{}」的控制权，接管已解除。", tabLabel(tabID)));
  // Sends the notice to the chat that lost the tab and to no other watcher.
  n.route = std::move(holder);
  enqueue(std::move(n));
}

std::optional<std::set<std::string>> botBridgeHub::remoteControlledTabs() {
  std::lock_guard lock(mu);
  // No takeover at all gives nullopt, not an empty set.
  if (takeovers_.empty()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& [tab, route] : takeovers_) out.insert(tab);
  return out;
}

}  // namespace kestovan::desktop
