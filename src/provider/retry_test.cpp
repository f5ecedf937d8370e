/*
 * Runs SendWithRetry over a real HTTP client against a local test vendor, then checks the provider
 * error types, their predicates and the context-carried notifier directly. Replies are queued on
 * the vendor before a send, and what comes back is compared with the requests received, the sleeps
 * recorded and the retry notices. Backoff time is fake: the sender announces a wait through the
 * notifier, sleeps on a FakeClock, and a helper thread moves that clock on. A test that expects a
 * wait therefore has to attach such a helper to its context first, while tests expecting an
 * immediate return go without one.
 */
#include "provider/retry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "netclient/netclient.h"
#include "provider/errors.h"
#include "provider/types.h"
#include "testvendor/testvendor.h"

namespace kestovan::provider {
namespace {

using namespace std::chrono_literals;
using testvendor::Gate;
using testvendor::Reply;

constexpr std::string_view kPath = "/v1/chat/completions";
// Fixed in place of the random jitter so that waits can be compared exactly: the first backoff is
// 500 + 7 = 507 ms.
constexpr int64_t kJitter = 7;

// Lets the backoff waits of SendWithRetry pass at once on a fake clock: the notifier announces
// each wait, and this thread advances the clock by it as soon as the sender sleeps. A hook may
// take a wait over instead (to cancel during it).
class Backoff {
 public:
  using Hook = std::function<bool(const RetryInfo&)>;  // true: the hook handled the wait

  explicit Backoff(base::FakeClock& clock, Hook hook = {})
      : clock_(clock), hook_(std::move(hook)), thread_([this](std::stop_token st) { Run(st); }) {}
  // The stop is requested under mu_ because cv_ knows nothing of the stop token. Run is then
  // either still before its check and sees the stop, or already waiting and gets the notification;
  // without the lock the wake-up could fall between the two and the join of thread_ would hang.
  ~Backoff() {
    {
      std::lock_guard lock(mu_);
      thread_.request_stop();
    }
    cv_.notify_all();
  }

  // The notifier runs on the sending thread just before it sleeps, and it holds this object's
  // address, so the Backoff must outlive every send made with the returned context.
  base::Context Attach(const base::Context& ctx) {
    return WithRetryNotify(ctx, [this](const RetryInfo& info) {
      std::lock_guard lock(mu_);
      pending_.push_back(info);
      seen_.push_back(info);
      cv_.notify_all();
    });
  }

  std::vector<RetryInfo> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  // Handles one announced wait per turn. The lock covers only the queue: the notifier needs mu_
  // too, and once the clock advances the sender may at once fail again and announce its next wait.
  void Run(std::stop_token st) {
    for (;;) {
      RetryInfo info;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return st.stop_requested() || !pending_.empty(); });
        // A stop wins over notices still queued, so destruction does not work through the
        // remaining waits.
        if (st.stop_requested()) return;
        info = pending_.front();
        pending_.pop_front();
      }
      // The sender sleeps right after the notice (its error-body timer is already stopped).
      if (!clock_.BlockUntilWaiters(1)) continue;
      // When the hook returns true the clock stays where it is, so the sender's sleep can end only
      // through what the hook did, such as a cancellation.
      if (hook_ && hook_(info)) continue;
      clock_.Advance(info.Delay);
    }
  }

  base::FakeClock& clock_;
  Hook hook_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Consumed by Run one by one, while seen_ keeps every notice for the assertions.
  std::deque<RetryInfo> pending_;
  std::vector<RetryInfo> seen_;
  // Declared last: the thread starts once the members it uses exist, and it is joined before any
  // of them is destroyed.
  std::jthread thread_;
};

// Shares one vendor, one client and one fake clock within a test. Requests and recorded sleeps add
// up over several sends of the same test, so such tests compare against an earlier count or bring
// their own clock.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test has to check the vendor or
    // the client again.
    ASSERT_FALSE(vendor_.Err());
    netclient::ProxySpec direct;
    direct.Mode = "off";
    auto client = netclient::NewHTTPClient({}, direct);
    ASSERT_TRUE(client) << client.error().Message();
    http_ = *client;
  }

  // Every attempt sends the same bytes, encoded once.
  RequestBuilder Builder(base::Duration header_timeout = 0s) {
    return [this, header_timeout](const base::Context&) -> base::Result<netclient::Request> {
      // Counts attempts from the sender's side, since SendWithRetry calls the builder once for
      // each one.
      builds_++;
      netclient::Request req;
      req.method = "POST";
      req.url = vendor_.URL() + std::string(kPath);
      req.headers.Add("Content-Type", "application/json");
      req.body = body_;
      req.response_header_timeout = header_timeout;
      return req;
    };
  }

  // Sends with fixed key details, the fixture's clock and the fixed jitter. An empty build stands
  // for the plain Builder().
  base::Result<netclient::Response> Send(const base::Context& ctx, bool had_success = false,
                                         RequestBuilder build = {}) {
    if (!build) build = Builder();
    return SendWithRetry(ctx, http_, build, "orca", "ORCA_KEY", "credentials file", true,
                         had_success, clock_, [] { return kJitter; });
  }

  size_t Requests() const { return vendor_.Requests(kPath).size(); }
  void Enqueue(Reply r, int times = 1) { vendor_.Enqueue(std::string(kPath), std::move(r), times); }

  // Declared first: destroyed after the vendor has stopped and released any stalled reply.
  std::future<base::Result<netclient::Response>> pending_;
  base::FakeClock clock_;
  testvendor::Vendor vendor_;
  netclient::HTTPClient http_;
  const std::string body_ = R"({"model":"m1","messages":[{"role":"user","content":"hi"}]})";
  int builds_ = 0;
};

TEST_F(RetryTest, RetriesA503AndResendsTheSameBytes) {
  Enqueue(Reply::JSON(503, R"({"error":"busy"})"));
  Enqueue(Reply::SSE().Event("[DONE]"));
  Backoff backoff(clock_);
  auto resp = Send(backoff.Attach(base::Background()));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  // SendWithRetry hands over a 200 with its body unread, so the whole event is still there to be
  // read.
  EXPECT_EQ(*resp->body->ReadAll(base::Background(), 1024), "data: [DONE]\n\n");

  auto reqs = vendor_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, body_);
  EXPECT_EQ(reqs[1].body, body_);
  EXPECT_EQ(builds_, 2);
  EXPECT_THAT(clock_.Sleeps(), ::testing::ElementsAre(507ms));
  auto seen = backoff.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // Numbers the retry about to be made, not the attempt that failed: 1 is announced before the
  // second request. Max is the number of retries, 11 - 1 = 10.
  EXPECT_EQ(seen[0].Attempt, 1);
  EXPECT_EQ(seen[0].Max, 10);
  EXPECT_EQ(seen[0].Delay, 507ms);
  const auto* api = base::As<APIError>(seen[0].Err);
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Status, 503);
  EXPECT_EQ(api->Body, R"({"error":"busy"})");
}

// The waits double from 500 ms to 8000 ms. For n = 6 the product 500 * 32 = 16000 is cut to 15000,
// and n = 7 to 10 take the cap directly. The jitter is added after the cap, which is why the long
// waits are 15007 ms and not 15000.
TEST_F(RetryTest, ElevenAttemptsWithCappedBackoff) {
  Enqueue(Reply::JSON(503, "busy"), 10);
  // The last reply differs from the ten before it, which shows that the error returned is that of
  // the final attempt. Its trace header is found whatever its letter case, and the padding is
  // trimmed.
  Enqueue(Reply::JSON(503, "still busy").Header("X-Trace-Id", " t-11 "));
  Backoff backoff(clock_);
  auto resp = Send(backoff.Attach(base::Background()));
  ASSERT_FALSE(resp);
  EXPECT_EQ(Requests(), 11u);
  const auto* api = base::As<APIError>(resp.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->Body, "still busy");  // the eleventh reply's
  EXPECT_EQ(api->TraceID, "t-11");
  EXPECT_EQ(resp.error().Message(), "orca: status 503: still busy");
  EXPECT_THAT(clock_.Sleeps(), ::testing::ElementsAre(507ms, 1007ms, 2007ms, 4007ms, 8007ms,
                                                      15007ms, 15007ms, 15007ms, 15007ms, 15007ms));
  auto seen = backoff.Seen();
  ASSERT_EQ(seen.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(seen[i].Attempt, i + 1);
    EXPECT_EQ(seen[i].Max, 10);
  }
}

// A usable value replaces the backoff and gets no jitter: "3" waits exactly 3 s, and " 60 " is
// trimmed and cut to 15 s. The others give zero and fall back to 507 ms: the date has no leading
// digits, "2.5" stops parsing at the dot, "-1" is negative, and "0" is valid but not above zero.
TEST_F(RetryTest, RetryAfter) {
  struct Case {
    std::string value;
    base::Duration wait;
  } cases[] = {
      {"3", 3s},    {" 60 ", 15s}, {"Wed, 21 Oct 2015 07:28:00 GMT", 507ms},
      {"0", 507ms}, {"-1", 507ms}, {"2.5", 507ms},
  };
  for (const auto& c : cases) {
    // A clock for each case, so that Sleeps() holds just this case's wait. It is declared before
    // the Backoff, whose thread must end while the clock still exists.
    base::FakeClock clock;
    Enqueue(Reply::JSON(429, "slow down").Header("Retry-After", c.value));
    Enqueue(Reply::JSON(200, "{}"));
    Backoff backoff(clock);
    auto resp = SendWithRetry(backoff.Attach(base::Background()), http_, Builder(), "orca", "", "",
                              true, false, clock, [] { return kJitter; });
    ASSERT_TRUE(resp) << c.value;
    EXPECT_THAT(clock.Sleeps(), ::testing::ElementsAre(c.wait)) << c.value;
  }
}

// Any status but 200 is a failure, 201 and 204 included. The trace id is the first non-blank one
// of trace_id, trace-id and x-trace-id, in that order: the 204 case has a blank trace_id and so
// yields "third". No Backoff is attached, so a mistaken retry would sleep with nobody advancing
// the clock.
TEST_F(RetryTest, FailuresReturnedAtOnce) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string trace;
  } cases[] = {
      {400, {{"trace_id", "first"}, {"x-trace-id", "third"}}, "first"},
      {201, {{"Trace-Id", " second "}, {"X-Trace-Id", "third"}}, "second"},
      {204, {{"trace_id", "  "}, {"X-Trace-Id", "third"}}, "third"},
      {404, {}, ""},
  };
  for (const auto& c : cases) {
    size_t before = Requests();
    Reply r(c.status);
    // HTTP allows no body in a 204 reply.
    if (c.status != 204) r.Raw("bad request");
    for (const auto& [k, v] : c.headers) r.Header(k, v);
    Enqueue(r);
    auto resp = Send(base::Background());
    ASSERT_FALSE(resp) << c.status;
    const auto* api = base::As<APIError>(resp.error());
    ASSERT_NE(api, nullptr) << c.status;
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->TraceID, c.trace) << c.status;
    EXPECT_EQ(Requests(), before + 1) << c.status;
  }
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(RetryTest, AuthFailures) {
  // Never answered successfully: returned after one request.
  Enqueue(Reply::JSON(401, "  bad key \n"));
  auto first = Send(base::Background(), /*had_success=*/false);
  ASSERT_FALSE(first);
  const auto* auth = base::As<AuthError>(first.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Provider, "orca");
  EXPECT_EQ(auth->KeyEnv, "ORCA_KEY");
  EXPECT_EQ(auth->KeySource, "credentials file");
  EXPECT_EQ(auth->Status, 401);
  EXPECT_TRUE(auth->HasKey);
  EXPECT_EQ(auth->Body, "bad key");
  // The two error types stay distinct, so a caller looking for an APIError does not pick up an
  // authentication failure.
  EXPECT_EQ(base::As<APIError>(first.error()), nullptr);
  EXPECT_EQ(Requests(), 1u);

  // Answered before: retried twice, then returned.
  Enqueue(Reply::JSON(403, "denied"), 4);
  Backoff backoff(clock_);
  auto again = Send(backoff.Attach(base::Background()), /*had_success=*/true);
  ASSERT_FALSE(again);
  ASSERT_NE(base::As<AuthError>(again.error()), nullptr);
  EXPECT_EQ(base::As<AuthError>(again.error())->Status, 403);
  EXPECT_EQ(Requests(), 1u + 3u);
  // Four replies were queued and three used: the first request and two retries. When the third 403
  // arrives auth_retries is already 2, so the error is returned and one reply is left over.
  EXPECT_EQ(vendor_.Queued(kPath), 1u);
}

// A 401 after an earlier success need not be final: the next attempt's 200 is returned like any
// other, and the AuthError shows up only in the retry notice.
TEST_F(RetryTest, AuthFailureAfterSuccessCanRecover) {
  Enqueue(Reply::JSON(401, "expired"));
  Enqueue(Reply::JSON(200, "{}"));
  Backoff backoff(clock_);
  auto resp = Send(backoff.Attach(base::Background()), /*had_success=*/true);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(Requests(), 2u);
  ASSERT_EQ(backoff.Seen().size(), 1u);
  EXPECT_NE(base::As<AuthError>(backoff.Seen()[0].Err), nullptr);
}

TEST_F(RetryTest, ErrorBodyIsCappedAndTrimmed) {
  std::string big(10'000, 'x');
  big[0] = ' ';  // leading space trimmed after the cut
  Enqueue(Reply::JSON(400, big));
  auto resp = Send(base::Background());
  ASSERT_FALSE(resp);
  const auto* api = base::As<APIError>(resp.error());
  ASSERT_NE(api, nullptr);
  // The body is cut to 4096 bytes first, one space and 4095 x, and trimmed afterwards. Trimming
  // before the cut would leave 4096 x.
  EXPECT_EQ(api->Body, std::string(4095, 'x'));
}

// A transport that lets a test see how much of the response bodies the caller has read, and
// whether it closed them.
class WatchedTransport final : public netclient::RoundTripper {
 public:
  explicit WatchedTransport(std::shared_ptr<netclient::RoundTripper> inner)
      : inner_(std::move(inner)) {}

  // Wraps the body of a successful round trip; errors pass through unchanged. The wrapper keeps a
  // plain pointer back to this transport, which must therefore outlive the bodies it hands out.
  base::Result<netclient::Response> RoundTrip(const base::Context& ctx,
                                              const netclient::Request& req) override {
    auto resp = inner_->RoundTrip(ctx, req);
    if (resp) resp->body = std::make_shared<Body>(resp->body, this);
    return resp;
  }

  // The 10 s limit is real time, not the fake clock's: it only turns a read that never arrives
  // into a failed assertion.
  bool WaitRead(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return read_ >= n; });
  }
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  class Body final : public netclient::ResponseBody {
   public:
    Body(std::shared_ptr<netclient::ResponseBody> inner, WatchedTransport* t)
        : inner_(std::move(inner)), t_(t) {}

   protected:
    base::Result<size_t> ReadSome(const base::Context& ctx, char* buf, size_t n) override {
      // Reads without holding the lock, since this call may block on a stalled reply while the
      // test asks Closed().
      auto got = inner_->Read(ctx, buf, n);
      if (got) {
        std::lock_guard lock(t_->mu_);
        t_->read_ += *got;
        t_->cv_.notify_all();
      }
      return got;
    }
    void CloseStream() override {
      {
        std::lock_guard lock(t_->mu_);
        // Set before the inner body is closed, so the flag is already visible when that close lets
        // a blocked read return.
        t_->closed_ = true;
      }
      inner_->Close();
    }

   private:
    std::shared_ptr<netclient::ResponseBody> inner_;
    WatchedTransport* t_;
  };

  std::shared_ptr<netclient::RoundTripper> inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // Total over all bodies that went through this transport.
  size_t read_ = 0;
  bool closed_ = false;
};

TEST_F(RetryTest, StalledErrorBodyIsCutOffAfterTenSeconds) {
  Gate never;
  Enqueue(Reply(400).Raw("partial").Pause(never).Raw(" rest"));
  auto watched = std::make_shared<WatchedTransport>(http_.transport());
  netclient::HTTPClient client(watched);
  // The future lives in the fixture because the destructor of a std::async future waits for its
  // task. No Backoff is needed: a 400 is not retried, so the only timer on the clock is the one
  // limiting the body read.
  pending_ = std::async(std::launch::async, [&] {
    return SendWithRetry(base::Background(), client, Builder(), "orca", "", "", true, false,
                         clock_);
  });
  ASSERT_TRUE(watched->WaitRead(7));         // "partial" is in, the rest never comes
  ASSERT_TRUE(clock_.BlockUntilWaiters(1));  // the body-read timer
  // Stops one second short of kErrorBodyTimeout, and the next advance reaches exactly 10 s. The
  // timer then closes the body, the blocked read ends, and the 7 bytes already received are kept
  // in the error.
  clock_.Advance(9s);
  EXPECT_FALSE(watched->Closed());
  clock_.Advance(1s);
  auto resp = pending_.get();
  EXPECT_TRUE(watched->Closed());
  ASSERT_FALSE(resp);
  const auto* api = base::As<APIError>(resp.error());
  ASSERT_NE(api, nullptr) << resp.error().Message();
  EXPECT_EQ(api->Body, "partial");
}

TEST_F(RetryTest, CancelDuringBackoffStopsRetrying) {
  Enqueue(Reply::JSON(503, "busy"), 5);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Waits 1 and 2 pass normally; the third is cancelled instead of advanced. Three requests have
  // gone out by then, and the fourth is never sent.
  Backoff backoff(clock_, [cancel = cancel](const RetryInfo& info) {
    if (info.Attempt != 3) return false;
    cancel();
    return true;
  });
  auto resp = Send(backoff.Attach(ctx));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error(), base::Canceled);  // the context's own error, not wrapped
  EXPECT_EQ(Requests(), 3u);
}

TEST_F(RetryTest, ContextDeadlineIsNotRetried) {
  Gate never;
  Enqueue(Reply::JSON(200, "{}").Stall(never));
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 30s, clock_);
  // Captures the context by value, so the task has its own copy. Kept as a local, the future would
  // make a failed assertion wait for the send while the reply is still stalled.
  pending_ = std::async(std::launch::async, [this, ctx = ctx] { return Send(ctx); });
  // The clock moves only once the request has reached the vendor; an earlier advance could expire
  // the context before anything was sent.
  ASSERT_TRUE(never.WaitReached());
  clock_.Advance(30s);
  auto resp = pending_.get();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::DeadlineExceeded)) << resp.error().Message();
  // A deadline hit during the request is wrapped with the provider's name, unlike a context that
  // ends during a backoff wait.
  EXPECT_THAT(resp.error().Message(), ::testing::StartsWith("orca: request failed: "));
  EXPECT_EQ(Requests(), 1u);
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(RetryTest, TransportTimeoutIsRetried) {
  Gate never;
  // The first attempt's reply stalls and the next one's comes at once, in whatever order the
  // attempts reach the server (under a slow sanitizer the retry may overtake the first).
  vendor_.Handle(std::string(kPath), [never](const testvendor::RecordedRequest& r) {
    if (r.Header("X-Attempt") == "1") return Reply::JSON(200, "{}").Stall(never);
    return Reply::JSON(200, R"({"ok":true})");
  });
  Backoff backoff(clock_);
  // The transport's own response-header limit (real time) expires on the stalled reply; it is
  // long enough for a prompt reply to make it even under a slow sanitizer on a busy machine.
  RequestBuilder attempts = [this, build = Builder(1s)](const base::Context& ctx) {
    auto req = build(ctx);
    // The builder has already raised builds_ for this attempt, so the first request carries "1"
    // and stalls, and the second carries "2" and is answered.
    if (req) req->headers.Add("X-Attempt", std::to_string(builds_));
    return req;
  };
  auto resp = Send(backoff.Attach(base::Background()), false, attempts);
  ASSERT_TRUE(resp) << resp.error().Message();
  // Counted on the sender's side, which does not depend on when the server gets to see each
  // request.
  EXPECT_EQ(builds_, 2);
  auto seen = backoff.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // This pair decides the retry: the transport's own time-out is a timeout but not
  // base::DeadlineExceeded, and only the latter, or a cancellation, makes SendWithRetry give up at
  // once.
  EXPECT_TRUE(netclient::IsTimeout(seen[0].Err)) << seen[0].Err.Message();
  EXPECT_FALSE(base::Is(seen[0].Err, base::DeadlineExceeded));
  EXPECT_THAT(seen[0].Err.Message(), ::testing::StartsWith("orca: request failed: "));
}

TEST_F(RetryTest, RefusedConnectionIsRetried) {
  int port;
  {
    // Lives just long enough to obtain a port. After this block nothing listens there, so a
    // connection to it is refused.
    testvendor::Vendor gone;
    port = gone.Port();
  }
  Enqueue(Reply::JSON(200, "{}"));
  auto live = Builder();
  int attempt = 0;
  RequestBuilder build = [&](const base::Context& ctx) -> base::Result<netclient::Request> {
    auto req = live(ctx);
    // Only the first attempt goes to the dead port; later ones keep the live vendor's address.
    if (attempt++ == 0) req->url = fmt::format("http://127.0.0.1:{}{}", port, kPath);
    return req;
  };
  Backoff backoff(clock_);
  auto resp = Send(backoff.Attach(base::Background()), false, build);
  ASSERT_TRUE(resp) << resp.error().Message();
  auto seen = backoff.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(IsConnReset(seen[0].Err)) << seen[0].Err.Message();
}

TEST_F(RetryTest, BuildFailureIsNotRetried) {
  const base::Error cause = base::NewError("no url");
  RequestBuilder build = [&](const base::Context&) -> base::Result<netclient::Request> {
    return base::Fail(cause);
  };
  auto resp = Send(base::Background(), false, build);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().Message(), "orca: build request: no url");
  // The added prefix changes the message only; the original cause can still be found in the chain.
  EXPECT_TRUE(base::Is(resp.error(), cause));
  EXPECT_EQ(vendor_.RequestCount(), 0u);
}

// Covers both sides of the upper limit, 599 and 600, and the neighbours of 408 and 429 that are
// not retried.
TEST(RetryableStatusTest, Table) {
  for (int s : {408, 429, 500, 503, 599}) EXPECT_TRUE(RetryableStatus(s)) << s;
  for (int s : {200, 201, 400, 401, 403, 404, 409, 600}) EXPECT_FALSE(RetryableStatus(s)) << s;
}

// An empty body drops the colon, and the fifth argument of APIError goes on a line of its own,
// while the trace id "t" does not appear. AuthError leaves out the body "x", says "the API key"
// when no variable name is given, adds the source when there is one, and escapes quotes in the
// provider's name.
TEST(ProviderErrorsTest, Messages) {
  EXPECT_EQ(APIError("orca", 500, "").Message(), "orca: status 500");
  EXPECT_EQ(APIError("orca", 400, "bad").Message(), "orca: status 400: bad");
  EXPECT_EQ(APIError("orca", 400, "bad", "t", "tool 2 is read_file").Message(),
            "orca: status 400: bad\ntool 2 is read_file");

  const std::string tail =
      " is invalid or expired \u2014 update it (in .env or your environment) and retry, or run "
      "`kestovan setup`";
  EXPECT_EQ(AuthError("orca", "", "", 401, false, "x").Message(),
            "authentication failed for provider \"orca\" (HTTP 401): the API key" + tail);
  EXPECT_EQ(AuthError("o\"1", "ORCA_KEY", ".env", 403, true, "").Message(),
            "authentication failed for provider \"o\\\"1\" (HTTP 403): ORCA_KEY from .env" + tail);
  EXPECT_EQ(AuthError("orca", "", "process environment", 401, true, "").Message(),
            "authentication failed for provider \"orca\" (HTTP 401): the API key from process "
            "environment" +
                tail);
}

// A broken connection is recognised through wrapping, and an unexpected end or a closed body
// counts as one. A TransportError counts by its kind, so the TLS one does not. Joined with a
// cancellation or a deadline the answer turns to false, since the caller's own context then ended
// the exchange.
TEST(ProviderErrorsTest, IsConnReset) {
  auto reset = base::MakeError<netclient::TransportError>(
      netclient::TransportError::Kind::kConnReset, 56, "connection reset by peer");
  auto tls = base::MakeError<netclient::TransportError>(netclient::TransportError::Kind::kTLS, 60,
                                                        "certificate");
  struct Case {
    const char* name;
    base::Error err;
    bool want;
  } cases[] = {
      {"no error", base::Error(), false},
      {"plain", base::NewError("boom"), false},
      {"unexpected eof", base::Errorf("read: {}", netclient::ErrUnexpectedEOF), true},
      {"closed body", base::Errorf("read: {}", netclient::ErrBodyClosed), true},
      {"reset", base::Errorf("orca: {}", reset), true},
      {"tls", tls, false},
      {"reset and canceled", base::Join(reset, base::Canceled), false},
      {"eof and deadline", base::Join(netclient::ErrUnexpectedEOF, base::DeadlineExceeded), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsConnReset(c.err), c.want) << c.name;
}

// The StreamInterruptedError type is what counts, at any level of wrapping tried here. The same
// ErrUnexpectedEOF without it is not an interrupted stream.
TEST(ProviderErrorsTest, IsStreamInterrupted) {
  auto interrupted = base::MakeError<StreamInterruptedError>(netclient::ErrUnexpectedEOF);
  EXPECT_TRUE(IsStreamInterrupted(interrupted));
  EXPECT_TRUE(IsStreamInterrupted(base::Errorf("orca: {}", interrupted)));
  EXPECT_FALSE(IsStreamInterrupted(netclient::ErrUnexpectedEOF));
  EXPECT_FALSE(IsStreamInterrupted(base::Error()));
}

TEST(ProviderErrorsTest, RetryNotifyTravelsInTheContext) {
  auto ctx = base::Background();
  // A null notifier adds nothing: the context that comes back has the same state as the one passed
  // in.
  EXPECT_EQ(WithRetryNotify(ctx, nullptr).state(), ctx.state());
  EXPECT_FALSE(RetryNotifyOf(ctx));
  int calls = 0;
  auto with = WithRetryNotify(ctx, [&](const RetryInfo&) { calls++; });
  auto notify = RetryNotifyOf(with);
  ASSERT_TRUE(notify);
  notify(RetryInfo{});
  EXPECT_EQ(calls, 1);
  // Contexts derived from it carry the notifier too.
  auto [derived, cancel] = base::WithTimeout(with, std::chrono::hours(1));
  auto inherited = RetryNotifyOf(derived);
  ASSERT_TRUE(inherited);
  inherited(RetryInfo{});
  // The count goes on from the first call, which shows that the derived context reaches the same
  // notifier.
  EXPECT_EQ(calls, 2);
  cancel();
}

}  // namespace
}  // namespace kestovan::provider
