// Vendor detection, modes, the input items of a conversation, its digest and the choice between
// a continuation and the full input.
#include "provider/responses/request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "provider/responses/test_support.h"

namespace kestovan::provider::responses {
namespace {

using namespace testing;

// The match needs the API host itself, so the bare domain orcalume.com gives no vendor, as does an
// empty URL. The padded, mixed-case row shows that trimming and lower-casing come before the
// search.
TEST(DetectVendorTest, SubstringOfTheWholeURL) {
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {"https://dashscope.aliyuncs.com/api/v2/apps/protocols/compatible-mode/v1", "dashscope"},
      {"  HTTPS://DashScope.AliyunCS.com/v1  ", "dashscope"},
      {"https://cn-beijing.maas.aliyuncs.com/v1", "dashscope"},
      {"https://api.orcalume.com/v1", "orcalume"},
      // A substring test, not a host comparison: a host named in the path counts.
      {"http://127.0.0.1:8080/api.orcalume.com/v1", "orcalume"},
      {"https://orcalume.com/v1", ""},
      {"https://api.openai.example/v1", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectVendor(c.url), c.want) << c.url;
}

// A mode that trims and lower-cases to one of the two names settles the result, so " Stateless "
// wins over Stateful = true. "auto", "" and "sometimes" fall through to Stateful and, when that is
// unset, to the vendor: the same empty mode gives "stateful" for DashScope, while "sometimes" with
// the OrcaLume host gives "stateless".
TEST(ModeTest, ExplicitModeThenStatefulThenVendor) {
  struct Case {
    std::string mode;
    std::optional<bool> stateful;
    std::string url;
    std::string want;
  } cases[] = {
      {" Stateless ", true, "https://x.example", "stateless"},
      {"STATEFUL", false, "https://api.orcalume.com", "stateful"},
      {"", false, "https://x.example", "stateless"},
      {"auto", true, "https://api.orcalume.com", "stateful"},
      {"", std::nullopt, "https://dashscope.aliyuncs.com/v1", "stateful"},
      {"", std::nullopt, "https://x.example", "stateful"},
      {"sometimes", std::nullopt, "https://api.orcalume.com/v1", "stateless"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Mode = c.mode;
    cfg.Stateful = c.stateful;
    cfg.BaseURL = c.url;
    EXPECT_EQ(ModeOf(cfg), c.want) << c.mode << " " << c.url;
  }
}

// Words without a special meaning pass through trimmed and lower-cased, as " Medium" to "medium".
// "auto" and "" both end as "", which leaves "reasoning" out of the body.
TEST(MapEffortTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"auto", ""},     {" AUTO ", ""},        {"off", "none"}, {"Disabled", "none"},
               {"high", "high"}, {" Medium", "medium"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(MapEffort(c.in), c.want) << c.in;
}

// Encodes the items as one compact array, so a single string comparison checks the items, their
// order and the order of their keys.
std::string ItemsJson(const std::vector<Message>& msgs) {
  base::Json arr = base::Json::array();
  // The loop keeps the returned vector alive until it ends, so its items can be moved out.
  for (auto& item : MessagesToInput(msgs)) arr.push_back(std::move(item));
  return base::CompactJson(arr);
}

// An empty assistant text is left out when calls follow, but a message with neither text nor calls
// still gives one item with empty content, so the turn does not vanish from the input.
TEST(MessagesToInputTest, AssistantShapes) {
  Message calls_only = Msg(RoleAssistant, "");
  calls_only.ToolCalls = {Call("c1", "read", "{}"), Call("c2", "grep", R"({"q":1})")};
  Message reasoning_and_calls = calls_only;
  reasoning_and_calls.ReasoningContent = "hmm";
  reasoning_and_calls.ReasoningSignature = "sig";  // never sent
  Message text_and_call = Msg(RoleAssistant, "Let me look.");
  // Empty arguments go out unchanged as "". MessagesToInput repairs nothing; the completion of
  // broken arguments shows up in the BuildRequestBody test further down.
  text_and_call.ToolCalls = {Call("c3", "ls", "")};
  struct Case {
    Message m;
    std::string want;
  } cases[] = {
      {calls_only,
       R"([{"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},)"
       R"({"type":"function_call","call_id":"c2","name":"grep","arguments":"{\"q\":1}"}])"},
      {reasoning_and_calls,
       R"([{"type":"reasoning","content":[{"type":"reasoning_text","text":"hmm"}]},)"
       R"({"type":"function_call","call_id":"c1","name":"read","arguments":"{}"},)"
       R"({"type":"function_call","call_id":"c2","name":"grep","arguments":"{\"q\":1}"}])"},
      {Msg(RoleAssistant, ""), R"([{"role":"assistant","content":""}])"},
      {text_and_call, R"([{"role":"assistant","content":"Let me look."},)"
                      R"({"type":"function_call","call_id":"c3","name":"ls","arguments":""}])"},
      {ToolResult("c1", "read", "data"),
       R"([{"type":"function_call_output","call_id":"c1","output":"data"}])"},
      {Msg(RoleSystem, "later rule"), R"([{"role":"system","content":"later rule"}])"},
      {Msg("narrator", "x"), "[]"},
  };
  // One message per case keeps a wrong item traceable to its shape. The "narrator" row shows that
  // an unknown role gives no item and no error.
  for (const auto& c : cases) EXPECT_EQ(ItemsJson({c.m}), c.want) << c.m.Role << c.m.Content;

  // Images are never sent.
  Message with_image = Msg(RoleUser, "look");
  with_image.Images = {"data:image/png;base64,AAAA"};
  EXPECT_EQ(ItemsJson({with_image}), R"([{"role":"user","content":"look"}])");
}

TEST(ConversationDigestTest, CoversInstructionsAndEveryItem) {
  const std::vector<Message> base = {Msg(RoleSystem, "rules"), Msg(RoleUser, "hi")};
  const std::string d = ConversationDigest(base);
  // SHA-256 has 32 bytes, written as two hex digits each.
  ASSERT_EQ(d.size(), 64u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(ConversationDigest(base), d);

  // Edits a copy and tells whether its digest differs from d. The base list stays intact, so each
  // check measures one edit alone.
  auto changed = [&](auto edit) {
    std::vector<Message> m = base;
    edit(m);
    return ConversationDigest(m) != d;
  };
  EXPECT_TRUE(changed([](auto& m) { m[0].Content = "other rules"; }));
  EXPECT_TRUE(changed([](auto& m) { m[1].Content = "hi!"; }));
  EXPECT_TRUE(changed([](auto& m) { m.erase(m.begin()); }));
  // A system message that is not first is an input item, not the instructions.
  EXPECT_TRUE(changed([](auto& m) { std::swap(m[0], m[1]); }));
  // With a reply after the conversation: the digest of the longer list.
  Message reply = Msg(RoleAssistant, "done");
  ToolCall call;
  call.ID = "call_1";
  call.Name = "read";
  call.Arguments = R"({"path":"a"})";
  reply.ToolCalls = {call};
  std::vector<Message> longer = base;
  longer.push_back(reply);
  // Both forms must agree: the stream reader records the digest with the reply passed separately,
  // while the next request holds that reply inside its message list. If they differed, no
  // continuation would match.
  EXPECT_EQ(ConversationDigest(base, reply), ConversationDigest(longer));
  // The same list split before its user message: the second argument may have any role sent as
  // input, and the system message in the first part still counts as the instructions.
  EXPECT_EQ(ConversationDigest(std::span<const Message>(base).first(1), base[1]), d);
  // Fields that are never sent do not enter it.
  EXPECT_FALSE(changed([](auto& m) { m[1].Images = {"data:image/png;base64,AA"}; }));
  EXPECT_FALSE(changed([](auto& m) { m[1].CreatedAt = 42; }));
}

class BuildTest : public ::testing::Test {
 protected:
  // A conversation the last response ended, and the state that remembers it.
  std::vector<Message> Prior() {
    // The reasoning is set so that a case below can clear it and show that it enters the digest.
    Message reply = Msg(RoleAssistant, "It is 4.");
    reply.ReasoningContent = "2+2";
    return {Msg(RoleSystem, "Be brief."), Msg(RoleUser, "2+2?"), reply};
  }
  // The digest covers the three messages of Prior, so it fits a request holding those three and
  // one more.
  ConversationState Remembered() { return {"resp_1", ConversationDigest(Prior())}; }

  // Uses EXPECT because gtest's ASSERT macros need a void function; on a parse failure it records
  // the failure and returns a null value instead of dereferencing a missing one.
  base::Json Body(const BuiltRequest& b) {
    auto j = base::ParseJson(b.body);
    EXPECT_TRUE(j) << b.body;
    return j ? *j : base::Json();
  }

  RequestSettings settings_{"m1", "", "stateful"};
};

// First the one request that may continue, then requests that each break a condition and must fall
// back to the full input.
TEST_F(BuildTest, ContinuationOnlyForExactlyTheRememberedConversationPlusOneUserMessage) {
  auto with_next = Prior();
  with_next.push_back(Msg(RoleUser, "And 3+3?"));
  auto built = BuildRequestBody(settings_, Ask(with_next), Remembered(), true);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_TRUE(built->continuation);
  // A continuation still sends the instructions, and its "input" is a plain string rather than an
  // array.
  EXPECT_EQ(built->body,
            R"({"model":"m1","stream":true,"instructions":"Be brief.","input":"And 3+3?",)"
            R"("previous_response_id":"resp_1"})");
  // Although one message is sent, all four are returned, because the next digest must cover the
  // whole conversation.
  EXPECT_EQ(built->messages, with_next);

  // The defaults describe a request that may continue, so a row names a mode or a refusal only
  // when that is what it tests.
  struct Case {
    std::string name;
    std::vector<Message> msgs;
    ConversationState state;
    std::string mode = "stateful";
    bool allow = true;
  };
  auto edited = with_next;
  // One added space is enough to change the digest.
  edited[1].Content = "2+2 ?";
  auto reply_stored_differently = with_next;
  reply_stored_differently[2].ReasoningContent.clear();
  auto ends_with_tool = Prior();
  ends_with_tool[2].ToolCalls = {Call("c1", "calc", "{}")};
  ends_with_tool.push_back(ToolResult("c1", "calc", "6"));
  // Without its last message this list has four messages, while the remembered digest covers
  // three.
  auto two_new = with_next;
  two_new.push_back(Msg(RoleUser, "And 4+4?"));
  const Case cases[] = {
      {"earlier message edited", edited, Remembered()},
      {"reply stored differently", reply_stored_differently, Remembered()},
      {"last message a tool result", ends_with_tool, Remembered()},
      {"two new messages", two_new, Remembered()},
      {"nothing remembered", with_next, {}},
      {"stateless", with_next, Remembered(), "stateless"},
      {"continuation not allowed", with_next, Remembered(), "stateful", false},
  };
  for (const auto& c : cases) {
    RequestSettings s = settings_;
    s.mode = c.mode;
    auto b = BuildRequestBody(s, Ask(c.msgs), c.state, c.allow);
    ASSERT_TRUE(b) << c.name;
    EXPECT_FALSE(b->continuation) << c.name;
    base::Json body = Body(*b);
    // The fallback is a complete request, not an error: the input is an array again and the
    // response id is absent.
    EXPECT_TRUE(body["input"].is_array()) << c.name;
    EXPECT_FALSE(body.contains("previous_response_id")) << c.name;
  }
}

TEST_F(BuildTest, MessagesAreNormalisedBeforeTheyAreSentAndRemembered) {
  // A local-only note is dropped, provider content replaces the content, and a call without a
  // result gets the placeholder result.
  Message note = Msg(RoleUser, "note to self");
  note.LocalOnly = true;
  Message user = Msg(RoleUser, "shown");
  user.ProviderContent = "sent";
  Message call = Msg(RoleAssistant, "");
  // The arguments stop in the middle of the object; the expected body shows them completed to
  // {"path":null}.
  call.ToolCalls = {Call("c1", "read", "{\"path\":")};
  auto built =
      BuildRequestBody(settings_, Ask({note, user, call, Msg(RoleUser, "go on")}), {}, true);
  ASSERT_TRUE(built) << built.error().Message();
  EXPECT_EQ(
      Body(*built)["input"].dump(),
      R"([{"role":"user","content":"sent"},)"
      R"({"type":"function_call","call_id":"c1","name":"read","arguments":"{\"path\":null}"},)"
      R"({"type":"function_call_output","call_id":"c1","output":"[no result: the previous turn )"
      R"(was interrupted before this tool call completed]"},{"role":"user","content":"go on"}])");
  // Four messages went in; the note was dropped and a placeholder result was added, so four
  // remain, with the result at index 2, right after its call.
  ASSERT_EQ(built->messages.size(), 4u);
  EXPECT_EQ(built->messages[0].Content, "sent");
  EXPECT_EQ(built->messages[2].Role, RoleTool);
}

TEST_F(BuildTest, OptionalFields) {
  Request req = Ask({Msg(RoleUser, "x")});
  auto plain = BuildRequestBody(settings_, req, {}, true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->body, R"({"model":"m1","stream":true,"input":[{"role":"user","content":"x"}]})");

  RequestSettings s = settings_;
  s.effort = "off";
  // A limit of 0 counts as unset: the expected body has no key for it.
  req.MaxTokens = 0;
  // 0.25 has an exact binary form, so its printed text is certain.
  req.Temperature = 0.25;
  auto b = BuildRequestBody(s, req, {}, true);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->body,
            R"({"model":"m1","stream":true,"reasoning":{"effort":"none"},"temperature":0.25,)"
            R"("input":[{"role":"user","content":"x"}]})");

  // An empty system message sends no instructions but is still taken out of the input.
  auto empty_system =
      BuildRequestBody(settings_, Ask({Msg(RoleSystem, ""), Msg(RoleUser, "x")}), {}, true);
  ASSERT_TRUE(empty_system);
  EXPECT_EQ(empty_system->body, plain->body);
}

TEST_F(BuildTest, ToolSchemaThatIsNotJSONFailsTheRequest) {
  Request req = Ask({Msg(RoleUser, "x")});
  // The schema text ends after a key. It is valid C++ data and is refused only when the body is
  // built.
  req.Tools = {ToolSchema{"broken", "", "{\"type\":"}};
  auto b = BuildRequestBody(settings_, req, {}, true);
  // Asserted first, because the next check reads the error, which exists only on failure.
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("responses: marshal request: "))
      << b.error().Message();
}

}  // namespace
}  // namespace kestovan::provider::responses
