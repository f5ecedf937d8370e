// The bot bridge hub against fake desktop callbacks: the chat texts and cards per route, pending
// prompts, watcher changes and their saving, takeovers, and the delivery task. Delivery runs on
// the hub's own thread and one thread per route, and several tests call the hub from concurrent
// threads (racing watcher saves, a blocked send while others go on), so the file runs under
// ThreadSanitizer too.
#include "desktop/bot_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"

namespace kestovan::desktop {
namespace {

using namespace std::chrono_literals;

// Drives a hub through the same calls the desktop and the bots make, and compares the exact texts,
// cards, saves and releases that come out. A test builds a fakeDesktop, hands its callbacks to a
// hub, feeds events through observe or commands through the chat-side methods, and reads the
// recorded calls back as copies. Delivery is asynchronous, so a test first waits for a number of
// sends, or closes the hub, before it looks at them. The fake is declared before the hub because
// the callbacks point into it. Gates hold single sends or saves to make an order of events
// certain.
DesktopWatchRoute route(std::string chatType, std::string chatID, std::string platform = "feishu") {
  return DesktopWatchRoute{.ConnectionID = "conn-1",
                           .Domain = "feishu",
                           .Platform = std::move(platform),
                           .ChatType = std::move(chatType),
                           .ChatID = std::move(chatID)};
}

event::Event approvalEvent(std::string id, std::string tool, std::string subject) {
  event::Event e;
  e.Kind = event::Kind::ApprovalRequest;
  e.Approval.ID = std::move(id);
  e.Approval.Tool = std::move(tool);
  e.Approval.Subject = std::move(subject);
  return e;
}

event::Event askEvent(std::string id, std::vector<event::AskQuestion> questions) {
  event::Event e;
  e.Kind = event::Kind::AskRequest;
  e.Ask.ID = std::move(id);
  e.Ask.Questions = std::move(questions);
  return e;
}

// Without arguments this is a turn that ended well: no error and no special outcome.
event::Event turnDone(base::Error err = {}, std::string outcome = "") {
  event::Event e;
  e.Kind = event::Kind::TurnDone;
  e.Err = std::move(err);
  e.Outcome = std::move(outcome);
  return e;
}

event::AskQuestion question(std::string prompt, std::vector<std::string> labels) {
  // The header and the multi flag are set although no expected text mentions them, so a hub that
  // printed the header would fail the exact comparisons.
  event::AskQuestion q{.ID = "q", .Header = "不显示", .Prompt = std::move(prompt), .Multi = true};
  for (auto& l : labels) q.Options.push_back(event::AskOption{.Label = std::move(l)});
  return q;
}

// Repeats the whole string, so n counts characters even when one takes several bytes: repeat("问",
// 501) is 501 characters but 1503 bytes in UTF-8.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The desktop side of the hub: a fixed tab list, and a record of every callback.
class fakeDesktop {
 public:
  // connectionID and domain are the arguments given to notify, kept apart from the message's own
  // fields of the same meaning, which the hub leaves empty.
  struct sent {
    std::string connectionID, domain;
    bot::OutboundMessage msg;
  };
  struct approval {
    std::string tab, id;
    bool allow, session, persist;
  };
  struct drive {
    std::string tab, text;
    DesktopWatchRoute route;
  };

  // The tabs cover the rules for a session's displayed name: tab-1 has a label to trim that wins
  // over its topic, tab-2 has a blank label and falls back to its trimmed topic, and tab-3 has
  // neither and shows as "(未命名会话)". tab-run and tab-bg are the busy and the detached session.
  fakeDesktop() {
    list = {
        {.TabID = "tab-1", .Label = " 构建 ", .Topic = "别用"},
        {.TabID = "tab-2", .Label = " ", .Topic = " 修复登录 "},
        {.TabID = "tab-3", .Label = "", .Topic = "  "},
        {.TabID = "tab-run", .Label = "忙碌", .Running = true},
        {.TabID = "tab-bg", .Label = "后台", .Detached = true},
    };
  }

  // Set before the hub is used, later through editList.
  std::vector<bot::DesktopSessionInfo> list;
  // Decides one send (may block on the context); none: success.
  std::function<base::Error(const base::Context&, const bot::OutboundMessage&)> sendHook;
  // Decides one save; none: success.
  std::function<base::Error(const std::vector<DesktopWatchRoute>&)> persistHook;
  // Returned by the drive callback after the call was recorded, so a refused drive still shows up
  // in drives().
  base::Error driveErr;

  // The callbacks capture this fake by pointer, so it must outlive the hub that holds them.
  botBridgeCallbacks callbacks() {
    botBridgeCallbacks cb;
    cb.sessions = [this] {
      std::lock_guard lock(mu_);
      ++sessionCalls_;
      return list;
    };
    cb.approveTab = [this](std::string_view tab, std::string_view id, bool allow, bool session,
                           bool persist) {
      record(approvals_, approval{std::string(tab), std::string(id), allow, session, persist});
    };
    cb.answerTab = [this](std::string_view tab, std::string_view id,
                          const std::vector<QuestionAnswer>& answers) {
      std::lock_guard lock(mu_);
      answers_.push_back({std::string(tab) + "/" + std::string(id), answers});
    };
    cb.notify = [this](const base::Context& ctx, std::string_view conn, std::string_view domain,
                       bot::OutboundMessage msg) -> std::pair<bot::SendResult, base::Error> {
      {
        std::lock_guard lock(mu_);
        // Counted before the hook runs, while sends_ grows only after it. The gap between the two
        // is how a test knows that a send is under way and stuck.
        ++sendsStarted_;
      }
      cv_.notify_all();
      // Runs without mu_, because the hook may block: holding the mutex would stop the sends to
      // other chats and the test's own look at the records.
      base::Error err = sendHook ? sendHook(ctx, msg) : base::Error();
      // A failed send is recorded as well, so waitSends counts attempts that have ended, not
      // successes.
      record(sends_, sent{std::string(conn), std::string(domain), std::move(msg)});
      return {bot::SendResult{}, err};
    };
    cb.drive = [this](std::string_view tab, std::string_view text,
                      const DesktopWatchRoute& r) -> base::Error {
      record(drives_, drive{std::string(tab), std::string(text), r});
      return driveErr;
    };
    cb.announce = [this](std::string_view tab, std::string_view text) {
      record(announces_, std::string(tab) + ": " + std::string(text));
    };
    cb.persistWatchers = [this](const std::vector<DesktopWatchRoute>& routes) -> base::Error {
      // The hook may block here too, so it runs before the lock is taken. Only a save that
      // succeeded is recorded, which makes persisted() the sequence of lists the store really
      // held.
      base::Error err = persistHook ? persistHook(routes) : base::Error();
      if (!err) record(persisted_, routes);
      return err;
    };
    cb.takeoverChanged = [this] {
      std::lock_guard lock(mu_);
      ++takeoverChanges_;
    };
    return cb;
  }

  // Waits (bounded) until n sends finished; false when they did not.
  bool waitSends(size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked under mu_, the mutex the count changes under, so a send finishing
    // just before the wait is not missed. The ten seconds turn a hang into a failed assertion.
    return cv_.wait_for(lock, 10s, [&] { return sends_.size() >= n; });
  }
  bool waitSendsStarted(int n) {
    std::unique_lock lock(mu_);
    // Waits for sends that entered the callback, whether or not they have finished; tests use it
    // to be sure a notification has left the queue.
    return cv_.wait_for(lock, 10s, [&] { return sendsStarted_ >= n; });
  }

  std::vector<sent> sends() { return copy(sends_); }
  // The finished send to chatID among sends [from, to).
  std::optional<sent> sendTo(std::string_view chatID, size_t from = 0, size_t to = SIZE_MAX) {
    // Indexes follow the order in which sends finished. Chats are served in parallel, so within
    // one notification that order is open and the chat ID has to pick the entry; with two
    // watchers, notification i fills the range from 2i up to 2i + 2. An index past the end is
    // clamped.
    auto all = sends();
    for (size_t i = from; i < std::min(to, all.size()); ++i) {
      if (all[i].msg.ChatID == chatID) return all[i];
    }
    return std::nullopt;
  }
  void editList(const std::function<void(std::vector<bot::DesktopSessionInfo>&)>& edit) {
    // The hub may read the list through its sessions callback at any time, so edits after its
    // creation take the same mutex.
    std::lock_guard lock(mu_);
    edit(list);
  }
  std::vector<approval> approvals() { return copy(approvals_); }
  std::vector<std::pair<std::string, std::vector<QuestionAnswer>>> answers() {
    return copy(answers_);
  }
  std::vector<drive> drives() { return copy(drives_); }
  std::vector<std::string> announces() { return copy(announces_); }
  std::vector<std::vector<DesktopWatchRoute>> persisted() { return copy(persisted_); }
  int sessionCalls() { return copy(sessionCalls_); }
  int takeoverChanges() { return copy(takeoverChanges_); }

 private:
  template <typename T, typename V>
  void record(std::vector<T>& into, V v) {
    {
      std::lock_guard lock(mu_);
      into.push_back(std::move(v));
    }
    cv_.notify_all();
  }
  template <typename T>
  T copy(const T& v) {
    std::lock_guard lock(mu_);
    return v;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int sessionCalls_ = 0;
  int sendsStarted_ = 0;
  int takeoverChanges_ = 0;
  std::vector<sent> sends_;
  std::vector<approval> approvals_;
  std::vector<std::pair<std::string, std::vector<QuestionAnswer>>> answers_;
  std::vector<drive> drives_;
  std::vector<std::string> announces_;
  std::vector<std::vector<DesktopWatchRoute>> persisted_;
};

// The hub's log records while it lives.
class hubLog final : public base::log::Writer {
 public:
  hubLog() {
    // The log takes a shared pointer, but this object lives on the test's stack, so the deleter
    // does nothing. The previous writer is kept and put back by the destructor. Tests declare the
    // log before the hub, so the hub is gone before its writer is.
    prev_ = base::log::SetWriter(std::shared_ptr<Writer>(this, [](Writer*) {}));
  }
  ~hubLog() override { base::log::SetWriter(prev_); }
  void Write(std::string_view record) override {
    // Records of other components are ignored, so a count reflects what the hub itself wrote.
    if (record.find("component=bot_bridge") == std::string_view::npos) return;
    std::lock_guard lock(mu_);
    lines_.emplace_back(record);
  }
  int count(std::string_view needle) {
    std::lock_guard lock(mu_);
    // Counts records that contain the needle, not occurrences: a record with the needle twice
    // counts once.
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(needle) != std::string::npos;
    }));
  }

 private:
  std::shared_ptr<Writer> prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A gate the test opens; a send waiting on it also gives up when its context ends.
class gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      // Stays open for good: later waits return at once.
      open_ = true;
    }
    cv_.notify_all();
  }
  base::Error wait(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, 5ms);
    // The wait wakes every 5 ms because a context that ends does not notify cv_. An open gate wins
    // over an ended context, so a send released just as its time runs out still succeeds. With a
    // background context the wait lasts until the gate opens.
    return open_ ? base::Error() : ctx.Err();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

base::Json button(std::string caption, std::string style, std::string command,
                  std::string chatType) {
  // The expected JSON of one card button. The chat type travels in the value next to the command,
  // so a button press carries the kind of chat its card was sent to.
  return base::Json{{"tag", "button"},
                    {"text", {{"tag", "plain_text"}, {"content", caption}}},
                    {"type", style},
                    {"value", {{"command", command}, {"chat_type", chatType}}}};
}

TEST(BotBridgeTextsTest, ApprovalTextAndCardPerRoute) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  // Two private chat types and a group watch the same tab, so one event shows which routes may see
  // the command: dm and direct get the trimmed subject, the group gets a placeholder in both text
  // and card.
  for (const auto& r : {route("dm", "u1"), route("direct", "u2"), route("group", "g1")}) {
    ASSERT_FALSE(hub->SetWatch(r, true));
  }
  hub->observe("tab-3", approvalEvent("ap-1", "bash", "  make test  "));
  ASSERT_TRUE(fake.waitSends(3));

  struct want {
    std::string chatID, chatType, detail;
  };
  for (const auto& w : {want{"u1", "dm", "make test"}, want{"u2", "direct", "make test"},
                        want{"g1", "group", "(命令详情仅在桌面端或私聊显示)"}}) {
    SCOPED_TRACE(w.chatID);
    auto s = fake.sendTo(w.chatID);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->connectionID, "conn-1");
    EXPECT_EQ(s->domain, "feishu");
    EXPECT_EQ(s->msg.ChatType, w.chatType);
    // The address goes to notify as arguments; the message itself carries only the chat.
    EXPECT_TRUE(s->msg.ConnectionID.empty() && s->msg.Domain.empty());
    EXPECT_EQ(
        s->msg.Text,
        "⚠️ 桌面会话「(未命名会话)」需要批准操作\n工具: bash\n操作: " +
            w.detail +
            "\n\nID: `ap-1`\n用 /desktop approve ap-1 批准，/desktop deny ap-1 "
            "拒绝。桌面端先处理则以先到者为准。");
    ASSERT_TRUE(s->msg.Card);
    EXPECT_EQ(s->msg.Card->Header, "桌面会话需要批准");
    ASSERT_EQ(s->msg.Card->Elements.size(), 2u);
    EXPECT_EQ(s->msg.Card->Elements[0].Tag, "markdown");
    EXPECT_EQ(
        s->msg.Card->Elements[0].Content,
        "**会话**: (未命名会话)\n\n**工具**: bash\n\n**操作**: " + w.detail + "\n\nID: `ap-1`");
    EXPECT_EQ(s->msg.Card->Elements[1].Tag, "action");
    EXPECT_EQ(s->msg.Card->Elements[1].Extra,
              (base::Json{{"actions",
                           {button("允许一次", "primary", "/desktop approve ap-1", w.chatType),
                            button("拒绝", "danger", "/desktop deny ap-1", w.chatType)}}}));
  }
}

TEST(BotBridgeTextsTest, QuestionTextsAndCardRules) {
  struct tc {
    std::string name;
    std::vector<event::AskQuestion> questions;
    std::string fullText;             // after the first line, before the ID line
    std::vector<base::Json> buttons;  // of the private card; none: no card
  };
  // One character over the limit for a prompt: 500 are kept and "…" is added, as the second
  // question of the second case expects.
  const std::string longPrompt = repeat("问", 501);
  // Buttons appear only for a single question that has options, since one press can answer just
  // one question. They send the option's number, counted from 1. A blank label stays blank in the
  // text but becomes "选项 2" on its button, which would otherwise have no caption.
  const std::vector<tc> cases = {
      {"one question with options, one blank",
       {question("选哪个分支？", {"main", "  "})},
       "\n**1. 选哪个分支？**\n  1. main\n  2.   \n",
       {button("main", "primary", "/desktop answer q-0 1", "dm"),
        button("选项 2", "primary", "/desktop answer q-0 2", "dm")}},
      {"two questions",
       {question("甲？", {"是"}), question(longPrompt, {"否", "也许"})},
       "\n**1. 甲？**\n  1. 是\n\n**2. " + repeat("问", 500) + "…**\n  1. 否\n  2. 也许\n",
       {}},
      {"one question without options", {question("说点什么", {})}, "\n**1. 说点什么**\n", {}},
  };

  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  ASSERT_FALSE(hub->SetWatch(route("dm", "u1"), true));
  ASSERT_FALSE(hub->SetWatch(route("group", "g1"), true));
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = "q-" + std::to_string(i);
    hub->observe("tab-2", askEvent(id, c.questions));
    // Notifications go out one after the other, each to both chats.
    ASSERT_TRUE(fake.waitSends(2 * (i + 1)));
    const std::string full = "❓ 桌面会话「修复登录」在等待回答:\n" + c.fullText + "\nID: `" + id +
                             "`\n用 /desktop answer " + id +
                             " <选项编号或文本> 回答；桌面端先处理则以先到者为准。";

    // The search is limited to this case's two sends, because earlier cases have already sent to
    // the same chats.
    auto dm = fake.sendTo("u1", 2 * i, 2 * i + 2);
    ASSERT_TRUE(dm);
    EXPECT_EQ(dm->msg.Text, full);
    if (c.buttons.empty()) {
      EXPECT_FALSE(dm->msg.Card);
    } else {
      ASSERT_TRUE(dm->msg.Card);
      EXPECT_EQ(dm->msg.Card->Header, "桌面会话在等待回答");
      ASSERT_EQ(dm->msg.Card->Elements.size(), 2u);
      EXPECT_EQ(dm->msg.Card->Elements[0].Content, full);
      EXPECT_EQ(dm->msg.Card->Elements[1].Extra, (base::Json{{"actions", c.buttons}}));
    }

    auto group = fake.sendTo("g1", 2 * i, 2 * i + 2);
    ASSERT_TRUE(group);
    // A group learns only that a question is waiting and its ID; the prompt, the options and the
    // card stay in private chats.
    EXPECT_EQ(group->msg.Text,
              "❓ 桌面会话「修复登录」正在等待回答（问题详情仅在桌面端或私聊显示）。"
              "\n\nID: `" +
                  id + "`");
    EXPECT_FALSE(group->msg.Card);
  }
}

TEST(BotBridgeTextsTest, TurnEndTextsPerRoute) {
  struct tc {
    std::string name;
    event::Event e;
    std::optional<std::string> dm, group;  // none: nothing is sent
  };
  const std::string paused =
      "⏸️ "
      "桌面会话「构建」已暂停自动重试。已完成的工作会保留；发送“继续”即可开始新一轮，"
      "也可以补充要求调整方向。";
  const std::string groupErr = "❌ 桌面会话「构建」任务出错（详情见桌面端或私聊）。";
  // The cases fix the order of the checks. A cancelled context sends nothing at all. A
  // recovery_paused outcome wins over the error that comes with it. Otherwise the error is trimmed
  // first and cut after 300 characters, so a leading space does not use up the limit, and the
  // group is told of the failure without its text.
  const std::vector<tc> cases = {
      {"done", turnDone(), "✅ 桌面会话「构建」任务完成。", "✅ 桌面会话「构建」任务完成。"},
      {"cancelled by the user", turnDone(base::NewError("run turn: context canceled")), {}, {}},
      {"error of 300 characters", turnDone(base::NewError(repeat("错", 300))),
       "❌ 桌面会话「构建」任务出错: " + repeat("错", 300), groupErr},
      {"error of 301 characters", turnDone(base::NewError(" " + repeat("错", 301))),
       "❌ 桌面会话「构建」任务出错: " + repeat("错", 300) + "…", groupErr},
      {"paused with an error", turnDone(base::NewError("boom"), "recovery_paused"), paused, paused},
  };

  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  ASSERT_FALSE(hub->SetWatch(route("dm", "u1"), true));
  ASSERT_FALSE(hub->SetWatch(route("group", "g1"), true));
  size_t done = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hub->observe("tab-1", c.e);
    if (!c.dm) continue;
    // A case that sends nothing shows as the next case's sends coming right after the last.
    ASSERT_TRUE(fake.waitSends(done + 2));
    auto dm = fake.sendTo("u1", done, done + 2);
    auto group = fake.sendTo("g1", done, done + 2);
    ASSERT_TRUE(dm && group);
    EXPECT_EQ(dm->msg.Text, *c.dm);
    EXPECT_EQ(group->msg.Text, *c.group);
    EXPECT_FALSE(dm->msg.Card || group->msg.Card);
    // Advances past both sends of this case, so the next search starts behind them.
    done += 2;
  }
  hub->Close();
  // Close delivers what is still queued, so an unexpected extra notification, also from the last
  // case, would show in this total.
  EXPECT_EQ(fake.sends().size(), done);
}

TEST(BotBridgeTextsTest, TruncateAndKeys) {
  struct tc {
    std::string in;
    size_t limit;
    std::string want;
  };
  // The limit counts characters, not bytes: "中文字符" is 12 bytes long but loses only its fourth
  // character at limit 3. Trimming comes first and includes the ideographic space U+3000, so the
  // padded three-character text fits and gets no ellipsis.
  for (const auto& c : std::vector<tc>{
           {"  abc \n", 3, "abc"},
           {"abcd", 3, "abc…"},
           {"\u3000中文字\u3000", 3, "中文字"},
           {"中文字符", 3, "中文字…"},
           {"", 0, ""},
       }) {
    EXPECT_EQ(truncateForBridge(c.in, c.limit), c.want) << c.in;
  }

  auto r = route("group", "oc_1");
  // The key joins platform, connection, domain and chat ID. The chat type is left out, so two
  // routes that differ only in it are the same watcher.
  EXPECT_EQ(desktopWatchRouteKey(r), "feishu|conn-1|feishu|oc_1");
  EXPECT_TRUE(desktopWatchRouteIsPrivate(route("direct", "x")));
  EXPECT_FALSE(desktopWatchRouteIsPrivate(route("group", "x")));

  // Each field is trimmed on its own, so the blank chat ID turns into an empty string here while
  // the route itself stays.
  auto routes = bridgeRoutesFromConfig({{.platform = " qq ",
                                         .connection_id = " c ",
                                         .domain = "",
                                         .chat_type = " dm ",
                                         .chat_id = " "}});
  ASSERT_EQ(routes.size(), 1u);  // a blank chat id is dropped only when seeding
  EXPECT_EQ(
      routes[0],
      (DesktopWatchRoute{
          .ConnectionID = "c", .Domain = "", .Platform = "qq", .ChatType = "dm", .ChatID = ""}));
}

TEST(BotBridgePendingTest, WithoutWatchersPromptsArePendingAndNothingIsListedOrQueued) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  // Observed before the ask with the smaller ID, so the listing below shows that pending prompts
  // come back ordered by ID rather than by arrival.
  hub->observe("tab-2", approvalEvent("b-2", "write", "a.txt"));
  hub->observe("tab-2", askEvent("a-1", {question("?", {"x"})}));
  hub->observe("tab-1", approvalEvent("c-3", "bash", "ls"));
  hub->observe("gone", approvalEvent("d-4", "bash", "ls"));
  hub->observe("tab-1", turnDone());
  // A prompt with a blank ID could not be named in a reply; it is ignored, and tab-2 still shows
  // two entries below.
  hub->observe("tab-2", approvalEvent("  ", "bash", "blank id"));
  event::Event text;
  text.Kind = event::Kind::Text;
  hub->observe("tab-1", text);
  // With nobody watching, observe does not ask the desktop for its sessions, so ordinary events
  // stay cheap.
  EXPECT_EQ(fake.sessionCalls(), 0);

  auto list = hub->Sessions();
  // One listing costs one call to the desktop, however many prompts are merged into it.
  EXPECT_EQ(fake.sessionCalls(), 1);
  ASSERT_EQ(list.size(), fake.list.size());  // the listing's order holds
  EXPECT_EQ(list[0].TabID, "tab-1");
  EXPECT_TRUE(list[0].Pending.empty());  // its turn ended
  ASSERT_EQ(list[1].TabID, "tab-2");
  ASSERT_EQ(list[1].Pending.size(), 2u);
  EXPECT_EQ(list[1].Pending[0].ID, "a-1");
  EXPECT_EQ(list[1].Pending[0].Kind, "ask");
  EXPECT_EQ(list[1].Pending[1].ID, "b-2");
  EXPECT_EQ(list[1].Pending[1].Kind, "approval");
  EXPECT_EQ(list[1].Pending[1].Tool, "write");
  for (size_t i = 2; i < list.size(); ++i) EXPECT_TRUE(list[i].Pending.empty());
  // The unlisted tab's prompt is not shown but still answerable.
  EXPECT_FALSE(hub->Approve("d-4", true).second);

  hub->Close();
  EXPECT_TRUE(fake.sends().empty());
}

TEST(BotBridgePendingTest, TheTableIsResetPastTwoHundred) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  // Fills the table exactly to its limit; the first and last prompts are both still found.
  for (int i = 0; i < 200; ++i) {
    hub->observe("tab-1", askEvent("q" + std::to_string(i), {question("?", {"x"})}));
  }
  EXPECT_TRUE(hub->AskQuestions("q0").second);
  EXPECT_TRUE(hub->AskQuestions("q199").second);
  // The 201st prompt does not push out the oldest one: the table is emptied and then takes the new
  // entry, so q199 is lost along with q0.
  hub->observe("tab-1", askEvent("new", {question("?", {"x"})}));
  EXPECT_FALSE(hub->AskQuestions("q0").second);
  EXPECT_FALSE(hub->AskQuestions("q199").second);
  auto [questions, found] = hub->AskQuestions(" new ");
  EXPECT_TRUE(found);
  EXPECT_EQ(questions, std::vector<event::AskQuestion>{question("?", {"x"})});
}

TEST(BotBridgePendingTest, ApproveAndAnswer) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  hub->observe("tab-1", approvalEvent("ap-1", "bash", "make"));
  hub->observe("tab-2", approvalEvent("ap-2", "write", "x"));
  hub->observe("tab-2", askEvent("q-1", {question("?", {"x", "y"})}));

  auto notFoundApproval = [](std::string id) {
    return "未找到待处理的审批 " + id +
           "（可能已在桌面端处理或已超时）。用 /desktop status 查看当前会话。";
  };
  auto notFoundQuestion = [](std::string id) {
    return "未找到待回答的提问 " + id + "（可能已在桌面端回答或已超时）。";
  };

  // A question id is no approval, an approval id no question; neither is used up.
  EXPECT_EQ(hub->Approve(" q-1 ", true).second.Message(), notFoundApproval("q-1"));
  // An ID of the wrong kind gets the same reply as an unknown one, and the entry stays in place
  // for the right command later in the test.
  EXPECT_EQ(hub->Answer("ap-1", {}).second.Message(), notFoundQuestion("ap-1"));
  EXPECT_FALSE(hub->AskQuestions("ap-1").second);

  // The ID is trimmed of tabs and spaces before the lookup, and the desktop receives the trimmed
  // form.
  auto [reply, err] = hub->Approve("\tap-1 ", true);
  ASSERT_FALSE(err);
  EXPECT_EQ(reply, "已提交批准「构建」的操作（bash）。桌面端若已先处理，以先到者为准。");
  std::tie(reply, err) = hub->Approve("ap-2", false);
  ASSERT_FALSE(err);
  EXPECT_EQ(reply, "已提交拒绝「修复登录」的操作（write）。桌面端若已先处理，以先到者为准。");
  auto approvals = fake.approvals();
  ASSERT_EQ(approvals.size(), 2u);
  EXPECT_EQ(approvals[0].tab, "tab-1");
  EXPECT_EQ(approvals[0].id, "ap-1");
  EXPECT_TRUE(approvals[0].allow);
  EXPECT_FALSE(approvals[1].allow);
  // A chat approves this one request only; it grants nothing for the session and stores no
  // permission.
  for (const auto& a : approvals) EXPECT_FALSE(a.session || a.persist);
  // Used up even though the desktop may not have taken it.
  EXPECT_EQ(hub->Approve("ap-1", true).second.Message(), notFoundApproval("ap-1"));

  std::tie(reply, err) =
      hub->Answer(" q-1", {{.QuestionID = "q", .Selected = {"y"}}, {.QuestionID = "r"}});
  ASSERT_FALSE(err);
  EXPECT_EQ(reply, "已提交「修复登录」的回答。桌面端若已先处理，以先到者为准。");
  auto answers = fake.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, "tab-2/q-1");
  EXPECT_EQ(answers[0].second, (std::vector<QuestionAnswer>{{"q", {"y"}}, {"r", {}}}));
  EXPECT_EQ(hub->Answer("q-1", {}).second.Message(), notFoundQuestion("q-1"));

  // Without the desktop's channels the prompt is still used up.
  auto cb = fake.callbacks();
  cb.approveTab = nullptr;
  cb.answerTab = nullptr;
  auto bare = newBotBridgeHub(cb);
  bare->observe("tab-1", approvalEvent("ap-1", "bash", "make"));
  bare->observe("tab-1", askEvent("q-1", {question("?", {"x"})}));
  // The entry is taken out before the channel is checked, so the first try reports the missing
  // channel and the second no longer finds the prompt.
  EXPECT_EQ(bare->Approve("ap-1", true).second.Message(), "桌面端审批通道不可用。");
  EXPECT_EQ(bare->Approve("ap-1", true).second.Message(), notFoundApproval("ap-1"));
  EXPECT_EQ(bare->Answer("q-1", {}).second.Message(), "桌面端问答通道不可用。");
  EXPECT_FALSE(bare->AskQuestions("q-1").second);
}

TEST(BotBridgeWatchTest, ChangesAreSavedAsWholeLists) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  auto dm = route("dm", "u1");
  auto sameChat = route("direct", "u1");
  auto group = route("group", "g1", "qq");
  EXPECT_FALSE(hub->Watching(dm));
  ASSERT_FALSE(hub->SetWatch(dm, true));
  ASSERT_FALSE(hub->SetWatch(group, true));
  ASSERT_FALSE(hub->SetWatch(sameChat, true));  // the same chat: its newer chat type wins
  EXPECT_TRUE(hub->Watching(dm));
  // Sorted by key: "feishu|..." before "qq|...".
  EXPECT_EQ(hub->watchers(), (std::vector<DesktopWatchRoute>{sameChat, group}));
  ASSERT_FALSE(hub->SetWatch(route("group", "never"), false));  // still a change
  // Removes the watcher stored as sameChat, because both share one key and the chat type plays no
  // part in it.
  ASSERT_FALSE(hub->SetWatch(dm, false));
  ASSERT_FALSE(hub->SetWatch(group, false));
  EXPECT_FALSE(hub->Watching(dm));
  // One entry for each of the six SetWatch calls, holding the complete list after that change.
  // Removing a chat that was not watching saves the same list again, hence the repeated pair, and
  // the last removal stores an empty list.
  EXPECT_EQ(fake.persisted(), (std::vector<std::vector<DesktopWatchRoute>>{
                                  {dm},
                                  {dm, group},
                                  {sameChat, group},
                                  {sameChat, group},
                                  {group},
                                  {},
                              }));
}

TEST(BotBridgeWatchTest, AFailedSaveKeepsTheChangeAndWinsOverSeeding) {
  fakeDesktop fake;
  bool fail = true;  // read on the calling thread only
  fake.persistHook = [&](const std::vector<DesktopWatchRoute>&) {
    return fail ? base::NewError("save config: disk full") : base::Error();
  };
  auto hub = newBotBridgeHub(fake.callbacks());
  auto dm = route("dm", "u1");
  auto other = route("dm", "u9");

  // The caller learns that the save failed, but the watch works from now on; only its survival
  // over a restart is in doubt.
  EXPECT_EQ(hub->SetWatch(dm, true).Message(), "save config: disk full");
  EXPECT_TRUE(hub->Watching(dm));
  // The unsaved change is newer than any configuration on disk.
  hub->seedWatchers({other}, hub->watcherVersion());
  // The seed is ignored although the version passed in is current: an unsaved change alone is
  // enough to block it.
  EXPECT_EQ(hub->watchers(), std::vector<DesktopWatchRoute>{dm});

  fail = false;
  // Repeating the same watch saves the list again, and this time it succeeds, so from here only
  // the version decides whether a seed is taken.
  ASSERT_FALSE(hub->SetWatch(dm, true));
  // A change made after the version was read wins too.
  const uint64_t version = hub->watcherVersion();
  ASSERT_FALSE(hub->SetWatch(other, true));
  // SetWatch has moved the version on since it was read, so this empty list is stale; accepting it
  // would wipe out the watcher just added.
  hub->seedWatchers({}, version);
  EXPECT_EQ(hub->watchers(), (std::vector<DesktopWatchRoute>{dm, other}));

  // Saved and unchanged since: the configuration replaces the table (blank chat ids dropped, a
  // later equal key wins).
  auto group = route("group", "g1");
  auto blank = route("dm", " ");
  // group and the last route share a key, since only their chat types differ. The later one
  // replaces the earlier, and the route with a blank chat ID is left out, so one watcher remains.
  hub->seedWatchers({group, blank, route("dm", "g1")}, hub->watcherVersion());
  EXPECT_EQ(hub->watchers(), std::vector<DesktopWatchRoute>{route("dm", "g1")});
}

TEST(BotBridgeWatchTest, ConcurrentChangesNeverStoreAnOlderListLast) {
  // Two changes wait while a third is being saved; whichever saves first, the store must end
  // with the newest list and never go back to an older one.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    fakeDesktop fake;
    gate firstSave;
    std::mutex mu;
    bool first = true;
    fake.persistHook = [&](const std::vector<DesktopWatchRoute>&) {
      bool wait = false;
      {
        std::lock_guard lock(mu);
        // Only the first save finds the flag set and waits at the gate; the later ones pass
        // straight through.
        wait = std::exchange(first, false);
      }
      if (wait) firstSave.wait(base::Background());
      return base::Error();
    };
    auto hub = newBotBridgeHub(fake.callbacks());
    std::thread t0([&] { EXPECT_FALSE(hub->SetWatch(route("dm", "a"), true)); });
    // t0 holds the save until both later changes were made.
    for (bool saving = false; !saving; std::this_thread::yield()) {
      std::lock_guard lock(mu);
      // The cleared flag shows that the first save has begun, with a list that holds only chat a.
      // Starting the other threads earlier could let one of them save first.
      saving = !first;
    }
    std::thread t1([&] { EXPECT_FALSE(hub->SetWatch(route("dm", "b"), true)); });
    std::thread t2([&] { EXPECT_FALSE(hub->SetWatch(route("dm", "c"), true)); });
    while (hub->watcherVersion() < 3) std::this_thread::yield();
    // Opened only once the version shows three changes, so whatever is saved next already has all
    // three chats to store.
    firstSave.open();
    t0.join();
    t1.join();
    t2.join();

    auto saved = fake.persisted();
    ASSERT_FALSE(saved.empty());
    // Strictly growing sizes rule out an older list as well as the same list saved twice: sizes 1,
    // 3 pass, while 1, 3, 2 and 1, 3, 3 fail.
    for (size_t i = 1; i < saved.size(); ++i) EXPECT_GT(saved[i].size(), saved[i - 1].size());
    EXPECT_EQ(saved.back().size(), 3u);
    // All saved: the configuration may seed again.
    hub->seedWatchers({route("dm", "z")}, hub->watcherVersion());
    EXPECT_EQ(hub->watchers(), std::vector<DesktopWatchRoute>{route("dm", "z")});
  }
}

TEST(BotBridgeTakeoverTest, RefusedTakeovers) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  const std::string privateOnly =
      "接管仅支持私聊：在群里接管会让其他成员也能驱动你的桌面会话。请在与 bot 的私聊中接管。";
  struct tc {
    DesktopWatchRoute r;
    std::string tab, want;
  };
  // A takeover is stricter than a watch: "direct" counts as private for showing details, yet only
  // "dm" may take a tab over. The tab ID is trimmed before the lookup and in the reply, and a
  // detached session is known but refused.
  for (const auto& c : std::vector<tc>{
           {route("direct", "u1"), "tab-1", privateOnly},
           {route("group", "g1"), "tab-1", privateOnly},
           {route("dm", "u1"), " nope ", "未找到会话 nope。用 /desktop status 查看可接管的会话。"},
           {route("dm", "u1"), "tab-bg",
            "会话「后台」在后台运行，暂不支持接管；请先在桌面端打开它。"},
       }) {
    EXPECT_EQ(hub->Takeover(c.r, c.tab).second.Message(), c.want) << c.tab;
  }
  // No takeover gives an empty optional, not an empty set. A refusal leaves no trace: no takeover,
  // no notice in a tab and no change reported.
  EXPECT_FALSE(hub->remoteControlledTabs());
  EXPECT_TRUE(fake.announces().empty());
  EXPECT_EQ(fake.takeoverChanges(), 0);
}

TEST(BotBridgeTakeoverTest, TakeSwitchRepeatAndRelease) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  auto a = route("dm", "a");
  auto b = route("dm", "b");
  const std::string held =
      "tab-1: 此会话已被 IM 远程接管（bot 管理员）。在此本地发送任意消息即可收回控制。";
  const std::string held2 =
      "tab-2: 此会话已被 IM 远程接管（bot 管理员）。在此本地发送任意消息即可收回控制。";

  auto [reply, err] = hub->Takeover(a, " tab-1 ");
  ASSERT_FALSE(err);
  EXPECT_EQ(reply,
            "已接管「构建」。现在直接发消息即可驱动它，输出会流回本聊天；/desktop release "
            "解除接管。桌面端本地发言会自动收回控制。");
  EXPECT_EQ(hub->TakeoverTab(a), "tab-1");
  EXPECT_EQ(fake.announces(), std::vector<std::string>{held});
  EXPECT_EQ(fake.takeoverChanges(), 1);

  // The first chat keeps the tab; another chat cannot push it out, and the refused attempt reports
  // no change.
  EXPECT_EQ(hub->Takeover(b, "tab-1").second.Message(), "会话「构建」已被另一个聊天接管。");
  EXPECT_EQ(hub->TakeoverTab(a), "tab-1");
  EXPECT_EQ(hub->TakeoverTab(b), "");
  EXPECT_EQ(fake.takeoverChanges(), 1);

  // Taking a second tab gives up the first, as a chat drives one tab at a time. The announcements
  // show the order: tab-1 is told of its release before tab-2 is told that it is held.
  ASSERT_FALSE(hub->Takeover(a, "tab-2").second);
  EXPECT_EQ(hub->TakeoverTab(a), "tab-2");
  EXPECT_EQ(hub->remoteControlledTabs(), (std::set<std::string>{"tab-2"}));
  ASSERT_FALSE(hub->Takeover(a, "tab-2").second);  // again: the notice is repeated
  EXPECT_EQ(fake.announces(),
            (std::vector<std::string>{
                held, "tab-1: IM 远程接管已解除（接管方切换到了另一个会话）。", held2, held2}));
  ASSERT_FALSE(hub->Takeover(b, "tab-1").second);  // free again
  EXPECT_EQ(hub->remoteControlledTabs(), (std::set<std::string>{"tab-1", "tab-2"}));

  std::tie(reply, err) = hub->Release(a);
  ASSERT_FALSE(err);
  EXPECT_EQ(reply, "已解除对「修复登录」的接管。");
  EXPECT_EQ(fake.announces().back(), "tab-2: IM 远程接管已解除。");
  EXPECT_EQ(hub->TakeoverTab(a), "");
  // A second release is an error and changes nothing, so it does not count below.
  EXPECT_EQ(hub->Release(a).second.Message(), "本聊天当前没有接管任何桌面会话。");
  ASSERT_FALSE(hub->Release(b).second);
  EXPECT_FALSE(hub->remoteControlledTabs());
  // Three successful takeovers by a, counting the repeated one, one by b, and the two releases.
  // The refused takeover and the refused release add none.
  EXPECT_EQ(fake.takeoverChanges(), 6);
}

TEST(BotBridgeTakeoverTest, DriveInput) {
  const std::string busyRun =
      "会话「忙碌」正在执行中，等它完成后再发；或用 /desktop watch on 订阅完成通知。";
  const std::string busyBuild =
      "会话「构建」正在执行中，等它完成后再发；或用 /desktop watch on 订阅完成通知。";
  const std::string released = "被接管的会话已关闭或转入后台，接管已自动解除。";
  using tabs = std::vector<bot::DesktopSessionInfo>;
  struct tc {
    std::string name, tab;
    // Runs before the hub is made, because the hub gets its callbacks at construction; a channel
    // removed later from cb would make no difference to it.
    std::function<void(fakeDesktop&, botBridgeCallbacks&)> before;  // the hub is made
    // Edits the tab list between the takeover and the drive, so the hub meets a session that has
    // changed since it was taken.
    std::function<void(tabs&)> after;                               // the takeover
    std::string wantErr;
    bool driven, stillHeld;
  };
  // A session listed as running is refused without calling drive, while a tab that refuses the
  // turn itself has been called, so driven differs although the reply is worded alike. These
  // failures keep the takeover so that the chat can try again. Only a tab that is closed or
  // detached ends it.
  const std::vector<tc> cases = {
      {"handed over", "tab-1", nullptr, nullptr, "", true, true},
      {"running", "tab-run", nullptr, nullptr, busyRun, false, true},
      {"turn refused by the tab", "tab-1",
       [](fakeDesktop& f, botBridgeCallbacks&) {
         // The busy error is wrapped in another one, so the hub has to find it in the chain;
         // comparing the outer message would report a plain failure instead.
         f.driveErr = base::Errorf("begin turn: {}", errDesktopSessionBusy);
       },
       nullptr, busyBuild, true, true},
      {"other failure", "tab-1",
       [](fakeDesktop& f, botBridgeCallbacks&) { f.driveErr = base::NewError("no sink"); }, nullptr,
       "驱动失败: no sink", true, true},
      {"no drive channel", "tab-1",
       [](fakeDesktop&, botBridgeCallbacks& cb) { cb.drive = nullptr; }, nullptr,
       "桌面端驱动通道不可用。", false, true},
      {"tab closed", "tab-1", nullptr, [](tabs& l) { l.erase(l.begin()); }, released, false, false},
      {"tab went to the background", "tab-1", nullptr, [](tabs& l) { l[0].Detached = true; },
       released, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakeDesktop fake;
    auto cb = fake.callbacks();
    if (c.before) c.before(fake, cb);
    auto hub = newBotBridgeHub(cb);
    auto a = route("dm", "a");
    // Checked first with nothing taken over: the chat gets an error and no session is touched.
    EXPECT_EQ(hub->DriveInput(a, "hi").second.Message(), "本聊天没有接管任何桌面会话。");
    ASSERT_FALSE(hub->Takeover(a, c.tab).second);
    if (c.after) fake.editList(c.after);

    auto [reply, err] = hub->DriveInput(a, " 继续 ");
    EXPECT_EQ(err.Message(), c.wantErr);
    EXPECT_EQ(reply, "");
    auto drives = fake.drives();
    if (c.driven) {
      ASSERT_EQ(drives.size(), 1u);
      EXPECT_EQ(drives[0].tab, c.tab);
      EXPECT_EQ(drives[0].text, " 继续 ");  // as received
      EXPECT_EQ(drives[0].route, a);
    } else {
      EXPECT_TRUE(drives.empty());
    }
    EXPECT_EQ(hub->TakeoverTab(a), c.stillHeld ? c.tab : "");
    EXPECT_EQ(hub->remoteControlledTabs().has_value(), c.stillHeld);
    // An automatic release tells the front end but not the (closed) tab.
    EXPECT_EQ(fake.takeoverChanges(), c.stillHeld ? 1 : 2);
    EXPECT_EQ(fake.announces().size(), 1u);
  }
}

TEST(BotBridgeTakeoverTest, TheDesktopTakesControlBack) {
  fakeDesktop fake;
  auto hub = newBotBridgeHub(fake.callbacks());
  auto a = route("dm", "a");
  auto b = route("dm", "b");
  // b watches all notifications on top of holding tab-1, so the single send at the end proves that
  // a reclaim goes to the chat that lost the tab and not to the watchers.
  ASSERT_FALSE(hub->SetWatch(b, true));
  ASSERT_FALSE(hub->Takeover(a, "tab-2").second);
  ASSERT_FALSE(hub->Takeover(b, "tab-1").second);

  hub->reclaimFromDesktop("tab-2");
  hub->reclaimFromDesktop("tab-3");  // not held: nothing
  EXPECT_EQ(hub->TakeoverTab(a), "");
  EXPECT_EQ(hub->TakeoverTab(b), "tab-1");
  EXPECT_EQ(hub->remoteControlledTabs(), (std::set<std::string>{"tab-1"}));
  // Two takeovers and one reclaim; the call for tab-3, which nobody held, reports nothing.
  EXPECT_EQ(fake.takeoverChanges(), 3);

  hub->Close();  // delivers what is queued
  auto sends = fake.sends();
  ASSERT_EQ(sends.size(), 1u);  // the releasing chat only, not the watcher
  EXPECT_EQ(sends[0].msg.ChatID, "a");
  EXPECT_EQ(sends[0].msg.ChatType, "dm");
  EXPECT_EQ(sends[0].msg.Text, "🔓 桌面端已收回会话「修复登录」的控制权，接管已解除。");
  EXPECT_FALSE(sends[0].msg.Card);
}

TEST(BotBridgeDeliveryTest, AFullQueueDropsWithAWarning) {
  hubLog log;
  fakeDesktop fake;
  gate release;
  fake.sendHook = [&](const base::Context& ctx, const bot::OutboundMessage&) {
    return release.wait(ctx);
  };
  auto hub = newBotBridgeHub(fake.callbacks());
  ASSERT_FALSE(hub->SetWatch(route("dm", "u1"), true));
  hub->observe("tab-1", approvalEvent("p-0", "bash", "x"));
  ASSERT_TRUE(fake.waitSendsStarted(1));  // taken off the queue and stuck
  // p-0 is already out of the queue and stuck in its send, so exactly kQueueCapacity more fit
  // behind it. Without the wait above, p-0 might still take up a place and the last of these would
  // be dropped.
  for (size_t i = 1; i <= botBridgeHub::kQueueCapacity; ++i) {
    hub->observe("tab-1", approvalEvent("p-" + std::to_string(i), "bash", "x"));
  }
  EXPECT_EQ(log.count("desktop bridge notification queue full; dropping"), 0);
  hub->observe("tab-1", approvalEvent("dropped", "bash", "x"));
  EXPECT_EQ(log.count("desktop bridge notification queue full; dropping"), 1);
  // Capacity plus two: the stuck prompt, the queued ones and the dropped one. Dropping loses only
  // the notification; the prompt is still pending and can be answered.
  EXPECT_EQ(hub->Sessions()[0].Pending.size(), botBridgeHub::kQueueCapacity + 2);

  release.open();
  hub->Close();
  auto sends = fake.sends();
  // The stuck send and the full queue are delivered, 65 in all, from p-0 to p-64; the dropped one
  // never comes.
  ASSERT_EQ(sends.size(), botBridgeHub::kQueueCapacity + 1);
  EXPECT_NE(sends.back().msg.Text.find("p-64"), std::string::npos);  // queue order kept
  // Closed: nothing more is taken, and that is no full queue.
  hub->observe("tab-1", approvalEvent("late", "bash", "x"));
  EXPECT_EQ(log.count("desktop bridge notification queue full; dropping"), 1);
}

TEST(BotBridgeDeliveryTest, RoutesAreSentInParallel) {
  fakeDesktop fake;
  gate slowSend;
  fake.sendHook = [&](const base::Context& ctx, const bot::OutboundMessage& msg) {
    return msg.ChatID == "slow" ? slowSend.wait(ctx) : base::Error();
  };
  auto hub = newBotBridgeHub(fake.callbacks());
  for (const char* chat : {"fast-1", "slow", "fast-2"}) {
    ASSERT_FALSE(hub->SetWatch(route("dm", chat), true));
  }
  hub->observe("tab-1", turnDone());
  // Both quick chats are done while the slow one still waits.
  ASSERT_TRUE(fake.waitSends(2));
  // Absent from the finished sends, although its notification went out together with the two quick
  // ones.
  EXPECT_FALSE(fake.sendTo("slow"));
  hub->observe("tab-1", turnDone());  // waits behind the whole first notification
  slowSend.open();
  ASSERT_TRUE(fake.waitSends(6));
  auto sends = fake.sends();
  // The quick chats of the first notification fill places 0 and 1, the slow one place 2, and the
  // second notification places 3 to 5. If the second did not wait for the first to finish, a quick
  // chat could stand here.
  EXPECT_EQ(sends[2].msg.ChatID, "slow");
}

TEST(BotBridgeDeliveryTest, ASlowSendIsBoundedAndLogged) {
  hubLog log;
  fakeDesktop fake;
  base::Error slowErr;
  fake.sendHook = [&](const base::Context& ctx, const bot::OutboundMessage& msg) {
    if (msg.ChatID != "slow") return base::Error();
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);  // a platform that never answers
    slowErr = ctx.Err();
    return ctx.Err();
  };
  // Built by hand rather than by newBotBridgeHub, so that the short timeout is in place before
  // start sets the delivery going.
  auto hub = std::make_shared<botBridgeHub>(fake.callbacks());
  hub->sendTimeout = 20ms;
  hub->start();
  ASSERT_FALSE(hub->SetWatch(route("dm", "slow", "weixin"), true));
  ASSERT_FALSE(hub->SetWatch(route("dm", "fast"), true));
  hub->observe("tab-1", turnDone());
  hub->observe("tab-1", turnDone());
  // Two notifications to two chats. The timed-out sends count as well, and the second notification
  // shows that the delivery goes on after a failure.
  ASSERT_TRUE(fake.waitSends(4));
  hub->Close();
  // The send's context ended through its own deadline, not through a cancellation by Close, which
  // runs only after the four sends are done.
  EXPECT_TRUE(base::Is(slowErr, base::DeadlineExceeded));
  // One warning per failed send and none for the quick chat; the platform in the record tells
  // which route failed.
  EXPECT_EQ(log.count("desktop bridge notification send failed"), 2);
  EXPECT_EQ(log.count("platform=weixin"), 2);
}

TEST(BotBridgeDeliveryTest, CloseSendsWhatIsQueuedWithinOneTimeout) {
  fakeDesktop fake;
  gate first;
  fake.sendHook = [&](const base::Context& ctx, const bot::OutboundMessage& msg) {
    if (msg.Text.find("first") != std::string::npos) return first.wait(ctx);
    return base::Error();
  };
  {
    auto hub = newBotBridgeHub(fake.callbacks());
    ASSERT_FALSE(hub->SetWatch(route("dm", "u1"), true));
    hub->observe("tab-1", approvalEvent("first", "bash", "x"));
    ASSERT_TRUE(fake.waitSendsStarted(1));
    hub->observe("tab-1", approvalEvent("second", "bash", "x"));
    hub->observe("tab-1", approvalEvent("third", "bash", "x"));
    // Close waits for the deliveries, so it gets its own thread while this one opens the gate.
    // Whether the gate opens before or after Close begins, the two queued notifications still have
    // to go out.
    std::thread closer([&] { hub->Close(); });
    first.open();
    closer.join();
    EXPECT_EQ(fake.sends().size(), 3u);
  }

  // A platform that never answers holds a closing hub up for one send timeout, not one per
  // queued notification; the destructor closes too.
  fakeDesktop stuck;
  stuck.sendHook = [](const base::Context& ctx, const bot::OutboundMessage&) {
    while (!ctx.Done()) std::this_thread::sleep_for(1ms);
    return ctx.Err();
  };
  auto hub = std::make_shared<botBridgeHub>(stuck.callbacks());
  // Set before start, as the bound for a single send and also for the whole closing phase.
  hub->sendTimeout = 50ms;
  hub->start();
  ASSERT_FALSE(hub->SetWatch(route("dm", "u1"), true));
  for (int i = 0; i < 10; ++i) hub->observe("tab-1", approvalEvent(std::to_string(i), "b", "x"));
  // Drops the last reference, so the destructor closes the hub here, with one send stuck and the
  // rest waiting.
  hub.reset();
  // Failed sends are recorded too, so ten entries would mean that each notification got its own
  // timeout. Fewer shows that what was left after the one allowed timeout was given up.
  EXPECT_LT(stuck.sends().size(), 10u);
}

}  // namespace
}  // namespace kestovan::desktop
