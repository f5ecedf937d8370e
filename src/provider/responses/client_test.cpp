// The Responses client against a local vendor: the request on the wire (path, headers, body in
// each mode), stateful continuation across streams, the resend after a stale response id,
// failures of the send, construction from a provider configuration and the registered kinds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/format.h"
#include "netclient/netclient.h"
#include "provider/errors.h"
#include "provider/registry.h"
#include "provider/responses/request.h"
#include "provider/responses/test_support.h"

namespace kestovan::provider::responses {
namespace {

using namespace testing;
using testvendor::Reply;

class ClientTest : public VendorFixture {
 protected:
  // Runs a first turn ("2+2?", answered "4" by response resp_1) on c and returns the
  // conversation with the next question ("3+3?") added.
  std::vector<Message> FirstTurnThenAsk(Client& c) {
    // The reply is queued before the request goes out. Afterwards c holds resp_1 and the digest of
    // these first two messages, so in stateful mode the next question is sent as a continuation.
    Queue(Answer("resp_1", "4"));
    std::vector<Message> convo = {Msg(RoleUser, "2+2?")};
    Run(c, Ask(convo));
    convo.push_back(Msg(RoleAssistant, "4"));
    convo.push_back(Msg(RoleUser, "3+3?"));
    return convo;
  }
};

// Compares the body as one string, so key order and escaping are checked along with the values.
// The client is new and has no response id, so the input must be the full list.
TEST_F(ClientTest, FullRequestOnTheWire) {
  Queue(Answer("resp_1", "ok"));
  Config cfg = MakeConfig();
  // Mixed case on purpose: the body must carry "high".
  cfg.Effort = "High";
  auto c = NewClient(cfg);

  // Empty text with a tool call yields no assistant message item, just the reasoning item followed
  // by the function_call item.
  Message reply = Msg(RoleAssistant, "");
  reply.ReasoningContent = "need the file";
  reply.ToolCalls = {Call("call_1", "read", R"({"path":"a"})")};
  Request req = Ask({Msg(RoleSystem, "Be brief."), Msg(RoleUser, "show <a> & b"), reply,
                     ToolResult("call_1", "read", "file a"), Msg(RoleUser, "next")});
  // The first schema has extra spaces, which must vanish while its key order stays. The second
  // tool has no schema and must get the default empty object schema.
  req.Tools = {
      ToolSchema{"read", "Read a file",
                 R"({ "type": "object", "properties": { "path": { "type": "string" } } })"},
      ToolSchema{"noop", "", ""},
  };
  req.Temperature = 0.5;
  req.MaxTokens = 256;
  Run(*c, req);

  auto got = vendor_.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/responses");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer sk-test");
  // The client sets no Accept of its own (the transport may add its generic default).
  EXPECT_THAT(got[0].Header("Accept"), ::testing::AnyOf("", "*/*"));
  EXPECT_FALSE(got[0].HasHeader("x-dashscope-session-cache"));
  EXPECT_EQ(
      got[0].body,
      R"({"model":"m1","stream":true,"reasoning":{"effort":"high"},"max_output_tokens":256,)"
      R"("temperature":0.5,"tools":[{"type":"function","name":"read","description":"Read a file",)"
      R"("parameters":{"type":"object","properties":{"path":{"type":"string"}}}},)"
      R"({"type":"function","name":"noop","description":"",)"
      R"("parameters":{"properties":{},"type":"object"}}],"instructions":"Be brief.",)"
      R"("input":[{"role":"user","content":"show \u003ca\u003e \u0026 b"},)"
      R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"need the file"}]},)"
      R"({"type":"function_call","call_id":"call_1","name":"read","arguments":"{\"path\":\"a\"}"},)"
      R"({"type":"function_call_output","call_id":"call_1","output":"file a"},)"
      R"({"role":"user","content":"next"}]})");
}

// One client runs four turns: full, continued, full after an edit, and full after a reset. The
// order matters because each turn depends on the state the previous reply left.
TEST_F(ClientTest, StatefulContinuationAcrossStreams) {
  auto c = NewClient();
  ASSERT_EQ(c->mode(), "stateful");

  // First turn: full input. The reply has reasoning, text and a completed response id.
  Queue(Reply::SSE()
            .Event(ev::SummaryDelta("rs_1", 0, "Adding."))
            .Event(ev::TextDelta("msg_1", 0, "It is "))
            .Event(ev::TextDelta("msg_1", 0, "4."))
            .Event(ev::Completed("resp_1")));
  std::vector<Message> convo = {Msg(RoleSystem, "Be brief."), Msg(RoleUser, "2+2?")};
  Run(*c, Ask(convo));

  // The agent stores the assembled reply and asks again: only the new message travels.
  Message reply = Msg(RoleAssistant, "It is 4.");
  // Text and reasoning must equal what was streamed ("It is " plus "4.", and "Adding."), since
  // both enter the digest. A difference would turn the next request into a full one.
  reply.ReasoningContent = "Adding.";
  convo.push_back(reply);
  convo.push_back(Msg(RoleUser, "And 3+3?"));
  Queue(Answer("resp_2", "6."));
  Run(*c, Ask(convo));

  // Third turn with an earlier message edited: the full conversation again.
  convo.push_back(Msg(RoleAssistant, "6."));
  // Changing message 1 changes the digest of everything before the new question, so it no longer
  // matches the one stored with resp_2.
  auto edited = convo;
  edited[1].Content = "2 + 2?";
  edited.push_back(Msg(RoleUser, "And 4+4?"));
  Queue(Answer("resp_3", "8."));
  Run(*c, Ask(edited));

  auto got = vendor_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].body, R"({"model":"m1","stream":true,"instructions":"Be brief.",)"
                         R"("input":[{"role":"user","content":"2+2?"}]})");
  // The instructions are repeated in a continuation, and the input is a plain string instead of a
  // list.
  EXPECT_EQ(got[1].body,
            R"({"model":"m1","stream":true,"instructions":"Be brief.","input":"And 3+3?",)"
            R"("previous_response_id":"resp_1"})");
  auto third = got[2].JSON();
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->contains("previous_response_id"));
  // Six messages also give six items, but not one for one: the system message moves to the
  // instructions, while the first reply splits into a reasoning item and a text item.
  ASSERT_EQ((*third)["input"].size(), 6u);
  EXPECT_EQ((*third)["input"][0]["content"], "2 + 2?");
  EXPECT_EQ(c->conversation().last_response_id, "resp_3");

  // ResetContext forgets the state: the next request is full although it would continue.
  auto next = edited;
  // With this reply added, all but the last message match the state stored with resp_3, so only
  // the reset can cause the full request.
  next.push_back(Msg(RoleAssistant, "8."));
  next.push_back(Msg(RoleUser, "thanks"));
  c->ResetContext();
  EXPECT_EQ(c->conversation().last_response_id, "");
  Queue(Answer("resp_4", "np"));
  Run(*c, Ask(next));
  auto fourth = vendor_.Requests()[3].JSON();
  ASSERT_TRUE(fourth);
  // A list proves the full form, because a continuation would have sent a string.
  EXPECT_TRUE((*fourth)["input"].is_array());
}

// The vendor's name in the URL path is enough to select stateless mode while the requests still go
// to the local server.
TEST_F(ClientTest, StatelessModeRecordsButNeverContinues) {
  Config cfg = MakeConfig("/api.orcalume.com");
  auto c = NewClient(cfg);
  ASSERT_EQ(c->mode(), "stateless");
  ASSERT_EQ(c->vendor(), "orcalume");
  // The client's base URL keeps this prefix, so replies and recorded requests are looked up under
  // the full path.
  const std::string path = "/api.orcalume.com/v1/responses";
  vendor_.Enqueue(path, Answer("resp_1", "hi"));
  vendor_.Enqueue(path, Answer("resp_2", "bye"));
  std::vector<Message> convo = {Msg(RoleUser, "hello")};
  Run(*c, Ask(convo));
  // The response id is stored in this mode too; BuildRequestBody just never uses it, because the
  // mode is not stateful.
  EXPECT_EQ(c->conversation().last_response_id, "resp_1");
  convo.push_back(Msg(RoleAssistant, "hi"));
  convo.push_back(Msg(RoleUser, "ciao"));
  Run(*c, Ask(convo));
  auto got = vendor_.Requests(path);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].body,
            R"({"model":"m1","stream":true,"input":[{"role":"user","content":"hello"},)"
            R"({"role":"assistant","content":"hi"},{"role":"user","content":"ciao"}]})");
}

// Three requests are expected: the first turn, the refused continuation and the full resend.
TEST_F(ClientTest, StaleResponseIdIsResentInFullOnce) {
  auto c = NewClient();
  std::vector<Message> convo = FirstTurnThenAsk(*c);

  // The odd capitals check that the error text is matched without regard to case. The successful
  // answer must be queued second, since it is meant for the resend.
  Queue(Reply::JSON(
      400, R"({"error":{"message":"Previous_Response_ID 'resp_1' not found","type":"invalid"}})"));
  Queue(Answer("resp_2", "6"));
  auto chunks = Run(*c, Ask(convo));
  // The caller sees an ordinary reply; the refused attempt leaves no trace in the chunks.
  EXPECT_EQ(Types(chunks), (std::vector<ChunkType>{ChunkText, ChunkDone}));
  auto got = vendor_.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[1].body.find(R"("previous_response_id":"resp_1")"), std::string::npos);
  EXPECT_EQ(got[2].body,
            R"({"model":"m1","stream":true,"input":[{"role":"user","content":"2+2?"},)"
            R"({"role":"assistant","content":"4"},{"role":"user","content":"3+3?"}]})");
  // The reset dropped resp_1, and the resent request's reply stored its own id, so the following
  // turn can continue again.
  EXPECT_EQ(c->conversation().last_response_id, "resp_2");
}

TEST_F(ClientTest, OtherFailuresOfAContinuationAreReturned) {
  // Each case misses one condition of the stale-id check: the first has the wording but status
  // 404, the second has status 400 and "invalid" but does not mention a response id.
  struct Case {
    int status;
    std::string body;
  } cases[] = {
      {404, R"({"error":{"message":"previous_response_id not found"}})"},
      {400, R"({"error":{"message":"invalid value for temperature"}})"},
  };
  for (const auto& tc : cases) {
    auto c = NewClient();
    std::vector<Message> convo = FirstTurnThenAsk(*c);
    // The server is shared by both rounds, so the count is relative: it goes from 1 to 2 in the
    // first round and from 3 to 4 in the second.
    const size_t before = vendor_.RequestCount();
    Queue(Reply::JSON(tc.status, tc.body));
    auto ch = c->Stream(base::Background(), Ask(convo));
    ASSERT_FALSE(ch) << tc.status;
    const auto* api = base::As<APIError>(ch.error());
    ASSERT_NE(api, nullptr) << ch.error().Message();
    EXPECT_EQ(api->Status, tc.status);
    EXPECT_EQ(vendor_.RequestCount(), before + 1) << "no resend";
    // The state stays: the failure was not about it.
    EXPECT_EQ(c->conversation().last_response_id, "resp_1");
  }
}

// Follows the key's variable and source from the configuration through send into the typed error,
// for a client without a key.
TEST_F(ClientTest, AuthenticationFailureIsTyped) {
  Config cfg = MakeConfig();
  cfg.APIKey = "";
  cfg.APIKeyEnv = "ACME_KEY";
  cfg.APIKeySource = "environment";
  auto c = NewClient(cfg);
  Queue(Reply::JSON(401, R"({"error":{"message":"bad key"}})"));
  auto ch = c->Stream(base::Background(), Ask({Msg(RoleUser, "hi")}));
  ASSERT_FALSE(ch);
  const auto* auth = base::As<AuthError>(ch.error());
  ASSERT_NE(auth, nullptr) << ch.error().Message();
  EXPECT_EQ(auth->Status, 401);
  EXPECT_EQ(auth->KeyEnv, "ACME_KEY");
  EXPECT_EQ(auth->KeySource, "environment");
  EXPECT_FALSE(auth->HasKey);
  // A single request shows that the 401 was not retried.
  ASSERT_EQ(vendor_.RequestCount(), 1u);
  // The header is sent even without a key.
  EXPECT_TRUE(vendor_.Requests()[0].HasHeader("Authorization"));
  // Trimmed because the value ends in a space after "Bearer" when the key is empty, and HTTP may
  // drop trailing blanks.
  EXPECT_EQ(base::TrimSpace(vendor_.Requests()[0].Header("Authorization")), "Bearer");
}

TEST_F(ClientTest, DashScopeSessionCacheHeaderOnEveryRequest) {
  const std::string path = "/dashscope.aliyuncs.com/v1/responses";
  // SessionCache is left unset here, so the header comes from the vendor's default.
  auto c = NewClient(MakeConfig("/dashscope.aliyuncs.com"));
  ASSERT_EQ(c->vendor(), "dashscope");
  ASSERT_EQ(c->mode(), "stateful");
  vendor_.Enqueue(path, Answer("resp_1", "a"));
  vendor_.Enqueue(path, Answer("resp_2", "b"));
  std::vector<Message> convo = {Msg(RoleUser, "q1")};
  Run(*c, Ask(convo));
  convo.push_back(Msg(RoleAssistant, "a"));
  convo.push_back(Msg(RoleUser, "q2"));
  Run(*c, Ask(convo));
  auto got = vendor_.Requests(path);
  ASSERT_EQ(got.size(), 2u);
  // The second request is a continuation, so the loop below checks the header on both forms of the
  // body.
  EXPECT_NE(got[1].body.find("previous_response_id"), std::string::npos);
  for (const auto& r : got) EXPECT_EQ(r.Header("x-dashscope-session-cache"), "enable");

  // Switched off explicitly: no header.
  Config off = MakeConfig("/dashscope.aliyuncs.com");
  // An explicit false is needed, as an unset value would follow the vendor and switch the cache
  // on.
  off.SessionCache = false;
  vendor_.Enqueue(path, Answer("resp_3", "c"));
  Run(*NewClient(off), Ask({Msg(RoleUser, "q")}));
  // The path now holds three requests; the last one is from the client with the cache switched
  // off.
  EXPECT_FALSE(vendor_.Requests(path).back().HasHeader("x-dashscope-session-cache"));
}

TEST_F(ClientTest, PoliciesAndIdentity) {
  Config cfg = MakeConfig();
  // The spaces must be gone in the identity, which ends in "high".
  cfg.Effort = " high ";
  auto generic = NewClient(cfg);
  EXPECT_FALSE(generic->RequiresToolCallReasoning());
  std::string want;
  for (const std::string& part :
       std::vector<std::string>{"responses", "acme", vendor_.URL() + "/v1", "m1", "", "stateful"}) {
    // Adds a real NUL character; appending the string literal "\0" would add nothing. The empty
    // part is the unknown vendor, so "m1" is followed by two NULs and then "stateful".
    want += part + '\0';
  }
  EXPECT_EQ(generic->MissingToolCallReasoningWarningIdentity(), want + "high");
  auto orca = NewClient(MakeConfig("/api.orcalume.com"));
  EXPECT_TRUE(orca->RequiresToolCallReasoning());
  EXPECT_TRUE(provider::WarnOnMissingToolCallReasoning(orca.get()));
  // The two clients differ in base URL, vendor and mode, each of which is part of the identity.
  EXPECT_NE(provider::MissingToolCallReasoningWarningFingerprint(orca.get()),
            provider::MissingToolCallReasoningWarningFingerprint(generic.get()));
}

// Goes through the registry, from the kind's name to a request on the wire.
TEST_F(ClientTest, RegisteredKindsBuildFromProviderConfig) {
  Register();
  Register();  // a second call does nothing
  auto kinds = provider::Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "responses"), kinds.end());
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "dashscope-responses"), kinds.end());

  // Kind dashscope-responses with the default vendor's URL behaves as that vendor: stateless and
  // without the session-cache header.
  provider::Config pc;
  pc.Name = "orca";
  pc.BaseURL = vendor_.URL() + "/api.orcalume.com/v1";
  pc.Model = "m2";
  pc.APIKey = "k";
  // "auto" maps to no effort at all, so the body checked below has no "reasoning" key.
  pc.Extra["effort"] = std::string("auto");
  netclient::ProxySpec direct;
  direct.Mode = "off";
  // Stored as a ProxySpec because the factory looks for that type; any other would give the
  // default settings.
  pc.Extra["proxy_spec"] = direct;
  auto p = provider::New("dashscope-responses", pc);
  ASSERT_TRUE(p) << p.error().Message();
  // The registry returns the general Provider, so a cast is needed to reach the mode and the cache
  // setting.
  auto* client = dynamic_cast<Client*>(p->get());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->mode(), "stateless");
  EXPECT_FALSE(client->session_cache());
  EXPECT_EQ((*p)->Name(), "orca");
  const std::string path = "/api.orcalume.com/v1/responses";
  vendor_.Enqueue(path, Answer("r", "x"));
  auto ch = (*p)->Stream(base::Background(), Ask({Msg(RoleUser, "hi")}));
  ASSERT_TRUE(ch) << ch.error().Message();
  Drain(**ch);
  auto got = vendor_.Requests(path);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].HasHeader("x-dashscope-session-cache"));
  EXPECT_EQ(got[0].Header("Authorization"), "Bearer k");
  EXPECT_EQ(got[0].body,
            R"({"model":"m2","stream":true,"input":[{"role":"user","content":"hi"}]})");
}

TEST_F(ClientTest, ExtraSettingsOfTheFactory) {
  // These are passed by address and must live until NewFromConfig has read them.
  bool yes = true;
  const bool no = false;
  // An empty any means the key is left out of Extra entirely, which differs from a value of the
  // wrong type.
  struct Case {
    std::string name;
    std::any mode, stateful;
    std::string want;
  } cases[] = {
      {"mode wins", std::string(" Stateless"), true, "stateless"},
      {"stateful as bool", std::any(), false, "stateless"},
      {"stateful as pointer", std::any(), &yes, "stateful"},
      {"stateful as const pointer", std::any(), &no, "stateless"},
      {"stateful as optional", std::any(), std::optional<bool>(false), "stateless"},
      {"stateful of another type counts as unset", std::any(), std::string("false"), "stateful"},
      {"mode of another type counts as empty", 7, false, "stateless"},
  };
  for (const auto& c : cases) {
    provider::Config pc;
    // An unknown vendor, whose default mode is stateful. A "stateless" result therefore proves
    // that the setting was read, and "stateful" is what an ignored one gives. No request is sent
    // to this address.
    pc.BaseURL = "https://x.example/v1";
    if (c.mode.has_value()) pc.Extra["mode"] = c.mode;
    if (c.stateful.has_value()) pc.Extra["stateful"] = c.stateful;
    auto p = NewFromConfig(pc);
    ASSERT_TRUE(p);
    EXPECT_EQ(dynamic_cast<Client&>(**p).mode(), c.want) << c.name;
  }

  // The key's variable and source reach the AuthError.
  provider::Config pc;
  pc.Name = "acme";
  pc.BaseURL = vendor_.URL() + "/v1";
  pc.APIKey = "sk";
  pc.Extra["api_key_env"] = std::string("ACME_KEY");
  pc.Extra["api_key_source"] = std::string(".env");
  netclient::ProxySpec direct;
  direct.Mode = "off";
  pc.Extra["proxy_spec"] = direct;
  // Uses the fixture's clock in place of the real one.
  auto p = NewFromConfig(pc, Options{.clock = &clock_});
  ASSERT_TRUE(p);
  // The body is not JSON: the typed error must not depend on a readable message, and 403 is
  // treated like 401.
  Queue(Reply::JSON(403, "no"));
  auto ch = (*p)->Stream(base::Background(), Ask({Msg(RoleUser, "hi")}));
  ASSERT_FALSE(ch);
  const auto* auth = base::As<AuthError>(ch.error());
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->KeyEnv, "ACME_KEY");
  EXPECT_EQ(auth->KeySource, ".env");
  // The key is set this time, unlike in AuthenticationFailureIsTyped, so the error must say so.
  EXPECT_TRUE(auth->HasKey);
  EXPECT_EQ(auth->Status, 403);
}

// Covers construction alone: no request is sent, so nothing is checked about how the resulting
// client connects.
TEST_F(ClientTest, BrokenProxySettingsStillBuildAClient) {
  Config cfg = MakeConfig();
  cfg.Proxy.Mode = "custom";
  cfg.Proxy.URL = "ftp://nowhere";
  auto c = NewClient(cfg);
  EXPECT_EQ(c->Name(), "acme");
}

}  // namespace
}  // namespace kestovan::provider::responses
