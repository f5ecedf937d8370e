// Reading Responses streams from a local vendor: chunk mapping, tool calls, usage, terminal
// events, the conversation state they leave, interrupted streams, the stall watchdog and
// cancellation.
#include "provider/responses/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "netclient/http.h"
#include "provider/client_support.h"
#include "provider/errors.h"
#include "provider/responses/request.h"
#include "provider/responses/test_support.h"

namespace kestovan::provider::responses {
namespace {

using namespace testing;
using testvendor::Gate;
using testvendor::Reply;

// Each test scripts a reply on the local vendor, runs a client over it and compares the chunks
// that come out, often together with the conversation state left behind. RunEvents is the usual
// path: a fresh client first completes "resp_old", then reads the scripted events, so a test can
// tell cleared state from state that was never set. Tests that need raw lines, pauses or dropped
// connections queue the reply themselves, and one calls ReadStream directly with a body of its
// own. client_ is a member so that the state can still be inspected after the run.
class StreamTest : public VendorFixture {
 protected:
  // Runs one stream of the given events on a fresh client whose state remembers "resp_old".
  std::vector<Chunk> RunEvents(const std::vector<std::string>& events) {
    // A new client for each call keeps table rows from inheriting the state that the previous row
    // left.
    client_ = NewClient();
    // Has to run before the events are queued: Remember sends a request of its own, which would
    // otherwise take the reply meant for the test.
    Remember("resp_old");
    Reply r = Reply::SSE();
    for (const auto& e : events) r.Event(e);
    Queue(r);
    return Run(*client_, Ask({Msg(RoleUser, "hi")}));
  }
  // Leaves client_ remembering a completed response id.
  void Remember(const std::string& id) {
    Queue(Reply::SSE().Event(ev::Completed(id)));
    Run(*client_, Ask({Msg(RoleUser, "earlier")}));
    // ASSERT_EQ returns from this helper only. The calling test is marked as failed but carries
    // on.
    ASSERT_EQ(client_->conversation().last_response_id, id);
  }

  std::shared_ptr<Client> client_;
};

// A done event repeats the whole text of its part, so it may yield a chunk only when no delta came
// for the same item and index. An empty delta still gives a chunk, an empty done event does not.
TEST_F(StreamTest, TextAndReasoningDeltasThenDoneEventsOfTheSamePart) {
  auto chunks = RunEvents({
      ev::Created("resp_1"),
      ev::SummaryDelta("rs_1", 0, "Think"),
      ev::SummaryDelta("rs_1", 0, "ing."),
      ev::SummaryDone("rs_1", 0, "Thinking."),      // already streamed
      ev::ReasoningDone("rs_1", 1, "Whole part."),  // a part without deltas
      ev::TextDelta("msg_1", 0, "Hel"),
      ev::TextDelta("msg_1", 0, ""),
      ev::TextDelta("msg_1", 0, "lo"),
      ev::TextDone("msg_1", 0, "Hello"),
      ev::TextDone("msg_1", 1, "Again."),
      ev::TextDone("msg_1", 2, ""),
      ev::ReasoningDelta("rs_2", 0, "raw"),
      ev::ReasoningDone("rs_2", 0, "raw"),
      ev::Completed("resp_1"),
  });
  // Fourteen events give nine chunks. Five give none: the created event, the three done events
  // whose part was already streamed, and the empty done event for index 2.
  ASSERT_EQ(Types(chunks),
            (std::vector<ChunkType>{ChunkReasoning, ChunkReasoning, ChunkReasoning, ChunkText,
                                    ChunkText, ChunkText, ChunkText, ChunkReasoning, ChunkDone}));
  // Covers the eight chunks before the final done chunk, which carries no text to compare.
  const std::vector<std::string> texts = {"Think", "ing.", "Whole part.", "Hel",
                                          "",      "lo",   "Again.",      "raw"};
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(chunks[i].Text, texts[i]) << i;
}

// Both arguments.done and output_item.done report the end of the same call, yet the consumer must
// see a single complete chunk, or it would run the tool twice.
TEST_F(StreamTest, FunctionCallStartProgressAndOneCompleteChunk) {
  auto chunks = RunEvents({
      ev::CallAdded("fc_1", "call_1", "read"),
      ev::ArgsDelta("fc_1", R"({"pa)"),
      ev::ArgsDelta("fc_1", R"(th":)"),
      ev::ArgsDelta("fc_1", R"("a.txt"})"),
      ev::ArgsDone("fc_1", R"({"path":"a.txt"})"),
      ev::CallDone("fc_1", "call_1", "read", R"({"path":"a.txt"})"),
      ev::Completed("resp_1"),
  });
  ASSERT_EQ(Types(chunks),
            (std::vector<ChunkType>{ChunkToolCallStart, ChunkToolCallDelta, ChunkToolCallDelta,
                                    ChunkToolCallDelta, ChunkToolCall, ChunkDone}));
  EXPECT_EQ(*chunks[0].ToolCall, Call("call_1", "read", ""));
  // ArgChars is a running total, not the size of the latest piece: the deltas are 4, 4 and 8
  // characters long, giving 4, 8 and 16.
  const int64_t want_chars[] = {4, 8, 16};
  for (int i = 0; i < 3; ++i) {
    const Chunk& c = chunks[1 + i];
    EXPECT_EQ(*c.ToolCall, Call("call_1", "read", "")) << "progress carries no arguments";
    EXPECT_EQ(c.ArgChars, want_chars[i]);
  }
  // The arguments equal the three deltas joined together, and both done events carry the same
  // text.
  EXPECT_EQ(*chunks[4].ToolCall, Call("call_1", "read", R"({"path":"a.txt"})"));
}

// Without output_item.added there is no start chunk, and the first delta has to be reported under
// the only identifier known at that point. Whichever done event comes first completes the call,
// and the second adds nothing.
TEST_F(StreamTest, UnannouncedCallUsesItsItemIdAndCompletesAtTheFirstDone) {
  auto chunks = RunEvents({
      ev::ArgsDelta("fc_9", "{}"),
      // output_item.done names the call; it comes first here and completes it.
      ev::CallDone("fc_9", "call_9", "ls", ""),
      ev::ArgsDone("fc_9", R"({"all":true})"),
      ev::Completed("resp_1"),
  });
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkToolCallDelta, ChunkToolCall, ChunkDone}));
  // The item id stands in for the call id, and the name stays empty until output_item.done
  // supplies both.
  EXPECT_EQ(*chunks[0].ToolCall, Call("fc_9", "", ""));
  EXPECT_EQ(chunks[0].ArgChars, 2);
  // The done event brought empty arguments, so the "{}" gathered from the delta is used. The
  // different arguments in the later arguments.done are ignored because the call is already
  // complete.
  EXPECT_EQ(*chunks[1].ToolCall, Call("call_9", "ls", "{}"));
}

// Checks that the recorded conversation is exactly what a next request would repeat. The script
// includes a call that never finishes and a delta after the terminal event, and neither may reach
// the stored reply.
TEST_F(StreamTest, CompletedResponseRecordsTheConversationForContinuation) {
  Queue(Reply::SSE()
            .Event(ev::SummaryDelta("rs_1", 0, "plan"))
            .Event(ev::TextDelta("msg_1", 0, "Reading."))
            .Event(ev::CallAdded("fc_1", "call_1", "read"))
            .Event(ev::ArgsDelta("fc_1", "{}"))
            .Event(ev::CallAdded("fc_2", "call_2", "never_done"))
            .Event(ev::CallDone("fc_1", "call_1", "read", "{}"))
            .Event(ev::Completed("resp_7", {{"usage", ev::UsageObj(1000, 800, 50, 0, 7)}}))
            .Event(ev::TextDelta("msg_1", 0, "after the end")));
  client_ = NewClient();
  const std::vector<Message> sent = {Msg(RoleSystem, "rules"), Msg(RoleUser, "read it")};
  auto chunks = Run(*client_, Ask(sent));
  // call_2 shows up as a start chunk only, and the text after response.completed yields no chunk.
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkReasoning, ChunkText, ChunkToolCallStart,
                                                   ChunkToolCallDelta, ChunkToolCallStart,
                                                   ChunkToolCall, ChunkUsage, ChunkDone}));
  // The event gives a total of 0, so the reader works it out: 1000 + 50 = 1050. Cache misses are
  // the input that was not cached: 1000 - 800 = 200.
  Usage want;
  want.PromptTokens = 1000;
  want.CompletionTokens = 50;
  want.TotalTokens = 1050;
  want.CacheHitTokens = 800;
  want.CacheMissTokens = 200;
  want.ReasoningTokens = 7;
  EXPECT_EQ(*chunks[6].Usage, want);

  // The reply as the agent stores it: text, reasoning and the completed calls only.
  Message reply = Msg(RoleAssistant, "Reading.");
  reply.ReasoningContent = "plan";
  reply.ToolCalls = {Call("call_1", "read", "{}")};
  std::vector<Message> ended = sent;
  ended.push_back(reply);
  const ConversationState st = client_->conversation();
  EXPECT_EQ(st.last_response_id, "resp_7");
  // The digest covers the request's messages followed by the reply, so an extra call, a missing
  // one or the late text would all change it.
  EXPECT_EQ(st.expected_prefix_digest, ConversationDigest(ended));
}

TEST_F(StreamTest, UsageTable) {
  // want is compared only in rows that expect a usage chunk. An incomplete response gets one even
  // when the vendor sent no usage, because that chunk carries the finish reason. With 12 cached of
  // 10 input tokens the miss count stops at 0 rather than -2, while the hit count stays at 12.
  struct Case {
    std::string name;
    std::string terminal;
    std::vector<ChunkType> types;
    Usage want;
  } cases[] = {
      {"no usage object", ev::Completed("r"), {ChunkDone}, {}},
      {"no details, total filled in",
       ev::Completed("r", {{"usage", {{"input_tokens", 30}, {"output_tokens", 5}}}}),
       {ChunkUsage, ChunkDone},
       {.PromptTokens = 30, .CompletionTokens = 5, .TotalTokens = 35, .CacheMissTokens = 30}},
      {"cached above input never gives a negative miss",
       ev::Completed("r", {{"usage", ev::UsageObj(10, 12, 1, 11)}}),
       {ChunkUsage, ChunkDone},
       {.PromptTokens = 10, .CompletionTokens = 1, .TotalTokens = 11, .CacheHitTokens = 12}},
      {"incomplete for length",
       ev::Terminal("response.incomplete", "r",
                    {{"incomplete_details", {{"reason", "max_output_tokens"}}},
                     {"usage", ev::UsageObj(4, 0, 9, 13)}}),
       {ChunkUsage, ChunkDone},
       {.PromptTokens = 4,
        .CompletionTokens = 9,
        .TotalTokens = 13,
        .CacheMissTokens = 4,
        .FinishReason = "length"}},
      {"incomplete for the content filter, without usage",
       ev::Terminal("response.incomplete", "r",
                    {{"incomplete_details", {{"reason", "content_filter"}}}}),
       {ChunkUsage, ChunkDone},
       {.FinishReason = "content_filter"}},
      {"incomplete for another reason",
       ev::Terminal("response.incomplete", "r", {{"incomplete_details", nullptr}}),
       {ChunkUsage, ChunkDone},
       {.FinishReason = "incomplete"}},
  };
  for (const auto& c : cases) {
    auto chunks = RunEvents({c.terminal});
    ASSERT_EQ(Types(chunks), c.types) << c.name;
    // Two chunks mean usage followed by done. The row with a lone done chunk has no Usage to
    // dereference.
    if (chunks.size() == 2) {
      EXPECT_EQ(*chunks[0].Usage, c.want) << c.name;
    }
  }
}

// Only a response that completed with an id can be continued. The incomplete one does carry the id
// "resp_x", and it still must not be remembered.
TEST_F(StreamTest, EndsWithoutACompletedIdClearTheState) {
  // "[DONE]" without a completed response, and an incomplete response: done, state forgotten.
  for (const std::string& end :
       {std::string("[DONE]"),
        ev::Terminal("response.incomplete", "resp_x",
                     {{"incomplete_details", {{"reason", "max_output_tokens"}}}})}) {
    auto chunks = RunEvents({ev::TextDelta("m", 0, "partial"), end, ev::TextDelta("m", 0, "x")});
    EXPECT_EQ(Types(chunks).back(), ChunkDone) << end;
    // RunEvents had stored "resp_old" beforehand, so an empty id here means the reader cleared it.
    EXPECT_EQ(client_->conversation().last_response_id, "") << end;
    EXPECT_EQ(client_->conversation().expected_prefix_digest, "") << end;
  }
}

// A failed response becomes an AuthError when its code or message points to the key or to
// permissions, and a plain error otherwise. Either way the text and usage received so far are
// delivered before the error.
TEST_F(StreamTest, FailedResponses) {
  // message is checked only when auth_status is 0. For an AuthError the test compares Body with
  // the vendor's message instead.
  struct Case {
    std::string name;
    base::Json error;  // null: none
    int auth_status;   // 0: not an AuthError
    std::string message;
  } cases[] = {
      {"no error object", nullptr, 0, "responses: response failed"},
      {"api key in the message, any case",
       {{"code", "x"}, {"message", "Incorrect API Key provided"}},
       401,
       ""},
      {"permission in the code", {{"code", "permission_denied"}, {"message", "no"}}, 403, ""},
      {"forbidden", {{"code", ""}, {"message", "Forbidden"}}, 403, ""},
      {"key spelt with an underscore",
       {{"code", "invalid_api_key"}, {"message", "bad value"}},
       0,
       "responses: bad value"},
      {"server error", {{"code", "server_error"}, {"message", "boom"}}, 0, "responses: boom"},
  };
  for (const auto& c : cases) {
    // Usage is present in every row, so each one also checks that the usage chunk precedes the
    // error chunk.
    base::Json extra = {{"usage", ev::UsageObj(5, 0, 1, 6)}};
    // With a null error the key is left out of the response altogether, which leads to the generic
    // "response failed" text.
    if (!c.error.is_null()) extra["error"] = c.error;
    auto chunks = RunEvents(
        {ev::TextDelta("m", 0, "so far"), ev::Terminal("response.failed", "resp_f", extra)});
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkUsage, ChunkError})) << c.name;
    const base::Error& err = chunks[2].Err;
    const auto* auth = base::As<AuthError>(err);
    if (c.auth_status) {
      ASSERT_NE(auth, nullptr) << c.name << ": " << err.Message();
      EXPECT_EQ(auth->Status, c.auth_status) << c.name;
      EXPECT_EQ(auth->Provider, "acme");
      EXPECT_TRUE(auth->HasKey);
      EXPECT_EQ(auth->Body, c.error.at("message").get<std::string>());
    } else {
      EXPECT_EQ(auth, nullptr) << c.name;
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
    // The vendor gave a definite answer, so this is not an interruption, and the remembered id is
    // dropped rather than kept.
    EXPECT_FALSE(IsStreamInterrupted(err)) << c.name;
    EXPECT_EQ(client_->conversation().last_response_id, "") << c.name;
  }
}

// A line counts only if it starts with "data:" and holds JSON whose fields have the expected
// types. The indented line, the broken JSON and the numeric delta are each passed over without
// ending the stream.
TEST_F(StreamTest, LinesThatAreNotEventsAreSkipped) {
  Queue(Reply::SSE()
            .Raw(": comment\n\nevent: response.output_text.delta\n")
            .Raw(" data: " + ev::TextDelta("m", 0, "indented") + "\n\n")
            .Raw("data: {not json\n\n")
            .Raw("data: " + std::string(R"({"type":"response.output_text.delta","delta":5})") +
                 "\n\n")
            .Raw("data:" + ev::TextDelta("m", 0, "tight") + "   \r\n\r\n")
            .Event(ev::Completed("r")));
  client_ = NewClient();
  auto chunks = Run(*client_, Ask({Msg(RoleUser, "x")}));
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkDone}));
  // "tight" is accepted although it has no space after the colon and ends in blanks and a carriage
  // return.
  EXPECT_EQ(chunks[0].Text, "tight");
}

// An interruption says nothing about whether the response completed, so the state stays as it was
// and the error keeps its transport cause for callers to match.
TEST_F(StreamTest, InterruptedStreamsLeaveTheStateAlone) {
  struct Case {
    std::string name;
    Reply reply;
    base::Error cause;
    std::string message;  // the cause's own text, with nothing in front (empty: the transport's)
  } cases[] = {
      {"connection dropped", Reply::SSE().Event(ev::TextDelta("m", 0, "par")).Drop(),
       netclient::ErrUnexpectedEOF, ""},
      {"body ended without a terminal event",
       Reply::SSE().Event(ev::TextDelta("m", 0, "par")).Event(ev::Created("r")),
       netclient::ErrUnexpectedEOF, "unexpected EOF"},
      {"line over 4 MiB",
       Reply::SSE()
           .Event(ev::TextDelta("m", 0, "par"))
           .Raw("data: " + std::string((4 << 20) + 10, 'x') + "\n\n"),
       netclient::ErrLineTooLong, "netclient: line too long"},
  };
  for (auto& c : cases) {
    client_ = NewClient();
    Remember("resp_old");
    Queue(c.reply);
    // Taken after Remember, so it holds "resp_old" and its digest, the values that must survive
    // the broken stream.
    const ConversationState before = client_->conversation();
    auto chunks = Run(*client_, Ask({Msg(RoleUser, "x")}));
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkError})) << c.name;
    const base::Error& err = chunks[1].Err;
    EXPECT_TRUE(IsStreamInterrupted(err)) << c.name << ": " << err.Message();
    // Looks through the StreamInterruptedError wrapper: the original cause has to stay reachable,
    // not just its text.
    EXPECT_TRUE(base::Is(err, c.cause)) << c.name << ": " << err.Message();
    if (!c.message.empty()) {
      EXPECT_EQ(err.Message(), c.message) << c.name;
    }
    EXPECT_FALSE(err.Message().starts_with("responses: ")) << err.Message();
    const auto* interrupted = base::As<StreamInterruptedError>(err);
    // Has to be fatal, since the next check dereferences the pointer.
    ASSERT_NE(interrupted, nullptr) << c.name;
    EXPECT_EQ(err.Message(), interrupted->Err.Message()) << c.name;
    EXPECT_EQ(client_->conversation().last_response_id, before.last_response_id) << c.name;
    EXPECT_EQ(client_->conversation().expected_prefix_digest, before.expected_prefix_digest);
  }
}

// A body that delivers its bytes and then fails the way a transfer aborted by its request's
// context does, while the reader's own context is still live (the caller's context reaches the
// transfer before it reaches the context the reader derived from it).
class AbortedBody final : public netclient::ResponseBody {
 public:
  AbortedBody(std::string data, base::Error err) : data_(std::move(data)), err_(std::move(err)) {}

 protected:
  // Hands out at most n bytes per call and fails once the data is used up, so the reader sees the
  // complete line before the error. The context is ignored, as the failure is meant to come from
  // the transfer itself.
  base::Result<size_t> ReadSome(const base::Context&, char* buf, size_t n) override {
    if (data_.empty()) return base::Fail(err_);
    const size_t take = std::min(n, data_.size());
    std::memcpy(buf, data_.data(), take);
    // Drops what was delivered, so the next read continues from there and data_ finally becomes
    // empty.
    data_.erase(0, take);
    return take;
  }
  void CloseStream() override {}

 private:
  std::string data_;
  base::Error err_;
};

// The reader's own context is still live here, so it has to recognise the cancellation or deadline
// from the read error alone and end silently instead of reporting an interruption.
TEST_F(StreamTest, ReadAbortedByTheCallersContextSendsNothingMore) {
  for (const base::Error& cause : {base::Canceled, base::DeadlineExceeded}) {
    auto conv = std::make_shared<SharedConversation>();
    conv->Set({"resp_old", std::string(64, 'a')});
    // idle_limit stays at zero and so means 120 s, but on a fake clock that this test does not
    // advance, which keeps the watchdog from firing.
    StreamParams p;
    p.name = "r";
    p.clock = &clock_;
    p.conv = conv;
    netclient::Response resp;
    resp.status = 200;
    // The cause sits inside a longer error, so comparing the whole error with Canceled would not
    // be enough.
    resp.body = std::make_shared<AbortedBody>("data: " + ev::TextDelta("m", 0, "par") + "\n\n",
                                              base::Errorf("transfer aborted: {}", cause));
    // ReadStream runs on this thread and nobody drains the channel until it returns, so the
    // channel needs room for every chunk or the send would block.
    auto out = base::MakeChan<Chunk>(64);
    ReadStream(base::Background(), p, std::move(resp), *out, {Msg(RoleUser, "x")});
    // The channel has room, yet no error chunk follows the text: the caller has gone.
    auto chunks = Drain(*out);
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText})) << cause.Message();
    EXPECT_EQ(conv->Get().last_response_id, "resp_old");
  }
}

// The fake clock makes the limit exact. Each Advance follows a step that shows the reader has
// caught up, since moving the clock earlier would measure the silence from the wrong moment.
TEST_F(StreamTest, SilentStreamTimesOutAfterTheIdleLimit) {
  // Single data lines (no blank line after them), so that the reader records its last activity
  // before it hands over the line's chunk and the clock moves on.
  Gate more, never;
  Queue(Reply::SSE()
            .Raw("data: " + ev::TextDelta("m", 0, "a") + "\n")
            .Pause(more)
            .Raw("data: " + ev::TextDelta("m", 0, "b") + "\n")
            .Pause(never));
  client_ = NewClient();
  auto ch = client_->Stream(base::Background(), Ask({Msg(RoleUser, "x")}));
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE(Next(**ch));
  // The watchdog must already be waiting on the clock. Time advanced before that would not count
  // towards its wait.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  // Every line gives the full limit again: "b" is read at 100 s.
  clock_.Advance(100s);
  more.Open();
  // Receiving "b" shows that its line was read at 100 s, so the limit now runs out at 220 s.
  auto b = Next(**ch);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Text, "b");
  // Brings the clock to 219 s: 119 s since "b", though well over 120 s since "a".
  clock_.Advance(119s);
  EXPECT_EQ(clock_.Waiters(), 1) << "fired before 120 s without a line";

  // Reaches 220 s, exactly 120 s after the last line, and the watchdog ends the stream.
  clock_.Advance(1s);
  auto chunks = Drain(**ch);
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkError}));
  EXPECT_EQ(chunks[0].Err.Message(), "responses: stream idle timeout after 2m0s");
  EXPECT_TRUE(IsStreamInterrupted(chunks[0].Err));
  // Releases the vendor, which is still holding the reply at this gate.
  never.Open();
}

// After the cancel the consumer sees the channel close, without an error chunk and without waiting
// for the vendor.
TEST_F(StreamTest, CancelledConsumerGetsNothingMore) {
  Gate never;
  Reply r = Reply::SSE();
  for (int i = 0; i < 80; ++i) r.Event(ev::TextDelta("m", 0, std::to_string(i)));
  client_ = NewClient();
  Remember("resp_old");
  const ConversationState before = client_->conversation();
  // Queued only after Remember has had its own reply, for the same reason as in RunEvents.
  Queue(r.Pause(never));

  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ch = client_->Stream(ctx, Ask({Msg(RoleUser, "x")}));
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ((**ch).Capacity(), kStreamChunkRoom);
  auto first = Next(**ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "0");
  cancel();
  // Whatever was buffered before the cancel may still be drained; nothing after it, and no
  // error chunk: the channel just closes although the vendor never ends the reply.
  auto rest = Drain(**ch);
  // 80 deltas were sent and one was taken, so at most 79 can remain. How many do depends on how
  // far the reader got before the cancel.
  EXPECT_LE(rest.size(), 79u);
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(rest[i].Type, ChunkText);
    // Chunks may be missing at the end but not in the middle: the first one left is "1", and the
    // rest follow without a gap.
    EXPECT_EQ(rest[i].Text, std::to_string(i + 1));
  }
  EXPECT_EQ(client_->conversation().last_response_id, before.last_response_id);
  never.Open();
}

// A consumer may simply let go of the channel without cancelling its context. That must stop the
// reader even while the vendor is silent.
TEST_F(StreamTest, DroppingTheChannelEndsTheReader) {
  Gate never;
  Queue(Reply::SSE().Event(ev::TextDelta("m", 0, "a")).Pause(never));
  client_ = NewClient();
  {
    auto ch = client_->Stream(base::Background(), Ask({Msg(RoleUser, "x")}));
    ASSERT_TRUE(ch) << ch.error().Message();
    // Getting one chunk proves that the reader is running, so the release happens in mid-stream.
    ASSERT_TRUE(Next(**ch));
  }  // released mid-stream: the reading task is cancelled and joined here
  client_.reset();
  // Opened only after the channel and the client are gone. If the release depended on the vendor
  // finishing, the test would hang before this line.
  never.Open();
}

}  // namespace
}  // namespace kestovan::provider::responses
