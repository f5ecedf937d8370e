// Sending of the Feishu/Lark adapter: the retry discipline on a fake clock, the transient-error
// rules, the card shapes, and the requests and fallbacks against a fake open platform on
// 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "bot/feishu/adapter.h"
#include "bot/feishu/send_testing.h"
#include "bot/model.h"
#include "netclient/http.h"
#include "testsupport/log_file.h"
#include "testvendor/feishu.h"

namespace kestovan::bot::feishu {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The middle argument is a fixed 0, so a case built here can differ from another only by kind and
// text, the two things the classifier is tested on.
base::Error transport(netclient::TransportError::Kind kind, std::string text) {
  return base::MakeError<netclient::TransportError>(kind, 0, std::move(text));
}

// ---- transient errors ----

TEST(FeishuTransientTest, ChainKindsAndTextsDecide) {
  using Kind = netclient::TransportError::Kind;
  struct Case {
    std::string name;
    base::Error err;
    bool want;
  };
  // Three routes to a verdict are covered: an errno or sentinel under a wrapping prefix, the kind
  // of a typed transport error, and plain text. "Connection Refused" and "Unexpected EOF" carry
  // capitals, so the text match must ignore case. The last two rows hold replies the platform did
  // give, which must not count as transient, whatever the refusal says.
  const Case cases[] = {
      {"none", base::Error(), false},
      {"reset errno wrapped", base::Errorf("post: {}", base::ErrnoError("write", ECONNRESET)),
       true},
      {"pipe errno", base::ErrnoError("send", EPIPE), true},
      {"other errno", base::ErrnoError("open", ENOENT), false},
      {"cut-off body", base::Errorf("read body: {}", netclient::ErrUnexpectedEOF), true},
      {"transport time-out", transport(Kind::kTimeout, "operation timed out after 15000 ms"), true},
      {"transport reset", transport(Kind::kConnReset, "recv failure"), true},
      {"name lookup", transport(Kind::kConnect, "could not resolve host: open.feishu.test"), false},
      {"certificate", transport(Kind::kTLS, "ssl certificate problem"), false},
      {"refused text", base::NewError("dial tcp 127.0.0.1:1: Connection Refused"), true},
      {"i/o timeout text", base::NewError("read tcp: i/o timeout"), true},
      {"handshake text", base::NewError("net/http: TLS handshake timeout"), true},
      {"reset text", base::NewError("read: connection reset by peer"), true},
      {"pipe text", base::NewError("write: broken pipe"), true},
      {"eof text", base::NewError("Unexpected EOF"), true},
      {"platform code", base::NewError("feishu send error: frequency limit (code 99991400)"),
       false},
      {"http status", base::NewError("feishu http 502: bad gateway"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTransientError(c.err), c.want) << c.name;
}

TEST(FeishuTransientTest, CardLimitCodesAnywhereInTheText) {
  EXPECT_TRUE(isCardLimitError(base::NewError("feishu send error: card too large (code 11310)")));
  EXPECT_TRUE(isCardLimitError(base::NewError("feishu reply error: x (code 11325)")));
  // 11311 lies right beside 11310, so a match on a shared prefix or on a range of codes would fail
  // here.
  EXPECT_FALSE(isCardLimitError(base::NewError("feishu send error: x (code 11311)")));
  EXPECT_FALSE(isCardLimitError(base::Error()));
}

// ---- retries ----

class FeishuRetryTest : public ::testing::Test {
 protected:
  // Runs withTransientRetry on a task of its own with attempts failing with errs in turn (then
  // succeeding); returns its error once done.
  std::future<base::Error> run(const base::Context& ctx, std::vector<base::Error> errs) {
    // Stored before the task starts because the lambda captures only this. A second call must come
    // after the first task has finished, and attempts_ must be set back to 0 first, since it
    // indexes this list.
    errs_ = std::move(errs);
    // The async policy is required: a deferred task would run only inside get(), and passWait
    // would block for a waiter that could not appear yet. The context is captured by value, so the
    // task has its own copy.
    return std::async(std::launch::async, [this, ctx] {
      return withTransientRetry(ctx, &logger_, &clock_, "create message",
                                [this](const base::Context&) -> base::Error {
                                  // The counter is read before it is raised, so it is the index of
                                  // the current attempt. With two errors, attempts 0 and 1 fail
                                  // and attempt 2 gets an empty Error, which means success.
                                  const size_t n = attempts_++;
                                  return n < errs_.size() ? errs_[n] : base::Error();
                                });
    });
  }
  // Lets the next wait pass: time moves by exactly that wait, so a wait the retry starts while
  // the clock is still advancing is not due yet.
  void passWait() {
    // The task has to be inside its wait before the last sleep is read; otherwise the list could
    // be empty or still end with the previous wait. A failed ASSERT here leaves only this helper,
    // not the calling test.
    ASSERT_TRUE(clock_.BlockUntilWaiters(1));
    clock_.Advance(clock_.Sleeps().back());
  }

  testsupport::LogFile log_;
  base::FakeClock clock_;
  Logger logger_;
  std::vector<base::Error> errs_;
  // Atomic because the task's thread raises it while the test's thread holds the fixture and reads
  // it.
  std::atomic<size_t> attempts_{0};
};

TEST_F(FeishuRetryTest, TwoTransientFailuresThenSuccessWaitWithJitterAndWarnTwice) {
  const base::Error reset = base::ErrnoError("recv", ECONNRESET);
  auto done = run(base::Background(), {reset, reset});
  passWait();
  passWait();
  // get() also joins the task, so the attempt count, the sleeps and the log read below are final.
  EXPECT_FALSE(done.get());
  EXPECT_EQ(attempts_.load(), 3u);
  const std::vector<base::Duration> sleeps = clock_.Sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The bounds are a base wait plus up to a quarter of it: 500 ms gives 500 to 625 ms, and the
  // doubled base of 1 s gives 1000 to 1250 ms.
  EXPECT_GE(sleeps[0], 500ms);
  EXPECT_LE(sleeps[0], 625ms);
  EXPECT_GE(sleeps[1], 1s);
  EXPECT_LE(sleeps[1], 1250ms);

  const std::string text = log_.Text();
  // The expected text stops right after the opening quote of "wait", because jitter makes the
  // value differ from run to run.
  EXPECT_THAT(
      text,
      HasSubstr(
          R"("msg":"feishu transient error; retrying","op":"create message","attempt":1,"wait":")"));
  EXPECT_THAT(text, HasSubstr(R"("attempt":2,"wait":")"));
  // One line per failed attempt that is followed by a retry; the third attempt succeeds and adds
  // none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST_F(FeishuRetryTest, ThreeTransientFailuresGiveTheLastError) {
  // The suffix makes this error distinguishable from the first two, while "i/o timeout" keeps it
  // transient, so it is the attempt limit that ends the loop and not the kind of error.
  const base::Error last = base::NewError("read tcp: i/o timeout (third)");
  auto done =
      run(base::Background(), {base::NewError("i/o timeout"), base::NewError("i/o timeout"), last});
  passWait();
  passWait();
  EXPECT_EQ(done.get(), last);
  EXPECT_EQ(attempts_.load(), 3u);
  // Three attempts have only two gaps, so no wait may follow the last failure.
  EXPECT_EQ(clock_.Sleeps().size(), 2u);
}

TEST_F(FeishuRetryTest, NonTransientOrCancelledMeansOneAttemptAndNoWait) {
  const base::Error code = base::NewError("feishu send error: no permission (code 230027)");
  EXPECT_EQ(run(base::Background(), {code}).get(), code);
  EXPECT_EQ(attempts_.load(), 1u);

  attempts_ = 0;
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the run starts: the first attempt is still made, and its own error comes back
  // in place of a context error. The second error in the list must stay unused.
  cancel();
  const base::Error reset = base::ErrnoError("recv", ECONNRESET);
  EXPECT_EQ(run(ctx, {reset, reset}).get(), reset);
  EXPECT_EQ(attempts_.load(), 1u);
  // Checked once for both halves, since they share the clock.
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(FeishuRetryTest, ContextEndingDuringTheWaitReturnsAtOnce) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  const base::Error reset = base::ErrnoError("recv", ECONNRESET);
  auto done = run(ctx, {reset, reset, reset});
  // Makes sure the cancel lands in the middle of a wait, which sets this apart from a context that
  // ended beforehand. The clock is never advanced, so only the cancel can end the wait.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));
  cancel();
  EXPECT_EQ(done.get(), reset);
  EXPECT_EQ(attempts_.load(), 1u);
}

// ---- keys and cards ----

TEST(FeishuCardTest, IdempotencyKeysAre32LowerHexAndDiffer) {
  const std::string a = newIdempotencyKey();
  const std::string b = newIdempotencyKey();
  // MatchesRegex has to match the whole string, so this also fixes the length at 32.
  EXPECT_THAT(a, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_NE(a, b);
}

TEST(FeishuCardTest, MarkdownCardIsTheSchema2Layout) {
  auto card = buildMarkdownCard("**hi** <b>\n\"x\"");
  ASSERT_TRUE(card) << card.error().Message();
  EXPECT_EQ(
      *card,
      R"({"schema":"2.0","config":{"update_multi":true},"body":{"elements":[{"tag":"markdown","content":"**hi** \u003cb\u003e\n\"x\""}]}})");
}

// ---- against the platform ----

using testing::SendRig;
using testvendor::FeishuRequest;
namespace tv = testvendor;

// Passes its values on untrimmed, so that tests can hand in padded or blank IDs and see what the
// adapter makes of them. An empty reply_to asks for a plain create.
OutboundMessage textTo(std::string chat, std::string text, std::string reply_to = "") {
  OutboundMessage m;
  m.ChatID = std::move(chat);
  m.Text = std::move(text);
  m.ReplyToMsgID = std::move(reply_to);
  return m;
}

class FeishuSendTest : public ::testing::Test {
 protected:
  // Declared before rig_, so it is constructed before the rig's logger and destroyed after it.
  testsupport::LogFile log_;
  SendRig rig_;
};

TEST_F(FeishuSendTest, CreatesACardMessageInTheChat) {
  // The padding around the chat ID must be trimmed, and a reply target of blanks counts as none,
  // so this goes to the create endpoint and not to reply.
  auto [res, err] = rig_.a->Send(base::Background(), textTo(" oc_1 ", "**done**", "   "));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(rig_.fake.Messages().size(), 1u);
  EXPECT_EQ(res.MessageID, rig_.fake.Messages()[0].message_id);
  EXPECT_TRUE(res.MessageIDs.empty());
  const auto calls = rig_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, tv::kFeishuCreate);
  EXPECT_EQ(calls[0].query.at("receive_id_type"), "chat_id");
  const base::Json& body = calls[0].body;
  EXPECT_EQ(body["receive_id"], "oc_1");
  EXPECT_EQ(body["msg_type"], "interactive");
  // The content field is a string holding serialized JSON, not a nested object, so it is compared
  // with the card's text.
  EXPECT_EQ(body["content"], *buildMarkdownCard("**done**"));
  EXPECT_THAT(body["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));

  // Typing is not a thing here; a blank chat sends nothing.
  EXPECT_FALSE(rig_.a->SendTyping(base::Background(), "oc_1"));
  auto [none, blank] = rig_.a->Send(base::Background(), textTo("  ", "x"));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank.Message(), "feishu chat_id is empty");
  // Still the one request from the first send: the blank chat is refused before anything goes out.
  EXPECT_EQ(rig_.Calls().size(), 1u);
}

TEST_F(FeishuSendTest, RepliesAndFallsBackToCreateWithAFreshKeyWhenTheTargetIsGone) {
  auto [res, err] = rig_.a->Send(base::Background(), textTo("oc_1", "hi", " om_in "));
  ASSERT_FALSE(err) << err.Message();
  auto calls = rig_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, tv::kFeishuReply);
  EXPECT_EQ(calls[0].params.at("message_id"), "om_in");
  EXPECT_EQ(calls[0].body["msg_type"], "interactive");
  // A reply is addressed by the message ID in the path, so the body names no chat.
  EXPECT_FALSE(calls[0].body.contains("receive_id"));
  EXPECT_FALSE(calls[0].body.contains("reply_in_thread"));

  rig_.fake.FailCode(tv::kFeishuReply, 230011, "message withdrawn");
  auto [res2, err2] = rig_.a->Send(base::Background(), textTo("oc_1", "hi", "om_in"));
  ASSERT_FALSE(err2) << err2.Message();
  const auto msgs = rig_.fake.Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(res.MessageID, msgs[0].message_id);
  EXPECT_EQ(msgs[0].reply_to, "om_in");
  EXPECT_EQ(res2.MessageID, msgs[1].message_id);
  EXPECT_EQ(msgs[1].chat_id, "oc_1");
  calls = rig_.Calls();
  // One reply from the first send, then the refused reply and the create that replaces it. The
  // refused one leaves no message, which is why the fake holds two messages for three requests.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].endpoint, tv::kFeishuReply);
  EXPECT_EQ(calls[2].endpoint, tv::kFeishuCreate);
  EXPECT_EQ(calls[2].body["receive_id"], "oc_1");
  // The create is a different operation from the refused reply, so it must not reuse that key;
  // repeats of the same request do keep theirs.
  EXPECT_NE(calls[1].body["uuid"], calls[2].body["uuid"]);
  const std::string log = log_.Text();
  // The log carries the hash of the message ID, not the ID itself. The last piece needs the j
  // delimiter because its text contains a parenthesis followed by a quote, which would end a plain
  // raw string early.
  EXPECT_THAT(log, HasSubstr(R"("msg":"feishu reply failed; falling back to create",)"
                             R"("platform":"feishu","message":")" +
                             logHash("om_in") +
                             R"j(","err":"feishu reply error: message withdrawn (code 230011)")j"));
}

TEST_F(FeishuSendTest, OtherReplyRefusalsAreTypedErrorsAndCreateNothing) {
  rig_.fake.FailCode(tv::kFeishuReply, 230002, "bot not in chat");
  auto [res, err] = rig_.a->Send(base::Background(), textTo("oc_1", "hi", "om_in"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "feishu reply error: bot not in chat (code 230002)");
  // Callers can read the operation and the code from the typed error without parsing its message.
  const auto* api = base::As<feishuAPIError>(err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->op(), "reply");
  EXPECT_EQ(api->code(), 230002);
  EXPECT_TRUE(res.DeliveredMessageIDs().empty());
  EXPECT_EQ(rig_.Calls().size(), 1u);
}

TEST_F(FeishuSendTest, CardsRefusedForSizeGoAgainAsTextOthersFail) {
  for (int64_t code : {11310, 11325}) {
    rig_.fake.FailCode(tv::kFeishuCreate, code, "card content too large");
    // The rig lives across the loop, so requests add up: the first round goes from 0 to 2, the
    // second from 2 to 4. Counting from here keeps the indexes right.
    const size_t before = rig_.Calls().size();
    auto [res, err] = rig_.a->Send(base::Background(), textTo("oc_1", "long <text>"));
    ASSERT_FALSE(err) << err.Message();
    const auto calls = rig_.Calls();
    ASSERT_EQ(calls.size(), before + 2) << code;
    EXPECT_EQ(calls[before].body["msg_type"], "interactive");
    EXPECT_EQ(calls[before + 1].body["msg_type"], "text");
    // The text fallback also wraps its content as a JSON string, with the same escaping of angle
    // brackets as the card.
    EXPECT_EQ(calls[before + 1].body["content"], R"({"text":"long \u003ctext\u003e"})");
  }
  EXPECT_THAT(log_.Text(), HasSubstr("card send failed (size limit), retrying as text"));

  // Any other refusal is one attempt and the error, no text.
  rig_.fake.FailCode(tv::kFeishuCreate, 99991400, "frequency limit");
  const size_t before = rig_.Calls().size();
  auto [res, err] = rig_.a->Send(base::Background(), textTo("oc_1", "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "feishu send error: frequency limit (code 99991400)");
  EXPECT_EQ(rig_.Calls().size(), before + 1);
}

TEST_F(FeishuSendTest, TransientFailuresAreRetriedWithOneKey) {
  rig_.fake.Drop(tv::kFeishuCreate, 2);
  // Send blocks on the fake clock between attempts, so it needs its own thread while this one
  // moves the time.
  auto done = std::async(std::launch::async,
                         [&] { return rig_.a->Send(base::Background(), textTo("oc_1", "hi")); });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(rig_.clock.BlockUntilWaiters(1));
    rig_.clock.Advance(rig_.clock.Sleeps().back());  // exactly this wait (see passWait)
  }
  auto [res, err] = done.get();
  ASSERT_FALSE(err) << err.Message();
  const auto calls = rig_.Calls();
  ASSERT_EQ(calls.size(), 3u);
  // All three attempts carry one key, which lets the platform recognise a repeat if a dropped
  // request had in fact been processed.
  for (const FeishuRequest& r : calls) EXPECT_EQ(r.body["uuid"], calls[0].body["uuid"]);
  ASSERT_EQ(rig_.fake.Messages().size(), 1u);
  EXPECT_EQ(res.MessageID, rig_.fake.Messages()[0].message_id);
  const std::string text = log_.Text();
  EXPECT_THAT(text, HasSubstr(R"("op":"create message","attempt":1,)"));
  EXPECT_THAT(text, HasSubstr(R"("op":"create message","attempt":2,)"));
}

TEST_F(FeishuSendTest, GatewayCardsKeepTheirButtonsAndSendNothingElse) {
  OutboundMessage m = textTo("oc_1", "ignored");
  // Text and media are both set next to the card, so either one being sent would show up as an
  // extra request or as different content.
  m.MediaURLs = {"never-read.png"};
  InteractiveCard card;
  card.Header = "需要审批";
  card.Elements.push_back({"markdown", "run **ls**?", base::Json::object()});
  // The extra fields are merged into the element, but the expected card below has "actions" and no
  // "layout". The empty content adds no "content" key.
  card.Elements.push_back(
      {"action", "",
       *base::ParseJson(
           R"({"actions":[{"tag":"button","value":{"command":"/approve"}}],"layout":"flow"})")});
  // Extra fields win over the element's own: the tag "div" becomes "note" and "dropped" becomes
  // "replaced".
  card.Elements.push_back(
      {"div", "dropped", *base::ParseJson(R"({"content":"replaced","tag":"note"})")});
  card.Elements.push_back({"hr", "", base::Json::object()});
  m.Card = card;
  auto [res, err] = rig_.a->Send(base::Background(), m);
  ASSERT_FALSE(err) << err.Message();
  const auto calls = rig_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].body["msg_type"], "interactive");
  EXPECT_EQ(calls[0].body["content"],
            R"({"header":{"title":{"tag":"plain_text","content":"需要审批"}},"elements":[)"
            R"({"tag":"markdown","content":"run **ls**?"},)"
            R"({"tag":"action","actions":[{"tag":"button","value":{"command":"/approve"}}]},)"
            R"({"tag":"note","content":"replaced"},{"tag":"hr"}]})");
}

TEST_F(FeishuSendTest, EditsPatchTheCardInPlace) {
  EXPECT_EQ(rig_.a->EditMessage(base::Background(), "  ", textTo("", "x")).Message(),
            "feishu edit: empty message id");
  EXPECT_TRUE(rig_.Calls().empty());

  // The chat is left empty on purpose: an edit is addressed by the message ID alone, which is
  // trimmed like the chat ID in a send.
  ASSERT_FALSE(rig_.a->EditMessage(base::Background(), " om_7 ", textTo("", "step 2")));
  auto calls = rig_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].endpoint, tv::kFeishuPatch);
  EXPECT_EQ(calls[0].params.at("message_id"), "om_7");
  // The whole body is compared, so a message type or an idempotency key in a patch would fail
  // here.
  EXPECT_EQ(calls[0].body, base::Json({{"content", *buildMarkdownCard("step 2")}}));

  rig_.fake.FailCode(tv::kFeishuPatch, 230001, "message too old");
  EXPECT_EQ(rig_.a->EditMessage(base::Background(), "om_7", textTo("", "step 3")).Message(),
            "feishu patch error: message too old (code 230001)");
  EXPECT_EQ(rig_.Calls().size(), 2u);  // no retry, no text fallback
}

TEST_F(FeishuSendTest, PendingReactionAndItsRemovalOnAFreshContext) {
  auto blank = rig_.a->AddPendingReaction(base::Background(), " ");
  ASSERT_TRUE(blank);
  // The result has two layers: the outer one tells success from error, the inner one is the
  // removal function, empty when there is nothing to remove. A blank message ID is therefore no
  // error.
  EXPECT_FALSE(*blank);
  EXPECT_TRUE(rig_.Calls().empty());

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto cleanup = rig_.a->AddPendingReaction(ctx, " om_in ");
  ASSERT_TRUE(cleanup) << cleanup.error().Message();
  ASSERT_TRUE(*cleanup);
  cancel();  // the turn is over: its context ended before the removal
  (*cleanup)();
  // Read straight after the call, so the removal must have finished by the time the function
  // returns.
  auto reactions = rig_.fake.Reactions();
  ASSERT_EQ(reactions.size(), 1u);
  EXPECT_EQ(reactions[0].message_id, "om_in");
  EXPECT_EQ(reactions[0].emoji_type, "OnIt");
  EXPECT_TRUE(reactions[0].deleted);

  // No reaction ID: no removal; a refusal is the error.
  rig_.fake.FailHTTP(tv::kFeishuReactionAdd, 200, R"({"code":0,"data":{}})");
  // The answer set up above is HTTP 200 with code 0 but no reaction ID, so the add succeeds and
  // yields an empty removal function.
  auto none = rig_.a->AddPendingReaction(base::Background(), "om_in");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  rig_.fake.FailCode(tv::kFeishuReactionAdd, 231001, "reaction type invalid");
  auto refused = rig_.a->AddPendingReaction(base::Background(), "om_in");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "feishu reaction error: reaction type invalid (code 231001)");

  // A failed removal is only logged.
  auto again = rig_.a->AddPendingReaction(base::Background(), "om_in");
  // The outer result is tested first, because the inner function may be looked at only when the
  // add succeeded.
  ASSERT_TRUE(again && *again);
  rig_.fake.Drop(tv::kFeishuReactionDelete);
  (*again)();
  // The removal function returns nothing, so the log line is the one place where its failure can
  // be seen.
  EXPECT_THAT(log_.Text(),
              HasSubstr(R"("msg":"feishu reaction cleanup failed","platform":"feishu",)"
                        R"("message":")" +
                        logHash("om_in") + "\""));
}

}  // namespace
}  // namespace kestovan::bot::feishu
