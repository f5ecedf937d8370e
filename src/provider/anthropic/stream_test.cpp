// Reading Messages streams from a local vendor: chunk mapping, usage, tool calls, errors, the
// end of an interrupted reply, the stall watchdog and cancellation.
#include "provider/anthropic/stream.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "netclient/http.h"
#include "provider/anthropic/test_support.h"
#include "provider/errors.h"

namespace kestovan::provider::anthropic {
namespace {

using namespace testing;
using testvendor::Gate;
using testvendor::Reply;

// Scripts Messages replies on a local vendor, streams them through a real client and compares the
// chunks that come out. A test queues its replies before it starts the requests that consume them,
// in the same order. Whole replies go through Run, and the chunk types are checked first so that
// indexing into the list is valid. The stall and cancellation tests call Stream themselves, take
// chunks with Next and Drain, and hold the vendor silent with gates while they move the fake clock
// or cancel the context.
class StreamTest : public VendorFixture {};

TEST_F(StreamTest, TextReplyEndsWithUsageAndDone) {
  // No "message_stop": a stop reason is enough to count the reply as complete.
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event("message_start", ev::MessageStart(25, 1))
                                          .Event("ping", R"({"type":"ping"})")
                                          .Event(ev::BlockStart(0, "text"))
                                          .Event(ev::Text(0, "Hello"))
                                          .Event(ev::Text(0, ""))
                                          .Raw(": a comment\r\n\r\n")
                                          .Raw("   data:   " + ev::Text(0, ", world") + "  \n\n")
                                          .Event(ev::BlockStop(0))
                                          .Event(ev::MessageDelta("end_turn", 300)));
  auto p = Client();
  auto chunks = Run(*p, UserText("hi"));
  // The ping, the block start and stop, the empty text delta and the comment line with CRLF ends
  // leave no chunk. The extra blanks around the raw data line do not stop it from being decoded,
  // so exactly two text chunks remain.
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkText, ChunkUsage, ChunkDone}));
  EXPECT_EQ(chunks[0].Text, "Hello");
  EXPECT_EQ(chunks[1].Text, ", world");
  ASSERT_TRUE(chunks[2].Usage);
  // The start event reports 25 tokens in and 1 out, the later delta 300 out. The larger output
  // count stands instead of a sum, so it is 300 and not 301, and the total is 25 + 300 = 325. With
  // no cache counts reported, all 25 prompt tokens are misses.
  Usage want;
  want.PromptTokens = 25;
  want.CompletionTokens = 300;
  want.TotalTokens = 325;
  want.CacheMissTokens = 25;
  want.FinishReason = "stop";
  EXPECT_EQ(*chunks[2].Usage, want);
}

// Prompt tokens are the sum of plain input, cache creation and cache read, and only cache reads
// count as hits. In the first case that is 10 + 20 + 70 = 100 prompt tokens, 70 hits and 10 + 20 =
// 30 misses. In the second, the input is max(40, 41) = 41 and the output max(9, 3, 8) = 9, which
// makes a total of 50.
TEST_F(StreamTest, UsageTakesMaximaAndMapsCacheAndStopReason) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    // Fields a case does not name keep their defaults. The last case has no start event, so its
    // prompt count stays 0 and its total is the 4 output tokens alone.
    Usage want;
  } cases[] = {
      {"cache split",
       {ev::MessageStart(10, 1, 20, 70), ev::MessageDelta("tool_use", 5)},
       {.PromptTokens = 100,
        .CompletionTokens = 5,
        .TotalTokens = 105,
        .CacheHitTokens = 70,
        .CacheMissTokens = 30,
        .FinishReason = "tool_calls"}},
      {"counts never added, a smaller later count ignored",
       {ev::MessageStart(40, 9), ev::MessageDelta("max_tokens", 3),
        R"({"type":"message_delta","delta":{},"usage":{"input_tokens":41,"output_tokens":8}})"},
       {.PromptTokens = 41,
        .CompletionTokens = 9,
        .TotalTokens = 50,
        .CacheMissTokens = 41,
        .FinishReason = "length"}},
      {"unknown stop reason passes through",
       {ev::MessageStart(1, 0), ev::MessageDelta("pause_turn", 2), ev::MessageStop()},
       {.PromptTokens = 1,
        .CompletionTokens = 2,
        .TotalTokens = 3,
        .CacheMissTokens = 1,
        .FinishReason = "pause_turn"}},
      {"stop_sequence",
       {ev::MessageDelta("stop_sequence", 4)},
       {.CompletionTokens = 4, .TotalTokens = 4, .FinishReason = "stop"}},
  };
  auto p = Client();
  for (const auto& c : cases) {
    Reply r = Reply::SSE();
    for (const auto& e : c.events) r.Event(e);
    vendor_.Enqueue(std::string(kPath), r);
    auto chunks = Run(*p, UserText("x"));
    // Only the third case sends "message_stop"; the others must reach the done chunk on their stop
    // reason alone, even an event sequence with no text in it.
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkUsage, ChunkDone})) << c.name;
    EXPECT_EQ(*chunks[0].Usage, c.want) << c.name;
  }
}

// The delta here carries neither usage nor a stop reason, so "message_stop" is what completes the
// reply. Missing usage must leave the usage chunk out, not produce one filled with zeros.
TEST_F(StreamTest, NoUsageRecordEndsWithDoneAlone) {
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event(ev::Text(0, "a"))
                                          .Event(R"({"type":"message_delta","delta":{}})")
                                          .Event(ev::MessageStop()));
  auto p = Client();
  EXPECT_EQ(Types(Run(*p, UserText("x"))), (std::vector<ChunkType>{ChunkText, ChunkDone}));
}

TEST_F(StreamTest, ThinkingAndSignature) {
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event(ev::BlockStart(0, "thinking"))
                                          .Event(ev::Thinking(0, "Let me"))
                                          .Event(ev::Thinking(0, ""))
                                          .Event(ev::Thinking(0, " think."))
                                          .Event(ev::Signature(0, ""))
                                          .Event(ev::Signature(0, "EqQBCgIYAh"))
                                          .Event(ev::BlockStop(0))
                                          .Event(ev::Delta(1, "citations_delta", "text", "x"))
                                          .Event(ev::Text(1, "Answer"))
                                          .Event(ev::MessageStop()));
  auto p = Client();
  auto chunks = Run(*p, UserText("x"));
  // The signature comes as a reasoning chunk of its own with empty text, after the thinking it
  // belongs to. Empty thinking and signature deltas are dropped, and the unknown "citations_delta"
  // adds nothing although it has a "text" member. The answer's text is accepted without a block
  // start for index 1.
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkReasoning, ChunkReasoning, ChunkReasoning,
                                                   ChunkText, ChunkDone}));
  EXPECT_EQ(chunks[0].Text, "Let me");
  EXPECT_EQ(chunks[1].Text, " think.");
  EXPECT_EQ(chunks[2].Text, "");
  EXPECT_EQ(chunks[2].Signature, "EqQBCgIYAh");
  EXPECT_EQ(chunks[3].Text, "Answer");
}

TEST_F(StreamTest, ToolCallStartProgressAndComplete) {
  // Arguments arrive in pieces reaching 1000, 2100, 4200 and 4300 bytes.
  std::string args = R"({"path":")" + std::string(4300 - 11, 'a') + R"("})";
  // The JSON around the filler takes 11 bytes, 9 before it and 2 after, so 4289 filler bytes make
  // 4300. The cut points and the expected ArgChars below depend on this size.
  ASSERT_EQ(args.size(), 4300u);
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event(ev::Text(0, "Reading."))
                                          .Event(ev::ToolStart(1, "toolu_1", "read_file"))
                                          .Event(ev::InputJSON(1, args.substr(0, 1000)))
                                          .Event(ev::InputJSON(1, args.substr(1000, 1100)))
                                          .Event(ev::InputJSON(7, "{}"))  // no call open there
                                          .Event(ev::InputJSON(1, args.substr(2100, 2100)))
                                          .Event(ev::InputJSON(1, args.substr(4200)))
                                          .Event(ev::BlockStop(7))
                                          .Event(ev::BlockStop(1))
                                          .Event(ev::BlockStop(1))  // already complete
                                          .Event(ev::MessageDelta("tool_use", 80))
                                          .Event(ev::MessageStop()));
  auto p = Client();
  auto chunks = Run(*p, UserText("x"));
  // Progress comes in steps, not once per piece: 1000 bytes and the last 100 bring no chunk, while
  // reaching 2100 and 4200 brings one each. The delta and stop for index 7 and the second stop for
  // index 1 are ignored, so the finished call appears once, ahead of the usage chunk.
  ASSERT_EQ(Types(chunks),
            (std::vector<ChunkType>{ChunkText, ChunkToolCallStart, ChunkToolCallDelta,
                                    ChunkToolCallDelta, ChunkToolCall, ChunkUsage, ChunkDone}));
  ToolCall header{.ID = "toolu_1", .Name = "read_file"};
  EXPECT_EQ(*chunks[1].ToolCall, header);
  EXPECT_EQ(*chunks[2].ToolCall, header);  // id and name only, no arguments
  EXPECT_EQ(chunks[2].ArgChars, 2100);
  EXPECT_EQ(*chunks[3].ToolCall, header);
  // ArgChars is the running total for this call, 1000 + 1100 + 2100 = 4200. The stray "{}" for
  // index 7 arrived before this piece; had it been added to the open call, the count would be
  // 4202.
  EXPECT_EQ(chunks[3].ArgChars, 4200);
  // Only the chunk sent at the block's stop carries the arguments, joined from all four pieces
  // without loss or reordering.
  ToolCall full{.ID = "toolu_1", .Name = "read_file", .Arguments = args};
  EXPECT_EQ(*chunks[4].ToolCall, full);
  // The start and progress records are the consumer's own, not the call being assembled.
  EXPECT_NE(chunks[1].ToolCall, chunks[4].ToolCall);
  EXPECT_EQ(chunks[5].Usage->FinishReason, "tool_calls");
}

// Each reply delivers one good text chunk before it fails, which shows that text already received
// is kept. Events scripted after the failure, such as the text "never" and "message_stop", must
// yield neither text nor a done chunk.
TEST_F(StreamTest, ErrorChunksAreLast) {
  struct Case {
    std::string name;
    Reply reply;
    // Compared as a prefix, because the decode errors go on with detail from the JSON library that
    // is not pinned down here.
    std::string want;
  } cases[] = {
      {"error event with message",
       Reply::SSE()
           .Event(ev::Text(0, "partial"))
           .Event("error",
                  R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")
           .Event(ev::Text(0, "never"))
           .Event(ev::MessageStop()),
       "acme: Overloaded"},
      {"error event without message",
       Reply::SSE().Event(ev::Text(0, "partial")).Event(R"({"type":"error","error":{}})"),
       "acme: stream error"},
      {"error event without error object",
       Reply::SSE().Event(ev::Text(0, "partial")).Event(R"({"type":"error"})"),
       "acme: stream error"},
      {"invalid event JSON",
       Reply::SSE().Event(ev::Text(0, "partial")).Event("{not json").Event(ev::MessageStop()),
       "acme: decode stream: "},
      {"wrong member type",
       Reply::SSE()
           .Event(ev::Text(0, "partial"))
           .Event(R"({"type":"content_block_delta","index":"1"})")
           .Event(ev::MessageStop()),
       "acme: decode stream: "},
  };
  auto p = Client();
  for (auto& c : cases) {
    vendor_.Enqueue(std::string(kPath), c.reply);
    auto chunks = Run(*p, UserText("x"));
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkError})) << c.name;
    ASSERT_TRUE(chunks[1].Err) << c.name;
    EXPECT_TRUE(chunks[1].Err.Message().starts_with(c.want))
        << c.name << ": " << chunks[1].Err.Message();
    // An error reported by the vendor or an event that cannot be decoded must stay distinct from a
    // reply cut short, since callers can tell the two apart by this type.
    EXPECT_FALSE(base::As<StreamInterruptedError>(chunks[1].Err)) << c.name;
  }
}

// A reply cut off on the way, without "message_stop" and without a stop reason, is not complete:
// it ends with a StreamInterruptedError, and the tool call still open is not passed off as done.
TEST_F(StreamTest, EndWithoutMessageStopOrStopReasonIsInterrupted) {
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event(ev::MessageStart(5, 1))
                                          .Event(ev::Text(0, "I will edit"))
                                          .Event(ev::ToolStart(1, "toolu_9", "edit"))
                                          .Event(ev::InputJSON(1, R"({"path":"a.go","ol)")));
  vendor_.Enqueue(std::string(kPath),
                  Reply::SSE().Event(ev::Text(0, "x")).Event(ev::MessageStop()));
  auto p = Client();

  auto chunks = Run(*p, UserText("x"));
  // Usage was reported at the start (5 in, 1 out), yet a failed reply brings no usage chunk. The
  // open call's arguments break off inside a key, so it yields its start chunk but no
  // ChunkToolCall that a consumer might run.
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkToolCallStart, ChunkError}));
  auto* interrupted = base::As<StreamInterruptedError>(chunks[2].Err);
  ASSERT_NE(interrupted, nullptr) << chunks[2].Err.Message();
  // The interruption keeps the underlying end-of-body error in its chain, so code that looks only
  // for the transport error still finds it.
  EXPECT_TRUE(base::Is(chunks[2].Err, netclient::ErrUnexpectedEOF));
  EXPECT_TRUE(IsStreamInterrupted(chunks[2].Err));

  // "message_stop" alone completes a reply.
  EXPECT_EQ(Types(Run(*p, UserText("x"))), (std::vector<ChunkType>{ChunkText, ChunkDone}));
}

TEST_F(StreamTest, ReadFailuresEndWithReadStreamError) {
  struct Case {
    std::string name;
    Reply reply;
    base::Error cause;  // expected in the chain when set
  } cases[] = {
      {"connection dropped", Reply::SSE().Event(ev::Text(0, "a")).Drop(), base::Error()},
      {"line over 1 MiB",
       Reply::SSE().Event(ev::Text(0, "a")).Event(ev::Text(0, std::string(1 << 20, 'x'))),
       netclient::ErrLineTooLong},
  };
  auto p = Client();
  for (auto& c : cases) {
    vendor_.Enqueue(std::string(kPath), c.reply);
    auto chunks = Run(*p, UserText("x"));
    ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkError})) << c.name;
    EXPECT_TRUE(chunks[1].Err.Message().starts_with("acme: read stream: "))
        << chunks[1].Err.Message();
    // A default-constructed error tests false. The dropped connection therefore has only its
    // prefix checked, while the overlong line must also carry ErrLineTooLong in its chain.
    if (c.cause) {
      EXPECT_TRUE(base::Is(chunks[1].Err, c.cause)) << c.name;
    }
  }
  // A line just under the limit is fine.
  std::string big = ev::Text(0, std::string((1 << 20) - 100, 'y'));
  // The 6 bytes are the "data: " prefix, which counts towards the line limit. The filler is 100
  // bytes short of 1 MiB to leave room for that prefix and the JSON around the text; this check
  // fails first if the JSON ever outgrows that room.
  ASSERT_LT(big.size() + 6, size_t{1} << 20);
  vendor_.Enqueue(std::string(kPath), Reply::SSE().Event(big).Event(ev::MessageStop()));
  EXPECT_EQ(Types(Run(*p, UserText("x"))), (std::vector<ChunkType>{ChunkText, ChunkDone}));
}

// A clock that counts the reader's time stamps (one per line read), so that a test can wait until
// the reader has taken in what the vendor sent before it moves time on.
class CountingClock final : public base::Clock {
 public:
  explicit CountingClock(base::FakeClock& inner) : inner_(inner) {}
  // Called on the reading task while the test may be blocked in WaitCalls, hence the mutex around
  // the count. The lock is released before the notification, so a woken waiter can take it at
  // once.
  base::Time Now() const override {
    {
      std::lock_guard lock(mu_);
      ++now_calls_;
    }
    cv_.notify_all();
    return inner_.Now();
  }
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    return inner_.Sleep(ctx, d);
  }
  // Timers are handed to the fake clock itself, so the watchdog shows up in its Waiters count and
  // fires when the test advances it.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }
  int Calls() const {
    std::lock_guard lock(mu_);
    return now_calls_;
  }
  // n is a total since construction, not a number of further calls, so callers add to an earlier
  // Calls() result. Returns at once when the total is already reached, and false after ten seconds
  // of real time, which the fake clock does not affect.
  bool WaitCalls(int n) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return now_calls_ >= n; });
  }

 private:
  // Borrowed, not owned: the fake clock must outlive this object and every client that uses it.
  base::FakeClock& inner_;
  // Now is const in the Clock interface but has to record the call, so the mutex, the condition
  // variable and the count are all mutable.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int now_calls_ = 0;
};

TEST_F(StreamTest, SilentConnectionStallsAfterIdleLimit) {
  Gate never;
  // The data line is the last line before the silence (an event's blank line after it could be
  // read after the clock moved on).
  vendor_.Enqueue(std::string(kPath),
                  Reply::SSE().Raw("data: " + ev::Text(0, "a") + "\n").Pause(never));
  auto p = Client();
  auto ch = p->Stream(base::Background(), UserText("x"));
  ASSERT_TRUE(ch) << ch.error().Message();
  auto first = Next(**ch);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "a");
  // The watchdog's timer must be registered before time moves; an advance made earlier would not
  // count against it, and the steps below would miss the limit.
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  clock_.Advance(119s);
  EXPECT_EQ(clock_.Waiters(), 1);  // still armed: not stalled yet
  // 119 s + 1 s reaches the 120 s default exactly, so the limit itself already counts as a stall.
  // The message prints the same span as 2m0s.
  clock_.Advance(1s);
  auto chunks = Drain(**ch);
  ASSERT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkError}));
  EXPECT_EQ(chunks[0].Err.Message(),
            "acme: stream stalled \u2014 no data for 2m0s, connection likely dropped");
  // A stall is reported as its own kind of failure, even though the reply also lacks a stop reason
  // and "message_stop".
  EXPECT_FALSE(base::As<StreamInterruptedError>(chunks[0].Err));
  never.Open();
}

TEST_F(StreamTest, LinesOfAnyKindKeepTheWatchdogQuiet) {
  CountingClock counting(clock_);
  Gate g1, g2, g3;
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Pause(g1)
                                          .Raw("data: " + ev::Text(0, "a") + "\n")
                                          .Pause(g2)
                                          .Raw("\n: keep-alive\nevent: ping\n")
                                          .Pause(g3)
                                          .Event(ev::MessageStop()));
  // Built with New directly because the fixture's Client() would pass the plain fake clock, and
  // the reader's time stamps could not be counted.
  auto made = New(MakeConfig(), Options{.clock = &counting});
  ASSERT_TRUE(made) << made.error().Message();
  auto p = *made;
  auto ch = p->Stream(base::Background(), UserText("x"));
  ASSERT_TRUE(ch) << ch.error().Message();
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));

  clock_.Advance(100s);
  g1.Open();
  auto first = Next(**ch);  // read at 100 s
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Text, "a");

  clock_.Advance(100s);  // 200 s: 100 s after the data line
  // Taken while the vendor is still held at g2. Read after the gate opens, the count could already
  // include some of the three lines, and waiting for three more would time out.
  const int before = counting.Calls();
  g2.Open();
  ASSERT_TRUE(counting.WaitCalls(before + 3));  // the three lines without data, read at 200 s

  clock_.Advance(119s);  // 319 s: 119 s after them
  // If only data lines counted, the limit would have passed at 100 + 120 = 220 s. Counted from the
  // lines at 200 s it falls at 320 s, so at 319 s the watchdog must still be armed.
  EXPECT_EQ(clock_.Waiters(), 1);
  g3.Open();
  EXPECT_EQ(Types(Drain(**ch)), (std::vector<ChunkType>{ChunkDone}));
}

TEST_F(StreamTest, CancelledConsumerReleasesTheReader) {
  Gate never;
  vendor_.Enqueue(std::string(kPath), Reply::SSE()
                                          .Event(ev::Text(0, "one"))
                                          .Event(ev::Text(0, "two"))
                                          .Event(ev::Text(0, "three"))
                                          .Event(ev::Text(0, "four"))
                                          .Pause(never));
  auto p = Client();

  // Cancelled with chunks buffered: what the reader handed over before the cancel can still be
  // taken, in order; then the channel closes although the vendor never ends the reply.
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto ch = p->Stream(ctx, UserText("x"));
    ASSERT_TRUE(ch) << ch.error().Message();
    auto first = Next(**ch);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Text, "one");
    cancel();
    auto rest = Drain(**ch);
    const std::vector<std::string> later = {"two", "three", "four"};
    // How many chunks got through before the cancel depends on timing, so anything from none to
    // three is accepted. They must still follow on without a gap: "two", "three" passes, "three"
    // alone does not. An error or done chunk would fail the text comparison.
    ASSERT_LE(rest.size(), later.size());
    for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].Text, later[i]);
  }
  // Cancelled while the reader waits for data that never comes: no chunk at all.
  vendor_.Enqueue(std::string(kPath), Reply::SSE().Event(ev::Text(0, "one")).Pause(never));
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto ch = p->Stream(ctx, UserText("x"));
    ASSERT_TRUE(ch) << ch.error().Message();
    ASSERT_TRUE(Next(**ch));
    cancel();
    // The only text was taken before the cancel, so whatever is left here is wrong, including an
    // error chunk that reports the cancellation itself.
    for (const Chunk& c : Drain(**ch)) {
      ADD_FAILURE() << ChunkTypeName(c.Type) << " " << c.Text << c.Err.Message();
    }
  }
  // Must come before the gate opens, so that the join succeeds while the vendor is still silent.
  // In the other order the replies could end by themselves and hide a reader that ignored the
  // cancel.
  p.reset();  // joins the reading tasks
  never.Open();
}

}  // namespace
}  // namespace kestovan::provider::anthropic
