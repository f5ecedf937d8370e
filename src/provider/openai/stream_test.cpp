// Streams against the local test vendor: the wire of the chat request, the chunks of a reply,
// re-sends after dropped connections, the stall watchdog, cancellation, retries and the default
// vendor's prefix continuation.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "provider/client_support.h"
#include "provider/errors.h"
#include "provider/openai/openai.h"
#include "provider/openai/openai_test_support.h"
#include "provider/retry.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider::openai {
namespace {

using namespace std::chrono_literals;
using testvendor::Gate;
using testvendor::Reply;
using Strings = std::vector<std::string>;

constexpr const char* kPath = "/v1/chat/completions";

std::string Delta(std::string_view fields, std::string_view finish = "null") {
  return fmt::format(R"({{"choices":[{{"index":0,"delta":{{{}}},"finish_reason":{}}}]}})", fields,
                     finish);
}

std::string Usage(std::string_view fields) {
  return fmt::format(R"({{"choices":[],"usage":{{{}}}}})", fields);
}

Request Hello() {
  Request req;
  req.Messages = {Message{.Role = "system", .Content = "Be brief."},
                  Message{.Role = "user", .Content = "hi <there>"}};
  return req;
}

class StreamTest : public ::testing::Test {
 protected:
  // A client of the generic dialect for the vendor at base_url (default: the vendor's /v1),
  // or, with redirect, for any host, its requests sent to the vendor.
  std::shared_ptr<Provider> Make(Config cfg, bool redirect = false) {
    if (cfg.Name.empty()) cfg.Name = "acme";
    if (cfg.BaseURL.empty()) cfg.BaseURL = vendor.URL() + "/v1";
    if (cfg.Model.empty()) cfg.Model = "m1";
    Options opts;
    opts.clock = &clock;
    if (redirect) {
      redirect_ = std::make_shared<RedirectTransport>(vendor.URL());
      opts.http = netclient::HTTPClient(redirect_);
    }
    auto p = New(cfg, opts);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : nullptr;
  }

  std::shared_ptr<base::Chan<Chunk>> Open(Provider& p, const Request& req = Hello(),
                                          const base::Context& ctx = base::Background()) {
    auto ch = p.Stream(ctx, req);
    EXPECT_TRUE(ch) << ch.error().Message();
    return ch ? *ch : nullptr;
  }

  // Every chunk of a Hello() stream from a client of `v` (not the fixture's vendor); none when
  // the stream could not be opened (Make or Open reported why).
  std::vector<Chunk> StreamFrom(testvendor::Vendor& v) {
    Config cfg;
    cfg.BaseURL = v.URL() + "/v1";
    auto p = Make(cfg);
    if (!p) return {};
    auto ch = Open(*p);
    if (!ch) return {};
    return Drain(*ch);
  }

  testvendor::Vendor vendor;
  base::FakeClock clock;
  std::shared_ptr<RedirectTransport> redirect_;
};

TEST_F(StreamTest, StreamsAReplyAndSendsTheRequest) {
  Config cfg;
  cfg.APIKey = " sk-test ";
  cfg.Extra["headers"] =
      std::map<std::string, std::string>{{"x-trace-tag", " t1 "}, {"Authorization", "Bearer evil"}};
  auto p = Make(cfg);
  const std::string args(2100, 'a');
  vendor.Enqueue(
      kPath,
      Reply::SSE()
          .Raw(": keep-alive\n\n")
          .Event(Delta(R"("role":"assistant","reasoning_content":"plan")"))
          .Event(Delta(R"("content":"<think>inline</think>Hello")"))
          .Event(Delta(R"("content":" world")"))
          .Event(Delta(
              R"("tool_calls":[{"index":0,"id":"call_x","function":{"name":"grep","arguments":""}}])"))
          .Event(Delta(
              fmt::format(R"("tool_calls":[{{"index":0,"function":{{"arguments":"{}"}}}}])", args)))
          .Event(Delta("", R"("tool_calls")"))
          .Event(Usage(R"("prompt_tokens":7,"completion_tokens":3)"))
          .Event("[DONE]"));
  Request req = Hello();
  req.Tools = {ToolSchema{.Name = "grep", .Description = "Search.", .Parameters = ""}};
  req.Temperature = 0.2;
  auto ch = Open(*p, req);
  ASSERT_TRUE(ch);
  EXPECT_EQ(Describe(Drain(*ch)),
            (Strings{"reasoning:plan", "reasoning:inline", "text:Hello", "text: world",
                     "start:call_x/grep", "delta:call_x/grep/2100", "usage:7/3/10/0/0/0/tool_calls",
                     "call:call_x/grep/" + args + "/", "done"}));

  auto reqs = vendor.Requests(kPath);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("X-Trace-Tag"), "t1");
  EXPECT_EQ(
      reqs[0].body,
      R"({"model":"m1","messages":[{"role":"system","content":"Be brief."},{"role":"user","content":"hi \u003cthere\u003e"}],"tools":[{"type":"function","function":{"name":"grep","description":"Search.","parameters":{"properties":{},"type":"object"}}}],"stream":true,"stream_options":{"include_usage":true},"temperature":0.2})");
}

TEST_F(StreamTest, ResendsOnlyWhileNothingWasDelivered) {
  const std::string ok = Delta(R"("content":"ok")", R"("stop")");
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    size_t requests;
    Strings chunks;
    bool interrupted;
  } cases[] = {
      {"two drops, then a reply",
       {Reply::SSE().Raw(": ping\n\n").Drop(), Reply::SSE().Drop(), Reply::SSE().Event(ok)},
       3,
       {"text:ok", "done"},
       false},
      {"a body that ends early counts as a drop",
       {Reply::SSE().Event(Delta(R"("content":"")")), Reply::SSE().Event(ok).Event("[DONE]")},
       2,
       {"text:ok", "done"},
       false},
      {"four drops: three re-sends, then the error",
       {Reply::SSE().Drop(), Reply::SSE().Drop(), Reply::SSE().Drop(), Reply::SSE().Drop()},
       4,
       {"error"},
       false},
      {"a drop after a delivered chunk",
       {Reply::SSE().Event(Delta(R"("content":"par")")).Drop(), Reply::SSE().Event(ok)},
       1,
       {"text:par", "error"},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testvendor::Vendor v;
    for (auto& r : c.replies) v.Enqueue(kPath, r);
    auto chunks = StreamFrom(v);
    Strings got = Describe(chunks);
    if (!got.empty() && got.back().starts_with("error:")) {
      const base::Error& err = chunks.back().Err;
      EXPECT_TRUE(IsConnReset(err)) << err.Message();
      EXPECT_EQ(base::As<StreamInterruptedError>(err) != nullptr, c.interrupted);
      got.back() = "error";
    }
    EXPECT_EQ(got, c.chunks);
    EXPECT_EQ(v.Requests(kPath).size(), c.requests);
  }
}

TEST_F(StreamTest, OtherReadFailuresAreNotResent) {
  struct Case {
    const char* name;
    Reply reply;
    std::string prefix;
    base::Error is;
  } cases[] = {
      {"a line over 1 MiB", Reply::SSE().Event(std::string(1 << 20, 'x')),
       "acme: read stream: ", netclient::ErrLineTooLong},
      {"an event that is not JSON", Reply::SSE().Event("{oops"), "acme: decode stream: ", {}},
      {"a vendor error event",
       Reply::SSE().Event(R"({"error":{"message":"context too long"}})"),
       "acme: context too long",
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testvendor::Vendor v;
    v.Enqueue(kPath, c.reply);
    v.Enqueue(kPath, Reply::SSE().Event(Delta(R"("content":"unused")", R"("stop")")));
    auto chunks = StreamFrom(v);
    ASSERT_EQ(chunks.size(), 1u);
    ASSERT_EQ(chunks[0].Type, ChunkError);
    EXPECT_TRUE(chunks[0].Err.Message().starts_with(c.prefix)) << chunks[0].Err.Message();
    if (c.is) {
      EXPECT_TRUE(base::Is(chunks[0].Err, c.is));
    }
    EXPECT_EQ(v.Requests(kPath).size(), 1u);
  }
}

TEST_F(StreamTest, StallWatchdogClosesAQuietStream) {
  // Single lines (no blank line after them), so that the reader records its last activity
  // before it hands over the line's chunk.
  Gate second, never;
  vendor.Enqueue(kPath, Reply::SSE()
                            .Raw("data: " + Delta(R"("content":"a")") + "\n")
                            .Pause(second)
                            .Raw("data: " + Delta(R"("content":"b")") + "\n")
                            .Pause(never)
                            .Event("[DONE]"));
  auto p = Make({});
  auto ch = Open(*p);
  ASSERT_TRUE(ch);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto first = ch->Recv(ctx);
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "text:a");

  // 100 s pass, then a line: the watchdog counts from that line.
  clock.Advance(100s);
  second.Open();
  auto next = ch->Recv(ctx);
  ASSERT_TRUE(next);
  EXPECT_EQ(Describe(*next), "text:b");
  ASSERT_TRUE(never.WaitReached());
  clock.Advance(100s);  // 200 s: 100 s since the last line
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_FALSE(ch->TryRecv());
  clock.Advance(20s);  // 120 s since the last line

  auto chunks = Drain(*ch);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(Describe(chunks[0]),
            "error:acme: stream stalled — no data for 2m0s, connection likely dropped");
  // A stall is not a dropped connection: no re-send.
  EXPECT_FALSE(IsConnReset(chunks[0].Err));
  EXPECT_EQ(vendor.Requests(kPath).size(), 1u);
  cancel();
}

// A response body fed by the test piece by piece over a hand-over channel: once the next piece is
// taken, the reader has finished with the one before (it asks for more only when it has used up
// what it had), so the test knows at which clock time each line was read.
class FeedBody final : public netclient::ResponseBody {
 public:
  explicit FeedBody(std::shared_ptr<base::Chan<std::string>> feed) : feed_(std::move(feed)) {}

 protected:
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    if (left_.empty()) {
      auto piece = feed_->Recv(ctx);
      if (!piece && ctx.Done()) return base::Fail(ctx.Err());
      if (!piece) return size_t{0};
      left_ = std::move(*piece);
    }
    const size_t k = std::min(n, left_.size());
    std::copy_n(left_.data(), k, buf);
    left_.erase(0, k);
    return k;
  }
  void CloseStream() override { feed_->Close(); }

 private:
  const std::shared_ptr<base::Chan<std::string>> feed_;
  std::string left_;
};

// Answers every request with status 200 and a body the test makes.
class BodyTransport final : public netclient::RoundTripper {
 public:
  explicit BodyTransport(std::function<std::shared_ptr<netclient::ResponseBody>()> make)
      : make_(std::move(make)) {}
  base::Result<netclient::Response> RoundTrip(const base::Context&,
                                              const netclient::Request& req) override {
    netclient::Response resp;
    resp.status = 200;
    resp.status_text = "200 OK";
    resp.headers.Set("Content-Type", "text/event-stream");
    resp.body = make_();
    resp.url = req.url;
    return resp;
  }

 private:
  const std::function<std::shared_ptr<netclient::ResponseBody>()> make_;
};

TEST_F(StreamTest, CommentAndEventLinesKeepTheWatchdogQuiet) {
  auto feed = base::MakeChan<std::string>(0);
  Config cfg{.Name = "acme", .BaseURL = "https://x.example/v1", .Model = "m1"};
  Options opts;
  opts.clock = &clock;
  opts.http = netclient::HTTPClient(
      std::make_shared<BodyTransport>([feed] { return std::make_shared<FeedBody>(feed); }));
  auto p = New(cfg, opts);
  ASSERT_TRUE(p);
  auto ch = Open(**p);
  ASSERT_TRUE(ch);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 10s);
  auto piece = [&](std::string s) { ASSERT_TRUE(feed->Send(ctx, std::move(s))); };

  piece("data: " + Delta(R"("content":"a")") + "\n");
  auto a = ch->Recv(ctx);
  ASSERT_TRUE(a);
  EXPECT_EQ(Describe(*a), "text:a");

  // 100 s after the last data line a comment arrives, then an event-name line (taking it shows
  // that the comment was read at 100 s).
  clock.Advance(100s);
  piece(": keep-alive\n");
  piece("event: message\n");
  clock.Advance(20s);  // 120 s after the data line, 20 s after the comment: not a stall
  piece("data: " + Delta(R"("content":"b")") + "\n");
  auto b = ch->Recv(ctx);
  ASSERT_TRUE(b);
  EXPECT_EQ(Describe(*b), "text:b");

  // Nothing more for 120 s: now it is a stall.
  clock.Advance(120s);
  auto chunks = Drain(*ch);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(Describe(chunks[0]),
            "error:acme: stream stalled — no data for 2m0s, connection likely dropped");
  cancel();
}

// A reply that never ends: every read gives the same ten text deltas. It counts the reads and
// notes when the reader closes it.
class EndlessBody final : public netclient::ResponseBody {
 public:
  static constexpr int kLinesPerRead = 10;

  explicit EndlessBody(std::shared_ptr<std::atomic<int>> reads,
                       std::shared_ptr<std::atomic<bool>> closed)
      : reads_(std::move(reads)), closed_(std::move(closed)) {
    for (int i = 0; i < kLinesPerRead; ++i) piece_ += "data: " + Delta(R"("content":"t")") + "\n";
  }

 protected:
  base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
    if (auto err = ctx.Err()) return base::Fail(err);
    if (n < piece_.size()) return base::Fail(base::NewError("EndlessBody: short buffer"));
    ++*reads_;
    std::copy_n(piece_.data(), piece_.size(), buf);
    return piece_.size();
  }
  void CloseStream() override { *closed_ = true; }

 private:
  const std::shared_ptr<std::atomic<int>> reads_;
  const std::shared_ptr<std::atomic<bool>> closed_;
  std::string piece_;
};

// Whether pred holds within limit (polled).
template <typename Pred>
bool holdsWithin(Pred pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A consumer that stops reading holds the reader back once the channel's room is full: it reads
// no further ahead than that room (and the one read it is handing over), however long the reply.
// Releasing the channel then ends the reader, which closes the body.
TEST_F(StreamTest, AConsumerThatStopsReadingHoldsTheReaderBack) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto closed = std::make_shared<std::atomic<bool>>(false);
  Config cfg{.Name = "acme", .BaseURL = "https://x.example/v1", .Model = "m1"};
  Options opts;
  opts.clock = &clock;
  opts.http = netclient::HTTPClient(std::make_shared<BodyTransport>(
      [reads, closed] { return std::make_shared<EndlessBody>(reads, closed); }));
  auto p = New(cfg, opts);
  ASSERT_TRUE(p);
  auto ch = Open(**p);
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->Capacity(), kStreamChunkRoom);
  auto first = ch->Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(Describe(*first), "text:t");

  // Held back: the channel is full, or one short of it when the reader had filled it before the
  // first chunk was taken (a sender waiting for room waits for half the channel, not for one
  // place), and no read happens for a while.
  int held = 0;
  ASSERT_TRUE(holdsWithin(
      [&] {
        if (ch->Size() + 1 < kStreamChunkRoom) return false;
        held = reads->load();
        return !holdsWithin([&] { return reads->load() != held; }, 50ms);
      },
      10s));
  const int lines = held * EndlessBody::kLinesPerRead;
  EXPECT_GE(lines, int(kStreamChunkRoom) + 1);
  EXPECT_LE(lines, int(kStreamChunkRoom) + 1 + 2 * EndlessBody::kLinesPerRead);
  EXPECT_FALSE(closed->load());

  ch.reset();  // cancels the reader waiting for room, and joins it
  EXPECT_TRUE(closed->load());
}

TEST_F(StreamTest, CancellingTheContextEndsTheStream) {
  Gate never;
  vendor.Enqueue(kPath, Reply::SSE().Event(Delta(R"("content":"a")")).Pause(never).Event("[DONE]"));
  auto p = Make({});
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto ch = Open(*p, Hello(), ctx);
  ASSERT_TRUE(ch);
  auto first = ch->Recv(ctx);
  ASSERT_TRUE(first);
  cancel();
  // The task sends nothing but, at most, the context's error, and closes the channel.
  auto rest = Drain(*ch);
  ASSERT_LE(rest.size(), 1u);
  if (!rest.empty()) {
    EXPECT_TRUE(base::Is(rest[0].Err, base::Canceled));
  }
  ch.reset();  // joins the task
}

TEST_F(StreamTest, ReleasingTheChannelEndsTheTask) {
  Gate never;
  vendor.Enqueue(kPath, Reply::SSE().Event(Delta(R"("content":"a")")).Pause(never).Event("[DONE]"));
  auto p = Make({});
  auto ch = Open(*p);
  ASSERT_TRUE(ch);
  ASSERT_TRUE(never.WaitReached());
  // The task has buffered its first chunk and waits for more of the reply; releasing the only
  // handle cancels and joins it.
  ch.reset();
  EXPECT_EQ(vendor.RequestCount(), 1u);
}

TEST_F(StreamTest, TheStreamKeepsItsClientAlive) {
  vendor.Enqueue(kPath, Reply::SSE().Event(Delta(R"("content":"x")", R"("stop")")));
  auto p = Make({});
  auto ch = Open(*p);
  p.reset();
  ASSERT_TRUE(ch);
  EXPECT_EQ(Describe(Drain(*ch)), (Strings{"text:x", "done"}));
}

TEST_F(StreamTest, FirstSendFailuresComeFromStream) {
  Config cfg;
  cfg.APIKey = "k";
  cfg.Extra["api_key_env"] = std::string("ACME_KEY");
  auto p = Make(cfg);

  // A vendor complaint about a numbered tool names the tool.
  vendor.Enqueue(kPath, Reply::JSON(400, R"({"error":"tool 1 function parameters invalid"})"));
  Request req = Hello();
  req.Tools = {ToolSchema{.Name = "read"}, ToolSchema{.Name = "mcp__files__write"}};
  auto ch = p->Stream(base::Background(), req);
  ASSERT_FALSE(ch);
  const auto* api = base::As<APIError>(ch.error());
  ASSERT_NE(api, nullptr) << ch.error().Message();
  EXPECT_EQ(api->Status, 400);
  EXPECT_NE(api->ToolContext.find("mcp__files__write"), std::string::npos);

  // 401 from a provider that never answered: no retry.
  vendor.Enqueue(kPath, Reply::JSON(401, R"({"error":"bad key"})"));
  ch = p->Stream(base::Background(), Hello());
  ASSERT_FALSE(ch);
  const auto* auth = base::As<AuthError>(ch.error());
  ASSERT_NE(auth, nullptr) << ch.error().Message();
  EXPECT_EQ(auth->KeyEnv, "ACME_KEY");
  EXPECT_TRUE(auth->HasKey);
  EXPECT_EQ(vendor.Requests(kPath).size(), 2u);
}

TEST_F(StreamTest, RetriesWaitOnTheClientsClock) {
  vendor.Enqueue(kPath, Reply::JSON(503, R"({"error":"busy"})").Header("Retry-After", "2"));
  vendor.Enqueue(kPath, Reply::SSE().Event(Delta(R"("content":"ok")", R"("stop")")));
  auto p = Make({});
  std::promise<RetryInfo> noted;
  base::Context ctx =
      WithRetryNotify(base::Background(), [&](const RetryInfo& info) { noted.set_value(info); });
  auto opened = std::async(std::launch::async, [&] { return p->Stream(ctx, Hello()); });
  // The notifier runs just before the wait; then the wait is the clock's one waiter.
  auto note = noted.get_future();
  ASSERT_EQ(note.wait_for(10s), std::future_status::ready);
  RetryInfo info = note.get();
  EXPECT_EQ(info.Attempt, 1);
  EXPECT_EQ(info.Delay, 2s);
  ASSERT_NE(base::As<APIError>(info.Err), nullptr);
  EXPECT_EQ(base::As<APIError>(info.Err)->Status, 503);
  ASSERT_TRUE(clock.BlockUntilWaiters(1));
  EXPECT_EQ(vendor.Requests(kPath).size(), 1u);
  clock.Advance(2s);
  auto ch = opened.get();
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(Describe(Drain(**ch)), (Strings{"text:ok", "done"}));
  EXPECT_EQ(vendor.Requests(kPath).size(), 2u);
}

// ---- The default vendor's prefix continuation.

class ContinuationTest : public StreamTest {
 protected:
  std::shared_ptr<Provider> Orca(std::string thinking = "") {
    Config cfg;
    cfg.Name = "orca";
    cfg.BaseURL = "https://api.orcalume.com";
    cfg.Model = "orcalume-v4-pro";
    if (!thinking.empty()) cfg.Extra["thinking"] = thinking;
    return Make(cfg, /*redirect=*/true);
  }

  // Streams from a vendor of its own that answers the chat path with `first` and the prefix path
  // with `continuation`, in order: the chunks delivered, and how many continuations were asked.
  void ExpectPasses(const Reply& first, const std::vector<Reply>& continuation,
                    const std::string& thinking, const Strings& chunks, size_t continuations) {
    testvendor::Vendor v;
    v.Enqueue("/chat/completions", first);
    for (auto& r : continuation) v.Enqueue("/beta/chat/completions", r);
    Options opts;
    opts.clock = &clock;
    opts.http = netclient::HTTPClient(std::make_shared<RedirectTransport>(v.URL()));
    Config cfg{.Name = "orca", .BaseURL = "https://api.orcalume.com", .Model = "orcalume-v4-pro"};
    if (!thinking.empty()) cfg.Extra["thinking"] = thinking;
    auto p = New(cfg, opts);
    ASSERT_TRUE(p);
    auto ch = Open(**p);
    ASSERT_TRUE(ch);
    EXPECT_EQ(Describe(Drain(*ch)), chunks);
    EXPECT_EQ(v.Requests("/beta/chat/completions").size(), continuations);
  }
};

TEST_F(ContinuationTest, ContinuesALengthCutReplyOnce) {
  vendor.Enqueue("/chat/completions",
                 Reply::SSE()
                     .Event(Delta(R"("reasoning_content":"r1")"))
                     .Event(Delta(R"("content":"Hel")", R"("length")"))
                     .Event(Usage(R"("prompt_tokens":10,"completion_tokens":5,"total_tokens":15)"))
                     .Event("[DONE]"));
  // The continuation is cut off too, but there is no second one.
  vendor.Enqueue(
      "/beta/chat/completions",
      Reply::SSE()
          .Event(Delta(R"("content":"lo")", R"("length")"))
          .Event(Usage(
              R"("prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_cache_hit_tokens":10)"))
          .Event("[DONE]"));
  auto p = Orca();
  auto ch = Open(*p);
  ASSERT_TRUE(ch);
  EXPECT_EQ(Describe(Drain(*ch)), (Strings{"reasoning:r1", "text:Hel", "text:lo",
                                           "usage:22/8/30/10/2/0/length", "done"}));
  EXPECT_EQ(redirect_->URLs(), (Strings{"https://api.orcalume.com/chat/completions",
                                        "https://api.orcalume.com/beta/chat/completions"}));
  auto second = vendor.Requests("/beta/chat/completions");
  ASSERT_EQ(second.size(), 1u);
  auto body = second[0].JSON();
  ASSERT_TRUE(body);
  EXPECT_EQ(body->at("messages").back().dump(),
            R"({"role":"assistant","content":"Hel","prefix":true,"reasoning_content":"r1"})");
}

TEST_F(ContinuationTest, FirstPassStandsWhenNotContinued) {
  struct Case {
    const char* name;
    Reply first;
    std::vector<Reply> continuation;
    Strings chunks;
    size_t continuations;
  } cases[] = {
      {"finish reason stop",
       Reply::SSE()
           .Event(Delta(R"("content":"a")", R"("stop")"))
           .Event(Usage(R"("prompt_tokens":1,"completion_tokens":1)")),
       {},
       {"text:a", "usage:1/1/2/0/0/0/stop", "done"},
       0},
      {"a tool call is never continued",
       Reply::SSE()
           .Event(Delta(
               R"("content":"a","tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}])",
               R"("length")"))
           .Event(Usage(R"("prompt_tokens":1)")),
       {},
       {"text:a", "start:c/f", "call:c/f/{}/", "usage:1/0/1/0/0/0/length", "done"},
       0},
      {"no usage, no continuation",
       Reply::SSE().Event(Delta(R"("content":"a")", R"("length")")),
       {},
       {"text:a", "done"},
       0},
      {"a continuation that cannot be opened",
       Reply::SSE()
           .Event(Delta(R"("content":"a")", R"("length")"))
           .Event(Usage(R"("prompt_tokens":1)")),
       {Reply::JSON(400, "{}")},
       {"text:a", "usage:1/0/1/0/0/0/length", "done"},
       1},
      {"a continuation that fails before forwarding anything",
       Reply::SSE()
           .Event(Delta(R"("content":"a")", R"("length")"))
           .Event(Usage(R"("prompt_tokens":1)")),
       {Reply::SSE().Event(R"({"error":{"message":"overloaded"}})")},
       {"text:a", "usage:1/0/1/0/0/0/length", "done"},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPasses(c.first, c.continuation, "", c.chunks, c.continuations);
  }
}

// Reasoning alone is continued only while thinking is on; a continuation whose connection drops
// before it delivered anything is sent again to the prefix URL; one that fails after forwarding
// text ends the stream with its error, without usage or end.
TEST_F(ContinuationTest, ContinuationPassesFollowTheirOwnRules) {
  const Reply reasoning_cut = Reply::SSE()
                                  .Event(Delta(R"("reasoning_content":"r1")", R"("length")"))
                                  .Event(Usage(R"("prompt_tokens":4,"completion_tokens":2)"));
  const Reply text_cut = Reply::SSE()
                             .Event(Delta(R"("content":"a")", R"("length")"))
                             .Event(Usage(R"("prompt_tokens":4,"completion_tokens":2)"));
  struct Case {
    const char* name;
    std::string thinking;
    Reply first;
    std::vector<Reply> continuation;
    Strings chunks;
    size_t continuations;
  } cases[] = {
      {"reasoning only, thinking on",
       "",
       reasoning_cut,
       {Reply::SSE()
            .Event(Delta(R"("reasoning_content":"r2")"))
            .Event(Delta(R"("content":"b")", R"("stop")"))
            .Event(Usage(R"("prompt_tokens":6,"completion_tokens":3)"))},
       {"reasoning:r1", "reasoning:r2", "text:b", "usage:10/5/15/0/0/0/stop", "done"},
       1},
      {"reasoning only, thinking off",
       "disabled",
       reasoning_cut,
       {},
       {"reasoning:r1", "usage:4/2/6/0/0/0/length", "done"},
       0},
      {"a continuation dropped before any data is sent again",
       "",
       text_cut,
       {Reply::SSE().Drop(), Reply::SSE()
                                 .Event(Delta(R"("content":"b")", R"("stop")"))
                                 .Event(Usage(R"("prompt_tokens":6,"completion_tokens":1)"))},
       {"text:a", "text:b", "usage:10/3/13/0/0/0/stop", "done"},
       2},
      {"a continuation that fails after forwarding text",
       "",
       text_cut,
       {Reply::SSE()
            .Event(Delta(R"("content":"b")"))
            .Event(R"({"error":{"message":"overloaded"}})")},
       {"text:a", "text:b", "error:orca: overloaded"},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPasses(c.first, c.continuation, c.thinking, c.chunks, c.continuations);
  }
}

TEST_F(ContinuationTest, ErrorsOfTheFirstPassEndTheStream) {
  vendor.Enqueue("/chat/completions", Reply::SSE()
                                          .Event(Delta(R"("content":"a")"))
                                          .Event(Usage(R"("prompt_tokens":1)"))
                                          .Event(R"({"error":{"message":"boom"}})"));
  auto p = Orca();
  auto ch = Open(*p);
  ASSERT_TRUE(ch);
  EXPECT_EQ(Describe(Drain(*ch)), (Strings{"text:a", "error:orca: boom"}));
}

TEST_F(StreamTest, OtherVendorsAreNeverContinued) {
  vendor.Enqueue(kPath, Reply::SSE()
                            .Event(Delta(R"("content":"a")", R"("length")"))
                            .Event(Usage(R"("prompt_tokens":1)"))
                            .Event(Delta(R"("content":"b")")));
  auto p = Make({});
  auto ch = Open(*p);
  ASSERT_TRUE(ch);
  EXPECT_EQ(Describe(Drain(*ch)),
            (Strings{"text:a", "usage:1/0/1/0/0/0/length", "text:b", "done"}));
  EXPECT_EQ(vendor.RequestCount(), 1u);
}

}  // namespace
}  // namespace kestovan::provider::openai
