// The chat replies as the OpenAI-compatible client reads them: every builder is checked through
// the real client, so the script and the wire cannot drift apart.
#include "testvendor/chat.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "provider/errors.h"
#include "provider/openai/openai.h"
#include "provider/openai/openai_test_support.h"

namespace kestovan::testvendor {
namespace {

using provider::openai::Describe;
using ChatStrings = std::vector<std::string>;

// The fixture holds one vendor, one clock and the last chunk read. Each request builds a new
// client against the same vendor, so queued replies and recorded requests carry over from one call
// to the next within a test.
class ChatReplyTest : public ::testing::Test {
 protected:
  // The base URL ends in "/v1", which the client extends to kChatPath, so the replies must be
  // queued under that path. The options carry a pointer to the fixture's clock, so a client must
  // not be used after the fixture is gone.
  std::shared_ptr<provider::Provider> Client() {
    provider::Config cfg;
    cfg.Name = "acme";
    cfg.BaseURL = vendor.URL() + "/v1";
    cfg.Model = "m1";
    provider::openai::Options opts;
    opts.clock = &clock;
    auto p = provider::openai::New(cfg, opts);
    EXPECT_TRUE(p) << p.error().Message();
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed construction is
    // recorded by EXPECT_TRUE and passed on as null. Callers have to check for it.
    return p ? *p : nullptr;
  }

  // The chunks of one request's reply; "send-error:<message>" when the stream did not start.
  ChatStrings Chunks() {
    auto p = Client();
    if (!p) return {};
    provider::Request req;
    req.Messages = {provider::Message{.Role = "user", .Content = "go"}};
    auto ch = p->Stream(base::Background(), req);
    if (!ch) return {"send-error:" + ch.error().Message()};
    auto chunks = provider::openai::Drain(**ch);
    // Describe turns chunks into strings, but CutsAndErrors needs the error object itself, so the
    // raw last chunk is kept. A stream without chunks resets it to a default one; a send that
    // fails returns earlier and leaves the old value.
    last_ = chunks.empty() ? provider::Chunk{} : chunks.back();
    return Describe(chunks);
  }

  Vendor vendor;
  base::FakeClock clock;
  provider::Chunk last_;
};

// The arguments of call 0 arrive in two pieces with those of call 1 between them, so the client
// has to collect them by index. Call 2 cuts a run of three-byte characters into five pieces, which
// checks that no cut falls inside a character.
TEST_F(ChatReplyTest, StreamsTextReasoningToolCallsAndUsage) {
  // The JSON around the 2100 letters takes 14 bytes, so the delta line expected below ends in
  // 2114. The other two calls have short arguments and are expected to give no delta line.
  const std::string long_args = R"({"pattern":")" + std::string(2100, 'x') + R"("})";
  vendor.Enqueue(kChatPath, ChatStream()
                                .Reasoning("look ")
                                .Reasoning("first")
                                .Text("Reading ")
                                .ToolCallStart(0, "call_a", "read_file")
                                .ToolCallStart(1, "call_b", "grep")
                                .ToolCallArguments(0, R"({"path":)")
                                .ToolCallArguments(1, long_args)
                                .ToolCallArguments(0, R"("ä.txt"})")
                                .ToolCall(2, "call_c", "read_file", R"({"path":"€€€€.md"})", 5)
                                .Finish("tool_calls", ChatUsage{.prompt = 900,
                                                                .completion = 40,
                                                                .cache_hit = 640,
                                                                .cache_miss = 260,
                                                                .reasoning = 12})
                                .Done());
  // ChatUsage leaves total at 0, so the 940 is 900 + 40. The finish reason arrives with the usage
  // line, and the finished calls follow in index order.
  EXPECT_EQ(Chunks(), (ChatStrings{
                          "reasoning:look ",
                          "reasoning:first",
                          "text:Reading ",
                          "start:call_a/read_file",
                          "start:call_b/grep",
                          "delta:call_b/grep/" + std::to_string(long_args.size()),
                          "start:call_c/read_file",
                          "usage:900/40/940/640/260/12/tool_calls",
                          R"(call:call_a/read_file/{"path":"ä.txt"}/)",
                          "call:call_b/grep/" + long_args + "/",
                          R"(call:call_c/read_file/{"path":"€€€€.md"}/)",
                          "done",
                      }));
  auto sent = vendor.Requests(kChatPath);
  // This must stop the test on a mismatch, because the next line reads sent[0].
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].body.find(R"("content":"go")"), std::string::npos) << sent[0].body;
}

TEST_F(ChatReplyTest, ConvenienceReplies) {
  // In the last case the usage comes in a chunk of its own after the finish, and the client still
  // reports both in one line. No miss count is sent there: the expected 1 is the prompt of 3 less
  // the 2 cache hits.
  struct Case {
    const char* name;
    Reply reply;
    ChatStrings want;
  } cases[] = {
      {"text without usage", ChatText("All <done>."), {"text:All <done>.", "done"}},
      {"text with a finish reason and usage",
       ChatText("Hel", ChatUsage{.prompt = 5, .completion = 1}, "length"),
       {"text:Hel", "usage:5/1/6/0/0/0/length", "done"}},
      {"tool calls after text",
       ChatToolCalls({{"c1", "read_file", R"({"path":"a"})"}, {"c2", "bash", R"({"cmd":"ls"})"}},
                     {}, "Let me look."),
       {"text:Let me look.", "start:c1/read_file", "start:c2/bash",
        R"(call:c1/read_file/{"path":"a"}/)", R"(call:c2/bash/{"cmd":"ls"}/)", "done"}},
      {"a separate usage chunk after the finish",
       ChatStream().Text("ok").Finish("stop").Usage({.prompt = 3, .cache_hit = 2}).Done(),
       {"text:ok", "usage:3/0/3/2/1/0/stop", "done"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply is queued just before the request that uses it, so a case that fails does not depend
    // on replies queued for later ones.
    vendor.Enqueue(kChatPath, c.reply);
    EXPECT_EQ(Chunks(), c.want);
  }
}

TEST_F(ChatReplyTest, CutsAndErrors) {
  // A cut after delivered text is an interrupted stream, not re-sent.
  vendor.Enqueue(kChatPath, ChatStream().Text("par").Cut().Text("never"));
  EXPECT_EQ(Chunks().front(), "text:par");
  ASSERT_EQ(last_.Type, provider::ChunkError);
  EXPECT_NE(base::As<provider::StreamInterruptedError>(last_.Err), nullptr) << last_.Err.Message();
  // The count shows that the client did not post the request again after the cut.
  EXPECT_EQ(vendor.Requests(kChatPath).size(), 1u);

  // An HTTP error fails the send with the vendor's message.
  vendor.Enqueue(kChatPath, ChatError(400, "bad tools"));
  ChatStrings got = Chunks();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("send-error:")) << got[0];
  EXPECT_NE(got[0].find("bad tools"), std::string::npos) << got[0];
}

// This test calls Stream itself and not Chunks, because it needs the type, status and body of the
// error, while Chunks returns only the message.
TEST_F(ChatReplyTest, VendorErrorBodiesReachTheClient) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::string body;
  } cases[] = {
      {"unauthorised", ChatError(401, "invalid api key"), 401,
       R"({"error":{"message":"invalid api key","type":"error","code":401}})"},
      {"a status message", ChatBaseRespError(422, 1026, "input new_sensitive \"x\""), 422,
       R"({"base_resp":{"status_code":1026,"status_msg":"input new_sensitive \"x\""}})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    vendor.Enqueue(kChatPath, c.reply);
    auto p = Client();
    ASSERT_TRUE(p);
    provider::Request req;
    req.Messages = {provider::Message{.Role = "user", .Content = "go"}};
    auto ch = p->Stream(base::Background(), req);
    ASSERT_FALSE(ch);
    // 401 and 403 are told apart as authentication failures.
    if (const auto* auth = base::As<provider::AuthError>(ch.error())) {
      EXPECT_EQ(auth->Status, c.status);
      EXPECT_EQ(auth->Body, c.body);
      // The 401 case ends here; the 422 case is no AuthError and goes on to the APIError checks.
      // Both compare the body byte for byte, so member order and the escaped quotes count too.
      continue;
    }
    const auto* api = base::As<provider::APIError>(ch.error());
    ASSERT_NE(api, nullptr) << ch.error().Message();
    EXPECT_EQ(api->Status, c.status);
    EXPECT_EQ(api->Body, c.body);
  }
}

}  // namespace
}  // namespace kestovan::testvendor
