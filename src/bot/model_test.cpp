// Tests of the chat message model: delivered message IDs, the reconnect loop on a fake clock
// (run on a thread of its own while the test moves time), the cancellable sleep, log digests
// and the serialised forms.
#include "bot/model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "base/json.h"
#include "testsupport/log_file.h"

namespace kestovan::bot {
namespace {

using namespace std::chrono_literals;
using Ids = std::vector<std::string>;

// The search resumes one character past each hit, so overlapping matches count as well: "aa" is
// found twice in "aaa".
size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(SendResult, DeliveredAndMerged) {
  struct Case {
    SendResult r;
    Ids delivered;
  };
  // IDs are trimmed, blank ones dropped and repeats removed with the first position kept.
  // MessageID joins at the end only if the list lacks it: " m2 " in the first row is already
  // listed once trimmed, while m3 in the third row goes after m1 and m2.
  const Case cases[] = {
      {{" m2 ", {"m1", "  ", "m1", "m2"}, {}}, {"m1", "m2"}},
      {{}, {}},
      {{"m3", {"m1", "m2"}, {}}, {"m1", "m2", "m3"}},
      {{"m1", {"m1", " m2"}, {}}, {"m1", "m2"}},
      {{"\tonly\n", {}, {}}, {"only"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.r.DeliveredMessageIDs(), c.delivered);

  SendResult into{"m1", {"m1"}, {}};
  into.Merge(SendResult{"m1", {}, {}});  // already listed: MessageID still moves to it
  EXPECT_EQ(into.MessageIDs, Ids{"m1"});
  EXPECT_EQ(into.MessageID, "m1");
  // The merged list goes in before the merged single ID: m2 is appended, m1 is already there, then
  // the trimmed m3 follows.
  into.Merge(SendResult{" m3 ", {"m2", "m1"}, {}});
  EXPECT_EQ(into.MessageIDs, (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(into.MessageID, "m3");
  // MessageID names the result merged last, which need not be the end of the list: m2 keeps its
  // place in the middle while MessageID goes back from m3 to it.
  into.Merge(SendResult{"m2", {}, {}});
  EXPECT_EQ(into.MessageIDs, (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(into.MessageID, "m2");

  // The first error stays: "boom" survives the merge of "other", though the ID "x" that came with
  // the later error is still taken over.
  SendResult failed{"", {}, base::NewError("boom")};
  failed.Merge(SendResult{});  // an empty result changes nothing
  EXPECT_TRUE(failed.MessageIDs.empty());
  EXPECT_EQ(failed.MessageID, "");
  failed.Merge(SendResult{"x", {}, base::NewError("other")});
  EXPECT_EQ(failed.Err.Message(), "boom");
  EXPECT_EQ(failed.MessageID, "x");
}

TEST(RetryConfig, DefaultsAndNextDelay) {
  // Fields left at zero take the defaults.
  auto d = RetryConfig{}.withDefaults();
  EXPECT_EQ(d.Initial, 1s);
  EXPECT_EQ(d.Max, 30s);
  EXPECT_EQ(d.ResetAfter, 60s);
  // A Max below Initial is raised to it, here from 2s to 5s, so the cap can't undercut the first
  // pause. The negative ResetAfter counts as unset.
  auto low = RetryConfig{5s, 2s, -1s}.withDefaults();
  EXPECT_EQ(low.Max, 5s);
  EXPECT_EQ(low.ResetAfter, 60s);
  auto neg = RetryConfig{-1s, 3s, 10s}.withDefaults();
  EXPECT_EQ(neg.Initial, 1s);
  EXPECT_EQ(neg.Max, 3s);

  EXPECT_EQ(nextDelay(1s, 30s), 2s);
  // Doubling stops at the cap: 16s would give 32s and is cut to 30s, and a pause already at the
  // cap stays there.
  EXPECT_EQ(nextDelay(16s, 30s), 30s);
  EXPECT_EQ(nextDelay(30s, 30s), 30s);
  // One tick above half the maximum is the smallest pause whose double no longer fits the type, so
  // the cap has to be applied without an overflowing product.
  EXPECT_EQ(nextDelay(base::Duration::max() / 2 + base::Duration(1), base::Duration::max()),
            base::Duration::max());
  EXPECT_EQ(nextDelay(base::Duration::max(), base::Duration::max()), base::Duration::max());
}

// Runs RunWithRetry on a thread; the test advances the fake clock through each pause it takes.
struct retryRun {
  base::FakeClock clock;
  base::Context ctx;
  base::CancelFunc cancel;
  // Atomic because the connect functions raise it on the loop thread while the test reads it from
  // its own.
  std::atomic<int> attempts{0};
  std::thread loop;

  retryRun() { std::tie(ctx, cancel) = base::WithCancel(base::Background()); }
  // Cancelling comes first, or the join could wait for a loop that never ends. Joining here, in
  // the destructor's body, also ends the thread before the clock and context it uses are
  // destroyed; a test that has joined already skips this through joinable().
  ~retryRun() {
    cancel();
    if (loop.joinable()) loop.join();
  }
  // Returns while the loop runs, so connect, cfg and the logger are copied into the thread's
  // lambda, and the pointer given to RunWithRetry refers to that copy. Whatever connect itself
  // captures by reference must outlive the thread.
  void start(std::function<base::Error(const base::Context&)> connect, RetryConfig cfg = {}) {
    Logger logger = Logger().With("platform", "qq");
    loop = std::thread([this, logger, connect, cfg] {
      RunWithRetry(ctx, &logger, "qq gateway", cfg, connect, &clock);
    });
  }
  // Moves time through `n` pauses as the loop takes them.
  void passPauses(int n) {
    for (int i = 0; i < n; ++i) {
      // Time may move only once the loop is waiting on the clock; advancing sooner would pass
      // before the pause began and leave the loop asleep. The last recorded sleep is the pause now
      // in progress, so advancing by it ends exactly that one.
      ASSERT_TRUE(clock.BlockUntilWaiters(1));
      clock.Advance(clock.Sleeps().back());
    }
  }
};

TEST(RunWithRetry, FailingConnectionBacksOff) {
  // Declared before run and therefore destroyed after it, when the loop has been joined and can
  // log no more.
  testsupport::LogFile log;
  retryRun run;
  run.start([&](const base::Context&) {
    // Seven failed attempts take seven pauses; the eighth cancels before it returns, so the loop
    // ends without an eighth pause and passPauses(7) matches exactly.
    if (++run.attempts == 8) run.cancel();
    return base::NewError("dial refused");
  });
  run.passPauses(7);
  run.loop.join();
  EXPECT_EQ(run.attempts.load(), 8);
  // The pause doubles from 1s to 16s, then 32s is capped at the default Max of 30s and stays
  // there.
  EXPECT_EQ(run.clock.Sleeps(), (std::vector<base::Duration>{1s, 2s, 4s, 8s, 16s, 30s, 30s}));
  const std::string text = log.Text();
  EXPECT_EQ(countOf(text, R"("level":"error","msg":"qq gateway connection failed","platform":"qq",)"
                          R"("err":"dial refused"})"),
            7u)
      << text;
  // The attempt that ended with the context is not logged.
  EXPECT_EQ(countOf(text, "qq gateway connection"), 7u);
}

TEST(RunWithRetry, LongLivedConnectionResetsThePause) {
  testsupport::LogFile log;
  retryRun run;
  run.start([&](const base::Context&) {
    // Connect moves the clock itself, on the loop's thread, so 90s pass between the start and end
    // of the attempt. That exceeds the default ResetAfter of 60s.
    run.clock.Advance(90s);  // the connection held for a minute and a half
    if (++run.attempts == 4) run.cancel();
    // An empty error means the connection closed normally, which is logged as a warning with
    // "closed" instead of an error with "failed".
    return base::Error();
  });
  run.passPauses(3);
  run.loop.join();
  // Without the reset these would be 1s, 2s and 4s.
  EXPECT_EQ(run.clock.Sleeps(), (std::vector<base::Duration>{1s, 1s, 1s}));
  const std::string text = log.Text();
  EXPECT_EQ(
      countOf(text, R"("level":"warn","msg":"qq gateway connection closed","platform":"qq"})"), 3u)
      << text;
}

TEST(RunWithRetry, ResetOnlyAfterTheConfiguredTime) {
  retryRun run;
  run.start(
      [&](const base::Context&) {
        int n = ++run.attempts;
        // Attempts 1 and 2 fail at once and give 2s and 4s. Attempt 3 lasts exactly 10s, which is
        // enough for a reset, so the pauses start again at 2s and 4s, and attempt 5 ends the loop.
        if (n == 3) run.clock.Advance(10s);  // at ResetAfter exactly
        if (n == 5) run.cancel();
        return base::NewError("x");
      },
      RetryConfig{2s, 60s, 10s});
  run.passPauses(4);
  run.loop.join();
  EXPECT_EQ(run.clock.Sleeps(), (std::vector<base::Duration>{2s, 4s, 2s, 4s}));
}

// A connect function that throws is a failed attempt: logged and retried, never the end of the
// adapter's task.
TEST(RunWithRetry, ThrowingConnectIsAFailedAttempt) {
  testsupport::LogFile log;
  retryRun run;
  run.start([&](const base::Context&) -> base::Error {
    if (++run.attempts == 3) {
      run.cancel();
      return base::Error();
    }
    // The two throws take different paths: a std::exception is logged with its what() text, while
    // the int carries no text and is logged as "unknown exception".
    if (run.attempts == 1) throw std::runtime_error("socket library gave up");
    throw 42;
  });
  run.passPauses(2);
  run.loop.join();
  // Thrown attempts lengthen the pause just as returned errors do.
  EXPECT_EQ(run.clock.Sleeps(), (std::vector<base::Duration>{1s, 2s}));
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"qq gateway connection failed","platform":"qq",)"
                      R"("err":"socket library gave up"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("msg":"qq gateway connection failed","platform":"qq",)"
                      R"("err":"unknown exception"})"),
            std::string::npos)
      << text;
}

TEST(RunWithRetry, CancelledWhileConnectingEndsSilently) {
  testsupport::LogFile log;
  retryRun run;
  // The context handed to connect sees the cancellation while connect is still running. The error
  // returned afterwards is neither logged nor followed by a pause, so this test has no passPauses
  // call.
  run.start([&](const base::Context& ctx) {
    ++run.attempts;
    run.cancel();
    EXPECT_TRUE(ctx.Done());
    return base::NewError("closed by cancel");
  });
  run.loop.join();
  EXPECT_EQ(run.attempts.load(), 1);
  EXPECT_TRUE(run.clock.Sleeps().empty());
  EXPECT_EQ(countOf(log.Text(), "qq gateway"), 0u);
}

TEST(SleepCtx, EndsWithTheContext) {
  auto [done, cancel_done] = base::WithCancel(base::Background());
  cancel_done();
  base::FakeClock clock;
  // The context is checked before the duration: a cancelled one gives false even for 0s. With a
  // live context, a zero or negative pause gives true at once, and none of these four calls
  // reaches the clock.
  EXPECT_FALSE(SleepCtx(done, 0s, &clock));
  EXPECT_FALSE(SleepCtx(done, 5s, &clock));
  EXPECT_TRUE(SleepCtx(base::Background(), 0s, &clock));
  EXPECT_TRUE(SleepCtx(base::Background(), -1s, &clock));
  EXPECT_TRUE(clock.Sleeps().empty());

  // Starts at -1, which is neither result, so the check below can't pass unless the thread has
  // stored one.
  std::atomic<int> outcome{-1};
  std::thread passes([&] { outcome = SleepCtx(base::Background(), 5s, &clock) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  clock.Advance(5s);
  passes.join();
  EXPECT_EQ(outcome.load(), 1);

  auto [live, cancel] = base::WithCancel(base::Background());
  // The clock isn't advanced during this hour, so only the cancellation can end the sleep. The
  // init-capture gives the thread its own copy of the context.
  std::thread cut([&, live = live] { outcome = SleepCtx(live, 1h, &clock) ? 1 : 0; });
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  cancel();
  cut.join();
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_EQ(clock.Waiters(), 0);  // the sleeper was taken off the clock
}

TEST(HashID, TwelveHexDigitsOfSha256) {
  // An empty ID stays empty instead of becoming the digest of nothing, whereas a single space is
  // hashed as it stands, without trimming.
  EXPECT_EQ(hashID(""), "");
  EXPECT_EQ(hashID("ou_123"), base::Sha256Hex("ou_123").substr(0, 12));
  // The literal is the known start of SHA-256 of "abc", so this check doesn't depend on
  // base::Sha256Hex.
  EXPECT_EQ(hashID("abc"), "ba7816bf8f01");
  EXPECT_EQ(hashID(" "), base::Sha256Hex(" ").substr(0, 12));
}

TEST(Logger, FixedFieldsComeFirst) {
  testsupport::LogFile log;
  Logger base_logger = Logger().With("component", "bot_gateway");
  // With returns a new logger and leaves base_logger as it was: the "plain" record below has no
  // platform field.
  Logger adapter = base_logger.With("platform", "feishu");
  adapter.Warn("send failed", {{"chat", "abc"}, {"n", 2}});
  base_logger.Info("plain");
  Logger().Error("bare", {{"err", base::NewError("x")}});
  const std::string text = log.Text();
  // Fields appear in the order they were added by With, followed by those of the call itself.
  EXPECT_NE(text.find(R"("msg":"send failed","component":"bot_gateway","platform":"feishu",)"
                      R"("chat":"abc","n":2})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("level":"info","msg":"plain","component":"bot_gateway"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("level":"error","msg":"bare","err":"x"})"), std::string::npos);
}

TEST(MessageJson, KeysAndOmissions) {
  InboundMessage in;
  in.Platform = "qq";
  in.ChatType = "dm";
  in.ChatID = "c1";
  in.UserID = "u1";
  in.UserName = "U";
  in.Text = "hi";
  in.MessageID = "m1";
  // Media is left out of the message's JSON: neither form expected below mentions this entry.
  in.Media.push_back(InboundMedia{"a.png", "image/png", "bytes", nullptr, "t"});
  EXPECT_EQ(base::CompactJson(ToJson(in)),
            R"({"platform":"qq","chat_type":"dm","chat_id":"c1","user_id":"u1","user_name":"U",)"
            R"("text":"hi","message_id":"m1"})");
  // Optional fields appear once set, each at its fixed place among the others and not at the end.
  in.ConnectionID = "main";
  in.Domain = "lark";
  in.OperatorID = "op";
  in.ThreadID = "t1";
  in.MediaURLs = {"https://x/1"};
  EXPECT_EQ(base::CompactJson(ToJson(in)),
            R"({"platform":"qq","connection_id":"main","domain":"lark","chat_type":"dm",)"
            R"("chat_id":"c1","user_id":"u1","user_name":"U","operator_id":"op","text":"hi",)"
            R"("message_id":"m1","thread_id":"t1","media_urls":["https://x/1"]})");
  EXPECT_EQ(in.Session(), (SessionSource{"qq", "main", "lark", "dm", "c1", "u1", "t1"}));
  EXPECT_EQ(base::CompactJson(ToJson(in.Session())),
            R"({"platform":"qq","connection_id":"main","domain":"lark","chat_type":"dm",)"
            R"("chat_id":"c1","user_id":"u1","thread_id":"t1"})");
  // These four keys are written even when empty; connection_id, domain and thread_id are omitted.
  EXPECT_EQ(base::CompactJson(ToJson(SessionSource{})),
            R"({"platform":"","chat_type":"","chat_id":"","user_id":""})");
  // Only the name and type are serialised, not the content or the remaining fields.
  EXPECT_EQ(base::CompactJson(ToJson(in.Media[0])), R"({"name":"a.png","mime":"image/png"})");
  EXPECT_EQ(base::CompactJson(ToJson(InboundMedia{})), "{}");

  EXPECT_EQ(base::CompactJson(ToJson(OutboundMessage{})), R"({"chat_id":""})");
  OutboundMessage out;
  out.ChatID = "c1";
  out.ChatType = "group";
  out.Text = "hello";
  out.ReplyToMsgID = "m1";
  // The second button leaves its style and callback at their defaults, and both keys are missing
  // from its JSON.
  out.Keyboard = InlineKeyboard{{InlineKeyboardRow{
      {InlineKeyboardButton{"b1", "Yes", 1, "/approve a1"}, InlineKeyboardButton{"b2", "No"}}}}};
  // The empty content is omitted, and Extra is nested under its own "extra" key instead of being
  // spread over the element.
  InteractiveCardElement action{"action", "", base::Json::object()};
  action.Extra["actions"] = base::Json::array({"x"});
  out.Card = InteractiveCard{"Title", {InteractiveCardElement{"markdown", "**a**"}, action}};
  EXPECT_EQ(base::CompactJson(ToJson(out)),
            R"({"chat_id":"c1","chat_type":"group","text":"hello","reply_to_msg_id":"m1",)"
            R"("keyboard":{"rows":[{"buttons":[{"id":"b1","label":"Yes","style":1,)"
            R"("callback_id":"/approve a1"},{"id":"b2","label":"No"}]}]},)"
            R"("card":{"header":"Title","elements":[{"tag":"markdown","content":"**a**"},)"
            R"({"tag":"action","extra":{"actions":["x"]}}]}})");

  EXPECT_EQ(base::CompactJson(ToJson(SendResult{})), "{}");
  EXPECT_EQ(base::CompactJson(ToJson(SendResult{"m2", {"m1", "m2"}, base::NewError("late")})),
            R"({"message_id":"m2","message_ids":["m1","m2"],"err":"late"})");
}

}  // namespace
}  // namespace kestovan::bot
