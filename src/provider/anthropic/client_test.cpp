// Construction, the HTTP request on the wire, failures of the send, registration, the reasoning
// policies and the ownership of the reading task.
#include "provider/anthropic/client.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "provider/anthropic/test_support.h"
#include "provider/errors.h"
#include "provider/registry.h"

namespace kestovan::provider::anthropic {
namespace {

using namespace testing;
using testvendor::Gate;
using testvendor::Reply;

class ClientTest : public VendorFixture {};

// The cast throws std::bad_cast if the provider is not this client. The reference is valid only
// while the provider lives.
const ClientSettings& SettingsOf(const std::shared_ptr<Provider>& p) {
  return dynamic_cast<const anthropic::Client&>(*p).settings();
}

TEST_F(ClientTest, RequestLineAndHeaders) {
  // Of the seven entries only " x-custom " may reach the wire: five are reserved names in various
  // spellings and one name is empty.
  auto cfg = MakeConfig({{"headers", std::map<std::string, std::string>{
                                         {" x-custom ", " v1 "},
                                         {"X-API-KEY", "other"},
                                         {" authorization ", "Bearer other"},
                                         {"Anthropic-Version", "1999-01-01"},
                                         {"accept", "*/*"},
                                         {"content-type", "text/plain"},
                                         {"", "x"},
                                     }}});
  // The "/v1/" must be cut before the path is added, or the target checked below would be
  // "/v1/v1/messages".
  cfg.BaseURL = vendor_.URL() + "/v1/";
  vendor_.Enqueue(std::string(kPath), Done());
  auto p = Client(cfg);
  Run(*p, UserText("x"));

  ASSERT_EQ(vendor_.RequestCount(), 1u);
  auto r = vendor_.Requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/messages");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("x-api-key"), "sk-test");
  EXPECT_FALSE(r.HasHeader("Authorization"));
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("X-Custom"), "v1");
  // Sent under the canonical name.
  bool canonical = false;
  // Compares the raw names with exact case, which a lookup by name might not show.
  for (const auto& [name, value] : r.headers) canonical |= name == "X-Custom";
  EXPECT_TRUE(canonical);

  // Bearer authentication replaces x-api-key.
  cfg.Extra["auth_header"] = true;
  // The configuration still holds the custom " authorization " entry, so the check below also
  // shows that "Bearer other" does not replace the real key in this mode.
  vendor_.Enqueue(std::string(kPath), Done());
  auto bearer = Client(cfg);
  Run(*bearer, UserText("x"));
  auto r2 = vendor_.Requests()[1];
  EXPECT_EQ(r2.Header("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(r2.HasHeader("x-api-key"));
}

TEST_F(ClientTest, Construction) {
  struct Case {
    // The last two cases mark the limits of the cutting: only one "/v1" is removed, and a URL that
    // is left empty falls back to the default.
    std::string base_url, want;
  } cases[] = {
      {"", std::string(DefaultBaseURL)},
      {"https://gw.example.com/v1/", "https://gw.example.com"},
      {"https://gw.example.com/anthropic/v1", "https://gw.example.com/anthropic"},
      {"https://gw.example.com//", "https://gw.example.com"},
      {"https://gw.example.com/v1/v1", "https://gw.example.com/v1"},
      {"/v1", std::string(DefaultBaseURL)},
  };
  for (const auto& c : cases) {
    auto cfg = MakeConfig();
    cfg.BaseURL = c.base_url;
    auto p = Client(cfg);
    ASSERT_TRUE(p);
    EXPECT_EQ(SettingsOf(p).base_url, c.want) << c.base_url;
  }

  auto unnamed = MakeConfig();
  unnamed.Name = "";
  EXPECT_EQ(Client(unnamed)->Name(), "anthropic");

  // The model is checked first, so this fails before any network setup; the provider's name is
  // quoted in the message.
  auto no_model = MakeConfig();
  no_model.Model = "";
  auto failed = New(no_model);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(anthropic: model is required for provider "acme")");

  auto bad_proxy = MakeConfig();
  netclient::ProxySpec spec;
  spec.Mode = "custom";
  // A proxy scheme that the HTTP client refuses, so that New fails at its last step.
  spec.URL = "ftp://proxy.example.com:21";
  bad_proxy.Extra["proxy_spec"] = spec;
  failed = New(bad_proxy);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("anthropic: network: "))
      << failed.error().Message();
  EXPECT_TRUE(base::Unwrap(failed.error()));  // the proxy error, kept as the cause
}

TEST_F(ClientTest, FailedSendsAreTypedErrors) {
  auto cfg = MakeConfig({{"api_key_env", std::string("ACME_KEY")},
                         {"api_key_source", std::string("~/.kestovan/.env")}});
  auto p = Client(cfg);
  Request req = UserText("x");
  // Two tools, so that the index in the vendor's message has to be resolved: "tools.1" counts from
  // zero and means the second, mcp__files__read.
  req.Tools = {{.Name = "first", .Parameters = R"({"type":"object"})"},
               {.Name = "mcp__files__read", .Parameters = R"({"type":"object"})"}};

  vendor_.Enqueue(
      std::string(kPath),
      Reply::JSON(400, R"({"type":"error","error":{"type":"invalid_request_error",)"
                       R"("message":"tools.1: Tool 1 function has an invalid schema"}})"));
  // One reply is queued for this call and one for the next, and the count of two requests at the
  // end shows that neither failure was retried.
  auto bad = p->Stream(base::Background(), req);
  ASSERT_FALSE(bad);
  auto* api = base::As<APIError>(bad.error());
  ASSERT_NE(api, nullptr) << bad.error().Message();
  EXPECT_EQ(api->Status, 400);
  EXPECT_EQ(api->Provider, "acme");
  EXPECT_NE(api->ToolContext.find("mcp__files__read"), std::string::npos) << api->ToolContext;

  vendor_.Enqueue(std::string(kPath), Reply::JSON(401, R"({"error":"bad key"})"));
  auto denied = p->Stream(base::Background(), req);
  ASSERT_FALSE(denied);
  auto* auth = base::As<AuthError>(denied.error());
  ASSERT_NE(auth, nullptr) << denied.error().Message();
  EXPECT_EQ(auth->Status, 401);
  EXPECT_EQ(auth->KeyEnv, "ACME_KEY");
  EXPECT_EQ(auth->KeySource, "~/.kestovan/.env");
  // True because the configured key is not blank; it tells a rejected key from a missing one.
  EXPECT_TRUE(auth->HasKey);
  // A client that has never been answered does not retry an authentication failure.
  EXPECT_EQ(vendor_.RequestCount(), 2u);
}

// Retry waits that return at once (and are recorded), over a fake clock for everything else.
class NoWaitClock final : public base::Clock {
 public:
  // Keeps a reference only, so the inner clock must outlive this one.
  explicit NoWaitClock(base::FakeClock& inner) : inner_(inner) {}
  base::Time Now() const override { return inner_.Now(); }
  // Does not wait, but still reports the context's error, so a cancelled context ends a retry wait
  // as it would with a real clock.
  base::Error Sleep(const base::Context& ctx, base::Duration d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    return ctx.Err();
  }
  // Timers stay on the fake clock, so a stream's stall watchdog fires only when a test advances
  // that clock, however long the test really takes.
  std::unique_ptr<base::Timer> AfterFunc(base::Duration d, std::function<void()> fn) override {
    return inner_.AfterFunc(d, std::move(fn));
  }
  size_t Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_.size();
  }

 private:
  base::FakeClock& inner_;
  // Mutable so that the const Sleeps can lock it.
  mutable std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

TEST_F(ClientTest, RetriesResendTheSameBodyAndSuccessMarksTheClientAnswered) {
  // Declared before the client and the channel, so it is destroyed after them; both use it through
  // a plain pointer.
  NoWaitClock clock(clock_);
  auto made = New(MakeConfig(), Options{.clock = &clock});
  ASSERT_TRUE(made) << made.error().Message();
  auto p = *made;
  Request req = UserText("retry me");
  vendor_.Enqueue(std::string(kPath), Reply::JSON(503, R"({"error":"busy"})"));
  vendor_.Enqueue(std::string(kPath), Done());
  auto ch = p->Stream(base::Background(), req);
  ASSERT_TRUE(ch) << ch.error().Message();
  EXPECT_EQ(Types(Drain(**ch)), (std::vector<ChunkType>{ChunkUsage, ChunkDone}));
  auto reqs = vendor_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The body is encoded once per Stream call, so the second attempt must carry identical bytes.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // One wait, between the 503 and the attempt that succeeded.
  EXPECT_EQ(clock.Sleeps(), 1u);

  // Now that the vendor has answered once, an authentication failure is retried (twice).
  vendor_.Enqueue(std::string(kPath), Reply::JSON(401, "{}"), 3);
  auto denied = p->Stream(base::Background(), req);
  ASSERT_FALSE(denied);
  EXPECT_NE(base::As<AuthError>(denied.error()), nullptr) << denied.error().Message();
  // The two requests from before plus a first attempt and two retries make five; the two waits
  // between those three attempts bring the sleeps from one to three.
  EXPECT_EQ(vendor_.RequestCount(), 5u);
  EXPECT_EQ(clock.Sleeps(), 3u);
}

TEST_F(ClientTest, RegisteredKind) {
  Register();
  // The second call stops at the once flag and never reaches the registry.
  Register();  // idempotent
  auto kinds = Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "anthropic"), kinds.end());
  // Goes through the registry's factory instead of the fixture's helper, to show that the
  // registered function builds a working client.
  auto p = provider::New("anthropic", MakeConfig());
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->Name(), "acme");
  vendor_.Enqueue(std::string(kPath), Done());
  EXPECT_EQ(Types(Run(**p, UserText("x"))), (std::vector<ChunkType>{ChunkUsage, ChunkDone}));
}

TEST_F(ClientTest, ReasoningPolicies) {
  struct Case {
    std::string base_url, thinking, effort;
    // Holds only for an OrcaLume endpoint with neither setting disabled. "Disabled" in the fourth
    // case also checks that New lowers the case, and the last case has thinking on but another
    // vendor.
    bool required;
  } cases[] = {
      {"https://api.orcalume.com/anthropic", "", "", true},
      {"https://api.orcalume.com/anthropic", "enabled", "high", true},
      {"https://api.orcalume.com/anthropic", "disabled", "", false},
      {"https://api.orcalume.com/anthropic", "enabled", "Disabled", false},
      {"https://api.anthropic.com", "adaptive", "high", false},
  };
  for (const auto& c : cases) {
    auto cfg = MakeConfig({{"thinking", c.thinking}, {"effort", c.effort}});
    cfg.BaseURL = c.base_url;
    auto p = Client(cfg);
    EXPECT_EQ(RequiresToolCallReasoning(p), c.required) << c.base_url << " " << c.effort;
    // The warning is expected in exactly the cases where the reasoning is required.
    EXPECT_EQ(WarnOnMissingToolCallReasoning(p), c.required) << c.base_url;
  }

  // Blanks, capitals and a trailing slash are put in on purpose: the identity must come out the
  // same as for the clean spelling, or one setup would count as two.
  auto cfg = MakeConfig({{"thinking", std::string(" Enabled ")}, {"effort", std::string("max")}});
  cfg.BaseURL = "https://api.orcalume.com/anthropic/";
  cfg.Model = " orcalume-v4-pro ";
  auto p = Client(cfg);
  auto* identity = dynamic_cast<MissingToolCallReasoningWarningIdentityPolicy*>(p.get());
  ASSERT_NE(identity, nullptr);
  std::string want;
  for (std::string_view part : {"anthropic", "acme", "https://api.orcalume.com/anthropic",
                                "orcalume-v4-pro", "orcalume-anthropic", "enabled", "max"}) {
    // Testing for an empty string is enough to place the separators, because the first part is not
    // empty.
    if (!want.empty()) want += '\0';
    want += part;
  }
  EXPECT_EQ(identity->MissingToolCallReasoningWarningIdentity(), want);
}

TEST_F(ClientTest, ReleasingTheChannelEndsTheStream) {
  // Stays closed while the first two streams are open, so neither reply can end by itself: if
  // releasing the channel did not cancel the task, the join at the end of each block would hang.
  Gate never;
  vendor_.Enqueue(std::string(kPath),
                  Reply::SSE().Event(ev::Text(0, "a")).Event(ev::Text(0, "b")).Pause(never));
  vendor_.Enqueue(std::string(kPath), Reply::SSE().Event(ev::Text(0, "a")).Pause(never));
  auto p = Client();
  {
    // The consumer stops reading with "b" still buffered.
    auto ch = p->Stream(base::Background(), UserText("x"));
    ASSERT_TRUE(ch) << ch.error().Message();
    // Takes only "a", which leaves the task with "b" to hand over on an unbuffered channel that
    // nobody reads.
    ASSERT_TRUE(Next(**ch));
  }  // released: the task is cancelled and joined here
  {
    // The reader waits for data.
    auto ch = p->Stream(base::Background(), UserText("x"));
    ASSERT_TRUE(ch) << ch.error().Message();
    // After "a" the vendor sends nothing more, so here the release has to break off a blocked read
    // and not a pending hand-over.
    ASSERT_TRUE(Next(**ch));
  }
  // Opened only after both streams have been released, so that the paused replies can finish.
  never.Open();

  // The provider itself may go away while its stream is read.
  vendor_.Enqueue(std::string(kPath),
                  Reply::SSE().Event(ev::Text(0, "z")).Event(ev::MessageStop()));
  auto ch = p->Stream(base::Background(), UserText("x"));
  ASSERT_TRUE(ch) << ch.error().Message();
  // Drops the only reference to the client while the reply may still be unread. The task holds
  // what it needs itself, so the text and the end must still arrive.
  p.reset();
  EXPECT_EQ(Types(Drain(**ch)), (std::vector<ChunkType>{ChunkText, ChunkDone}));
}

}  // namespace
}  // namespace kestovan::provider::anthropic
